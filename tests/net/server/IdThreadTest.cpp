#include "net/server/IdThread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "IdThreadTestSupport.h"
#include "errors/IdException.h"
#include "errors/IdResourceStrings.h"
#include "net/server/IdTask.h"
#include "protocols/IdTicks.h"

namespace quolen {
namespace {

using Steps = std::vector<std::string>;

std::string OSThreadName() {
  char buffer[32] = {};
  pthread_getname_np(pthread_self(), buffer, sizeof buffer);
  return buffer;
}

// A thread that logs every step of its life. PrepareAction and RunAction (set before Start)
// say what those steps do besides logging; the run step stops the thread by default.
class TLoggedThread : public TIdThread {
 public:
  explicit TLoggedThread(TStepLog& log, bool createSuspended = true, bool loop = true,
                         const IdString& name = {})
      : TIdThread(createSuspended, loop, name), FLog(log) {}
  ~TLoggedThread() override { FLog.Add(IsCurrentThread() ? "freed on own thread" : "freed"); }

  using TIdThread::Options;
  using TIdThread::SetOptions;

  std::function<void(TLoggedThread&)> PrepareAction;
  std::function<void(TLoggedThread&)> RunAction = [](TLoggedThread& t) { t.Stop(); };

 protected:
  void BeforeThreadBody() override { FLog.Add("BeforeThreadBody"); }
  void PrepareRun() override {
    FLog.Add("PrepareRun");
    if (PrepareAction) PrepareAction(*this);
  }
  void Run() override {
    FLog.Add("Run");
    RunAction(*this);
  }
  void AfterRun() override { FLog.Add("AfterRun"); }
  void CleanupRun() override {
    FLog.Add("CleanupRun");
    TIdThread::CleanupRun();
  }
  void AfterThreadBody() override { FLog.Add("AfterThreadBody"); }
  void ReportException(const std::exception& error) override {
    FLog.Add("ReportException");
    TIdThread::ReportException(error);
  }
  void NotifyStopped() override {
    FLog.Add("NotifyStopped");
    TIdThread::NotifyStopped();
  }

