#include "http/IdHTTPServer.h"

#include "protocols/IdGlobal.h"

namespace quolen {

void TIdHTTPServer::PrepareComponent() {
  TIdCustomTCPServer::PrepareComponent();
  SetDefaultPort(80);
}

bool TIdHTTPServer::ExecuteContext(TIdContext* context) {
  TIdIOHandler* io = context->Connection()->IOHandler();
  io->CheckForDataOnSource(IdTimeoutForever);
  io->InputBuffer()->Clear();
  return context->Connection()->Connected();
}

}  // namespace quolen
