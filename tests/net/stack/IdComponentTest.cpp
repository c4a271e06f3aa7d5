/*
 * Exercises component lifetime, notifications, work brackets and status reports through small
 * subclasses that write down what happens to them. MakeComponent returns a holder that frees its
 * component at scope end, while CreateComponent returns a raw pointer that belongs to the given
 * owner, or to the test when that owner is null. The logging classes share gLog, which the fixture
 * clears before each of its tests, and the fixture also demands that no socket stack user exists
 * before or after. The work tests compare a recorder's whole event list, so order counts as much
 * as values.
 */
#include "net/stack/IdComponent.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "net/stack/IdStack.h"

namespace quolen {
namespace {

// Global rather than a member, so that entries written by destructors can still be read after the
// component is gone.
std::vector<std::string> gLog;

// A component that logs its preparation, its destruction and what it is told.
class TLogged : public TIdComponent {
 public:
  explicit TLogged(const TIdCreation& creation, std::string tag)
      : TIdComponent(creation), Tag(std::move(tag)) {}
  // Runs before the base destructor, so an owner's entry comes ahead of those of the children it
  // still owns.
  ~TLogged() override { gLog.push_back("free " + Tag); }

  std::string Tag;
  TComponent* Watched = nullptr;
  // The pointers serve for comparison only: after an opRemove entry the component may already be
  // freed.
  std::vector<std::pair<TComponent*, TOperation>> Told;

 protected:
  void PrepareComponent() override {
    TIdComponent::PrepareComponent();
    gLog.push_back("prepare TLogged " + Tag);
  }
  void Notification(TComponent* component, TOperation operation) override {
    TIdComponent::Notification(component, operation);
    Told.emplace_back(component, operation);
    // Only the removal of the watched component itself clears the reference; other components'
    // notices are recorded and leave it alone.
    if (operation == opRemove && component == Watched) Watched = nullptr;
  }
};

class TLoggedChild : public TLogged {
 public:
  TLoggedChild(const TIdCreation& creation, std::string tag, bool failInPrepare)
      : TLogged(creation, std::move(tag)), FFail(failInPrepare) {}
  // Stays 0 until PrepareComponent has run to its end, so 42 shows that no level threw.
  int Defaulted = 0;

 protected:
  void PrepareComponent() override {
    TLogged::PrepareComponent();
    gLog.push_back("prepare TLoggedChild " + Tag);
    // Thrown after both levels have logged but before Defaulted is set, which leaves a
    // half-prepared component to be cleaned up.
    if (FFail) throw std::runtime_error("prepare failed");
    Defaulted = 42;
  }

 private:
  bool FFail;
};

class IdComponentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gLog.clear();
    // The tests compare against absolute counts such as 1 and 5, so they must start from zero; a
    // fatal failure here keeps the test body from running.
    ASSERT_EQ(GSocketStackUsers(), 0) << "a component of another test is still alive";
  }
  // Locals of the test body are destroyed before this runs, so a count above zero means something
  // outlived its test.
  void TearDown() override { EXPECT_EQ(GSocketStackUsers(), 0) << "a component leaked"; }
};

TEST_F(IdComponentTest, PrepareComponentRunsOnceAtEveryLevelBaseFirst) {
  auto c = MakeComponent<TLoggedChild>("a", false);
  EXPECT_EQ(gLog, (std::vector<std::string>{"prepare TLogged a", "prepare TLoggedChild a"}));
  EXPECT_EQ(c->Defaulted, 42);
  EXPECT_EQ(c->Owner(), nullptr);
  EXPECT_EQ(c->Version(), u"10.5.7");
  // Preparing a network component brings the socket layer up.
  EXPECT_NE(GSocketStack(), nullptr);
  EXPECT_EQ(GSocketStackUsers(), 1);
}

TEST_F(IdComponentTest, FailedPreparationFreesTheComponentAndItsStackHold) {
  TComponent owner(nullptr);
  // Holds the stack throughout, so the final count of 1 proves that the failed component gave back
  // exactly its own hold: a leak would leave 2, a double release 0.
  auto keep = MakeComponent<TLogged>("keep");
  EXPECT_THROW(CreateComponent<TLoggedChild>(&owner, "bad", true), std::runtime_error);
  EXPECT_EQ(gLog.back(), "free bad");
  EXPECT_EQ(owner.ComponentCount(), 0);
  EXPECT_EQ(GSocketStackUsers(), 1);
}

