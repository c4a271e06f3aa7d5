#include "net/server/IdSchedulerOfThreadDefault.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "IdThreadTestSupport.h"
#include "errors/IdException.h"
#include "errors/IdResourceStrings.h"
#include "net/server/IdTask.h"
#include "protocols/IdGlobal.h"

namespace quolen {
namespace {

using Steps = std::vector<std::string>;

// Stands for a connection: its run step answers true `trueRuns` times, then false; a negative
// count keeps it running until its thread is stopped. It logs its steps, the system name of the
// thread it runs on, and on which thread it is freed.
class TConnectionTask : public TIdTask {
 public:
  TConnectionTask(TIdYarn* yarn, TStepLog& log, int trueRuns)
      : TIdTask(yarn), FLog(log), FTrueRuns(trueRuns) {}
  ~TConnectionTask() override {
    FLog.Add(FRunTid == 0          ? "freed before running"
             : gettid() == FRunTid ? "freed on its thread"
                                   : "freed elsewhere");
  }

 protected:
  void TaskBeforeRun() override {
    FRunTid = gettid();
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    FLog.Add(std::string("before on ") + name + (IsMainThread() ? " (main)" : ""));
  }
  bool TaskRun() override {
    FLog.Add("run");
    if (FTrueRuns < 0) {
      SleepMs(1);
      return true;
    }
    return FTrueRuns-- > 0;
  }
  void TaskAfterRun() override { FLog.Add("after"); }

 private:
  TStepLog& FLog;
  int FTrueRuns;
  pid_t FRunTid = 0;
};

class IdSchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Self-freeing threads of an earlier test may still be on their way out; counted now, one of
    // them would seem to be ours and vanish under the counts below.
    WaitUntil([] { return GActiveThreadCount().Value() == 0; }, std::chrono::seconds(5));
    FThreadsBefore = GActiveThreadCount().Value();
    FScheduler = MakeComponent<TIdSchedulerOfThreadDefault>();
    FScheduler->SetName(u"IdHTTPServer1Scheduler");
  }
  void TearDown() override {
    FScheduler.reset();
    EXPECT_TRUE(AllThreadsGone()) << GActiveThreadCount().Value() - FThreadsBefore << " left";
  }

  std::size_t ActiveCount() const { return FScheduler->ActiveYarns()->Count(); }
  // Self-freeing threads are gone a moment after they released their yarn.
  bool AllThreadsGone() const {
    return WaitUntil([this] { return GActiveThreadCount().Value() == FThreadsBefore; });
  }
  TIdThreadWithTask* ThreadOf(TIdYarn* yarn) const {
    auto* yarnOfThread = dynamic_cast<TIdYarnOfThread*>(yarn);
    return yarnOfThread != nullptr ? yarnOfThread->Thread() : nullptr;
  }

  int FThreadsBefore = 0;
  std::unique_ptr<TIdSchedulerOfThreadDefault> FScheduler;
};

TEST_F(IdSchedulerTest, DefaultsOfTheThreadScheduler) {
  EXPECT_EQ(FScheduler->MaxThreads(), 0);
  EXPECT_EQ(FScheduler->ThreadPriority(), tpNormal);
  EXPECT_TRUE(static_cast<bool>(FScheduler->ThreadClass()));
  ASSERT_NE(FScheduler->ActiveYarns(), nullptr);
  EXPECT_EQ(ActiveCount(), 0u);
}

TEST_F(IdSchedulerTest, AcquiredYarnHoldsASuspendedNamedThreadUntilTerminated) {
  TIdYarn* yarn = FScheduler->AcquireYarn();
  TIdThreadWithTask* thread = ThreadOf(yarn);
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(thread->Name(), u"IdHTTPServer1Scheduler User");
  EXPECT_TRUE(thread->Suspended());
  EXPECT_EQ(thread->Yarn(), yarn);
  EXPECT_EQ(thread->Task(), nullptr);
  EXPECT_EQ(ActiveCount(), 1u);
  EXPECT_EQ(GActiveThreadCount().Value(), FThreadsBefore + 1);

  // Never started: the yarn is freed at once, and with it the thread.
  FScheduler->TerminateYarn(yarn);
  EXPECT_EQ(ActiveCount(), 0u);
  EXPECT_EQ(GActiveThreadCount().Value(), FThreadsBefore);
}

