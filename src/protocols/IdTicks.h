// Time-outs, the millisecond tick counter, sleeping, and naming threads.
#pragma once

#include <cstdint>
#include <string>

#include "errors/IdExceptionCore.h"

namespace quolen {

// Time-outs in milliseconds.
inline constexpr int IdTimeoutDefault = -1;
inline constexpr int IdTimeoutUseDefault = -1;
inline constexpr int IdTimeoutForever = -2;

// Milliseconds of the monotonic clock, cut to 32 bits (wraps after about 49.7 days).
std::uint32_t CurrentTicks();
// new - old, allowing for one wrap of the counter.
std::uint32_t TicksBetween(std::uint32_t oldTicks, std::uint32_t newTicks);
void SleepMs(std::uint32_t milliseconds);
// Names the calling thread for debuggers; the system keeps only 15 bytes of it.
void SetOSThreadName(const IdString& name);
// The name as the system keeps it: UTF-8, cut to 15 bytes at a character boundary.
std::string OSThreadNameText(const IdString& name);
bool IsMainThread();
// A number for the calling thread's current work that no other thread of the process ever gets,
// also after this one has ended. A system thread that is reused for unrelated work renews it, so
// the number stands for the piece of work rather than for the system thread under it.
std::uint64_t CallingThreadTag();
void RenewCallingThreadTag();

}  // namespace quolen