TEST_F(IdComponentTest, OwnedChildrenAreFreedWithTheOwnerLastCreatedFirst) {
  auto owner = MakeComponent<TLogged>("owner");
  auto* a = CreateComponent<TLogged>(owner.get(), "a");
  auto* b = CreateComponent<TLogged>(owner.get(), "b");
  auto* c = CreateComponent<TLogged>(owner.get(), "c");
  auto* grandchild = CreateComponent<TLogged>(b, "b1");
  // The grandchild is missing from this count, and from the owner's notices below, because it
  // belongs to b.
  ASSERT_EQ(owner->ComponentCount(), 3);
  EXPECT_EQ(owner->Components(0), a);
  EXPECT_EQ(owner->Components(2), c);
  EXPECT_EQ(grandchild->Owner(), b);
  // One user each for owner, a, b, c and b1.
  EXPECT_EQ(GSocketStackUsers(), 5);
  // The owner hears of every component created with it.
  ASSERT_EQ(owner->Told.size(), 3u);
  EXPECT_EQ(owner->Told[1], std::make_pair(static_cast<TComponent*>(b), opInsert));

  // A child freed on its own leaves its owner's list and tells the owner.
  delete a;
  EXPECT_EQ(owner->ComponentCount(), 2);
  EXPECT_EQ(owner->Told.back(), std::make_pair(static_cast<TComponent*>(a), opRemove));

  // Drops the preparation entries and "free a", so that only the owner's teardown is compared.
  gLog.clear();
  owner.reset();
  // With a gone the list is b, c and is freed from the end. b logs before its base frees b1, hence
  // b1 comes last.
  EXPECT_EQ(gLog, (std::vector<std::string>{"free owner", "free c", "free b", "free b1"}));
  EXPECT_EQ(GSocketStack(), nullptr);
}

TEST_F(IdComponentTest, FreeNotificationClearsAReferenceWhicheverGoesFirst) {
  // The watched one goes first: the watcher forgets it.
  {
    auto watcher = MakeComponent<TLogged>("watcher");
    // Without an owner nothing else frees this one, so the test deletes it itself.
    auto* watched = CreateComponent<TLogged>(nullptr, "watched");
    watcher->Watched = watched;
    watched->FreeNotification(watcher.get());
    delete watched;
    EXPECT_EQ(watcher->Watched, nullptr);
  }
  // The watcher goes first: the watched one must not tell it later (ASan sees a dead watcher).
  {
    auto watched = MakeComponent<TLogged>("watched");
    auto watcher = MakeComponent<TLogged>("watcher");
    watched->FreeNotification(watcher.get());
    watcher.reset();
    watched.reset();
  }
  // A removed watch tells nothing.
  {
    auto watcher = MakeComponent<TLogged>("watcher");
    auto watched = MakeComponent<TLogged>("watched");
    watcher->Watched = watched.get();
    watched->FreeNotification(watcher.get());
    watched->FreeNotification(watcher.get());  // asked twice, told once
    // A single removal cancels the watch although it was requested twice.
    watched->RemoveFreeNotification(watcher.get());
    watched.reset();
    // Still holds the old address because no notice arrived; it may be compared with null but not
    // followed.
    EXPECT_NE(watcher->Watched, nullptr);
    EXPECT_TRUE(watcher->Told.empty());
  }
  {
    auto watcher = MakeComponent<TLogged>("watcher");
    auto watched = MakeComponent<TLogged>("watched");
    watched->FreeNotification(watcher.get());
    watched->FreeNotification(watcher.get());
    watched.reset();
    EXPECT_EQ(watcher->Told.size(), 1u);
  }
}

// Derives from TComponent directly, so its test needs neither the log nor the socket stack checks
// of the fixture.
class TLoadable : public TComponent {
 public:
  using TComponent::TComponent;
  int LoadedCalls = 0;
  void Loaded() override {
    TComponent::Loaded();
    ++LoadedCalls;
  }
};

