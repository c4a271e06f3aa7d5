// The process's one socket stack and its lifetime. Every component of the network family holds
// the stack through a usage count: the first user creates it, the last one frees it.
#pragma once

#include <memory>

#include "net/server/IdThreadSafe.h"

namespace quolen {

class TIdStack {
 public:
  virtual ~TIdStack() = default;
  TIdStack(const TIdStack&) = delete;
  TIdStack& operator=(const TIdStack&) = delete;

  // Registers one more user; the first creates GSocketStack from GSocketStackClass. Raises
  // EIdException "Stack already created." or "Stack Class is undefined." (the count is then
  // unchanged), and passes on any error from creating the stack.
  static void IncUsage();
  // Drops one user (nothing when there is none); the last frees GSocketStack.
  static void DecUsage();

  // The socket operations (Bind, Listen, Accept, Receive, Send, addresses, error translation)
  // are declared here as virtual operations by the socket layer.

 protected:
  TIdStack() = default;
};

// A class reference for the stack: makes a new stack object. May be unset (nullptr).
using TIdStackClass = std::unique_ptr<TIdStack> (*)();

// The class IncUsage instantiates; the operating system's stack unless changed. Set it only
// while no stack exists (module start-up or tests); IncUsage reads it under GSocketStackLock.
extern TIdStackClass GSocketStackClass;

// The process's stack, or nullptr while nobody uses it. Calls without the lock are safe for a
// caller that holds a usage itself or runs for a component that does (a server keeps its usage
// while its threads run): the stack cannot be freed while any usage is held.
TIdStack* GSocketStack() noexcept;

// The number of live users of the stack, read under GSocketStackLock.
int GSocketStackUsers();

// Guards the creation and release of the stack and the user count. Created on first use and
// never freed, so that threads still running at process end can take it.
TIdCriticalSection& GSocketStackLock();

}  // namespace quolen
