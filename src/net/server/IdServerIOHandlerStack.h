// The server's I/O handler over the process's socket stack: every accepted connection gets a
// TIdIOHandlerStack. The server makes one for itself when it is given none.
#pragma once

#include "net/server/IdServerIOHandlerSocket.h"

namespace quolen {

class TIdServerIOHandlerStack : public TIdServerIOHandlerSocket {
 public:
  explicit TIdServerIOHandlerStack(const TIdCreation& creation)
      : TIdServerIOHandlerSocket(creation) {}

  // A TIdIOHandlerStack without owner.
  TIdIOHandler* MakeClientIOHandler(TIdYarn* yarn) override;

 protected:
  void PrepareComponent() override;
};

}  // namespace quolen