 private:
  TStepLog& FLog;
};

TEST(IdThread, CreatedSuspendedAndFreedWithoutStartRunsNothing) {
  TStepLog log;
  const int before = GActiveThreadCount().Value();
  {
    TLoggedThread thread(log);
    EXPECT_EQ(GActiveThreadCount().Value(), before + 1);
    EXPECT_TRUE(thread.Suspended());
    EXPECT_TRUE(thread.Stopped());
    EXPECT_FALSE(thread.Terminated());
  }
  EXPECT_EQ(GActiveThreadCount().Value(), before);
  EXPECT_EQ(log.Entries(), Steps{"freed"});
}

// The steps of one thread whose single run phase ends normally or by an error, and what the
// thread records about that error.
TEST(IdThread, StepOrderAndTerminatingErrorOfOnePhase) {
  struct Case {
    const char* name;
    std::function<void(TLoggedThread&)> prepare;
    std::function<void(TLoggedThread&)> run;
    Steps steps;
    const std::type_info* errorClass;
    IdString message;
  } const cases[] = {
      {"run stops the thread", nullptr, [](TLoggedThread& t) { t.Stop(); },
       Steps{"BeforeThreadBody", "PrepareRun", "Run", "AfterRun", "CleanupRun", "AfterThreadBody"},
       nullptr, u""},
      {"error in the before step skips the after step",
       [](TLoggedThread&) { throw EIdConnClosedGracefully(u"Connection Closed Gracefully."); },
       nullptr,
       Steps{"BeforeThreadBody", "PrepareRun", "CleanupRun", "AfterThreadBody", "ReportException"},
       &typeid(EIdConnClosedGracefully), u"Connection Closed Gracefully."},
      {"error of the library in the run step", nullptr,
       [](TLoggedThread&) { throw std::runtime_error("K\xC3\xA4ivita"); },
       Steps{"BeforeThreadBody", "PrepareRun", "Run", "AfterRun", "CleanupRun", "AfterThreadBody",
             "ReportException"},
       &typeid(std::runtime_error), u"K\u00e4ivita"},
      {"a thrown value that is no error object", nullptr, [](TLoggedThread&) { throw 42; },
       Steps{"BeforeThreadBody", "PrepareRun", "Run", "AfterRun", "CleanupRun", "AfterThreadBody",
             "ReportException"},
       &typeid(int), SUnknownException},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TStepLog log;
    TLoggedThread thread(log);
    thread.PrepareAction = c.prepare;
    if (c.run) thread.RunAction = c.run;
    TIdThread* reportedThread = nullptr;
    IdString reportedMessage;
    thread.OnException = [&](TIdThread* t, const std::exception& error) {
      reportedThread = t;
      reportedMessage = Utf8ToUtf16(error.what());
    };
    thread.Start();
    thread.WaitFor();
    EXPECT_EQ(log.Entries(), c.steps);
    EXPECT_TRUE(thread.Terminated());
    EXPECT_EQ(thread.TerminatingException(), c.message);
    if (c.errorClass == nullptr) {
      EXPECT_EQ(thread.TerminatingExceptionClass(), nullptr);
      EXPECT_EQ(reportedThread, nullptr);
    } else {
      ASSERT_NE(thread.TerminatingExceptionClass(), nullptr);
      EXPECT_TRUE(*thread.TerminatingExceptionClass() == *c.errorClass)
          << thread.TerminatingExceptionClass()->name();
      EXPECT_EQ(reportedThread, &thread);
      EXPECT_EQ(reportedMessage, c.message);
    }
  }
}

// Loop mode repeats the run step inside one phase; single mode runs one step per phase and
// begins a new phase while the thread is not terminated.
TEST(IdThread, LoopModeRepeatsTheRunStepSingleModeTheWholePhase) {
  struct Case {
    bool loop;
    Steps steps;
  } const cases[] = {
      {true, Steps{"BeforeThreadBody", "PrepareRun", "Run", "Run", "AfterRun", "CleanupRun",
                   "AfterThreadBody"}},
      {false, Steps{"BeforeThreadBody", "PrepareRun", "Run", "AfterRun", "CleanupRun", "PrepareRun",
                    "Run", "AfterRun", "CleanupRun", "AfterThreadBody"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.loop ? "loop" : "single");
    TStepLog log;
    TLoggedThread thread(log, true, c.loop);
    EXPECT_EQ(thread.Loop(), c.loop);
    int runs = 0;
    thread.RunAction = [&runs](TLoggedThread& t) {
      if (++runs == 2) t.Terminate();
    };
    thread.Start();
    thread.WaitFor();
    EXPECT_EQ(log.Entries(), c.steps);
  }
}

TEST(IdThread, TerminateAndWaitForEndsARunningLoop) {
  TStepLog log;
  TLoggedThread thread(log);
  thread.RunAction = [](TLoggedThread&) { std::this_thread::yield(); };
  thread.Start();
  ASSERT_TRUE(log.WaitFor("Run", 3));
  EXPECT_FALSE(thread.Stopped());
  thread.TerminateAndWaitFor();
  const Steps steps = log.Entries();
  ASSERT_GE(steps.size(), 4u);
  EXPECT_EQ(Steps(steps.end() - 3, steps.end()),
            (Steps{"AfterRun", "CleanupRun", "AfterThreadBody"}));
  EXPECT_TRUE(thread.Terminated());
  EXPECT_TRUE(thread.Stopped());
}

// In suspend mode Stop ends the phase and parks the thread; Start begins a new phase.
TEST(IdThread, StopInSuspendModeParksUntilStart) {
  TStepLog log;
  TLoggedThread thread(log);
  thread.SetStopMode(smSuspend);
  int stoppedEvents = 0;
  thread.OnStopped = [&](TIdThread* t) {
    EXPECT_EQ(t, &thread);
    ++stoppedEvents;
  };
  thread.Start();
  ASSERT_TRUE(log.WaitFor("NotifyStopped"));
  ASSERT_TRUE(WaitUntil([&] { return thread.Suspended(); }));
  EXPECT_TRUE(thread.Stopped());
  EXPECT_FALSE(thread.Terminated());

  thread.Start();
  ASSERT_TRUE(log.WaitFor("NotifyStopped", 2));
  ASSERT_TRUE(WaitUntil([&] { return thread.Suspended(); }));
  thread.TerminateAndWaitFor();
  EXPECT_EQ(log.Entries(), (Steps{"BeforeThreadBody", "PrepareRun", "Run", "AfterRun", "CleanupRun",
                                  "NotifyStopped", "PrepareRun", "Run", "AfterRun", "CleanupRun",
                                  "NotifyStopped", "AfterThreadBody"}));
  EXPECT_EQ(stoppedEvents, 2);
}

// Made not suspended, a thread starts once the object is complete, without Start.
TEST(IdThread, ThreadCreatedRunningStartsWhenComplete) {
  TStepLog log;
  std::atomic<bool> ran{false};
  class TRunning : public TIdThread {
   public:
    explicit TRunning(std::atomic<bool>& ran) : TIdThread(false), FRan(ran) {}

   protected:
    void Run() override {
      FRan = true;
      std::this_thread::yield();
    }

   private:
    std::atomic<bool>& FRan;
  };
  std::unique_ptr<TRunning> running(CreateThread<TRunning>(ran));
  EXPECT_TRUE(WaitUntil([&] { return ran.load(); }));
  EXPECT_FALSE(running->Stopped());
  running->TerminateAndWaitFor();

  // Without AfterConstruction it stays waiting, and freeing it runs nothing.
  {
    TLoggedThread waiting(log, false);
    EXPECT_TRUE(waiting.Suspended());
  }
  EXPECT_EQ(log.Entries(), Steps{"freed"});
}

TEST(IdThread, SelfFreeingThreadRefusesTerminateAndWaitForAndFreesItself) {
  TStepLog log;
  const int before = GActiveThreadCount().Value();
  auto* thread = new TLoggedThread(log);
  thread->SetFreeOnTerminate(true);
  try {
    thread->TerminateAndWaitFor();
    FAIL() << "no error";
  } catch (const EIdThreadTerminateAndWaitFor& e) {
    EXPECT_EQ(e.Message(), RSThreadTerminateAndWaitFor);
  }
  EXPECT_FALSE(thread->Terminated());
  // One run phase, then the thread frees itself on its own thread.
  thread->Start();
  ASSERT_TRUE(WaitUntil([&] { return GActiveThreadCount().Value() == before; }));
  EXPECT_EQ(log.Entries(), (Steps{"BeforeThreadBody", "PrepareRun", "Run", "AfterRun", "CleanupRun",
                                  "AfterThreadBody", "freed on own thread"}));
}

TEST(IdThread, NameGoesToTheSystemCutTo15Bytes) {
  struct Case {
    IdString name;
    IdString finalName;
    std::string systemName;
  } const cases[] = {
      {u"", u"IdThread (unknown)", "IdThread (unkno"},
      {u"IdHTTPServer1 Listener #1", u"IdHTTPServer1 Listener #1", "IdHTTPServer1 L"},
      {u"short", u"short", "short"},
  };
  for (const Case& c : cases) {
    TStepLog log;
    TLoggedThread thread(log, true, true, c.name);
    std::string seen;
    thread.RunAction = [&seen](TLoggedThread& t) {
      seen = OSThreadName();
      t.Stop();
    };
    thread.Start();
    thread.WaitFor();
    EXPECT_EQ(thread.Name(), c.finalName);
    EXPECT_EQ(seen, c.systemName);
  }
}

TEST(IdThread, RunsOnAModestStack) {
  TStepLog log;
  TLoggedThread thread(log);
  std::size_t stackSize = 0;
  thread.RunAction = [&stackSize](TLoggedThread& t) {
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
      pthread_attr_getstacksize(&attributes, &stackSize);
      pthread_attr_destroy(&attributes);
    }
    t.Stop();
  };
  thread.Start();
  thread.WaitFor();
  ASSERT_GT(stackSize, 0u);
  // Thousands of open connections must fit in memory; the sanitizers need more per frame.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  EXPECT_LE(stackSize, 2u * 1024 * 1024);
#else
  EXPECT_LE(stackSize, 512u * 1024);
#endif
}

// The nice value of the main thread, which the priorities are relative to.
int MainThreadNice() {
  errno = 0;
  return getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
}

int OwnNice() { return getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())); }

