#include "net/io/IdIOHandlerSecure.h"

#include "protocols/IdGlobalProtocols.h"

namespace quolen {

TIdIOHandlerClass TIdIOHandlerSecure::ClassType() {
  static const TIdIOHandlerClassInfo info{u"TIdIOHandlerSecure", TIdIOHandlerStack::ClassType(),
                                          nullptr};
  return &info;
}

std::int64_t TIdIOHandlerSecure::WriteFile(const IdString& file, bool enableTransferFile) {
  if (FPassThrough) return TIdIOHandlerStack::WriteFile(file, enableTransferFile);
  if (FileSizeOf(file) < 0) return 0;
  return TIdIOHandler::WriteFile(file, false);
}

}  // namespace quolen
