// The HTTP server component that the main window places: the custom HTTP server with its body
// and command events published.
#pragma once

#include "http/IdCustomHTTPServer.h"

namespace quolen {

class TIdHTTPServer : public TIdCustomHTTPServer {
 public:
  explicit TIdHTTPServer(const TIdCreation& creation) : TIdCustomHTTPServer(creation) {}

  using TIdCustomHTTPServer::OnCommandGet;
  using TIdCustomHTTPServer::OnCreatePostStream;
  using TIdCustomHTTPServer::OnDoneWithPostStream;
};

}  // namespace quolen
