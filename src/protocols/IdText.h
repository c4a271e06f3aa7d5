// Text search, comparison, cutting, splitting, wrapping and trimming (positions 1-based,
// 0 = not found), and UTF-8 in and out.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "errors/IdExceptionCore.h"

namespace quolen {

// UTF-8 for logs, tests and the window; unpaired surrogates become U+FFFD.
std::string ToUtf8(const IdString& text);
// Invalid UTF-8 becomes U+FFFD.
IdString FromUtf8(std::string_view text);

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
// They take views, so that a name given as a literal is compared where it lies.
bool EqualsText(std::u16string_view a, std::u16string_view b);
bool StartsWithText(std::u16string_view text, std::u16string_view part);
// StartsWithText over a view of the text, held one byte per code unit (each byte is its unit)
// or two.
bool StartsWithTextView(std::string_view text, std::u16string_view part);
bool StartsWithTextView(std::u16string_view text, std::u16string_view part);
bool EndsWithText(std::u16string_view text, std::u16string_view part);
IdString LowerCaseText(const IdString& text);
IdString UpperCaseText(const IdString& text);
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
IdString Trim(std::u16string_view text);
IdString TrimLeft(std::u16string_view text);
IdString TrimRight(std::u16string_view text);
// Trim's piece of the text, where it lies.
std::u16string_view TrimmedView(std::u16string_view text);

// length of text - start + 1 (never below 0; 0 for a start below 1), capped by length when it
// is 0 or more.
int ClampedLength(const IdString& text, int length = -1, int start = 1);

}  // namespace quolen
