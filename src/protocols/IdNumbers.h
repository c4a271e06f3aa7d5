// Numbers read from and written as text, and locale-free printf-like formatting.
#pragma once

#include <cstdint>
#include <string_view>
#include <type_traits>

#include "errors/IdExceptionCore.h"

namespace quolen {

// The runtime's own conversion messages (outside the component's message table).
inline constexpr const char16_t* SInvalidInteger = u"'%s' is not a valid integer value";
inline constexpr const char16_t* SInvalidFormat =
    u"Format '%s' invalid or incompatible with argument";

// Reads [sign]digits, nothing else (no blanks, no hexadecimal); false on bad text or overflow.
bool TryParseInt64(const IdString& text, std::int64_t& value);
bool TryParseInt(const IdString& text, std::int32_t& value);
// The trimmed text read as an integer; bad text raises EConvertError.
std::int32_t ParseInt(const IdString& text);
std::int64_t ParseInt64(const IdString& text);
// As above, giving the default instead of raising.
std::int32_t ParseIntDef(const IdString& text, std::int32_t defaultValue);
std::int64_t ParseInt64Def(const IdString& text, std::int64_t defaultValue);

// The signed 32-bit value of a decimal or hexadecimal ("$", "x", "X" or "0x" prefix) integer
// text, with optional leading blanks and one sign; fallback for any text that is not exactly
// such a number. The conversion of the port field and of byte-range positions.
std::int32_t ParseIntOrDefault(const IdString& text, std::int32_t fallback);

// True for "0" to "9".
bool IsNumeric(char16_t c);
// True when the whole text reads as a 64-bit integer ([sign]digits, no blanks).
bool IsNumericText(const IdString& text);

inline int IfThenValue(bool flag, int ifTrue, int ifFalse) { return flag ? ifTrue : ifFalse; }
inline std::int64_t IfThenValue(bool flag, std::int64_t ifTrue, std::int64_t ifFalse) {
  return flag ? ifTrue : ifFalse;
}
inline IdString IfThenValue(bool flag, const IdString& ifTrue, const IdString& ifFalse) {
  return flag ? ifTrue : ifFalse;
}
inline std::int32_t MinOf(std::int32_t a, std::int32_t b) { return a < b ? a : b; }
inline std::int64_t MinOf(std::int64_t a, std::int64_t b) { return a < b ? a : b; }
inline std::int32_t MaxOf(std::int32_t a, std::int32_t b) { return a > b ? a : b; }

IdString IntToText(std::int64_t value);
IdString UIntToText(std::uint64_t value);
// Upper-case hexadecimal, padded with zeros to at least digits characters.
IdString IntToHexText(std::uint64_t value, int digits = 1);

// One argument of FormatInvariant: an integer or a text, captured without copying the text.
struct TIdFormatArg {
  enum class TKind { fkSigned, fkUnsigned, fkText };
  TKind Kind;
  std::int64_t Signed = 0;
  std::uint64_t Unsigned = 0;
  std::u16string_view Text;

  TIdFormatArg(const IdString& value) : Kind(TKind::fkText), Text(value) {}
  TIdFormatArg(const char16_t* value) : Kind(TKind::fkText), Text(value ? value : u"") {}
  TIdFormatArg(std::u16string_view value) : Kind(TKind::fkText), Text(value) {}
  TIdFormatArg(char16_t value) = delete;  // ambiguous: a character or a number
  TIdFormatArg(bool value) = delete;
  template <class T, std::enable_if_t<std::is_integral_v<T> && std::is_signed_v<T>, int> = 0>
  TIdFormatArg(T value) : Kind(TKind::fkSigned), Signed(value) {}
  template <class T, std::enable_if_t<std::is_integral_v<T> && std::is_unsigned_v<T>, int> = 0>
  TIdFormatArg(T value) : Kind(TKind::fkUnsigned), Unsigned(value) {}
};

IdString FormatInvariantArgs(const IdString& format, const TIdFormatArg* args, std::size_t count);

// printf-like formatting that never depends on the machine's regional settings. Directives:
// %[-][width][.precision]type with type d (signed), u (unsigned), x (hexadecimal), s (text) and
// %% for a percent sign. The precision pads a number with leading zeros ("%.4d") or cuts a text.
// A directive that does not fit its argument, or a missing argument, raises EConvertError.
template <class... TArgs>
IdString FormatInvariant(const IdString& format, const TArgs&... args) {
  if constexpr (sizeof...(TArgs) == 0) {
    return FormatInvariantArgs(format, nullptr, 0);
  } else {
    const TIdFormatArg list[] = {TIdFormatArg(args)...};
    return FormatInvariantArgs(format, list, sizeof...(TArgs));
  }
}

}  // namespace quolen
