/*
 * Implements the byte-array, text-search, number, formatting, clock and IP address helpers as free
 * functions; the shared state is the C.UTF-8 locale that CaseLocale makes on first use. Text
 * positions are 1-based with 0 for "not found", while byte and list indexes are 0-based.
 * Case-insensitive searches and comparisons go through FoldCase, except CutTokenNoCase, which
 * folds ASCII letters only. The raising and defaulting integer readers trim the text and build on
 * Try forms that answer false and leave the value untouched. The address readers in turn reuse
 * CutToken, the digit readers and IntToHexText.
 */
#include "protocols/IdGlobal.h"

#include <locale.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <thread>

#include "errors/IdException.h"
#include "errors/IdResourceStrings.h"
#include "protocols/IdStream.h"

namespace quolen {

namespace {

// 1-based position of sub in text at or after the 1-based start, exact match; 0 when none.
int FindFrom(const IdString& sub, const IdString& text, int start) {
  // A start beyond the end needs no test, because find then answers npos. An empty sub is refused
  // here, since find would otherwise report a match at any start inside the text.
  if (sub.empty() || start < 1) return 0;
  const std::size_t at = text.find(sub, static_cast<std::size_t>(start - 1));
  return at == IdString::npos ? 0 : static_cast<int>(at) + 1;
}

char16_t AsciiUpper(char16_t c) { return (c >= u'a' && c <= u'z') ? c - (u'a' - u'A') : c; }

IdString AsciiUpperCopy(IdString text) {
  for (char16_t& c : text) c = AsciiUpper(c);
  return text;
}

int HexDigitValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// Reads a group of hexadecimal digits; -1 when empty, bad or above max.
std::int64_t ReadHex(std::u16string_view text, std::int64_t max) {
  if (text.empty()) return -1;
  std::int64_t value = 0;
  for (char16_t c : text) {
    const int digit = HexDigitValue(c);
    if (digit < 0) return -1;
    value = value * 16 + digit;
    // Testing after each digit keeps the value near max, so a long run of digits cannot overflow
    // it. Leading zeros do no harm: "0000FF" with max 0xFFFF still gives 255.
    if (value > max) return -1;
  }
  return value;
}

// Reads a group of decimal digits; -1 when empty, bad or above max.
std::int64_t ReadDecimal(std::u16string_view text, std::int64_t max) {
  if (text.empty()) return -1;
  std::int64_t value = 0;
  for (char16_t c : text) {
    if (c < u'0' || c > u'9') return -1;
    value = value * 10 + (c - u'0');
    if (value > max) return -1;
  }
  return value;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Byte arrays

int ClampedLength(const TIdByteArray& bytes, int length, int index) {
  // A negative index selects nothing, while a negative length means everything from index on. A
  // length that runs past the end is cut: 10 bytes, index 8 and length 5 give 2.
  if (index < 0) return 0;
  // The size is made signed before the subtraction; in unsigned arithmetic an index past the end
  // would give a huge count instead of 0.
  const std::int64_t available =
      std::max<std::int64_t>(0, static_cast<std::int64_t>(bytes.size()) - index);
  if (length >= 0 && length < available) return length;
  return static_cast<int>(available);
}

// Only a length of 0 or less is handled here. Both ranges must already lie inside their arrays,
// because dest is not grown to make room.
void CopyByteRange(const TIdByteArray& source, int sourceIndex, TIdByteArray& dest, int destIndex,
                   int length) {
  if (length <= 0) return;
  // memmove: source and destination may be the same array.
  std::memmove(dest.data() + destIndex, source.data() + sourceIndex,
               static_cast<std::size_t>(length));
}

void AppendByteRange(TIdByteArray& bytes, const TIdByteArray& add, int index, int length) {
  // The count is 0 for an index that is negative or past the end, so the iterator arithmetic below
  // stays inside add.
  const int count = ClampedLength(add, length, index);
  if (count == 0) return;
  if (&bytes == &add) {
    // Inserting a range of the array into itself would read from moved storage.
    const TIdByteArray copy(add.begin() + index, add.begin() + index + count);
    bytes.insert(bytes.end(), copy.begin(), copy.end());
    return;
  }
  bytes.insert(bytes.end(), add.begin() + index, add.begin() + index + count);
}

void AppendOneByte(TIdByteArray& bytes, std::uint8_t value) { bytes.push_back(value); }

TIdByteArray SubBytes(const TIdByteArray& bytes, int length, int index) {
  const int count = ClampedLength(bytes, length, index);
  if (count == 0) return {};
  return TIdByteArray(bytes.begin() + index, bytes.begin() + index + count);
}

namespace {

// memcpy lets a value sit at any index, whatever its alignment, and keeps the machine's own byte
// order. T must be trivially copyable, and sizeof(T) bytes must already exist from index on.
template <class T>
void PutValue(const T& value, TIdByteArray& bytes, int index) {
  std::memcpy(bytes.data() + index, &value, sizeof value);
}

// The counterpart of PutValue: the same byte order and the same need for sizeof(T) bytes from
// index on, so a value written by one reads back unchanged through the other.
template <class T>
T ReadValue(const TIdByteArray& bytes, int index) {
  T value;
  std::memcpy(&value, bytes.data() + index, sizeof value);
  return value;
}

template <class T>
TIdByteArray ValueToBytes(T value) {
  TIdByteArray bytes(sizeof value);
  std::memcpy(bytes.data(), &value, sizeof value);
  return bytes;
}

}  // namespace

void PutUInt16(std::uint16_t value, TIdByteArray& bytes, int index) {
  PutValue(value, bytes, index);
}
void PutUInt32(std::uint32_t value, TIdByteArray& bytes, int index) {
  PutValue(value, bytes, index);
}
void PutInt64(std::int64_t value, TIdByteArray& bytes, int index) { PutValue(value, bytes, index); }
void PutIPv6(const TIdIPv6Address& value, TIdByteArray& bytes, int index) {
  PutValue(value, bytes, index);
}

std::uint16_t BytesToUInt16(const TIdByteArray& bytes, int index) {
  return ReadValue<std::uint16_t>(bytes, index);
}
std::uint32_t BytesToUInt32(const TIdByteArray& bytes, int index) {
  return ReadValue<std::uint32_t>(bytes, index);
}
std::int32_t BytesToInt32(const TIdByteArray& bytes, int index) {
  return ReadValue<std::int32_t>(bytes, index);
}
std::int64_t BytesToInt64(const TIdByteArray& bytes, int index) {
  return ReadValue<std::int64_t>(bytes, index);
}
TIdIPv6Address BytesToIPv6(const TIdByteArray& bytes, int index) {
  return ReadValue<TIdIPv6Address>(bytes, index);
}

// The argument's type picks the overload and with it the array's length: a std::uint16_t gives 2
// bytes and a std::int64_t gives 8, however small the value is.
TIdByteArray ToBytes(std::uint8_t value) { return ValueToBytes(value); }
TIdByteArray ToBytes(std::uint16_t value) { return ValueToBytes(value); }
TIdByteArray ToBytes(std::int16_t value) { return ValueToBytes(value); }
TIdByteArray ToBytes(std::uint32_t value) { return ValueToBytes(value); }
TIdByteArray ToBytes(std::int32_t value) { return ValueToBytes(value); }
TIdByteArray ToBytes(std::int64_t value) { return ValueToBytes(value); }
TIdByteArray ToBytes(std::uint64_t value) { return ValueToBytes(value); }

std::string ToUtf8(const IdString& text) { return Utf16ToUtf8(text); }

IdString FromUtf8(std::string_view text) { return Utf8ToUtf16(std::string(text)); }

// ---------------------------------------------------------------------------------------------
// Searching and cutting text

namespace {

// The text before position p (1-based; 0: the whole text), and with deleteToken the source
// keeps only what follows the delimiter there.
IdString CutAt(IdString& source, int p, std::size_t delimiterLength, bool deleteToken) {
  // With no delimiter found the whole text is the token, and clearing the source lets a loop that
  // cuts token after token end on an empty text.
  if (p == 0) {
    IdString result = source;
    if (deleteToken) source.clear();
    return result;
  }
  // The token is copied before the erase, which removes it from the source together with the
  // delimiter. "a=b" with p 2 and a delimiter of one character returns "a" and leaves "b".
  IdString result = source.substr(0, static_cast<std::size_t>(p - 1));
  if (deleteToken) source.erase(0, static_cast<std::size_t>(p - 1) + delimiterLength);
  return result;
}

}  // namespace

IdString CutToken(IdString& source, const IdString& delimiter, bool deleteToken,
                  bool caseSensitive) {
  // An empty delimiter is never found on either path, so the whole source then comes back as the
  // token.
  if (!caseSensitive) return CutTokenNoCase(source, delimiter, deleteToken);
  return CutAt(source, FindFrom(delimiter, source, 1), delimiter.size(), deleteToken);
}

IdString CutTokenNoCase(IdString& source, const IdString& delimiter, bool deleteToken) {
  // Only "a" to "z" are folded, so positions in the copies are positions in the source.
  const int p = FindFrom(AsciiUpperCopy(delimiter), AsciiUpperCopy(source), 1);
  return CutAt(source, p, delimiter.size(), deleteToken);
}

int PosFrom(const IdString& sub, const IdString& text, int start) {
  if (start == 0) start = 1;
  if (sub.empty() || text.empty() || start < 1) return 0;
  // A sub that no longer fits between start and the end cannot match, so the search is skipped.
  // The sum is made in std::size_t, where it does not overflow int.
  if (static_cast<std::size_t>(start - 1) + sub.size() > text.size()) return 0;
  return FindFrom(sub, text, start);
}

namespace {

// The case mapping of the C.UTF-8 locale, made once; without it only "A" to "Z" fold.
locale_t CaseLocale() {
  // A function-local static is initialised once even when several threads arrive together. The
  // locale is kept for the life of the process, as later folds use the same handle.
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  return locale;
}

// Folds a code unit so that two units that differ only in case fold alike.
wint_t FoldCase(char16_t c) {
  if (c < 0x80) return (c >= u'A' && c <= u'Z') ? c + (u'a' - u'A') : c;
  const locale_t locale = CaseLocale();
  // Half of a surrogate pair is no character of its own, so it is left alone. Letters outside the
  // Basic Multilingual Plane therefore match only in the same case.
  if (locale == locale_t{} || (c >= 0xD800 && c <= 0xDFFF)) return c;
  // Upper first, then lower: "ſ" and "s", or the Kelvin sign and "k", then fold alike.
  return towlower_l(towupper_l(c, locale), locale);
}

// Compares unit by unit without a bounds check of its own: the caller must make sure that at plus
// the length of part does not exceed the length of text.
bool SameTextAt(const IdString& text, std::size_t at, const IdString& part) {
  for (std::size_t i = 0; i < part.size(); ++i) {
    if (FoldCase(text[at + i]) != FoldCase(part[i])) return false;
  }
  return true;
}

bool InSet(const IdString& set, char16_t c) { return set.find(c) != IdString::npos; }

}  // namespace

int LastPos(const IdString& sub, const IdString& text, int start) {
  if (sub.empty() || sub.size() > text.size()) return 0;
  // The last position where sub still fits, which keeps SameTextAt within the text. For "BC" in
  // "abcabc" it is 6 - 2 + 1 = 5, and the match is found there at once.
  const int last = static_cast<int>(text.size() - sub.size()) + 1;
  // The start limits where a match may begin, not where it ends. In the same "abcabc", start 4
  // skips the match at 5 and finds the one at 2. A start of 0 leaves the loop without a pass and
  // gives 0.
  if (start == -1 || start > last) start = last;
  for (int p = start; p >= 1; --p) {
    if (SameTextAt(text, static_cast<std::size_t>(p - 1), sub)) return p;
  }
  return 0;
}

int PosOfAny(const IdString& set, const IdString& text, int length, int start) {
  const int count = ClampedLength(text, length, start);
  // No character belongs to an empty set, so nothing can be found; PosOfNone answers the opposite
  // for the same reason.
  if (set.empty()) return 0;
  for (int p = start; p < start + count; ++p) {
    if (InSet(set, text[static_cast<std::size_t>(p - 1)])) return p;
  }
  return 0;
}

int PosOfNone(const IdString& set, const IdString& text, int length, int start) {
  const int count = ClampedLength(text, length, start);
  // This test must come before the one for an empty set, or an empty range would be answered with
  // start although no character stands there.
  if (count == 0) return 0;
  if (set.empty()) return start;
  for (int p = start; p < start + count; ++p) {
    if (!InSet(set, text[static_cast<std::size_t>(p - 1)])) return p;
  }
  return 0;
}

bool EqualsText(const IdString& a, const IdString& b) {
  // The equal-length test comes first because SameTextAt relies on it. Folding maps one unit to
  // one unit, so texts whose case forms differ in length, such as "ß" and "SS", are not equal.
  return a.size() == b.size() && SameTextAt(a, 0, b);
}

bool StartsWithText(const IdString& text, const IdString& part) {
  return part.size() <= text.size() && SameTextAt(text, 0, part);
}

bool EndsWithText(const IdString& text, const IdString& part) {
  return part.size() <= text.size() && SameTextAt(text, text.size() - part.size(), part);
}

IdString LowerCaseText(const IdString& text) {
  IdString result = text;
  const locale_t locale = CaseLocale();
  for (char16_t& c : result) {
    if (c < 0x80) {
      if (c >= u'A' && c <= u'Z') c += u'a' - u'A';
    } else if (locale != locale_t{} && (c < 0xD800 || c > 0xDFFF)) {
      const wint_t lower = towlower_l(c, locale);
      // A result that does not fit one UTF-16 unit is dropped and the character kept, so the
      // length never changes. Unlike FoldCase there is no step through upper case: "ſ" is already
      // lower case and stays as it is.
      if (lower <= 0xFFFF) c = static_cast<char16_t>(lower);
    }
  }
  return result;
}

IdString FoldCaseText(const IdString& text) {
  // Uses the same fold as EqualsText, so two texts that are equal there give identical results
  // here and the folded text can serve as a lookup key.
  IdString result = text;
  // The fold of a unit of the Basic Multilingual Plane stays in it, so nothing is cut here.
  for (char16_t& c : result) c = static_cast<char16_t>(FoldCase(c));
  return result;
}

bool CharAtIsOneOf(const IdString& text, int position, const IdString& set) {
  // A position below 1 is a caller's error and raises, whereas one past the end is an ordinary
  // "no". The order matters, as a negative position would turn into a huge one in the cast below.
  if (position < 1) EIdException::Toss(RSInvalidCharPos);
  if (static_cast<std::size_t>(position) > text.size()) return false;
  return InSet(set, text[static_cast<std::size_t>(position - 1)]);
}

bool CharAtEquals(const IdString& text, int position, char16_t c) {
  if (position < 1) EIdException::Toss(RSInvalidCharPos);
  if (static_cast<std::size_t>(position) > text.size()) return false;
  return text[static_cast<std::size_t>(position - 1)] == c;
}

int IndexOfText(const IdString& text, const std::vector<IdString>& list, bool caseSensitive) {
  // The first match wins when the list holds duplicates. The result is a 0-based index, so "none"
  // has to be -1 rather than the 0 that the position functions use.
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (caseSensitive ? list[i] == text : EqualsText(list[i], text)) return static_cast<int>(i);
  }
  return -1;
}

IdString ReplaceFirst(const IdString& text, const IdString& oldPattern,
                      const IdString& newPattern) {
  // find would report an empty pattern at the very start, and the new text would then be inserted
  // there instead of replacing anything.
  if (oldPattern.empty()) return text;
  const std::size_t at = text.find(oldPattern);
  if (at == IdString::npos) return text;
  IdString result = text;
  result.replace(at, oldPattern.size(), newPattern);
  return result;
}

void SplitOnDelimiter(const IdString& text, std::vector<TIdSplitItem>& list,
                      const IdString& delimiter) {
  list.clear();
  const IdString d = Trim(text);
  if (d.empty()) return;
  // The search runs on the trimmed copy, but the stored positions refer to the original text. For
  // "  a,,b" split on "," lead is 2, and the items are "a" at 3 and "b" at 6.
  const int lead = static_cast<int>(text.size() - TrimLeft(text).size());
  const int length = static_cast<int>(d.size());
  int start = 1;
  int p = PosFrom(delimiter, d, 1);
  while (p > 0) {
    // Two delimiters in a row give no item. A piece of blanks does: it is trimmed to an empty text
    // and kept, and its position is where the piece began before trimming.
    if (p > start) {
      list.push_back(
          {Trim(d.substr(static_cast<std::size_t>(start - 1), static_cast<std::size_t>(p - start))),
           lead + start});
    }
    start = p + static_cast<int>(delimiter.size());
    p = PosFrom(delimiter, d, start);
  }
  // Adds what follows the last delimiter; after a delimiter at the very end start lies beyond
  // length and nothing is added. An empty delimiter is never found, so the whole trimmed text
  // becomes the one item.
  if (start <= length) {
    list.push_back({Trim(d.substr(static_cast<std::size_t>(start - 1))), lead + start});
  }
}

IdString WrapLine(const IdString& line, const IdString& breakText, const IdString& breakChars,
                  int maxCol) {
  // 1-based positions, as the rules are stated; at(p) is the character at position p.
  const int length = static_cast<int>(line.size());
  auto at = [&line](int p) { return line[static_cast<std::size_t>(p - 1)]; };
  auto piece = [&line](int from, int to) {
    return to < from ? IdString()
                     : line.substr(static_cast<std::size_t>(from - 1),
                                   static_cast<std::size_t>(to - from + 1));
  };
  const bool hasBreakText = !breakText.empty();
  const int breakLength = static_cast<int>(breakText.size());
  constexpr char16_t kNoQuote = 0;
  // pos is the next character to read and col its column on the current output line. lineStart is
  // the first character not yet written out, and breakPos the last place where the line may be
  // split. breakPos at or before lineStart means that there is no such place yet.
  int pos = 1;
  int col = 1;
  int lineStart = 1;
  int breakPos = 0;
  char16_t quote = kNoQuote;
  bool existingBreak = false;
  IdString result;
  while (pos <= length) {
    const char16_t c = at(pos);
    const bool startsBreakText = hasBreakText && c == breakText[0];
    if (!startsBreakText) {
      if (InSet(breakChars, c)) {
        // A break character inside double quotes is not remembered, so a quoted part is not split
        // at it.
        if (quote == kNoQuote) breakPos = pos;
      } else if (c == u'"') {
        if (quote == c) {
          quote = kNoQuote;
        } else if (quote == kNoQuote) {
          quote = c;
        }
      }
    }
    if (startsBreakText && quote == kNoQuote) {
      existingBreak = pos - 1 + breakLength <= length &&
                      SameTextAt(line, static_cast<std::size_t>(pos - 1), breakText);
      if (existingBreak) {
        // Moves to the last character of the break text already in the line. The piece written
        // below then contains it whole, and the count starts again after it.
        pos += breakLength - 1;
        breakPos = pos;
      }
    }
    ++pos;
    ++col;
    // Goes on reading inside quotes, while the line is short enough, or when it has no place to
    // split; a long word thus overruns maxCol. With maxCol 5 and a blank as break character, "aaa
    // bbb ccc" is first split when the fifth character, "b", has been read: col is 6 and breakPos
    // 4, so "aaa " is written.
    if (quote == u'"' || (!existingBreak && (col <= maxCol || lineStart >= breakPos))) continue;
    result += piece(lineStart, breakPos);
    int next = pos;
    if (c != u'"') {
      // The characters passed over are not lost: lineStart follows breakPos, not next, so they are
      // written with the next piece. They are merely no longer considered as places to split.
      while (next <= length &&
             (InSet(breakChars, at(next)) || at(next) == u'\r' || at(next) == u'\n')) {
        ++next;
      }
      if (!existingBreak && next < length) result += breakText;
    }
    // Characters already read beyond the split belong to the new line and count towards its width.
    // In the example pos is 6 and breakPos 4, so the count goes on at 2 with one "b" on the line.
    col = pos - breakPos;
    lineStart = breakPos + 1;
    breakPos = lineStart;
    existingBreak = false;
    pos = next;
  }
  // The rest after the last split; for a line that was never split this is the whole text.
  result += piece(lineStart, length);
  return result;
}

IdString TrimLeft(const IdString& text) {
  // Everything up to and including the blank counts as white space, so tabs, line ends and other
  // control characters go as well.
  std::size_t first = 0;
  while (first < text.size() && text[first] <= u' ') ++first;
  return text.substr(first);
}

IdString TrimRight(const IdString& text) {
  std::size_t end = text.size();
  while (end > 0 && text[end - 1] <= u' ') --end;
  return text.substr(0, end);
}

IdString Trim(const IdString& text) { return TrimLeft(TrimRight(text)); }

// ---------------------------------------------------------------------------------------------
// Numbers and formatting

bool TryParseInt64(const IdString& text, std::int64_t& value) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == u'-' || text[i] == u'+')) {
    negative = text[i] == u'-';
    ++i;
  }
  // Refuses an empty text as well as a lone sign.
  if (i == text.size()) return false;
  // Accumulate the magnitude as unsigned so that the smallest value reads without overflow.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t magnitude = 0;
  for (; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c < u'0' || c > u'9') return false;
    const unsigned digit = c - u'0';
    // Tests before multiplying, so the magnitude never passes limit. For a positive number a
    // magnitude of 922337203685477580 may still take the digit 7, which gives the largest value,
    // but not 8, where the right side drops to 922337203685477579.
    if (magnitude > (limit - digit) / 10) return false;
    magnitude = magnitude * 10 + digit;
  }
  value =
      negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  return true;
}

