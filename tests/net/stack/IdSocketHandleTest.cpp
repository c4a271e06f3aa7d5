#include "net/stack/IdSocketHandle.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "errors/IdException.h"
#include "errors/IdResourceStrings.h"
#include "net/stack/IdStackLinux.h"

#include "../IdNetTestSupport.h"

namespace quolen {
namespace {

// A connected pair made without the handle, to show that sockets opened after a close stay
// untouched by the closed handle's operations.
struct TRawPair {
  int Listener = -1;
  int Client = -1;
  int Server = -1;
  TRawPair() {
    Listener = RawBound(0);
    listen(Listener, 1);
    Client = ConnectLoopback(LocalPort(Listener));
    Server = accept4(Listener, nullptr, nullptr, SOCK_CLOEXEC);
  }
  ~TRawPair() {
    for (int fd : {Listener, Client, Server})
      if (fd >= 0) close(fd);
  }
  TRawPair(const TRawPair&) = delete;
  TRawPair& operator=(const TRawPair&) = delete;
  // Both directions still carry data intact.
  bool Works() const {
    char buffer[4] = {};
    return send(Client, "ping", 4, MSG_NOSIGNAL) == 4 &&
           recv(Server, buffer, 4, MSG_WAITALL) == 4 && std::string(buffer, 4) == "ping" &&
           send(Server, "pong", 4, MSG_NOSIGNAL) == 4 &&
           recv(Client, buffer, 4, MSG_WAITALL) == 4 && std::string(buffer, 4) == "pong";
  }
};

class IdSocketHandleTest : public ::testing::Test {
 protected:
  void SetUp() override { TIdStack::IncUsage(); }
  void TearDown() override { TIdStack::DecUsage(); }

  bool HasIPv6Loopback() {
    if (!GSocketStack()->SupportsIPv6()) return false;
    TIdSocketHandle probe;
    probe.SetIPVersion(Id_IPv6);
    probe.AllocateSocket();
    probe.SetIP(u"::1");
    try {
      probe.Bind();
    } catch (const EIdCouldNotBindSocket&) {
      return false;
    }
    return true;
  }

