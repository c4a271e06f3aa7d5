/*
 * Exercises HTTP sessions, the list that holds them and the thread that purges them, from the
 * drawing of identifiers to races between many threads. Most tests hook a TSessionEvents recorder
 * to the list and then check that each session ended once, whichever path ended it. The recorder
 * has to be declared before the list, because destroying a list still fires end events into it.
 * Sessions are held by shared handles, so a test can keep one after the list has dropped it and
 * inspect its state. Staleness is tested with short timeouts in milliseconds and real sleeps.
 */
#include "http/IdHTTPSession.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../net/server/IdThreadTestSupport.h"
#include "protocols/IdGlobalProtocols.h"
#include "protocols/IdText.h"

namespace quolen {
namespace {

using namespace std::chrono_literals;

const IdString Alphabet = IdSessionIDChars;

// Empty text passes too, as it has no character outside the alphabet, so callers check the length
// separately.
bool AllFromAlphabet(const IdString& text) {
  return text.find_first_not_of(Alphabet) == IdString::npos;
}

// Start and end events per session identifier, and the threads that ended sessions, from any
// thread.
class TSessionEvents {
 public:
  // The handlers capture this, so the recorder must stay where it is for as long as the list can
  // fire events. A test that later assigns its own handler to one of the two events stops the
  // counting of that event.
  void Attach(TIdHTTPCustomSessionList& list) {
    list.OnSessionStart = [this](TIdHTTPSession* session) {
      std::lock_guard<std::mutex> guard(FMutex);
      ++FStarts[session->SessionID()];
    };
    list.OnSessionEnd = [this](TIdHTTPSession* session) {
      std::lock_guard<std::mutex> guard(FMutex);
      ++FEnds[session->SessionID()];
      // The end handler runs on the thread that ended the session, which is how tests tell the
      // cleaner's work from their own.
      FEndThreads.insert(std::this_thread::get_id());
      FEndTimes[session->SessionID()] = std::chrono::steady_clock::now();
    };
  }
  int Starts(const IdString& id) const { return CountIn(FStarts, id); }
  int Ends(const IdString& id) const { return CountIn(FEnds, id); }
  // Returns a copy made under the lock, so the caller can walk it while other threads go on
  // recording.
  std::map<IdString, int> AllStarts() const {
    std::lock_guard<std::mutex> guard(FMutex);
    return FStarts;
  }
  std::map<IdString, int> AllEnds() const {
    std::lock_guard<std::mutex> guard(FMutex);
    return FEnds;
  }
  // Adds up the counts instead of counting identifiers, so a double end shows: one end of a and
  // two of b give 3, not 2.
  std::size_t EndCount() const {
    std::lock_guard<std::mutex> guard(FMutex);
    std::size_t total = 0;
    for (const auto& [id, count] : FEnds) total += static_cast<std::size_t>(count);
    return total;
  }
  std::set<std::thread::id> EndThreads() const {
    std::lock_guard<std::mutex> guard(FMutex);
    return FEndThreads;
  }
  bool EndedOn(std::thread::id thread) const {
    std::lock_guard<std::mutex> guard(FMutex);
    return FEndThreads.count(thread) != 0;
  }
  // Throws std::out_of_range for a session that has not ended; wait for its end event first.
  std::chrono::steady_clock::time_point EndTime(const IdString& id) const {
    std::lock_guard<std::mutex> guard(FMutex);
    return FEndTimes.at(id);
  }

 private:
  // Uses find, not operator[], because a lookup must not leave a zero entry that would change the
  // size of AllStarts or AllEnds. It takes the lock itself, so it must not be called with FMutex
  // held.
  int CountIn(const std::map<IdString, int>& map, const IdString& id) const {
    std::lock_guard<std::mutex> guard(FMutex);
    auto it = map.find(id);
    return it == map.end() ? 0 : it->second;
  }

  mutable std::mutex FMutex;
  std::map<IdString, int> FStarts;
  std::map<IdString, int> FEnds;
  std::set<std::thread::id> FEndThreads;
  std::map<IdString, std::chrono::steady_clock::time_point> FEndTimes;
};

class SessionListTest : public ::testing::Test {
 protected:
  SessionListTest() : FList(MakeComponent<TIdHTTPDefaultSessionList>()) { FEvents.Attach(*FList); }

