#include "net/io/IdTCPConnection.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../IdNetTestSupport.h"
#include "../server/IdThreadTestSupport.h"
#include "errors/IdException.h"
#include "errors/IdResourceStrings.h"
#include "net/io/IdIOHandlerStack.h"

namespace quolen {
namespace {

// The server side of a loopback connection accepted into a stack handler made without owner,
// and the client's raw socket.
struct TLoopback {
  int Client = -1;
  TIdIOHandlerStack* Handler = nullptr;

  TLoopback() {
    const int listener = RawListener(0);
    Client = ConnectLoopback(LocalPort(listener));
    Handler = CreateComponent<TIdIOHandlerStack>(nullptr);
    Handler->Open();
    Handler->Binding()->Accept(listener);
    close(listener);
  }
  ~TLoopback() {
    if (Client >= 0) close(Client);
  }
};

// A handler without a socket.
class TPlainHandler : public TIdIOHandler {
 public:
  using TIdIOHandler::TIdIOHandler;
  void CheckForDisconnect(bool, bool) override {}

 protected:
  int ReceiveChunk(TIdByteArray&) override { return 0; }
  int SendChunk(const TIdByteArray&, int, int count) override { return count; }
  bool HasSource() const override { return false; }
  int FilterReceiveError(int result) override { return result; }
  [[noreturn]] void RaiseReceiveError(int) override { throw std::runtime_error("receive"); }
};

// Records the removal of the components it watches.
class TWatcher : public TComponent {
 public:
  TWatcher() : TComponent(nullptr) {}
  std::vector<TComponent*> Removed;
  bool Saw(TComponent* component) const {
    for (TComponent* c : Removed)
      if (c == component) return true;
    return false;
  }

