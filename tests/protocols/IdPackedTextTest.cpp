/*
 * Checks that packed text and packed string lists give back exactly the UTF-16 units put into
 * them, whether they are held narrow or wide. The text test runs a table of inputs and compares
 * the packed, widened and original forms with each other. The list tests add entries from
 * SampleEntries or written by hand, then compare them by index, by view and as a whole list.
 */
#include "protocols/IdPackedText.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "protocols/IdText.h"

namespace quolen {
namespace {

TEST(PackedTextTest, HeldNarrowWhileEveryUnitFitsAndReadBackUnchanged) {
  struct Case {
    IdString text;
    bool narrow;
  };
  // U+00FF is the last unit that still counts as narrow. A zero unit inside the text must not end
  // it, and a lone surrogate must come back unchanged.
  const Case cases[] = {
      {u"", true},
      {u"Host: example.net", true},
      {IdString(u"caf\u00e9 \u00ff") + char16_t(0) + u"x", true},
      {u"\u0416", false},
      {u"a\u20acb", false},
      {IdString(1, char16_t(0xD83D)), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ToUtf8(c.text));
    TIdPackedText packed(c.text);
    EXPECT_EQ(packed.IsNarrow(), c.narrow);
    EXPECT_EQ(packed.Length(), c.text.size());
    EXPECT_EQ(packed.Text(), c.text);
    EXPECT_TRUE(packed == c.text);
    for (std::size_t i = 0; i < c.text.size(); ++i) EXPECT_EQ(packed.At(i), c.text[i]);
    if (!c.text.empty()) {
      EXPECT_EQ(packed.Substr(1).Text(), c.text.substr(1));
    }
    // Made wide, it is still the same text, equal to the packed form.
    TIdPackedText wide = packed;
    EXPECT_EQ(wide.Widen(), c.text);
    EXPECT_FALSE(wide.IsNarrow());
    EXPECT_TRUE(wide == packed);
  }
  // Bytes taken as units: 0xE9 is "é", not the start of a UTF-8 sequence.
  const TIdPackedText units = TIdPackedText::FromUnits("n=\xE9");
  EXPECT_EQ(units.Text(), u"n=\u00e9");
  EXPECT_FALSE(TIdPackedText(u"ab") == TIdPackedText(u"abc"));
  // The low byte of U+0416 is 0x16, so a comparison that cut wide units down to bytes would
  // wrongly call these two equal.
  EXPECT_FALSE(TIdPackedText(u"\u0416") == TIdPackedText(u"\u0016"));
}

// Lengths around the one-byte limit and entries across the index's blocks of 64.
std::vector<IdString> SampleEntries(bool withWide) {
  std::vector<IdString> entries;
  for (int i = 0; i < 200; ++i) {
    // Multiples of 7 are empty. Other multiples of 11 get 254 to 256 units, such as 256 for i = 11
    // and 255 for i = 22, and the rest get 0 to 4.
    const std::size_t length = i % 7 == 0 ? 0 : i % 11 == 0 ? 254 + i % 3 : i % 5;
    IdString entry(length, static_cast<char16_t>(u'a' + i % 26));
    if (!entry.empty()) entry[0] = static_cast<char16_t>(0xC0 + i % 64);
    // Entry 130 has length 130 % 5 = 0, so it becomes a single wide unit, placed in the third
    // block of 64.
    if (withWide && i == 130) entry += u"\u0416";
    entries.push_back(entry);
  }
  // 70000 is more than a 16-bit length or offset can count.
  entries.push_back(IdString(70000, u'z'));
  entries.push_back(u"last");
  return entries;
}

TEST(PackedStringsTest, EveryEntryReadsBackByIndexAndInOrder) {
  for (const bool withWide : {false, true}) {
    SCOPED_TRACE(withWide);
    const std::vector<IdString> entries = SampleEntries(withWide);
    TIdPackedStrings list;
    for (const IdString& entry : entries) list.Add(entry);
    ASSERT_EQ(list.size(), entries.size());
    EXPECT_EQ(list.Count(), static_cast<int>(entries.size()));
    for (std::size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(list[i], entries[i]) << i;
      EXPECT_EQ(list.Visit(i, [](auto view) { return view.size(); }), entries[i].size()) << i;
    }
    EXPECT_EQ(list.ToVector(), entries);
    EXPECT_TRUE(list == entries);
    EXPECT_TRUE(list == TIdPackedStrings(entries));
    std::vector<IdString> shorter = entries;
    shorter.pop_back();
    EXPECT_FALSE(list == shorter);
    EXPECT_THROW(list[entries.size()], std::out_of_range);
  }
}

TEST(PackedStringsTest, UnitsAndTextsMixAndClearEmpties) {
  TIdPackedStrings list;
  list.AddUnits("a=\xE9");
  list.push_back(u"b=\u00e9");
  list.Reserve(10, 100);
  list.AddUnits("");
  EXPECT_EQ(list, (std::vector<IdString>{u"a=\u00e9", u"b=\u00e9", u""}));
  // A wide entry after narrow ones, then units again.
  list.Add(u"\u0416");
  list.AddUnits("\xFF");
  EXPECT_EQ(list, (std::vector<IdString>{u"a=\u00e9", u"b=\u00e9", u"", u"\u0416", u"\u00ff"}));
  list.Clear();
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(list.begin(), list.end());
  list.Assign({u"x", u"y"});
  EXPECT_EQ(list, (std::vector<IdString>{u"x", u"y"}));
}

}  // namespace
}  // namespace quolen