  // Allocates, binds to the version's loopback address at a port the system chooses, listens.
  void MakeListener(TIdSocketHandle& handle, TIdIPVersion version = Id_IPv4) {
    handle.SetIPVersion(version);
    handle.SetIP(version == Id_IPv4 ? u"127.0.0.1" : u"::1");
    handle.SetPort(0);
    handle.AllocateSocket();
    handle.Bind();
    handle.Listen(15);
  }
};

TEST_F(IdSocketHandleTest, ANewHandleHasNoSocketAndTheDefaults) {
  TIdSocketHandle handle;
  EXPECT_FALSE(handle.HandleAllocated());
  EXPECT_EQ(handle.Handle(), Id_INVALID_SOCKET);
  EXPECT_EQ(handle.Collection(), nullptr);
  EXPECT_EQ(handle.Port(), 0);
  EXPECT_EQ(handle.IP(), u"");
  EXPECT_EQ(handle.IPVersion(), Id_IPv4);
  EXPECT_EQ(handle.SocketType(), 0);
  EXPECT_EQ(handle.ClientPortMin(), 0);
  EXPECT_EQ(handle.ClientPortMax(), 0);
  EXPECT_TRUE(handle.UseNagle());
  EXPECT_FALSE(handle.BroadcastEnabled());
}

TEST_F(IdSocketHandleTest, TheCollectionGivesItsDefaultPortToNewHandlesOnly) {
  TIdSocketHandles handles(nullptr);
  handles.SetDefaultPort(8080);
  TIdSocketHandle* first = handles.Add();
  EXPECT_EQ(first->Port(), 8080);
  EXPECT_EQ(first->Collection(), &handles);
  handles.SetDefaultPort(9090);
  EXPECT_EQ(first->Port(), 8080);
  TIdSocketHandle* second = handles.Add();
  EXPECT_EQ(second->Port(), 9090);
  ASSERT_EQ(handles.Count(), 2);
  EXPECT_EQ(handles.Items(0), first);
  EXPECT_EQ(handles.Items(1), second);
  EXPECT_THROW(handles.Items(2), std::out_of_range);

  // Searching goes from the last handle to the first.
  EXPECT_EQ(handles.BindingByHandle(Id_INVALID_SOCKET), second);
  first->AllocateSocket();
  EXPECT_EQ(handles.BindingByHandle(first->Handle()), first);
  EXPECT_EQ(handles.BindingByHandle(first->Handle() + 1000), nullptr);

  first->SetBinding(u"127.0.0.1", 1234, Id_IPv4);
  second->SetIPVersion(Id_IPv6);
  TIdSocketHandles copy(nullptr);
  copy.Add();
  copy.Assign(handles);
  ASSERT_EQ(copy.Count(), 2);
  EXPECT_EQ(copy.Items(0)->IP(), u"127.0.0.1");
  EXPECT_EQ(copy.Items(0)->Port(), 1234);
  EXPECT_FALSE(copy.Items(0)->HandleAllocated());
  EXPECT_EQ(copy.Items(1)->IPVersion(), Id_IPv6);
  EXPECT_EQ(copy.Items(1)->Port(), 9090);
}

TEST_F(IdSocketHandleTest, BindingToPortZeroKeepsTheChosenPortAcrossClosing) {
  TIdSocketHandle handle;
  handle.SetIP(u"127.0.0.1");
  handle.AllocateSocket();
  EXPECT_EQ(handle.SocketType(), Id_SOCK_STREAM);
  handle.Bind();
  const std::uint16_t port = handle.Port();
  EXPECT_NE(port, 0);
  EXPECT_EQ(port, LocalPort(handle.Handle()));
  EXPECT_EQ(handle.IP(), u"127.0.0.1");
  handle.Listen(15);

  handle.CloseSocket();
  EXPECT_FALSE(handle.HandleAllocated());
  EXPECT_EQ(handle.Handle(), Id_INVALID_SOCKET);
  EXPECT_EQ(handle.SocketType(), 0);
  EXPECT_EQ(handle.IP(), u"127.0.0.1");
  EXPECT_EQ(handle.Port(), port);
  handle.CloseSocket();
  EXPECT_FALSE(handle.HandleAllocated());

  // The same binding is allocated and bound again on the port it kept.
  handle.AllocateSocket();
  handle.Bind();
  EXPECT_EQ(handle.Port(), port);
}

TEST_F(IdSocketHandleTest, IPv4AndIPv6BindingsShareTheirPort) {
  if (!HasIPv6Loopback()) GTEST_SKIP() << "no IPv6 on the loopback interface";
  TIdSocketHandles bindings(nullptr);
  TIdSocketHandle* v4 = bindings.Add();
  TIdSocketHandle* v6 = bindings.Add();
  v6->SetIPVersion(Id_IPv6);
  v4->AllocateSocket();
  // A port outside the kernel's own range: a port the system picked for the IPv4 binding can be
  // held by an IPv6 connection of another test, which the IPv6 binding would then meet.
  bool bound = false;
  for (int attempt = 0; attempt < 50 && !bound; ++attempt) {
    v4->SetPort(PortBelowEphemeralRange(attempt));
    try {
      v4->Bind();
      bound = true;
    } catch (const EIdCouldNotBindSocket&) {
      // taken: the next candidate
    }
  }
  ASSERT_TRUE(bound) << "no free port";
  v4->Listen(15);
  EXPECT_EQ(v4->IP(), u"0.0.0.0");
  v6->SetPort(v4->Port());
  v6->AllocateSocket();
  v6->Bind();
  v6->Listen(15);
  EXPECT_EQ(v6->IP(), u"0:0:0:0:0:0:0:0");
  EXPECT_EQ(v6->Port(), v4->Port());
  EXPECT_EQ(v6->IPVersion(), Id_IPv6);
}

TEST_F(IdSocketHandleTest, ATakenPortRaisesCouldNotBind) {
  TIdSocketHandle taken;
  MakeListener(taken);
  TIdSocketHandle second;
  second.SetIP(u"127.0.0.1");
  second.SetPort(taken.Port());
  second.AllocateSocket();
  try {
    second.Bind();
    FAIL() << "a taken port was bound";
  } catch (const EIdCouldNotBindSocket& e) {
    EXPECT_EQ(e.Message(), u"Could not bind socket. Address and port are already in use.");
  }
  // A handle without a socket cannot be bound either.
  TIdSocketHandle none;
  EXPECT_THROW(none.Bind(), EIdCouldNotBindSocket);
}

TEST_F(IdSocketHandleTest, APortRangeBindsItsHighestFreePort) {
  // Find a port whose next lower one is free, and keep the higher one taken.
  int top = -1;
  std::uint16_t port = 0;
  for (int attempt = 0; attempt < 50 && top < 0; ++attempt) {
    const int candidate = RawBound(PortBelowEphemeralRange(attempt));
    if (candidate < 0) continue;
    port = LocalPort(candidate);
    const int below = port > 1024 ? RawBound(static_cast<std::uint16_t>(port - 1)) : -1;
    if (below >= 0) {
      close(below);
      top = candidate;
    } else {
      close(candidate);
    }
  }
  ASSERT_GE(top, 0) << "no free pair of ports";

  TIdSocketHandle handle;
  handle.SetIP(u"127.0.0.1");
  handle.SetClientPortMin(static_cast<std::uint16_t>(port - 1));
  handle.SetClientPortMax(port);
  handle.AllocateSocket();
  handle.Bind();
  EXPECT_EQ(handle.Port(), port - 1);

  // A range whose only port is taken.
  TIdSocketHandle full;
  full.SetIP(u"127.0.0.1");
  full.SetClientPortMin(port);
  full.SetClientPortMax(port);
  full.AllocateSocket();
  try {
    full.Bind();
    FAIL() << "a taken range was bound";
  } catch (const EIdCanNotBindPortInRange& e) {
    const std::string number = std::to_string(port);
    EXPECT_EQ(Utf16ToUtf8(e.Message()),
              "Can not bind in port range (" + number + " - " + number + ")");
  }
  close(top);
}

TEST_F(IdSocketHandleTest, AReversedPortRangeIsRefused) {
  TIdSocketHandle handle;
  handle.SetClientPortMin(5000);
  handle.SetClientPortMax(4000);
  handle.AllocateSocket();
  try {
    handle.Bind();
    FAIL() << "a reversed range was accepted";
  } catch (const EIdInvalidPortRange& e) {
    EXPECT_EQ(e.Message(), u"Invalid Port Range (5000 - 4000)");
  }
  // A set port wins over the range.
  handle.SetIP(u"127.0.0.1");
  TIdSocketHandle taken;
  MakeListener(taken);
  handle.SetPort(taken.Port());
  EXPECT_THROW(handle.Bind(), EIdCouldNotBindSocket);
}

TEST_F(IdSocketHandleTest, AcceptRecordsBothEndsOfEitherVersion) {
  struct {
    TIdIPVersion Version;
    const char16_t* Loopback;
  } const cases[] = {{Id_IPv4, u"127.0.0.1"}, {Id_IPv6, u"0:0:0:0:0:0:0:1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.Loopback));
    if (c.Version == Id_IPv6 && !HasIPv6Loopback()) continue;
    TIdSocketHandle listener;
    MakeListener(listener, c.Version);
    const int client = ConnectLoopback(listener.Port(), c.Version == Id_IPv6);
    ASSERT_GE(client, 0);
    TIdSocketHandle accepted;
    ASSERT_TRUE(accepted.Accept(listener));
    EXPECT_TRUE(accepted.HandleAllocated());
    EXPECT_EQ(accepted.PeerIP(), c.Loopback);
    EXPECT_EQ(accepted.PeerPort(), LocalPort(client));
    EXPECT_EQ(accepted.IP(), c.Loopback);
    EXPECT_EQ(accepted.Port(), listener.Port());
    EXPECT_EQ(accepted.IPVersion(), c.Version);
    EXPECT_EQ(accepted.SocketType(), Id_SOCK_STREAM);
    close(client);
  }
}

// The accepted socket's Nagle setting is taken from the listening handle, not read back: both
// the flag and the system's option must match it, in either state and either IP version.
TEST_F(IdSocketHandleTest, AnAcceptedSocketHasItsListenersNagleSetting) {
  for (TIdIPVersion version : {Id_IPv4, Id_IPv6}) {
    if (version == Id_IPv6 && !HasIPv6Loopback()) continue;
    for (bool nagle : {false, true}) {
      SCOPED_TRACE(testing::Message()
                   << "IPv" << (version == Id_IPv4 ? 4 : 6) << " Nagle " << nagle);
      TIdSocketHandle listener;
      MakeListener(listener, version);
      listener.SetUseNagle(nagle);
      const int client = ConnectLoopback(listener.Port(), version == Id_IPv6);
      ASSERT_GE(client, 0);
      TIdSocketHandle accepted;
      ASSERT_TRUE(accepted.Accept(listener));
      EXPECT_EQ(accepted.UseNagle(), nagle);
      EXPECT_EQ(accepted.GetSockOpt(Id_IPPROTO_TCP, Id_TCP_NODELAY) != 0, !nagle);
      close(client);
    }
  }
}

TEST_F(IdSocketHandleTest, AFailedAcceptGivesFalse) {
  TIdSocketHandle notListening;
  notListening.AllocateSocket();
  TIdSocketHandle accepted;
  accepted.SetPeer(u"1.2.3.4", 5);
  EXPECT_FALSE(accepted.Accept(notListening.Handle()));
  EXPECT_FALSE(accepted.HandleAllocated());
  EXPECT_EQ(accepted.PeerIP(), u"") << "the handle was reset";

  TIdSocketHandle closedListener;
  MakeListener(closedListener);
  closedListener.CloseSocket();
  EXPECT_FALSE(accepted.Accept(closedListener));
}

// AcceptPending takes only a connection that is waiting already. It switches the listening
// socket to non-blocking calls, under which Accept still waits for a connection to come.
TEST_F(IdSocketHandleTest, AcceptPendingNeverWaitsAndAcceptStillDoes) {
  TIdSocketHandle listener;
  MakeListener(listener);
  TIdSocketHandle accepted;
  accepted.SetPeer(u"1.2.3.4", 5);
  EXPECT_FALSE(accepted.AcceptPending(listener));
  EXPECT_TRUE(GBSDStack()->WouldBlock(GSocketStack()->WSGetLastError()));
  EXPECT_FALSE(accepted.HandleAllocated());
  EXPECT_EQ(accepted.PeerIP(), u"") << "the handle was reset";

  const int first = ConnectLoopback(listener.Port());
  ASSERT_GE(first, 0);
  ASSERT_TRUE(listener.Readable(10000));  // queued for the accept
  ASSERT_TRUE(accepted.AcceptPending(listener));
  EXPECT_EQ(accepted.PeerPort(), LocalPort(first));
  EXPECT_FALSE(accepted.AcceptPending(listener)) << "nothing is waiting any more";

  std::promise<pid_t> tid;
  TIdSocketHandle later;
  auto accepting = std::async(std::launch::async, [&] {
    tid.set_value(gettid());
    return later.Accept(listener);
  });
  EXPECT_TRUE(WaitUntilBlocked(tid.get_future().get()));
  const int second = ConnectLoopback(listener.Port());
  ASSERT_GE(second, 0);
  if (accepting.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    listener.CloseSocket();  // lets the accept go before the test fails
    FAIL() << "a connecting client did not end the accept";
  }
  EXPECT_TRUE(accepting.get()) << "the accept did not wait";
  EXPECT_EQ(later.PeerPort(), LocalPort(second));

  listener.CloseSocket();
  EXPECT_FALSE(accepted.AcceptPending(listener));
  close(first);
  close(second);
}

TEST_F(IdSocketHandleTest, ReadableWaitsForDataOrAConnection) {
  TIdSocketHandle listener;
  MakeListener(listener);
  EXPECT_FALSE(listener.Readable(0));
  EXPECT_FALSE(listener.Readable(20));
  EXPECT_FALSE(listener.Select(0));

  auto waiter = std::async(std::launch::async, [&] { return listener.Readable(IdTimeoutForever); });
  const int client = ConnectLoopback(listener.Port());
  if (waiter.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    listener.CloseSocket();  // lets the waiter go before the test fails
    FAIL() << "a connecting client did not end the wait";
  }
  EXPECT_TRUE(waiter.get());

  TIdSocketHandle accepted;
  ASSERT_TRUE(accepted.Accept(listener));
  EXPECT_FALSE(accepted.Readable(0));
  ASSERT_EQ(send(client, "hi", 2, 0), 2);
  EXPECT_TRUE(accepted.Readable());  // -1 waits without limit
  TIdByteArray buffer(8);
  EXPECT_EQ(accepted.Receive(buffer), 2);
  EXPECT_EQ(accepted.Send(TIdByteArray()), 0);
  EXPECT_EQ(accepted.Send(TIdByteArray{'a', 'b', 'c'}, 1), 2);
  char received[2];
  EXPECT_EQ(recv(client, received, 2, MSG_WAITALL), 2);
  EXPECT_EQ(std::string(received, 2), "bc");
  close(client);
}

TEST_F(IdSocketHandleTest, AClosedHandleRefusesEveryOperation) {
  TIdSocketHandle handle;
  handle.AllocateSocket();
  handle.CloseSocket();
  try {
    handle.Readable(0);
    FAIL() << "Readable answered without a socket";
  } catch (const EIdConnClosedGracefully& e) {
    EXPECT_EQ(e.Message(), u"Connection Closed Gracefully.");
  }
  TIdByteArray buffer(4);
  const std::vector<std::pair<const char*, std::function<void()>>> operations = {
      {"Receive", [&] { handle.Receive(buffer); }},
      {"Send", [&] { handle.Send(buffer); }},
      {"Listen", [&] { handle.Listen(1); }},
      {"GetSockOpt", [&] { handle.GetSockOpt(Id_SOL_SOCKET, Id_SO_TYPE); }},
      {"SetSockOpt", [&] { handle.SetSockOpt(Id_SOL_SOCKET, Id_SO_REUSEADDR, 1); }},
      {"UpdateBindingPeer", [&] { handle.UpdateBindingPeer(); }},
  };
  for (const auto& [name, operation] : operations) {
    try {
      operation();
      ADD_FAILURE() << name << " ran without a socket";
    } catch (const EIdNotASocket& e) {
      EXPECT_EQ(e.LastError(), ENOTSOCK) << name;
    }
  }
  // A wait on nothing ends at its time-out, and at once when it has none.
  EXPECT_FALSE(handle.Select(10));
  EXPECT_FALSE(handle.Select(IdTimeoutForever));
}

// The owner thread blocks in a wait or a receive; another thread closes the handle.
class IdSocketHandleCloseTest : public IdSocketHandleTest {
 protected:
  // Runs operation on a thread, closes handle from this one once that thread is blocked, and
  // returns what the thread reported. New sockets opened right after the close must stay intact.
  std::string CloseUnder(TIdSocketHandle& handle, std::function<std::string()> operation) {
    const int oldSocket = handle.Handle();
    std::atomic<pid_t> tid{0};
    std::promise<std::string> report;
    auto done = report.get_future();
    std::thread owner([&] {
      tid = gettid();
      try {
        report.set_value(operation());
      } catch (const std::exception& e) {
        report.set_value(std::string("raised ") + e.what());
      }
    });
    while (tid == 0) std::this_thread::yield();
    EXPECT_TRUE(WaitUntilBlocked(tid));
    handle.CloseSocket();
    EXPECT_FALSE(handle.HandleAllocated());
    std::vector<std::unique_ptr<TRawPair>> fresh;
    for (int i = 0; i < 3; ++i) fresh.push_back(std::make_unique<TRawPair>());
    const bool woke = done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(woke) << "the close did not wake the blocked thread";
    if (!woke) std::abort();  // the thread would otherwise block the test run for good
    owner.join();
    for (const auto& pair : fresh) EXPECT_TRUE(pair->Works());
    // The old descriptor was closed once the thread let go (its number may be in use again).
    bool reused = false;
    for (const auto& pair : fresh)
      reused = reused || oldSocket == pair->Listener || oldSocket == pair->Client ||
               oldSocket == pair->Server;
    EXPECT_TRUE(reused || fcntl(oldSocket, F_GETFD) == -1) << "descriptor leaked";
    return done.get();
  }
};

TEST_F(IdSocketHandleCloseTest, ClosingWakesAListenerWaitingWithoutLimit) {
  TIdSocketHandle listener;
  MakeListener(listener);
  const std::string report = CloseUnder(listener, [&] {
    std::string result = listener.Readable(IdTimeoutForever) ? "readable" : "not readable";
    try {
      listener.Readable(0);
      result += ", then readable again";
    } catch (const EIdConnClosedGracefully&) {
      result += ", then closed";
    }
    TIdSocketHandle accepted;
    result += accepted.Accept(listener) ? ", accepted" : ", no accept";
    return result;
  });
  EXPECT_EQ(report, "readable, then closed, no accept");
}

TEST_F(IdSocketHandleCloseTest, ClosingWakesAnAcceptOnAListenerThatAcceptPendingSwitched) {
  TIdSocketHandle listener;
  MakeListener(listener);
  TIdSocketHandle probe;
  ASSERT_FALSE(probe.AcceptPending(listener));
  const std::string report = CloseUnder(listener, [&] {
    TIdSocketHandle accepted;
    return std::string(accepted.Accept(listener) ? "accepted" : "no accept");
  });
  EXPECT_EQ(report, "no accept");
}

TEST_F(IdSocketHandleCloseTest, ClosingWakesAReceive) {
  TIdSocketHandle listener;
  MakeListener(listener);
  const int client = ConnectLoopback(listener.Port());
  TIdSocketHandle connection;
  ASSERT_TRUE(connection.Accept(listener));
  const std::string report = CloseUnder(connection, [&] {
    TIdByteArray buffer(16);
    std::string result;
    try {
      result = "received " + std::to_string(connection.Receive(buffer));
    } catch (const EIdSocketError& e) {
      result = "socket error " + std::to_string(e.LastError());
    }
    try {
      connection.Readable(0);
    } catch (const EIdConnClosedGracefully&) {
      result += ", then closed";
    }
    return result;
  });
  // An orderly end, or the error of a dropped connection; a bad descriptor would mean the
  // socket was closed under the receive.
  bool allowed = report == "received 0, then closed";
  for (int dropped : {ECONNABORTED, ECONNRESET, ESHUTDOWN, EPIPE})
    allowed = allowed || report == "socket error " + std::to_string(dropped) + ", then closed";
  EXPECT_TRUE(allowed) << report;
  char byte;
  EXPECT_EQ(recv(client, &byte, 1, 0), 0) << "the peer sees the end of the stream";
  close(client);
}

// A stack whose Receive, once the gate is armed, stops between taking the socket and calling the
// system until the test opens the gate: the moment at which a close from another thread could
// hand the descriptor number to a new socket.
class TGateStack : public TIdStackLinux {
 public:
  static std::unique_ptr<TIdStack> Create() { return std::make_unique<TGateStack>(); }

  static inline std::mutex Mutex;
  static inline std::condition_variable Changed;
  static inline bool Armed = false;
  static inline bool Entered = false;
  static inline bool Open = false;

  int Receive(TIdStackSocketHandle socket, TIdByteArray& buffer) override {
    {
      std::unique_lock<std::mutex> lock(Mutex);
      if (Armed) {
        Entered = true;
        Changed.notify_all();
        Changed.wait(lock, [] { return Open; });
      }
    }
    return TIdStackLinux::Receive(socket, buffer);
  }
};

class IdSocketHandleReuseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> lock(TGateStack::Mutex);
      TGateStack::Armed = false;
      TGateStack::Entered = false;
      TGateStack::Open = false;
    }
    FSaved = GSocketStackClass;
    GSocketStackClass = &TGateStack::Create;
    TIdStack::IncUsage();
  }
  void TearDown() override {
    TIdStack::DecUsage();
    GSocketStackClass = FSaved;
  }

