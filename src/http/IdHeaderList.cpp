#include "http/IdHeaderList.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quolen {

namespace {

char16_t Unit(char c) { return NarrowUnit(c); }
char16_t Unit(char16_t c) { return c; }

// A line is a packed text; the steps below read it through a view of either width.
template <class TView>
bool IsContinuationView(TView line) {
  return !line.empty() && (line[0] == ' ' || line[0] == '\t');
}

bool IsContinuation(const TIdPackedText& line) {
  return line.Visit([](auto view) { return IsContinuationView(view); });
}

// Trim as text helpers do (codes 0 to 32 at either end), without copying.
template <class TView>
TView TrimView(TView text) {
  while (!text.empty() && Unit(text.front()) <= u' ') text.remove_prefix(1);
  while (!text.empty() && Unit(text.back()) <= u' ') text.remove_suffix(1);
  return text;
}

void AppendView(IdString& text, std::string_view units) {
  const std::size_t at = text.size();
  text.resize(at + units.size());
  for (std::size_t i = 0; i < units.size(); ++i) text[at + i] = NarrowUnit(units[i]);
}
void AppendView(IdString& text, std::u16string_view units) { text.append(units); }

bool IsMimeHeader(std::u16string_view name) {
  return EqualsText(name, u"Content-Type") || EqualsText(name, u"Content-Disposition");
}

// The separator key (the separator without trailing blanks, as TrimRight cuts them) in both
// widths: a narrow line can only hold a key whose units all fit in a byte. Every lookup makes
// one, so a short key is made without allocating.
struct TKey {
  std::u16string_view Wide;
  std::string_view Narrow;
  bool FitsNarrow = false;

  explicit TKey(const IdString& separator) : Wide(separator) {
    while (!Wide.empty() && Wide.back() <= u' ') Wide.remove_suffix(1);
    FitsNarrow = quolen::FitsNarrow(Wide);
    if (!FitsNarrow) return;
    char* units = Wide.size() <= sizeof FShort ? FShort : FLong.assign(Wide.size(), '\0').data();
    for (std::size_t i = 0; i < Wide.size(); ++i) units[i] = static_cast<char>(Wide[i]);
    Narrow = std::string_view(units, Wide.size());
  }
  // Narrow may point into the key itself.
  TKey(const TKey&) = delete;
  TKey& operator=(const TKey&) = delete;

  bool empty() const { return Wide.empty(); }
  std::size_t size() const { return Wide.size(); }
  // The first position of the key in the line; npos when it is not there.
  std::size_t FindIn(std::string_view line) const {
    return FitsNarrow ? line.find(Narrow) : std::string_view::npos;
  }
  std::size_t FindIn(std::u16string_view line) const { return line.find(Wide); }
  // Whether the key stands at position at of the line.
  bool At(std::string_view line, std::size_t at) const {
    return FitsNarrow && line.substr(std::min(at, line.size())).starts_with(Narrow);
  }
  bool At(std::u16string_view line, std::size_t at) const {
    return line.substr(std::min(at, line.size())).starts_with(Wide);
  }

 private:
  char FShort[16];
  std::string FLong;
};

// Whether the name of line (its text before the first key) equals name without regard to
// case. Looks at no more of the line than the name and the key, unless the name is empty.
template <class TView>
bool LineNameIsView(TView line, std::u16string_view name, const TKey& key) {
  if (key.empty()) return name.empty();
  if (name.empty()) return key.At(line, 0) || key.FindIn(line) == TView::npos;
  if (line.size() < name.size() + key.size()) return false;
  if (!key.At(line, name.size())) return false;
  // The key at the name's end must be the first one in the line.
  if (key.FindIn(line) != name.size()) return false;
  return StartsWithTextView(line, name);
}

bool LineNameIs(const TIdPackedText& line, std::u16string_view name, const TKey& key) {
  return line.Visit([&](auto view) { return LineNameIsView(view, name, key); });
}

}  // namespace

TIdHeaderList::TIdHeaderList(TIdHeaderQuotingType quoteType) : FQuoteType(quoteType) {}

// ---------------------------------------------------------------------------------------------
// The lines

