// Text, bytes and the small helpers every layer uses.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "errors/IdExceptionCore.h"

namespace quolen {

// Text is a sequence of 16-bit code units (IdString, from IdExceptionCore.h); positions in text
// are 1-based with 0 for "not found". Protocol bytes are a byte array, indices 0-based.
using TIdByteArray = std::vector<std::uint8_t>;

// Time-outs in milliseconds.
inline constexpr int IdTimeoutDefault = -1;
inline constexpr int IdTimeoutUseDefault = -1;
inline constexpr int IdTimeoutForever = -2;

// Days since 30 December 1899, the fraction being the time of day; 0 means no date.
using TDateTime = double;

enum TIdIPVersion : std::uint8_t { Id_IPv4 = 0, Id_IPv6 = 1 };

}  // namespace quolen
