#include "http/IdHTTPServer.h"

namespace quolen {

void TIdHTTPServer::SetActive(bool value) { FActive = value; }

}  // namespace quolen
