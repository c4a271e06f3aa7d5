/*
 * Runs a connection's task through events and keeps it on the context list while it runs.
 * TaskBeforeRun adds the context before its event, and TaskAfterRun removes it after its event, so
 * both handlers find it listed. Release is shared by both destructors and can be repeated.
 */
#include "net/server/IdContext.h"

#include "net/server/IdCustomTCPServer.h"

namespace quolen {

// ---- TIdContext ----

TIdContext::TIdContext(TIdTCPConnection* connection, TIdYarn* yarn, TIdContextThreadList* list)
    : TIdTask(yarn), FContextList(list), FConnection(connection) {}

TIdContext::~TIdContext() { ReleaseListAndConnection(); }

void TIdContext::ReleaseListAndConnection() {
  if (FContextList != nullptr) {
    FContextList->Remove(this);
    FContextList = nullptr;
  }
  if (FOwnsConnection) {
    TIdTCPConnection* connection = FConnection;
    FConnection = nullptr;
    delete connection;
  }
}

TIdSocketHandle* TIdContext::Binding() const {
  if (FConnection == nullptr || FConnection->Socket() == nullptr) return nullptr;
  return FConnection->Socket()->Binding();
}

void TIdContext::TaskBeforeRun() {
  if (FContextList != nullptr) FContextList->Add(this);
  if (OnBeforeRun) OnBeforeRun(this);
}

bool TIdContext::TaskRun() { return OnRun ? OnRun(this) : true; }

void TIdContext::TaskAfterRun() {
  if (OnAfterRun) OnAfterRun(this);
  if (FContextList != nullptr) FContextList->Remove(this);
}

void TIdContext::TaskException(const std::exception& error) {
  if (OnException) OnException(this, error);
}

// ---- TIdServerContext ----

TIdServerContext::~TIdServerContext() {
  TIdCustomTCPServer* server = FServer;
  FServer = nullptr;
  // Done here rather than left to the base destructor, so that the list entry and an owned
  // connection are gone before the server is told. The base destructor's second call then finds
  // nothing to release.
  ReleaseListAndConnection();
  if (server != nullptr) server->ContextFreed();
}

}  // namespace quolen
