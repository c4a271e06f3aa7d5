#include "protocols/IdTicks.h"

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <thread>

namespace quolen {

// ---------------------------------------------------------------------------------------------
// Time and threads

std::uint32_t CurrentTicks() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const std::uint64_t ms = static_cast<std::uint64_t>(now.tv_sec) * 1000u +
                           static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
  return static_cast<std::uint32_t>(ms);
}

std::uint32_t TicksBetween(std::uint32_t oldTicks, std::uint32_t newTicks) {
  if (newTicks >= oldTicks) return newTicks - oldTicks;
  return (std::numeric_limits<std::uint32_t>::max() - oldTicks) + newTicks;
}

void SleepMs(std::uint32_t milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

std::string OSThreadNameText(const IdString& name) {
  std::string utf8 = Utf16ToUtf8(name);
  // The kernel keeps 15 bytes; cut at a character boundary so the name stays valid UTF-8.
  if (utf8.size() > 15) {
    std::size_t cut = 15;
    while (cut > 0 && (static_cast<unsigned char>(utf8[cut]) & 0xC0) == 0x80) --cut;
    utf8.resize(cut);
  }
  return utf8;
}

void SetOSThreadName(const IdString& name) {
  pthread_setname_np(pthread_self(), OSThreadNameText(name).c_str());
}

bool IsMainThread() { return gettid() == getpid(); }

namespace {
std::atomic<std::uint64_t> GNextThreadTag{1};
thread_local std::uint64_t tThreadTag = 0;
}  // namespace

std::uint64_t CallingThreadTag() {
  if (tThreadTag == 0) tThreadTag = GNextThreadTag.fetch_add(1, std::memory_order_relaxed);
  return tThreadTag;
}

void RenewCallingThreadTag() { tThreadTag = 0; }

}  // namespace quolen
