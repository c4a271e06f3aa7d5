#include "http/IdHeaderList.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "protocols/IdNumbers.h"

namespace quolen {
namespace {

using Lines = std::vector<IdString>;

// The lines go in as they are, so a test can start from input that is malformed or already folded.
TIdHeaderList ListOf(const Lines& lines, TIdHeaderQuotingType quoteType = QuoteHTTP) {
  TIdHeaderList list(quoteType);
  list.SetLines(lines);
  return list;
}

TEST(HeaderListTest, StartsEmptyWithItsDefaults) {
  // Not the default of ListOf, so the last check shows that the constructor's argument arrived.
  TIdHeaderList list(QuoteMIME);
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.NameValueSeparator(), u": ");
  EXPECT_TRUE(list.UnfoldLines());
  EXPECT_TRUE(list.FoldLines());
  EXPECT_EQ(list.FoldLength(), 78);
  EXPECT_EQ(list.QuoteType(), QuoteMIME);
}

TEST(HeaderListTest, LooksUpTheFirstHeaderWithoutRegardToCase) {
  TIdHeaderList list = ListOf({u"Host: a", u"host: b", u"Accept: */*"});
  EXPECT_EQ(list.IndexOfName(u"HOST"), 0);
  EXPECT_EQ(list.HeaderValue(u"HOST"), u"a");
  EXPECT_EQ(list.IndexOfName(u"accept"), 2);
  EXPECT_EQ(list.IndexOfName(u"Missing"), -1);
  // A missing header and one with an empty value both read as empty text; only IndexOfName tells
  // them apart.
  EXPECT_EQ(list.HeaderValue(u"Missing"), u"");
  Lines values{u"kept"};
  // Extract appends the value of each matching header and leaves what the vector already held.
  list.Extract(u"host", &values);
  EXPECT_EQ(values, (Lines{u"kept", u"a", u"b"}));
  // A null destination is accepted; the call only has to return.
  list.Extract(u"host", nullptr);
}

TEST(HeaderListTest, NamesAreTheUntrimmedTextBeforeTheFirstColon) {
  TIdHeaderList list =
      ListOf({u"Host :x", u"NoColon", u"A: b: c", u": empty name", u" Indented: 1", u"Ho"});
  struct Case {
    int index;
    const char16_t* name;
    const char16_t* value;
  } const cases[] = {
      {0, u"Host ", u"x"}, {1, u"", u"NoColon"}, {2, u"A", u"b: c"},
      {3, u"", u"empty name"}, {4, u" Indented", u"1"}, {5, u"", u"Ho"},
  };
  // With unfolding on, the indented line would be read as a continuation of the line before it
  // instead of as a header.
  list.SetUnfoldLines(false);
  for (const Case& c : cases) {
    EXPECT_EQ(list.NameAt(c.index), c.name) << c.index;
    int index = c.index;
    EXPECT_EQ(list.ReadValueAt(index), c.value) << c.index;
    // The index is passed by reference and moved past the header just read, by one line here as
    // nothing is unfolded.
    EXPECT_EQ(index, c.index + 1);
  }
  // The blank before the colon belongs to the name, so only a search that includes it finds the
  // header.
  EXPECT_EQ(list.HeaderValue(u"Host"), u"");
  EXPECT_EQ(list.HeaderValue(u"Host "), u"x");
  // Lines without a colon count as having an empty name, so this finds index 1, ahead of the line
  // at index 3 that starts with a colon.
  EXPECT_EQ(list.HeaderValue(u""), u"NoColon");
  // Continuation lines are tested too.
  EXPECT_EQ(list.IndexOfName(u" indented"), 4);
  // A name that is a prefix of a line, or longer than it, does not match.
  EXPECT_EQ(list.IndexOfName(u"Ho"), -1);
  EXPECT_EQ(list.IndexOfName(u"Host :x and more"), -1);
}

TEST(HeaderListTest, UnfoldsContinuationLinesWithSingleBlanks) {
  TIdHeaderList list = ListOf({u"X-Long: one", u" two", u"\t three  ", u"   ", u"\t four",
                               u"Next: n", u"Empty:", u"  \t", u"Tail: \t t \r"});
  // Each piece is trimmed and joined with one blank. The line made of blanks only adds nothing,
  // not even a second blank.
  EXPECT_EQ(list.HeaderValue(u"X-Long"), u"one two three four");
  EXPECT_EQ(list.HeaderValue(u"Next"), u"n");
  EXPECT_EQ(list.HeaderValue(u"Empty"), u"");
  EXPECT_EQ(list.HeaderValue(u"Tail"), u"t");
  int index = 0;
  list.SkipValueAt(index);
  // The head and its four continuation lines, the blank one included, are indexes 0 to 4.
  EXPECT_EQ(index, 5);
  list.SetUnfoldLines(false);
  EXPECT_EQ(list.HeaderValue(u"X-Long"), u"one");
  index = 0;
  list.SkipValueAt(index);
  EXPECT_EQ(index, 1);
}

TEST(HeaderListTest, AnEmptyHeadValueTakesTheContinuationAlone) {
  TIdHeaderList list = ListOf({u"A:", u"  x", u" y"});
  // No blank is put before the first piece when the head line has no value.
  EXPECT_EQ(list.HeaderValue(u"A"), u"x y");
}

// HasHeaderValue and ReadHeaderValue answer what HeaderValue gives, without making it or into
// a text of the caller's.
TEST(HeaderListTest, HasHeaderValueAndReadHeaderValueAgreeWithHeaderValue) {
  struct TCase {
    Lines lines;
    const char16_t* name;
    bool unfold;
  };
  const TCase cases[] = {
      {{u"Host: a"}, u"host", true},
      {{u"Host: a"}, u"Accept", true},
      {{}, u"Host", true},
      {{u"Host:"}, u"Host", true},
      {{u"Host: \t \x01"}, u"Host", true},
      {{u"Host:", u"  x"}, u"Host", true},   // the value lies on a continuation line
      {{u"Host:", u"  x"}, u"Host", false},  // which is not read without unfolding
      {{u"Host:", u"   ", u"\t"}, u"Host", true},
      {{u"Host :x"}, u"Host", true},
      {{u"NoColon"}, u"", true},
      {{u"A: 1", u"Host:", u"Host: b"}, u"Host", true},  // only the first header counts
      {{u"X: \u0416"}, u"x", true},
  };
  for (const TCase& c : cases) {
    TIdHeaderList list = ListOf(c.lines);
    list.SetUnfoldLines(c.unfold);
    const std::string what = ToUtf8(c.name) + " in " + std::to_string(c.lines.size()) + " lines";
    const IdString value = list.HeaderValue(c.name);
    EXPECT_EQ(list.HasHeaderValue(c.name), !value.empty()) << what;
    IdString into = u"text that was there before, longer than the value";
    list.ReadHeaderValue(c.name, into);
    EXPECT_EQ(into, value) << what;
  }
}

TEST(HeaderListTest, ReadingOutsideTheListGivesEmptyTextAndKeepsTheIndex) {
  TIdHeaderList list = ListOf({u"A: 1"});
  // The starts are one below the list, exactly its count, and well beyond it.
  for (int start : {-1, 1, 5}) {
    int index = start;
    EXPECT_EQ(list.ReadValueAt(index), u"");
    // A loop that moves on by these calls must test the index against Count itself, since out of
    // range it never advances.
    EXPECT_EQ(index, start);
    list.SkipValueAt(index);
    EXPECT_EQ(index, start);
    EXPECT_EQ(list.NameAt(start), u"");
  }
}

TEST(HeaderListTest, SetHeaderValueReplacesAddsAndRemovesTheFirstHeader) {
  TIdHeaderList list(QuoteHTTP);
  list.SetHeaderValue(u"A", u"1");
  EXPECT_EQ(list.Lines(), (Lines{u"A: 1"}));
  list.SetHeaderValue(u"a", u"2");
  // The line is rebuilt with the caller's spelling of the name.
  EXPECT_EQ(list.Lines(), (Lines{u"a: 2"}));
  list.SetHeaderValue(u"A", u"");
  EXPECT_EQ(list.Count(), 0);
  // An empty value for an absent name must not leave an empty header behind.
  list.SetHeaderValue(u"A", u"");
  EXPECT_EQ(list.Count(), 0);

  list.SetLines({u"X: 1", u"Y: y", u"x: 2"});
  list.SetHeaderValue(u"X", u"3");
  // The new value takes the place of the first match; the later duplicate stays as it was.
  EXPECT_EQ(list.Lines(), (Lines{u"X: 3", u"Y: y", u"x: 2"}));
  list.SetHeaderValue(u"x", u"");
  EXPECT_EQ(list.Lines(), (Lines{u"Y: y", u"x: 2"}));
  list.SetHeaderValue(u"Z", u"z");
  EXPECT_EQ(list.Lines(), (Lines{u"Y: y", u"x: 2", u"Z: z"}));
}

TEST(HeaderListTest, ReplacingAFoldedHeaderDropsItsContinuationLines) {
  // Unfolding is on in both rounds, so the old continuation lines have to go even when new values
  // are not folded.
  for (bool foldLines : {true, false}) {
    TIdHeaderList list = ListOf({u"A: 1", u"X: one", u" two", u"\tthree", u"B: 2"});
    list.SetFoldLines(foldLines);
    list.SetHeaderValue(u"X", u"new");
    EXPECT_EQ(list.Lines(), (Lines{u"A: 1", u"X: new", u"B: 2"})) << foldLines;
    list.SetLines({u"A: 1", u"X: one", u" two", u"B: 2"});
    list.SetHeaderValue(u"X", u"");
    EXPECT_EQ(list.Lines(), (Lines{u"A: 1", u"B: 2"})) << foldLines;
    // Continuation lines left behind would now follow A, which would then read as "1 two".
    EXPECT_EQ(list.HeaderValue(u"A"), u"1");
  }
  // Where neither folding nor unfolding applies, indented lines are lines of their own.
  TIdHeaderList list = ListOf({u"X: one", u" two"});
  list.SetFoldLines(false);
  list.SetUnfoldLines(false);
  list.SetHeaderValue(u"X", u"new");
  EXPECT_EQ(list.Lines(), (Lines{u"X: new", u" two"}));
}

// Adds whole words until the text is long enough, then cuts it. The cut can fall just after a
// blank: a length of 12 gives "word0 word1 " with a blank at the end.
IdString WordsOfLength(int length) {
  IdString value;
  for (int i = 0; static_cast<int>(value.size()) < length; ++i) {
    if (!value.empty()) value += u' ';
    value += u"word" + IntToText(i);
  }
  return value.substr(0, static_cast<std::size_t>(length));
}

TEST(HeaderListTest, FoldsLongValuesIntoContinuationLinesThatReadBack) {
  const IdString value = WordsOfLength(100);
  ASSERT_EQ(value.size(), 100u);
  // A blank at the end would be trimmed on reading, and the comparison with the original value
  // would fail.
  ASSERT_NE(value.back(), u' ');
  TIdHeaderList list(QuoteHTTP);
  list.SetHeaderValue(u"X-Long", value);
  // Without a real fold the checks on continuation lines below would test nothing.
  ASSERT_GT(list.Count(), 1);
  EXPECT_EQ(list.NameAt(0), u"X-Long");
  for (int i = 0; i < list.Count(); ++i) {
    const IdString& line = list.Strings(i);
    // One more than the default fold length of 78, which leaves room for the blank that starts a
    // continuation line.
    EXPECT_LE(line.size(), 79u) << ToUtf8(line);
    EXPECT_NE(line.back(), u' ') << ToUtf8(line);
    if (i > 0) {
      EXPECT_EQ(line[0], u' ');
      EXPECT_NE(line[1], u' ') << "one blank only: " << ToUtf8(line);
    }
  }
  EXPECT_EQ(list.HeaderValue(u"x-long"), value);

  // Replacing it with a short value leaves one line; folding again gives the same lines.
  const Lines folded = list.Lines();
  list.SetHeaderValue(u"X-Long", u"short");
  EXPECT_EQ(list.Lines(), (Lines{u"X-Long: short"}));
  list.SetHeaderValue(u"X-Long", value);
  EXPECT_EQ(list.Lines(), folded);
}

TEST(HeaderListTest, WithoutFoldingALongValueStaysOnOneLine) {
  const IdString value = WordsOfLength(300);
  TIdHeaderList list(QuoteHTTP);
  list.SetFoldLines(false);
  list.SetHeaderValue(u"X-Long", value);
  // AddValue follows the same switch as SetHeaderValue.
  list.AddValue(u"X-Other", value);
  EXPECT_EQ(list.Lines(), (Lines{u"X-Long: " + value, u"X-Other: " + value}));
}

TEST(HeaderListTest, AFoldAfterACommaReadsBackWithABlank) {
  TIdHeaderList list(QuoteHTTP);
  list.SetFoldLength(6);
  list.SetHeaderValue(u"X", u"aa,bb");
  // "X: aa," is exactly the 6 characters allowed, so the break falls after the comma. The blank
  // that marks the continuation then becomes part of the value when it is read.
  EXPECT_EQ(list.Lines(), (Lines{u"X: aa,", u" bb"}));
  EXPECT_EQ(list.HeaderValue(u"X"), u"aa, bb");
}

TEST(HeaderListTest, QuotedTextIsNeverFolded) {
  TIdHeaderList list(QuoteHTTP);
  // Much shorter than the quoted run of 15 characters, so that run can stay whole only by
  // exceeding the limit.
  list.SetFoldLength(8);
  const IdString value = u"aaaa \"b c d e f g h\" iiii jjjj kkkk";
  list.SetHeaderValue(u"X", value);
  // Makes sure the text around the quotes was folded.
  EXPECT_GT(list.Count(), 2);
  int whole = 0;
  for (const IdString& line : list.Lines()) {
    // A single quote on a line would mean a break inside the quoted text.
    const std::size_t quotes = std::count(line.begin(), line.end(), u'"');
    EXPECT_TRUE(quotes == 0 || quotes == 2) << ToUtf8(line);
    if (line.find(u"\"b c d e f g h\"") != IdString::npos) ++whole;
  }
  EXPECT_EQ(whole, 1);
  EXPECT_EQ(list.HeaderValue(u"X"), value);
}

TEST(HeaderListTest, LineBreaksInAWrittenValueNeverStartAHeaderOrEndTheBlock) {
  TIdHeaderList list(QuoteHTTP);
  // Written as it stands, this would add a header of its own and an empty line, which ends a
  // header block.
  list.SetHeaderValue(u"X", u"a\r\nInjected: 1\r\n\r\n");
  for (int i = 1; i < list.Count(); ++i) {
    ASSERT_FALSE(list.Strings(i).empty());
    EXPECT_EQ(list.Strings(i)[0], u' ') << ToUtf8(list.Strings(i));
  }
  // The text does sit on a line of its own, but the blank in front is part of its name, so the
  // search does not match.
  EXPECT_EQ(list.IndexOfName(u"Injected"), -1);
  // A break inside the value reads back as one blank; those at its end vanish.
  EXPECT_EQ(list.HeaderValue(u"X"), u"a Injected: 1");
}

TEST(HeaderListTest, AHeadLineIsNeverFoldedAway) {
  TIdHeaderList list(QuoteHTTP);
  list.SetFoldLength(10);
  // The length is given because the literal contains zero characters, where the constructor would
  // otherwise stop. The name is longer than the fold length and contains a tab, yet the line must
  // not be broken inside it.
  const IdString name = IdString(u"\x1b\0\0\0\0\0\0\0\t\x88Host", 14);
  list.AddValue(name, u"xhtml+x");
  EXPECT_EQ(list.Lines(), (Lines{name + u": xhtml+x"}));
  EXPECT_EQ(list.HeaderValue(name), u"xhtml+x");
}

TEST(HeaderListTest, FoldTextAndInsertFoldedPlaceThePiecesInOrder) {
  TIdHeaderList list = ListOf({u"A: 1", u"old", u"B: 2"});
  list.SetFoldLength(5);
  const Lines pieces = list.FoldText(u"X: aaa bbb ccc");
  // "X: aaa" has 6 characters and the limit is 5, so the head line keeps only the name. Two words
  // on one line would be too long as well.
  EXPECT_EQ(pieces, (Lines{u"X:", u" aaa", u" bbb", u" ccc"}));
  // The folded lines replace the line at the index: "old" is gone afterwards.
  list.InsertFolded(u"X: aaa bbb ccc", 1);
  EXPECT_EQ(list.Lines(), (Lines{u"A: 1", u"X:", u" aaa", u" bbb", u" ccc", u"B: 2"}));
  EXPECT_EQ(list.HeaderValue(u"X"), u"aaa bbb ccc");
  // Takes the index of the head line and removes the indented lines after it, up to B.
  list.DropContinuationLines(1);
  EXPECT_EQ(list.Lines(), (Lines{u"A: 1", u"X:", u"B: 2"}));
  // Indexes outside the list are ignored here, while InsertFolded throws because it needs an
  // existing line.
  list.DropContinuationLines(-1);
  list.DropContinuationLines(3);
  EXPECT_EQ(list.Count(), 3);
  EXPECT_THROW(list.InsertFolded(u"Y: 1", 3), std::out_of_range);
}

TEST(HeaderListTest, AddValueAppendsWithoutLookingForTheName) {
  TIdHeaderList list = ListOf({u"A: 1"});
  list.AddValue(u"A", u"2");
  // An empty value or an empty name adds no line at all.
  list.AddValue(u"B", u"");
  list.AddValue(u"", u"x");
  EXPECT_EQ(list.Lines(), (Lines{u"A: 1", u"A: 2"}));
  list.SetFoldLength(5);
  list.AddValue(u"C", u"aaa bbb");
  EXPECT_EQ(list.Lines(), (Lines{u"A: 1", u"A: 2", u"C:", u" aaa", u" bbb"}));
}

TEST(HeaderListTest, SetHeaderParamSetsOneParameter) {
  TIdHeaderList list = ListOf({u"Content-Type: text/html"});
  list.SetHeaderParam(u"Content-Type", u"charset", u"ISO-8859-1");
  EXPECT_EQ(list.Lines(), (Lines{u"Content-Type: text/html; charset=ISO-8859-1"}));
  list.SetHeaderParam(u"content-type", u"Charset", u"utf 8");
  // The parameter is matched without regard to case and rewritten in the caller's spelling. The
  // blank in its value brings the quotes.
  EXPECT_EQ(list.Lines(), (Lines{u"content-type: text/html; Charset=\"utf 8\""}));
  // An empty value removes the parameter together with the "; " before it.
  list.SetHeaderParam(u"Content-Type", u"charset", u"");
  EXPECT_EQ(list.Lines(), (Lines{u"Content-Type: text/html"}));
  // An absent header stays absent.
  list.SetHeaderParam(u"Missing", u"a", u"1");
  EXPECT_EQ(list.Count(), 1);
}

TEST(HeaderListTest, SetHeaderParamQuotesContentHeadersByTheMimeRule) {
  struct Case {
    TIdHeaderQuotingType listType;
    const char16_t* header;
    const char16_t* line;
  } const cases[] = {
      // "=" is special for MIME only, "." for RFC 822 only.
      {QuoteRFC822, u"Content-Type", u"Content-Type: a/b; p=\"x=y.z\""},
      {QuoteRFC822, u"Content-Disposition", u"Content-Disposition: a/b; p=\"x=y.z\""},
      {QuoteRFC822, u"X-Other", u"X-Other: a/b; p=\"x=y.z\""},
      {QuoteMIME, u"Content-Type", u"Content-Type: a/b; p=\"x=y.z\""},
      {QuoteMIME, u"X-Other", u"X-Other: a/b; p=\"x=y.z\""},
      {QuotePlain, u"X-Other", u"X-Other: a/b; p=x=y.z"},
  };
  for (const Case& c : cases) {
    TIdHeaderList list = ListOf({IdString(c.header) + u": a/b"}, c.listType);
    // The value holds both special characters, so either rule quotes it and only the plain type
    // leaves it bare.
    list.SetHeaderParam(c.header, u"p", u"x=y.z");
    EXPECT_EQ(list.Strings(0), c.line);
  }
  // Telling the two rules apart: each quotes only for its own special character.
  TIdHeaderList rfc = ListOf({u"X: a/b", u"Content-Type: a/b"}, QuoteRFC822);
  // The list's own rule leaves "=" bare for X. Content-Type goes by the MIME rule instead, which
  // leaves the dot bare.
  rfc.SetHeaderParam(u"X", u"p", u"x=y");
  rfc.SetHeaderParam(u"Content-Type", u"p", u"x.y");
  EXPECT_EQ(rfc.Lines(), (Lines{u"X: a/b; p=x=y", u"Content-Type: a/b; p=x.y"}));
  TIdHeaderList mime = ListOf({u"X: a/b", u"Content-Type: a/b"}, QuoteMIME);
  mime.SetHeaderParam(u"X", u"p", u"x.y");
  mime.SetHeaderParam(u"Content-Type", u"p", u"x=y");
  EXPECT_EQ(mime.Lines(), (Lines{u"X: a/b; p=\"x.y\"", u"Content-Type: a/b; p=\"x=y\""}));
}

TEST(HeaderListTest, ConvertsToAndFromNameValueEntries) {
  TIdHeaderList list(QuoteHTTP);
  list.AddStdValues({u"a=b=c", u"plain", u"=v", u"n="});
  // Only the first "=" becomes the separator. An entry without one stays whole, and unlike with
  // AddValue an empty name or value still makes a line.
  EXPECT_EQ(list.Lines(), (Lines{u"a: b=c", u"plain", u": v", u"n: "}));

  TIdHeaderList folded = ListOf({u"a: b=c", u"X: one", u" two", u"NoColon"});
  Lines entries{u"kept"};
  folded.ConvertToStdValues(entries);
  // Entries are appended, a folded header becomes one entry, and a line without a name gets a
  // leading "=".
  EXPECT_EQ(entries, (Lines{u"kept", u"a=b=c", u"X=one two", u"=NoColon"}));
}

TEST(HeaderListTest, AssignsAndAddsByKindOfSource) {
  const TIdHeaderList source = ListOf({u"A: 1", u" folded", u"B: 2"});
  TIdHeaderList list = ListOf({u"Old: x"});
  list.Assign(source);
  EXPECT_EQ(list.Lines(), source.Lines());
  // Assigning a list to itself must not empty it before it is copied.
  list.Assign(list);
  EXPECT_EQ(list.Lines(), source.Lines());

  list.Assign(Lines{u"C=3", u"D=4=5"});
  EXPECT_EQ(list.Lines(), (Lines{u"C: 3", u"D: 4=5"}));
  // Lines() is a plain vector, so its text is converted again: the "=" left in "D: 4=5" turns into
  // a second separator.
  list.Assign(list.Lines());
  EXPECT_EQ(list.Lines(), (Lines{u"C: 3", u"D: 4: 5"}));

  Lines plain{u"kept"};
  source.AssignTo(plain);
  EXPECT_EQ(plain, (Lines{u"kept", u"A=1 folded", u"B=2"}));

  list.SetLines({u"Z: 0"});
  list.AddStrings(source);
  list.AddStrings(Lines{u"E=5"});
  // The header list is copied with its folded line intact, while the vector's entry is converted.
  EXPECT_EQ(list.Lines(), (Lines{u"Z: 0", u"A: 1", u" folded", u"B: 2", u"E: 5"}));
}

TEST(HeaderListTest, TheSeparatorSetsHowLinesAreBuiltAndRead) {
  TIdHeaderList list(QuoteHTTP);
  list.SetNameValueSeparator(u" = ");
  list.SetHeaderValue(u"a", u"b");
  list.AddStdValues({u"c=d"});
  EXPECT_EQ(list.Lines(), (Lines{u"a = b", u"c = d"}));
  // Reading looks for the separator without its trailing blanks, " =".
  EXPECT_EQ(list.NameAt(0), u"a");
  EXPECT_EQ(list.HeaderValue(u"A"), u"b");
  EXPECT_EQ(list.HeaderValue(u"c"), u"d");
}

TEST(HeaderListTest, TextJoinsAndSplitsLines) {
  TIdHeaderList list(QuoteHTTP);
  list.SetText(u"A: 1\r\nB: 2\nC: 3\rD: 4\r\n\r\nE\n");
  // CR LF, LF and CR each end one line. Empty lines are kept, and a break at the very end starts
  // no further line.
  EXPECT_EQ(list.Lines(), (Lines{u"A: 1", u"B: 2", u"C: 3", u"D: 4", u"", u"E"}));
  // Whatever ended the lines before, they are joined with CR LF, including one after the last.
  EXPECT_EQ(list.Text(), u"A: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\n\r\nE\r\n");
  list.SetText(u"\n\n");
  EXPECT_EQ(list.Lines(), (Lines{u"", u""}));
  list.SetText(u"");
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.Text(), u"");
}