bool TryParseInt(const IdString& text, std::int32_t& value) {
  std::int64_t wide = 0;
  // Reading at 64 bits first turns the 32-bit overflow check into a plain comparison. Texts too
  // long even for 64 bits have already failed in TryParseInt64.
  if (!TryParseInt64(text, wide) || wide < std::numeric_limits<std::int32_t>::min() ||
      wide > std::numeric_limits<std::int32_t>::max()) {
    return false;
  }
  value = static_cast<std::int32_t>(wide);
  return true;
}

std::int32_t ParseInt(const IdString& text) {
  const IdString trimmed = Trim(text);
  std::int32_t value = 0;
  // The message quotes the trimmed text, which is the text that was actually read.
  if (!TryParseInt(trimmed, value)) EConvertError::Toss(FormatInvariant(SInvalidInteger, trimmed));
  return value;
}

std::int64_t ParseInt64(const IdString& text) {
  const IdString trimmed = Trim(text);
  std::int64_t value = 0;
  if (!TryParseInt64(trimmed, value)) {
    EConvertError::Toss(FormatInvariant(SInvalidInteger, trimmed));
  }
  return value;
}

std::int32_t ParseIntDef(const IdString& text, std::int32_t defaultValue) {
  std::int32_t value = 0;
  return TryParseInt(Trim(text), value) ? value : defaultValue;
}