// The whole road of one connection: acquire, start with the task, run until the task answers
// false, then the yarn is released and the thread frees itself (and its task) on its own.
TEST_F(IdSchedulerTest, ConnectionTaskEndsWithTheThreadFreeingItself) {
  TStepLog log;
  TIdYarn* yarn = FScheduler->AcquireYarn();
  FScheduler->StartYarn(yarn, new TConnectionTask(yarn, log, 2));
  ASSERT_TRUE(AllThreadsGone());
  EXPECT_EQ(ActiveCount(), 0u);
  EXPECT_EQ(log.Entries(), (Steps{"before on IdHTTPServer1Sc", "run", "run", "run", "after",
                                  "freed on its thread"}));
}

TEST_F(IdSchedulerTest, MaxThreadsAllowsOneMoreYarnThanItsValue) {
  FScheduler->SetMaxThreads(2);
  std::vector<TIdYarn*> yarns;
  for (int i = 0; i < 3; ++i) yarns.push_back(FScheduler->AcquireYarn());
  EXPECT_EQ(ActiveCount(), 3u);
  try {
    FScheduler->AcquireYarn();
    ADD_FAILURE() << "a fourth yarn was given";
  } catch (const EIdSchedulerMaxThreadsExceeded& e) {
    EXPECT_EQ(e.Message(), RSchedMaxThreadEx);
  }
  EXPECT_EQ(ActiveCount(), 3u);
  EXPECT_EQ(GActiveThreadCount().Value(), FThreadsBefore + 3);

  FScheduler->TerminateYarn(yarns.back());
  yarns.pop_back();
  yarns.push_back(FScheduler->AcquireYarn());
  EXPECT_EQ(ActiveCount(), 3u);
  // The remaining yarns are ended by the scheduler's destruction in TearDown.
}

TEST_F(IdSchedulerTest, NewYarnNeedsAThread) {
  try {
    FScheduler->NewYarn(nullptr);
    FAIL() << "no error";
  } catch (const EIdException& e) {
    EXPECT_TRUE(typeid(e) == typeid(EIdException));
    EXPECT_EQ(e.Message(), RSThreadSchedulerThreadRequired);
  }
}

TEST_F(IdSchedulerTest, ThreadClassAndPriorityMakeTheThreads) {
  std::vector<IdString> names;
  FScheduler->SetThreadClass([&names](TIdTask* task, const IdString& name) {
    names.push_back(name);
    return new TIdThreadWithTask(task, name);
  });
  FScheduler->SetThreadPriority(tpLowest);
  TIdYarn* yarn = FScheduler->AcquireYarn();
  EXPECT_EQ(names, std::vector<IdString>{u"IdHTTPServer1Scheduler User"});
  EXPECT_EQ(ThreadOf(yarn)->Priority(), tpLowest);
  FScheduler->TerminateYarn(yarn);
}