 private:
  TIdStackClass FSaved = nullptr;
};

TEST_F(IdSocketHandleReuseTest, ADescriptorIsNotReusedWhileAnOperationHoldsIt) {
  ASSERT_NE(dynamic_cast<TGateStack*>(GSocketStack()), nullptr);
  TIdSocketHandle listener;
  listener.SetIP(u"127.0.0.1");
  listener.AllocateSocket();
  listener.Bind();
  listener.Listen(1);
  const int client = ConnectLoopback(listener.Port());
  TIdSocketHandle connection;
  ASSERT_TRUE(connection.Accept(listener));
  const int oldSocket = connection.Handle();

  {
    std::lock_guard<std::mutex> lock(TGateStack::Mutex);
    TGateStack::Armed = true;
  }
  auto received = std::async(std::launch::async, [&] {
    TIdByteArray buffer(16);
    return connection.Receive(buffer);
  });
  {
    std::unique_lock<std::mutex> lock(TGateStack::Mutex);
    TGateStack::Changed.wait(lock, [] { return TGateStack::Entered; });
  }
  connection.CloseSocket();
  // Sockets opened now must not get the number the receive is about to use.
  std::vector<std::unique_ptr<TRawPair>> fresh;
  for (int i = 0; i < 3; ++i) fresh.push_back(std::make_unique<TRawPair>());
  for (const auto& pair : fresh) {
    for (int fd : {pair->Listener, pair->Client, pair->Server}) {
      EXPECT_NE(fd, oldSocket);
      const timeval limit{10, 0};  // a receive that took this socket's data must not hang
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
  }
  {
    std::lock_guard<std::mutex> lock(TGateStack::Mutex);
    TGateStack::Open = true;
    TGateStack::Armed = false;
  }
  TGateStack::Changed.notify_all();
  EXPECT_EQ(received.get(), 0) << "the shut-down socket reads as ended";
  for (const auto& pair : fresh) EXPECT_TRUE(pair->Works());
  // Now that the receive let go, the descriptor is closed.
  TRawPair after;
  EXPECT_TRUE(after.Listener == oldSocket || fcntl(oldSocket, F_GETFD) == -1);
  close(client);
}

// The handle takes a new socket while an operation still holds the one closed under it, and
// that new socket is closed too: each is closed exactly once, and a wait on the new socket is
// not answered by the old, shut-down one.
TEST_F(IdSocketHandleReuseTest, EverySocketClosedUnderAnOperationIsClosedOnceTheHandleMovesOn) {
  const int descriptorsBefore = ProcessDescriptorCount();
  {
    TIdSocketHandle listener;
    listener.SetIP(u"127.0.0.1");
    listener.AllocateSocket();
    listener.Bind();
    listener.Listen(1);
    const int client = ConnectLoopback(listener.Port());
    TIdSocketHandle connection;
    ASSERT_TRUE(connection.Accept(listener));
    {
      std::lock_guard<std::mutex> lock(TGateStack::Mutex);
      TGateStack::Armed = true;
    }
    auto received = std::async(std::launch::async, [&] {
      TIdByteArray buffer(16);
      return connection.Receive(buffer);
    });
    {
      std::unique_lock<std::mutex> lock(TGateStack::Mutex);
      TGateStack::Changed.wait(lock, [] { return TGateStack::Entered; });
    }
    connection.CloseSocket();  // held by the receive: its close waits for it

    // A new socket, a listener with nobody knocking: not readable.
    connection.SetIP(u"127.0.0.1");
    connection.SetPort(0);
    connection.AllocateSocket();
    connection.Bind();
    connection.Listen(1);
    EXPECT_FALSE(connection.Select(0)) << "the old socket answered for the new one";
    connection.CloseSocket();  // nothing holds this one
    EXPECT_FALSE(connection.HandleAllocated());

    {
      std::lock_guard<std::mutex> lock(TGateStack::Mutex);
      TGateStack::Open = true;
      TGateStack::Armed = false;
    }
    TGateStack::Changed.notify_all();
    EXPECT_EQ(received.get(), 0);
    close(client);
  }
  EXPECT_EQ(ProcessDescriptorCount(), descriptorsBefore) << "a descriptor leaked";
}

// A graceful close sends the end at once, but closes only when the peer has closed too, or when
// it has waited or dropped enough; without time to wait it still drops what has arrived, so the
// peer sees an orderly end rather than a reset. The closes of other threads are immediate.
TEST_F(IdSocketHandleTest, AGracefulCloseWaitsForThePeerWithinItsBounds) {
  struct TCase {
    const char* Name;
    int Timeout;
    std::int64_t MaxBytes;
    // What the peer does once it has seen the end: close, stay silent, or send without end.
    enum { Close, Silent, Flood } Peer;
  };
  const TCase cases[] = {
      {"the peer closes", 600000, 1 << 20, TCase::Close},
      {"the time runs out", 200, 1 << 20, TCase::Silent},
      {"the bytes run out", 600000, 256 * 1024, TCase::Flood},
      {"no time to wait", 0, 1 << 20, TCase::Silent},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const int descriptorsBefore = ProcessDescriptorCount();
    TIdSocketHandle listener;
    MakeListener(listener);
    const int client = ConnectLoopback(listener.Port());
    ASSERT_GE(client, 0);
    TIdSocketHandle connection;
    ASSERT_TRUE(connection.Accept(listener));
    ASSERT_EQ(connection.Send(TIdByteArray{'o', 'k'}), 2);
    ASSERT_EQ(send(client, "unread", 6, MSG_NOSIGNAL), 6);
    ASSERT_TRUE(connection.Readable(5000));

    auto closing = std::async(std::launch::async,
                              [&] { connection.CloseSocketGracefully(c.Timeout, c.MaxBytes); });
    // The end arrives while the close still waits.
    std::string received;
    EXPECT_EQ(ReadToEnd(client, received), TReadEnd::Eof);
    EXPECT_EQ(received, "ok");
    EXPECT_FALSE(connection.HandleAllocated());
    std::atomic<bool> stop{false};
    std::thread peer([&] {
      if (c.Peer == TCase::Close) shutdown(client, SHUT_WR);
      const std::string block(65536, 'f');
      while (c.Peer == TCase::Flood && !stop) {
        pollfd wait{client, POLLOUT, 0};
        if (poll(&wait, 1, 100) > 0 && send(client, block.data(), block.size(), MSG_NOSIGNAL) < 0)
          break;
      }
    });
    const bool ended = closing.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    stop = true;
    if (!ended) shutdown(client, SHUT_RDWR);
    peer.join();
    EXPECT_TRUE(ended);
    closing.wait();
    if (c.Peer == TCase::Silent) {
      // The unread input was dropped before the close: the peer is left half-open, not reset.
      tcp_info info{};
      socklen_t size = sizeof info;
      ASSERT_EQ(getsockopt(client, IPPROTO_TCP, TCP_INFO, &info, &size), 0);
      EXPECT_EQ(info.tcpi_state, TCP_CLOSE_WAIT) << "the connection was reset";
    }
    close(client);
    listener.CloseSocket();
    EXPECT_EQ(ProcessDescriptorCount(), descriptorsBefore);
  }
}

TEST_F(IdSocketHandleTest, TheUserThreadIsTheOneThatLastReceivedOrSent) {
  TIdSocketHandle listener;
  MakeListener(listener);
  const int client = ConnectLoopback(listener.Port());
  TIdSocketHandle connection;
  ASSERT_TRUE(connection.Accept(listener));
  auto onOtherThread = [&] {
    return std::async(std::launch::async, [&] { return connection.UsedByCallingThread(); }).get();
  };
  EXPECT_FALSE(connection.UsedByCallingThread()) << "accepting is not using";
  connection.Send(TIdByteArray{'x'});
  EXPECT_TRUE(connection.UsedByCallingThread());
  EXPECT_FALSE(onOtherThread());
  std::async(std::launch::async, [&] { connection.Send(TIdByteArray{'y'}); }).get();
  EXPECT_FALSE(connection.UsedByCallingThread());
  ASSERT_EQ(send(client, "z", 1, MSG_NOSIGNAL), 1);
  TIdByteArray buffer(1);
  EXPECT_EQ(connection.Receive(buffer), 1);
  EXPECT_TRUE(connection.UsedByCallingThread());
  connection.CloseSocket();
  EXPECT_FALSE(connection.UsedByCallingThread());
  close(client);
}

// Interrupted system calls. A signal whose handler is installed without SA_RESTART makes a
// blocked poll, accept, recv, send or sendfile fail with EINTR; the operation must go on.
std::atomic<int> GInterruptions{0};
void CountInterruption(int) { GInterruptions.fetch_add(1, std::memory_order_relaxed); }

class IdSocketHandleSignalTest : public IdSocketHandleTest {
 protected:
  void SetUp() override {
    IdSocketHandleTest::SetUp();
    struct sigaction action {};
    action.sa_handler = &CountInterruption;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the system does not resume the call by itself
    sigaction(SIGUSR1, &action, &FSaved);
  }
  void TearDown() override {
    sigaction(SIGUSR1, &FSaved, nullptr);
    IdSocketHandleTest::TearDown();
  }

  struct sigaction FSaved {};

  // Runs operation on a thread; once that thread blocks, keeps sending it the signal. After 20
  // signals sent while the thread slept in its call, finish lets the operation complete (or, for
  // nullptr, the operation ends by itself); the signals go on until it reports. Gives the report,
  // with a note appended when no signal came while the thread slept, when the handler never ran
  // or when the operation was still blocked after 30 s.
  //
  // The signals are counted by the thread's state, not by handler runs: the thread sanitizer
  // runs a handler only when the thread next enters a call it wraps, and it does not wrap
  // sendfile. A sendfile blocked on a peer that does not read yet is woken by every signal and
  // made again, yet its handler waits; waiting for handler runs there never let the reader start.
  std::string UnderSignals(std::function<std::string()> operation, std::function<void()> finish) {
    std::atomic<pid_t> tid{0};
    std::promise<pthread_t> self;
    std::promise<std::string> report;
    auto done = report.get_future();
    std::thread worker([&] {
      self.set_value(pthread_self());
      tid = gettid();
      try {
        report.set_value(operation());
      } catch (const std::exception& e) {
        report.set_value(std::string("raised ") + e.what());
      }
    });
    const pthread_t target = self.get_future().get();
    while (tid == 0) std::this_thread::yield();
    EXPECT_TRUE(WaitUntilBlocked(tid));
    GInterruptions = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool finished = finish == nullptr;
    bool inTime = false;
    int signalledAsleep = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) {
        inTime = true;
        break;
      }
      if (SleepsInKernel(tid)) ++signalledAsleep;
      pthread_kill(target, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      if (!finished && signalledAsleep >= 20) {
        finish();
        finished = true;
      }
    }
    const int interruptions = GInterruptions;
    if (!finished) finish();  // the bound ran out; let the thread end
    worker.join();
    std::string result = done.get();
    if (signalledAsleep < 1) result += ", never signalled while blocked";
    if (interruptions < 1) result += ", not interrupted";
    if (!inTime) result += ", still blocked after 30 s of signals";
    return result;
  }
};

