/*
 * Makes TIdIOHandlerStack the handler for both accepted and outgoing connections.
 */
#include "net/server/IdServerIOHandlerStack.h"

#include "net/io/IdIOHandlerStack.h"

namespace quolen {

void TIdServerIOHandlerStack::PrepareComponent() {
  TIdServerIOHandlerSocket::PrepareComponent();
  // Set after the base call, which would otherwise overwrite it with TIdIOHandlerSocket.
  FIOHandlerSocketClass = TIdIOHandlerStack::ClassType();
}

TIdIOHandler* TIdServerIOHandlerStack::MakeClientIOHandler(TIdYarn*) {
  return CreateComponent<TIdIOHandlerStack>(nullptr);
}

}  // namespace quolen