void TIdHeaderList::CheckIndex(int index, int limit) const {
  if (index < 0 || index > limit) {
    throw std::out_of_range("header list index " + std::to_string(index) + " out of bounds");
  }
}

IdString TIdHeaderList::Strings(int index) const {
  CheckIndex(index, Count() - 1);
  return FLines[static_cast<std::size_t>(index)].Text();
}

void TIdHeaderList::Put(int index, const IdString& line) {
  CheckIndex(index, Count() - 1);
  FLines[static_cast<std::size_t>(index)] = TIdPackedText(line);
}

int TIdHeaderList::Add(const IdString& line) {
  FLines.emplace_back(line);
  return Count() - 1;
}

void TIdHeaderList::Insert(int index, const IdString& line) {
  CheckIndex(index, Count());
  FLines.insert(FLines.begin() + index, TIdPackedText(line));
}

void TIdHeaderList::Delete(int index) {
  CheckIndex(index, Count() - 1);
  FLines.erase(FLines.begin() + index);
}

IdString TIdHeaderList::Text() const {
  std::size_t size = 0;
  for (const TIdPackedText& line : FLines) size += line.Length() + 2;
  IdString result;
  result.reserve(size);
  for (const TIdPackedText& line : FLines) {
    line.Visit([&result](auto view) { AppendView(result, view); });
    result += u"\r\n";
  }
  return result;
}

void TIdHeaderList::SetText(const IdString& text) {
  FLines.clear();
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = start;
    while (end < text.size() && text[end] != u'\r' && text[end] != u'\n') ++end;
    FLines.emplace_back(std::u16string_view(text).substr(start, end - start));
    // CR LF, CR or LF ends the line.
    if (end < text.size()) {
      end += (text[end] == u'\r' && end + 1 < text.size() && text[end + 1] == u'\n') ? 2 : 1;
    }
    start = end;
  }
}

const std::vector<IdString> TIdHeaderList::Lines() const {
  std::vector<IdString> lines;
  lines.reserve(FLines.size());
  for (const TIdPackedText& line : FLines) lines.push_back(line.Text());
  return lines;
}

void TIdHeaderList::SetLines(const std::vector<IdString>& lines) {
  FLines.clear();
  FLines.reserve(lines.size());
  for (const IdString& line : lines) FLines.emplace_back(line);
}

// ---------------------------------------------------------------------------------------------
// Line-level steps

IdString TIdHeaderList::NameAt(int index) const {
  if (index < 0 || index >= Count()) return IdString();
  const TKey key(FNameValueSeparator);
  return FLines[static_cast<std::size_t>(index)].Visit([&key](auto line) {
    const std::size_t at = key.empty() ? decltype(line)::npos : key.FindIn(line);
    IdString name;
    if (at != decltype(line)::npos) AppendView(name, line.substr(0, at));
    return name;
  });
}

IdString TIdHeaderList::ReadValueAt(int& index) const {
  IdString value;
  ReadValueInto(index, value);
  return value;
}

void TIdHeaderList::ReadValueInto(int& index, IdString& value) const {
  value.clear();
  if (index < 0 || index >= Count()) return;
  const TIdPackedText& head = FLines[static_cast<std::size_t>(index)];
  ++index;
  const TKey key(FNameValueSeparator);
  // Joining "value trimmed, one blank, line trimmed" over and over and trimming at the end
  // comes to the non-empty trimmed pieces joined by single blanks; building it that way keeps
  // the work linear in the length of the header.
  head.Visit([&](auto line) {
    const std::size_t at = key.empty() ? decltype(line)::npos : key.FindIn(line);
    if (at != decltype(line)::npos) line.remove_prefix(at + key.size());
    AppendView(value, TrimView(line));
  });
  if (FUnfoldLines) {
    while (index < Count() && IsContinuation(FLines[static_cast<std::size_t>(index)])) {
      FLines[static_cast<std::size_t>(index)].Visit([&value](auto line) {
        const auto piece = TrimView(line);
        if (!piece.empty()) {
          if (!value.empty()) value += u' ';
          AppendView(value, piece);
        }
      });
      ++index;
    }
  }
}

