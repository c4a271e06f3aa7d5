#include "net/stack/IdStack.h"

#include <atomic>

#include "errors/IdException.h"
#include "errors/IdResourceStrings.h"
#include "net/stack/IdStackLinux.h"

namespace quolen {

namespace {

// Atomic so that readers outside the lock see a fully made stack; written only under the lock.
std::atomic<TIdStack*> GStack{nullptr};
int GUsers = 0;  // guarded by GSocketStackLock

}  // namespace

TIdStackClass GSocketStackClass = &TIdStackLinux::CreateStack;

TIdCriticalSection& GSocketStackLock() {
  static TIdCriticalSection* lock = new TIdCriticalSection;
  return *lock;
}

TIdStack* GSocketStack() noexcept { return GStack.load(std::memory_order_acquire); }

int GSocketStackUsers() {
  TIdLock guard(GSocketStackLock());
  return GUsers;
}

void TIdStack::IncUsage() {
  TIdLock guard(GSocketStackLock());
  if (GUsers == 0) {
    if (GStack.load(std::memory_order_relaxed) != nullptr)
      EIdException::Toss(RSStackAlreadyCreated);
    if (GSocketStackClass == nullptr) EIdException::Toss(RSStackClassUndefined);
    GStack.store(GSocketStackClass().release(), std::memory_order_release);
  }
  ++GUsers;
}

void TIdStack::DecUsage() {
  TIdLock guard(GSocketStackLock());
  if (GUsers > 0) {
    --GUsers;
    if (GUsers == 0) {
      std::unique_ptr<TIdStack> stack(GStack.exchange(nullptr, std::memory_order_acq_rel));
    }
  }
}

}  // namespace quolen
