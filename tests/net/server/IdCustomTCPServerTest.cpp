#include "net/server/IdCustomTCPServer.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <ctime>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../IdNetTestSupport.h"
#include "IdThreadTestSupport.h"
#include "errors/IdException.h"
#include "errors/IdResourceStrings.h"
#include "net/server/IdServerIOHandlerStack.h"
#include "net/server/IdSchedulerOfThreadDefault.h"
#include "net/stack/IdStackLinux.h"

namespace quolen {
namespace {

using namespace std::chrono_literals;

std::uint16_t PortOf(const TIdCustomTCPServer& server, TIdIPVersion version = Id_IPv4) {
  for (int i = 0; i < server.Bindings()->Count(); ++i)
    if (server.Bindings()->Items(i)->IPVersion() == version)
      return server.Bindings()->Items(i)->Port();
  return 0;
}

// One line from a raw socket (without its line break), bounded in time; "<end>" when the peer
// ended first, "<timeout>" when nothing came.
std::string ReadLine(int fd) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd wait{fd, POLLIN, 0};
    if (poll(&wait, 1, 100) <= 0) continue;
    char c;
    const ssize_t n = recv(fd, &c, 1, 0);
    if (n <= 0) return "<end>";
    if (c == '\n') {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    line += c;
  }
  return "<timeout>";
}

// Answers each line with "echo " and the line, until the client goes.
void Echo(TIdContext* context) {
  TIdIOHandler* io = context->Connection()->IOHandler();
  io->WriteLn(u"echo " + io->ReadLn());
}

// Sends a line on a new connection and gives the answer; "<refused>" when nobody listens.
std::string Ask(std::uint16_t port, const std::string& text, bool ipv6 = false) {
  const int fd = ConnectLoopback(port, ipv6);
  if (fd < 0) return "<refused>";
  SendText(fd, text + "\n");
  std::string answer = ReadLine(fd);
  close(fd);
  return answer;
}

// Counts what the scheduler is asked to do while the server waits for its threads.
class TCountingScheduler : public TIdSchedulerOfThreadDefault {
 public:
  using TIdSchedulerOfThreadDefault::TIdSchedulerOfThreadDefault;
  std::atomic<int> TerminationsWhileStopping{0};
  std::atomic<bool> AllYarnsDone{false};
  std::function<void()> BeforeTerminateAll;

  void TerminateYarn(TIdYarn* yarn) override {
    if (FStopping) ++TerminationsWhileStopping;
    TIdSchedulerOfThreadDefault::TerminateYarn(yarn);
  }
  void TerminateAllYarns() override {
    if (BeforeTerminateAll) BeforeTerminateAll();
    FStopping = true;
    TIdSchedulerOfThreadDefault::TerminateAllYarns();
    FStopping = false;
    AllYarnsDone = true;
  }

 private:
  std::atomic<bool> FStopping{false};
};

// Counts the yarns handed out, once each is ready (its thread made and named).
class TYarnSignallingScheduler : public TIdSchedulerOfThreadDefault {
 public:
  using TIdSchedulerOfThreadDefault::TIdSchedulerOfThreadDefault;
  std::atomic<int> YarnsAcquired{0};

  TIdYarn* AcquireYarn() override {
    TIdYarn* yarn = TIdSchedulerOfThreadDefault::AcquireYarn();
    ++YarnsAcquired;
    return yarn;
  }
};

class TMaxCountingServer : public TIdCustomTCPServer {
 public:
  using TIdCustomTCPServer::TIdCustomTCPServer;
  std::atomic<int> Refused{0};

 protected:
  void MaxConnectionsReached(TIdIOHandler*) override { ++Refused; }
};

// Each test deactivates its server before its locals go, since the server's events capture them.
class IdCustomTCPServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FThreadsAtStart = GActiveThreadCount().Value();
    Server->SetName(u"Srv");
  }
  void TearDown() override {
    Server.reset();
    // Every thread the server made is gone once it is destroyed.
    EXPECT_TRUE(WaitUntil([&] { return GActiveThreadCount().Value() == FThreadsAtStart; }));
  }

  std::unique_ptr<TIdCustomTCPServer> Server = MakeComponent<TIdCustomTCPServer>();

 private:
  int FThreadsAtStart = 0;
};

// ---------------------------------------------------------------------------------------------
// Activation

TEST_F(IdCustomTCPServerTest, DefaultBindingsGetOneNamedListenerEachOnIPv4AndIPv6) {
  if (!GSocketStack()->SupportsIPv6()) GTEST_SKIP() << "no IPv6 here";
  TStepLog log;
  Server->OnBeforeListenerRun = [&](TIdThread* thread) {
    log.Add(Utf16ToUtf8(thread->Name()) + (thread->Priority() == tpHighest ? ", highest" : ""));
  };
  int afterBind = 0;
  Server->OnAfterBind = [&](TComponent* sender) { afterBind += sender == Server.get() ? 1 : 100; };
  Server->OnExecute = Echo;
  EXPECT_EQ(Server->DefaultPort(), 0);
  EXPECT_EQ(Server->ListenQueue(), 15);
  EXPECT_EQ(Server->MaxConnections(), 0);
  EXPECT_EQ(Server->ReuseSocket(), rsOSDependent);
  EXPECT_TRUE(Server->UseNagle());
  EXPECT_EQ(Server->TerminateWaitTime(), 5000);
  Server->SetActive(true);

  ASSERT_EQ(Server->Bindings()->Count(), 2);
  EXPECT_EQ(Server->Bindings()->Items(0)->IPVersion(), Id_IPv4);
  EXPECT_EQ(Server->Bindings()->Items(0)->IP(), u"0.0.0.0");
  EXPECT_EQ(Server->Bindings()->Items(1)->IPVersion(), Id_IPv6);
  EXPECT_EQ(Server->Bindings()->Items(1)->IP(), u"0:0:0:0:0:0:0:0");
  EXPECT_EQ(afterBind, 1);
  ASSERT_TRUE(log.WaitFor("Srv Listener #1, highest"));
  ASSERT_TRUE(log.WaitFor("Srv Listener #2, highest"));
  EXPECT_EQ(log.Entries().size(), 2u);
  EXPECT_TRUE(Server->ImplicitIOHandler());
  EXPECT_NE(dynamic_cast<TIdServerIOHandlerStack*>(Server->IOHandler()), nullptr);
  EXPECT_TRUE(Server->ImplicitScheduler());
  ASSERT_NE(Server->Scheduler(), nullptr);
  EXPECT_EQ(Server->Scheduler()->Name(), u"SrvScheduler");
  EXPECT_EQ(Server->IOHandler()->Scheduler(), Server->Scheduler());

  EXPECT_EQ(Ask(PortOf(*Server, Id_IPv4), "four"), "echo four");
  EXPECT_EQ(Ask(PortOf(*Server, Id_IPv6), "six", true), "echo six");

  Server->SetActive(false);
  EXPECT_FALSE(Server->Active());
  EXPECT_FALSE(Server->ImplicitScheduler());
  EXPECT_EQ(Server->Scheduler(), nullptr);
  EXPECT_EQ(Server->Bindings()->Count(), 2);
  EXPECT_EQ(Ask(PortOf(*Server, Id_IPv4), "gone"), "<refused>");
}

