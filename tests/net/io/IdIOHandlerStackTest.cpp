#include "net/io/IdIOHandlerStack.h"

#include <netinet/tcp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "../IdCountingSocketList.h"
#include "IOHandlerFixture.h"

namespace quolen {
namespace {

using testing_io::IOHandlerTest;
using testing_io::ThreadId;

TEST(IdIOHandlerSocketTest, Destination) {
  struct TCase {
    std::uint16_t DefaultPort;
    const char16_t* Set;
    const char16_t* Host;
    std::int32_t Port;
    const char16_t* Get;
  };
  const TCase cases[] = {
      {80, u"example.org:8080", u"example.org", 8080, u"example.org:8080"},
      {80, u"example.org:80", u"example.org", 80, u"example.org"},
      {80, u"example.org: 81 ", u"example.org", 81, u"example.org:81"},
      {80, u"example.org:http", u"example.org", 80, u"example.org"},
      {0, u"[::1]:443", u"[::1]", 443, u"[::1]:443"},
      {0, u"host:0", u"host", 0, u"host"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(ToUtf8(c.Set));
    auto io = MakeComponent<TIdIOHandlerStack>();
    io->SetDefaultPort(c.DefaultPort);
    io->SetDestination(c.Set);
    EXPECT_EQ(io->Host(), c.Host);
    EXPECT_EQ(io->Port(), c.Port);
    EXPECT_EQ(io->Destination(), c.Get);
  }
  // A text without a colon changes nothing.
  auto io = MakeComponent<TIdIOHandlerStack>();
  io->SetDestination(u"a:1");
  io->SetDestination(u"nocolon");
  EXPECT_EQ(io->Host(), u"a");
  EXPECT_EQ(io->Port(), 1);
}

TEST(IdIOHandlerSocketTest, OpenGivesAFreshBindingAndConnectingOutIsRefused) {
  auto io = MakeComponent<TIdIOHandlerStack>();
  io->SetBoundPortMin(5000);
  io->SetBoundPortMax(5010);
  io->Open();
  ASSERT_NE(io->Binding(), nullptr);
  EXPECT_FALSE(io->BindingAllocated());
  EXPECT_EQ(io->Binding()->ClientPortMin(), 5000);
  EXPECT_EQ(io->Binding()->ClientPortMax(), 5010);
  EXPECT_TRUE(io->Opened());
  EXPECT_FALSE(io->Connected());
  io->SetUseNagle(false);
  EXPECT_FALSE(io->Binding()->UseNagle());
  io->SetHost(u"localhost");
  io->SetPort(80);
  EXPECT_THROW(io->Open(), EIdNotConnected);
}

TEST_F(IOHandlerTest, AcceptedHandlerKnowsBothEnds) {
  EXPECT_TRUE(IO->Connected());
  EXPECT_TRUE(IO->BindingAllocated());
  EXPECT_EQ(IO->Binding()->IP(), u"127.0.0.1");
  EXPECT_EQ(IO->Binding()->PeerIP(), u"127.0.0.1");
  EXPECT_EQ(IO->Binding()->Port(), Listener->Port());
  EXPECT_NE(IO->Binding()->PeerPort(), 0);
  // The accepted socket keeps the system's options: Nagle on.
  EXPECT_TRUE(IO->UseNagle());
  IO->SetUseNagle(false);
  EXPECT_EQ(IO->Binding()->GetSockOpt(Id_IPPROTO_TCP, Id_TCP_NODELAY), 1);
}

TEST_F(IOHandlerTest, ReadableWaitsAndAClosedSocketRaises) {
  EXPECT_FALSE(IO->Readable(0));
  Send("x");
  EXPECT_TRUE(IO->Readable(5000));
  IO->Close();
  try {
    IO->Readable(0);
    FAIL() << "no error";
  } catch (const EIdConnClosedGracefully& e) {
    EXPECT_EQ(e.Message(), u"Connection Closed Gracefully.");
  }
}

// The peer's orderly end ends the connection for reading; the socket stays open for what is
// still to be written until the handler is closed.
TEST_F(IOHandlerTest, OrderlyCloseIsReportedOnceAndEndsTheConnection) {
  CloseClient();
  EXPECT_FALSE(IO->CheckForDataOnSource(5000));
  EXPECT_FALSE(IO->Connected());
  EXPECT_TRUE(IO->InputEnded());
  EXPECT_TRUE(IO->BindingAllocated());
  EXPECT_THROW(IO->CheckForDisconnect(), EIdConnClosedGracefully);
  IO->CheckForDisconnect(false);
  EXPECT_EQ(DisconnectedReports(), 1);
  IO->Close();
  EXPECT_FALSE(IO->BindingAllocated());
  EXPECT_FALSE(IO->Opened());
  // Reading from an open handler that lost its socket.
  IO->Open();
  EXPECT_THROW(IO->ReadLn(), EIdException);
}

// A receive error of a dropped connection (reset, aborted, shut down, or gone under a send)
// ends the connection, and is raised when nothing is left to read; any other error is raised
// at once and leaves the connection as it was.
TEST_F(IOHandlerTest, AReceiveErrorClosesTheConnectionOnlyWhenItWasDropped) {
  struct TCase {
    int Error;
    bool Dropped;
  };
  const TCase cases[] = {{ECONNRESET, true}, {ECONNABORTED, true}, {ESHUTDOWN, true},
                         {EPIPE, true},      {ETIMEDOUT, false},   {ENOBUFS, false}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::strerror(c.Error));
    EXPECT_EQ(IsConnectionDropped(c.Error), c.Dropped);
  }
  Send("x");  // readable, so that the receive is tried
  for (const int error : {ETIMEDOUT, ECONNRESET}) {
    SCOPED_TRACE(std::strerror(error));
    IO->ReceiveError = error;
    try {
      IO->ReadLn();
      ADD_FAILURE() << "no error";
    } catch (const EIdSocketError& e) {
      EXPECT_EQ(e.LastError(), error);
    }
    EXPECT_EQ(IO->BindingAllocated(), !IsConnectionDropped(error));
  }
}

// The accepted handler's socket waits through a counting list.
class IOHandlerWaitTest : public IOHandlerTest {
 protected:
  void SetUp() override {
    FLists.emplace();
    IOHandlerTest::SetUp();
  }
  void TearDown() override {
    IOHandlerTest::TearDown();
    FLists.reset();
  }