  // The server's EndSession: any client address; true when a session was found and ended.
  bool EndSessionNamed(const IdString& name) {
    // The local handle keeps the session alive while End takes it out of the list.
    TIdHTTPSessionPtr session = FList->GetSession(name, u"");
    if (!session) return false;
    session->End();
    return true;
  }

  // The events outlive the list, whose destruction ends the sessions still in it.
  TSessionEvents FEvents;
  std::unique_ptr<TIdHTTPDefaultSessionList> FList;
};

// ---- identifiers ----

TEST(IdHTTPSessionID, RandomTextHasTheAskedLengthFromTheAlphabet) {
  ASSERT_EQ(Alphabet.size(), 62u);
  // A negative length has to give empty text like 0. The expected size is clamped before the cast,
  // since -1 as a size_t would be a huge number.
  for (int length : {-1, 0, 1, 15, 200}) {
    const IdString text = RandomSessionText(length);
    EXPECT_EQ(text.size(), static_cast<std::size_t>(std::max(length, 0))) << length;
    EXPECT_TRUE(AllFromAlphabet(text)) << ToUtf8(text);
  }
}

TEST(IdHTTPSessionID, CharactersAreEquallyLikelyAndIdentifiersDoNotRepeat) {
  // 2 × 10^5 draws: each character is expected 3226 times (σ ≈ 56). Taking the byte modulo 62
  // without dropping the top bytes would make the first 8 characters 25 % more likely.
  constexpr int Ids = 13334;
  std::map<char16_t, int> counts;
  std::set<IdString> seen;
  for (int i = 0; i < Ids; ++i) {
    const IdString id = RandomSessionText(IdSessionIDLength);
    // The second part of insert's result is false when the identifier was already in the set.
    EXPECT_TRUE(seen.insert(id).second) << "repeated identifier " << ToUtf8(id);
    for (char16_t c : id) ++counts[c];
  }
  // The 2 × 10^5 draws above correspond to 15 characters an identifier: 13334 × 15 / 62 ≈ 3226.
  // The 62.0 keeps the division from truncating.
  const double expected = Ids * IdSessionIDLength / 62.0;
  // A character that never occurred has no entry in the map, so the loop below could not notice
  // it.
  ASSERT_EQ(counts.size(), 62u) << "every character of the alphabet occurs";
  for (const auto& [c, count] : counts) {
    // The band of 10 % is about 323 draws, nearly 6 σ, so chance hardly ever breaks it. A plain
    // modulo gives the first 8 characters 5 of the 256 byte values, about 3906 draws, far above
    // the upper limit of about 3549.
    EXPECT_NEAR(count, expected, expected * 0.1) << "character " << static_cast<char>(c);
  }
}

// ---- creation ----

TEST_F(SessionListTest, CreateUniqueSessionStartsADrawnSessionAndListsItAfterTheStartEvent) {
  // Starts at a value that cannot pass the check for 0, so the test also fails if the handler
  // never runs.
  std::size_t listedDuringStart = 99;
  FList->OnSessionStart = [&](TIdHTTPSession*) { listedDuringStart = FList->SessionList().Count(); };
  // The clock the time stamp reads: time() follows a coarser clock that can still show the
  // last second for a moment after it has passed.
  const auto realtimeSeconds = [] {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec;
  };
  const std::time_t before = realtimeSeconds();
  TIdHTTPSessionPtr session = FList->CreateUniqueSession(u"192.0.2.7");
  const std::time_t after = realtimeSeconds();

  // Asserted, not expected, because the lines below dereference the handle.
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(listedDuringStart, 0u) << "OnSessionStart runs before the session is in the list";
  EXPECT_EQ(session->SessionID().size(), static_cast<std::size_t>(IdSessionIDLength));
  EXPECT_TRUE(AllFromAlphabet(session->SessionID()));
  EXPECT_EQ(session->RemoteHost(), u"192.0.2.7");
  EXPECT_EQ(session->Owner(), FList.get());
  EXPECT_FALSE(session->Ended());
  EXPECT_GE(session->LastTimeStamp(), UnixTimeToLocalDateTime(before));
  // The bounds are whole seconds while the stamp may carry a fraction, hence the + 1: with before
  // and after both 100, a stamp of 100.7 lies in the accepted range from 100 up to, not including,
  // 101.
  EXPECT_LT(session->LastTimeStamp(), UnixTimeToLocalDateTime(after + 1));
  EXPECT_EQ(FList->SessionList().Count(), 1u);
  // Comparing handles compares addresses, so the lookup has to give the very same object.
  EXPECT_EQ(FList->GetSession(session->SessionID(), u"192.0.2.7"), session);
}

TEST_F(SessionListTest, PlainCreateIsEmptyUnstampedAndStaleAtTheNextPurge) {
  FList->SetSessionTimeout(60000);
  TIdHTTPSessionPtr session = TIdHTTPSession::Create(FList.get());
  // The start event fires on creation, before any Add, and is recorded under the empty identifier.
  EXPECT_EQ(FEvents.Starts(u""), 1);
  EXPECT_TRUE(session->SessionID().empty());
  EXPECT_TRUE(session->RemoteHost().empty());
  EXPECT_EQ(session->LastTimeStamp(), 0.0);
  // With a stamp of 0 the idle time is far more than the one minute set above.
  EXPECT_TRUE(session->IsStale());

  // A freshly stamped session as the control: the purge below has to leave it alone.
  TIdHTTPSessionPtr drawn = FList->CreateUniqueSession(u"192.0.2.1");
  FList->Add(session);
  FList->Add(session);  // already there: no second entry
  EXPECT_EQ(FList->SessionList().Count(), 2u);
  FList->PurgeStaleSessions(false);
  EXPECT_EQ(FEvents.Ends(u""), 1);
  EXPECT_EQ(FEvents.Ends(drawn->SessionID()), 0);
  EXPECT_EQ(FList->SessionList().Count(), 1u);
}

TEST_F(SessionListTest, EndedOrMissingSessionsAreNotAdded) {
  // CreateInitialized takes the identifier before the address, CreateSession the address before
  // the identifier. Both are strings, so swapping them still compiles.
  TIdHTTPSessionPtr session = TIdHTTPSession::CreateInitialized(FList.get(), u"gone", u"");
  session->End();
  // An ended session must stay out, or the list would hold an entry that has already had its end
  // event.
  FList->Add(session);
  FList->Add(nullptr);
  EXPECT_EQ(FList->SessionList().Count(), 0u);
  EXPECT_EQ(FEvents.Ends(u"gone"), 1);
}

TEST(IdHTTPSessionLifetime, StartAndEndComeOncePerSessionWhateverEndsIt) {
  TSessionEvents events;  // outlives the list
  auto list = MakeComponent<TIdHTTPDefaultSessionList>();
  events.Attach(*list);
  // Never listed and dropped: ends when the last handle goes.
  { TIdHTTPSessionPtr dropped = TIdHTTPSession::CreateInitialized(list.get(), u"dropped", u""); }
  EXPECT_EQ(events.Starts(u"dropped"), 1);
  EXPECT_EQ(events.Ends(u"dropped"), 1);
  // Never listed, ended, then dropped: no second end.
  {
    TIdHTTPSessionPtr ended = TIdHTTPSession::CreateInitialized(list.get(), u"ended", u"");
    // End returns true only to the call that really ended the session; later calls get false and
    // fire nothing.
    EXPECT_TRUE(ended->End());
    EXPECT_FALSE(ended->End());
    EXPECT_EQ(ended->Owner(), nullptr);
  }
  EXPECT_EQ(events.Ends(u"ended"), 1);
  // A start handler that raises: the session never started, so it never ends.
  list->OnSessionStart = [](TIdHTTPSession*) { throw std::runtime_error("refused"); };
  EXPECT_THROW(list->CreateSession(u"", u"refused"), std::runtime_error);
  // Only the start handler was replaced, so the recorder would still have seen an end event here.
  EXPECT_EQ(events.Ends(u"refused"), 0);
  EXPECT_EQ(list->SessionList().Count(), 0u);
  // Without owner there are no events, but End still ends once.
  TIdHTTPSessionPtr orphan = TIdHTTPSession::CreateInitialized(nullptr, u"orphan", u"");
  EXPECT_TRUE(orphan->End());
  EXPECT_FALSE(orphan->End());
}

// ---- lookup ----

struct LookupCase {
  const char16_t* Lookup;
  const char16_t* RemoteIP;
  bool Found;
};

TEST_F(SessionListTest, LookupMatchesIdentifierAndAddressWithoutRegardToCase) {
  // Both the identifier and the address contain letters, so the rows can vary the case of each; an
  // IPv4 address would have none to vary.
  TIdHTTPSessionPtr session = FList->CreateSession(u"FE80::1A", u"abcDEF123xyzQWE");
  // This session owns the address used in the row for another client, so that row has a session at
  // the right address but with the wrong identifier.
  FList->CreateSession(u"192.0.2.1", u"otherSession123");
  const LookupCase cases[] = {
      {u"abcDEF123xyzQWE", u"FE80::1A", true},   // as made
      {u"ABCdef123XYZqwe", u"FE80::1A", true},   // identifier in other case
      {u"abcdef123xyzqwe", u"fe80::1a", true},   // address in other case
      {u"abcDEF123xyzQWE", u"", true},           // any address
      {u"abcDEF123xyzQWE", u"192.0.2.1", false}, // the cookie sent from another client
      {u"abcDEF123xyzQW", u"FE80::1A", false},   // a prefix
      {u"abcDEF123xyzQWEx", u"FE80::1A", false}, // longer
      {u"", u"", false},
      {u"abcDEF123xyzQWE ", u"", false},
  };
  for (const LookupCase& c : cases) {
    TIdHTTPSessionPtr found = FList->GetSession(c.Lookup, c.RemoteIP);
    EXPECT_EQ(found == session, c.Found) << ToUtf8(c.Lookup) << " from " << ToUtf8(c.RemoteIP);
    // The comparison above would also hold if the lookup gave the other session, so a miss is
    // checked for null as well.
    if (!c.Found) {
      EXPECT_EQ(found, nullptr);
    }
  }
}

TEST_F(SessionListTest, LookupWithoutAddressGivesTheFirstInListOrder) {
  TIdHTTPSessionPtr first = FList->CreateSession(u"192.0.2.1", u"sameid");
  TIdHTTPSessionPtr second = FList->CreateSession(u"192.0.2.2", u"sameid");
  // Two sessions may share an identifier. Without an address the older entry wins; with one, the
  // address decides.
  EXPECT_EQ(FList->GetSession(u"SAMEID", u""), first);
  EXPECT_EQ(FList->GetSession(u"sameid", u"192.0.2.2"), second);
}

// ---- staleness ----

TEST_F(SessionListTest, ALookupRefreshesTheSessionAndOnlyIdleOnesArePurged) {
  FList->SetSessionTimeout(300);
  TIdHTTPSessionPtr idle = FList->CreateSession(u"192.0.2.1", u"idle");
  TIdHTTPSessionPtr used = FList->CreateSession(u"192.0.2.1", u"used");
  EXPECT_FALSE(idle->IsStale());
  const TDateTime madeAt = used->LastTimeStamp();
  std::this_thread::sleep_for(350ms);
  // Both sessions have now idled for 350 ms against a timeout of 300 ms. Going stale does not end
  // a session, so a lookup before the next purge can still save it.
  EXPECT_TRUE(idle->IsStale());
  EXPECT_TRUE(used->IsStale());

  // The lookup finds a stale session and stamps it anew, which is what the purge below goes by.
  ASSERT_EQ(FList->GetSession(u"USED", u"192.0.2.1"), used);
  EXPECT_FALSE(used->IsStale());
  EXPECT_GT(used->LastTimeStamp(), madeAt);
  FList->PurgeStaleSessions(false);
  EXPECT_EQ(FEvents.Ends(u"idle"), 1);
  EXPECT_EQ(FEvents.Ends(u"used"), 0);
  EXPECT_EQ(FList->GetSession(u"idle", u""), nullptr);
  EXPECT_EQ(FList->GetSession(u"used", u""), used);
  EXPECT_TRUE(idle->Ended());
  EXPECT_EQ(idle->Owner(), nullptr);
}

TEST_F(SessionListTest, TimeoutIsTheOwnersAndReadAtEachTest) {
  TIdHTTPSessionPtr session = FList->CreateSession(u"", u"s");
  // Only the list's timeout changes between the two checks, so the session cannot be working from
  // a copy taken when it was made.
  FList->SetSessionTimeout(60000);
  EXPECT_FALSE(session->IsStale());
  FList->SetSessionTimeout(-1);  // any idle time is more than this
  EXPECT_TRUE(session->IsStale());
}

// ---- ending ----

TEST_F(SessionListTest, EndSessionEndsAKnownSessionOnceAndItsHolderKeepsItsContent) {
  EXPECT_FALSE(EndSessionNamed(u"nosuchsession12"));
  TIdHTTPSessionPtr held = FList->CreateSession(u"192.0.2.1", u"known");
  // Watches the session without keeping it alive.
  std::weak_ptr<TIdHTTPSession> watch = held;
  held->SetContent({u"cart=3"});

  EXPECT_TRUE(EndSessionNamed(u"KNOWN"));
  // The lookup ignored case, but the event carries the session's own spelling, so the count is
  // found under that.
  EXPECT_EQ(FEvents.Ends(u"known"), 1);
  EXPECT_EQ(FList->GetSession(u"known", u"192.0.2.1"), nullptr) << "the next request finds none";
  EXPECT_FALSE(EndSessionNamed(u"known"));
  EXPECT_TRUE(held->Ended());
  EXPECT_FALSE(held->End());
  // The session has already left the list, so clearing it must not fire a second end event.
  FList->Clear();
  EXPECT_EQ(FEvents.Ends(u"known"), 1);

  // The request that still holds it reads and writes its content.
  held->Lock();
  held->Content().push_back(u"paid=yes");
  held->Unlock();
  EXPECT_EQ(held->Content(), (std::vector<IdString>{u"cart=3", u"paid=yes"}));
  // Expiry shows that neither the list nor the earlier End kept a handle of its own.
  held.reset();
  EXPECT_TRUE(watch.expired()) << "freed with the last handle";
}

TEST_F(SessionListTest, DetachSessionTakesASessionOutWithoutEndingIt) {
  TIdHTTPSessionPtr session = FList->CreateSession(u"", u"detached");
  // The local handle matters here: a session whose last handle goes is ended by that, as the
  // lifetime test above shows.
  FList->DetachSession(session.get());
  EXPECT_EQ(FList->SessionList().Count(), 0u);
  EXPECT_EQ(FEvents.Ends(u"detached"), 0);
  EXPECT_TRUE(session->End());
  EXPECT_EQ(FEvents.Ends(u"detached"), 1);
}

TEST_F(SessionListTest, ClearEndsEverySessionOnceInReverseOrderAndEmptiesTheList) {
  std::vector<IdString> order;
  // The handler refers to locals of this test, but the list lives until the fixture is torn down.
  // The list must therefore be empty when the test body returns.
  FList->OnSessionEnd = [&](TIdHTTPSession* s) {
    EXPECT_EQ(s->Owner(), FList.get()) << "the owner is cleared after the event";
    order.push_back(s->SessionID());
  };
  std::vector<TIdHTTPSessionPtr> sessions;
  for (IdString id : {u"a", u"b", u"c"}) sessions.push_back(FList->CreateSession(u"", id));
  FList->Clear();
  EXPECT_EQ(order, (std::vector<IdString>{u"c", u"b", u"a"}));
  EXPECT_EQ(FList->SessionList().Count(), 0u);
  for (const TIdHTTPSessionPtr& s : sessions) {
    EXPECT_TRUE(s->Ended());
    EXPECT_EQ(s->Owner(), nullptr);
  }
  // Clearing again and dropping the handles are two more ways to an end event, and both must find
  // nothing left to do.
  FList->Clear();
  sessions.clear();
  EXPECT_EQ(order.size(), 3u) << "nothing ends twice";
}

TEST(IdHTTPSessionLifetime, DestroyingTheListEndsEverySessionOnceAndHoldersStaySafe) {
  TSessionEvents events;
  // Declared outside the block so that it outlives the list. It ends up with the last of the five
  // sessions; the other four are held by the list alone.
  TIdHTTPSessionPtr held;
  {
    auto list = MakeComponent<TIdHTTPDefaultSessionList>();
    events.Attach(*list);
    for (int i = 0; i < 5; ++i) held = list->CreateUniqueSession(u"192.0.2.9");
  }
  EXPECT_EQ(events.AllStarts().size(), 5u);
  for (const auto& [id, count] : events.AllEnds()) EXPECT_EQ(count, 1) << ToUtf8(id);
  // The loop above says nothing about sessions that have no end event at all; the total does.
  EXPECT_EQ(events.EndCount(), 5u);
  EXPECT_EQ(held->Owner(), nullptr);
  // Without owner the timeout is 0; the freed list must not be read.
  std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(held->IsStale());
  EXPECT_FALSE(held->End());
}

TEST_F(SessionListTest, AHandlerErrorInClearStillEndsTheRestAndPassesOn) {
  FList->OnSessionEnd = [&](TIdHTTPSession* s) {
    // Clear walks from the back, so the order is c, bad, a. It is a that would stay open if the
    // error stopped the walk.
    if (s->SessionID() == u"bad") throw std::runtime_error("handler failed");
  };
  std::vector<TIdHTTPSessionPtr> sessions;
  for (IdString id : {u"a", u"bad", u"c"}) sessions.push_back(FList->CreateSession(u"", id));
  EXPECT_THROW(FList->Clear(), std::runtime_error);
  EXPECT_EQ(FList->SessionList().Count(), 0u);
  for (const TIdHTTPSessionPtr& s : sessions) EXPECT_TRUE(s->Ended()) << ToUtf8(s->SessionID());
}

TEST_F(SessionListTest, AnEndHandlerMayEndOrAddSessionsWhileTheListIsWalked) {
  // Makes each session stale at once, so the purge needs no sleep before it.
  FList->SetSessionTimeout(-1);
  std::vector<TIdHTTPSessionPtr> sessions;
  for (IdString id : {u"a", u"b", u"c", u"d"}) sessions.push_back(FList->CreateSession(u"", id));
  int added = 0;
  FList->OnSessionEnd = [&](TIdHTTPSession* s) {
    s->End();                        // itself again: nothing
    // This removes an entry other than the one being visited, so positions in the list shift
    // during the walk.
    if (s->SessionID() == u"d") sessions[0]->End();  // another one, under the walk
    // Adds one session only, on the first end event of c. Whether the same walk reaches it is left
    // open; the Clear below settles it.
    if (s->SessionID() == u"c" && added++ == 0) FList->CreateSession(u"", u"late");
  };
  FList->PurgeStaleSessions(false);
  for (const TIdHTTPSessionPtr& s : sessions) EXPECT_TRUE(s->Ended()) << ToUtf8(s->SessionID());
  // Has to come before the end of the test, because the handler refers to sessions and added.
  FList->Clear();  // ends the one added meanwhile
  EXPECT_EQ(FList->SessionList().Count(), 0u);
}

// ---- the cleaner ----

TEST(IdHTTPSessionCleaner, EndsIdleSessionsWithinAboutASecondAndTheRestWhenStopped) {
  TSessionEvents events;  // outlives the list
  auto list = MakeComponent<TIdHTTPDefaultSessionList>();
  events.Attach(*list);
  constexpr int Timeout = 200;
  list->SetSessionTimeout(Timeout);
  // Taken before the sessions are made, so the measured time cannot come out shorter than a
  // session's real age at its end.
  const auto madeAt = std::chrono::steady_clock::now();
  TIdHTTPSessionPtr kept = list->CreateSession(u"192.0.2.1", u"kept");
  // The handles are dropped at once, so only the list keeps these two sessions alive.
  for (IdString id : {u"idle1", u"idle2"}) list->CreateSession(u"192.0.2.1", id);

  std::unique_ptr<TIdHTTPSessionCleanerThread> cleaner(
      CreateThread<TIdHTTPSessionCleanerThread>(list.get()));
  EXPECT_EQ(cleaner->Priority(), tpLowest);
  EXPECT_EQ(cleaner->SessionList(), list.get());
  // The kept session is looked up more often than its timeout, as a client in use would be.
  ASSERT_TRUE(WaitUntil([&] {
    // Called for its side effect: each lookup stamps the session anew, about every 20 ms against a
    // timeout of 200 ms.
    list->GetSession(u"kept", u"192.0.2.1");
    std::this_thread::sleep_for(20ms);
    return events.Ends(u"idle1") == 1 && events.Ends(u"idle2") == 1;
  }));
  for (IdString id : {u"idle1", u"idle2"}) {
    const auto idleFor = events.EndTime(id) - madeAt;
    EXPECT_GE(idleFor, std::chrono::milliseconds(Timeout)) << "not ended before it was stale";
    // One sleep of the cleaner after going stale, with room for a loaded sanitizer run.
    EXPECT_LT(idleFor, std::chrono::milliseconds(Timeout + 1000 + 1500));
  }
  EXPECT_EQ(events.Ends(u"kept"), 0);
  // The lookups in the wait ran on this thread, so this also shows that GetSession did not end the
  // idle sessions itself.
  EXPECT_FALSE(events.EndedOn(std::this_thread::get_id())) << "ended on the cleaner's thread";

  // The kept session was refreshed a moment ago and is not stale; stopping the cleaner ends it
  // regardless.
  cleaner->TerminateAndWaitFor();
  EXPECT_EQ(events.Ends(u"kept"), 1) << "stopping the cleaner ends every open session";
  EXPECT_TRUE(kept->Ended());
  EXPECT_EQ(list->SessionList().Count(), 0u);
  cleaner.reset();
  list->Clear();
  // The three are idle1, idle2 and kept; the last Clear adds none.
  EXPECT_EQ(events.EndCount(), 3u);
}

// ---- concurrency ----

// Connection threads look up, start and end sessions while the cleaner purges and the owner
// finally deactivates; a request holds a session that is ended under it and keeps using it.
TEST(IdHTTPSessionConcurrency, ManyThreadsAgainstTheCleanerEndEverySessionOnce) {
  TSessionEvents events;  // outlives the list
  auto list = MakeComponent<TIdHTTPDefaultSessionList>();
  events.Attach(*list);
  list->SetSessionTimeout(30);
  std::unique_ptr<TIdHTTPSessionCleanerThread> cleaner(
      CreateThread<TIdHTTPSessionCleanerThread>(list.get()));

  std::atomic<bool> stop{false};
  std::atomic<int> made{0};
  std::vector<std::thread> workers;
  constexpr int Workers = 6;
  for (int w = 0; w < Workers; ++w) {
    // Captures w by value because the loop goes on changing it. The rest is by reference, so the
    // workers must be joined before those locals go.
    workers.emplace_back([&, w] {
      // A fixed seed for each worker repeats its choices from run to run, though not the
      // interleaving of the threads.
      std::mt19937 pick(static_cast<unsigned>(w));
      const IdString ip = u"192.0.2." + FromUtf8(std::to_string(w));
      std::vector<IdString> mine;
      while (!stop.load()) {
        TIdHTTPSessionPtr s = list->CreateUniqueSession(ip);
        made.fetch_add(1);
        // Only the identifier is remembered, so once this round is over the session is held by the
        // list and by whoever looks it up.
        mine.push_back(s->SessionID());
        // A request using its session: found again, content written under the session's lock.
        TIdHTTPSessionPtr again = list->GetSession(mine[pick() % mine.size()], ip);
        // Null is normal here: the cleaner or an earlier round may have ended the chosen session.
        if (again) {
          again->Lock();
          again->Content().push_back(u"hit");
          again->Unlock();
        }
        // Someone else's cookie from this address: never found.
        EXPECT_EQ(list->GetSession(mine.back(), u"198.51.100.1"), nullptr);
        if (pick() % 3 == 0) {
          TIdHTTPSessionPtr gone = list->GetSession(mine[pick() % mine.size()], u"");
          // Another thread may end it between the lookup and this call, so the result of End is of
          // no interest.
          if (gone) gone->End();
        }
        // Keeps the newest 64 identifiers. The forgotten sessions stay in the list for the cleaner
        // to end.
        if (mine.size() > 64) mine.erase(mine.begin());
      }
    });
  }

  // The request that holds a session while another thread ends it.
  TIdHTTPSessionPtr held = list->CreateSession(u"203.0.113.5", u"heldsession");
  std::atomic<bool> endedUnderIt{false};
  std::thread request([&] {
    int writes = 0;
    // Runs until the stop and for at least 2000 writes, which the size check at the end relies on.
    while (!stop.load() || writes < 2000) {
      held->Lock();
      held->Content().push_back(FromUtf8(std::to_string(writes)));
      const std::size_t lines = held->Content().size();
      held->Unlock();
      ++writes;
      // This thread alone writes to the held session, so the lines must match its own writes. A
      // session that lost its content on ending would fail here.
      EXPECT_EQ(lines, static_cast<std::size_t>(writes));
      if (held->Ended()) endedUnderIt.store(true);
    }
  });
  std::thread ender([&] {
    std::this_thread::sleep_for(5ms);
    TIdHTTPSessionPtr found = list->GetSession(u"HELDSESSION", u"");
    // The result may be null if the cleaner came first; either way the session is ended while the
    // request is writing.
    if (found) found->End();
  });

  // Run until the cleaner (the one thread here that is none of ours) has ended sessions among
  // the workers, bounded.
  std::set<std::thread::id> ours{std::this_thread::get_id(), request.get_id(), ender.get_id()};
  // Identifiers have to be gathered before the joins, since a joined std::thread reports an empty
  // one.
  for (const std::thread& t : workers) ours.insert(t.get_id());
  const bool cleanerPurged = WaitUntil([&] {
    // Waits for a fair number of sessions first, so that lookups, ends and purges really overlap.
    if (made.load() < 500) return false;
    for (const std::thread::id& id : events.EndThreads()) {
      if (ours.count(id) == 0) return true;
    }
    return false;
  });
  // Expected, not asserted: returning from here would destroy threads that are still joinable,
  // which calls std::terminate.
  EXPECT_TRUE(cleanerPurged);
  stop.store(true);
  // The workers must be gone before the cleaner stops, or they could add sessions after its last
  // pass.
  for (std::thread& t : workers) t.join();
  ender.join();
  request.join();

  // Deactivation: the cleaner ends what is left, then the list is cleared.
  cleaner->TerminateAndWaitFor();
  cleaner.reset();
  list->Clear();

  EXPECT_TRUE(endedUnderIt.load()) << "the held session was ended while it was in use";
  EXPECT_TRUE(held->Ended());
  held->Lock();
  EXPECT_GE(held->Content().size(), 2000u);
  held->Unlock();

  const auto starts = events.AllStarts();
  const auto ends = events.AllEnds();
  // The extra one is the held session, which the workers do not count.
  EXPECT_EQ(starts.size(), static_cast<std::size_t>(made.load()) + 1);
  EXPECT_EQ(ends.size(), starts.size()) << "every started session ended";
  for (const auto& [id, count] : starts) {
    EXPECT_EQ(count, 1) << ToUtf8(id);
    EXPECT_EQ(events.Ends(id), 1) << ToUtf8(id);
  }
}

// Many threads end the same sessions at once, and the owner clears the list meanwhile.
TEST(IdHTTPSessionConcurrency, RacingEndsAndClearEndEachSessionExactlyOnce) {
  TSessionEvents events;  // outlives the list
  auto list = MakeComponent<TIdHTTPDefaultSessionList>();
  events.Attach(*list);
  constexpr int Sessions = 200;
  std::vector<TIdHTTPSessionPtr> sessions;
  for (int i = 0; i < Sessions; ++i) sessions.push_back(list->CreateUniqueSession(u"192.0.2.1"));

  std::atomic<int> endedByUs{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < Sessions; ++i) {
        // Each thread walks with its own stride, so they meet at different sessions. Strides 1 and
        // 3 visit each of the 200 once, stride 2 the even ones twice, stride 4 every fourth one
        // four times.
        const TIdHTTPSessionPtr& s = sessions[(i * (t + 1)) % Sessions];
        if (s->End()) endedByUs.fetch_add(1);
      }
    });
  }
  // The list's own Clear competes with the four threads for the same sessions.
  threads.emplace_back([&] {
    while (!go.load()) std::this_thread::yield();
    list->Clear();
  });
  // Opens the gate for all threads together; without it the first could be done before the last
  // was created.
  go.store(true);
  for (std::thread& t : threads) t.join();

  EXPECT_EQ(events.EndCount(), static_cast<std::size_t>(Sessions));
  for (const TIdHTTPSessionPtr& s : sessions) {
    EXPECT_EQ(events.Ends(s->SessionID()), 1) << ToUtf8(s->SessionID());
    EXPECT_EQ(s->Owner(), nullptr);
  }
  // Clear may win some of the sessions, so the threads' share can be anything up to 200.
  EXPECT_LE(endedByUs.load(), Sessions);
  EXPECT_EQ(list->SessionList().Count(), 0u);
}

}  // namespace
}  // namespace quolen