TEST(IdThread, LowerPriorityReachesTheSystemThread) {
  const int mainNice = MainThreadNice();
  if (mainNice > 9) GTEST_SKIP() << "already running below the lowest priority asked for";
  TStepLog log;
  TLoggedThread thread(log);
  thread.SetPriority(tpLowest);  // before the start: the new thread applies it itself
  int seen = -100;
  thread.RunAction = [&seen](TLoggedThread& t) {
    seen = OwnNice();
    t.Stop();
  };
  thread.Start();
  thread.WaitFor();
  EXPECT_EQ(thread.Priority(), tpLowest);
  EXPECT_EQ(seen, mainNice + 10);
}

// Linux threads take their creator's nice value; a thread at the normal priority made by one
// at a higher priority (as a listener makes connection threads) must not keep it.
TEST(IdThread, NormalPriorityIsAppliedAtTheStartWhateverTheCreatorRunsAt) {
  const int mainNice = MainThreadNice();
  int creatorNice = 0;
  int seen = -100;
  bool raised = false;
  std::thread creator([&] {
    // Raising needs privilege; without it the creator's value cannot differ this way.
    raised = setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), mainNice - 5) == 0;
    creatorNice = OwnNice();
    TStepLog log;
    TLoggedThread thread(log);
    thread.RunAction = [&seen](TLoggedThread& t) {
      seen = OwnNice();
      t.Stop();
    };
    thread.Start();
    thread.WaitFor();
  });
  creator.join();
  if (!raised) GTEST_SKIP() << "this process may not raise a thread's priority";
  EXPECT_EQ(creatorNice, mainNice - 5);
  EXPECT_EQ(seen, mainNice);
}