TEST(Component, LoadingAndDesigningStates) {
  TLoadable c(nullptr);
  c.SetName(u"IdHTTPServer1");
  EXPECT_EQ(c.Name(), u"IdHTTPServer1");
  EXPECT_EQ(c.ComponentState(), 0u);
  c.Loading();
  c.SetDesigning(true);
  // The two states are separate bits: Loaded takes away csLoading and leaves csDesigning set.
  EXPECT_EQ(c.ComponentState(), static_cast<TComponentState>(csLoading | csDesigning));
  c.Loaded();
  EXPECT_EQ(c.LoadedCalls, 1);
  EXPECT_EQ(c.ComponentState(), static_cast<TComponentState>(csDesigning));
  c.SetDesigning(false);
  EXPECT_EQ(c.ComponentState(), 0u);
}

// Records every work and status event raised by a component, tagged with its sender.
struct TWorkRecorder {
  std::vector<std::string> Events;

  // The handlers keep raw pointers to the recorder and the component, so the component must raise
  // no work event once the recorder is gone. The tag is copied, since the argument may be a
  // temporary.
  void Attach(TIdComponent* c, const std::string& tag) {
    c->OnWorkBegin = [this, c, tag](TIdComponent* sender, TWorkMode mode, std::int64_t max) {
      EXPECT_EQ(sender, c);
      Events.push_back(tag + " begin " + std::to_string(mode) + " " + std::to_string(max));
    };
    c->OnWork = [this, c, tag](TIdComponent* sender, TWorkMode mode, std::int64_t count) {
      EXPECT_EQ(sender, c);
      Events.push_back(tag + " work " + std::to_string(mode) + " " + std::to_string(count));
    };
    c->OnWorkEnd = [this, c, tag](TIdComponent* sender, TWorkMode mode) {
      EXPECT_EQ(sender, c);
      Events.push_back(tag + " end " + std::to_string(mode));
    };
  }
};

TEST_F(IdComponentTest, NestedWorkBracketsReportOnlyTheOutermost) {
  auto c = MakeComponent<TLogged>("c");
  TWorkRecorder rec;
  rec.Attach(c.get(), "c");
  c->BeginWork(wmRead, 100);
  c->DoWork(wmRead, 10);
  c->BeginWork(wmRead, 5);  // inner: keeps the maximum and the count
  c->DoWork(wmRead, 7);
  c->BeginWork(wmWrite, 3);  // the other mode keeps its own record
  c->DoWork(wmWrite, 2);
  c->EndWork(wmWrite);
  c->EndWork(wmRead);  // inner end: silent
  c->DoWork(wmRead, 1);
  c->EndWork(wmRead);
  // DoWork takes an increment while OnWork reports the running total: 10, then 10 + 7 = 17, then
  // 17 + 1 = 18 after the inner bracket has closed. The write bracket in between counts its own 2.
  EXPECT_EQ(rec.Events,
            (std::vector<std::string>{"c begin 0 100", "c work 0 10", "c work 0 17", "c begin 1 3",
                                      "c work 1 2", "c end 1", "c work 0 18", "c end 0"}));
  // A new outermost bracket counts from 0 again.
  rec.Events.clear();
  // Without a maximum the begin event reports 0.
  c->BeginWork(wmRead);
  c->DoWork(wmRead, 4);
  c->EndWork(wmRead);
  EXPECT_EQ(rec.Events, (std::vector<std::string>{"c begin 0 0", "c work 0 4", "c end 0"}));
}

TEST_F(IdComponentTest, DoWorkOutsideABracketChangesNothing) {
  auto c = MakeComponent<TLogged>("c");
  TWorkRecorder rec;
  rec.Attach(c.get(), "c");
  c->DoWork(wmRead, 50);
  c->DoWork(wmWrite, 50);
  EXPECT_TRUE(rec.Events.empty());
  c->BeginWork(wmRead, 9);
  c->EndWork(wmRead);
  c->DoWork(wmRead, 50);  // after the bracket closed
  c->BeginWork(wmRead, 9);
  c->DoWork(wmRead, 1);
  c->EndWork(wmRead);
  // Had the stray 50 been kept, the work event would read 51 instead of 1.
  EXPECT_EQ(rec.Events, (std::vector<std::string>{"c begin 0 9", "c end 0", "c begin 0 9",
                                                  "c work 0 1", "c end 0"}));
}