class TStackWithoutIPv6 : public TIdStackLinux {
 public:
  bool SupportsIPv6() override { return false; }
  static std::unique_ptr<TIdStack> Create() { return std::make_unique<TStackWithoutIPv6>(); }
};

TEST(IdCustomTCPServer, WithoutIPv6OneBindingAndOneListener) {
  ASSERT_EQ(GSocketStackUsers(), 0) << "a user of another test is still alive";
  const TIdStackClass saved = GSocketStackClass;
  GSocketStackClass = &TStackWithoutIPv6::Create;
  {
    auto server = MakeComponent<TIdCustomTCPServer>();
    server->SetName(u"IdHTTPServer1");
    TStepLog log;
    server->OnBeforeListenerRun = [&](TIdThread* thread) { log.Add(Utf16ToUtf8(thread->Name())); };
    server->OnExecute = Echo;
    server->SetActive(true);
    ASSERT_EQ(server->Bindings()->Count(), 1);
    EXPECT_EQ(server->Bindings()->Items(0)->IPVersion(), Id_IPv4);
    ASSERT_TRUE(log.WaitFor("IdHTTPServer1 Listener #1"));
    EXPECT_EQ(Ask(PortOf(*server), "only"), "echo only");
    server->SetActive(false);
    EXPECT_EQ(log.Entries(), std::vector<std::string>{"IdHTTPServer1 Listener #1"});
  }
  GSocketStackClass = saved;
  EXPECT_EQ(GSocketStackUsers(), 0);
}

TEST_F(IdCustomTCPServerTest, APortInUseFailsTheStartAndLeavesTheBindingsWithTheirPort) {
  const int taken = RawListenerBelowEphemeralRange();  // freed and bound again below
  ASSERT_GE(taken, 0);
  const std::uint16_t port = LocalPort(taken);
  TStepLog log;
  Server->OnBeforeListenerRun = [&](TIdThread*) { log.Add("listener"); };
  int beforeBind = 0;
  Server->OnBeforeBind = [&](TIdSocketHandle*) { ++beforeBind; };
  int afterBind = 0;
  Server->OnAfterBind = [&](TComponent*) { ++afterBind; };
  Server->OnExecute = Echo;
  Server->SetDefaultPort(port);
  const int threadsBefore = GActiveThreadCount().Value();
  try {
    Server->SetActive(true);
    FAIL() << "the start succeeded";
  } catch (const EIdCouldNotBindSocket& e) {
    EXPECT_EQ(e.Message(), u"Could not bind socket. Address and port are already in use.");
  }
  EXPECT_FALSE(Server->Active());
  EXPECT_EQ(beforeBind, 1);
  EXPECT_EQ(afterBind, 0);
  EXPECT_EQ(GActiveThreadCount().Value(), threadsBefore);  // no listener, no spare thread
  EXPECT_TRUE(log.Entries().empty());
  EXPECT_FALSE(Server->ImplicitScheduler());
  const int expected = GSocketStack()->SupportsIPv6() ? 2 : 1;
  ASSERT_EQ(Server->Bindings()->Count(), expected);
  for (int i = 0; i < expected; ++i) EXPECT_EQ(Server->Bindings()->Items(i)->Port(), port);

  // Another port in the meantime changes nothing: the bindings are there already.
  Server->SetDefaultPort(1);
  close(taken);
  Server->SetActive(true);
  EXPECT_TRUE(Server->Active());
  EXPECT_EQ(Ask(port, "again"), "echo again");
  Server->SetActive(false);
}

TEST_F(IdCustomTCPServerTest, AFailedBindClosesTheSocketsBoundBeforeIt) {
  if (!GSocketStack()->SupportsIPv6()) GTEST_SKIP() << "no IPv6 here";
  // A port taken for IPv6 and free for IPv4.
  int taken = -1;
  std::uint16_t port = 0;
  for (int attempt = 0; attempt < 20 && port == 0; ++attempt) {
    taken = RawListener(0, true);
    ASSERT_GE(taken, 0);
    const int probe = RawListener(LocalPort(taken));
    if (probe >= 0) {
      close(probe);
      port = LocalPort(taken);
    } else {
      close(taken);
    }
  }
  ASSERT_NE(port, 0);
  Server->SetDefaultPort(port);
  EXPECT_THROW(Server->SetActive(true), EIdCouldNotBindSocket);
  EXPECT_FALSE(Server->Bindings()->Items(0)->HandleAllocated());
  // The IPv4 port is free again, even for a socket without the reuse-address option.
  const int again = RawListener(port);
  EXPECT_GE(again, 0);
  if (again >= 0) close(again);
  close(taken);
}

TEST_F(IdCustomTCPServerTest, SettingActiveTwiceStartsAndStopsOnce) {
  TStepLog log;
  Server->OnBeforeListenerRun = [&](TIdThread*) { log.Add("listener"); };
  int beforeBind = 0;
  Server->OnBeforeBind = [&](TIdSocketHandle*) { ++beforeBind; };
  const int threadsBefore = GActiveThreadCount().Value();
  Server->SetActive(true);
  const int bindings = Server->Bindings()->Count();
  // Each listener and the spare thread it holds while it waits.
  const int threads = threadsBefore + 2 * bindings;
  ASSERT_TRUE(WaitUntil([&] { return GActiveThreadCount().Value() == threads; }));
  Server->SetActive(true);
  EXPECT_EQ(Server->Bindings()->Count(), bindings);
  EXPECT_EQ(beforeBind, bindings);
  EXPECT_EQ(GActiveThreadCount().Value(), threads);
  Server->SetActive(false);
  Server->SetActive(false);
  EXPECT_EQ(log.CountOf("listener"), static_cast<std::size_t>(bindings));
}