std::int64_t ParseInt64Def(const IdString& text, std::int64_t defaultValue) {
  std::int64_t value = 0;
  return TryParseInt64(Trim(text), value) ? value : defaultValue;
}

bool IsNumeric(char16_t c) { return c >= u'0' && c <= u'9'; }

bool IsNumericText(const IdString& text) {
  std::int64_t value = 0;
  // Nothing is trimmed, so a blank at either end makes the answer false, as does a number beyond
  // 64 bits. A leading sign is accepted.
  return TryParseInt64(text, value);
}

IdString UIntToText(std::uint64_t value) {
  // The largest 64-bit value, 18446744073709551615, has exactly 20 digits. They are produced from
  // the last to the first and turned round below; the do loop makes 0 give "0".
  char16_t digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char16_t>(u'0' + value % 10);
    value /= 10;
  } while (value != 0);
  IdString result;
  while (n > 0) result += digits[--n];
  return result;
}

IdString IntToText(std::int64_t value) {
  if (value >= 0) return UIntToText(static_cast<std::uint64_t>(value));
  // The sign is changed in unsigned arithmetic because the smallest value has no positive
  // counterpart in std::int64_t.
  return u"-" + UIntToText(0 - static_cast<std::uint64_t>(value));
}

IdString IntToHexText(std::uint64_t value, int digits) {
  static constexpr char16_t kHex[] = u"0123456789ABCDEF";
  IdString result;
  do {
    result.insert(result.begin(), kHex[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  // digits is a minimum, not a limit: 10 with 2 digits gives "0A", while 0x1234 with 2 digits
  // keeps all four.
  if (static_cast<int>(result.size()) < digits) {
    result.insert(0, static_cast<std::size_t>(digits) - result.size(), u'0');
  }
  return result;
}

IdString FormatInvariantArgs(const IdString& format, const TIdFormatArg* args, std::size_t count) {
  IdString result;
  std::size_t next = 0;
  const std::size_t n = format.size();
  // The code after a call to invalid() relies on the exception: it goes on to use format[i] and
  // args[next] as if the test had passed.
  auto invalid = [&format]() { EConvertError::Toss(FormatInvariant(SInvalidFormat, format)); };
  for (std::size_t i = 0; i < n; ++i) {
    if (format[i] != u'%') {
      result += format[i];
      continue;
    }
    if (++i == n) invalid();
    if (format[i] == u'%') {
      result += u'%';
      continue;
    }
    bool leftAlign = false;
    // The parts of a specifier are read in a fixed order: "-", width, "." with precision, then the
    // type letter. Anything else ends in the default case below.
    if (format[i] == u'-') {
      leftAlign = true;
      ++i;
    }
    std::size_t width = 0;
    while (i < n && format[i] >= u'0' && format[i] <= u'9')
      width = width * 10 + (format[i++] - u'0');
    bool hasPrecision = false;
    std::size_t precision = 0;
    if (i < n && format[i] == u'.') {
      hasPrecision = true;
      ++i;
      while (i < n && format[i] >= u'0' && format[i] <= u'9') {
        precision = precision * 10 + (format[i++] - u'0');
      }
    }
    // A specifier without its type letter or without an argument left is an error. Arguments
    // beyond the last specifier are ignored.
    if (i == n || next == count) invalid();
    const TIdFormatArg& arg = args[next++];
    const bool isText = arg.Kind == TIdFormatArg::TKind::fkText;
    const bool isNegative = arg.Kind == TIdFormatArg::TKind::fkSigned && arg.Signed < 0;
    const std::uint64_t magnitude = arg.Kind == TIdFormatArg::TKind::fkUnsigned
                                        ? arg.Unsigned
                                        : (isNegative ? 0 - static_cast<std::uint64_t>(arg.Signed)
                                                      : static_cast<std::uint64_t>(arg.Signed));
    IdString piece;
    switch (format[i]) {
      case u'd':
      case u'u':
      case u'x':
      case u'X': {
        // The type letter must suit the argument: text fits only "s", and a negative number only
        // "d". An unsigned argument is accepted by "d" too.
        if (isText || (isNegative && format[i] != u'd')) invalid();
        piece = (format[i] == u'x' || format[i] == u'X') ? IntToHexText(magnitude)
                                                         : UIntToText(magnitude);
        // For numbers the precision is the least number of digits. The zeros go in before the sign
        // does, so "%.3d" of -5 gives "-005" and not "0-5".
        if (hasPrecision && piece.size() < precision)
          piece.insert(0, precision - piece.size(), u'0');
        if (isNegative) piece.insert(piece.begin(), u'-');
        break;
      }
      case u's':
        if (!isText) invalid();
        // For text the precision is a maximum instead: "%.2s" of "abc" gives "ab".
        piece = IdString(hasPrecision ? arg.Text.substr(0, precision) : arg.Text);
        break;
      default:
        invalid();
    }
    // The width only pads and never cuts. It counts the sign and the zeros, so "%6.3d" of -5 gives
    // two blanks and "-005".
    if (piece.size() < width) {
      if (leftAlign) {
        piece.append(width - piece.size(), u' ');
      } else {
        piece.insert(0, width - piece.size(), u' ');
      }
    }
    result += piece;
  }
  return result;
}

// ---------------------------------------------------------------------------------------------
// Time and threads

std::uint32_t CurrentTicks() {
  timespec now{};
  // The monotonic clock does not jump when the system time is set, which makes it fit for
  // measuring intervals.
  clock_gettime(CLOCK_MONOTONIC, &now);
  const std::uint64_t ms = static_cast<std::uint64_t>(now.tv_sec) * 1000u +
                           static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
  // The cast keeps the low 32 bits, so the count starts again at 0 about every 49.7 days. Readings
  // should be compared by their difference, not by size.
  return static_cast<std::uint32_t>(ms);
}

std::uint32_t TicksBetween(std::uint32_t oldTicks, std::uint32_t newTicks) {
  if (newTicks >= oldTicks) return newTicks - oldTicks;
  return (std::numeric_limits<std::uint32_t>::max() - oldTicks) + newTicks;
}

void SleepMs(std::uint32_t milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void SetOSThreadName(const IdString& name) {
  std::string utf8 = Utf16ToUtf8(name);
  // The kernel keeps 15 bytes; cut at a character boundary so the name stays valid UTF-8.
  if (utf8.size() > 15) {
    // cut is the index of the first byte dropped. If a two-byte character fills bytes 14 and 15,
    // byte 15 is a continuation byte, so cut moves back to 14 and the whole character goes.
    std::size_t cut = 15;
    while (cut > 0 && (static_cast<unsigned char>(utf8[cut]) & 0xC0) == 0x80) --cut;
    utf8.resize(cut);
  }
  pthread_setname_np(pthread_self(), utf8.c_str());
}

// On Linux the first thread of a process has a thread id equal to the process id.
bool IsMainThread() { return gettid() == getpid(); }

// ---------------------------------------------------------------------------------------------
// Internet address texts

IdString NormalIPv6Text(const IdString& text) {
  if (text.empty()) return {};
  IdString a = text;
  // A "::" at either end gets a 0 on its outer side, so the first and last groups are not empty
  // and the code below needs no special case: "::1" becomes "0::1".
  if (a.front() == u':') a.insert(a.begin(), u'0');
  if (a.back() == u':') a += u'0';

  // 0-based indices of the dots and colons.
  std::size_t dots[3] = {};
  std::size_t colons[7] = {};
  int dotCount = 0;
  int colonCount = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char16_t c = a[i];
    if (c == u'.') {
      // This limit and the one for colons also keep the writes inside the two arrays.
      if (dotCount == 3) return {};
      dots[dotCount++] = i;
    } else if (c == u':') {
      if (colonCount == 7) return {};
      colons[colonCount++] = i;
    } else if (c >= u'0' && c <= u'9') {
      // always accepted
    } else if ((c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F')) {
      // After the first dot only decimal digits are allowed; a hexadecimal letter before it in the
      // same group is caught later by ReadDecimal.
      if (dotCount > 0) return {};
    } else {
      return {};
    }
  }
  if (dotCount == 0) {
    if (colonCount < 2 || colonCount > 7) return {};
  } else if (dotCount == 3) {
    // A dotted IPv4 ending stands for two groups, hence one colon fewer than in the plain form,
    // and it has to come after the last colon.
    if (colonCount < 2 || colonCount > 6 || dots[0] < colons[colonCount - 1]) return {};
  } else {
    return {};
  }

  const std::u16string_view view(a);
  IdString result;
  // Writes one group as upper-case hexadecimal without leading zeros, followed by a colon. It
  // answers false for an empty group or one above FFFF, and the whole text is then refused.
  auto emitGroup = [&](std::u16string_view group) {
    const std::int64_t value = ReadHex(group, 0xFFFF);
    if (value < 0) return false;
    result += IntToHexText(static_cast<std::uint64_t>(value));
    result += u':';
    return true;
  };
  if (!emitGroup(view.substr(0, colons[0]))) return {};
  bool seenEmpty = false;
  for (int i = 0; i + 1 < colonCount; ++i) {
    if (colons[i + 1] == colons[i] + 1) {
      // A second "::" would leave open how many zeros belong to each; ":::" is refused here too,
      // as it counts as two.
      if (seenEmpty) return {};
      seenEmpty = true;
      const int fill = (dotCount == 0 ? 8 : 7) - colonCount;
      for (int k = 0; k < fill; ++k) result += u"0:";
    } else if (!emitGroup(view.substr(colons[i] + 1, colons[i + 1] - colons[i] - 1))) {
      return {};
    }
  }
  const std::size_t last = colons[colonCount - 1];
  if (dotCount == 0) {
    if (!emitGroup(view.substr(last + 1))) return {};
  } else {
    const std::u16string_view pieces[4] = {
        view.substr(last + 1, dots[0] - last - 1), view.substr(dots[0] + 1, dots[1] - dots[0] - 1),
        view.substr(dots[1] + 1, dots[2] - dots[1] - 1), view.substr(dots[2] + 1, 3)};
    std::int64_t octets[4];
    for (int k = 0; k < 4; ++k) {
      octets[k] = ReadDecimal(pieces[k], 255);
      if (octets[k] < 0) return {};
    }
    result += IntToHexText(static_cast<std::uint64_t>(octets[0]), 2);
    result += IntToHexText(static_cast<std::uint64_t>(octets[1]), 2);
    result += u':';
    result += IntToHexText(static_cast<std::uint64_t>(octets[2]), 2);
    result += IntToHexText(static_cast<std::uint64_t>(octets[3]), 2);
    result += u':';
  }
  // Each group was written with a colon after it, so the last one is taken off.
  result.pop_back();
  return result;
}

void TryParseIPv6Words(const IdString& text, TIdIPv6Address& address, bool& error) {
  IdString normal = NormalIPv6Text(text);
  error = normal.empty();
  // On an error the address keeps what it held before.
  if (error) return;
  for (std::uint16_t& word : address) {
    const std::int64_t value = ReadHex(CutToken(normal, u":", true, true), 0xFFFF);
    word = static_cast<std::uint16_t>(value < 0 ? 0 : value);
  }
}

void ParseIPv6Words(const IdString& text, TIdIPv6Address& address) {
  bool error = false;
  TryParseIPv6Words(text, address, error);
  if (error) EIdInvalidIPv6Address::Toss(FormatInvariant(RSInvalidIPv6Address, text));
}

std::uint32_t ParseIPv4Number(const IdString& text, bool& error) {
  // The error stands until the text has been used up; each early break leaves it set. The result
  // may then hold the parts read so far, so callers must look at error first.
  error = true;
  std::uint32_t result = 0;
  int remaining = 4;
  IdString rest = text;
  for (;;) {
    const IdString part = CutToken(rest, u".", true, true);
    if (part.empty()) {
      error = false;
      break;
    }
    int width;  // the number of bytes this part stands for
    // The last part fills all the bytes that remain. In "127.1" the 127 takes one byte, and the 1
    // comes with 3 remaining: the result is shifted by 24 bits and becomes 0x7F000001. A lone
    // number stands for all four bytes.
    if (rest.empty() && remaining > 1) {
      // A shift by the full 32 bits leaves the value as it was.
      if (remaining < 4) result <<= 8 * remaining;
      width = remaining;
    } else {
      result <<= 8;
      width = 1;
    }
    std::uint64_t value = 0;
    if (part.size() >= 2 && part[0] == u'0' && (part[1] == u'x' || part[1] == u'X')) {
      if (part.size() == 2) break;
      bool bad = false;
      // Wrapping keeps the low bits exact, and only those are used.
      for (std::size_t i = 2; i < part.size() && !bad; ++i) {
        const int digit = HexDigitValue(part[i]);
        bad = digit < 0;
        value = value * 16 + static_cast<unsigned>(digit);
      }
      if (bad) break;
    } else {
      std::int64_t number = 0;
      if (!TryParseInt64(Trim(part), number)) break;
      // A leading 0 means octal only if all the digits are below 8: "010" is 8, while "09" is read
      // as decimal 9.
      bool octal = part[0] == u'0';
      for (char16_t c : part) octal = octal && c >= u'0' && c <= u'7';
      if (octal) {
        for (char16_t c : part) value = value * 8 + (c - u'0');
      } else {
        value = static_cast<std::uint64_t>(number);
      }
    }
    // Keeps only as many low bytes as the part stands for, so that its value does not spill into
    // the parts before it.
    const std::uint64_t mask = width == 4 ? 0xFFFFFFFFu : (std::uint64_t{1} << (8 * width)) - 1;
    result += static_cast<std::uint32_t>(value & mask);
    --remaining;
  }
  return result;
}

bool IsIPAddressText(const IdString& text) {
  bool error = false;
  ParseIPv4Number(text, error);
  // The IPv6 reading is tried only if the IPv4 one fails. A bare number such as "12345" is already
  // an address in the IPv4 reading.
  return !error || !NormalIPv6Text(text).empty();
}

bool IsHostNameText(const IdString& text) {
  // Empty text skips the dot test and still gives false, because the IPv4 reader takes it without
  // an error.
  if (!text.empty() && text[0] == u'.') return false;
  return !IsIPAddressText(text);
}

// ---------------------------------------------------------------------------------------------
// Text through streams

IdString ReadTextFromStream(TIdStream& stream, std::int64_t size, IIdTextEncoding* enc) {
  // Counts from the stream's current position, and a position beyond the end gives 0. A negative
  // size, or one larger than what is left, means the whole rest.
  const std::int64_t available = std::max<std::int64_t>(0, stream.Size() - stream.Position());
  const std::int64_t count = (size >= 0 && size < available) ? size : available;
  TIdByteArray bytes(static_cast<std::size_t>(count));
  const std::int64_t read = count > 0 ? stream.Read(bytes.data(), count) : 0;
  // Decodes only the bytes that Read reported, so a short read does not add the unused zero bytes
  // of the buffer to the text.
  return BytesToText(bytes, 0, static_cast<int>(read), enc);
}

IdString ReadCharsetTextFromStream(TIdStream& stream, const IdString& charset) {
  // The encoding belongs to this function and is only lent to the reader, so it has to live until
  // the text has been decoded.
  const std::unique_ptr<IIdTextEncoding> enc = EncodingForCharset(charset);
  return ReadTextFromStream(stream, -1, enc.get());
}

void WriteTextToStream(TIdStream& stream, const IdString& text, int length, IIdTextEncoding* enc,
                       int start) {
  const TIdByteArray bytes = TextToBytes(text, length, start, enc);
  if (!bytes.empty()) stream.Write(bytes.data(), static_cast<std::int64_t>(bytes.size()));
}

}  // namespace quolen
