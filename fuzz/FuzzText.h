// Turns fuzzer bytes into text. Plain inputs are read as UTF-8, so seeds stay readable; an input
// that begins with the byte FF is read as UTF-16LE code units, which reaches lone surrogates and
// every other unit that UTF-8 cannot carry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocols/IdGlobal.h"

namespace quolen {

inline IdString FuzzText(const std::uint8_t* data, std::size_t size) {
  if (size > 0 && data[0] == 0xFF) {
    IdString text;
    text.reserve(size / 2);
    for (std::size_t i = 1; i + 1 < size; i += 2) {
      text.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
    }
    return text;
  }
  return FromUtf8(std::string_view(reinterpret_cast<const char*>(data), size));
}

}  // namespace quolen