TEST_F(IdCustomTCPServerTest, AServerStoredAsActiveStartsOnceLoadingEnds) {
  TStepLog log;
  Server->OnBeforeListenerRun = [&](TIdThread*) { log.Add("listener"); };
  Server->Loading();
  Server->SetActive(true);
  EXPECT_TRUE(Server->Active());
  EXPECT_EQ(Server->Bindings()->Count(), 0);  // only stored
  Server->Loaded();
  EXPECT_TRUE(Server->Active());
  EXPECT_GE(Server->Bindings()->Count(), 1);
  EXPECT_TRUE(log.WaitFor("listener"));
  Server->SetActive(false);
}

TEST_F(IdCustomTCPServerTest, TheSchedulerCannotChangeWhileActiveAndIsForgottenWhenFreed) {
  auto scheduler = MakeComponent<TIdSchedulerOfThreadDefault>();
  Server->Bindings()->Add();
  Server->SetActive(true);
  try {
    Server->SetScheduler(scheduler.get());
    FAIL() << "changed while active";
  } catch (const EIdException& e) {
    EXPECT_EQ(e.Message(), u"Cannot change the scheduler while the server is Active.");
  }
  Server->SetActive(false);
  Server->SetScheduler(scheduler.get());
  EXPECT_FALSE(Server->ImplicitScheduler());
  Server->OnExecute = Echo;
  Server->SetActive(true);
  EXPECT_EQ(Server->Scheduler(), scheduler.get());  // an assigned one is used as it is
  EXPECT_EQ(Ask(PortOf(*Server), "mine"), "echo mine");
  Server->SetActive(false);
  EXPECT_EQ(Server->Scheduler(), scheduler.get());  // and not freed by deactivation
  scheduler.reset();
  EXPECT_EQ(Server->Scheduler(), nullptr);
  EXPECT_EQ(Server->IOHandler()->Scheduler(), nullptr);
}

TEST_F(IdCustomTCPServerTest, AnAssignedIOHandlerIsUsedAndForgottenWhenFreed) {
  auto handler = MakeComponent<TIdServerIOHandlerStack>();
  Server->SetIOHandler(handler.get());
  Server->Bindings()->Add();
  Server->OnExecute = Echo;
  Server->SetActive(true);
  EXPECT_FALSE(Server->ImplicitIOHandler());
  EXPECT_EQ(Server->IOHandler(), handler.get());
  EXPECT_EQ(handler->Scheduler(), Server->Scheduler());
  EXPECT_EQ(Ask(PortOf(*Server), "theirs"), "echo theirs");
  Server->SetActive(false);
  handler.reset();
  EXPECT_EQ(Server->IOHandler(), nullptr);
}

// A binding added while active gets its listener; when its bind fails, the running listeners
// keep their sockets.
TEST_F(IdCustomTCPServerTest, AFailedStartListeningLeavesTheRunningListenersAlone) {
  Server->Bindings()->Add();
  Server->OnExecute = Echo;
  Server->SetActive(true);
  const int taken = RawListenerBelowEphemeralRange();  // freed and bound again below
  ASSERT_GE(taken, 0);
  Server->Bindings()->Add()->SetPort(LocalPort(taken));
  EXPECT_THROW(Server->StartListening(), EIdCouldNotBindSocket);
  EXPECT_TRUE(Server->Bindings()->Items(0)->HandleAllocated());
  EXPECT_EQ(Ask(PortOf(*Server), "still"), "echo still");
  close(taken);
  Server->StartListening();
  EXPECT_EQ(Ask(Server->Bindings()->Items(1)->Port(), "second"), "echo second");
  Server->SetActive(false);
}

// ---------------------------------------------------------------------------------------------
// Connections

TEST_F(IdCustomTCPServerTest, ConnectRunAndDisconnectComeInOrderOnTheConnectionsThread) {
  TStepLog log;
  std::atomic<pid_t> connectThread{0};
  std::atomic<bool> mismatch{false};
  auto check = [&](const char* step, TIdContext* context) {
    const pid_t tid = gettid();
    if (connectThread == 0) connectThread = tid;
    if (tid != connectThread) mismatch = true;
    log.Add(step);
    (void)context;
  };
  IdString threadName;
  bool listedOnConnect = false;
  Server->OnConnect = [&](TIdContext* context) {
    auto* yarn = static_cast<TIdYarnOfThread*>(context->Yarn());
    threadName = yarn->Thread()->Name();
    TIdThreadListLock<TIdContext> locked(*Server->Contexts());
    listedOnConnect = locked.Items().size() == 1 && locked.Items()[0] == context;
    check("connect", context);
  };
  Server->OnExecute = [&](TIdContext* context) {
    check("execute", context);
    context->Connection()->IOHandler()->WriteLn(u"bye");
    context->Connection()->Disconnect();
  };
  Server->OnDisconnect = [&](TIdContext* context) { check("disconnect", context); };
  Server->OnException = [&](TIdContext*, const std::exception& e) {
    log.Add(std::string("exception ") + e.what());
  };
  Server->Bindings()->Add();
  Server->SetActive(true);

  const int client = ConnectLoopback(PortOf(*Server));
  std::string received;
  EXPECT_EQ(ReadToEnd(client, received), TReadEnd::Eof);
  close(client);
  EXPECT_EQ(received, "bye\r\n");
  ASSERT_TRUE(log.WaitFor("disconnect"));
  ASSERT_TRUE(WaitUntil([&] { return Server->Contexts()->IsEmpty(); }));
  EXPECT_EQ(log.Entries(), (std::vector<std::string>{"connect", "execute", "disconnect"}));
  EXPECT_FALSE(mismatch);
  EXPECT_NE(connectThread.load(), gettid());
  EXPECT_EQ(threadName, u"SrvScheduler User");
  EXPECT_TRUE(listedOnConnect);
  Server->SetActive(false);
}

