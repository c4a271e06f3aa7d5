// One open connection as the rest of the system sees it: it owns (managed) or refers to one I/O
// handler, shows it as a socket handler, receives the handler's work reports, and performs the
// orderly disconnection with its status reports and OnDisconnected event. The operations of
// line-based command protocols (replies, SendCmd, greetings) are not part of this server.
#pragma once

#include "net/io/IdIOHandler.h"
#include "net/io/IdIOHandlerSocket.h"
#include "net/io/IdIntercept.h"
#include "net/stack/IdComponent.h"

namespace quolen {

// Used by one thread (its context's) at a time, except that another thread may call
// Disconnect while that thread is blocked in a read or write: the handler's Close shuts the
// socket down, which wakes the blocked call, and the next operation finds the socket closed.
class TIdTCPConnection : public TIdComponent {
 public:
  explicit TIdTCPConnection(const TIdCreation& creation) : TIdComponent(creation) {}
  // Closes the handler and lets it go (freeing it when managed).
  ~TIdTCPConnection() override;

  TIdIOHandler* IOHandler() const { return FIOHandler; }
  // Frees a managed current handler (a current one that is not managed is only let go and
  // stops reporting work here); the new one reports its work to this connection. Clears
  // ManagedIOHandler. Raises EIdException when this connection has an intercept and the new
  // handler already has a different one.
  virtual void SetIOHandler(TIdIOHandler* value);
  // The connection frees its handler (when it is replaced or the connection goes).
  bool ManagedIOHandler() const { return FManagedIOHandler; }
  void SetManagedIOHandler(bool value) { FManagedIOHandler = value; }
  // The handler when it is a socket handler, else null.
  TIdIOHandlerSocket* Socket() const { return FSocket; }

  // The handler's intercept when there is a handler, else the connection's own.
  virtual TIdConnectionIntercept* Intercept() const;
  // Referenced, not owned. Raises EIdException when the handler already has a different one.
  virtual void SetIntercept(TIdConnectionIntercept* value);

  // Raised by Disconnect once the handler is closed.
  TNotifyEvent OnDisconnected;

  // False without a handler; else the handler's answer.
  virtual bool Connected();
  // Disconnects notifying the peer.
  void Disconnect() { Disconnect(true); }
  // With notifyPeer and while connected: DisconnectNotifyPeer. Then, also when that failed,
  // for an opened handler: status hsDisconnecting, the handler's Close, OnDisconnected, status
  // hsDisconnected; a failure of the first step is raised after these. A handler that is
  // already closed is left alone, so a second call reports nothing.
  virtual void Disconnect(bool notifyPeer);
  // The farewell of protocols that say goodbye before closing; nothing here.
  virtual void DisconnectNotifyPeer() {}
  // The handler's CheckForDisconnect(raiseIfDisconnected, false); without a handler raises
  // EIdException "Not Connected" when raiseIfDisconnected is set.
  virtual void CheckForGracefulDisconnect(bool raiseIfDisconnected = true);
  // A managed handler of the most recently registered class derived from baseType (null: the
  // default class). Raises EIdException while connected.
  void CreateIOHandler(TIdIOHandlerClass baseType = nullptr);

 protected:
  void Notification(TComponent* component, TOperation operation) override;
  // Raises OnDisconnected.
  virtual void FireDisconnected();

 private:
  TIdConnectionIntercept* FIntercept = nullptr;
  TIdIOHandler* FIOHandler = nullptr;
  bool FManagedIOHandler = false;
  TIdIOHandlerSocket* FSocket = nullptr;
};

}  // namespace quolen