TEST_F(IdSocketHandleSignalTest, InterruptedCallsAreResumed) {
  TIdSocketHandle listener;
  MakeListener(listener);
  std::vector<int> clients;

  // accept
  TIdSocketHandle connection;
  EXPECT_EQ(
      UnderSignals([&] { return std::string(connection.Accept(listener) ? "accepted" : "no"); },
                   [&] { clients.push_back(ConnectLoopback(listener.Port())); }),
      "accepted");
  ASSERT_TRUE(connection.HandleAllocated());
  const int client = clients.back();

  // accept on a listener that AcceptPending switched to non-blocking calls: the wait is then
  // a poll of our own
  TIdSocketHandle second;
  ASSERT_FALSE(second.AcceptPending(listener));
  EXPECT_EQ(UnderSignals([&] { return std::string(second.Accept(listener) ? "accepted" : "no"); },
                         [&] { clients.push_back(ConnectLoopback(listener.Port())); }),
            "accepted");

  // poll without limit, and with a time-out that goes on for the time that is left
  EXPECT_EQ(UnderSignals([&] { return std::string(connection.Readable() ? "readable" : "no"); },
                         [&] { send(client, "a", 1, MSG_NOSIGNAL); }),
            "readable");
  TIdByteArray one(1);
  ASSERT_EQ(connection.Receive(one), 1);
  EXPECT_EQ(
      UnderSignals([&] { return std::string(connection.Select(1500) ? "readable" : "quiet"); },
                   nullptr),
      "quiet");

  // recv
  EXPECT_EQ(UnderSignals(
                [&] {
                  TIdByteArray buffer(16);
                  return "received " + std::to_string(connection.Receive(buffer));
                },
                [&] { send(client, "ping", 4, MSG_NOSIGNAL); }),
            "received 4");

  // send and sendfile, each blocked on a peer that does not read until it is let to
  // A small send buffer makes the sends block early; the receiver's stays as it is, since a
  // tiny receive window would slow the transfer to the pace of the persist timer.
  const int small = 4096;
  setsockopt(connection.Handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  constexpr std::int64_t kTotal = 4 << 20;
  std::thread reader;
  std::atomic<std::int64_t> read{0};
  auto startReading = [&] {
    reader = std::thread([&] {
      char buffer[65536];
      while (read < kTotal) {
        const ssize_t n = recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        read += n;
      }
    });
  };
  const TIdByteArray payload(kTotal, 's');
  char path[] = "/tmp/quolen-interrupted-XXXXXX";
  const int file = mkstemp(path);
  ASSERT_GE(file, 0);
  unlink(path);
  ASSERT_EQ(write(file, payload.data(), payload.size()), static_cast<ssize_t>(kTotal));
  // Each step sends what it can of the payload from offset sent and gives the count.
  const struct {
    const char* Name;
    std::function<std::int64_t(std::int64_t sent)> Step;
  } transfers[] = {
      {"send",
       [&](std::int64_t sent) {
         return connection.Send(payload, static_cast<int>(sent), static_cast<int>(kTotal - sent));
       }},
      {"sendfile",
       [&](std::int64_t sent) { return connection.SendFile(file, sent, kTotal - sent); }},
  };
  const std::string expected = "sent " + std::to_string(kTotal);
  for (const auto& transfer : transfers) {
    SCOPED_TRACE(transfer.Name);
    read = 0;
    const std::string report = UnderSignals(
        [&] {
          std::int64_t sent = 0;
          while (sent < kTotal) {
            const std::int64_t n = transfer.Step(sent);
            if (n <= 0) return "stopped after " + std::to_string(sent);
            sent += n;
          }
          return "sent " + std::to_string(sent);
        },
        startReading);
    EXPECT_EQ(report, expected);
    // A transfer that stopped short would leave the reader waiting for bytes that never come.
    if (report != expected) shutdown(connection.Handle(), SHUT_WR);
    reader.join();
    EXPECT_EQ(read.load(), kTotal);
  }
  close(file);
  for (int fd : clients) close(fd);
}

TEST_F(IdSocketHandleTest, NagleFollowsTheSocketOption) {
  TIdSocketHandle handle;
  handle.SetUseNagle(false);  // no socket: only stored
  EXPECT_FALSE(handle.UseNagle());
  handle.AllocateSocket();
  EXPECT_TRUE(handle.UseNagle()) << "read back from the new socket";
  handle.SetUseNagle(false);
  EXPECT_NE(handle.GetSockOpt(Id_IPPROTO_TCP, Id_TCP_NODELAY), 0);
  handle.SetUseNagle(true);
  EXPECT_EQ(handle.GetSockOpt(Id_IPPROTO_TCP, Id_TCP_NODELAY), 0);
  handle.SetBroadcastEnabled(true);
  EXPECT_NE(handle.GetSockOpt(Id_SOL_SOCKET, Id_SO_BROADCAST), 0);
}

TEST_F(IdSocketHandleTest, TheIPVersionChangesOnlyWithoutASocket) {
  TIdSocketHandle handle;
  handle.SetIPVersion(Id_IPv6);
  EXPECT_EQ(handle.IPVersion(), Id_IPv6);
  handle.SetIPVersion(Id_IPv4);
  handle.AllocateSocket();
  handle.SetIPVersion(Id_IPv4);  // unchanged: accepted
  try {
    handle.SetIPVersion(Id_IPv6);
    FAIL() << "the version of an open socket changed";
  } catch (const EIdCannotSetIPVersionWhenConnected& e) {
    EXPECT_EQ(e.Message(), u"Cannot change IPVersion when connected");
  }
  EXPECT_EQ(handle.IPVersion(), Id_IPv4);
}

TEST_F(IdSocketHandleTest, AssignAndResetCopyAndClearTheAddresses) {
  TIdSocketHandle source;
  source.SetBinding(u"10.0.0.1", 81, Id_IPv6);
  source.SetPeer(u"10.0.0.2", 82, Id_IPv6);
  source.SetClientPortMin(100);
  TIdSocketHandle target;
  target.Assign(source);
  EXPECT_EQ(target.IP(), u"10.0.0.1");
  EXPECT_EQ(target.Port(), 81);
  EXPECT_EQ(target.PeerIP(), u"10.0.0.2");
  EXPECT_EQ(target.PeerPort(), 82);
  EXPECT_EQ(target.IPVersion(), Id_IPv6);
  EXPECT_EQ(target.ClientPortMin(), 0);

  target.Reset(false);
  EXPECT_EQ(target.IP(), u"10.0.0.1");
  EXPECT_EQ(target.PeerIP(), u"");
  EXPECT_EQ(target.PeerPort(), 0);
  EXPECT_EQ(target.IPVersion(), Id_IPv4);
  target.Reset();
  EXPECT_EQ(target.IP(), u"");
  EXPECT_EQ(target.Port(), 0);
}

TEST_F(IdSocketHandleTest, SendingTextUsesTheEncodingOrAscii) {
  TIdSocketHandle listener;
  MakeListener(listener);
  const int client = ConnectLoopback(listener.Port());
  ASSERT_GE(client, 0);
  TIdSocketHandle accepted;
  ASSERT_TRUE(accepted.Accept(listener));
  EXPECT_EQ(accepted.Send(u"K\u00e4"), 2);
  EXPECT_EQ(accepted.Send(u"\u00e4", SharedEncoding(encUTF8)), 2);
  char got[8] = {};
  std::size_t total = 0;
  while (total < 4) {
    const ssize_t n = recv(client, got + total, sizeof(got) - total, 0);
    ASSERT_GT(n, 0);
    total += static_cast<std::size_t>(n);
  }
  EXPECT_EQ(std::string(got, total), "K?\xC3\xA4");
  close(client);
}

// ---------------------------------------------------------------------------------------------
// Calls that a connection makes only when they are needed

// A stack that counts the reads of a local address and the shutdowns.
class TCallCountingStack : public TIdStackLinux {
 public:
  static std::unique_ptr<TIdStack> Create() { return std::make_unique<TCallCountingStack>(); }
  static inline std::atomic<int> SocketNames{0};
  static inline std::atomic<int> Shutdowns{0};

  using TIdStackLinux::GetSocketName;
  void GetSocketName(TIdStackSocketHandle socket, IdString& ip, std::uint16_t& port,
                     TIdIPVersion& ipVersion) override {
    ++SocketNames;
    TIdStackLinux::GetSocketName(socket, ip, port, ipVersion);
  }
  int WSShutdownSide(TIdStackSocketHandle socket, int how) override {
    ++Shutdowns;
    return TIdStackLinux::WSShutdownSide(socket, how);
  }
};

class IdSocketHandleCallsTest : public IdSocketHandleCloseTest {
 protected:
  void SetUp() override {
    FSaved = GSocketStackClass;
    ASSERT_EQ(GSocketStackUsers(), 0) << "a user of another test is still alive";
    GSocketStackClass = &TCallCountingStack::Create;
    IdSocketHandleCloseTest::SetUp();
  }
  void TearDown() override {
    IdSocketHandleCloseTest::TearDown();
    GSocketStackClass = FSaved;
  }

 private:
  TIdStackClass FSaved = nullptr;
};

// The local end of an accepted connection is read from the system when someone asks for it, or
// just before the socket goes (so that the answer outlives the socket, as it always has), never
// at the accept; a listener bound to one address lends its own address and port. The answer is
// the system's either way, for both IP versions.
TEST_F(IdSocketHandleCallsTest, TheLocalEndIsReadOnlyWhenItIsNeeded) {
  enum TFirst { Ask, Close, CloseGracefully };
  struct TCase {
    TIdIPVersion Version;
    const char16_t* ListenOn;  // empty: the any-address
    TFirst First;
    int Reads;
  };
  const TCase cases[] = {
      {Id_IPv4, u"", Ask, 1},
      {Id_IPv4, u"", Close, 1},
      {Id_IPv4, u"", CloseGracefully, 1},
      {Id_IPv4, u"127.0.0.1", Ask, 0},
      {Id_IPv4, u"127.0.0.1", Close, 0},
      {Id_IPv6, u"", Ask, 1},
      {Id_IPv6, u"", Close, 1},
      {Id_IPv6, u"", CloseGracefully, 1},
      {Id_IPv6, u"::1", Ask, 0},
      {Id_IPv6, u"::1", CloseGracefully, 0},
  };
  ASSERT_NE(dynamic_cast<TCallCountingStack*>(GSocketStack()), nullptr);
  const bool ipv6 = HasIPv6Loopback();
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "IPv" << (c.Version == Id_IPv4 ? 4 : 6) << " on '"
                                    << Utf16ToUtf8(c.ListenOn) << "', first " << c.First);
    if (c.Version == Id_IPv6 && !ipv6) continue;
    const IdString loopback = c.Version == Id_IPv4 ? u"127.0.0.1" : u"0:0:0:0:0:0:0:1";
    TIdSocketHandle listener;
    listener.SetIPVersion(c.Version);
    listener.SetIP(c.ListenOn);
    listener.AllocateSocket();
    listener.Bind();
    listener.Listen(15);
    const int client = ConnectLoopback(listener.Port(), c.Version == Id_IPv6);
    ASSERT_GE(client, 0);
    TIdSocketHandle accepted;
    TCallCountingStack::SocketNames = 0;
    ASSERT_TRUE(accepted.Accept(listener));
    EXPECT_EQ(TCallCountingStack::SocketNames, 0) << "read at the accept";
    if (c.First == Close) accepted.CloseSocket();
    if (c.First == CloseGracefully) accepted.CloseSocketGracefully(0);
    EXPECT_EQ(accepted.IP(), loopback);
    EXPECT_EQ(accepted.Port(), listener.Port());
    EXPECT_EQ(accepted.IPVersion(), c.Version);
    accepted.CloseSocket();
    EXPECT_EQ(accepted.IP(), loopback);
    EXPECT_EQ(accepted.Port(), listener.Port());
    EXPECT_EQ(TCallCountingStack::SocketNames, c.Reads);
    close(client);
  }
}