// Without OnExecute the run step waits for the client's input and drops it: a connected client
// that sends nothing, or half a line, costs the connection's thread no processor time, and
// what it sends is not kept. A step that asked again and again without waiting would use the
// processor for the whole second (its share of it on a busy machine, still far above the bound).
TEST_F(IdCustomTCPServerTest, WithoutOnExecuteAConnectionWaitsWithoutSpinningAndDropsItsInput) {
  std::atomic<clockid_t> threadClock{0};
  std::atomic<int> connects{0};
  std::atomic<int> heldAtDisconnect{-1};
  Server->OnConnect = [&](TIdContext*) {
    clockid_t clock;
    pthread_getcpuclockid(pthread_self(), &clock);
    threadClock = clock;
    ++connects;
  };
  Server->OnDisconnect = [&](TIdContext* context) {
    heldAtDisconnect = context->Connection()->IOHandler()->InputBuffer()->Size();
  };
  Server->Bindings()->Add();
  Server->SetActive(true);
  auto cpuSeconds = [&] {
    timespec used{};
    clock_gettime(threadClock.load(), &used);
    return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) * 1e-9;
  };

  for (const char* sent : {"", "GET / HTT"}) {
    SCOPED_TRACE(*sent == 0 ? "idle client" : "half a line");
    const int before = connects;
    const int client = ConnectLoopback(PortOf(*Server));
    ASSERT_GE(client, 0);
    SendText(client, sent);
    ASSERT_TRUE(WaitUntil([&] { return connects > before; }));
    const double start = cpuSeconds();
    std::this_thread::sleep_for(1s);
    EXPECT_LT(cpuSeconds() - start, 0.03) << "the connection's thread kept running";
    // Input goes nowhere: a quarter of a megabyte without a line end is not kept.
    heldAtDisconnect = -1;
    SendText(client, std::string(256 * 1024, 'x'));
    close(client);
    ASSERT_TRUE(WaitUntil([&] { return heldAtDisconnect >= 0; }));
    EXPECT_EQ(heldAtDisconnect.load(), 0);
  }

  // An open idle connection does not hold up the deactivation.
  const int idle = ConnectLoopback(PortOf(*Server));
  ASSERT_TRUE(WaitUntil([&] { return connects == 3; }));
  Server->SetActive(false);
  std::string received;
  EXPECT_EQ(ReadToEnd(idle, received), TReadEnd::Eof);
  close(idle);
}

int NiceOf(pid_t tid) { return getpriority(PRIO_PROCESS, static_cast<id_t>(tid)); }

// The listener runs at the highest normal priority where the system allows it; the connection
// threads it makes run at the main thread's, not at the one they would inherit from it.
TEST_F(IdCustomTCPServerTest, ConnectionThreadsRunAtTheMainThreadsPriority) {
  std::atomic<int> listenerNice{100};
  std::atomic<int> connectionNice{100};
  Server->OnBeforeListenerRun = [&](TIdThread*) { listenerNice = NiceOf(gettid()); };
  Server->OnExecute = [&](TIdContext* context) {
    connectionNice = NiceOf(gettid());
    Echo(context);
  };
  Server->Bindings()->Add();
  Server->SetActive(true);
  EXPECT_EQ(Ask(PortOf(*Server), "nice"), "echo nice");
  Server->SetActive(false);
  const int mainNice = NiceOf(getpid());
  EXPECT_EQ(connectionNice.load(), mainNice);
  // Raised only with the privilege to do so; otherwise left where it was.
  EXPECT_TRUE(listenerNice == mainNice - 10 || listenerNice == mainNice) << listenerNice;
}

std::vector<std::string> ThreadNames() {
  std::vector<std::string> names;
  if (DIR* directory = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(directory)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      names.push_back(name);
    }
    closedir(directory);
  }
  return names;
}

// The spare thread a listener holds while it waits shows its own name, not the listener's.
TEST_F(IdCustomTCPServerTest, TheListenersSpareThreadShowsItsOwnName) {
  const int threadsBefore = GActiveThreadCount().Value();
  Server->SetName(u"IdHTTPServer1");
  Server->Bindings()->Add();
  Server->SetActive(true);
  ASSERT_TRUE(WaitUntil([&] { return GActiveThreadCount().Value() == threadsBefore + 2; }));
  auto countOf = [](const std::vector<std::string>& names, const char* name) {
    return std::count(names.begin(), names.end(), std::string(name));
  };
  std::vector<std::string> names;
  EXPECT_TRUE(WaitUntil(
      [&] {
        names = ThreadNames();
        return countOf(names, "IdHTTPServer1 L") == 1 && countOf(names, "IdHTTPServer1Sc") == 1;
      },
      5s))
      << ::testing::PrintToString(names);
  Server->SetActive(false);
}

// A thread that ends at its first run step: run and freed, it leaves its system thread parked.
class TOneStepThread : public TIdThread {
 protected:
  void Run() override { Stop(); }
};

// Leaves at least `count` system threads parked for the next thread objects to take.
void ParkSystemThreads(std::size_t count) {
  std::vector<std::unique_ptr<TOneStepThread>> threads;
  for (std::size_t i = 0; i < count; ++i) threads.push_back(std::make_unique<TOneStepThread>());
  for (auto& thread : threads) thread->Start();
  for (auto& thread : threads) thread->WaitFor();
  threads.clear();
  ASSERT_TRUE(WaitUntil([&] { return ParkedThreadCount() >= count; }));
}

std::vector<pid_t> ThreadsNamed(const std::string& name) {
  std::vector<pid_t> tids;
  if (DIR* directory = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(directory)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
      std::string taskName;
      std::getline(comm, taskName);
      if (taskName == name) tids.push_back(static_cast<pid_t>(std::stoi(entry->d_name)));
    }
    closedir(directory);
  }
  return tids;
}

// Keeps the calling thread, and so the threads it makes, on the processor it runs on.
class TOneProcessor {
 public:
  TOneProcessor() {
    CPU_ZERO(&FBefore);
    sched_getaffinity(0, sizeof FBefore, &FBefore);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    FPinned = sched_setaffinity(0, sizeof one, &one) == 0;
  }
  ~TOneProcessor() { sched_setaffinity(0, sizeof FBefore, &FBefore); }
  TOneProcessor(const TOneProcessor&) = delete;
  TOneProcessor& operator=(const TOneProcessor&) = delete;
  bool Pinned() const { return FPinned; }

 private:
  cpu_set_t FBefore;
  bool FPinned = false;
};

