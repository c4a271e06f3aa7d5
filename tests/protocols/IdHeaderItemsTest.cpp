#include "protocols/IdHeaderItems.h"

#include <gtest/gtest.h>

#include <vector>

namespace quolen {
namespace {

TEST(HeaderMainItemTest, TakesTheTrimmedTextBeforeTheFirstSemicolon) {
  EXPECT_EQ(HeaderMainItem(u" text/html ; charset=x"), u"text/html");
  EXPECT_EQ(HeaderMainItem(u"text/plain"), u"text/plain");
  EXPECT_EQ(HeaderMainItem(u"\ttext/plain \r"), u"text/plain");
  EXPECT_EQ(HeaderMainItem(u"; charset=x"), u"");
  EXPECT_EQ(HeaderMainItem(u""), u"");
}

TEST(SplitSubItemsTest, SplitsParametersUnderEachQuotingRule) {
  struct Case {
    const char16_t* value;
    TIdHeaderQuotingType quoteType;
    std::vector<IdString> entries;
  } const cases[] = {
      // The backslash escapes the quote inside a quoted value and is removed.
      {u"form-data; name=\"a\\\"b\"; filename=c.txt", QuoteHTTP,
       {u"name=a\"b", u"filename=c.txt"}},
      // "." is special under RFC 822: the value stops there and ".txt" has no value.
      {u"form-data; name=\"a\\\"b\"; filename=c.txt", QuoteRFC822, {u"name=a\"b", u"filename=c"}},
      {u"text/html", QuoteHTTP, {}},
      {u"text/html;", QuoteHTTP, {}},
      // Blanks may stand before a ";", and a ";" may be doubled.
      {u"text/html;  charset=utf-8 ;level=1", QuoteHTTP, {u"charset=utf-8", u"level=1"}},
      {u"text/html; a=1;; b=2 ; ;c=3", QuoteHTTP, {u"a=1", u"b=2", u"c=3"}},
      {u"x; a=b ;c=d", QuotePlain, {u"a=b", u"c=d"}},
      // Without ";" among the separators the value runs to the next blank.
      {u"x; a=b;c=d", QuotePlain, {u"a=b;c=d"}},
      {u"x; a=b; c=d", QuotePlain, {u"a=b;", u"c=d"}},
      // Parameters without a name or a value are skipped.
      {u"x; =v; a=1", QuoteHTTP, {u"a=1"}},
      {u"x; a=; b=2", QuoteHTTP, {u"b=2"}},
      {u"x; a=\"\"; b=2", QuoteHTTP, {u"b=2"}},
      // A name runs to the next "=", whatever lies between.
      {u"x; flag; a=1", QuoteHTTP, {u"flag; a=1"}},
      // A separator other than ";" stays in place and starts the next name.
      {u"x; a=b@c; d=e", QuoteHTTP, {u"a=b", u"@c; d=e"}},
      // Quoted values keep separators; text after the closing quote up to ";" is dropped.
      {u"x; a=\"p;q r\"junk; b=1", QuoteHTTP, {u"a=p;q r", u"b=1"}},
      {u"x; a=\"v\"", QuoteHTTP, {u"a=v"}},
      {u"x; a=\"back\\\\slash\"", QuoteHTTP, {u"a=back\\slash"}},
      // An unclosed quote gives no value; the rest, unescaped, is read on after its next ";".
      {u"x; a=\"abc; b=c", QuoteHTTP, {u"b=c"}},
      {u"x; a=\"abc\\", QuoteHTTP, {}},
      {u"x; a=\"", QuoteHTTP, {}},
      // Blanks and tabs around names and values.
      {u"x;\ta = \t1 ;\t b=2\t", QuoteHTTP, {u"a=1", u"b=2"}},
      // Control characters and DEL end a value.
      {u"x; a=1\x7f" u"2; b=3", QuoteHTTP, {u"a=1", u"\x7f" u"2; b=3"}},
  };
  for (const Case& c : cases) {
    std::vector<IdString> entries{u"kept"};
    SplitSubItems(c.value, entries, c.quoteType);
    std::vector<IdString> expected{u"kept"};
    expected.insert(expected.end(), c.entries.begin(), c.entries.end());
    EXPECT_EQ(entries, expected) << ToUtf8(c.value) << " / " << c.quoteType;
  }
}

TEST(QuoteIfNeededTest, QuotesAndEscapesByRule) {
  struct Case {
    const char16_t* value;
    TIdHeaderQuotingType quoteType;
    const char16_t* quoted;
  } const cases[] = {
      {u"", QuoteHTTP, u""},
      {u"abc", QuoteHTTP, u"abc"},
      {u"a b", QuoteHTTP, u"\"a b\""},
      {u"a\"b", QuoteHTTP, u"\"a\\\"b\""},
      {u"a\\b", QuoteHTTP, u"\"a\\\\b\""},
      {u"a\"b", QuotePlain, u"\"a\\\"b\""},
      // Specials differ by rule.
      {u"c.txt", QuoteRFC822, u"\"c.txt\""},
      {u"c.txt", QuoteHTTP, u"c.txt"},
      {u"a=b", QuoteMIME, u"\"a=b\""},
      {u"a=b", QuoteRFC822, u"a=b"},
      {u"{x}", QuoteHTTP, u"\"{x}\""},
      {u"{x}", QuoteMIME, u"{x}"},
      {u"a;b", QuotePlain, u"a;b"},
      // Codes 0 to 32 and DEL need quoting under every rule.
      {u"a b", QuotePlain, u"\"a b\""},
      {u"a\x7f", QuotePlain, u"\"a\x7f\""},
      {u"a\tb", QuoteMIME, u"\"a\tb\""},
      // The carriage return is escaped only under RFC 822 and MIME.
      {u"a\rb", QuoteRFC822, u"\"a\\\rb\""},
      {u"a\rb", QuoteMIME, u"\"a\\\rb\""},
      {u"a\rb", QuoteHTTP, u"\"a\rb\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QuoteIfNeeded(c.value, c.quoteType), c.quoted)
        << ToUtf8(c.value) << " / " << c.quoteType;
  }
}

TEST(SetSubItemTest, AddsReplacesAndRemovesParameters) {
  struct Case {
    const char16_t* value;
    const char16_t* name;
    const char16_t* newValue;
    const char16_t* result;
    const char16_t* oldValue;
  } const cases[] = {
      {u"text/html", u"charset", u"utf-8", u"text/html; charset=utf-8", u""},
      // Found without regard to case; the new entry is spelled as given and keeps its place.
      {u"text/html; Charset=x; level=1", u"charset", u"y", u"text/html; charset=y; level=1",
       u"x"},
      // Removing.
      {u"text/html; charset=\"ISO-8859-1\"", u"charset", u"", u"text/html", u"ISO-8859-1"},
      {u"text/html; a=1; charset=x; b=2", u"CHARSET", u"  ", u"text/html; a=1; b=2", u"x"},
      {u"text/html; a=1", u"charset", u"", u"text/html; a=1", u""},
      // The new value is trimmed and quoted when needed; other values are quoted again.
      {u"text/html", u"charset", u" utf 8 ", u"text/html; charset=\"utf 8\"", u""},
      {u"a/b; q=\"x\\\"y\"", u"n", u"1", u"a/b; q=\"x\\\"y\"; n=1", u""},
      // Only the first of two entries of the name is replaced.
      {u"a/b; n=1; n=2", u"n", u"3", u"a/b; n=3; n=2", u"1"},
      // Without a main item nothing is written.
      {u"", u"charset", u"utf-8", u"", u""},
      {u"; charset=x", u"charset", u"y", u"", u"x"},
      // The main item is trimmed and parameters are rewritten in one form.
      {u" text/html ;charset=x ;  level=1", u"level", u"2", u"text/html; charset=x; level=2",
       u"1"},
  };
  for (const Case& c : cases) {
    IdString oldValue = u"stale";
    EXPECT_EQ(SetSubItem(c.value, c.name, c.newValue, QuoteHTTP, oldValue), c.result)
        << ToUtf8(c.value) << " / " << ToUtf8(c.name);
    EXPECT_EQ(oldValue, c.oldValue) << ToUtf8(c.value) << " / " << ToUtf8(c.name);
  }
}

TEST(SetSubItemTest, QuotesByTheRuleGiven) {
  IdString oldValue;
  EXPECT_EQ(SetSubItem(u"attachment", u"filename", u"c.txt", QuoteRFC822, oldValue),
            u"attachment; filename=\"c.txt\"");
  EXPECT_EQ(SetSubItem(u"attachment", u"filename", u"c.txt", QuoteMIME, oldValue),
            u"attachment; filename=c.txt");
}

TEST(TakeSubItemTest, RemovesTheParameterAndGivesItsValue) {
  IdString oldValue;
  EXPECT_EQ(TakeSubItem(u"text/html; charset=\"ISO-8859-1\"", u"charset", oldValue, QuoteHTTP),
            u"text/html");
  EXPECT_EQ(oldValue, u"ISO-8859-1");
  EXPECT_EQ(TakeSubItem(u"text/html; level=1", u"charset", oldValue, QuoteHTTP),
            u"text/html; level=1");
  EXPECT_EQ(oldValue, u"");
}

TEST(MediaTypeTest, MatchesTypesAndWholeMediaTypesWithoutRegardToCase) {
  struct Case {
    const char16_t* value;
    const char16_t* pattern;
    bool fits;
  } const cases[] = {
      {u"Text/HTML; charset=x", u"text", true},
      {u"Text/HTML; charset=x", u"text/html", true},
      {u"Text/HTML; charset=x", u"tex", false},
      {u"Text/HTML; charset=x", u"text/htm", false},
      {u"text/html", u"TEXT/HTML", true},
      {u"text", u"text", false},
      {u"textual/x", u"text", false},
      {u" text/plain ", u"text", true},
      {u"", u"text", false},
      {u"application/json", u"text", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsMediaType(c.value, c.pattern), c.fits)
        << ToUtf8(c.value) << " / " << ToUtf8(c.pattern);
  }
  EXPECT_TRUE(MediaTypeFits(u"image/png", u"image"));
  // MediaTypeFits takes the media type as it is, without cutting parameters.
  EXPECT_FALSE(MediaTypeFits(u"text/html; charset=x", u"text/html"));
}

TEST(CharRangeTextTest, GivesTheInclusiveRange) {
  EXPECT_EQ(CharRangeText(u'a', u'e'), u"abcde");
  EXPECT_EQ(CharRangeText(u'a', u'a'), u"a");
  EXPECT_EQ(CharRangeText(u'e', u'a'), u"");
  EXPECT_EQ(CharRangeText(0, 0), IdString(1, u'\0'));
  EXPECT_EQ(CharRangeText(0xFFFE, 0xFFFF), (IdString{0xFFFE, 0xFFFF}));
  EXPECT_EQ(CharRangeText(0, 32).size(), 33u);
}

}  // namespace
}  // namespace quolen
