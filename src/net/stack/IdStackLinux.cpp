#include "net/stack/IdStackLinux.h"

namespace quolen {

std::unique_ptr<TIdStack> TIdStackLinux::CreateStack() { return std::make_unique<TIdStackLinux>(); }

}  // namespace quolen