// Connections that are already queued when the listener comes to accept. On one processor the
// system thread that accepted one serves it, and another goes on listening; with processors to
// spare the listener starts the thread where it is, as after a wait. Either way every
// connection has a thread object of its own, named and at the priority of connection threads,
// and exactly one system thread carries the listener, under its name and priority.
TEST_F(IdCustomTCPServerTest, AConnectionFoundWaitingIsServedWhereItWasAcceptedOnOneProcessor) {
  struct Case {
    const char* name;
    bool onOneProcessor;
  } const cases[] = {{"on one processor", true}, {"with processors to spare", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    if (!c.onOneProcessor && CPU_COUNT(&allowed) < 2) {
      std::cout << "skipped: " << c.name << ", this process has one processor\n";
      continue;
    }
    // The parked system threads keep their creators' processors: only new ones are pinned.
    EndParkedThreads();
    std::optional<TOneProcessor> pinned;
    if (c.onOneProcessor) {
      pinned.emplace();
      ASSERT_TRUE(pinned->Pinned());
    }
    // The listener, its spare thread and the ones after it take parked system threads, which
    // a hand-over needs: a new one takes up its thread object before the listener could.
    ParkSystemThreads(4);
    const int threadsBefore = GActiveThreadCount().Value();
    auto server = MakeComponent<TIdCustomTCPServer>();
    server->SetName(u"IdHTTPServer1");
    std::atomic<pid_t> listenerTid{0};
    std::promise<void> clientsQueued;
    std::shared_future<void> queued = clientsQueued.get_future().share();
    // The listener begins accepting only once every client is queued.
    server->OnBeforeListenerRun = [&](TIdThread*) {
      listenerTid = gettid();
      queued.wait();
    };
    struct TServed {
      pid_t Tid;
      int Nice;
      std::string Name;
    };
    std::mutex servedLock;
    std::map<std::string, TServed> served;  // by the line each client sent
    server->OnExecute = [&](TIdContext* context) {
      TIdIOHandler* io = context->Connection()->IOHandler();
      const IdString line = io->ReadLn();
      char name[32] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      {
        std::lock_guard<std::mutex> guard(servedLock);
        served[std::string(line.begin(), line.end())] = TServed{gettid(), NiceOf(gettid()), name};
      }
      io->WriteLn(u"echo " + line);
    };
    server->Bindings()->Add();
    server->SetActive(true);
    const std::uint16_t port = PortOf(*server);
    const char* const lines[] = {"one", "two", "three"};
    std::vector<int> clients;
    for (const char* line : lines) {
      const int fd = ConnectLoopback(port, false);
      ASSERT_GE(fd, 0);
      SendText(fd, std::string(line) + "\n");
      clients.push_back(fd);
    }
    clientsQueued.set_value();
    for (std::size_t i = 0; i < clients.size(); ++i)
      EXPECT_EQ(ReadLine(clients[i]), std::string("echo ") + lines[i]);

    const int mainNice = NiceOf(getpid());
    {
      std::lock_guard<std::mutex> guard(servedLock);
      ASSERT_EQ(served.size(), 3u);
      // The first connection queued is the first accepted, by the listener's first system
      // thread.
      EXPECT_EQ(served["one"].Tid == listenerTid.load(), c.onOneProcessor);
      for (const auto& [line, where] : served) {
        SCOPED_TRACE(line);
        EXPECT_EQ(where.Name, "IdHTTPServer1Sc");
        EXPECT_EQ(where.Nice, mainNice);
      }
    }
    // One thread object per connection, the listener and its next spare, while they are open.
    EXPECT_TRUE(WaitUntil([&] {
      return GActiveThreadCount().Value() == threadsBefore + 1 + 3 + 1;
    })) << GActiveThreadCount().Value() - threadsBefore;
    std::vector<pid_t> listeners;
    EXPECT_TRUE(WaitUntil([&] {
      listeners = ThreadsNamed("IdHTTPServer1 L");
      return listeners.size() == 1;
    }));
    if (listeners.size() == 1) {
      EXPECT_EQ(listeners[0] != listenerTid.load(), c.onOneProcessor);
      // Raised only with the privilege to do so.
      const int listenerNice = NiceOf(listeners[0]);
      EXPECT_TRUE(listenerNice == mainNice - 10 || listenerNice == mainNice) << listenerNice;
    }
    for (const int fd : clients) close(fd);
    server->SetActive(false);
  }
}

// On one processor the system thread that accepted a waiting connection serves it, and the one
// that takes over the listener may be woken only once that connection is done or waits. A
// connection that waits, whether on its own socket for what its client sends later or where
// no hook sees it (here for another connection's reply), still must not hold the listener up:
// the next connection is accepted and answered meanwhile. Each kind runs twice, so that the
// second run meets system threads parked just after a hand-over, which leave their wake for
// later.
TEST_F(IdCustomTCPServerTest, AConnectionServedInPlaceOfTheListenerDoesNotHoldItUpWhileItWaits) {
  struct Case {
    const char* name;
    bool onItsSocket;
  } const cases[] = {{"a wait on its socket", true},
                     {"a wait no hook sees", false},
                     {"a wait on its socket, again", true},
                     {"a wait no hook sees, again", false}};
  // Parked system threads that would wake only at the end of their idle time could not take
  // over the listener within the reads' limits below.
  SetThreadCacheLimits(64, std::chrono::minutes(5));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EndParkedThreads();
    TOneProcessor pinned;
    ASSERT_TRUE(pinned.Pinned());
    ParkSystemThreads(4);
    auto server = MakeComponent<TIdCustomTCPServer>();
    server->SetName(u"Held");
    std::promise<void> clientsQueued;
    std::shared_future<void> queued = clientsQueued.get_future().share();
    // The listener begins accepting only once both clients are queued, so that it finds the
    // first one waiting.
    server->OnBeforeListenerRun = [&](TIdThread*) { queued.wait(); };
    std::promise<void> secondAnswered;
    std::shared_future<void> answered = secondAnswered.get_future().share();
    server->OnExecute = [&](TIdContext* context) {
      TIdIOHandler* io = context->Connection()->IOHandler();
      const IdString line = io->ReadLn();
      if (line == u"second") {
        io->WriteLn(u"echo second");
        secondAnswered.set_value();
      } else if (c.onItsSocket) {
        io->WriteLn(u"echo " + line + u" " + io->ReadLn());
      } else {
        const bool inTime = answered.wait_for(20s) == std::future_status::ready;
        io->WriteLn(inTime ? u"echo first" : u"echo first, too late");
      }
      context->Connection()->Disconnect();
    };
    server->Bindings()->Add();
    server->SetActive(true);
    const std::uint16_t port = PortOf(*server);
    const int first = ConnectLoopback(port, false);
    const int second = ConnectLoopback(port, false);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    SendText(first, "first\n");
    SendText(second, "second\n");
    clientsQueued.set_value();
    EXPECT_EQ(ReadLine(second), "echo second");
    if (c.onItsSocket) SendText(first, "more\n");
    EXPECT_EQ(ReadLine(first), c.onItsSocket ? "echo first more" : "echo first");
    close(first);
    close(second);
    server->SetActive(false);
  }
  SetThreadCacheLimits(64, std::chrono::milliseconds(5000));
}

TEST_F(IdCustomTCPServerTest, AConnectionEndingWithAnErrorReportsItAfterTheDisconnect) {
  TStepLog log;
  Server->OnExecute = [](TIdContext*) { EIdException::Toss(u"boom"); };
  Server->OnDisconnect = [&](TIdContext*) { log.Add("disconnect"); };
  Server->OnException = [&](TIdContext* context, const std::exception& e) {
    log.Add(std::string("exception ") + e.what() +
            (Server->Contexts()->IsEmpty() ? ", unlisted" : ", listed") +
            (context->Connection() != nullptr ? "" : ", no connection"));
  };
  Server->Bindings()->Add();
  Server->SetActive(true);
  const int client = ConnectLoopback(PortOf(*Server));
  ASSERT_TRUE(log.WaitFor("exception boom, unlisted"));
  EXPECT_EQ(log.Entries(), (std::vector<std::string>{"disconnect", "exception boom, unlisted"}));
  close(client);
  Server->SetActive(false);
}

