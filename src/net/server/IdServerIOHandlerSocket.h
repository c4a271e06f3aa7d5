// The server's I/O handler over sockets: accepts a waiting connection into a new socket I/O
// handler of a chosen class.
#pragma once

#include "net/io/IdIOHandlerSocket.h"
#include "net/server/IdServerIOHandler.h"

namespace quolen {

class TIdServerIOHandlerSocket : public TIdServerIOHandler {
 public:
  explicit TIdServerIOHandlerSocket(const TIdCreation& creation) : TIdServerIOHandler(creation) {}

  // The class of the accepted connections' handlers; it must derive from TIdIOHandlerSocket.
  TIdIOHandlerClass IOHandlerSocketClass() const { return FIOHandlerSocketClass; }
  void SetIOHandlerSocketClass(TIdIOHandlerClass value) { FIOHandlerSocketClass = value; }

  // Makes and opens a handler of IOHandlerSocketClass, then, while the listener thread is not
  // stopped, takes a connection that is waiting on the listening binding, or waits for one in
  // slices of 250 ms when none is. A connection that the binding accepts is returned (after the
  // handler's AfterAccept); a failed accept (the peer went away meanwhile) is passed over.
  // While accepting fails for want of descriptors, memory or buffers the waiting connection
  // stays queued, so the loop pauses after such a failure rather than spinning until the
  // shortage ends. A stopped thread gives null. Errors of the wait or the
  // accept free the handler and pass on.
  TIdIOHandler* Accept(TIdSocketHandle* listening, TIdThread* listenerThread,
                       TIdYarn* yarn) override;

 protected:
  void PrepareComponent() override;

  TIdIOHandlerClass FIOHandlerSocketClass = nullptr;
};

}  // namespace quolen