std::string TaskName(pid_t tid) {
  std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// Every thread shows its own name from its creation on, not its creator's, even while it waits
// for its first start.
TEST(IdThread, ASuspendedThreadShowsItsOwnNameFromItsCreation) {
  struct Case {
    IdString created;
    IdString setAfter;
    std::string systemName;
  } const cases[] = {
      {u"IdHTTPServer1Scheduler User", u"", "IdHTTPServer1Sc"},
      {u"", u"", "IdThread (unkno"},
      {u"", u"IdHTTPServer1 Listener #1", "IdHTTPServer1 L"},
      {u"IdThread", u"päev", "päev"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.systemName);
    EndParkedThreads();  // a new system thread, which starts with its creator's name
    std::vector<std::string> names;
    std::thread creator([&] {
      pthread_setname_np(pthread_self(), "creator");
      const std::vector<pid_t> before = ProcessTaskIds();
      TStepLog log;
      TLoggedThread thread(log, true, true, c.created);
      if (!c.setAfter.empty()) thread.SetName(c.setAfter);
      for (pid_t tid : ProcessTaskIds())
        if (!std::binary_search(before.begin(), before.end(), tid)) names.push_back(TaskName(tid));
      EXPECT_TRUE(thread.Suspended());
    });
    creator.join();
    EXPECT_EQ(names, std::vector<std::string>{c.systemName});
  }
}

// A process with no descriptor left (a listener at the limit) still makes threads that show
// their own names from their creation on: naming a new system thread needs no file.
TEST(IdThread, AThreadMadeWithNoDescriptorLeftShowsItsOwnName) {
#if defined(__SANITIZE_ADDRESS__)
  // The undefined-behaviour checker built with ASan probes memory through a pipe when it checks
  // an object's dynamic type; with every descriptor taken that probe fails.
  GTEST_SKIP() << "the sanitizer's runtime needs free descriptors";
#endif
  EndParkedThreads();  // a new system thread, which starts with its creator's name
  std::vector<std::string> names;
  bool exhausted = false;
  std::thread creator([&] {
    pthread_setname_np(pthread_self(), "creator");
    const std::vector<pid_t> before = ProcessTaskIds();
    TStepLog log;
    std::unique_ptr<TLoggedThread> thread;
    {
      TDescriptorShortage shortage;
      exhausted = shortage.Exhausted();
      thread = std::make_unique<TLoggedThread>(log, true, true, u"IdHTTPServer1Scheduler User");
    }
    for (pid_t tid : ProcessTaskIds())
      if (!std::binary_search(before.begin(), before.end(), tid)) names.push_back(TaskName(tid));
    EXPECT_TRUE(thread->Suspended());
    char own[16] = {};
    pthread_getname_np(pthread_self(), own, sizeof own);
    EXPECT_STREQ(own, "creator");  // the creator keeps its own
  });
  creator.join();
  ASSERT_TRUE(exhausted);
  EXPECT_EQ(names, std::vector<std::string>{"IdHTTPServer1Sc"});
}

// ---- Reuse of system threads ----

// Restores the default limits of the cache of parked system threads at the end of a test.
struct TCacheLimits {
  TCacheLimits(std::size_t maxParked, std::chrono::milliseconds idleTime) {
    SetThreadCacheLimits(maxParked, idleTime);
  }
  ~TCacheLimits() { SetThreadCacheLimits(64, std::chrono::seconds(5)); }
};

bool Blocks(int signal) {
  sigset_t mask;
  sigemptyset(&mask);
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, signal) == 1;
}