 protected:
  void Notification(TComponent* component, TOperation operation) override {
    if (operation == opRemove) Removed.push_back(component);
  }
};

// A connection that says goodbye, or fails to.
class TFarewellConnection : public TIdTCPConnection {
 public:
  using TIdTCPConnection::TIdTCPConnection;
  int Farewells = 0;
  bool Fail = false;
  void DisconnectNotifyPeer() override {
    ++Farewells;
    if (Fail) throw std::runtime_error("farewell failed");
  }
};

// What a connection reports: its status texts and OnDisconnected.
struct TReports {
  std::vector<std::string> Entries;
  void Attach(TIdTCPConnection& connection) {
    connection.OnStatus = [this](TIdComponent*, TIdStatus status, const IdString& text) {
      Entries.push_back(std::to_string(status) + " " + Utf16ToUtf8(text));
    };
    connection.OnDisconnected = [this, &connection](TComponent* sender) {
      Entries.push_back(sender == &connection ? "disconnected" : "disconnected by a stranger");
    };
  }
};

const std::string Disconnecting = std::to_string(hsDisconnecting) + " Disconnecting.";
const std::string Disconnected = std::to_string(hsDisconnected) + " Disconnected.";

TEST(IdTCPConnection, WithoutAHandlerItIsNotConnected) {
  auto connection = MakeComponent<TIdTCPConnection>();
  EXPECT_EQ(connection->IOHandler(), nullptr);
  EXPECT_EQ(connection->Socket(), nullptr);
  EXPECT_FALSE(connection->Connected());
  EXPECT_NO_THROW(connection->CheckForGracefulDisconnect(false));
  try {
    connection->CheckForGracefulDisconnect(true);
    FAIL() << "no error";
  } catch (const EIdException& e) {
    EXPECT_STREQ(e.ClassName(), "EIdException");
    EXPECT_EQ(e.Message(), u"Not Connected");
  }
  TReports reports;
  reports.Attach(*connection);
  connection->Disconnect();
  EXPECT_TRUE(reports.Entries.empty());
}

TEST(IdTCPConnection, DisconnectClosesTheSocketAndReportsOnlyOnce) {
  TLoopback loop;
  auto connection = MakeComponent<TIdTCPConnection>();
  connection->SetIOHandler(loop.Handler);
  connection->SetManagedIOHandler(true);
  EXPECT_EQ(connection->Socket(), loop.Handler);
  EXPECT_TRUE(connection->Connected());
  TReports reports;
  reports.Attach(*connection);

  connection->Disconnect();
  EXPECT_EQ(reports.Entries,
            (std::vector<std::string>{Disconnecting, "disconnected", Disconnected}));
  EXPECT_FALSE(loop.Handler->Opened());
  EXPECT_FALSE(connection->Connected());
  std::string received;
  EXPECT_EQ(ReadToEnd(loop.Client, received), TReadEnd::Eof);

  connection->Disconnect();
  connection->Disconnect(false);
  EXPECT_EQ(reports.Entries.size(), 3u);
}

TEST(IdTCPConnection, ThePeerIsNotifiedOnlyWhenAskedAndWhileConnected) {
  struct Case {
    bool notifyPeer;
    bool peerGone;
    int farewells;
  };
  const Case cases[] = {{true, false, 1}, {false, false, 0}, {true, true, 0}};
  for (const Case& c : cases) {
    TLoopback loop;
    auto connection = MakeComponent<TFarewellConnection>();
    connection->SetIOHandler(loop.Handler);
    connection->SetManagedIOHandler(true);
    if (c.peerGone) {
      close(loop.Client);
      loop.Client = -1;
      // Connected notices the orderly end once it has arrived.
      ASSERT_TRUE(WaitUntil([&] { return !connection->Connected(); }));
    }
    connection->Disconnect(c.notifyPeer);
    EXPECT_EQ(connection->Farewells, c.farewells) << c.notifyPeer << c.peerGone;
  }
}

TEST(IdTCPConnection, AFailedFarewellStillClosesAndIsRaisedAfterwards) {
  TLoopback loop;
  auto connection = MakeComponent<TFarewellConnection>();
  connection->SetIOHandler(loop.Handler);
  connection->SetManagedIOHandler(true);
  connection->Fail = true;
  TReports reports;
  reports.Attach(*connection);
  EXPECT_THROW(connection->Disconnect(), std::runtime_error);
  EXPECT_EQ(reports.Entries,
            (std::vector<std::string>{Disconnecting, "disconnected", Disconnected}));
  EXPECT_FALSE(loop.Handler->Opened());
}

TEST(IdTCPConnection, AHandlerThatClosedItselfOnThePeersEndIsLeftAlone) {
  TLoopback loop;
  auto connection = MakeComponent<TIdTCPConnection>();
  connection->SetIOHandler(loop.Handler);
  connection->SetManagedIOHandler(true);
  // Ended in order by its owner (the peer's end of sending alone leaves it open for a reply).
  loop.Handler->CloseGracefully();
  EXPECT_THROW(loop.Handler->ReadLn(), EIdConnClosedGracefully);
  EXPECT_FALSE(loop.Handler->Opened());

  TReports reports;
  reports.Attach(*connection);
  connection->Disconnect();
  EXPECT_TRUE(reports.Entries.empty());
}

TEST(IdTCPConnection, AManagedHandlerIsFreedWithTheConnectionAnUnmanagedOneSurvives) {
  for (const bool managed : {true, false}) {
    TWatcher watcher;
    TLoopback loop;
    std::unique_ptr<TIdIOHandlerStack> keeper(managed ? nullptr : loop.Handler);
    watcher.FreeNotification(loop.Handler);
    auto connection = MakeComponent<TIdTCPConnection>();
    connection->SetIOHandler(loop.Handler);
    connection->SetManagedIOHandler(managed);
    int begun = 0;
    connection->OnWorkBegin = [&](TIdComponent*, TWorkMode, std::int64_t) { ++begun; };
    loop.Handler->BeginWork(wmRead);
    loop.Handler->EndWork(wmRead);
    EXPECT_EQ(begun, 1);

    connection.reset();
    EXPECT_EQ(watcher.Saw(loop.Handler), managed);
    if (!managed) {
      EXPECT_EQ(loop.Handler->WorkTarget(), nullptr);
      EXPECT_FALSE(loop.Handler->Opened());  // closed by the connection's destruction
    }
  }
}

TEST(IdTCPConnection, ReplacingAManagedHandlerFreesItAndClearsTheFlag) {
  TWatcher watcher;
  auto connection = MakeComponent<TIdTCPConnection>();
  auto* first = CreateComponent<TPlainHandler>(nullptr);
  watcher.FreeNotification(first);
  connection->SetIOHandler(first);
  connection->SetManagedIOHandler(true);
  EXPECT_EQ(connection->Socket(), nullptr);  // not a socket handler

  auto second = MakeComponent<TIdIOHandlerStack>();
  connection->SetIOHandler(second.get());
  EXPECT_TRUE(watcher.Saw(first));
  EXPECT_FALSE(connection->ManagedIOHandler());
  EXPECT_EQ(connection->IOHandler(), second.get());
  EXPECT_EQ(connection->Socket(), second.get());

  // The second handler now reports its work to the connection, with the connection as sender.
  std::vector<std::string> work;
  connection->OnWorkBegin = [&](TIdComponent* sender, TWorkMode mode, std::int64_t max) {
    work.push_back("begin " + std::to_string(mode) + " " + std::to_string(max) +
                   (sender == connection.get() ? "" : " ?"));
  };
  connection->OnWork = [&](TIdComponent*, TWorkMode, std::int64_t count) {
    work.push_back("work " + std::to_string(count));
  };
  connection->OnWorkEnd = [&](TIdComponent*, TWorkMode mode) {
    work.push_back("end " + std::to_string(mode));
  };
  second->BeginWork(wmWrite, 10);
  second->DoWork(wmWrite, 4);
  second->DoWork(wmWrite, 3);
  second->EndWork(wmWrite);
  EXPECT_EQ(work, (std::vector<std::string>{"begin 1 10", "work 4", "work 7", "end 1"}));
  connection->SetIOHandler(nullptr);  // the test frees the second one itself
}

TEST(IdTCPConnection, AHandlerDestroyedElsewhereIsForgotten) {
  auto connection = MakeComponent<TIdTCPConnection>();
  auto handler = MakeComponent<TIdIOHandlerStack>();
  connection->SetIOHandler(handler.get());
  handler.reset();
  EXPECT_EQ(connection->IOHandler(), nullptr);
  EXPECT_EQ(connection->Socket(), nullptr);
  EXPECT_FALSE(connection->Connected());
}

TEST(IdTCPConnection, CreateIOHandlerMakesAManagedHandlerUnlessConnected) {
  auto connection = MakeComponent<TIdTCPConnection>();
  connection->CreateIOHandler();
  EXPECT_NE(dynamic_cast<TIdIOHandlerStack*>(connection->IOHandler()), nullptr);
  EXPECT_TRUE(connection->ManagedIOHandler());
  connection->CreateIOHandler(TIdIOHandlerSocket::ClassType());
  EXPECT_NE(connection->Socket(), nullptr);
  EXPECT_TRUE(connection->ManagedIOHandler());

  TLoopback loop;
  connection->SetIOHandler(loop.Handler);
  connection->SetManagedIOHandler(true);
  try {
    connection->CreateIOHandler();
    FAIL() << "no error";
  } catch (const EIdException& e) {
    EXPECT_EQ(e.Message(), u"Cannot change a connected IOHandler.");
  }
  EXPECT_EQ(connection->IOHandler(), loop.Handler);
}

TEST(IdTCPConnection, AnInterceptMustMatchTheHandlers) {
  auto connection = MakeComponent<TIdTCPConnection>();
  auto mine = MakeComponent<TIdConnectionIntercept>();
  auto theirs = MakeComponent<TIdConnectionIntercept>();
  auto handler = MakeComponent<TIdIOHandlerStack>();
  handler->SetIntercept(theirs.get());

  connection->SetIntercept(mine.get());
  EXPECT_EQ(connection->Intercept(), mine.get());
  try {
    connection->SetIOHandler(handler.get());
    FAIL() << "no error";
  } catch (const EIdException& e) {
    EXPECT_EQ(e.Message(), RSInterceptIsDifferent);
  }
  EXPECT_EQ(connection->IOHandler(), nullptr);

  connection->SetIntercept(nullptr);
  connection->SetIOHandler(handler.get());
  EXPECT_EQ(connection->Intercept(), theirs.get());  // the handler's
  EXPECT_THROW(connection->SetIntercept(mine.get()), EIdException);
  connection->SetIntercept(theirs.get());
  EXPECT_EQ(handler->Intercept(), theirs.get());

  // A handler without intercept takes the connection's.
  auto plain = MakeComponent<TIdIOHandlerStack>();
  connection->SetIOHandler(plain.get());
  EXPECT_EQ(plain->Intercept(), theirs.get());
  connection->SetIOHandler(nullptr);
}

// Server shutdown: another thread disconnects while the connection's thread waits in a read.
TEST(IdTCPConnection, DisconnectFromAnotherThreadWakesABlockedReader) {
  TLoopback loop;
  auto connection = MakeComponent<TIdTCPConnection>();
  connection->SetIOHandler(loop.Handler);
  connection->SetManagedIOHandler(true);

  std::promise<pid_t> reader;
  std::future<std::string> outcome = std::async(std::launch::async, [&] {
    reader.set_value(gettid());
    try {
      connection->IOHandler()->ReadLn();
      return std::string("a line");
    } catch (const EIdException& e) {
      return std::string(e.ClassName());
    }
  });
  ASSERT_TRUE(WaitUntilBlocked(reader.get_future().get()));
  connection->Disconnect(false);
  ASSERT_EQ(outcome.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const std::string error = outcome.get();
  EXPECT_TRUE(error == "EIdConnClosedGracefully" || error == "EIdClosedSocket" ||
              error == "EIdNotConnected")
      << error;
  std::string received;
  EXPECT_EQ(ReadToEnd(loop.Client, received), TReadEnd::Eof);
  EXPECT_FALSE(connection->Connected());
}

// A disconnect on the connection's own thread after a reply, with the client's input read in
// full or left partly unread (a pipelined request, a stray line after a body): Linux answers a
// close with unread input by a reset, which destroys the part of the reply still on its way.
// The client must get every byte and then the orderly end, never a reset.
TEST(IdTCPConnection, ADisconnectOnItsOwnThreadDeliversTheWholeReplyWithoutAReset) {
  struct TCase {
    const char* Name;
    bool ReadAll;
    std::size_t ReplySize;
  };
  const TCase cases[] = {
      {"input unread, small reply", false, 64},
      {"input unread, 8 MiB reply", false, 8u << 20},
      {"input read, small reply", true, 64},
      {"input read, 8 MiB reply", true, 8u << 20},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TLoopback loop;
    auto connection = MakeComponent<TIdTCPConnection>();
    connection->SetIOHandler(loop.Handler);
    connection->SetManagedIOHandler(true);
    TIdIOHandler* io = connection->IOHandler();
    io->SetReadTimeout(20000);

    std::promise<void> firstLineRead;
    struct TClientEnd {
      TReadEnd End;
      int Error;
      std::string Received;
      bool ResetAfterEnd;
    };
    auto client = std::async(std::launch::async, [&, fd = loop.Client] {
      SendText(fd, "GET /first HTTP/1.1\r\n");
      firstLineRead.get_future().wait();
      // Sent once the server has read the first line, so that it stays in the socket when the
      // server does not read it.
      SendText(fd, "GET /second HTTP/1.1\r\n");
      TClientEnd end{TReadEnd::Timeout, 0, {}, false};
      end.End = ReadToEnd(fd, end.Received);
      end.Error = errno;
      // One more line after the end, as a pipelining client may have on its way: a server that
      // closed at once answers it with a reset, one that closes gracefully drops it.
      SendText(fd, "GET /third HTTP/1.1\r\n");
      pollfd hangUp{fd, 0, 0};  // only an error or a hang-up
      end.ResetAfterEnd = poll(&hangUp, 1, 500) > 0;
      shutdown(fd, SHUT_WR);
      return end;
    });
    EXPECT_EQ(io->ReadLn(), u"GET /first HTTP/1.1");
    firstLineRead.set_value();
    if (c.ReadAll) {
      EXPECT_EQ(io->ReadLn(), u"GET /second HTTP/1.1");
    } else {
      // Arrived, and left in the socket.
      ASSERT_TRUE(io->Readable(20000));
    }
    const std::string reply(c.ReplySize, 'r');
    io->Write(TIdByteArray(reply.begin(), reply.end()));
    connection->Disconnect(false);
    EXPECT_FALSE(connection->Connected());

    ASSERT_EQ(client.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const TClientEnd end = client.get();
    EXPECT_EQ(end.End, TReadEnd::Eof)
        << (end.End == TReadEnd::Error ? std::strerror(end.Error) : "timed out");
    EXPECT_EQ(end.Received.size(), reply.size());
    EXPECT_TRUE(end.Received == reply);
    EXPECT_FALSE(end.ResetAfterEnd);
  }
}

// The closes of another thread (a server's shutdown) stay immediate: one that finds the
// connection between operations does not wait for the peer, and one that comes while the
// connection's own thread waits for the peer in a graceful close ends that wait. The graceful
// close is given far longer than the test waits, so only an immediate end passes.
TEST(IdTCPConnection, ACloseFromAnotherThreadIsImmediateAndEndsAGracefulClose) {
  for (const bool ownThreadClosing : {false, true}) {
    SCOPED_TRACE(ownThreadClosing ? "while the own thread closes gracefully"
                                  : "between operations");
    TLoopback loop;
    auto connection = MakeComponent<TIdTCPConnection>();
    connection->SetIOHandler(loop.Handler);
    connection->SetManagedIOHandler(true);
    loop.Handler->SetGracefulCloseTimeout(600000);

    std::promise<pid_t> ownThread;
    std::promise<void> replied;
    auto own = std::async(std::launch::async, [&] {
      ownThread.set_value(gettid());
      connection->IOHandler()->WriteLn(u"reply");
      replied.set_value();
      // The client keeps its connection open, so this waits until another thread closes.
      if (ownThreadClosing) connection->Disconnect(false);
    });
    replied.get_future().wait();
    if (ownThreadClosing) {
      ASSERT_TRUE(WaitUntilBlocked(ownThread.get_future().get()));
    } else {
      ASSERT_EQ(own.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    }
    auto other = std::async(std::launch::async, [&] { connection->IOHandler()->Close(); });
    const bool otherDone = other.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    const bool ownDone = own.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // A close stuck on the peer ends once the peer closes, so that a failure does not hang.
    if (!otherDone || !ownDone) shutdown(loop.Client, SHUT_RDWR);
    EXPECT_TRUE(otherDone) << "the close of another thread waited for the peer";
    EXPECT_TRUE(ownDone) << "the graceful close went on after the close of another thread";
    EXPECT_FALSE(connection->Connected());
    std::string received;
    EXPECT_EQ(ReadToEnd(loop.Client, received), TReadEnd::Eof);
    EXPECT_EQ(received, "reply\r\n");
  }
}

}  // namespace
}  // namespace quolen
