/*
 * Keeps each thread's one-shot hook that runs before a wait, and does the arithmetic of the locked
 * integer. The hook variables are thread-local, so they need no lock. The integer reads and
 * changes its value between Lock and Unlock, and each change returns the value from before it.
 */
#include "core/IdThreadSafe.h"

namespace quolen {

namespace {
thread_local TIdBeforeWaitHook tBeforeWait = nullptr;
thread_local bool tBeforeWaitGrace = false;
}  // namespace

void SetBeforeWait(TIdBeforeWaitHook hook, bool grace) {
  tBeforeWait = hook;
  tBeforeWaitGrace = grace;
}

TIdBeforeWaitHook BeforeWaitHook() { return tBeforeWait; }

bool TakeBeforeWaitGrace() {
  const bool grace = tBeforeWaitGrace;
  tBeforeWaitGrace = false;
  return grace;
}

void BeforeWait() {
  if (tBeforeWait != nullptr) {
    const TIdBeforeWaitHook hook = tBeforeWait;
    // Unset before the call, so that a wait reached inside the hook does not run it again, and a
    // hook set from inside it is kept.
    tBeforeWait = nullptr;
    hook();
  }
}

namespace {

// Wraps around like the 32-bit register it stands for, instead of signed overflow.
std::int32_t AddWrapping(std::int32_t value, std::int32_t amount) {
  // Unsigned addition wraps modulo 2^32: 2147483647 plus 1 gives -2147483648.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(value) +
                                   static_cast<std::uint32_t>(amount));
}

std::int32_t SubtractWrapping(std::int32_t value, std::int32_t amount) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(value) -
                                   static_cast<std::uint32_t>(amount));
}

}  // namespace

std::int32_t TIdThreadSafeInteger::Value() const {
  Lock();
  std::int32_t value = FValue;
  Unlock();
  return value;
}

void TIdThreadSafeInteger::SetValue(std::int32_t value) {
  Lock();
  FValue = value;
  Unlock();
}

std::int32_t TIdThreadSafeInteger::Increment() { return Increment(1); }

std::int32_t TIdThreadSafeInteger::Increment(std::int32_t amount) {
  Lock();
  std::int32_t before = FValue;
  FValue = AddWrapping(FValue, amount);
  Unlock();
  return before;
}

std::int32_t TIdThreadSafeInteger::Decrement() { return Decrement(1); }

std::int32_t TIdThreadSafeInteger::Decrement(std::int32_t amount) {
  Lock();
  std::int32_t before = FValue;
  FValue = SubtractWrapping(FValue, amount);
  Unlock();
  return before;
}

}  // namespace quolen