  // Waits, past the handler, until what the client sent (with POLLRDHUP: its end) has reached
  // the handler's socket.
  void AwaitArrival(short events = POLLIN) const {
    pollfd arrival{IO->Binding()->Handle(), events, 0};
    ASSERT_EQ(poll(&arrival, 1, 10000), 1);
  }

 private:
  std::optional<TCountingSocketLists> FLists;
};

// What has arrived is received without a wait, and a look that must not wait makes no wait at
// all; a wait comes only when nothing is there. Once the socket was found empty (a receive got
// less than it asked for) the next read waits first instead of trying a receive in vain: so
// the check for a body after a request costs one wait, as the request loop makes it.
TEST_F(IOHandlerWaitTest, AReceiveWaitsOnlyWhenNothingHasArrived) {
  struct TStep {
    const char* What;
    std::function<void()> Act;
    int Waits;     // waits of the step
    int Receives;  // receives of the step, those that found nothing included
  };
  const TStep steps[] = {
      {"a line that has arrived",
       [&] {
         Send("first\r\n");
         AwaitArrival();
         EXPECT_EQ(IO->ReadLn(), u"first");
       },
       0, 1},
      {"a short wait for more after the socket was emptied",
       [&] { EXPECT_FALSE(IO->CheckForDataOnSource(20)); }, 1, 0},
      {"a look without waiting", [&] { EXPECT_FALSE(IO->CheckForDataOnSource(0)); }, 0, 1},
      {"Connected, which looks without waiting", [&] { EXPECT_TRUE(IO->Connected()); }, 0, 1},
      {"a line that arrives during the wait",
       [&] {
         std::promise<pid_t> tid;
         auto line = std::async(std::launch::async, [&] {
           tid.set_value(ThreadId());
           return IO->ReadLn();
         });
         ASSERT_TRUE(WaitUntilBlocked(tid.get_future().get()));
         Send("second\n");
         ASSERT_EQ(line.wait_for(std::chrono::seconds(10)), std::future_status::ready);
         EXPECT_EQ(line.get(), u"second");
       },
       1, 1},
      // The close that follows the peer's end needs no wait for that end either.
      {"data and the peer's end that arrived meanwhile",
       [&] {
         Send("third\n");
         CloseClient();
         AwaitArrival(POLLRDHUP);
         EXPECT_TRUE(IO->CheckForDataOnSource(0));
         EXPECT_EQ(IO->ReadLn(), u"third");
         EXPECT_FALSE(IO->CheckForDataOnSource(0));
         EXPECT_FALSE(IO->Connected());
       },
       0, 2},
  };
  for (const TStep& step : steps) {
    SCOPED_TRACE(step.What);
    const int waits = TCountingSocketList::Waits;
    const int receives = IO->Receives;
    step.Act();
    EXPECT_EQ(TCountingSocketList::Waits - waits, step.Waits);
    EXPECT_EQ(IO->Receives - receives, step.Receives);
  }
  EXPECT_EQ(DisconnectedReports(), 1);
}

// The reader sees a closed connection: an orderly end, a closed or unconnected handler, or a
// socket error of a dropped connection; never a bad descriptor or any other failure.
TEST_F(IOHandlerTest, CloseFromAnotherThreadWakesABlockedReader) {
  std::promise<pid_t> tid;
  auto reader = std::async(std::launch::async, [&]() -> std::string {
    tid.set_value(ThreadId());
    try {
      IO->ReadLn();
      return "returned";
    } catch (const EIdSocketError& e) {
      return std::string(e.ClassName()) + " " + std::to_string(e.LastError());
    } catch (const EIdException& e) {
      return e.ClassName();
    }
  });
  ASSERT_TRUE(WaitUntilBlocked(tid.get_future().get()));
  IO->Close();
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const std::string error = reader.get();
  std::vector<std::string> allowed = {"EIdConnClosedGracefully", "EIdClosedSocket",
                                      "EIdNotConnected"};
  for (int dropped : {ECONNABORTED, ECONNRESET, ESHUTDOWN, EPIPE})
    allowed.push_back("EIdSocketError " + std::to_string(dropped));
  EXPECT_TRUE(std::find(allowed.begin(), allowed.end(), error) != allowed.end()) << error;
  EXPECT_FALSE(IO->Connected());
}

TEST_F(IOHandlerTest, CloseFromAnotherThreadWhileWritingThroughTheBuffer) {
  std::atomic<bool> started{false};
  auto writer = std::async(std::launch::async, [&]() -> bool {
    try {
      for (int i = 0; i < 1000000; ++i) {
        IO->WriteBufferOpen(64);
        for (int j = 0; j < 20; ++j) IO->WriteLn(u"header line of some length");
        IO->WriteBufferClose();
        started = true;
      }
    } catch (const EIdException&) {
      return true;
    }
    return false;
  });
  while (!started) std::this_thread::yield();
  IO->Close();
  ASSERT_EQ(writer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(writer.get());
}

}  // namespace
}  // namespace quolen