TEST_F(IdCustomTCPServerTest, BeyondMaxConnectionsAClientIsClosedAtOnceWithNothingSent) {
  Server.reset();
  Server = MakeComponent<TMaxCountingServer>();
  auto* server = static_cast<TMaxCountingServer*>(Server.get());
  TStepLog log;
  Server->OnConnect = [&](TIdContext*) { log.Add("connect"); };
  Server->OnExecute = Echo;
  Server->SetMaxConnections(1);
  Server->Bindings()->Add();
  Server->SetActive(true);
  const std::uint16_t port = PortOf(*Server);

  const int first = ConnectLoopback(port);
  ASSERT_TRUE(log.WaitFor("connect"));
  const int second = ConnectLoopback(port);
  std::string received;
  EXPECT_EQ(ReadToEnd(second, received), TReadEnd::Eof);
  EXPECT_EQ(received, "");
  close(second);
  EXPECT_EQ(server->Refused.load(), 1);
  EXPECT_EQ(log.CountOf("connect"), 1u);

  SendText(first, "one\n");
  EXPECT_EQ(ReadLine(first), "echo one");
  close(first);
  ASSERT_TRUE(WaitUntil([&] { return Server->Contexts()->IsEmpty(); }));
  EXPECT_EQ(Ask(port, "next"), "echo next");
  EXPECT_EQ(server->Refused.load(), 1);
  Server->SetActive(false);
}

TEST_F(IdCustomTCPServerTest, ClientsThatLeaveAtOnceOrResetEndQuietly) {
  std::atomic<int> otherErrors{0};
  Server->OnExecute = Echo;
  Server->OnException = [&](TIdContext*, const std::exception& e) {
    if (dynamic_cast<const EIdConnClosedGracefully*>(&e) == nullptr &&
        dynamic_cast<const EIdSocketError*>(&e) == nullptr)
      ++otherErrors;
  };
  // The peer may be gone before the listener reads its address.
  Server->OnListenException = [&](TIdListenerThread*, const std::exception& e) {
    if (dynamic_cast<const EIdSocketError*>(&e) == nullptr) ++otherErrors;
  };
  Server->Bindings()->Add();
  Server->SetActive(true);
  const std::uint16_t port = PortOf(*Server);
  // Fewer than the backlog holds, so that no client waits for a second try of its connect.
  for (int i = 0; i < 12; ++i) {
    const int client = ConnectLoopback(port);
    ASSERT_GE(client, 0);
    if (i % 2 == 0) {
      close(client);
    } else {
      ResetClose(client);
    }
  }
  EXPECT_EQ(Ask(port, "alive"), "echo alive");
  EXPECT_TRUE(WaitUntil([&] { return Server->Contexts()->IsEmpty(); }));
  Server->SetActive(false);
  EXPECT_EQ(otherErrors.load(), 0);
}

double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// How often something happened, and the process's CPU time, over one second.
struct TOneSecond {
  int Events;
  double CpuSeconds;
};
template <class TCount>
TOneSecond MeasureOneSecond(TCount count) {
  const int eventsBefore = count();
  const double cpuBefore = ProcessCpuSeconds();
  std::this_thread::sleep_for(1s);
  return {count() - eventsBefore, ProcessCpuSeconds() - cpuBefore};
}

// A pass that fails before it accepts anything fails again at once: the listener pauses after
// each, instead of spinning on the failure and flooding OnListenException.
TEST_F(IdCustomTCPServerTest, AThreadThatCannotBeMadeIsReportedAndTheListenerGoesOn) {
  auto* scheduler = CreateComponent<TIdSchedulerOfThreadDefault>(Server.get());
  std::atomic<bool> failing{true};
  scheduler->SetThreadClass([&](TIdTask* task, const IdString& name) -> TIdThreadWithTask* {
    if (failing) EThread::Toss(u"Thread creation error: no room");
    return new TIdThreadWithTask(task, name);
  });
  Server->SetScheduler(scheduler);
  TStepLog log;
  std::atomic<int> reports{0};
  std::atomic<int> otherReports{0};
  Server->OnListenException = [&](TIdListenerThread* thread, const std::exception& e) {
    if (std::string(e.what()) == "Thread creation error: no room" &&
        thread->Binding() == Server->Bindings()->Items(0)) {
      if (++reports <= 3) log.Add("reported");
    } else {
      ++otherReports;
    }
  };
  Server->OnExecute = Echo;
  Server->Bindings()->Add();
  Server->SetActive(true);
  ASSERT_TRUE(log.WaitFor("reported"));
  const TOneSecond second = MeasureOneSecond([&] { return reports.load(); });
  // About ten with the pause; hundreds of thousands without.
  EXPECT_LE(second.Events, 25) << "the listener repeats the failing pass at once";
  EXPECT_LT(second.CpuSeconds, 0.3) << "the listener spins on the failing pass";
  failing = false;
  EXPECT_EQ(Ask(PortOf(*Server), "made"), "echo made");
  Server->SetActive(false);
  EXPECT_EQ(otherReports.load(), 0);
}

// A stack whose accept fails with a chosen error while one is set, leaving the connection
// waiting, as a shortage of memory or buffers does.
class TFailingAcceptStack : public TIdStackLinux {
 public:
  static std::unique_ptr<TIdStack> Create() { return std::make_unique<TFailingAcceptStack>(); }
  static inline std::atomic<int> Error{0};
  static inline std::atomic<int> FailedCalls{0};

  TIdStackSocketHandle Accept(TIdStackSocketHandle socket, IdString& peerIP,
                              std::uint16_t& peerPort, TIdIPVersion& peerIPVersion) override {
    if (const int error = Error.load(); error != 0) {
      ++FailedCalls;
      errno = error;
      return Id_INVALID_SOCKET;
    }
    return TIdStackLinux::Accept(socket, peerIP, peerPort, peerIPVersion);
  }
};

