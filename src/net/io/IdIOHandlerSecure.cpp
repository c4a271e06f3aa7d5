/*
 * Gives the secure handler an abstract class reference and restricts its file sending.
 */
#include "net/io/IdIOHandlerSecure.h"

namespace quolen {

TIdIOHandlerClass TIdIOHandlerSecure::ClassType() {
  // With a null Make, Create raises EAbstractError.
  static const TIdIOHandlerClassInfo info{u"TIdIOHandlerSecure", TIdIOHandlerStack::ClassType(),
                                          nullptr};
  return &info;
}

std::int64_t TIdIOHandlerSecure::WriteFile(const IdString& file, bool enableTransferFile) {
  // Unless FPassThrough is set, a caller's true goes down as false.
  return TIdIOHandlerStack::WriteFile(file, enableTransferFile && FPassThrough);
}

}  // namespace quolen
