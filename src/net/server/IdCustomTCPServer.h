// The listening TCP server: when active it binds its bindings, runs one listener thread per
// binding, and gives every accepted connection a connection object, a context and a thread of
// its own, on which ExecuteContext runs again and again until the connection ends. Deactivation
// stops the listeners, disconnects every open connection and waits until every connection
// thread is done with the server.
//
// For subclasses (the HTTP server): override PrepareComponent, SetActive (run your own part,
// then this one), FireConnect and ExecuteContext. A subclass whose SetActive override must run
// on destruction calls SetActive(false) in its own destructor, since this class's destructor can
// only reach its own SetActive.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

#include "net/server/IdServerIOHandler.h"
#include "net/io/IdTCPConnection.h"
#include "net/stack/IdComponent.h"
#include "net/server/IdContext.h"
#include "net/server/IdScheduler.h"
#include "net/server/IdThread.h"
#include "core/IdThreadSafe.h"
#include "net/stack/IdSocketHandle.h"

namespace quolen {

class TIdCustomTCPServer;
class TIdListenerThread;

// A data filter for the server's connections. No behaviour is attached yet: the server only
// keeps the reference (with free notification).
class TIdServerIntercept : public TIdBaseComponent {
 public:
  using TIdBaseComponent::TIdBaseComponent;
};

using TIdServerThreadEvent = std::function<void(TIdContext* context)>;
using TIdServerThreadExceptionEvent =
    std::function<void(TIdContext* context, const std::exception& error)>;
using TIdListenExceptionEvent =
    std::function<void(TIdListenerThread* thread, const std::exception& error)>;
using TIdSocketHandleEvent = std::function<void(TIdSocketHandle* handle)>;

// Accepts the connections of one binding. Created suspended, in loop mode, without a name.
class TIdListenerThread : public TIdThread {
 public:
  TIdListenerThread(TIdCustomTCPServer* server, TIdSocketHandle* binding);

  TIdSocketHandle* Binding() const { return FBinding; }
  TIdCustomTCPServer* Server() const { return FServer; }

  // Called on this thread before it starts accepting.
  TIdNotifyThreadEvent OnBeforeRun;

 protected:
  // The base step, then OnBeforeRun.
  void PrepareRun() override;
  // The base step, then closes the binding's socket.
  void AfterRun() override;
  // One pass: a spare thread from the scheduler, one accepted connection, its context, and its
  // thread started. Errors end the pass only; they are reported through the server's
  // OnListenException (the silent abort is not), and a short pause follows each report.
  void Run() override;

 private:
  TIdSocketHandle* FBinding;
  TIdCustomTCPServer* FServer;
};

class TIdCustomTCPServer : public TIdComponent {
 public:
  explicit TIdCustomTCPServer(const TIdCreation& creation) : TIdComponent(creation) {}
  // Deactivates, lets the I/O handler go (freeing it when implicit), frees the bindings.
  ~TIdCustomTCPServer() override;

  // --- Properties (changed on one thread at a time, in this program the main thread)
  bool Active() const { return FActive.load(); }
  // True: CheckCanActivate, then StartServer; false: StopServer. Setting the value the server
  // already has does nothing; while loading or designing only the value is stored.
  virtual void SetActive(bool value);
  // The listening sockets; owned.
  TIdSocketHandles* Bindings() const { return FBindings.get(); }
  // Copies the list's items into Bindings.
  virtual void SetBindings(const TIdSocketHandles& value);
  // The port of bindings created from now on; existing ones keep theirs.
  std::uint16_t DefaultPort() const;
  virtual void SetDefaultPort(std::uint16_t value);
  TIdServerIntercept* Intercept() const { return FIntercept; }
  virtual void SetIntercept(TIdServerIntercept* value);
  TIdServerIOHandler* IOHandler() const { return FIOHandler; }
  // An implicit handler that is replaced is freed; one assigned from outside is referenced.
  virtual void SetIOHandler(TIdServerIOHandler* value);
  // The backlog passed to listen; default 15.
  int ListenQueue() const { return FListenQueue; }
  void SetListenQueue(int value) { FListenQueue = value; }
  // Most connections at once; 0 = no limit. One beyond it is closed at once, nothing sent.
  int MaxConnections() const { return FMaxConnections; }
  void SetMaxConnections(int value) { FMaxConnections = value; }
  // rsOSDependent sets the reuse-address option on listening sockets on Linux, like rsTrue:
  // connections are closed before their listener, so without it a restart within a minute
  // would find the port taken by sockets in TIME_WAIT.
  TIdReuseSocket ReuseSocket() const { return FReuseSocket; }
  void SetReuseSocket(TIdReuseSocket value) { FReuseSocket = value; }
  // Nagle's algorithm stays on for the listening sockets; default true.
  bool UseNagle() const { return FUseNagle; }
  void SetUseNagle(bool value) { FUseNagle = value; }
  // Kept for stored forms; no operation reads it (deactivation waits without a limit).
  int TerminateWaitTime() const { return FTerminateWaitTime; }
  void SetTerminateWaitTime(int value) { FTerminateWaitTime = value; }
  TIdScheduler* Scheduler() const { return FScheduler; }
  // Raises EIdException while active. An implicit scheduler that is replaced is freed.
  virtual void SetScheduler(TIdScheduler* value);
  // The running connections (locked list).
  TIdContextThreadList* Contexts() const { return FContexts.get(); }
  // Makes the contexts; by default TIdServerContext.
  const TIdServerContextClass& ContextClass() const { return FContextClass; }
  void SetContextClass(TIdServerContextClass value) { FContextClass = std::move(value); }
  // The I/O handler, or the scheduler, was made by the server and is freed by it.
  bool ImplicitIOHandler() const { return FImplicitIOHandler; }
  bool ImplicitScheduler() const { return FImplicitScheduler; }