TEST(HeaderListTest, KeepsTheStringListOperations) {
  TIdHeaderList list(QuoteHTTP);
  EXPECT_EQ(list.Add(u"B: 2"), 0);
  list.Insert(0, u"A: 1");
  // An index equal to the count appends. Anything above it throws, while Put, Delete and Strings
  // need an existing line.
  list.Insert(2, u"C: 3");
  list.Put(1, u"B: two");
  EXPECT_EQ(list.Lines(), (Lines{u"A: 1", u"B: two", u"C: 3"}));
  list.Delete(1);
  EXPECT_EQ(list.Lines(), (Lines{u"A: 1", u"C: 3"}));
  EXPECT_EQ(list.Strings(1), u"C: 3");
  EXPECT_THROW(list.Strings(2), std::out_of_range);
  EXPECT_THROW(list.Strings(-1), std::out_of_range);
  EXPECT_THROW(list.Put(2, u"x"), std::out_of_range);
  EXPECT_THROW(list.Insert(3, u"x"), std::out_of_range);
  EXPECT_THROW(list.Delete(2), std::out_of_range);
  list.BeginUpdate();
  list.BeginUpdate();
  EXPECT_EQ(list.UpdateCount(), 2);
  list.EndUpdate();
  list.EndUpdate();
  // One call more than BeginUpdate: the count has to stay at 0 and not go negative.
  list.EndUpdate();
  EXPECT_EQ(list.UpdateCount(), 0);
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
}

