/*
 * Exercises the lock, the counter and the pointer lists that threads share, first on one thread
 * for exact results and then under real contention. The lists sit on a re-entrant lock: whoever
 * holds it through LockList or TIdThreadListLock may work on the inner vector directly and still
 * call the list's own methods. Items are plain pointers, freed by the list when it owns them or
 * when ClearAndFree is called, so the ownership tests count live objects and record the order of
 * their deletion.
 */
#include "core/IdThreadSafe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <set>
#include <thread>
#include <vector>

namespace quolen {
namespace {

// Tries the lock from a thread of its own, so that re-entrance on the caller cannot help it.
bool FreeForAnotherThread(TIdCriticalSection& section) {
  bool taken = false;
  std::thread other([&] {
    taken = section.TryEnter();
    // The thread that took the section has to release it as well; otherwise the probe itself would
    // leave it taken.
    if (taken) section.Release();
  });
  // Joining before the read makes the write to taken visible here and keeps it from being a data
  // race.
  other.join();
  return taken;
}

TEST(IdCriticalSection, TakenTwiceOnOneThreadIsFreeOnlyAfterTwoReleases) {
  TIdCriticalSection section;
  section.Acquire();
  section.Enter();  // the second take must not deadlock
  // This is the third take. Two releases follow, so one take remains and the probe from another
  // thread must fail.
  EXPECT_TRUE(section.TryEnter());
  section.Leave();
  section.Release();
  EXPECT_FALSE(FreeForAnotherThread(section)) << "one take is still outstanding";
  section.Release();
  EXPECT_TRUE(FreeForAnotherThread(section));
}

TEST(IdCriticalSection, GuardReleasesOnEveryPath) {
  TIdCriticalSection section;
  try {
    TIdLock guard(section);
    TIdLock again(section);
    // Unwinding destroys both nested guards, and each gives back its own take.
    throw 1;
  } catch (int) {
  }
  EXPECT_TRUE(FreeForAnotherThread(section));
}

// The value runs 0, 1, 11, 10, 6, and each call answers with the one before its change. A negative
// amount reverses the direction: -3 less -5 is 2.
TEST(IdThreadSafeInteger, ChangesReturnTheValueBeforeThem) {
  TIdThreadSafeInteger number;
  EXPECT_EQ(number.Value(), 0);
  EXPECT_EQ(number.Increment(), 0);
  EXPECT_EQ(number.Value(), 1);
  EXPECT_EQ(number.Increment(10), 1);
  EXPECT_EQ(number.Decrement(), 11);
  EXPECT_EQ(number.Decrement(4), 10);
  EXPECT_EQ(number.Value(), 6);
  number.SetValue(-3);
  EXPECT_EQ(number.Decrement(-5), -3);
  EXPECT_EQ(number.Value(), 2);
  // A 32-bit counter wraps rather than misbehaving at its end.
  number.SetValue(std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(number.Increment(), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(number.Value(), std::numeric_limits<std::int32_t>::min());
}

TEST(IdThreadSafeInteger, ConcurrentChangesLoseNothing) {
  TIdThreadSafeInteger number;
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        number.Increment(3);
        number.Decrement();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Each round adds 3 and takes 1, so 4 threads of 2000 rounds leave 16000. A lost update in
  // either direction changes the sum.
  EXPECT_EQ(number.Value(), kThreads * kRounds * 2);
}

TEST(IdThreadList, AddIgnoresDuplicatesAndRemoveTakesTheFirstEqual) {
  int a = 0, b = 0, c = 0;
  TIdThreadList<int> list;
  list.Add(&a);
  list.Add(&b);
  list.Add(&a);
  list.Add(&c);
  {
    TIdThreadListLock locked(list);
    EXPECT_EQ(locked.Items(), (std::vector<int*>{&a, &b, &c}));
    // The inner list is open for direct use; a duplicate put in this way is the caller's own.
    locked.Items().push_back(&b);
  }
  // The list is a, b, c, b at this point. Taking out the first b leaves a, c, b, which shows that
  // Remove stops after one match.
  list.Remove(&b);
  // The reference may be used only until UnlockList, and each LockList needs its own UnlockList,
  // or other threads stay shut out.
  std::vector<int*>& items = list.LockList();
  EXPECT_EQ(items, (std::vector<int*>{&a, &c, &b}));
  list.UnlockList();
  list.Remove(&b);
  list.Remove(&b);  // absent: nothing happens
  list.Clear();
  EXPECT_TRUE(list.LockList().empty());
  list.UnlockList();
}

TEST(IdThreadSafeList, PopTakesTheLastPullTheFirstAndBothGiveNoneWhenEmpty) {
  int a = 0, b = 0, c = 0;
  TIdThreadSafeList<int> list;
  EXPECT_EQ(list.Pop(), nullptr);
  EXPECT_EQ(list.Pull(), nullptr);
  EXPECT_TRUE(list.IsEmpty());
  list.Add(&a);
  list.Add(&b);
  list.Add(&c);
  EXPECT_EQ(list.Count(), 3u);
  EXPECT_FALSE(list.IsEmpty());
  EXPECT_EQ(list.Pop(), &c);
  EXPECT_EQ(list.Pull(), &a);
  EXPECT_EQ(list.Pop(), &b);
  EXPECT_EQ(list.Pop(), nullptr);
  EXPECT_EQ(list.Pull(), nullptr);
  EXPECT_EQ(list.Count(), 0u);
}

// The comparison is strict: with two items, 2 gives false and 3 gives true. A null list counts as
// shorter than any number, even 0, which no real count can be below.
TEST(IdThreadSafeList, IsCountLessThanIncludingAMissingList) {
  int a = 0, b = 0;
  TIdThreadSafeList<int> list;
  list.Add(&a);
  list.Add(&b);
  struct Case {
    std::size_t count;
    bool less;
  };
  const Case cases[] = {{0, false}, {1, false}, {2, false}, {3, true}, {100, true}};
  for (const Case& c : cases) {
    EXPECT_EQ(list.IsCountLessThan(c.count), c.less) << c.count;
    EXPECT_EQ(IsCountLessThan(&list, c.count), c.less) << c.count;
  }
  const TIdThreadSafeList<int>* missing = nullptr;
  EXPECT_TRUE(IsCountLessThan(missing, 0));
  EXPECT_TRUE(IsCountLessThan(missing, 1));
}

// Counts live instances, and may remove itself from a list while it is freed.
struct Tracked {
  static inline int Live = 0;
  static inline std::vector<int> FreedOrder;
  TIdThreadSafeList<Tracked>* RemoveFrom = nullptr;
  int Id;
  explicit Tracked(int id) : Id(id) { ++Live; }
  ~Tracked() {
    --Live;
    FreedOrder.push_back(Id);
    // Calls back into the list that is freeing this object, so the list must bear both the
    // re-entrance and a change of its content at that moment.
    if (RemoveFrom != nullptr) RemoveFrom->Remove(this);
  }
};

// The counters in Tracked are static and outlast a test, so they are reset before each one.
class IdThreadSafeListOwnership : public ::testing::Test {
 protected:
  void SetUp() override {
    Tracked::Live = 0;
    Tracked::FreedOrder.clear();
  }
};

TEST_F(IdThreadSafeListOwnership, ClearAndFreeFreesFirstToLastEvenWhenItemsRemoveThemselves) {
  TIdThreadSafeList<Tracked> list;
  for (int i = 1; i <= 4; ++i) {
    auto* item = new Tracked(i);
    // Item 2 removes itself while being freed. A loop stepping by index through the live list
    // would then skip item 3, which the expected order 1, 2, 3, 4 would reveal.
    if (i == 2) item->RemoveFrom = &list;
    list.Add(item);
  }
  list.ClearAndFree();
  EXPECT_EQ(Tracked::Live, 0);
  EXPECT_EQ(Tracked::FreedOrder, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_TRUE(list.IsEmpty());
}

TEST_F(IdThreadSafeListOwnership, DestructorFreesItemsOnlyWhenOwning) {
  std::vector<Tracked*> kept;
  {
    TIdThreadSafeList<Tracked> list;
    EXPECT_FALSE(list.OwnsObjects());
    kept.push_back(new Tracked(1));
    list.Add(kept.back());
  }
  EXPECT_EQ(Tracked::Live, 1);
  {
    TIdThreadSafeList<Tracked> list;
    list.SetOwnsObjects(true);
    list.Add(new Tracked(2));
    list.Add(new Tracked(3));
  }
  EXPECT_EQ(Tracked::Live, 1);
  EXPECT_EQ(Tracked::FreedOrder, (std::vector<int>{2, 3}));
  // The first list did not own item 1, so the test has to free it.
  for (Tracked* item : kept) delete item;
}

TEST(IdThreadSafeList, AssignCopiesItemsInOrderWithoutDuplicateTest) {
  int a = 0, b = 0, c = 0;
  std::vector<int*> plain{&a, &b, &a};
  plain.reserve(50);
  TIdThreadSafeList<int> list;
  list.Add(&c);
  // Replaces the c already there and keeps the second &a, which Add would have ignored. The
  // reserved capacity of the source carries over too.
  list.Assign(plain);
  EXPECT_EQ(list.Count(), 3u);
  {
    TIdThreadListLock locked(list);
    EXPECT_EQ(locked.Items(), plain);
    EXPECT_GE(locked.Items().capacity(), 50u);
  }

  TIdThreadList<int> source;
  source.Add(&c);
  source.Add(&b);
  list.Assign(source);
  EXPECT_EQ(list.Pull(), &c);
  EXPECT_EQ(list.Pull(), &b);
  EXPECT_TRUE(list.IsEmpty());
}

TEST(IdThreadSafeList, AssigningItselfKeepsItsItems) {
  int a = 0, b = 0;
  TIdThreadSafeList<int> list;
  list.Add(&a);
  list.Add(&b);
  list.Assign(static_cast<TIdThreadList<int>&>(list));
  EXPECT_EQ(list.Count(), 2u);
  // The argument is the list's own inner vector, so clearing the target before copying would lose
  // both items. The lock is held here already and Assign relies on re-entrance.
  list.Assign(list.LockList());
  list.UnlockList();
  EXPECT_EQ(list.Count(), 2u);
}

// Several threads add, remove, pop and pull at once; every item must come out exactly once.
TEST(IdThreadSafeList, ConcurrentUseKeepsEveryItemExactlyOnce) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  std::vector<int> storage(kThreads * kPerThread);
  TIdThreadSafeList<int> list;

  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Every thread works on its own 500 slots, so no two producers add the same pointer.
        int* item = &storage[t * kPerThread + i];
        list.Add(item);
        list.Add(item);  // a duplicate from a racing thread must be ignored as well
        // Every fifth item goes out and in again, which moves it but leaves the final count alone.
        if (i % 5 == 0) {
          list.Remove(item);
          list.Add(item);
        }
        if (i % 50 == 0) {
          // Direct use of the inner list while others are adding.
          TIdThreadListLock locked(list);
          std::size_t n = locked.Items().size();
          EXPECT_EQ(list.Count(), n);  // re-entrant on this thread
        }
      }
    });
  }
  for (auto& thread : producers) thread.join();
  ASSERT_EQ(list.Count(), storage.size());

  std::vector<std::vector<int*>> taken(kThreads);
  std::vector<std::thread> consumers;
  for (int t = 0; t < kThreads; ++t) {
    // The producers have finished, so a null result means the list is drained and ends the thread.
    // Each consumer writes only to its own vector and needs no lock for it.
    consumers.emplace_back([&, t] {
      while (int* item = (t % 2 == 0) ? list.Pop() : list.Pull()) taken[t].push_back(item);
    });
  }
  for (auto& thread : consumers) thread.join();
  std::set<int*> seen;
  std::size_t total = 0;
  for (const auto& part : taken) {
    total += part.size();
    seen.insert(part.begin(), part.end());
  }
  // The total catches items lost or handed out twice; the set catches a loss hidden by a
  // duplicate.
  EXPECT_EQ(total, storage.size());
  EXPECT_EQ(seen.size(), storage.size());
  EXPECT_TRUE(list.IsEmpty());
}

}  // namespace
}  // namespace quolen