// A finished thread's system thread runs the next thread made, and nothing the first left
// behind reaches the second: not the nice value or name its body gave it through its thread
// object, nor a priority or name given to the finished object later. (What the system thread
// carries is kept in memory as it is set, not asked of the system again.)
TEST(IdThread, ReusedSystemThreadCarriesNothingOver) {
  TCacheLimits limits(64, std::chrono::seconds(20));
  EndParkedThreads();
  const int mainNice = MainThreadNice();
  if (mainNice > 9) GTEST_SKIP() << "no room below the main thread's priority";

  TStepLog log;
  pid_t firstTid = 0;
  int firstNice = -100;
  std::uint64_t firstTag = 0;
  TLoggedThread first(log, true, true, u"first");
  first.RunAction = [&](TLoggedThread& t) {
    firstTid = gettid();
    firstTag = CallingThreadTag();
    t.SetPriority(tpLowest);
    t.SetName(u"scribbled");
    firstNice = OwnNice();
    t.Stop();
  };
  first.Start();
  first.WaitFor();
  ASSERT_TRUE(WaitUntil([] { return ParkedThreadCount() == 1; }));
  ASSERT_EQ(firstNice, mainNice + 10);
  ASSERT_EQ(TaskName(firstTid), "scribbled");

  TLoggedThread second(log, true, true, u"second thread's name");
  // Named at its creation, before it runs.
  EXPECT_EQ(TaskName(firstTid), "second thread's");
  first.SetPriority(tpLowest);
  first.SetName(u"stale");
  pid_t secondTid = 0;
  int secondNice = -100;
  std::string secondName;
  std::uint64_t secondTag = 0;
  bool firstIsCurrent = true;
  second.RunAction = [&](TLoggedThread& t) {
    secondTid = gettid();
    secondNice = OwnNice();
    secondName = OSThreadName();
    secondTag = CallingThreadTag();
    firstIsCurrent = first.IsCurrentThread();
    t.Stop();
  };
  second.Start();
  second.WaitFor();
  EXPECT_EQ(secondTid, firstTid);
  EXPECT_EQ(secondNice, mainNice);
  EXPECT_EQ(secondName, "second thread's");
  EXPECT_NE(secondTag, firstTag);
  EXPECT_FALSE(firstIsCurrent);
  EXPECT_EQ(first.Priority(), tpLowest);
  EXPECT_EQ(first.Name(), u"stale");
}

// A reused system thread takes its creator's blocked signals, as a new one would: a creator
// that is no thread of ours, and one that is (whose mask is known without asking the system).
TEST(IdThread, ReusedSystemThreadTakesItsCreatorsSignalMask) {
  TCacheLimits limits(64, std::chrono::seconds(20));
  for (const bool creatorIsOurs : {false, true}) {
    SCOPED_TRACE(creatorIsOurs ? "made by a thread of ours" : "made by another thread");
    EndParkedThreads();
    TStepLog log;
    {
      // Two warm system threads: one for the creator of ours, one for the thread it makes.
      TLoggedThread warm1(log);
      TLoggedThread warm2(log);
      warm1.Start();
      warm2.Start();
      warm1.WaitFor();
      warm2.WaitFor();
    }
    ASSERT_TRUE(WaitUntil([] { return ParkedThreadCount() == 2; }));
    bool blocked = false;
    auto makeAndRun = [&] {
      TLoggedThread thread(log);
      thread.RunAction = [&](TLoggedThread& t) {
        blocked = Blocks(SIGUSR2);
        t.Stop();
      };
      thread.Start();
      thread.WaitFor();
    };
    std::thread creator([&] {
      sigset_t usr2;
      sigemptyset(&usr2);
      sigaddset(&usr2, SIGUSR2);
      pthread_sigmask(SIG_BLOCK, &usr2, nullptr);
      if (!creatorIsOurs) {
        makeAndRun();
        return;
      }
      TLoggedThread ours(log);
      ours.RunAction = [&](TLoggedThread& t) {
        makeAndRun();
        t.Stop();
      };
      ours.Start();
      ours.WaitFor();
    });
    creator.join();
    EXPECT_TRUE(WaitUntil([] { return ParkedThreadCount() == 2; }))
        << "the threads ran on the parked ones";
    EXPECT_TRUE(blocked);
    EXPECT_FALSE(Blocks(SIGUSR2));
  }
}

