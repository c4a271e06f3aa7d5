/*
 * Searches, cuts, compares, splits, wraps and trims UTF-16 text one code unit at a time. Exact
 * searches go through FindFrom, which turns the 0-based result of std::find into a 1-based
 * position with 0 for a miss, and the cutting functions pass that position to CutAt. Comparisons
 * without regard to case meet in FoldCase, so equality, prefix and suffix tests, LastPos and the
 * hash key agree on which units are alike. The one shared state is the locale object behind
 * CaseLocale, created on first use and kept. Ranges given as length and start are first brought
 * inside the text by ClampedLength.
 */
#include "protocols/IdText.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>

#include "errors/IdException.h"
#include "errors/IdResourceStrings.h"

namespace quolen {

namespace {

// 1-based position of sub in text at or after the 1-based start, exact match; 0 when none.
int FindFrom(const IdString& sub, const IdString& text, int start) {
  // An empty sub would be found at once by std::find, and a start below 1 would wrap to a huge
  // unsigned index, so both count as not found.
  if (sub.empty() || start < 1) return 0;
  const std::size_t at = text.find(sub, static_cast<std::size_t>(start - 1));
  return at == IdString::npos ? 0 : static_cast<int>(at) + 1;
}

// Works by arithmetic alone, so neither the locale nor the length of the text plays a part.
char16_t AsciiUpper(char16_t c) { return (c >= u'a' && c <= u'z') ? c - (u'a' - u'A') : c; }

IdString AsciiUpperCopy(IdString text) {
  for (char16_t& c : text) c = AsciiUpper(c);
  return text;
}

}  // namespace

IdString FromUtf8(std::string_view text) { return Utf8ToUtf16(std::string(text)); }


// ---------------------------------------------------------------------------------------------
// Searching and cutting text

namespace {

// The text before position p (1-based; 0: the whole text), and with deleteToken the source
// keeps only what follows the delimiter there.
IdString CutAt(IdString& source, int p, std::size_t delimiterLength, bool deleteToken) {
  // Position 0 means the delimiter is absent: the whole source is the token, and with deleteToken
  // the source ends up empty, so a loop that cuts tokens until the source is empty comes to an
  // end.
  if (p == 0) {
    IdString result = source;
    if (deleteToken) source.clear();
    return result;
  }
  // With source "a=b", p 2 and a delimiter of length 1 the result is "a", and the erase of 1 + 1
  // units leaves "b". The copy must be taken before the erase.
  IdString result = source.substr(0, static_cast<std::size_t>(p - 1));
  if (deleteToken) source.erase(0, static_cast<std::size_t>(p - 1) + delimiterLength);
  return result;
}

}  // namespace

IdString CutToken(IdString& source, const IdString& delimiter, bool deleteToken,
                  bool caseSensitive) {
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
  // Rejects a sub that cannot fit between start and the end: in a text of 5 units a sub of 3 can
  // start at 3 (2 + 3 = 5) but not at 4.
  if (static_cast<std::size_t>(start - 1) + sub.size() > text.size()) return 0;
  return FindFrom(sub, text, start);
}

namespace {

// The case mapping of the C.UTF-8 locale, made once; without it only "A" to "Z" fold.
locale_t CaseLocale() {
  // A function-local static is initialised once even when several threads arrive together. The
  // locale is shared by all later calls, so no caller may free it.
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  return locale;
}

// Folds a code unit so that two units that differ only in case fold alike.
wint_t FoldCase(char16_t c) {
  // ASCII is folded without the locale, which is quick and gives the same answer when newlocale
  // has failed.
  if (c < 0x80) return (c >= u'A' && c <= u'Z') ? c + (u'a' - u'A') : c;
  const locale_t locale = CaseLocale();
  // A surrogate is half of a character and has no case of its own, so it is returned unchanged.
  if (locale == locale_t{} || (c >= 0xD800 && c <= 0xDFFF)) return c;
  // Upper first, then lower: "ſ" and "s", or the Kelvin sign and "k", then fold alike.
  return towlower_l(towupper_l(c, locale), locale);
}

// Does no range check: the caller must make sure that at + part.size() does not exceed
// text.size().
bool SameTextAt(std::u16string_view text, std::size_t at, std::u16string_view part) {
  for (std::size_t i = 0; i < part.size(); ++i) {
    if (FoldCase(text[at + i]) != FoldCase(part[i])) return false;
  }
  return true;
}

template <class TView>
bool StartsWithTextIn(TView text, std::u16string_view part) {
  if (part.size() > text.size()) return false;
  for (std::size_t i = 0; i < part.size(); ++i) {
    // A plain char may be signed, so byte 0xE9 would widen to 0xFFE9. Going through unsigned char
    // first gives the unit 0x00E9.
    const char16_t c = sizeof(text[i]) == 1 ? static_cast<unsigned char>(text[i])
                                            : static_cast<char16_t>(text[i]);
    if (FoldCase(c) != FoldCase(part[i])) return false;
  }
  return true;
}

bool InSet(const IdString& set, char16_t c) { return set.find(c) != IdString::npos; }

}  // namespace

int LastPos(const IdString& sub, const IdString& text, int start) {
  if (sub.empty() || sub.size() > text.size()) return 0;
  // The last position where sub still fits: for "ab" in "abcab" it is 5 - 2 + 1 = 4. A later start
  // is pulled back to it, which keeps SameTextAt inside the text.
  const int last = static_cast<int>(text.size() - sub.size()) + 1;
  if (start == -1 || start > last) start = last;
  for (int p = start; p >= 1; --p) {
    if (SameTextAt(text, static_cast<std::size_t>(p - 1), sub)) return p;
  }
  return 0;
}

int PosOfAny(const IdString& set, const IdString& text, int length, int start) {
  // A start below 1 gives a count of 0, so the loop does not run and no index below 0 is formed.
  const int count = ClampedLength(text, length, start);
  if (set.empty()) return 0;
  for (int p = start; p < start + count; ++p) {
    if (InSet(set, text[static_cast<std::size_t>(p - 1)])) return p;
  }
  return 0;
}

int PosOfNone(const IdString& set, const IdString& text, int length, int start) {
  const int count = ClampedLength(text, length, start);
  // The empty range is tested before the empty set, because an empty set answers with start, which
  // must be a position inside the range.
  if (count == 0) return 0;
  if (set.empty()) return start;
  for (int p = start; p < start + count; ++p) {
    if (!InSet(set, text[static_cast<std::size_t>(p - 1)])) return p;
  }
  return 0;
}

bool EqualsText(std::u16string_view a, std::u16string_view b) {
  // Folding maps one unit to one unit, so texts of different length cannot be equal and the sizes
  // settle that first.
  return a.size() == b.size() && SameTextAt(a, 0, b);
}

bool StartsWithText(std::u16string_view text, std::u16string_view part) {
  return part.size() <= text.size() && SameTextAt(text, 0, part);
}

bool StartsWithTextView(std::string_view text, std::u16string_view part) {
  return StartsWithTextIn(text, part);
}

bool StartsWithTextView(std::u16string_view text, std::u16string_view part) {
  return StartsWithTextIn(text, part);
}

bool EndsWithText(std::u16string_view text, std::u16string_view part) {
  return part.size() <= text.size() && SameTextAt(text, text.size() - part.size(), part);
}

// Each unit is replaced in place, so the length and all positions stay the same. A mapping that
// does not fit 16 bits leaves the unit as it was.
IdString LowerCaseText(const IdString& text) {
  IdString result = text;
  const locale_t locale = CaseLocale();
  for (char16_t& c : result) {
    if (c < 0x80) {
      if (c >= u'A' && c <= u'Z') c += u'a' - u'A';
    } else if (locale != locale_t{} && (c < 0xD800 || c > 0xDFFF)) {
      const wint_t lower = towlower_l(c, locale);
      if (lower <= 0xFFFF) c = static_cast<char16_t>(lower);
    }
  }
  return result;
}

IdString UpperCaseText(const IdString& text) {
  IdString result = text;
  const locale_t locale = CaseLocale();
  for (char16_t& c : result) {
    if (c < 0x80) {
      if (c >= u'a' && c <= u'z') c -= u'a' - u'A';
    } else if (locale != locale_t{} && (c < 0xD800 || c > 0xDFFF)) {
      const wint_t upper = towupper_l(c, locale);
      if (upper <= 0xFFFF) c = static_cast<char16_t>(upper);
    }
  }
  return result;
}

IdString FoldCaseText(const IdString& text) {
  IdString result;
  result.reserve(text.size());
  for (const char16_t c : text) {
    const wint_t folded = FoldCase(c);
    // No unit of the 16-bit range folds outside it in C.UTF-8; should a locale do so, the unit
    // stays as it is.
    result.push_back(folded <= 0xFFFF ? static_cast<char16_t>(folded) : c);
  }
  return result;
}

bool CharAtIsOneOf(const IdString& text, int position, const IdString& set) {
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
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (caseSensitive ? list[i] == text : EqualsText(list[i], text)) return static_cast<int>(i);
  }
  return -1;
}