TEST(IdCustomTCPServer, AnAcceptThatKeepsFailingPausesBetweenAttempts) {
  ASSERT_EQ(GSocketStackUsers(), 0) << "a user of another test is still alive";
  const TIdStackClass saved = GSocketStackClass;
  GSocketStackClass = &TFailingAcceptStack::Create;
  for (const int error : {ENOMEM, ENOBUFS}) {
    SCOPED_TRACE(strerrordesc_np(error));
    TFailingAcceptStack::Error = error;
    TFailingAcceptStack::FailedCalls = 0;
    auto server = MakeComponent<TIdCustomTCPServer>();
    server->SetName(u"Srv");
    TStepLog log;
    server->OnConnect = [&](TIdContext*) { log.Add("connect"); };
    server->OnExecute = Echo;
    server->Bindings()->Add();
    server->SetActive(true);
    const int client = ConnectLoopback(PortOf(*server));
    ASSERT_GE(client, 0);
    ASSERT_TRUE(WaitUntil([] { return TFailingAcceptStack::FailedCalls.load() > 0; }));
    const TOneSecond second = MeasureOneSecond([] { return TFailingAcceptStack::FailedCalls.load(); });
    EXPECT_LE(second.Events, 25) << "the listener retries the failing accept at once";
    EXPECT_TRUE(log.Entries().empty());
    // Once accepting works again the waiting client is served.
    TFailingAcceptStack::Error = 0;
    ASSERT_TRUE(log.WaitFor("connect"));
    SendText(client, "late\n");
    EXPECT_EQ(ReadLine(client), "echo late");
    close(client);
    server->SetActive(false);
  }
  GSocketStackClass = saved;
  EXPECT_EQ(GSocketStackUsers(), 0);
}

TEST_F(IdCustomTCPServerTest, AtTheDescriptorLimitTheListenerPausesAndServesOnceOneFrees) {
#if defined(__SANITIZE_ADDRESS__)
  // The undefined-behaviour checker built with ASan here probes memory through a pipe when it
  // checks an object's dynamic type; with every descriptor taken that probe fails and it reports
  // a valid object as having an invalid vptr. The normal and TSan builds run this test.
  GTEST_SKIP() << "the sanitizer's runtime needs free descriptors";
#endif
  // Before each accept the listener gets the next connection's thread, which may take a
  // descriptor for a moment (renaming a parked system thread for its new work opens a file of
  // /proc). Had the shortage begun during that moment, the descriptor would come free after it
  // and the accept would rightly succeed; so the shortage begins only once the listener has its
  // thread and goes on to accept.
  auto* scheduler = CreateComponent<TYarnSignallingScheduler>(Server.get());
  Server->SetScheduler(scheduler);
  TStepLog log;
  Server->OnConnect = [&](TIdContext*) { log.Add("connect"); };
  Server->OnExecute = Echo;
  Server->Bindings()->Add();
  Server->SetActive(true);
  const std::uint16_t port = PortOf(*Server);
  const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // made before the limit
  ASSERT_GE(client, 0);
  ASSERT_TRUE(WaitUntil([&] { return scheduler->YarnsAcquired.load() >= 1; }));

  TDescriptorShortage shortage;
  ASSERT_TRUE(shortage.Exhausted());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The connection waits in the backlog, readable, while every accept fails.
  const double cpuBefore = ProcessCpuSeconds();
  std::this_thread::sleep_for(1s);
  const double cpuUsed = ProcessCpuSeconds() - cpuBefore;
  EXPECT_TRUE(log.Entries().empty()) << "accepted although no descriptor was free";
  EXPECT_LT(cpuUsed, 0.3) << "the listener spins on the failing accept";
  shortage.End();

  ASSERT_TRUE(log.WaitFor("connect"));
  SendText(client, "freed\n");
  EXPECT_EQ(ReadLine(client), "echo freed");
  close(client);
  Server->SetActive(false);
}

// ---------------------------------------------------------------------------------------------
// Deactivation

TEST_F(IdCustomTCPServerTest, DeactivationWaitsOnlyWhenAConnectionIsOpen) {
  auto* scheduler = CreateComponent<TCountingScheduler>(Server.get());
  Server->SetScheduler(scheduler);
  TStepLog log;
  Server->OnExecute = [&](TIdContext* context) {
    log.Add("reading");
    Echo(context);
  };
  // The connection's thread is still at work when the server begins to wait for the threads
  // (else it might be done before, and there would be nothing left to wait for).
  std::atomic<bool> waitingForThreads{false};
  scheduler->BeforeTerminateAll = [&] { waitingForThreads = true; };
  Server->OnDisconnect = [&](TIdContext*) {
    WaitUntil([&] { return waitingForThreads.load(); });
    log.Add("disconnect");
  };
  Server->Bindings()->Add();

  // Nothing open: the scheduler has no thread to wait for, so no pause either.
  Server->SetActive(true);
  Server->SetActive(false);
  EXPECT_TRUE(scheduler->AllYarnsDone);
  EXPECT_EQ(scheduler->TerminationsWhileStopping.load(), 0);

  // One idle connection, its thread blocked in a read: it is disconnected (the client sees the
  // end) and waited for, which takes at least one round with its pause.
  waitingForThreads = false;
  Server->SetActive(true);
  const int client = ConnectLoopback(PortOf(*Server));
  ASSERT_TRUE(log.WaitFor("reading"));
  Server->SetActive(false);
  EXPECT_GE(scheduler->TerminationsWhileStopping.load(), 1);
  EXPECT_EQ(log.CountOf("disconnect"), 1u);
  EXPECT_TRUE(Server->Contexts()->IsEmpty());
  std::string received;
  EXPECT_EQ(ReadToEnd(client, received), TReadEnd::Eof);
  EXPECT_EQ(received, "");
  close(client);
}

// A context whose before step is held until deactivation has walked the list of contexts.
class TLateContext : public TIdServerContext {
 public:
  TLateContext(TIdTCPConnection* connection, TIdYarn* yarn, TIdContextThreadList* list,
               std::atomic<bool>& arrived, std::atomic<bool>& gate)
      : TIdServerContext(connection, yarn, list), FArrived(arrived), FGate(gate) {}

 protected:
  void TaskBeforeRun() override {
    FArrived = true;
    WaitUntil([&] { return FGate.load(); });
    TIdServerContext::TaskBeforeRun();
  }

 private:
  std::atomic<bool>& FArrived;
  std::atomic<bool>& FGate;
};

