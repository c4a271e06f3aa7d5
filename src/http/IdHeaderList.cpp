#include "http/IdHeaderList.h"

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quolen {

namespace {

bool IsContinuation(const IdString& line) {
  return !line.empty() && (line[0] == u' ' || line[0] == u'\t');
}

// Trim as text helpers do (codes 0 to 32 at either end), without copying.
std::u16string_view TrimView(std::u16string_view text) {
  while (!text.empty() && text.front() <= u' ') text.remove_prefix(1);
  while (!text.empty() && text.back() <= u' ') text.remove_suffix(1);
  return text;
}

bool IsMimeHeader(const IdString& name) {
  return EqualsText(name, u"Content-Type") || EqualsText(name, u"Content-Disposition");
}

// Whether the name of line (its text before the first key) equals name without regard to
// case. Looks at no more of the line than the name and the key, unless the name is empty.
bool LineNameIs(const IdString& line, const IdString& name, const IdString& key) {
  if (key.empty()) return name.empty();
  if (name.empty()) return line.compare(0, key.size(), key) == 0 || line.find(key) == IdString::npos;
  if (line.size() < name.size() + key.size()) return false;
  if (line.compare(name.size(), key.size(), key) != 0) return false;
  // The key at the name's end must be the first one in the line.
  if (line.find(key) != name.size()) return false;
  return StartsWithText(line, name);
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

const IdString& TIdHeaderList::Strings(int index) const {
  CheckIndex(index, Count() - 1);
  return FLines[static_cast<std::size_t>(index)];
}

void TIdHeaderList::Put(int index, const IdString& line) {
  CheckIndex(index, Count() - 1);
  FLines[static_cast<std::size_t>(index)] = line;
}

int TIdHeaderList::Add(const IdString& line) {
  FLines.push_back(line);
  return Count() - 1;
}

void TIdHeaderList::Insert(int index, const IdString& line) {
  CheckIndex(index, Count());
  FLines.insert(FLines.begin() + index, line);
}

void TIdHeaderList::Delete(int index) {
  CheckIndex(index, Count() - 1);
  FLines.erase(FLines.begin() + index);
}

IdString TIdHeaderList::Text() const {
  std::size_t size = 0;
  for (const IdString& line : FLines) size += line.size() + 2;
  IdString result;
  result.reserve(size);
  for (const IdString& line : FLines) {
    result += line;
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
    FLines.push_back(text.substr(start, end - start));
    // CR LF, CR or LF ends the line.
    if (end < text.size()) {
      end += (text[end] == u'\r' && end + 1 < text.size() && text[end + 1] == u'\n') ? 2 : 1;
    }
    start = end;
  }
}

// ---------------------------------------------------------------------------------------------
// Line-level steps

IdString TIdHeaderList::SeparatorKey() const { return TrimRight(FNameValueSeparator); }

IdString TIdHeaderList::NameAt(int index) const {
  if (index < 0 || index >= Count()) return IdString();
  const IdString& line = FLines[static_cast<std::size_t>(index)];
  const IdString key = SeparatorKey();
  const std::size_t at = key.empty() ? IdString::npos : line.find(key);
  return at == IdString::npos ? IdString() : line.substr(0, at);
}

IdString TIdHeaderList::ReadValueAt(int& index) const {
  if (index < 0 || index >= Count()) return IdString();
  const IdString& head = FLines[static_cast<std::size_t>(index)];
  ++index;
  const IdString key = SeparatorKey();
  const std::size_t at = key.empty() ? IdString::npos : head.find(key);
  std::u16string_view rest(head);
  if (at != IdString::npos) rest.remove_prefix(at + key.size());
  // Joining "value trimmed, one blank, line trimmed" over and over and trimming at the end
  // comes to the non-empty trimmed pieces joined by single blanks; building it that way keeps
  // the work linear in the length of the header.
  IdString value(TrimView(rest));
  if (FUnfoldLines) {
    while (index < Count() && IsContinuation(FLines[static_cast<std::size_t>(index)])) {
      const std::u16string_view piece = TrimView(FLines[static_cast<std::size_t>(index)]);
      if (!piece.empty()) {
        if (!value.empty()) value += u' ';
        value += piece;
      }
      ++index;
    }
  }
  return value;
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
      if (!IsContinuation(piece)) piece.insert(piece.begin(), u' ');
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
  std::vector<IdString> pieces = FoldText(line);
  const auto at = FLines.begin() + index;
  *at = std::move(pieces.front());
  // One insertion of all the continuation lines, rather than one per piece.
  FLines.insert(at + 1, std::make_move_iterator(pieces.begin() + 1),
                std::make_move_iterator(pieces.end()));
}

void TIdHeaderList::DropContinuationLines(int index) {
  if (index < 0 || index >= Count()) return;
  const auto first = FLines.begin() + index + 1;
  auto last = first;
  while (last != FLines.end() && IsContinuation(*last)) ++last;
  FLines.erase(first, last);
}

void TIdHeaderList::PutHeaderAt(int index, const IdString& name, const IdString& value) {
  const IdString line = name + FNameValueSeparator + value;
  if (FFoldLines) {
    InsertFolded(line, index);
  } else {
    FLines[static_cast<std::size_t>(index)] = line;
  }
}

// ---------------------------------------------------------------------------------------------
// Headers

int TIdHeaderList::IndexOfName(const IdString& name) const {
  const IdString key = SeparatorKey();
  for (std::size_t i = 0; i < FLines.size(); ++i) {
    if (LineNameIs(FLines[i], name, key)) return static_cast<int>(i);
  }
  return -1;
}

IdString TIdHeaderList::HeaderValue(const IdString& name) const {
  int index = IndexOfName(name);
  return index < 0 ? IdString() : ReadValueAt(index);
}

void TIdHeaderList::SetHeaderValue(const IdString& name, const IdString& value) {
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

void TIdHeaderList::SetHeaderParam(const IdString& headerName, const IdString& paramName,
                                   const IdString& paramValue) {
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

void TIdHeaderList::Extract(const IdString& name, std::vector<IdString>* dest) const {
  if (dest == nullptr) return;
  const IdString key = SeparatorKey();
  int index = 0;
  while (index < Count()) {
    if (LineNameIs(FLines[static_cast<std::size_t>(index)], name, key)) {
      dest->push_back(ReadValueAt(index));
    } else {
      SkipValueAt(index);
    }
  }
}

void TIdHeaderList::AddValue(const IdString& name, const IdString& value) {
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
      FLines.push_back(entry);
    } else {
      FLines.push_back(entry.substr(0, at) + FNameValueSeparator + entry.substr(at + 1));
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