  // --- Events. OnBeforeBind and OnAfterBind run on the activating thread, OnBeforeListenerRun
  // and OnListenException on listener threads, the others on connection threads.
  TIdServerThreadEvent OnConnect;
  TIdServerThreadEvent OnDisconnect;
  // One pass of a connection's work; the pass repeats while the connection is connected.
  TIdServerThreadEvent OnExecute;
  // An error that ended a connection thread; comes after OnDisconnect.
  TIdServerThreadExceptionEvent OnException;
  TIdListenExceptionEvent OnListenException;
  TIdSocketHandleEvent OnBeforeBind;
  // Sender: the server.
  TNotifyEvent OnAfterBind;
  TIdNotifyThreadEvent OnBeforeListenerRun;

  // Binds and starts listeners for the bindings that have none yet. A failed bind closes the
  // sockets of the bindings before it and passes the error on.
  void StartListening();
  // Stops every listener thread and waits for each.
  void StopListening();

  // A server stored as active starts once loading has ended.
  void Loaded() override;

 protected:
  void PrepareComponent() override;
  void Notification(TComponent* component, TOperation operation) override;

  // Hooks for subclasses; empty here.
  virtual void CheckCanActivate() {}
  virtual void NewContextCreated(TIdContext* context) { (void)context; }
  // A connection beyond MaxConnections was accepted into this handler; it is closed next.
  virtual void MaxConnectionsReached(TIdIOHandler* ioHandler) { (void)ioHandler; }

  // The context's before step, on its thread: FireConnect. A context that enters the list only
  // after deactivation has disconnected the listed ones is disconnected here, so that no
  // connection is left waiting on a peer while the server waits for it.
  virtual void ContextStarting(TIdContext* context);
  // The context's after step: FireDisconnect.
  virtual void ContextEnding(TIdContext* context);
  // A new connection without owner (the listener makes its connections directly).
  virtual TIdTCPConnection* MakeConnection();
  virtual void FireBeforeBind(TIdSocketHandle* handle);
  virtual void FireAfterBind();
  virtual void FireBeforeListenerRun(TIdThread* thread);
  virtual void FireConnect(TIdContext* context);
  virtual void FireDisconnect(TIdContext* context);
  // The context's error step.
  virtual void FireException(TIdContext* context, const std::exception& error);
  // The context's run step: OnExecute, then whether the connection is still connected (false
  // without a context or a connection). Without OnExecute nothing would read what the client
  // sends: the step then waits for input without limit (the client's end or the server's
  // shutdown also end the wait) and drops what arrived, so an open connection costs no
  // processor time and its input no memory.
  virtual bool ExecuteContext(TIdContext* context);
  virtual void FireListenException(TIdListenerThread* thread, const std::exception& error);
  // Disconnects the context's connection without notifying the peer; called from the
  // deactivating thread while the connection thread may be blocked in a read.
  virtual void TerminateContext(TIdContext* context);

  // Default bindings when there are none (IPv4 any-address and, where the stack supports it,
  // IPv6 any-address, both on DefaultPort), the implicit I/O handler and scheduler, then
  // StartListening; a failure deactivates completely (SetActive(false)) and passes on.
  virtual void StartServer();
  // Stops the listeners, terminates every context and waits for all of them, frees an
  // implicit scheduler, shuts the I/O handler down.
  virtual void StopServer();
  // Disconnects every listed connection, waits until the scheduler's threads are done (testing
  // every 500 ms, no time limit) and then until every context made is destroyed.
  void TerminateAllContexts();

 private:
  friend class TIdListenerThread;
  friend class TIdServerContext;

  // Gives the context its server and links its steps; counted until ContextFreed.
  void AdoptContext(TIdServerContext* context);
  void ContextFreed();

  std::atomic<bool> FActive{false};
  TIdScheduler* FScheduler = nullptr;
  std::unique_ptr<TIdSocketHandles> FBindings;
  TIdServerContextClass FContextClass;
  bool FImplicitScheduler = false;
  bool FImplicitIOHandler = false;
  TIdServerIntercept* FIntercept = nullptr;
  TIdServerIOHandler* FIOHandler = nullptr;
  std::unique_ptr<TIdThreadSafeList<TIdListenerThread>> FListenerThreads;
  int FListenQueue = 15;
  int FMaxConnections = 0;
  TIdReuseSocket FReuseSocket = rsOSDependent;
  int FTerminateWaitTime = 5000;
  std::unique_ptr<TIdContextThreadList> FContexts;
  bool FUseNagle = true;

  // Set while deactivation terminates the contexts; read by connection threads.
  std::atomic<bool> FTerminatingContexts{false};
  // Contexts made and not yet destroyed.
  std::mutex FLiveContextsLock;
  std::condition_variable FLiveContextsGone;
  int FLiveContexts = 0;  // guarded by FLiveContextsLock
};

}  // namespace quolen
