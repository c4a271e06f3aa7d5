// The HTTP server component that the main window places.
//
// *** BOUNDARY CLASS: the HTTP layer replaces the marked parts. ***
// It is the real TCP server (listening, connection threads, deactivation) with the HTTP
// server's default port. The request loop does not exist yet: OnCommandGet is a placeholder that
// nothing raises, and a connection runs the plain TCP server's run step (without OnExecute it
// waits for what the client sends and drops it, until the client or the server ends the
// connection). When the HTTP layer arrives, this class derives from its
// TIdCustomHTTPServer, and the marked member goes.
#pragma once

#include <functional>

#include "net/server/IdCustomTCPServer.h"

namespace quolen {

class TIdHTTPServer : public TIdCustomTCPServer {
 public:
  explicit TIdHTTPServer(const TIdCreation& creation) : TIdCustomTCPServer(creation) {}

  // PLACEHOLDER SIGNATURE: the real event receives the connection's context, the request and the
  // response (TIdHTTPCommandEvent); those types do not exist yet. Never raised.
  std::function<void()> OnCommandGet;

 protected:
  // DefaultPort 80.
  void PrepareComponent() override;
};

}  // namespace quolen
