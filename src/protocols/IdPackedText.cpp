/*
 * Stores text at one byte per code unit as long as each unit is below 0x100, and at 16 bits
 * otherwise. A single text picks its width when built; a list keeps its entries end to end in one
 * shared store and converts all of it when a wider text arrives. Entry lengths are kept apart from
 * the units, with a start position noted per block, so a lookup by index walks within one block
 * while an iterator carries its position along. Equality compares code units, so the storage width
 * does not matter.
 */
#include "protocols/IdPackedText.h"

#include <algorithm>
#include <stdexcept>

namespace quolen {

namespace {

// Keeps the low byte of each unit, so callers check FitsNarrow first; 0x0141 would turn into 0x41.
std::string NarrowCopy(std::u16string_view text) {
  std::string units(text.size(), '\0');
  for (std::size_t i = 0; i < text.size(); ++i) units[i] = static_cast<char>(text[i]);
  return units;
}

IdString WideCopy(std::string_view units) {
  IdString text(units.size(), u'\0');
  for (std::size_t i = 0; i < units.size(); ++i) text[i] = NarrowUnit(units[i]);
  return text;
}

char16_t Unit(char c) { return NarrowUnit(c); }
char16_t Unit(char16_t c) { return c; }

// Equal code units of two views of either width.
template <class TA, class TB>
bool SameUnits(TA a, TB b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Both sides become char16_t first, since a plain char above 0x7F may be negative and would
    // differ from the same unit stored wide.
    if (Unit(a[i]) != Unit(b[i])) return false;
  }
  return true;
}

}  // namespace

// Empty text passes and is therefore stored narrow.
bool FitsNarrow(std::u16string_view text) {
  return std::all_of(text.begin(), text.end(), [](char16_t c) { return c < 0x100; });
}

// ---------------------------------------------------------------------------------------------
// TIdPackedText

TIdPackedText::TIdPackedText(std::u16string_view text) {
  if (FitsNarrow(text)) {
    FText = NarrowCopy(text);
  } else {
    FText = IdString(text);
  }
}

TIdPackedText TIdPackedText::FromUnits(std::string units) {
  TIdPackedText result;
  result.FText = std::move(units);
  return result;
}

TIdPackedText TIdPackedText::FromText(IdString&& text) {
  TIdPackedText result;
  if (FitsNarrow(text)) {
    result.FText = NarrowCopy(text);
  } else {
    // Wide text hands over its buffer; narrow text is copied and the argument stays unchanged.
    result.FText = std::move(text);
  }
  return result;
}

std::size_t TIdPackedText::Length() const {
  return Visit([](auto view) { return view.size(); });
}

char16_t TIdPackedText::At(std::size_t index) const {
  return Visit([index](auto view) -> char16_t {
    // Both branches use at(), which throws std::out_of_range for an index at or past the end.
    if constexpr (sizeof(view[0]) == 1) {
      return NarrowUnit(view.at(index));
    } else {
      return view.at(index);
    }
  });
}

TIdPackedText TIdPackedText::Substr(std::size_t index) const {
  TIdPackedText result;
  Visit([&result, index](auto view) {
    // The standard substr throws when the start lies beyond the end; the clamp yields empty text
    // instead.
    const auto rest = view.substr(std::min(index, view.size()));
    if constexpr (sizeof(view[0]) == 1) {
      result.FText = std::string(rest);
    } else {
      // The rest keeps the source's width even if it would now fit narrow, and still equals a
      // narrow copy of the same text.
      result.FText = IdString(rest);
    }
  });
  return result;
}

IdString TIdPackedText::Text() const {
  return Visit([](auto view) {
    if constexpr (sizeof(view[0]) == 1) {
      return WideCopy(view);
    } else {
      return IdString(view);
    }
  });
}

// The change of width stays, so later calls return at once. The reference points into this object
// and does not survive a new value being assigned to it.
const IdString& TIdPackedText::Widen() {
  if (const std::string* narrow = std::get_if<std::string>(&FText)) {
    // Built in a separate variable because the assignment destroys the string that narrow points
    // to.
    IdString wide = WideCopy(*narrow);
    FText = std::move(wide);
  }
  return std::get<IdString>(FText);
}

bool TIdPackedText::operator==(const TIdPackedText& other) const {
  // The outer visit settles this text's width and the inner one the other's, which covers all four
  // combinations.
  return Visit([&other](auto a) { return other.Visit([a](auto b) { return SameUnits(a, b); }); });
}

bool TIdPackedText::operator==(std::u16string_view text) const {
  return Visit([text](auto a) { return SameUnits(a, text); });
}

// ---------------------------------------------------------------------------------------------
// TIdPackedStrings

std::size_t TIdPackedStrings::TIterator::Length() const {
  // kLong is a marker, not a length: the real one is in FLongLengths, at the position counted by
  // FLongIndex.
  const std::uint8_t length = FList->FLengths[FIndex];
  return length == kLong ? FList->FLongLengths[FLongIndex] : length;
}

