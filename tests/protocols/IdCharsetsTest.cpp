/*
 * Checks the charset table and the two lookups built on it: charset name to code page, and code
 * page to text converter. The first test pins chosen names by hand, while the later ones walk
 * CharsetTable() itself, so they take in a new row without editing, except that one with a code
 * page changes the expected count. A code page of 0 stands for no mapping, both in a table row and
 * as the answer for a name that is not found.
 */
#include "protocols/IdCharsets.h"

#include <gtest/gtest.h>

#include <set>

#include "protocols/IdGlobal.h"

namespace quolen {
namespace {

TEST(CharsetTableTest, LooksNamesUpWithoutRegardToCase) {
  struct Case {
    const char16_t* name;
    std::uint16_t codePage;
  } const cases[] = {
      {u"ISO-8859-1", 28591},
      {u"iso-8859-1", 28591},
      {u"LATIN1", 28591},
      {u"utf-8", 65001},
      {u"Utf-8", 65001},
      {u"UTF-16", 1200},
      {u"unicodeFFFE", 1201},
      {u"koi8-r", 20866},
      {u"Shift_JIS", 932},
      {u"GB2312", 936},
      {u"windows-1252", 1252},
      {u"windows-1258", 1258},
      {u"IBM01140", 1140},
      {u"ccsid01149", 1149},
      {u"cp01145", 1145},
      {u"x-ebcdic-icelandic-euro", 1149},
      {u"X-EBCDIC-France", 1143},
      {u"PC-Multilingual-850+euro", 858},
      {u"x-iscii-de", 57002},
      {u"x-iscii-pa", 57011},
      {u"x-mac-croatian", 10082},
      {u"x-IA5-Norwegian", 20108},
      {u"ebcdic-Latin9--euro", 20924},
      {u"us", 20127},
      {u"TIS-620", 0},
      {u"BS_4730", 0},
      {u"", 0},
      {u"x-unknown", 0},
      {u" utf-8", 0},     // no trimming
      {u"\"utf-8\"", 0},  // no unquoting
      {u"utf-8x", 0},
      {u"utf", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CodePageForCharset(c.name), c.codePage) << ToUtf8(c.name);
  }
}

// Every row is found by its name in any case, and gives the first row's code page of that name.
TEST(CharsetTableTest, EveryNameOfTheTableIsFoundInAnyCase) {
  for (const TIdCharsetEntry& entry : CharsetTable()) {
    IdString upper = entry.Name;
    IdString lower = entry.Name;
    for (char16_t& c : upper)
      if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    for (char16_t& c : lower)
      if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    for (const IdString& name : {IdString(entry.Name), upper, lower})
      EXPECT_EQ(CodePageForCharset(name), entry.CodePage) << ToUtf8(name);
  }
}

TEST(CharsetTableTest, NamesAreUniqueAndEveryCodePageNameIsPresent) {
  // The lookup ignores case, so uniqueness is judged on upper-cased names: rows "utf-8" and
  // "UTF-8" would count as duplicates here.
  std::set<std::string> seen;
  int withCodePage = 0;
  for (const TIdCharsetEntry& entry : CharsetTable()) {
    std::string upper = ToUtf8(entry.Name);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(seen.insert(upper).second) << "duplicate " << upper;
    if (entry.CodePage != 0) ++withCodePage;
  }
  // The registry has 401 names that carry a code page.
  EXPECT_EQ(withCodePage, 401);
  EXPECT_EQ(ToUtf8(CharsetTable()[0].Name), "");
  EXPECT_EQ(CharsetTable()[0].CodePage, 0);
}

TEST(CharsetTableTest, EveryMappedCodePageHasAWorkingConverter) {
  // Several names share a code page, as ISO-8859-1 and LATIN1 share 28591; the set makes each one
  // be tried once.
  std::set<std::uint16_t> codePages;
  for (const TIdCharsetEntry& entry : CharsetTable()) {
    if (entry.CodePage != 0) codePages.insert(entry.CodePage);
  }
  int converted = 0;
  for (std::uint16_t codePage : codePages) {
    std::unique_ptr<IIdTextEncoding> enc = EncodingForCodePage(codePage);
    // 65001 must have a converter whether or not it has an iconv name. For the other code pages a
    // missing iconv name must go with a null converter.
    if (IconvNameForCodePage(codePage) != nullptr || codePage == 65001) {
      ASSERT_NE(enc, nullptr) << codePage;
      ++converted;
      // Capital letters and digits exist in every one of these code pages.
      EXPECT_EQ(enc->GetString(enc->GetBytes(u"A1Z")), u"A1Z") << codePage;
    } else {
      EXPECT_EQ(enc, nullptr) << codePage;
    }
  }
  // Code pages without a converter pass the loop as well, so this floor keeps the test from
  // succeeding when nearly all of them lose their iconv names.
  EXPECT_GE(converted, 100);
}

}  // namespace
}  // namespace quolen