TEST_F(IdCustomTCPServerTest, AConnectionThatStartsDuringDeactivationIsNotWaitedForInVain) {
  std::atomic<bool> arrived{false};
  std::atomic<bool> gate{false};
  std::atomic<bool> reading{false};
  Server->SetContextClass(
      [&](TIdTCPConnection* connection, TIdYarn* yarn, TIdContextThreadList* list) {
        return new TLateContext(connection, yarn, list, arrived, gate);
      });
  auto* scheduler = CreateComponent<TCountingScheduler>(Server.get());
  Server->SetScheduler(scheduler);
  // The list has been walked: let the context in and wait until its thread reads.
  scheduler->BeforeTerminateAll = [&] {
    gate = true;
    WaitUntil([&] { return reading.load(); }, 5s);
  };
  Server->OnExecute = [&](TIdContext* context) {
    reading = true;
    Echo(context);
  };
  Server->Bindings()->Add();
  Server->SetActive(true);
  const int client = ConnectLoopback(PortOf(*Server));
  ASSERT_TRUE(WaitUntil([&] { return arrived.load(); }));

  auto stopping = std::async(std::launch::async, [&] { Server->SetActive(false); });
  ASSERT_EQ(stopping.wait_for(20s), std::future_status::ready) << "deactivation hangs";
  EXPECT_TRUE(reading);
  std::string received;
  EXPECT_EQ(ReadToEnd(client, received), TReadEnd::Eof);
  close(client);
}

TEST_F(IdCustomTCPServerTest, DeactivationWaitsUntilTheLastErrorReportIsDone) {
  auto* scheduler = CreateComponent<TCountingScheduler>(Server.get());
  Server->SetScheduler(scheduler);
  std::atomic<bool> reporting{false};
  std::atomic<bool> deactivated{false};
  std::atomic<bool> returnedEarly{false};
  Server->OnExecute = [](TIdContext*) { EIdException::Toss(u"ends"); };
  // The thread has given its yarn back by now; the server must still wait for it.
  Server->OnException = [&](TIdContext*, const std::exception&) {
    reporting = true;
    WaitUntil([&] { return scheduler->AllYarnsDone.load(); });
    if (WaitUntil([&] { return deactivated.load(); }, 500ms)) returnedEarly = true;
    (void)Server->Contexts()->Count();  // the server is still whole
  };
  Server->Bindings()->Add();
  Server->SetActive(true);
  const int client = ConnectLoopback(PortOf(*Server));
  ASSERT_TRUE(WaitUntil([&] { return reporting.load(); }));
  Server->SetActive(false);
  deactivated = true;
  EXPECT_FALSE(returnedEarly);
  close(client);
}

// One round of the server with one connection, so that what the runtime starts on first use
// (a sanitizer's own thread, for one) is there before the counts are taken.
void WarmUp(TIdCustomTCPServer& server) {
  const int threadObjects = GActiveThreadCount().Value();
  server.SetActive(true);
  const int client = ConnectLoopback(PortOf(server));
  SendText(client, "warm\n");
  std::string received;
  ReadToEnd(client, received);
  close(client);
  server.SetActive(false);
  WaitUntil([&] { return GActiveThreadCount().Value() == threadObjects; });
}

// The descriptors, threads and thread objects of many short connections are all given back.
TEST_F(IdCustomTCPServerTest, ManyShortConnectionsLeaveNothingBehind) {
  Server->OnExecute = [](TIdContext* context) {
    context->Connection()->IOHandler()->WriteLn(u"x");
    context->Connection()->Disconnect();
  };
  Server->Bindings()->Add();
  WarmUp(*Server);
  EndParkedThreads();
  const int threadsAtStart = ProcessThreadCount();
  const int descriptorsAtStart = ProcessDescriptorCount();
  const int threadObjectsAtStart = GActiveThreadCount().Value();
  Server->SetActive(true);
  const std::uint16_t port = PortOf(*Server);
  constexpr int Connections = 2000;
  int served = 0;
  for (int i = 0; i < Connections; ++i) {
    const int client = ConnectLoopback(port);
    ASSERT_GE(client, 0) << i;
    std::string received;
    if (ReadToEnd(client, received) == TReadEnd::Eof && received == "x\r\n") ++served;
    close(client);
  }
  EXPECT_EQ(served, Connections);
  Server->SetActive(false);
  EXPECT_TRUE(Server->Contexts()->IsEmpty());
  EXPECT_TRUE(WaitUntil([&] { return GActiveThreadCount().Value() == threadObjectsAtStart; }))
      << GActiveThreadCount().Value() << " thread objects, " << threadObjectsAtStart << " before";
  // A thread of an earlier test may still have been on its way out at the start.
  // Parked system threads are bounded and end when idle; ending them now shows nothing else
  // is left.
  EXPECT_TRUE(WaitUntil([&] {
    EndParkedThreads();
    return ProcessThreadCount() <= threadsAtStart;
  })) << ProcessThreadCount() << " threads, " << threadsAtStart << " before";
  EXPECT_EQ(ProcessDescriptorCount(), descriptorsAtStart);
}

// Many clients at once, and the server deactivated while they keep coming; then it starts
// again on the same port although the connections it closed still linger there.
TEST_F(IdCustomTCPServerTest, ManyConcurrentClientsAndADeactivationInTheMiddle) {
  Server->OnExecute = [](TIdContext* context) {
    Echo(context);
    context->Connection()->Disconnect();
  };
  Server->Bindings()->Add();
  WarmUp(*Server);
  EndParkedThreads();
  const int threadsAtStart = ProcessThreadCount();
  const int descriptorsAtStart = ProcessDescriptorCount();
  Server->SetActive(true);
  const std::uint16_t port = PortOf(*Server);
  constexpr int Clients = 8;
  constexpr int Rounds = 200;
  std::atomic<int> served{0};
  std::atomic<int> cut{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < Clients; ++c) {
    clients.emplace_back([&, c] {
      for (int r = 0; r < Rounds; ++r) {
        const int fd = ConnectLoopback(port);
        if (fd < 0) {
          ++refused;
          continue;
        }
        const std::string text = std::to_string(c) + "-" + std::to_string(r);
        SendText(fd, text + "\n");
        std::string received;
        const TReadEnd end = ReadToEnd(fd, received);
        if (end == TReadEnd::Eof && received == "echo " + text + "\r\n") {
          ++served;
        } else {
          ++cut;
        }
        close(fd);
      }
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return served.load() >= Clients * Rounds / 4; }, 60s));
  Server->SetActive(false);
  EXPECT_TRUE(Server->Contexts()->IsEmpty());
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(served + cut + refused, Clients * Rounds);
  EXPECT_GE(served.load(), Clients * Rounds / 4);
  EXPECT_GT(refused.load(), 0);

  Server->SetActive(true);
  EXPECT_EQ(PortOf(*Server), port);
  EXPECT_EQ(Ask(port, "again"), "echo again");
  Server->SetActive(false);
  EXPECT_TRUE(WaitUntil([&] {
    EndParkedThreads();
    return ProcessThreadCount() <= threadsAtStart;
  }));
  EXPECT_EQ(ProcessDescriptorCount(), descriptorsAtStart);
}

}  // namespace
}  // namespace quolen
