#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <string>

#include "errors/IdException.h"
#include "errors/IdResourceStrings.h"
#include "net/stack/IdStack.h"
#include "net/stack/IdStackLinux.h"

#include "../IdNetTestSupport.h"

namespace quolen {
namespace {

// Closes a raw descriptor at the end of a scope.
class TFd {
 public:
  // A negative value means that nothing is owned, so a default-made object closes nothing.
  explicit TFd(int fd = -1) : FFd(fd) {}
  ~TFd() { Reset(); }
  // Copying is off because two owners would close the same number twice, and the second close
  // could hit a descriptor opened in between.
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  int Get() const { return FFd; }
  // Hands the descriptor to the caller, who must then close it. The member goes back to -1 so the
  // destructor leaves it alone.
  int Release() {
    const int fd = FFd;
    FFd = -1;
    return fd;
  }
  // Closes the held descriptor before taking the new one. Called without an argument it closes at
  // once, which a test uses to drop a connection at a chosen moment.
  void Reset(int fd = -1) {
    if (FFd >= 0) close(FFd);
    FFd = fd;
  }

 private:
  int FFd;
};

// Copies the characters without a terminating zero, so "abc" gives exactly three bytes.
TIdByteArray Bytes(const std::string& text) { return TIdByteArray(text.begin(), text.end()); }

class IdStackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The usage comes first, because the global stack is null while it has no user. The pointer
    // read next is borrowed and stays good until TearDown drops the usage.
    TIdStack::IncUsage();
    FStack = GSocketStack();
  }
  void TearDown() override { TIdStack::DecUsage(); }

  // Skips the test when the machine has no IPv6 on loopback.
  bool HasIPv6Loopback() {
    if (!FStack->SupportsIPv6()) return false;
    // Support for the protocol does not prove that ::1 is configured, so a real bind is tried.
    // Port 0 keeps the probe from colliding with a port in use.
    TFd probe(FStack->NewSocketHandle(Id_SOCK_STREAM, 0, Id_IPv6));
    try {
      FStack->Bind(probe.Get(), u"::1", Id_IPv6, 0);
    } catch (const EIdSocketError&) {
      return false;
    }
    return true;
  }

  // A listening socket on the version's loopback address at a port the system chose.
  int Listener(TIdIPVersion version, std::uint16_t& port) {
    // The guard closes the socket if Bind, Listen or GetSocketName raises. Once all have passed,
    // Release gives the descriptor to the caller, who owns it.
    TFd fd(FStack->NewSocketHandle(Id_SOCK_STREAM, 0, version));
    FStack->Bind(fd.Get(), version == Id_IPv4 ? u"127.0.0.1" : u"::1", version, 0);
    FStack->Listen(fd.Get(), 15);
    IdString ip;
    // The bind asked for port 0, so the number the system chose has to be read back before a
    // client can connect.
    FStack->GetSocketName(fd.Get(), ip, port);
    return fd.Release();
  }

  TIdStack* FStack = nullptr;
};

// This is a macro because GTEST_SKIP returns from the function it stands in; inside a helper it
// would leave just the helper and the test would run on. The loop form makes it a single statement
// after an if.
#define SKIP_WITHOUT_IPV6()                                                      \
  do {                                                                           \
    if (!HasIPv6Loopback()) GTEST_SKIP() << "no IPv6 on the loopback interface"; \
  } while (0)

