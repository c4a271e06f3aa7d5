// Text, bytes and the small helpers every layer uses.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "errors/IdExceptionCore.h"
#include "protocols/IdCharsets.h"

namespace quolen {

class TIdStream;
class IIdTextEncoding;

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
// Byte arrays (indices 0-based; a length of -1 means up to the end)

// Eight 16-bit words, the first being the first group of the written address.
using TIdIPv6Address = std::array<std::uint16_t, 8>;

// length - index (never below 0; 0 for a negative index), capped by length when it is 0 or more.
int ClampedLength(const TIdByteArray& bytes, int length = -1, int index = 0);
// Copies length bytes; neither array grows, so the caller sizes the destination first.
void CopyByteRange(const TIdByteArray& source, int sourceIndex, TIdByteArray& dest, int destIndex,
                   int length);
// Appends the clamped range of add to bytes; nothing happens when it is empty.
void AppendByteRange(TIdByteArray& bytes, const TIdByteArray& add, int index = 0, int length = -1);
void AppendOneByte(TIdByteArray& bytes, std::uint8_t value);
// A new array holding the clamped range.
TIdByteArray SubBytes(const TIdByteArray& bytes, int length = -1, int index = 0);

// Store a value at the index in host order without growing the array.
void PutUInt16(std::uint16_t value, TIdByteArray& bytes, int index);
void PutUInt32(std::uint32_t value, TIdByteArray& bytes, int index);
void PutInt64(std::int64_t value, TIdByteArray& bytes, int index);
void PutIPv6(const TIdIPv6Address& value, TIdByteArray& bytes, int index);
// Read a value at the index in host order.
std::uint16_t BytesToUInt16(const TIdByteArray& bytes, int index = 0);
std::uint32_t BytesToUInt32(const TIdByteArray& bytes, int index = 0);
std::int32_t BytesToInt32(const TIdByteArray& bytes, int index = 0);
std::int64_t BytesToInt64(const TIdByteArray& bytes, int index = 0);
TIdIPv6Address BytesToIPv6(const TIdByteArray& bytes, int index = 0);
// A new array holding one value in host order.
TIdByteArray ToBytes(std::uint8_t value);
TIdByteArray ToBytes(std::uint16_t value);
TIdByteArray ToBytes(std::int16_t value);
TIdByteArray ToBytes(std::uint32_t value);
TIdByteArray ToBytes(std::int32_t value);
TIdByteArray ToBytes(std::int64_t value);
TIdByteArray ToBytes(std::uint64_t value);

// UTF-8 for logs, tests and the window; unpaired surrogates become U+FFFD.
std::string ToUtf8(const IdString& text);
// Invalid UTF-8 becomes U+FFFD.
IdString FromUtf8(std::string_view text);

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
// Position of the last occurrence of sub that begins at or before start (-1: the end), compared
// without regard to case; 0 when none.
int LastPos(const IdString& sub, const IdString& text, int start = -1);
// Position of the first character of the clamped range that is in the set; 0 when none or when
// the set is empty.
int PosOfAny(const IdString& set, const IdString& text, int length = -1, int start = 1);
// Position of the first character of the clamped range that is not in the set; 0 when there is
// none or the range is empty; the start itself when the set is empty.
int PosOfNone(const IdString& set, const IdString& text, int length = -1, int start = 1);

// Comparisons without regard to case follow the C.UTF-8 locale's case mapping, code unit by
// code unit (a surrogate is compared as it is).
bool EqualsText(const IdString& a, const IdString& b);
bool StartsWithText(const IdString& text, const IdString& part);
bool EndsWithText(const IdString& text, const IdString& part);
IdString LowerCaseText(const IdString& text);
// A key for hashing text without regard to case: two texts have equal keys exactly when
// EqualsText holds for them.
IdString FoldCaseText(const IdString& text);

// Whether the character at the 1-based position is one of set (equals c); false past the end.
// A position below 1 raises EIdException.
bool CharAtIsOneOf(const IdString& text, int position, const IdString& set);
bool CharAtEquals(const IdString& text, int position, char16_t c);
// 0-based index of the first entry equal to text; -1 when none.
int IndexOfText(const IdString& text, const std::vector<IdString>& list, bool caseSensitive = true);
// text with the first exact occurrence of oldPattern replaced.
IdString ReplaceFirst(const IdString& text, const IdString& oldPattern, const IdString& newPattern);

// One item of SplitOnDelimiter: the trimmed piece and its 1-based position in the given text.
struct TIdSplitItem {
  IdString Text;
  int Position = 0;
  bool operator==(const TIdSplitItem&) const = default;
};
// Splits the trimmed text at delimiter; empty pieces between adjacent delimiters are skipped,
// a piece of blanks only is kept as empty text.
void SplitOnDelimiter(const IdString& text, std::vector<TIdSplitItem>& list,
                      const IdString& delimiter);
// Inserts breakText at characters of breakChars outside double quotes so that the pieces keep
// within maxCol columns where possible; a breakText already in the line counts as a break.
IdString WrapLine(const IdString& line, const IdString& breakText, const IdString& breakChars,
                  int maxCol);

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

// ---------------------------------------------------------------------------------------------
// Text through streams

// Reads size bytes (-1: the rest; never past the end) and decodes exactly the bytes read.
IdString ReadTextFromStream(TIdStream& stream, std::int64_t size = -1,
                            IIdTextEncoding* enc = nullptr);
// The rest of the stream decoded with the encoding of the charset name.
IdString ReadCharsetTextFromStream(TIdStream& stream, const IdString& charset);
// Encodes the clamped piece of text and writes all its bytes; nothing for an empty piece.
void WriteTextToStream(TIdStream& stream, const IdString& text, int length = -1,
                       IIdTextEncoding* enc = nullptr, int start = 1);

}  // namespace quolen

// The encodings build on the declarations above.
#include "protocols/IdTextEncoding.h"