IdString TIdPackedStrings::TIterator::operator*() const {
  const std::size_t length = Length();
  if (const std::string* narrow = std::get_if<std::string>(&FList->FUnits))
    return WideCopy(std::string_view(*narrow).substr(FStart, length));
  return std::get<IdString>(FList->FUnits).substr(FStart, length);
}

TIdPackedStrings::TIterator& TIdPackedStrings::TIterator::operator++() {
  // The length must be added first, as Length reads both indices that the next lines advance.
  FStart += Length();
  if (FList->FLengths[FIndex] == kLong) ++FLongIndex;
  ++FIndex;
  return *this;
}

std::size_t TIdPackedStrings::UnitCount() const {
  return std::visit([](const auto& units) { return units.size(); }, FUnits);
}

// Starts from the block's saved position and adds up the lengths before index. In a first block
// with lengths 3, 5 and 2, index 2 gives start 8 and length 2.
void TIdPackedStrings::Locate(std::size_t index, std::size_t& start, std::size_t& length) const {
  if (index >= FLengths.size()) throw std::out_of_range("packed string list index out of bounds");
  const TBlock& block = FBlocks[index / kBlock];
  start = block.Start;
  std::size_t longIndex = block.LongIndex;
  for (std::size_t i = index - index % kBlock; i < index; ++i) {
    // Each marker passed uses up one long length, so longIndex ends at the right place for the
    // entry itself.
    if (FLengths[i] == kLong) {
      start += FLongLengths[longIndex++];
    } else {
      start += FLengths[i];
    }
  }
  length = FLengths[index] == kLong ? FLongLengths[longIndex] : FLengths[index];
}

IdString TIdPackedStrings::Strings(std::size_t index) const {
  return Visit(index, [](auto view) {
    if constexpr (sizeof(view[0]) == 1) {
      return WideCopy(view);
    } else {
      return IdString(view);
    }
  });
}

// Must run before the entry's units are appended, since a new block records the current unit count
// as its start.
void TIdPackedStrings::StartEntry(std::size_t length) {
  if (FLengths.size() % kBlock == 0) FBlocks.push_back({UnitCount(), FLongLengths.size()});
  // A length equal to kLong also goes to the long list, which keeps the marker unambiguous.
  if (length >= kLong) {
    FLengths.push_back(kLong);
    FLongLengths.push_back(length);
  } else {
    FLengths.push_back(static_cast<std::uint8_t>(length));
  }
}

void TIdPackedStrings::MakeWide() {
  if (const std::string* narrow = std::get_if<std::string>(&FUnits)) {
    IdString wide;
    // Room reserved for the units stays reserved.
    wide.reserve(narrow->capacity());
    // One wide unit replaces one narrow unit, so saved block starts and lengths stay valid.
    for (char c : *narrow) wide.push_back(NarrowUnit(c));
    FUnits = std::move(wide);
  }
}

void TIdPackedStrings::Add(std::u16string_view text) {
  if (std::string* narrow = std::get_if<std::string>(&FUnits)) {
    if (FitsNarrow(text)) {
      StartEntry(text.size());
      for (char16_t c : text) narrow->push_back(static_cast<char>(c));
      return;
    }
    MakeWide();
  }
  StartEntry(text.size());
  std::get<IdString>(FUnits).append(text);
}

void TIdPackedStrings::AddUnits(std::string_view units) {
  StartEntry(units.size());
  if (std::string* narrow = std::get_if<std::string>(&FUnits)) {
    narrow->append(units);
  } else {
    IdString& wide = std::get<IdString>(FUnits);
    // A store that is already wide stays so, and the bytes are widened one by one.
    for (char c : units) wide.push_back(NarrowUnit(c));
  }
}

void TIdPackedStrings::Clear() {
  // Returns the list to narrow storage; the swaps below release the vectors' memory, which clear()
  // would keep.
  FUnits = std::string();
  std::vector<std::uint8_t>().swap(FLengths);
  std::vector<std::size_t>().swap(FLongLengths);
  std::vector<TBlock>().swap(FBlocks);
}

void TIdPackedStrings::Reserve(std::size_t entries, std::size_t units) {
  FLengths.reserve(FLengths.size() + entries);
  // The extra one covers a block begun by a partial group of entries.
  FBlocks.reserve(FBlocks.size() + entries / kBlock + 1);
  std::visit([&](auto& store) { store.reserve(store.size() + units); }, FUnits);
}

void TIdPackedStrings::Assign(const std::vector<IdString>& texts) {
  Clear();
  for (const IdString& text : texts) Add(text);
}

std::vector<IdString> TIdPackedStrings::ToVector() const {
  return std::vector<IdString>(begin(), end());
}

bool TIdPackedStrings::operator==(const TIdPackedStrings& other) const {
  // std::equal with three iterators reads as many entries from the other list as this one has, so
  // the sizes must match first.
  if (size() != other.size()) return false;
  return std::equal(begin(), end(), other.begin());
}

bool TIdPackedStrings::operator==(const std::vector<IdString>& texts) const {
  if (size() != texts.size()) return false;
  return std::equal(begin(), end(), texts.begin());
}

}  // namespace quolen
