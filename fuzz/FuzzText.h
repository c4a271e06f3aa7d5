// Turns fuzzer bytes into text. Plain inputs are read as UTF-8, so seeds stay readable; an input
// that begins with the byte FF is read as UTF-16LE code units, which reaches lone surrogates and
// every other unit that UTF-8 cannot carry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string_view>
#include <vector>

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

// Every line of the text is one header value, as the request loop hands them over.
inline std::vector<IdString> FuzzLines(const IdString& text) {
  std::vector<IdString> lines(1);
  for (const char16_t c : text) {
    if (c == u'\n') {
      lines.emplace_back();
    } else {
      lines.back().push_back(c);
    }
  }
  return lines;
}

// A zone east of Greenwich with a half hour, so that local and GMT times really differ; set once
// per process, before the first input.
inline void UseHalfHourZone() {
  static const bool zoneSet = [] {
    ::setenv("TZ", "XST-5:30", 1);
    ::tzset();
    return true;
  }();
  (void)zoneSet;
}

}  // namespace quolen