TEST_F(IdSchedulerTest, TerminateAllYarnsOnAnEmptySchedulerDoesNotPause) {
  const auto start = std::chrono::steady_clock::now();
  FScheduler->TerminateAllYarns();
  // Its pause between rounds is 500 ms; an empty list must not wait for even one.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

TEST_F(IdSchedulerTest, TerminateAllYarnsReturnsAfterTheRunningThreadReleasedItsYarn) {
  TStepLog log;
  TIdYarn* idle = FScheduler->AcquireYarn();  // a listener's spare, never started
  (void)idle;
  TIdYarn* yarn = FScheduler->AcquireYarn();
  FScheduler->StartYarn(yarn, new TConnectionTask(yarn, log, -1));
  ASSERT_TRUE(log.WaitFor("run"));
  FScheduler->TerminateAllYarns();
  log.Add("returned");
  EXPECT_EQ(ActiveCount(), 0u);
  const Steps steps = log.Entries();
  const auto after = std::find(steps.begin(), steps.end(), "after");
  const auto returned = std::find(steps.begin(), steps.end(), "returned");
  EXPECT_LT(after, returned) << "returned before the thread's after step";
  ASSERT_TRUE(AllThreadsGone());
  EXPECT_EQ(log.CountOf("freed on its thread"), 1u);
}

// Destroying the scheduler ends every yarn, the never started and the running alike.
TEST_F(IdSchedulerTest, DestructionEndsEveryYarn) {
  TStepLog log;
  FScheduler->AcquireYarn();
  TIdYarn* yarn = FScheduler->AcquireYarn();
  FScheduler->StartYarn(yarn, new TConnectionTask(yarn, log, -1));
  ASSERT_TRUE(log.WaitFor("run"));
  FScheduler.reset();
  ASSERT_TRUE(AllThreadsGone());
  EXPECT_EQ(log.CountOf("after"), 1u);
  EXPECT_EQ(log.CountOf("freed on its thread"), 1u);
}

// Connections that end by themselves while the scheduler is told to end them all: every thread
// is released and freed exactly once, whichever side comes first.
TEST_F(IdSchedulerTest, ConnectionsEndingWhileAllYarnsAreTerminated) {
  TStepLog log;
  constexpr int Connections = 24;
  for (int i = 0; i < Connections; ++i) {
    TIdYarn* yarn = FScheduler->AcquireYarn();
    if (i % 4 == 3) continue;  // some spares that never start
    FScheduler->StartYarn(yarn, new TConnectionTask(yarn, log, i % 3 == 0 ? -1 : 0));
  }
  FScheduler->TerminateAllYarns();
  EXPECT_EQ(ActiveCount(), 0u);
  ASSERT_TRUE(AllThreadsGone());
  // A thread stopped before it ran skips its task's steps but still frees the task.
  EXPECT_EQ(log.CountOf("freed on its thread") + log.CountOf("freed before running"),
            static_cast<std::size_t>(Connections / 4 * 3));
  EXPECT_EQ(log.CountOf("after"), log.CountOf("before on IdHTTPServer1Sc"));
}

// A thread whose Stop, which TerminateAllYarns calls while it holds the yarn list's lock, first
// runs a hook.
class THookedThread : public TIdThreadWithTask {
 public:
  using TIdThreadWithTask::TIdThreadWithTask;
  std::function<void()> BeforeStop;
  void Stop() override {
    if (BeforeStop) BeforeStop();
    TIdThreadWithTask::Stop();
  }
};

// A run step that answers true until its gate opens.
class TGatedTask : public TIdTask {
 public:
  TGatedTask(TIdYarn* yarn, TStepLog& log, std::atomic<bool>& gate)
      : TIdTask(yarn), FLog(log), FGate(gate) {}
  ~TGatedTask() override { FLog.Add("gated task freed"); }

 protected:
  bool TaskRun() override {
    FLog.Add("gated run");
    SleepMs(1);
    return !FGate.load();
  }
  void TaskAfterRun() override { FLog.Add("gated after"); }

 private:
  TStepLog& FLog;
  std::atomic<bool>& FGate;
};

// One connection ends by itself exactly while TerminateAllYarns is walking the list: its release
// must wait for the walk, which still looks at that connection's yarn, instead of taking the
// yarn apart under it (the walk would then see a yarn without thread and free it a second time).
TEST_F(IdSchedulerTest, ConnectionEndingDuringTheWalkIsReleasedOnce) {
  FScheduler->SetThreadClass(
      [](TIdTask* task, const IdString& name) { return new THookedThread(task, name); });
  TStepLog log;
  std::atomic<bool> gate{false};
  TIdYarn* first = FScheduler->AcquireYarn();
  TIdYarn* second = FScheduler->AcquireYarn();  // walked first: the walk goes from the last
  FScheduler->StartYarn(first, new TGatedTask(first, log, gate));
  FScheduler->StartYarn(second, new TConnectionTask(second, log, -1));
  ASSERT_TRUE(log.WaitFor("gated run"));
  ASSERT_TRUE(log.WaitFor("run"));
  static_cast<THookedThread*>(ThreadOf(second))->BeforeStop = [&] {
    gate = true;
    EXPECT_TRUE(log.WaitFor("gated after"));
  };
  FScheduler->TerminateAllYarns();
  EXPECT_EQ(ActiveCount(), 0u);
  ASSERT_TRUE(AllThreadsGone());
  EXPECT_EQ(log.CountOf("gated task freed"), 1u);
  EXPECT_EQ(log.CountOf("freed on its thread"), 1u);
}

// A connection stopped right after its start, perhaps before its thread ran at all, must still
// give its yarn back, or ending all yarns would wait for it for ever.
TEST_F(IdSchedulerTest, ConnectionStoppedRightAfterItsStartStillReleasesItsYarn) {
  TStepLog log;
  constexpr int Connections = 20;
  for (int i = 0; i < Connections; ++i) {
    TIdYarn* yarn = FScheduler->AcquireYarn();
    FScheduler->StartYarn(yarn, new TConnectionTask(yarn, log, -1));
    FScheduler->TerminateYarn(yarn);
  }
  const bool released = WaitUntil([this] { return ActiveCount() == 0; });
  if (!released) {
    (void)FScheduler.release();  // its destruction would wait for ever
    FAIL() << ActiveCount() << " yarns never released";
  }
  ASSERT_TRUE(AllThreadsGone());
  EXPECT_EQ(log.CountOf("freed on its thread") + log.CountOf("freed before running"),
            static_cast<std::size_t>(Connections));
}

}  // namespace
}  // namespace quolen