TEST_F(IdStackTest, BindToPortZeroReportsTheChosenPortAndAddress) {
  struct {
    TIdIPVersion Version;
    const char16_t* BindIP;
    const char16_t* SeenIP;
  } const cases[] = {
      {Id_IPv4, u"", u"0.0.0.0"},
      {Id_IPv4, u"127.0.0.1", u"127.0.0.1"},
      // Whatever follows the fourth piece of an IPv4 text is ignored.
      {Id_IPv4, u"127.0.0.1.99", u"127.0.0.1"},
      {Id_IPv6, u"", u"0:0:0:0:0:0:0:0"},
      {Id_IPv6, u"::1", u"0:0:0:0:0:0:0:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.BindIP));
    // Passes over this row alone, so the IPv4 rows still count on a machine without IPv6.
    if (c.Version == Id_IPv6 && !HasIPv6Loopback()) continue;
    TFd fd(FStack->NewSocketHandle(Id_SOCK_STREAM, 0, c.Version));
    FStack->Bind(fd.Get(), c.BindIP, c.Version, 0);
    IdString ip;
    std::uint16_t port = 0;
    // Starts as the opposite version, so the check below passes only if the call really writes it.
    TIdIPVersion version = c.Version == Id_IPv4 ? Id_IPv6 : Id_IPv4;
    FStack->GetSocketName(fd.Get(), ip, port, version);
    EXPECT_EQ(ip, c.SeenIP);
    EXPECT_NE(port, 0);
    EXPECT_EQ(port, LocalPort(fd.Get()));
    EXPECT_EQ(version, c.Version);
  }
}

TEST_F(IdStackTest, IPv4AndIPv6BindTheSamePortSideBySide) {
  SKIP_WITHOUT_IPV6();
  // A port outside the kernel's own range: there an IPv6 connection of another test cannot
  // hold the number the IPv4 bind got.
  TFd v4(FStack->NewSocketHandle(Id_SOCK_STREAM, 0, Id_IPv4));
  std::uint16_t port = 0;
  for (int attempt = 0; attempt < 50 && port == 0; ++attempt) {
    try {
      FStack->Bind(v4.Get(), u"", Id_IPv4, PortBelowEphemeralRange(attempt));
      port = LocalPort(v4.Get());
    } catch (const EIdSocketError&) {
      // taken: the next candidate
    }
  }
  ASSERT_NE(port, 0) << "no free port";
  FStack->Listen(v4.Get(), 15);
  TFd v6(FStack->NewSocketHandle(Id_SOCK_STREAM, 0, Id_IPv6));
  EXPECT_EQ(FStack->GetSocketOption(v6.Get(), IPPROTO_IPV6, IPV6_V6ONLY), 1);
  FStack->Bind(v6.Get(), u"", Id_IPv6, port);
  FStack->Listen(v6.Get(), 15);
  EXPECT_EQ(LocalPort(v6.Get()), port);
}

TEST_F(IdStackTest, AcceptReportsThePeerOfEitherVersion) {
  struct {
    TIdIPVersion Version;
    const char16_t* PeerText;
  } const cases[] = {{Id_IPv4, u"127.0.0.1"}, {Id_IPv6, u"0:0:0:0:0:0:0:1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.PeerText));
    if (c.Version == Id_IPv6 && !HasIPv6Loopback()) continue;
    std::uint16_t port = 0;
    TFd listener(Listener(c.Version, port));
    // The kernel completes the connection and queues it on the listener, so the blocking Accept
    // that follows finds it waiting.
    TFd client(ConnectLoopback(port, c.Version == Id_IPv6));
    ASSERT_GE(client.Get(), 0);

    IdString peerIP;
    std::uint16_t peerPort = 0;
    // Again the wrong version on purpose, to prove that Accept fills it in.
    TIdIPVersion peerVersion = c.Version == Id_IPv4 ? Id_IPv6 : Id_IPv4;
    TFd accepted(FStack->Accept(listener.Get(), peerIP, peerPort, peerVersion));
    ASSERT_GE(accepted.Get(), 0);
    EXPECT_EQ(peerIP, c.PeerText);
    EXPECT_EQ(peerPort, LocalPort(client.Get()));
    EXPECT_EQ(peerVersion, c.Version);
    // Linux does not pass the close-on-exec flag from a listener to the sockets it accepts, so the
    // accepted one must get its own.
    EXPECT_NE(fcntl(accepted.Get(), F_GETFD) & FD_CLOEXEC, 0);

    IdString ip;
    std::uint16_t otherPort = 0;
    FStack->GetPeerName(accepted.Get(), ip, otherPort);
    EXPECT_EQ(ip, c.PeerText);
    EXPECT_EQ(otherPort, peerPort);
    // Both ends are on loopback, so the address text is the same as the peer's, but the port is
    // now the listener's and not the client's.
    FStack->GetSocketName(accepted.Get(), ip, otherPort);
    EXPECT_EQ(ip, c.PeerText);
    EXPECT_EQ(otherPort, port);
  }
}

TEST_F(IdStackTest, AFailedAcceptReturnsTheInvalidHandle) {
  TFd notListening(FStack->NewSocketHandle(Id_SOCK_STREAM, 0, Id_IPv4));
  IdString ip = u"unchanged";
  std::uint16_t port = 0;
  // The socket was never put into listening state, so the kernel answers EINVAL. Accept reports
  // this by its return value and does not raise; the error number has to be read before another
  // system call can change it.
  EXPECT_EQ(FStack->Accept(notListening.Get(), ip, port), Id_INVALID_SOCKET);
  EXPECT_EQ(FStack->WSGetLastError(), EINVAL);
  EXPECT_EQ(ip, u"unchanged");
}

TEST_F(IdStackTest, SendAndReceiveMoveTheRequestedBytes) {
  std::uint16_t port = 0;
  TFd listener(Listener(Id_IPv4, port));
  TFd client(ConnectLoopback(port));
  IdString ip;
  // Accept overwrites port with the client's port, which is fine here because the client has
  // already connected.
  TFd server(FStack->Accept(listener.Get(), ip, port));

  // Offset 2 and size 3 pick "cde" out of "abcdef". The next call leaves the size out and sends
  // the rest from offset 1, "yz", so the client should read "cdeyz".
  EXPECT_EQ(FStack->Send(server.Get(), Bytes("abcdef"), 2, 3), 3);
  EXPECT_EQ(FStack->Send(server.Get(), Bytes("xyz"), 1), 2);
  char received[16] = {};
  // TCP keeps no borders between sends, so MSG_WAITALL waits until the bytes of both have arrived.
  ASSERT_EQ(recv(client.Get(), received, 5, MSG_WAITALL), 5);
  EXPECT_EQ(std::string(received, 5), "cdeyz");

  ASSERT_EQ(send(client.Get(), "hello", 5, 0), 5);
  // Ends the client's sending side after the five bytes, which is what lets the last Receive
  // return 0 where it would otherwise block.
  shutdown(client.Get(), SHUT_WR);
  TIdByteArray buffer(5);
  int total = 0;
  while (total < 5) {
    // A receive may return fewer bytes than asked for. Each pass offers room for just the missing
    // ones, so after 2 of 5 the next part is 3 long and the copy cannot run past the buffer.
    TIdByteArray part(static_cast<std::size_t>(5 - total));
    const int count = FStack->Receive(server.Get(), part);
    ASSERT_GT(count, 0);
    std::memcpy(buffer.data() + total, part.data(), static_cast<std::size_t>(count));
    total += count;
  }
  EXPECT_EQ(buffer, Bytes("hello"));
  TIdByteArray rest(8);
  EXPECT_EQ(FStack->Receive(server.Get(), rest), 0) << "an orderly end reads as 0";
}

// A call on the invalid handle would fail, so these prove that nothing was called.
TEST_F(IdStackTest, SendingNothingMakesNoCall) {
  // Each row leaves nothing to send: no data, a size of 0, an offset at or past the end of the
  // three bytes, or a negative offset.
  struct {
    std::string Data;
    int Offset;
    int Size;
  } const cases[] = {{"", 0, -1}, {"abc", 0, 0}, {"abc", 3, -1}, {"abc", 7, 2}, {"abc", -1, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Data + " " + std::to_string(c.Offset) + " " + std::to_string(c.Size));
    EXPECT_EQ(FStack->Send(Id_INVALID_SOCKET, Bytes(c.Data), c.Offset, c.Size), 0);
  }
  // The counter-check: a single byte on the same invalid handle does reach the system and raises.
  EXPECT_THROW(FStack->Send(Id_INVALID_SOCKET, Bytes("a")), EIdSocketError);
}

// The peer resets the connection; the sends that follow raise and the process gets no SIGPIPE.
TEST_F(IdStackTest, SendToAPeerThatHasGoneRaisesWithoutASignal) {
  std::uint16_t port = 0;
  TFd listener(Listener(Id_IPv4, port));
  TFd client(ConnectLoopback(port));
  IdString ip;
  TFd server(FStack->Accept(listener.Get(), ip, port));
  // Lingering switched on with a time of zero makes close send a reset where it would normally end
  // the stream in order. It must be set before the descriptor is closed below.
  const linger abort{1, 0};
  setsockopt(client.Get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  client.Reset();

  const TIdByteArray data(1024, 'x');
  int error = 0;
  // A send can succeed while the reset is still on its way, so the loop repeats until one fails.
  // The limit keeps the test finite if none does.
  for (int i = 0; i < 1000 && error == 0; ++i) {
    try {
      FStack->Send(server.Get(), data);
    } catch (const EIdSocketError& e) {
      error = e.LastError();
      EXPECT_EQ(e.Message(), FStack->WSTranslateSocketErrorMsg(error));
    }
  }
  // Which one comes first depends on timing: ECONNRESET if the send meets the pending reset, EPIPE
  // if the connection is already known to be dead. EPIPE is the case that would normally bring
  // SIGPIPE.
  EXPECT_TRUE(error == EPIPE || error == ECONNRESET) << error;
}

TEST_F(IdStackTest, ErrorMessagesCarryLinuxNumbersAndTheTableText) {
  // The numbers are those of Linux, and ESHUTDOWN and EPIPE share one text. A number without a
  // text, such as 4242, still gets the heading and line break with nothing after them.
  struct {
    int Error;
    const char16_t* Message;
  } const cases[] = {
      {ECONNRESET, u"Socket Error # 104\r\nConnection reset by peer."},
      {EADDRINUSE, u"Socket Error # 98\r\nAddress already in use."},
      {ECONNABORTED, u"Socket Error # 103\r\nSoftware caused connection abort."},
      {ESHUTDOWN, u"Socket Error # 108\r\nCannot send or receive after socket is closed."},
      {EPIPE, u"Socket Error # 32\r\nCannot send or receive after socket is closed."},
      {ENOTSOCK, u"Socket Error # 88\r\nSocket operation on non-socket."},
      {ENOTEMPTY, u"Socket Error # 39\r\nDirectory not empty"},
      {4242, u"Socket Error # 4242\r\n"},
      {0, u"Socket Error # 0\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FStack->WSTranslateSocketErrorMsg(c.Error), c.Message);
  }
}

TEST_F(IdStackTest, RaisingChoosesTheClassByTheNumber) {
  try {
    // FAIL returns from the test and does not throw, so it cannot land in the catch below. An
    // exception of another class would escape and fail the test as well.
    FStack->RaiseSocketError(ENOTSOCK);
    FAIL() << "returned";
  } catch (const EIdNotASocket& e) {
    EXPECT_EQ(e.LastError(), ENOTSOCK);
    EXPECT_EQ(e.Message(), FStack->WSTranslateSocketErrorMsg(ENOTSOCK));
  }
  try {
    FStack->RaiseSocketError(4242);
    FAIL() << "returned";
  } catch (const EIdSocketError& e) {
    // The catch also takes derived classes, so the name is compared to show that an unlisted
    // number gives the plain base class.
    EXPECT_STREQ(e.ClassName(), "EIdSocketError");
    EXPECT_EQ(e.LastError(), 4242);
  }
  // A real call on a descriptor that is no socket.
  int pipeEnds[2];
  // A pipe end is an open descriptor but not a socket, so the kernel answers ENOTSOCK and not
  // EBADF. Both ends go into guards at once.
  ASSERT_EQ(pipe(pipeEnds), 0);
  TFd readEnd(pipeEnds[0]);
  TFd writeEnd(pipeEnds[1]);
  EXPECT_THROW(FStack->GetSocketOption(readEnd.Get(), Id_SOL_SOCKET, Id_SO_TYPE), EIdNotASocket);
}

TEST_F(IdStackTest, CheckForSocketErrorPassesResultsAndIgnoredErrors) {
  // A result other than the error value comes back as it is, including 0, whether or not an ignore
  // list is given.
  EXPECT_EQ(FStack->CheckForSocketError(5), 5);
  EXPECT_EQ(FStack->CheckForSocketError(0, {EINTR}), 0);
  FStack->WSSetLastError(EINTR);
  EXPECT_EQ(FStack->WSGetLastError(), EINTR);
  // An ignored error comes back as its own number, EINTR here and not -1, so the caller can tell
  // which one occurred.
  EXPECT_EQ(FStack->CheckForSocketError(Id_SOCKET_ERROR, {EAGAIN, EINTR}), EINTR);
  // The check reads the last error, so it has to be set right before the call, with no system call
  // in between.
  FStack->WSSetLastError(ECONNRESET);
  try {
    FStack->CheckForSocketError(Id_SOCKET_ERROR, {EINTR});
    FAIL() << "an error outside the ignore list passed";
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(e.LastError(), ECONNRESET);
  }
  FStack->WSSetLastError(EBADF);
  try {
    FStack->CheckForSocketError(Id_SOCKET_ERROR);
    FAIL() << "-1 passed";
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(e.LastError(), EBADF);
    EXPECT_EQ(e.Message(), u"Socket Error # 9\r\nBad file number.");
  }
}

TEST_F(IdStackTest, BindRefusesBadAddressesAndVersions) {
  TFd v4(FStack->NewSocketHandle(Id_SOCK_STREAM, 0, Id_IPv4));
  // Too few pieces and a piece that is no number both end as a conversion error, not a socket
  // error. Extra pieces are accepted, as the port-zero test shows.
  EXPECT_THROW(FStack->Bind(v4.Get(), u"1.2.3", Id_IPv4, 0), EConvertError);
  EXPECT_THROW(FStack->Bind(v4.Get(), u"1.x.3.4", Id_IPv4, 0), EConvertError);
  // A value equal to neither of the two versions the stack handles. Both Bind and NewSocketHandle
  // must refuse it.
  const auto unknown = static_cast<TIdIPVersion>(2);
  try {
    FStack->Bind(v4.Get(), u"", unknown, 0);
    FAIL() << "an unknown version was bound";
  } catch (const EIdIPVersionUnsupported& e) {
    EXPECT_EQ(e.Message(), RSInvalidIPVersion);
  }
  EXPECT_THROW(FStack->NewSocketHandle(Id_SOCK_STREAM, 0, unknown), EIdIPVersionUnsupported);
  // Being able to make an IPv6 socket is enough here. The text has two "::" gaps and is refused as
  // an address, so loopback need not be configured.
  if (FStack->SupportsIPv6()) {
    TFd v6(FStack->NewSocketHandle(Id_SOCK_STREAM, 0, Id_IPv6));
    try {
      FStack->Bind(v6.Get(), u"1::2::3", Id_IPv6, 0);
      FAIL() << "a bad IPv6 text was bound";
    } catch (const EIdInvalidIPv6Address& e) {
      EXPECT_EQ(e.Message(), u"1::2::3 is not a valid IPv6 address");
    }
  }
}

TEST_F(IdStackTest, BindingATakenPortRaisesAddressInUse) {
  std::uint16_t port = 0;
  TFd listener(Listener(Id_IPv4, port));
  TFd second(FStack->NewSocketHandle(Id_SOCK_STREAM, 0, Id_IPv4));
  try {
    // The first socket is listening on this very address and port. On Linux even SO_REUSEADDR does
    // not let a second socket bind there.
    FStack->Bind(second.Get(), u"127.0.0.1", Id_IPv4, port);
    FAIL() << "a taken port was bound";
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(e.LastError(), EADDRINUSE);
    EXPECT_EQ(e.Message(), u"Socket Error # 98\r\nAddress already in use.");
  }
}

TEST_F(IdStackTest, SocketsAreCloseOnExecAndDisconnectEndsTheStream) {
  std::uint16_t port = 0;
  TFd listener(Listener(Id_IPv4, port));
  EXPECT_NE(fcntl(listener.Get(), F_GETFD) & FD_CLOEXEC, 0);
  TFd client(ConnectLoopback(port));
  IdString ip;
  // Kept as a plain number, because Disconnect closes it and a guard would close the same number
  // again at the end.
  const int server = FStack->Accept(listener.Get(), ip, port);
  ASSERT_GE(server, 0);
  FStack->Disconnect(server);
  char byte;
  EXPECT_EQ(recv(client.Get(), &byte, 1, 0), 0) << "the peer sees an orderly end";
  EXPECT_EQ(fcntl(server, F_GETFD), -1) << "the descriptor is closed";
  // The raw calls never raise.
  EXPECT_EQ(GBSDStack()->WSCloseHandle(server), Id_SOCKET_ERROR);
  // The number is already closed, and nothing here opens a descriptor in between that could reuse
  // it, so these calls fail on a dead handle and do not touch a live one.
  EXPECT_EQ(GBSDStack()->WSShutdownSide(server, SHUT_RDWR), Id_SOCKET_ERROR);
  char buffer[4];
  EXPECT_EQ(GBSDStack()->WSReceiveData(server, buffer, sizeof buffer, 0), Id_SOCKET_ERROR);
  // A second Disconnect on the closed descriptor must return without raising.
  FStack->Disconnect(server);
}

TEST_F(IdStackTest, SocketAddressTextsRoundTrip) {
  TIdStackBSDBase* stack = GBSDStack();
  ASSERT_NE(stack, nullptr);
  struct {
    TIdIPVersion Version;
    const char16_t* Text;
    const char16_t* Written;
    std::uint16_t Port;
  } const cases[] = {
      {Id_IPv4, u"10.20.30.40", u"10.20.30.40", 8080},
      // Each piece keeps its low 8 bits.
      {Id_IPv4, u"257.0.0.1", u"1.0.0.1", 1},
      {Id_IPv4, u"", u"0.0.0.0", 65535},
      {Id_IPv6, u"2001:db8::abc:1", u"2001:DB8:0:0:0:0:ABC:1", 443},
      {Id_IPv6, u"::ffff:10.0.0.1", u"0:0:0:0:0:FFFF:A00:1", 80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.Text));
    sockaddr_storage address;
    const socklen_t length = stack->MakeSocketAddress(c.Text, c.Version, c.Port, address);
    // The sizes of the IPv4 and IPv6 address structures on Linux. The kernel is told this length,
    // not that of the larger storage.
    EXPECT_EQ(length, c.Version == Id_IPv4 ? 16u : 28u);
    IdString ip;
    std::uint16_t port = 0;
    TIdIPVersion version = Id_IPv4;
    stack->ReadSocketAddress(address, ip, port, version);
    EXPECT_EQ(ip, c.Written);
    EXPECT_EQ(port, c.Port);
    EXPECT_EQ(version, c.Version);
  }
  sockaddr_storage unix{};
  // A family that is neither IPv4 nor IPv6 has no address text or port to read, so it must raise
  // and not return made-up values.
  unix.ss_family = AF_UNIX;
  IdString ip;
  std::uint16_t port = 0;
  TIdIPVersion version = Id_IPv4;
  EXPECT_THROW(stack->ReadSocketAddress(unix, ip, port, version), EIdIPVersionUnsupported);
}

TEST_F(IdStackTest, IsIPAcceptsOnlyFourDecimalBytes) {
  // This check is stricter than Bind and MakeSocketAddress: 256 is refused where they would keep
  // the low 8 bits, and a fifth piece is refused where Bind ignores it.
  struct {
    const char16_t* Text;
    bool Expected;
  } const cases[] = {
      {u"127.0.0.1", true}, {u"255.255.255.255", true}, {u"0.0.0.0", true},  {u"256.0.0.1", false},
      {u"1.2.3", false},    {u"1.2.3.4.5", false},      {u"a.b.c.d", false}, {u"", false},
      {u"1..2.3", false},   {u"-1.2.3.4", false},
  };
  for (const auto& c : cases) EXPECT_EQ(TIdStack::IsIP(c.Text), c.Expected) << Utf16ToUtf8(c.Text);
}

TEST_F(IdStackTest, ResolveHostShortCutsAddressesAndLocalhost) {
  // The name is matched without regard to case. Address texts need no lookup either, and IPv6 ones
  // come back in the full written form.
  EXPECT_EQ(FStack->ResolveHost(u"LocalHost"), u"127.0.0.1");
  EXPECT_EQ(FStack->ResolveHost(u"10.1.2.3"), u"10.1.2.3");
  EXPECT_EQ(FStack->ResolveHost(u"::1", Id_IPv6), u"0:0:0:0:0:0:0:1");
  EXPECT_EQ(FStack->ResolveHost(u"fe80::A:b", Id_IPv6), u"FE80:0:0:0:0:0:A:B");
  // A name that cannot exist: the resolver's failure arrives as a socket error.
  try {
    // The top-level name "invalid" is reserved and does not exist in public DNS. Two error numbers
    // are accepted below because the outcome depends on the machine's resolver.
    FStack->ResolveHost(u"no-such-host.invalid");
    FAIL() << "an invalid name resolved";
  } catch (const EIdSocketError& e) {
    EXPECT_TRUE(e.LastError() == EHOSTUNREACH || e.LastError() == EAGAIN) << e.LastError();
  }
}

TEST_F(IdStackTest, ByteOrderConversionsGiveNetworkOrder) {
  const std::uint16_t n16 = FStack->HostToNetwork(std::uint16_t{0x1234});
  const std::uint32_t n32 = FStack->HostToNetwork(std::uint32_t{0x01020304});
  const std::uint64_t n64 = FStack->HostToNetwork(std::uint64_t{0x0102030405060708});
  unsigned char bytes[8];
  // The bytes are looked at in memory, since network order means the highest byte first whatever
  // the host's own order: 0x1234 must lie there as 12 34.
  std::memcpy(bytes, &n16, 2);
  EXPECT_EQ(bytes[0], 0x12);
  EXPECT_EQ(bytes[1], 0x34);
  std::memcpy(bytes, &n32, 4);
  EXPECT_EQ(bytes[0], 0x01);
  EXPECT_EQ(bytes[3], 0x04);
  std::memcpy(bytes, &n64, 8);
  // The value was built from the bytes 1 to 8, so the byte at index i must be i + 1.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(bytes[i], i + 1);
  EXPECT_EQ(FStack->NetworkToHost(n16), 0x1234);
  EXPECT_EQ(FStack->NetworkToHost(n32), 0x01020304u);
  EXPECT_EQ(FStack->NetworkToHost(n64), 0x0102030405060708u);

  const TIdIPv6Address words = {0x2001, 0x0DB8, 0, 0, 0, 0, 0xABCD, 1};
  // Each 16-bit word is converted on its own and the words keep their places, so 0x2001 in front
  // becomes the bytes 20 01.
  const TIdIPv6Address network = FStack->HostToNetwork(words);
  std::memcpy(bytes, &network[0], 2);
  EXPECT_EQ(bytes[0], 0x20);
  EXPECT_EQ(bytes[1], 0x01);
  EXPECT_EQ(FStack->NetworkToHost(network), words);
}

TEST_F(IdStackTest, HostNameAndLocalAddresses) {
  char name[256] = {};
  // A name cut to fit may come without a terminator; the zeroed last byte, kept out of the given
  // size, supplies it.
  ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
  EXPECT_EQ(Utf16ToUtf8(FStack->HostName()), name);
  EXPECT_TRUE(GBSDStack()->CheckIPVersionSupport(Id_IPv4));
  EXPECT_EQ(FStack->SupportsIPv6(), GBSDStack()->CheckIPVersionSupport(Id_IPv6));
  std::vector<IdString> addresses;
  try {
    // Keeps its own copy, so it can be compared with the stack's list after a second call. The
    // host name has to resolve for this, which not every machine provides.
    addresses = FStack->LocalAddresses();
  } catch (const EIdSocketError&) {
    GTEST_SKIP() << "the host name does not resolve here";
  }
  ASSERT_FALSE(addresses.empty());
  // IsIP takes nothing but IPv4 text, so an IPv6 address in the list would fail here.
  for (const IdString& address : addresses) EXPECT_TRUE(TIdStack::IsIP(address));
  EXPECT_EQ(FStack->LocalAddress(), addresses.front());
  // The stack's own list is refilled, not appended to.
  EXPECT_EQ(FStack->LocalAddresses().size(), addresses.size());
}

// ---------------------------------------------------------------------------------------------
// Socket lists

class IdSocketListTest : public IdStackTest {};

TEST_F(IdSocketListTest, HoldsAtMost64HandlesAndRefusesBadIndices) {
  auto list = TIdSocketList::CreateSocketList();
  ASSERT_NE(dynamic_cast<TIdSocketListLinux*>(list.get()), nullptr);
  // The numbers 1000 to 1063 need not be open descriptors, because storing and reading handles
  // makes no wait on them.
  for (int i = 0; i < 64; ++i) list->Add(1000 + i);
  EXPECT_EQ(list->Count(), 64);
  try {
    list->Add(2000);
    FAIL() << "a 65th handle was taken";
  } catch (const EIdStackSetSizeExceeded& e) {
    EXPECT_EQ(e.Message(), u"Set Size Exceeded.");
  }
  // The refused handle must not have changed the list: index 63 still holds the last accepted one,
  // 1063.
  EXPECT_EQ(list->Count(), 64);
  EXPECT_EQ(list->Items(63), 1063);
  // Valid indices run from 0 to Count() - 1, so 64 is the first one past the end of a full list.
  for (int bad : {-1, 64}) EXPECT_THROW(list->Items(bad), EIdStackSetSizeExceeded) << bad;
  list->Clear();
  EXPECT_EQ(list->Count(), 0);
  EXPECT_THROW(list->Items(0), EIdStackSetSizeExceeded);
}

TEST_F(IdSocketListTest, RemoveMovesTheLastIntoTheGapAndCloneCopies) {
  auto list = TIdSocketList::CreateSocketList();
  for (int handle : {1, 2, 3, 4}) list->Add(handle);
  // The last handle fills the gap, so 1, 2, 3, 4 becomes 1, 4, 3. Order is not kept, and a loop
  // that removes while counting up must look at the same index again. Removing a handle that is
  // not in the list does nothing.
  list->Remove(2);
  list->Remove(99);
  ASSERT_EQ(list->Count(), 3);
  EXPECT_EQ(list->Items(0), 1);
  EXPECT_EQ(list->Items(1), 4);
  EXPECT_EQ(list->Items(2), 3);
  EXPECT_FALSE(list->ContainsSocket(2));
  EXPECT_TRUE(list->ContainsSocket(4));

  auto copy = list->Clone();
  // The original is emptied before the copy is checked, which shows that the two share no storage.
  list->Clear();
  ASSERT_EQ(copy->Count(), 3);
  EXPECT_EQ(copy->Items(1), 4);
  EXPECT_NE(dynamic_cast<TIdSocketListLinux*>(copy.get()), nullptr);
}

TEST_F(IdSocketListTest, SelectReadWaitsForAConnectingClient) {
  std::uint16_t port = 0;
  TFd listener(Listener(Id_IPv4, port));
  auto list = TIdSocketList::CreateSocketList();
  list->Add(listener.Get());
  // A time-out of 0 looks once and returns; the next call really waits for a while. Both give
  // false because no client has connected yet.
  EXPECT_FALSE(list->SelectRead(0));
  EXPECT_FALSE(list->SelectRead(20));

  // The async policy forces a separate thread. A deferred task would not start until get(), and
  // the client would then connect before any wait had begun.
  auto waiter = std::async(std::launch::async, [&] { return list->SelectRead(IdTimeoutForever); });
  TFd client(ConnectLoopback(port));
  // The time limit turns a wait that does not end into a failure. The future's destructor blocks
  // until the task is done, so returning from here with the waiter still stuck would hang the test
  // run.
  if (waiter.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    shutdown(listener.Get(), SHUT_RDWR);  // lets the waiter go before the test fails
    FAIL() << "the connecting client did not end the wait";
  }
  EXPECT_TRUE(waiter.get());
  EXPECT_EQ(list->Count(), 1) << "the wait does not change the list";
  // Nothing can end a wait without limit on an empty list, so it does not begin.
  EXPECT_FALSE(TIdSocketList::CreateSocketList()->SelectRead(IdTimeoutForever));
}

TEST_F(IdSocketListTest, SelectReadListReportsOnlyTheReadyHandles) {
  std::uint16_t portA = 0;
  std::uint16_t portB = 0;
  TFd a(Listener(Id_IPv4, portA));
  TFd b(Listener(Id_IPv4, portB));
  auto list = TIdSocketList::CreateSocketList();
  list->Add(a.Get());
  list->Add(b.Get());

  std::unique_ptr<TIdSocketList> ready;
  // Nothing is ready, so no result list is made and the pointer stays null. When something is
  // ready, as below, a null pointer is filled with a new list.
  EXPECT_FALSE(list->SelectReadList(ready, 0));
  EXPECT_EQ(ready, nullptr);

  // The connection is never accepted, so b stays readable for both calls that follow.
  TFd client(ConnectLoopback(portB));
  ASSERT_TRUE(list->SelectReadList(ready, IdTimeoutForever));
  ASSERT_NE(ready, nullptr);
  ASSERT_EQ(ready->Count(), 1);
  EXPECT_EQ(ready->Items(0), b.Get());

  // A given list is refilled.
  auto given = TIdSocketList::CreateSocketList();
  // An old handle and one that is not ready: both must be gone afterwards, leaving b alone. The
  // pointer comparison shows that the caller's list was reused and not replaced.
  given->Add(12345);
  given->Add(a.Get());
  TIdSocketList* same = given.get();
  ASSERT_TRUE(list->SelectReadList(given, IdTimeoutForever));
  EXPECT_EQ(given.get(), same);
  ASSERT_EQ(given->Count(), 1);
  EXPECT_EQ(given->Items(0), b.Get());
}

TEST_F(IdSocketListTest, SelectWritesTheReadyHandlesBack) {
  std::uint16_t portA = 0;
  std::uint16_t portB = 0;
  TFd a(Listener(Id_IPv4, portA));
  TFd b(Listener(Id_IPv4, portB));
  TFd client(ConnectLoopback(portB));
  auto reads = TIdSocketList::CreateSocketList();
  reads->Add(a.Get());
  reads->Add(b.Get());
  auto writes = TIdSocketList::CreateSocketList();
  writes->Add(client.Get());
  auto urgent = TIdSocketList::CreateSocketList();
  urgent->Add(client.Get());

  // b has a client waiting, and the client's empty send buffer makes it writable, but no urgent
  // data was sent. So one of two, one of one and none of one remain in the lists.
  ASSERT_TRUE(TIdSocketList::Select(reads.get(), writes.get(), urgent.get(), IdTimeoutForever));
  ASSERT_EQ(reads->Count(), 1);
  EXPECT_EQ(reads->Items(0), b.Get());
  ASSERT_EQ(writes->Count(), 1);
  EXPECT_EQ(writes->Items(0), client.Get());
  EXPECT_EQ(urgent->Count(), 0);

  // Nothing ready within the time-out: every list given comes back empty.
  reads->Clear();
  // Select left b in this list, so it has to be rebuilt before the next wait. Null stands for a
  // set that is not watched.
  reads->Add(a.Get());
  EXPECT_FALSE(TIdSocketList::Select(reads.get(), nullptr, nullptr, 0));
  EXPECT_EQ(reads->Count(), 0);
}

TEST_F(IdSocketListTest, WaitingOnAClosedDescriptorRaises) {
  int closed = -1;
  {
    // The inner block closes the socket but keeps its number. Nothing opens a descriptor before
    // the wait, so the number still refers to no open file and the wait gives EBADF.
    TFd fd(FStack->NewSocketHandle(Id_SOCK_STREAM, 0, Id_IPv4));
    closed = fd.Get();
  }
  auto list = TIdSocketList::CreateSocketList();
  list->Add(closed);
  try {
    list->SelectRead(0);
    FAIL() << "a wait on a closed descriptor succeeded";
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(e.LastError(), EBADF);
  }
}

}  // namespace
}  // namespace quolen