void TIdHeaderList::SkipValueAt(int& index) const {
  if (index < 0 || index >= Count()) return;
  ++index;
  if (!FUnfoldLines) return;
  while (index < Count() && IsContinuation(FLines[static_cast<std::size_t>(index)])) ++index;
}

std::vector<IdString> TIdHeaderList::FoldText(const IdString& line) const {
  const IdString wrapped = WrapLine(line, u"\r\n ", u"\t ,", FFoldLinesLength);
  std::vector<IdString> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = wrapped.find(u"\r\n", start);
    IdString piece = TrimRight(wrapped.substr(start, end == IdString::npos ? IdString::npos
                                                                           : end - start));
    if (pieces.empty()) {
      pieces.push_back(std::move(piece));
    } else if (!piece.empty()) {
      // A line break that the caller put into the value must not start a header of its own
      // (nor end the block with an empty line): every later piece is a continuation line.
      if (!IsContinuationView(std::u16string_view(piece))) piece.insert(piece.begin(), u' ');
      pieces.push_back(std::move(piece));
    }
    if (end == IdString::npos) break;
    start = end + 2;
  }
  if (pieces.front().empty()) {
    // A name of blanks and control characters folded away would leave an empty head line,
    // which ends a header block: such a line stays whole.
    IdString whole = TrimRight(line);
    return {whole.empty() ? line : whole};
  }
  return pieces;
}

void TIdHeaderList::InsertFolded(const IdString& line, int index) {
  CheckIndex(index, Count() - 1);
  const std::vector<IdString> pieces = FoldText(line);
  std::vector<TIdPackedText> continuations;
  continuations.reserve(pieces.size() - 1);
  for (std::size_t i = 1; i < pieces.size(); ++i) continuations.emplace_back(pieces[i]);
  const auto at = FLines.begin() + index;
  *at = TIdPackedText(pieces.front());
  // One insertion of all the continuation lines, rather than one per piece.
  FLines.insert(at + 1, std::make_move_iterator(continuations.begin()),
                std::make_move_iterator(continuations.end()));
}

void TIdHeaderList::DropContinuationLines(int index) {
  if (index < 0 || index >= Count()) return;
  const auto first = FLines.begin() + index + 1;
  auto last = first;
  while (last != FLines.end() && IsContinuation(*last)) ++last;
  FLines.erase(first, last);
}

void TIdHeaderList::PutHeaderAt(int index, std::u16string_view name, std::u16string_view value) {
  const std::u16string_view separator(FNameValueSeparator);
  if (!FFoldLines && FitsNarrow(name) && FitsNarrow(separator) && FitsNarrow(value)) {
    // The line as it is stored, made in one piece.
    std::string units;
    units.reserve(name.size() + separator.size() + value.size());
    for (const std::u16string_view part : {name, separator, value})
      for (char16_t c : part) units.push_back(static_cast<char>(c));
    FLines[static_cast<std::size_t>(index)] = TIdPackedText::FromUnits(std::move(units));
    return;
  }
  IdString line;
  line.reserve(name.size() + separator.size() + value.size());
  line.append(name).append(separator).append(value);
  if (FFoldLines) {
    InsertFolded(line, index);
  } else {
    FLines[static_cast<std::size_t>(index)] = TIdPackedText::FromText(std::move(line));
  }
}

// ---------------------------------------------------------------------------------------------
// Headers

int TIdHeaderList::IndexOfName(std::u16string_view name) const {
  const TKey key(FNameValueSeparator);
  for (std::size_t i = 0; i < FLines.size(); ++i) {
    if (LineNameIs(FLines[i], name, key)) return static_cast<int>(i);
  }
  return -1;
}

IdString TIdHeaderList::HeaderValue(std::u16string_view name) const {
  int index = IndexOfName(name);
  return index < 0 ? IdString() : ReadValueAt(index);
}

void TIdHeaderList::ReadHeaderValue(std::u16string_view name, IdString& value) const {
  int index = IndexOfName(name);
  if (index < 0) {
    value.clear();
  } else {
    ReadValueInto(index, value);
  }
}

