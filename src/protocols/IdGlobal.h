// Text, bytes and the small helpers every layer uses.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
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

// ---------------------------------------------------------------------------------------------
// Searching and cutting text

// The text before the first occurrence of delimiter. With deleteToken set, source loses that
// text and the delimiter; when the delimiter is absent the whole source is returned (and emptied).
IdString CutToken(IdString& source, const IdString& delimiter, bool deleteToken = true,
                  bool caseSensitive = true);
// As CutToken, matching the delimiter without regard to the case of "a" to "z".
IdString CutTokenNoCase(IdString& source, const IdString& delimiter, bool deleteToken = true);

// Position of the first occurrence of sub in text at or after start (0 counts as 1); 0 when none.
int PosFrom(const IdString& sub, const IdString& text, int start = 1);

// Removes the code units 0 to 32 (controls and the space) from either or both ends.
IdString Trim(const IdString& text);
IdString TrimLeft(const IdString& text);
IdString TrimRight(const IdString& text);

// ---------------------------------------------------------------------------------------------
// Numbers and formatting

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

// ---------------------------------------------------------------------------------------------
// Time and threads

// Milliseconds of the monotonic clock, cut to 32 bits (wraps after about 49.7 days).
std::uint32_t CurrentTicks();
// new - old, allowing for one wrap of the counter.
std::uint32_t TicksBetween(std::uint32_t oldTicks, std::uint32_t newTicks);
void SleepMs(std::uint32_t milliseconds);
// Names the calling thread for debuggers; the system keeps only 15 bytes of it.
void SetOSThreadName(const IdString& name);
bool IsMainThread();

// ---------------------------------------------------------------------------------------------
// Internet address texts

// Eight 16-bit words, the first being the first group of the written address.
using TIdIPv6Address = std::array<std::uint16_t, 8>;

// The address in full eight-group upper-case form, or empty text when it is not valid.
IdString NormalIPv6Text(const IdString& text);
void TryParseIPv6Words(const IdString& text, TIdIPv6Address& address, bool& error);
// As TryParseIPv6Words; raises EIdInvalidIPv6Address on error.
void ParseIPv6Words(const IdString& text, TIdIPv6Address& address);
// The classic IPv4 forms: decimal, octal ("0" prefix) or hexadecimal ("0x") parts; the last
// part may stand for several bytes ("10.1" is 10.0.0.1).
std::uint32_t ParseIPv4Number(const IdString& text, bool& error);
bool IsIPAddressText(const IdString& text);
bool IsHostNameText(const IdString& text);

}  // namespace quolen
