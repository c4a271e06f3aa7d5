// The context: the task that stands for one accepted connection. It holds the connection,
// enters the server's list of running connections while it runs, and hands each of its steps to
// a handler that the server links in. Every server event receives it as the handle of the
// connection it is about.
#pragma once

#include <exception>
#include <functional>

#include "net/io/IdTCPConnection.h"
#include "net/server/IdTask.h"
#include "core/IdThreadSafe.h"
#include "net/stack/IdSocketHandle.h"

namespace quolen {

class TIdContext;
class TIdCustomTCPServer;

// The server's list of running connections (not owning them).
using TIdContextThreadList = TIdThreadSafeList<TIdContext>;

using TIdContextRun = std::function<bool(TIdContext* context)>;
using TIdContextEvent = std::function<void(TIdContext* context)>;
using TIdContextExceptionEvent =
    std::function<void(TIdContext* context, const std::exception& error)>;

// Used by its connection's thread, except that the listener makes it before that thread starts
// and the server's deactivation disconnects its connection while holding the list's lock.
class TIdContext : public TIdTask {
 public:
  // Owns the connection from now on; does not enter the list yet.
  TIdContext(TIdTCPConnection* connection, TIdYarn* yarn, TIdContextThreadList* list = nullptr);
  // Leaves the list (when listed) and frees an owned connection.
  ~TIdContext() override;

  // The socket of the connection's socket handler; null without one.
  TIdSocketHandle* Binding() const;
  TIdTCPConnection* Connection() const { return FConnection; }
  // Whether destroying the context frees the connection; true at creation.
  bool OwnsConnection() const { return FOwnsConnection; }
  void SetOwnsConnection(bool value) { FOwnsConnection = value; }
  // Forgets the list: from then on the context neither enters nor leaves it.
  void RemoveFromList() { FContextList = nullptr; }

  // The run step's handler; without one the step answers true.
  TIdContextRun OnRun;
  TIdContextEvent OnBeforeRun;
  TIdContextEvent OnAfterRun;
  TIdContextExceptionEvent OnException;

 protected:
  // Enters the list, then OnBeforeRun.
  void TaskBeforeRun() override;
  bool TaskRun() override;
  // OnAfterRun, then leaves the list.
  void TaskAfterRun() override;
  void TaskException(const std::exception& error) override;
  // The destructor's work, for a subclass that must act once it is done: leaves the list and
  // frees an owned connection. Does nothing the second time.
  void ReleaseListAndConnection();

 private:
  TIdContextThreadList* FContextList;
  TIdTCPConnection* FConnection;
  bool FOwnsConnection = true;
};

// The context of the TCP server's connections; the server sets Server right after making it.
class TIdServerContext : public TIdContext {
 public:
  using TIdContext::TIdContext;
  // Tells the server, as the very last thing that concerns it, that the context is gone (it
  // waits for this when it deactivates, so that no context outlives the server's lists).
  ~TIdServerContext() override;

  TIdCustomTCPServer* Server() const { return FServer; }

 private:
  friend class TIdCustomTCPServer;

  TIdCustomTCPServer* FServer = nullptr;
};

// Makes the server's contexts: connection, yarn and list as for the constructor.
using TIdServerContextClass = std::function<TIdServerContext*(
    TIdTCPConnection* connection, TIdYarn* yarn, TIdContextThreadList* list)>;

}  // namespace quolen
