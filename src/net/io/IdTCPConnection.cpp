/*
 * Ties one I/O handler and an optional intercept to a connection and keeps both pointers valid as
 * their objects are replaced or freed. Handlers come and go through SetIOHandler, which the
 * destructor and CreateIOHandler also use: it lets the old one go, then watches the new one, takes
 * its work reports and hands it the intercept. Notification clears the pointers when a component
 * is freed elsewhere. Disconnect closes the handler but leaves it attached.
 */
#include "net/io/IdTCPConnection.h"

#include <exception>
#include <memory>

#include "errors/IdException.h"
#include "errors/IdResourceStrings.h"

namespace quolen {

TIdTCPConnection::~TIdTCPConnection() {
  if (FIOHandler != nullptr) {
    try {
      FIOHandler->Close();
    } catch (...) {
      // A failing intercept must not stop the destruction.
    }
    SetIOHandler(nullptr);
  }
}

void TIdTCPConnection::SetIOHandler(TIdIOHandler* value) {
  if (value == FIOHandler) return;
  if (value != nullptr && FIntercept != nullptr && value->Intercept() != nullptr &&
      value->Intercept() != FIntercept)
    EIdException::Toss(RSInterceptIsDifferent);
  // The fields are emptied before the old handler is freed, so that the removal notice sent by its
  // destructor matches nothing in Notification and no call can reach it through this connection
  // meanwhile.
  TIdIOHandler* old = FIOHandler;
  FIOHandler = nullptr;
  FSocket = nullptr;
  if (old != nullptr) {
    if (FManagedIOHandler) {
      delete old;
    } else {
      old->SetWorkTarget(nullptr);
      RemoveFreeNotification(old);
    }
  }
  FManagedIOHandler = false;
  if (value != nullptr) {
    FreeNotification(value);
    value->SetWorkTarget(this);
    if (FIntercept != nullptr) value->SetIntercept(FIntercept);
    FSocket = dynamic_cast<TIdIOHandlerSocket*>(value);
  }
  FIOHandler = value;
}

TIdConnectionIntercept* TIdTCPConnection::Intercept() const {
  return FIOHandler != nullptr ? FIOHandler->Intercept() : FIntercept;
}

void TIdTCPConnection::SetIntercept(TIdConnectionIntercept* value) {
  if (FIOHandler != nullptr && FIOHandler->Intercept() != nullptr &&
      FIOHandler->Intercept() != value)
    EIdException::Toss(RSInterceptIsDifferent);
  if (value != FIntercept) {
    if (FIntercept != nullptr) RemoveFreeNotification(FIntercept);
    FIntercept = value;
    if (value != nullptr) FreeNotification(value);
  }
  if (FIOHandler != nullptr) FIOHandler->SetIntercept(value);
}

void TIdTCPConnection::Notification(TComponent* component, TOperation operation) {
  TIdComponent::Notification(component, operation);
  if (operation != opRemove) return;
  if (component == FIOHandler) {
    FIOHandler = nullptr;
    // FSocket points to the same object as FIOHandler, so the two are cleared together.
    FSocket = nullptr;
  }
  if (component == FIntercept) FIntercept = nullptr;
}

bool TIdTCPConnection::Connected() { return FIOHandler != nullptr && FIOHandler->Connected(); }

void TIdTCPConnection::Disconnect(bool notifyPeer) {
  std::exception_ptr failure;
  if (notifyPeer) {
    // Asking whether the peer is still there reads what has arrived, which can fail too.
    try {
      if (Connected()) DisconnectNotifyPeer();
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (FIOHandler != nullptr && FIOHandler->Opened()) {
    ReportStatus(hsDisconnecting);
    FIOHandler->Close();
    FireDisconnected();
    ReportStatus(hsDisconnected);
  }
  if (failure) std::rethrow_exception(failure);
}

void TIdTCPConnection::CheckForGracefulDisconnect(bool raiseIfDisconnected) {
  if (FIOHandler != nullptr) {
    FIOHandler->CheckForDisconnect(raiseIfDisconnected, false);
  } else if (raiseIfDisconnected) {
    EIdException::Toss(RSNotConnected);
  }
}

void TIdTCPConnection::CreateIOHandler(TIdIOHandlerClass baseType) {
  if (Connected()) EIdException::Toss(RSIOHandlerCannotChange);
  std::unique_ptr<TIdIOHandler> handler(baseType != nullptr ? TIdIOHandler::MakeIOHandler(baseType)
                                                            : TIdIOHandler::MakeDefaultIOHandler());
  // The unique_ptr keeps the new handler until SetIOHandler has returned; if that raises, the
  // handler is freed here. FManagedIOHandler is set last because SetIOHandler clears it: set any
  // earlier, the mark would be lost and the connection would not free its handler.
  SetIOHandler(handler.get());
  handler.release();
  FManagedIOHandler = true;
}

void TIdTCPConnection::FireDisconnected() {
  if (OnDisconnected) OnDisconnected(this);
}

}  // namespace quolen
