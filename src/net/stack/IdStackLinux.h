// The operating system's socket stack on Linux: the default GSocketStackClass.
#pragma once

#include <memory>

#include "net/stack/IdStack.h"

namespace quolen {

// Linux needs no start-up of a socket library, so creating the stack cannot fail.
class TIdStackLinux : public TIdStack {
 public:
  // The class reference stored in GSocketStackClass.
  static std::unique_ptr<TIdStack> CreateStack();

  // The raw socket calls of the BSD layer are supplied here.
};

}  // namespace quolen
