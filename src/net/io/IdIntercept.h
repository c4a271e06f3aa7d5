// A filter that sees every byte an I/O handler sends and receives. The server never installs
// one; the handler calls these hooks only while one is set.
#pragma once

#include "net/stack/IdComponent.h"
#include "protocols/IdGlobal.h"

namespace quolen {

class TIdConnectionIntercept : public TIdComponent {
 public:
  using TIdComponent::TIdComponent;

  // The handler is being closed.
  virtual void Disconnect() {}
  // Received bytes before they reach the input buffer; may change them and their number.
  virtual void Receive(TIdByteArray& buffer) { (void)buffer; }
  // Bytes about to be sent; may change them and their number.
  virtual void Send(TIdByteArray& buffer) { (void)buffer; }
};

}  // namespace quolen