IdString ReplaceFirst(const IdString& text, const IdString& oldPattern,
                      const IdString& newPattern) {
  // An empty pattern would be found at position 0 and newPattern would be put in front of the
  // text.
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
  // Counts the units trimmed from the front, so that positions in d can be turned back into
  // positions in the given text.
  const int lead = static_cast<int>(text.size() - TrimLeft(text).size());
  const int length = static_cast<int>(d.size());
  int start = 1;
  // PosFrom gives 0 for an empty delimiter, so the whole trimmed text then becomes one item.
  int p = PosFrom(delimiter, d, 1);
  while (p > 0) {
    // For " a,,b" lead is 1 and d is "a,,b". The first comma gives "a" at 1 + 1 = 2, the second is
    // at p = start = 3 and adds nothing, and the rest gives "b" at 1 + 4 = 5.
    if (p > start) {
      list.push_back(
          {Trim(d.substr(static_cast<std::size_t>(start - 1), static_cast<std::size_t>(p - start))),
           lead + start});
    }
    start = p + static_cast<int>(delimiter.size());
    p = PosFrom(delimiter, d, start);
  }
  // After a delimiter at the very end start is length + 1, and no empty last item is added.
  if (start <= length) {
    list.push_back({Trim(d.substr(static_cast<std::size_t>(start - 1))), lead + start});
  }
}

