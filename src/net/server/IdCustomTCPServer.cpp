/*
 * Activation binds every socket and then starts one listener thread per binding. On each pass a
 * listener takes a yarn from the scheduler, waits for a client, wraps it in a connection and a
 * context, and starts the yarn; from then on the context calls back into the server's hooks on its
 * own thread. Deactivation runs in the order of dependence: listeners first, so that no new
 * contexts appear, then the contexts, then the scheduler and the I/O handler. The locked context
 * list serves to disconnect connections, while a separate count of live contexts tells when the
 * last one has let go of the server.
 */
#include "net/server/IdCustomTCPServer.h"

#include <vector>

#include "errors/IdException.h"
#include "errors/IdResourceStrings.h"
#include "net/server/IdServerIOHandlerStack.h"
#include "net/server/IdSchedulerOfThreadDefault.h"
#include "net/stack/IdStack.h"
#include "protocols/IdGlobal.h"

namespace quolen {

// ---------------------------------------------------------------------------------------------
// TIdListenerThread

TIdListenerThread::TIdListenerThread(TIdCustomTCPServer* server, TIdSocketHandle* binding)
    : TIdThread(true, true), FBinding(binding), FServer(server) {}

void TIdListenerThread::PrepareRun() {
  TIdThread::PrepareRun();
  if (OnBeforeRun) OnBeforeRun(this);
}

// Also covers a listener that ends by itself, as after an Accept without a result; during
// StopListening the socket has already been closed by the stopping thread.
void TIdListenerThread::AfterRun() {
  TIdThread::AfterRun();
  FBinding->CloseSocket();
}

// Until the yarn starts, the local pointers own what the pass has made, and any exception goes
// through cleanUp. Once it has started, they only let go.
void TIdListenerThread::Run() {
  // The scheduler and the I/O handler stay in place while a listener runs: the scheduler cannot
  // be changed while the server is active, and deactivation stops the listeners first.
  TIdScheduler* scheduler = FServer->Scheduler();
  TIdYarn* yarn = nullptr;
  std::unique_ptr<TIdTCPConnection> connection;
  std::unique_ptr<TIdServerContext> context;
  // Gives back what the pass made before it failed.
  auto cleanUp = [&] {
    // At this stage both the context and the local pointer would free the connection, so the
    // context gives up its claim before it is destroyed.
    if (context) {
      context->SetOwnsConnection(false);
      context.reset();
    }
    connection.reset();
    // A yarn left listed would keep TerminateAllYarns looping, since that returns only when the
    // list is empty.
    if (yarn != nullptr) scheduler->TerminateYarn(yarn);
  };
  try {
    yarn = scheduler->AcquireYarn();
    std::unique_ptr<TIdIOHandler> io(FServer->IOHandler()->Accept(FBinding, this, yarn));
    // No handler means there is nothing more to accept here: the thread's loop is told to stop,
    // and the abort leaves the pass through the silent catch, with neither a report nor a pause.
    if (!io) {
      Stop();
      EAbort::Toss(SOperationAborted);
    }
    connection = MakeComponent<TIdTCPConnection>();
    connection->SetIOHandler(io.get());
    connection->SetManagedIOHandler(true);
    TIdIOHandler* handler = io.release();
    const int maxConnections = FServer->MaxConnections();
    // With MaxConnections 2 and two contexts listed, 2 is not less than 2, so the third client is
    // refused. Zero skips the test.
    if (maxConnections > 0 &&
        !IsCountLessThan(FServer->Contexts(), static_cast<std::size_t>(maxConnections))) {
      FServer->MaxConnectionsReached(handler);
      connection->Disconnect(false);
      // Ends the pass quietly: cleanUp frees the connection and gives the yarn back, and the
      // listener goes on to the next client.
      EAbort::Toss(SOperationAborted);
    }
    context.reset(FServer->ContextClass()(connection.get(), yarn, FServer->Contexts()));
    // Must come before StartYarn, because the new thread may call the linked steps at once.
    FServer->AdoptContext(context.get());
    FServer->NewContextCreated(context.get());
    // The other thread may run, and even destroy, the context before this call returns, so nothing
    // below may look into the context or the connection.
    scheduler->StartYarn(yarn, context.get());
    // The yarn's thread owns the context now, and the context the connection.
    context.release();
    connection.release();
    return;
  } catch (const EAbort&) {
    cleanUp();
    return;
  } catch (const std::exception& error) {
    cleanUp();
    FServer->FireListenException(this, error);
  } catch (...) {
    cleanUp();
    // What was thrown carries no std::exception to pass on, yet the event needs one.
    const Exception standIn(SUnknownException);
    FServer->FireListenException(this, standIn);
  }
  // The next pass may meet the same failure at once (no thread to be had, for one): pause rather
  // than spin and flood OnListenException.
  PauseAfterListenFailure(*this);
}

// ---------------------------------------------------------------------------------------------
// TIdCustomTCPServer

void TIdCustomTCPServer::PrepareComponent() {
  TIdComponent::PrepareComponent();
  FBindings = std::make_unique<TIdSocketHandles>(this);
  FContextClass = [](TIdTCPConnection* connection, TIdYarn* yarn, TIdContextThreadList* list) {
    return new TIdServerContext(connection, yarn, list);
  };
  FListenerThreads = std::make_unique<TIdThreadSafeList<TIdListenerThread>>();
  FContexts = std::make_unique<TIdContextThreadList>();
}

TIdCustomTCPServer::~TIdCustomTCPServer() {
  // An exception leaving a destructor would end the program.
  try {
    SetActive(false);
  } catch (...) {
    // Destruction goes on; the deactivation has done what it could.
  }
  SetIOHandler(nullptr);
  FBindings.reset();
  // Contexts take themselves off this list when they end, so it may go only after the deactivation
  // above has waited for them.
  FContexts.reset();
  FListenerThreads.reset();
}

void TIdCustomTCPServer::Loaded() {
  TIdComponent::Loaded();
  if (FActive.load()) {
    // While loading, SetActive only stored the flag. It is cleared first because SetActive(true)
    // returns at once when the flag is already true.
    FActive = false;
    SetActive(true);
  }
}

void TIdCustomTCPServer::Notification(TComponent* component, TOperation operation) {
  TIdComponent::Notification(component, operation);
  if (operation != opRemove) return;
  // The component is being destroyed elsewhere, so it is forgotten, not deleted. Clearing the
  // implicit flag matters too: left true, it would make a scheduler assigned later from outside
  // look like the server's own and get it deleted on replacement.
  if (component == FScheduler) {
    FScheduler = nullptr;
    FImplicitScheduler = false;
  }
  if (component == FIntercept) FIntercept = nullptr;
  if (component == FIOHandler) {
    FIOHandler = nullptr;
    FImplicitIOHandler = false;
  }
}

void TIdCustomTCPServer::SetActive(bool value) {
  if (value == FActive.load()) return;
  if ((ComponentState() & (csLoading | csDesigning)) != 0) {
    FActive = value;
    return;
  }
  if (value) {
    // A subclass that refuses by throwing does so before any socket or thread exists.
    CheckCanActivate();
    StartServer();
  } else {
    StopServer();
  }
}

void TIdCustomTCPServer::SetBindings(const TIdSocketHandles& value) { FBindings->Assign(value); }

std::uint16_t TIdCustomTCPServer::DefaultPort() const { return FBindings->DefaultPort(); }

void TIdCustomTCPServer::SetDefaultPort(std::uint16_t value) { FBindings->SetDefaultPort(value); }

void TIdCustomTCPServer::SetIntercept(TIdServerIntercept* value) {
  if (value == FIntercept) return;
  if (FIntercept != nullptr) RemoveFreeNotification(FIntercept);
  FIntercept = value;
  if (value != nullptr) FreeNotification(value);
}

void TIdCustomTCPServer::SetIOHandler(TIdServerIOHandler* value) {
  if (value == FIOHandler) return;
  TIdServerIOHandler* old = FIOHandler;
  // The field and the implicit flag are cleared before the delete, so that a removal notice
  // arriving during it finds no match in Notification.
  FIOHandler = nullptr;
  if (old != nullptr) {
    if (FImplicitIOHandler) {
      FImplicitIOHandler = false;
      delete old;
    } else {
      RemoveFreeNotification(old);
    }
  }
  FIOHandler = value;
  if (value != nullptr) {
    FreeNotification(value);
    // Together with the same call in SetScheduler, this gives the handler the current scheduler
    // whichever of the two is assigned first.
    value->SetScheduler(FScheduler);
  }
}

void TIdCustomTCPServer::SetScheduler(TIdScheduler* value) {
  // StartServer and StopServer change the scheduler through here too, which works because FActive
  // becomes true only at the end of a start and false at the beginning of a stop.
  if (FActive.load()) EIdException::Toss(RSCannotChangeSchedulerWhileActive);
  // Freeing an implicit scheduler that is assigned again would leave it dangling.
  if (value == FScheduler) return;
  TIdScheduler* old = FScheduler;
  FScheduler = nullptr;
  if (old != nullptr) {
    if (FImplicitScheduler) {
      FImplicitScheduler = false;
      delete old;
    } else {
      RemoveFreeNotification(old);
    }
  }
  FScheduler = value;
  if (value != nullptr) FreeNotification(value);
  if (FIOHandler != nullptr) FIOHandler->SetScheduler(FScheduler);
}

// ---- activation and deactivation ----

void TIdCustomTCPServer::StartServer() {
  // Bindings added here stay after a stop. The next start uses them again, with the port they were
  // given then, even if DefaultPort has changed since.
  if (FBindings->Count() == 0) {
    FBindings->Add();
    if (GSocketStack()->SupportsIPv6()) FBindings->Add()->SetIPVersion(Id_IPv6);
  }
  if (FIOHandler == nullptr) {
    SetIOHandler(CreateComponent<TIdServerIOHandlerStack>(this));
    FImplicitIOHandler = true;
  }
  FIOHandler->Init();
  if (FScheduler == nullptr) {
    TIdScheduler* scheduler = CreateComponent<TIdSchedulerOfThreadDefault>(this);
    SetScheduler(scheduler);
    scheduler->SetName(Name() + u"Scheduler");
    FImplicitScheduler = true;
  }
  FScheduler->Init();
  // The last stop left this true; without the reset ContextStarting would disconnect each new
  // connection.
  FTerminatingContexts = false;
  try {
    StartListening();
  } catch (...) {
    // The whole deactivation, a subclass's part included, undoes what was done.
    FActive = true;
    try {
      // Gets past SetActive's test for an unchanged value only because FActive was raised just
      // before.
      SetActive(false);
    } catch (...) {
      // The error that stopped the start is the one to report.
    }
    throw;
  }
  FActive = true;
}

void TIdCustomTCPServer::StopServer() {
  FActive = false;
  StopListening();
  try {
    TerminateAllContexts();
  } catch (...) {
    // Freed on failure as well, so that the next start makes a fresh scheduler. An implicit I/O
    // handler, by contrast, is kept between runs.
    if (FImplicitScheduler) SetScheduler(nullptr);
    throw;
  }
  if (FImplicitScheduler) SetScheduler(nullptr);
  if (FIOHandler != nullptr) FIOHandler->Shutdown();
}

void TIdCustomTCPServer::StartListening() {
  TIdThreadListLock<TIdListenerThread> locked(*FListenerThreads);
  std::vector<TIdListenerThread*>& threads = locked.Items();
  // Listeners and bindings match by position: with three bindings and one running listener, only
  // indexes 1 and 2 are bound and started. All are bound before the first one listens, so a port
  // that cannot be had leaves no new listener running.
  const int first = static_cast<int>(threads.size());
  const int count = FBindings->Count();
  int index = first;
  try {
    for (; index < count; ++index) {
      TIdSocketHandle* binding = FBindings->Items(index);
      binding->AllocateSocket(Id_SOCK_STREAM, 0);
      // The option affects the bind, so it has to be set before it.
      if (FReuseSocket != rsFalse) binding->SetSockOpt(Id_SOL_SOCKET, Id_SO_REUSEADDR, 1);
      // The socket already exists but is not yet bound, so a handler can still set options on it.
      FireBeforeBind(binding);
      binding->Bind();
      binding->SetUseNagle(FUseNagle);
    }
  } catch (...) {
    // Only the sockets bound by this call: those before them belong to running listeners.
    for (int i = index - 1; i >= first; --i) FBindings->Items(i)->CloseSocket();
    throw;
  }
  if (first < count) FireAfterBind();
  for (int i = first; i < count; ++i) {
    TIdSocketHandle* binding = FBindings->Items(i);
    binding->Listen(FListenQueue);
    auto thread = std::make_unique<TIdListenerThread>(this, binding);
    try {
      thread->SetName(Name() + u" Listener #" + IntToText(i + 1));
      thread->OnBeforeRun = [this](TIdThread* listener) { FireBeforeListenerRun(listener); };
      thread->SetPriority(tpHighest);
      threads.push_back(thread.get());
    } catch (...) {
      binding->CloseSocket();
      throw;
    }
    // Started only once it is listed, so that StopListening can find every running listener. The
    // list holds bare pointers, and StopListening deletes the threads.
    thread.release()->Start();
  }
}

void TIdCustomTCPServer::StopListening() {
  if (!FListenerThreads) return;
  // The lock is held while waiting for the threads, so code running on a listener thread must not
  // call StartListening or StopListening: each would wait for the other.
  TIdThreadListLock<TIdListenerThread> locked(*FListenerThreads);
  std::vector<TIdListenerThread*>& threads = locked.Items();
  while (!threads.empty()) {
    TIdListenerThread* thread = threads.front();
    // Comes before the socket is closed, so that the awakened thread finds itself terminated and
    // does not begin another pass.
    thread->Terminate();
    // Wakes the thread from its wait on the socket.
    thread->Binding()->CloseSocket();
    thread->TerminateAndWaitFor();
    delete thread;
    threads.erase(threads.begin());
  }
}

void TIdCustomTCPServer::TerminateAllContexts() {
  // Set before the list is locked, so that a context that enters the list after the walk
  // below sees it (ContextStarting) and disconnects itself.
  FTerminatingContexts = true;
  if (FContexts) {
    TIdThreadListLock<TIdContext> locked(*FContexts);
    std::vector<TIdContext*>& contexts = locked.Items();
    // A context leaves this list before it is gone, and needs the lock to do so, so the pointers
    // stay valid during the walk.
    for (std::size_t i = 0; i < contexts.size(); ++i) TerminateContext(contexts[i]);
  }
  if (FScheduler != nullptr) FScheduler->TerminateAllYarns();
  // A thread gives its yarn back before it reports its error and frees its context, both of
  // which still use this server.
  std::unique_lock<std::mutex> lock(FLiveContextsLock);
  // The count is tested before the first wait, so with no live context this returns at once.
  FLiveContextsGone.wait(lock, [this] { return FLiveContexts == 0; });
}

void TIdCustomTCPServer::AdoptContext(TIdServerContext* context) {
  {
    std::lock_guard<std::mutex> guard(FLiveContextsLock);
    ++FLiveContexts;
  }
  context->FServer = this;
  // The steps lead to virtual hooks, so a subclass's overrides take part. Capturing the bare
  // server pointer relies on deactivation waiting until the count of live contexts is zero.
  context->OnBeforeRun = [this](TIdContext* c) { ContextStarting(c); };
  context->OnRun = [this](TIdContext* c) { return ExecuteContext(c); };
  context->OnAfterRun = [this](TIdContext* c) { ContextEnding(c); };
  context->OnException = [this](TIdContext* c, const std::exception& error) {
    FireException(c, error);
  };
}

void TIdCustomTCPServer::ContextFreed() {
  // Notified under the lock: the waiter cannot return, and free the server, before the lock is
  // released, which is the last thing done here.
  std::lock_guard<std::mutex> guard(FLiveContextsLock);
  if (--FLiveContexts == 0) FLiveContextsGone.notify_all();
}

// ---- hooks and events ----

void TIdCustomTCPServer::ContextStarting(TIdContext* context) {
  // The connect event still follows, so OnConnect may receive a connection that is already closed.
  if (FTerminatingContexts.load()) TerminateContext(context);
  FireConnect(context);
}

void TIdCustomTCPServer::ContextEnding(TIdContext* context) { FireDisconnect(context); }

TIdTCPConnection* TIdCustomTCPServer::MakeConnection() {
  return CreateComponent<TIdTCPConnection>(nullptr);
}

bool TIdCustomTCPServer::ExecuteContext(TIdContext* context) {
  if (OnExecute) {
    OnExecute(context);
  } else if (context != nullptr && context->Connection() != nullptr) {
    if (TIdIOHandler* io = context->Connection()->IOHandler()) {
      io->CheckForDataOnSource(IdTimeoutForever);
      io->InputBuffer()->Clear();
    }
  }
  // Asked after the handler has run, so a handler that disconnects makes this its last pass.
  return context != nullptr && context->Connection() != nullptr &&
         context->Connection()->Connected();
}

// Only disconnects; the connection's thread then notices, ends its loop and frees the context.
// Deleting it here would pull it from under that thread.
void TIdCustomTCPServer::TerminateContext(TIdContext* context) {
  if (context->Connection() != nullptr) context->Connection()->Disconnect(false);
}

// Like the other Fire methods, tests the event first, because calling an empty std::function
// throws.
void TIdCustomTCPServer::FireBeforeBind(TIdSocketHandle* handle) {
  if (OnBeforeBind) OnBeforeBind(handle);
}

void TIdCustomTCPServer::FireAfterBind() {
  if (OnAfterBind) OnAfterBind(this);
}

void TIdCustomTCPServer::FireBeforeListenerRun(TIdThread* thread) {
  if (OnBeforeListenerRun) OnBeforeListenerRun(thread);
}

void TIdCustomTCPServer::FireConnect(TIdContext* context) {
  if (OnConnect) OnConnect(context);
}

void TIdCustomTCPServer::FireDisconnect(TIdContext* context) {
  if (OnDisconnect) OnDisconnect(context);
}

void TIdCustomTCPServer::FireException(TIdContext* context, const std::exception& error) {
  if (OnException) OnException(context, error);
}

void TIdCustomTCPServer::FireListenException(TIdListenerThread* thread,
                                             const std::exception& error) {
  if (OnListenException) OnListenException(thread, error);
}

}  // namespace quolen
