// The charset names the system knows, with the numbered code page each stands for.
#pragma once

#include <cstdint>
#include <span>

#include "errors/IdExceptionCore.h"

namespace quolen {

struct TIdCharsetEntry {
  const char16_t* Name;
  std::uint16_t CodePage;  // 0: the name has no encoding of its own
};

// Every name that carries a code page, plus a few that carry 0 (row 0 is the empty name).
std::span<const TIdCharsetEntry> CharsetTable();

// The code page of the first row whose name equals name without regard to case; 0 when none.
std::uint16_t CodePageForCharset(const IdString& name);

// The converter name glibc's iconv knows a code page by; nullptr when it has none.
const char* IconvNameForCodePage(std::uint16_t codePage);

}  // namespace quolen
