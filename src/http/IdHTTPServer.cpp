#include "http/IdHTTPServer.h"

namespace quolen {

void TIdHTTPServer::PrepareComponent() {
  TIdCustomTCPServer::PrepareComponent();
  SetDefaultPort(80);
}

}  // namespace quolen