TEST_F(IdComponentTest, WorkTargetTakesTheWorkAndLeavesTheSourceUntouched) {
  auto source = MakeComponent<TLogged>("source");
  auto target = MakeComponent<TLogged>("target");
  TWorkRecorder rec;
  rec.Attach(source.get(), "source");
  rec.Attach(target.get(), "target");
  source->SetWorkTarget(target.get());
  EXPECT_EQ(source->WorkTarget(), target.get());
  source->BeginWork(wmWrite, 64);
  source->DoWork(wmWrite, 16);
  // Still inside the bracket that went to the target: the source itself never opened one.
  source->SetWorkTarget(nullptr);
  // Lost rather than deferred: with no target set, the call reaches the source, which has no open
  // bracket.
  source->DoWork(wmWrite, 16);
  source->SetWorkTarget(target.get());
  source->DoWork(wmWrite, 32);
  source->EndWork(wmWrite);
  // The target counts 16 + 32 = 48; the 16 sent while it was detached would have made it 64. Its
  // bracket stayed open meanwhile, and the end event reaches it because it was set again before
  // EndWork.
  EXPECT_EQ(rec.Events, (std::vector<std::string>{"target begin 1 64", "target work 1 16",
                                                  "target work 1 48", "target end 1"}));
}

// Counts status reports that reach the raising operation.
class TStatusCounter : public TIdComponent {
 public:
  using TIdComponent::TIdComponent;
  int Fired = 0;

 protected:
  void FireStatus(TIdStatus status, const IdString& statusText) override {
    // Counted before the base raises the event, so the count shows whether ReportStatus got this
    // far at all.
    ++Fired;
    TIdComponent::FireStatus(status, statusText);
  }
};

TEST_F(IdComponentTest, ReportStatusFillsTheStatusText) {
  auto c = MakeComponent<TStatusCounter>();
  c->ReportStatus(hsConnected);  // no handler: nothing is raised
  EXPECT_EQ(c->Fired, 0);

  TIdStatus gotStatus = hsStatusText;
  IdString gotText;
  TIdComponent* gotSender = nullptr;
  c->OnStatus = [&](TIdComponent* sender, TIdStatus status, const IdString& text) {
    gotSender = sender;
    gotStatus = status;
    gotText = text;
  };
  struct Case {
    TIdStatus status;
    // Holds no argument or one; the loop passes on only the first.
    std::vector<IdString> args;
    IdString text;
  };
  // A missing argument becomes empty text, as in "Resolving hostname .", and a surplus one is
  // ignored. "50% done" must come through with its percent sign intact.
  const std::vector<Case> cases = {
      {hsResolving, {u"example.org"}, u"Resolving hostname example.org."},
      {hsResolving, {}, u"Resolving hostname ."},
      {hsConnecting, {u"10.0.0.1"}, u"Connecting to 10.0.0.1."},
      {hsConnected, {}, u"Connected."},
      {hsConnected, {u"ignored"}, u"Connected."},
      {hsDisconnecting, {}, u"Disconnecting."},
      {hsDisconnected, {}, u"Disconnected."},
      {hsStatusText, {u"50% done"}, u"50% done"},
      {hsStatusText, {}, u""},
      {ftpTransfer, {u"t"}, u"t"},
      {ftpReady, {u"r"}, u"r"},
      {ftpAborted, {u"a"}, u"a"},
  };
  for (const Case& k : cases) {
    if (k.args.empty()) {
      // Covers the call form without an argument list, which must behave like an empty one.
      c->ReportStatus(k.status);
    } else {
      c->ReportStatus(k.status, {k.args[0]});
    }
    EXPECT_EQ(gotSender, c.get());
    EXPECT_EQ(gotStatus, k.status);
    EXPECT_EQ(gotText, k.text) << Utf16ToUtf8(k.text);
  }
  // Twelve cases give twelve reports; the earlier call without a handler adds none.
  EXPECT_EQ(c->Fired, static_cast<int>(cases.size()));
}

}  // namespace
}  // namespace quolen