// Lines that fit one byte a character are held so, others not; both kinds read alike, also
// mixed within one header.
TEST(HeaderListTest, LinesOfEitherWidthReadAlike) {
  // X-Wide has a wide head line with a narrow continuation, Plain the reverse, so joining has to
  // cross between the two kinds both ways.
  TIdHeaderList list = ListOf(
      {u"X-Wide: \u0416one", u" two\u00e9", u"\u0416-Name: v", u"Plain: p", u"\t\u20ac", u"A: 1"});
  EXPECT_EQ(list.HeaderValue(u"x-wide"), u"\u0416one two\u00e9");
  // Ignoring case also works outside ASCII: U+0436 is the small form of U+0416.
  EXPECT_EQ(list.IndexOfName(u"\u0436-NAME"), 2);
  EXPECT_EQ(list.NameAt(2), u"\u0416-Name");
  EXPECT_EQ(list.HeaderValue(u"PLAIN"), u"p \u20ac");
  std::vector<IdString> values;
  list.ConvertToStdValues(values);
  EXPECT_EQ(values, (Lines{u"X-Wide=\u0416one two\u00e9", u"\u0416-Name=v", u"Plain=p \u20ac",
                           u"A=1"}));
  // Both replacements change the width of the head line and drop a continuation line of the other
  // kind.
  list.SetHeaderValue(u"Plain", u"\u20ac");
  list.SetHeaderValue(u"X-Wide", u"narrow");
  EXPECT_EQ(list.Text(), u"X-Wide: narrow\r\n\u0416-Name: v\r\nPlain: \u20ac\r\nA: 1\r\n");

  // A separator no narrow line can hold: such a line has no name, its value is the whole line.
  TIdHeaderList arrows = ListOf({u"B: 2", u"A\u2192 1"});
  arrows.SetNameValueSeparator(u"\u2192 ");
  EXPECT_EQ(arrows.HeaderValue(u"A"), u"1");
  EXPECT_EQ(arrows.NameAt(0), u"");
  // As the line has no name under this separator, the empty name finds it.
  EXPECT_EQ(arrows.IndexOfName(u""), 0);
  int index = 0;
  EXPECT_EQ(arrows.ReadValueAt(index), u"B: 2");
  // A long separator: its key (blanks at its end cut) is looked for in narrow lines too.
  TIdHeaderList long_ = ListOf({u"K ==================== v", u"L: w"});
  long_.SetNameValueSeparator(u" ==================== ");
  EXPECT_EQ(long_.HeaderValue(u"K"), u"v");
  // "L: w" does not contain the separator, so it is the first line without a name.
  EXPECT_EQ(long_.IndexOfName(u""), 1);
}

}  // namespace
}  // namespace quolen
