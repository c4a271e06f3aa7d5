/*
 * Checks over real loopback sockets how a queued connection becomes an IO handler, and without
 * sockets which handler classes the server handlers make. In the accept tests a TListening binds
 * and listens, a TAcceptThread calls Accept on it, and a plain client descriptor connects from the
 * test's thread. The handler is read from the thread's Result only after WaitFor, because Result
 * is written on the accept thread without a lock.
 */
#include "net/server/IdServerIOHandler.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "../IdCountingSocketList.h"
#include "../IdNetTestSupport.h"
#include "net/io/IdIOHandlerStack.h"
#include "net/server/IdServerIOHandlerStack.h"
#include "net/server/IdSchedulerOfThreadDefault.h"

namespace quolen {
namespace {

// Runs one Accept on its own thread, as a listener does.
class TAcceptThread : public TIdThread {
 public:
  // Made suspended and in single mode, so nothing is accepted before Start. The handler and the
  // listening handle are only referenced and must outlive the thread.
  TAcceptThread(TIdServerIOHandler& handler, TIdSocketHandle& listening)
      : TIdThread(true, false), FHandler(handler), FListening(listening) {}
  std::unique_ptr<TIdIOHandler> Result;
  // Set just before Accept is called, so true means the thread is about to accept, not that it is
  // already waiting.
  std::atomic<bool> Accepting{false};

 protected:
  void Run() override {
    Accepting = true;
    // Passing this thread lets Accept notice its termination; a null answer leaves Result empty.
    Result.reset(FHandler.Accept(&FListening, this, nullptr));
    // Single mode begins a new phase until the thread is terminated, so without Stop a second
    // Accept would follow and WaitFor would hang.
    Stop();
  }

 private:
  TIdServerIOHandler& FHandler;
  TIdSocketHandle& FListening;
};

// A stand-alone listening handle on the loopback address.
struct TListening {
  TIdSocketHandle Handle;
  TListening() {
    Handle.SetIP(u"127.0.0.1");
    Handle.AllocateSocket();
    // No port is chosen here; the tests ask Handle.Port() where to connect.
    Handle.Bind();
    Handle.Listen(5);
  }
};

TEST(IdServerIOHandler, TheBaseAcceptsNothingAndTheStackMakesStackHandlers) {
  auto base = MakeComponent<TIdServerIOHandler>();
  EXPECT_EQ(base->Accept(nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(base->MakeClientIOHandler(nullptr), nullptr);

  auto socket = MakeComponent<TIdServerIOHandlerSocket>();
  EXPECT_EQ(socket->IOHandlerSocketClass(), TIdIOHandlerSocket::ClassType());
  auto stack = MakeComponent<TIdServerIOHandlerStack>();
  EXPECT_EQ(stack->IOHandlerSocketClass(), TIdIOHandlerStack::ClassType());
  std::unique_ptr<TIdIOHandler> client(stack->MakeClientIOHandler(nullptr));
  EXPECT_NE(dynamic_cast<TIdIOHandlerStack*>(client.get()), nullptr);
  // Without an owner, the unique_ptr alone frees the handler.
  EXPECT_EQ(client->Owner(), nullptr);
}

TEST(IdServerIOHandler, AcceptGivesAnOpenedHandlerWithThePeersAddress) {
  auto stack = MakeComponent<TIdServerIOHandlerStack>();
  TListening listening;
  TAcceptThread thread(*stack, listening.Handle);
  thread.Start();
  const int client = ConnectLoopback(listening.Handle.Port());
  ASSERT_GE(client, 0);
  thread.WaitFor();
  auto* accepted = dynamic_cast<TIdIOHandlerStack*>(thread.Result.get());
  ASSERT_NE(accepted, nullptr);
  EXPECT_TRUE(accepted->Opened());
  EXPECT_TRUE(accepted->BindingAllocated());
  EXPECT_EQ(accepted->Binding()->PeerIP(), u"127.0.0.1");
  // The peer's port equals the client's local port, which ties the handler to this very
  // connection.
  EXPECT_EQ(accepted->Binding()->PeerPort(), LocalPort(client));
  EXPECT_EQ(accepted->Binding()->Port(), listening.Handle.Port());
  accepted->WriteLn(u"hello");
  std::string received;
  // Closing comes before the read, since ReadToEnd needs the end of the stream to answer Eof; the
  // text written earlier must still arrive, with CR LF added.
  accepted->Close();
  EXPECT_EQ(ReadToEnd(client, received), TReadEnd::Eof);
  EXPECT_EQ(received, "hello\r\n");
  close(client);
}

// A connection that is waiting already is taken without a wait; one that comes later is
// taken after the wait that it ends.
TEST(IdServerIOHandler, AWaitingConnectionIsAcceptedWithoutAWait) {
  for (const bool waitingBefore : {true, false}) {
    SCOPED_TRACE(waitingBefore ? "waiting before" : "arriving later");
    TCountingSocketLists lists;
    auto stack = MakeComponent<TIdServerIOHandlerStack>();
    TListening listening;
    int client = -1;
    if (waitingBefore) {
      client = ConnectLoopback(listening.Handle.Port());
      ASSERT_TRUE(listening.Handle.Readable(10000));  // queued for the accept
      // Reset after the readiness check, so that only waits made by the accept itself are counted.
      TCountingSocketList::Waits = 0;
    }
    TAcceptThread thread(*stack, listening.Handle);
    thread.Start();
    if (!waitingBefore) {
      // Connecting only once a wait is counted proves that Accept found the queue empty first; the
      // loop gives up after 10000 sleeps of 1 ms.
      for (int i = 0; i < 10000 && TCountingSocketList::Waits == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      EXPECT_GT(TCountingSocketList::Waits, 0) << "the listener never waited";
      client = ConnectLoopback(listening.Handle.Port());
    }
    if (client < 0) thread.Terminate();  // ends the accept at its next wait
    thread.WaitFor();
    // Checked after the join, so a failed connect does not leave the test while the thread is
    // still in Accept.
    ASSERT_GE(client, 0);
    auto* accepted = dynamic_cast<TIdIOHandlerStack*>(thread.Result.get());
    ASSERT_NE(accepted, nullptr);
    EXPECT_EQ(accepted->Binding()->PeerPort(), LocalPort(client));
    if (waitingBefore) {
      EXPECT_EQ(TCountingSocketList::Waits, 0);
    }
    thread.Result.reset();
    close(client);
  }
}

TEST(IdServerIOHandler, AStoppedListenerGetsNoHandler) {
  auto stack = MakeComponent<TIdServerIOHandlerStack>();
  TListening listening;
  TAcceptThread thread(*stack, listening.Handle);
  thread.Start();
  while (!thread.Accepting) std::this_thread::yield();
  thread.Terminate();  // noticed at the end of the current 250 ms wait at the latest
  thread.WaitFor();
  // No client connected, so only the termination can have ended Accept.
  EXPECT_EQ(thread.Result, nullptr);
}

TEST(IdServerIOHandler, TheSchedulerIsForgottenWhenItIsFreed) {
  auto stack = MakeComponent<TIdServerIOHandlerStack>();
  auto scheduler = MakeComponent<TIdSchedulerOfThreadDefault>();
  stack->SetScheduler(scheduler.get());
  EXPECT_EQ(stack->Scheduler(), scheduler.get());
  // Freed while the stack still refers to it; a pointer kept past this would dangle.
  scheduler.reset();
  EXPECT_EQ(stack->Scheduler(), nullptr);
}

}  // namespace
}  // namespace quolen