// Scans once, remembering in breakPos the last place where a cut is allowed. With "aa bbbb", a
// blank as break character and maxCol 5, breakPos becomes 3, col reaches 6 after position 5, "aa "
// and breakText are written, and the scan goes on at 6 with lineStart 4 and col 3.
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
      // The length test comes first because SameTextAt does not check the range. The match ignores
      // case.
      existingBreak = pos - 1 + breakLength <= length &&
                      SameTextAt(line, static_cast<std::size_t>(pos - 1), breakText);
      if (existingBreak) {
        // Moves to the last unit of the break text, so that it is copied as the end of this piece.
        pos += breakLength - 1;
        breakPos = pos;
      }
    }
    ++pos;
    ++col;
    // Goes on while inside quotes, while the line still fits, or while no break position lies
    // beyond lineStart. A word longer than maxCol therefore stays whole.
    if (quote == u'"' || (!existingBreak && (col <= maxCol || lineStart >= breakPos))) continue;
    result += piece(lineStart, breakPos);
    int next = pos;
    if (c != u'"') {
      // Skipping moves just the scan. The next piece starts at breakPos + 1, so the skipped
      // characters are still copied.
      while (next <= length &&
             (InSet(breakChars, at(next)) || at(next) == u'\r' || at(next) == u'\n')) {
        ++next;
      }
      if (!existingBreak && next < length) result += breakText;
    }
    col = pos - breakPos;
    lineStart = breakPos + 1;
    breakPos = lineStart;
    existingBreak = false;
    pos = next;
  }
  result += piece(lineStart, length);
  return result;
}

IdString TrimLeft(std::u16string_view text) {
  std::size_t first = 0;
  while (first < text.size() && text[first] <= u' ') ++first;
  return IdString(text.substr(first));
}

IdString TrimRight(std::u16string_view text) {
  std::size_t end = text.size();
  while (end > 0 && text[end - 1] <= u' ') --end;
  return IdString(text.substr(0, end));
}

// The result points into the caller's text and is valid as long as that text is.
std::u16string_view TrimmedView(std::u16string_view text) {
  while (!text.empty() && text.front() <= u' ') text.remove_prefix(1);
  while (!text.empty() && text.back() <= u' ') text.remove_suffix(1);
  return text;
}

IdString Trim(std::u16string_view text) { return IdString(TrimmedView(text)); }

// For "hello" and start 4 there are 5 - 4 + 1 = 2 units left: length 1 gives 1, while 9 or -1
// gives 2. A start past the end gives 0.
int ClampedLength(const IdString& text, int length, int start) {
  if (start < 1) return 0;
  const std::int64_t available =
      std::max<std::int64_t>(0, static_cast<std::int64_t>(text.size()) - start + 1);
  if (length >= 0 && length < available) return length;
  return static_cast<int>(available);
}

}  // namespace quolen
