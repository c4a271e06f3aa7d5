// Text held in one byte per code unit while every unit is below 256, else in two: what a
// connection keeps of its input (header lines read as ASCII, form bodies in 8-bit or mostly ASCII
// charsets) costs about its own bytes, not twice as many, until the text itself is asked for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "errors/IdExceptionCore.h"

namespace quolen {

// The code unit a byte of narrow storage stands for.
inline char16_t NarrowUnit(char c) { return static_cast<unsigned char>(c); }

// Whether every code unit of the text is below 256.
bool FitsNarrow(std::u16string_view text);

// One text. Narrow storage holds each code unit as one byte (a std::string whose bytes are the
// units 0 to 255); wide storage is the text itself.
class TIdPackedText {
 public:
  TIdPackedText() = default;
  // Narrow when the text allows it.
  explicit TIdPackedText(std::u16string_view text);
  // The bytes are the code units (0 to 255); nothing is converted.
  static TIdPackedText FromUnits(std::string units);
  // Narrow when the text allows it, else the text itself, moved.
  static TIdPackedText FromText(IdString&& text);

  bool IsNarrow() const { return FText.index() == 0; }
  std::size_t Length() const;
  bool IsEmpty() const { return Length() == 0; }
  char16_t At(std::size_t index) const;
  // The units from index on.
  TIdPackedText Substr(std::size_t index) const;
  // A wide copy.
  IdString Text() const;
  // Turns the storage wide (once) and gives the text itself: for callers that need a reference.
  const IdString& Widen();
  // Calls f with a std::string_view of the units (narrow) or a std::u16string_view (wide).
  template <class TFunc>
  decltype(auto) Visit(TFunc&& f) const {
    if (const std::string* narrow = std::get_if<std::string>(&FText))
      return f(std::string_view(*narrow));
    return f(std::u16string_view(std::get<IdString>(FText)));
  }

  // Equal code units, whatever the storage.
  bool operator==(const TIdPackedText& other) const;
  bool operator==(std::u16string_view text) const;

 private:
  std::variant<std::string, IdString> FText;
};

// An ordered list of texts in one store: the units of all entries one after another (narrow
// while every entry fits, else all wide), one byte of length per entry (longer ones kept
// aside) and a start offset for every 64 entries. An entry costs its units plus about 1.25
// bytes, where a list of std::u16string costs 32 bytes and more for the smallest; the form
// parameter list of a large body has millions of tiny entries.
//
// Entries are appended; reading one by index walks at most 63 lengths, reading them in order
// through the iterator takes constant time each.
class TIdPackedStrings {
 public:
  // Entries in order, each read as a wide copy.
  class TIterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = IdString;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = IdString;

    TIterator() = default;
    IdString operator*() const;
    TIterator& operator++();
    TIterator operator++(int) {
      TIterator previous = *this;
      ++*this;
      return previous;
    }
    bool operator==(const TIterator& other) const { return FIndex == other.FIndex; }

   private:
    friend class TIdPackedStrings;
    TIterator(const TIdPackedStrings* list, std::size_t index, std::size_t start,
              std::size_t longIndex)
        : FList(list), FIndex(index), FStart(start), FLongIndex(longIndex) {}
    std::size_t Length() const;

    const TIdPackedStrings* FList = nullptr;
    std::size_t FIndex = 0;
    std::size_t FStart = 0;
    std::size_t FLongIndex = 0;
  };
  using iterator = TIterator;
  using const_iterator = TIterator;
  using value_type = IdString;

  TIdPackedStrings() = default;
  explicit TIdPackedStrings(const std::vector<IdString>& texts) { Assign(texts); }

  std::size_t size() const { return FLengths.size(); }
  bool empty() const { return FLengths.empty(); }
  int Count() const { return static_cast<int>(FLengths.size()); }
  // A wide copy of entry index; an index outside the list raises std::out_of_range.
  IdString Strings(std::size_t index) const;
  IdString operator[](std::size_t index) const { return Strings(index); }
  // Calls f with a view of entry index, a std::string_view of units or a std::u16string_view.
  template <class TFunc>
  decltype(auto) Visit(std::size_t index, TFunc&& f) const {
    std::size_t start = 0;
    std::size_t length = 0;
    Locate(index, start, length);
    if (const std::string* narrow = std::get_if<std::string>(&FUnits))
      return f(std::string_view(*narrow).substr(start, length));
    return f(std::u16string_view(std::get<IdString>(FUnits)).substr(start, length));
  }
  TIterator begin() const { return TIterator(this, 0, 0, 0); }
  TIterator end() const { return TIterator(this, size(), 0, 0); }

  void Add(std::u16string_view text);
  void push_back(const IdString& text) { Add(text); }
  // Appends an entry given as units 0 to 255, one byte each.
  void AddUnits(std::string_view units);
  void Clear();
  void clear() { Clear(); }
  // Room for that many more entries and units, so that a list filled to a known bound grows
  // without copying.
  void Reserve(std::size_t entries, std::size_t units);
  void Assign(const std::vector<IdString>& texts);
  std::vector<IdString> ToVector() const;

  bool operator==(const TIdPackedStrings& other) const;
  bool operator==(const std::vector<IdString>& texts) const;

 private:
  static constexpr std::size_t kBlock = 64;
  static constexpr std::uint8_t kLong = 255;
  struct TBlock {
    std::size_t Start;      // offset of the block's first entry in the units
    std::size_t LongIndex;  // index in FLongLengths of the block's first long entry
  };

  void StartEntry(std::size_t length);
  void Locate(std::size_t index, std::size_t& start, std::size_t& length) const;
  std::size_t UnitCount() const;
  void MakeWide();

  std::variant<std::string, IdString> FUnits;
  std::vector<std::uint8_t> FLengths;
  std::vector<std::size_t> FLongLengths;
  std::vector<TBlock> FBlocks;
};

}  // namespace quolen