bool TIdHeaderList::HasHeaderValue(std::u16string_view name) const {
  int index = IndexOfName(name);
  if (index < 0) return false;
  // ReadValueAt's value is empty exactly when the head line's value and every continuation
  // line it joins are empty once trimmed.
  const TKey key(FNameValueSeparator);
  const bool headHasValue = FLines[static_cast<std::size_t>(index)].Visit([&key](auto line) {
    const std::size_t at = key.empty() ? decltype(line)::npos : key.FindIn(line);
    if (at != decltype(line)::npos) line.remove_prefix(at + key.size());
    return !TrimView(line).empty();
  });
  if (headHasValue) return true;
  if (!FUnfoldLines) return false;
  for (++index; index < Count() && IsContinuation(FLines[static_cast<std::size_t>(index)]);
       ++index) {
    if (FLines[static_cast<std::size_t>(index)].Visit(
            [](auto line) { return !TrimView(line).empty(); }))
      return true;
  }
  return false;
}

void TIdHeaderList::SetHeaderValue(std::u16string_view name, std::u16string_view value) {
  int index = IndexOfName(name);
  // The old header's continuation lines go with it also when only reading unfolds: left behind
  // they would be read as part of the new value, or of the header before a removed one.
  const bool dropContinuations = FFoldLines || FUnfoldLines;
  if (!value.empty()) {
    if (index < 0) {
      index = Add(IdString());
    } else if (dropContinuations) {
      DropContinuationLines(index);
    }
    PutHeaderAt(index, name, value);
  } else if (index >= 0) {
    if (dropContinuations) DropContinuationLines(index);
    Delete(index);
  }
}

void TIdHeaderList::SetHeaderParam(std::u16string_view headerName, std::u16string_view paramName,
                                   std::u16string_view paramValue) {
  TIdHeaderQuotingType quoteType = FQuoteType;
  if (quoteType == QuoteRFC822 && IsMimeHeader(headerName)) {
    quoteType = QuoteMIME;
  } else if (quoteType == QuoteMIME && !IsMimeHeader(headerName)) {
    quoteType = QuoteRFC822;
  }
  IdString oldValue;
  SetHeaderValue(headerName,
                 SetSubItem(HeaderValue(headerName), paramName, paramValue, quoteType, oldValue));
}

void TIdHeaderList::Extract(std::u16string_view name, std::vector<IdString>* dest) const {
  if (dest == nullptr) return;
  const TKey key(FNameValueSeparator);
  int index = 0;
  while (index < Count()) {
    if (LineNameIs(FLines[static_cast<std::size_t>(index)], name, key)) {
      dest->push_back(ReadValueAt(index));
    } else {
      SkipValueAt(index);
    }
  }
}

void TIdHeaderList::AddValue(std::u16string_view name, std::u16string_view value) {
  if (name.empty() || value.empty()) return;
  PutHeaderAt(Add(IdString()), name, value);
}

void TIdHeaderList::AddStrings(const TIdHeaderList& strings) {
  FLines.insert(FLines.end(), strings.FLines.begin(), strings.FLines.end());
}

void TIdHeaderList::AddStrings(const std::vector<IdString>& strings) { AddStdValues(strings); }

void TIdHeaderList::AddStdValues(const std::vector<IdString>& source) {
  for (const IdString& entry : source) {
    const std::size_t at = entry.find(u'=');
    if (at == IdString::npos) {
      FLines.emplace_back(entry);
    } else {
      FLines.emplace_back(entry.substr(0, at) + FNameValueSeparator + entry.substr(at + 1));
    }
  }
}

void TIdHeaderList::ConvertToStdValues(std::vector<IdString>& dest) const {
  int index = 0;
  while (index < Count()) {
    IdString entry = NameAt(index) + u"=";
    entry += ReadValueAt(index);
    dest.push_back(std::move(entry));
  }
}

void TIdHeaderList::Assign(const TIdHeaderList& source) {
  if (&source != this) FLines = source.FLines;
}

void TIdHeaderList::Assign(const std::vector<IdString>& source) {
  // The source may be this list's own lines.
  const std::vector<IdString> entries = source;
  FLines.clear();
  AddStdValues(entries);
}

void TIdHeaderList::AssignTo(std::vector<IdString>& dest) const { ConvertToStdValues(dest); }

}  // namespace quolen