// Leaves system threads parked for a starter and the threads it starts: a hand-over needs the
// started thread's system thread not to have taken it up yet, which a new one does at once.
void ParkSystemThreadsForHandOvers() {
  TStepLog warmLog;
  TLoggedThread warm1(warmLog);
  TLoggedThread warm2(warmLog);
  TLoggedThread warm3(warmLog);
  warm1.Start();
  warm2.Start();
  warm3.Start();
  warm1.WaitFor();
  warm2.WaitFor();
  warm3.WaitFor();
  ASSERT_TRUE(WaitUntil([] { return ParkedThreadCount() >= 3; }));
}

// Parked system threads are bounded in number and end after the idle time.
TEST(IdThread, ParkedSystemThreadsAreBoundedAndEndWhenIdle) {
  TCacheLimits limits(2, std::chrono::milliseconds(300));
  EndParkedThreads();
  // A sanitizer's runtime starts a helper thread along with the process's first thread; made
  // and joined here, that helper is among the threads before.
  std::thread([] {}).join();
  const std::vector<pid_t> before = ProcessTaskIds();
  TStepLog log;
  std::atomic<bool> release{false};
  std::vector<std::unique_ptr<TLoggedThread>> threads;
  for (int i = 0; i < 5; ++i) {
    threads.push_back(std::make_unique<TLoggedThread>(log));
    threads.back()->RunAction = [&release](TLoggedThread& t) {
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      t.Stop();
    };
    threads.back()->Start();
  }
  ASSERT_TRUE(log.WaitFor("Run", 5));  // five system threads at once
  release = true;
  for (auto& thread : threads) thread->WaitFor();
  threads.clear();
  EXPECT_TRUE(WaitUntil([] { return ParkedThreadCount() == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_LE(ParkedThreadCount(), 2u);
  // After the idle time none is left, and the process has only the threads it had before.
  EXPECT_TRUE(WaitUntil([] { return ParkedThreadCount() == 0; }));
  EXPECT_TRUE(WaitUntil([&] {
    for (pid_t tid : ProcessTaskIds())
      if (!std::binary_search(before.begin(), before.end(), tid)) return false;
    return true;
  }));
}

// A starter that takes back its hand-overs: a started thread that is done before the system
// thread made ready for the starter's next step has begun it leaves that step to the system
// thread it ran on. Over many starts, some taken back and some not, every step of both keeps
// its order, its name and its priority.
TEST(IdThread, AStarterThatTakesBackItsHandOversKeepsEveryStepNamedAndPrioritised) {
  TCacheLimits limits(64, std::chrono::seconds(20));
  const int mainNice = MainThreadNice();
  const bool lowered = mainNice <= 14;
  ParkSystemThreadsForHandOvers();
  constexpr int starts = 40;
  TStepLog starterLog;
  TLoggedThread starter(starterLog, true, true, u"starter thread");
  starter.SetHandsOverStarts(true);
  starter.SetTakesBackHandOvers(true);
  if (lowered) starter.SetPriority(tpLower);
  struct TSeen {
    pid_t Tid = 0;
    std::string Name;
    int Nice = -100;
  };
  std::vector<TSeen> steps(starts + 1);
  std::vector<TSeen> started(starts);
  std::vector<std::unique_ptr<TStepLog>> startedLogs;
  std::vector<std::unique_ptr<TLoggedThread>> startedThreads;
  for (int i = 0; i < starts; ++i) startedLogs.push_back(std::make_unique<TStepLog>());
  int step = 0;
  starter.RunAction = [&](TLoggedThread& t) {
    steps[step] = TSeen{gettid(), OSThreadName(), OwnNice()};
    if (step == starts) {
      t.Stop();
      return;
    }
    const int index = step++;
    startedThreads.push_back(
        std::make_unique<TLoggedThread>(*startedLogs[index], true, true, u"started thread"));
    startedThreads.back()->RunAction = [&started, index](TLoggedThread& s) {
      started[index] = TSeen{gettid(), OSThreadName(), OwnNice()};
      s.Stop();
    };
    startedThreads.back()->Start();
  };
  starter.Start();
  starter.WaitFor();
  for (auto& thread : startedThreads) thread->WaitFor();
  std::vector<std::string> starterSteps{"BeforeThreadBody", "PrepareRun"};
  for (int i = 0; i <= starts; ++i) starterSteps.push_back("Run");
  for (const char* last : {"AfterRun", "CleanupRun", "AfterThreadBody"})
    starterSteps.push_back(last);
  EXPECT_EQ(starterLog.Entries(), starterSteps);
  for (int i = 0; i <= starts; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(steps[i].Name, "starter thread");
    EXPECT_EQ(steps[i].Nice, lowered ? mainNice + 5 : mainNice);
    if (i == starts) break;
    EXPECT_EQ(startedLogs[i]->Entries(),
              (std::vector<std::string>{"BeforeThreadBody", "PrepareRun", "Run", "AfterRun",
                                        "CleanupRun", "AfterThreadBody"}));
    EXPECT_EQ(started[i].Name, "started thread");
    EXPECT_EQ(started[i].Nice, mainNice);
    EXPECT_NE(started[i].Tid, 0);
  }
}

// A thread that hands over its starts: the thread it starts in a run step runs on the system
// thread that ran that step, and the starter's next step on the system thread made ready for
// the started one; each keeps its steps, its name and its priority. A start kept for a
// hand-over that does not come (the step fails, or stops the starter) still runs, where it is.
TEST(IdThread, AHandedOverStartTradesOnlyTheSystemThreads) {
  enum TEnding { NextStep, Error, StopInStep };
  const Steps allSteps{"BeforeThreadBody", "PrepareRun", "Run",
                       "AfterRun",         "CleanupRun", "AfterThreadBody"};
  struct Case {
    const char* name;
    bool handsOver;
    TEnding ending;
    bool traded;
    Steps starterSteps;
  } const cases[] = {
      {"handed over", true, NextStep, true,
       Steps{"BeforeThreadBody", "PrepareRun", "Run", "Run", "AfterRun", "CleanupRun",
             "AfterThreadBody"}},
      {"not handing over", false, NextStep, false,
       Steps{"BeforeThreadBody", "PrepareRun", "Run", "Run", "AfterRun", "CleanupRun",
             "AfterThreadBody"}},
      {"the step fails after the start", true, Error, false,
       Steps{"BeforeThreadBody", "PrepareRun", "Run", "AfterRun", "CleanupRun", "AfterThreadBody",
             "ReportException"}},
      {"the step stops the starter after the start", true, StopInStep, false, allSteps},
  };
  TCacheLimits limits(64, std::chrono::seconds(20));
  const int mainNice = MainThreadNice();
  // Lowering needs no privilege; the started thread must not keep the starter's value.
  const bool lowered = mainNice <= 14;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Two parked system threads, for the starter and for the started thread: a hand-over
      // needs the started thread's not to have taken it up yet, which a new one does at once.
      TStepLog warmLog;
      TLoggedThread warm1(warmLog);
      TLoggedThread warm2(warmLog);
      warm1.Start();
      warm2.Start();
      warm1.WaitFor();
      warm2.WaitFor();
    }
    ASSERT_TRUE(WaitUntil([] { return ParkedThreadCount() >= 2; }));
    TStepLog starterLog;
    TStepLog startedLog;
    TLoggedThread starter(starterLog, true, true, u"starter thread");
    starter.SetHandsOverStarts(c.handsOver);
    if (lowered) starter.SetPriority(tpLower);
    TLoggedThread started(startedLog, true, true, u"started thread");
    pid_t firstStep = 0;
    pid_t secondStep = 0;
    std::string secondName;
    int secondNice = -100;
    int step = 0;
    starter.RunAction = [&](TLoggedThread& t) {
      if (++step == 1) {
        firstStep = gettid();
        started.Start();
        if (c.ending == Error) throw std::runtime_error("after the start");
        if (c.ending == StopInStep) t.Stop();
        return;
      }
      secondStep = gettid();
      secondName = OSThreadName();
      secondNice = OwnNice();
      t.Stop();
    };
    pid_t startedTid = 0;
    std::string startedName;
    int startedNice = -100;
    started.RunAction = [&](TLoggedThread& t) {
      startedTid = gettid();
      startedName = OSThreadName();
      startedNice = OwnNice();
      t.Stop();
    };
    starter.Start();
    starter.WaitFor();
    started.WaitFor();
    EXPECT_EQ(starterLog.Entries(), c.starterSteps);
    EXPECT_EQ(startedLog.Entries(), allSteps);
    EXPECT_EQ(startedTid == firstStep, c.traded) << startedTid << " " << firstStep;
    EXPECT_EQ(startedName, "started thread");
    EXPECT_EQ(startedNice, mainNice);
    if (c.ending == NextStep) {
      EXPECT_EQ(secondStep != firstStep, c.traded) << secondStep << " " << firstStep;
      EXPECT_NE(secondStep, startedTid);
      EXPECT_EQ(secondName, "starter thread");
      EXPECT_EQ(secondNice, lowered ? mainNice + 5 : mainNice);
    }
  }
}

// A forked child has none of its parent's parked threads; it makes its own.
TEST(IdThread, ForkedChildMakesThreadsOfItsOwn) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer does not support threads made after a fork";
#else
  TStepLog log;
  {
    TLoggedThread warm(log);
    warm.Start();
    warm.WaitFor();
  }
  ASSERT_TRUE(WaitUntil([] { return ParkedThreadCount() >= 1; }));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(20);  // a hang ends the child with a signal instead of holding up the test
    TStepLog childLog;
    bool ran = false;
    TLoggedThread thread(childLog);
    thread.RunAction = [&ran](TLoggedThread& t) {
      ran = gettid() != getpid();
      t.Stop();
    };
    thread.Start();
    thread.WaitFor();
    _exit(ran ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
#endif
}

class TTrackedData : public TIdDataObject {
 public:
  explicit TTrackedData(bool& freed) : FFreed(freed) {}
  ~TTrackedData() override { FFreed = true; }

 private:
  bool& FFreed;
};

TEST(IdThread, CleanupRunFreesTheDataOnlyWhenItOwnsIt) {
  for (bool owner : {true, false}) {
    SCOPED_TRACE(owner ? "owner" : "not owner");
    TStepLog log;
    bool freed = false;
    auto data = std::make_unique<TTrackedData>(freed);
    TLoggedThread thread(log);
    if (!owner) thread.SetOptions(thread.Options() & ~static_cast<TIdThreadOptions>(itoDataOwner));
    thread.SetData(data.get());
    thread.Start();
    thread.WaitFor();
    EXPECT_EQ(freed, owner);
    if (owner) {
      data.release();
      EXPECT_EQ(thread.Data(), nullptr);
    } else {
      EXPECT_EQ(thread.Data(), data.get());
    }
  }
}

// ---- TIdThreadWithTask ----

// A task that logs its steps; its run step answers true `trueRuns` times, then false.
class TLoggedTask : public TIdTask {
 public:
  TLoggedTask(TStepLog& log, int trueRuns, const char* failIn = "")
      : TIdTask(nullptr), FLog(log), FTrueRuns(trueRuns), FFailIn(failIn) {}
  ~TLoggedTask() override { FLog.Add("task freed"); }

 protected:
  void TaskBeforeRun() override {
    FLog.Add(BeforeRunDone() ? "before" : "before without flag");
    if (FFailIn == "before") throw EIdException(u"boom");
  }
  bool TaskRun() override {
    FLog.Add("run");
    if (FFailIn == "run") throw EIdException(u"boom");
    return FTrueRuns-- > 0;
  }
  void TaskAfterRun() override { FLog.Add("after"); }
  void TaskException(const std::exception& error) override {
    FLog.Add(std::string("exception ") + error.what());
  }

 private:
  TStepLog& FLog;
  int FTrueRuns;
  std::string FFailIn;
};

TEST(IdThreadWithTask, TaskStepsInOrder) {
  struct Case {
    const char* name;
    int trueRuns;
    const char* failIn;
    Steps steps;
  } const cases[] = {
      {"run answers false at once", 0, "", Steps{"before", "run", "after"}},
      {"run answers true twice", 2, "", Steps{"before", "run", "run", "run", "after"}},
      {"error in the before step", 0, "before",
       Steps{"before", "thread OnException", "exception boom"}},
      {"error in the run step", 0, "run",
       Steps{"before", "run", "after", "thread OnException", "exception boom"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TStepLog log;
    {
      TIdThreadWithTask thread(new TLoggedTask(log, c.trueRuns, c.failIn), u"worker");
      thread.OnException = [&log](TIdThread*, const std::exception&) {
        log.Add("thread OnException");
      };
      thread.Start();
      thread.WaitFor();
      EXPECT_TRUE(thread.Terminated());
      EXPECT_EQ(log.Entries(), c.steps);
    }
    EXPECT_EQ(log.Entries().back(), "task freed");
  }
}

TEST(IdThreadWithTask, SettingAnotherTaskFreesTheOldOne) {
  TStepLog log;
  auto* first = new TLoggedTask(log, 0);
  TIdThreadWithTask thread(first);
  thread.SetTask(first);
  EXPECT_EQ(log.CountOf("task freed"), 0u);
  auto* second = new TLoggedTask(log, 0);
  thread.SetTask(second);
  EXPECT_EQ(log.CountOf("task freed"), 1u);
  EXPECT_EQ(thread.Task(), second);
}

}  // namespace
}  // namespace quolen