// Every way of closing shuts the sending side down once, and the peer sees the end of the
// stream.
TEST_F(IdSocketHandleCallsTest, EveryCloseShutsTheSocketDownOnce) {
  enum TWay { AtOnce, Gracefully, FromAnotherThread };
  for (const TWay way : {AtOnce, Gracefully, FromAnotherThread}) {
    SCOPED_TRACE(way);
    TIdSocketHandle listener;
    MakeListener(listener);
    const int client = ConnectLoopback(listener.Port());
    ASSERT_GE(client, 0);
    TIdSocketHandle connection;
    ASSERT_TRUE(connection.Accept(listener));
    TCallCountingStack::Shutdowns = 0;
    switch (way) {
      case AtOnce:
        connection.CloseSocket();
        break;
      case Gracefully:
        shutdown(client, SHUT_WR);  // so that the close finds the peer's end at once
        connection.CloseSocketGracefully();
        break;
      case FromAnotherThread:
        CloseUnder(connection, [&] {
          TIdByteArray buffer(16);
          return std::to_string(connection.Receive(buffer));
        });
        break;
    }
    EXPECT_FALSE(connection.HandleAllocated());
    EXPECT_EQ(TCallCountingStack::Shutdowns, 1);
    std::string received;
    EXPECT_EQ(ReadToEnd(client, received), TReadEnd::Eof);
    close(client);
  }
}

}  // namespace
}  // namespace quolen
