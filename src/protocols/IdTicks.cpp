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
  // The kernel keeps 15 bytes: the UTF-8 of as many whole characters as fit, so the name stays
  // valid UTF-8. Made here rather than by converting the whole name and cutting it, which
  // would cost an allocation per thread name.
  std::string utf8;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char32_t c = name[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < name.size() && name[i + 1] >= 0xDC00 &&
        name[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (name[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;  // an unpaired surrogate, as Utf16ToUtf8 writes it
    }
    const std::size_t length = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    if (utf8.size() + length > 15) break;
    if (length == 1) {
      utf8 += static_cast<char>(c);
      continue;
    }
    static constexpr unsigned char kLead[] = {0, 0, 0xC0, 0xE0, 0xF0};
    utf8 += static_cast<char>(kLead[length] | (c >> (6 * (length - 1))));
    for (std::size_t k = length - 1; k > 0; --k)
      utf8 += static_cast<char>(0x80 | ((c >> (6 * (k - 1))) & 0x3F));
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
