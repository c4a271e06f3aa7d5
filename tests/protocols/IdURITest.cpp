/*
 * Checks how TIdURI splits a text into parts, puts the parts back together, and escapes and
 * unescapes characters. Parsing tests gather all parts of a URI into one TParts value and compare
 * it in a single step. Building tests feed a parsed or hand-set URI to GetFullURI and its
 * relatives, while the encoding tests call static functions and, where nothing is lost, decode the
 * result again. The last test repeats the splitting and escape rules on very long inputs.
 */
#include "protocols/IdURI.h"

#include <string>

#include <gtest/gtest.h>

#include "errors/IdException.h"
#include "errors/IdResourceStrings.h"

namespace quolen {
namespace {

std::string Text(const IdString& text) { return ToUtf8(text); }

// The parts of a TIdURI, compared at once so that a failure shows the whole split.
struct TParts {
  // Each part has an empty default, so a case names just the parts it expects, and the comparison
  // still checks that the others are empty.
  IdString Protocol{}, Username{}, Password{}, Host{}, Port{}, Path{}, Document{}, Params{},
      Bookmark{};
  TIdIPVersion IPVersion = Id_IPv4;
  bool operator==(const TParts&) const = default;
};

TParts PartsOf(const TIdURI& uri) {
  // The values are matched to the members by position. Nearly all are strings, so a swapped pair
  // would compile and only show up as wrong results.
  return {uri.Protocol(), uri.Username(), uri.Password(), uri.Host(),     uri.Port(),
          uri.Path(),     uri.Document(), uri.Params(),   uri.Bookmark(), uri.IPVersion()};
}

// GoogleTest finds this operator through the namespace of TParts and uses it to print both sides
// of a failed comparison.
std::ostream& operator<<(std::ostream& out, const TParts& p) {
  return out << "protocol '" << Text(p.Protocol) << "' user '" << Text(p.Username)
             << "' password '" << Text(p.Password) << "' host '" << Text(p.Host) << "' port '"
             << Text(p.Port) << "' path '" << Text(p.Path) << "' document '"
             << Text(p.Document) << "' params '" << Text(p.Params) << "' bookmark '"
             << Text(p.Bookmark) << "' IPv" << (p.IPVersion == Id_IPv6 ? 6 : 4);
}

TEST(IdURIParse, SplitsTargetsAndUris) {
  struct Case {
    // The path runs to the last slash before the query, so "/a/?q=b/c" has path "/a/". A full URI
    // without a path gets "/", while a bare target such as "page.html" keeps an empty one.
    IdString text;
    // A "#" starts the bookmark only when it comes before the "?"; after it, the "#" belongs to
    // the parameters. So "p.html#top?q=1#b" gives bookmark "top" and parameters "q=1#b".
    TParts parts;
  } cases[] = {
      // Request targets.
      {u"/dir/sub/page.html?a=1&b=2#x", {.Path = u"/dir/sub/", .Document = u"page.html",
                                         .Params = u"a=1&b=2#x"}},
      {u"/", {.Path = u"/"}},
      {u"page.html", {.Document = u"page.html"}},
      {u"\\dir\\page.html", {.Path = u"/dir/", .Document = u"page.html"}},
      {u"/dir/page.html#top", {.Path = u"/dir/", .Document = u"page.html", .Bookmark = u"top"}},
      {u"?x=1", {.Params = u"x=1"}},
      {u"/a/?q=b/c", {.Path = u"/a/", .Params = u"q=b/c"}},
      {u"", {}},
      // Full URIs.
      {u"http://user:secret@h:8080/a/b.html#top",
       {u"http", u"user", u"secret", u"h", u"8080", u"/a/", u"b.html", u"", u"top", Id_IPv4}},
      {u"http://h", {.Protocol = u"http", .Host = u"h", .Path = u"/"}},
      {u"http://h/", {.Protocol = u"http", .Host = u"h", .Path = u"/"}},
      {u"http://[::1]:81/x",
       {.Protocol = u"http", .Host = u"::1", .Port = u"81", .Path = u"/", .Document = u"x",
        .IPVersion = Id_IPv6}},
      {u"http://[fe80::1]/", {.Protocol = u"http", .Host = u"fe80::1", .Path = u"/",
                              .IPVersion = Id_IPv6}},
      {u"http://h/p.html#top?q=1#b",
       {.Protocol = u"http", .Host = u"h", .Path = u"/", .Document = u"p.html",
        .Params = u"q=1#b", .Bookmark = u"top"}},
      {u"http://h?q=/x", {.Protocol = u"http", .Host = u"h", .Path = u"/", .Params = u"q=/x"}},
      {u"HTTP://H:80/a\\b?x\\y", {.Protocol = u"HTTP", .Host = u"H", .Port = u"80",
                                  .Path = u"/a/", .Document = u"b", .Params = u"x\\y"}},
      // Credentials: no user means no password; the password keeps later colons.
      {u"http://:pw@h/", {.Protocol = u"http", .Host = u"h", .Path = u"/"}},
      {u"http://user@h/", {.Protocol = u"http", .Username = u"user", .Host = u"h", .Path = u"/"}},
      {u"ftp://u:p:q@h:21/",
       {.Protocol = u"ftp", .Username = u"u", .Password = u"p:q", .Host = u"h", .Port = u"21",
        .Path = u"/"}},
      {u"http://a@b@h/", {.Protocol = u"http", .Username = u"a", .Host = u"b@h", .Path = u"/"}},
      // Brackets out of order or unclosed are no IPv6 address.
      {u"http://h]x[y/", {.Protocol = u"http", .Host = u"h]x[y", .Path = u"/"}},
      {u"http://[::1", {.Protocol = u"http", .Host = u"[", .Port = u":1", .Path = u"/"}},
      {u"http://[::1]81/", {.Protocol = u"http", .Host = u"::1", .Path = u"/",
                            .IPVersion = Id_IPv6}},
      {u"://", {.Path = u"/"}},
  };
  for (const Case& c : cases) {
    TIdURI uri(c.text);
    EXPECT_EQ(PartsOf(uri), c.parts) << Text(c.text);
  }
}

TEST(IdURIParse, WritingUriClearsThePreviousSplit) {
  TIdURI uri(u"http://u:p@[::1]:81/a/b.html?x=1#top");
  // The first text filled nearly every part and set the IP version to 6. The second has only a
  // document, so anything not reset would show, the version included.
  uri.SetURI(u"c.html");
  EXPECT_EQ(PartsOf(uri), (TParts{.Document = u"c.html"}));
}

TEST(IdURIParse, NormalizePathTurnsBackslashesAfterTheSchemeAndBeforeTheQuery) {
  // Two slashes of either kind after a colon are kept as written, so http:\\h\a becomes
  // http:\\h/a. A single one is treated like the rest, as in C:\dir. The change stops at the first
  // "?" or "#".
  struct Case {
    IdString text;
    IdString expected;
  } cases[] = {
      {u"\\a\\b", u"/a/b"},
      {u"\\a\\b?x\\y", u"/a/b?x\\y"},
      {u"\\a\\b#x\\y", u"/a/b#x\\y"},
      {u"http:\\\\h\\a", u"http:\\\\h/a"},
      {u"http:/\\h\\a", u"http:/\\h/a"},
      {u"C:\\dir\\file", u"C:/dir/file"},
      {u"a:", u"a:"},
      {u"a:\\", u"a:/"},
      {u"", u""},
  };
  for (const Case& c : cases) {
    // NormalizePath changes its argument in place, so it gets a copy and the case text stays
    // intact for the failure message.
    IdString path = c.text;
    TIdURI::NormalizePath(path);
    EXPECT_EQ(path, c.expected) << Text(c.text);
  }
}

// ---------------------------------------------------------------------------------------------
// Rebuilding

TEST(IdURIBuild, DefaultPortsAreLeftOut) {
  // A port is dropped only when its text matches the default of that same protocol: "080" stays,
  // and so does 80 with https. The protocol is matched regardless of case but written back as it
  // was given.
  struct Case {
    IdString text;
    IdString expected;
  } cases[] = {
      {u"http://h:80/", u"http://h/"},         {u"HTTP://h:80/", u"HTTP://h/"},
      {u"http://h:8080/", u"http://h:8080/"},  {u"http://h:080/", u"http://h:080/"},
      {u"https://h:443/", u"https://h/"},      {u"https://h:80/", u"https://h:80/"},
      {u"ftp://h:21/", u"ftp://h/"},           {u"ftp://h:80/", u"ftp://h:80/"},
      {u"gopher://h:70/", u"gopher://h:70/"},  {u"http://h", u"http://h/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TIdURI(c.text).GetFullURI(), c.expected) << Text(c.text);
  }
}

TEST(IdURIBuild, OptionalPartsAndReadingUri) {
  // The bookmark is written before the query here, so that it is not taken as part of it.
  TIdURI uri(u"http://u:p@h:81/a/b.html#top?x=1");
  EXPECT_EQ(uri.GetFullURI(), u"http://u:p@h:81/a/b.html?x=1#top");
  // An empty option set leaves out both credentials and bookmark, which is also what URI()
  // returns. Called without an argument, GetFullURI includes both.
  EXPECT_EQ(uri.GetFullURI({}), u"http://h:81/a/b.html?x=1");
  EXPECT_EQ(uri.GetFullURI({ofAuthInfo}), u"http://u:p@h:81/a/b.html?x=1");
  EXPECT_EQ(uri.GetFullURI({ofBookmark}), u"http://h:81/a/b.html?x=1#top");
  EXPECT_EQ(uri.URI(), u"http://h:81/a/b.html?x=1");
  EXPECT_EQ(uri.GetPathAndParams(), u"/a/b.html?x=1");

  // Without a password no colon follows the user name.
  EXPECT_EQ(TIdURI(u"http://u@h/").GetFullURI(), u"http://u@h/");
  EXPECT_EQ(TIdURI(u"http://h/d/").GetPathAndParams(), u"/d/");

  // Parts set one by one.
  TIdURI built;
  // The path is set with its own slashes, whereas "://", "?" and "#" are not part of any value and
  // are added when the URI is built.
  built.SetProtocol(u"http");
  built.SetHost(u"example.org");
  built.SetPath(u"/x/");
  built.SetDocument(u"y.html");
  built.SetParams(u"q=1");
  built.SetBookmark(u"b");
  EXPECT_EQ(built.GetFullURI(), u"http://example.org/x/y.html?q=1#b");
}

TEST(IdURIBuild, Ipv6HostsKeepTheirBracketsSoTheTextReadsBack) {
  TIdURI uri(u"http://[::1]:81/x");
  // Host() holds the address without brackets. If they were not put back, parsing the result would
  // take a colon inside the address as the start of the port.
  EXPECT_EQ(uri.GetFullURI(), u"http://[::1]:81/x");
  TIdURI again(uri.GetFullURI());
  EXPECT_EQ(PartsOf(again), PartsOf(uri));
}

TEST(IdURIBuild, MissingProtocolOrHostRaises) {
  // The protocol is checked before the host: the empty text lacks both and reports the missing
  // protocol. Credentials and a port do not make up for an empty host.
  const struct Case {
    IdString text;
    const char16_t* message;
  } cases[] = {{u"/dir/page.html", RSURINoProto},
               {u"", RSURINoProto},
               {u"http:///x", RSURINoHost},
               {u"http://u:p@:80/", RSURINoHost}};
  for (const Case& c : cases) {
    TIdURI uri(c.text);
    try {
      uri.GetFullURI();
      ADD_FAILURE() << "no error for " << Text(c.text);
    } catch (const EIdURIException& e) {
      EXPECT_EQ(e.Message(), c.message) << Text(c.text);
    }
    EXPECT_THROW(uri.URI(), EIdURIException) << Text(c.text);
  }
}

// ---------------------------------------------------------------------------------------------
// Decoding and encoding

TEST(IdURIDecode, EscapesBecomeBytesThenText) {
  struct Case {
    // A "%" covers the next two characters and "%u" the next four, valid or not. So in "%%41" the
    // first "%" swallows "%4" and leaves "1", and "%u12G4z" leaves "z".
    IdString text;
    IdString expected;
  } cases[] = {
      {u"a%20b", u"a b"},
      {u"a+b", u"a+b"},
      {u"%C3%A9", u"\u00E9"},
      {u"%c3%a9", u"\u00E9"},
      {u"%u00E9", u"\u00E9"},
      {u"%U00e9x", u"\u00E9x"},
      {u"%u20AC", u"\u20AC"},
      {u"%41%42", u"AB"},
      // Bad and cut-off escapes are dropped with the characters they cover.
      {u"x%zzy", u"xy"},
      {u"100%", u"100"},
      {u"%4", u""},
      {u"a%", u"a"},
      {u"%%41", u"1"},
      {u"% 41", u"1"},
      {u"%-1x", u"x"},
      {u"%+1x", u"x"},
      {u"%u12", u""},
      {u"%u123", u""},
      {u"%u12345", u"\u12345"},
      {u"%u12G4z", u"z"},
      {u"%u", u""},
      // Blanks after the digits are trimmed, before them they are not.
      {u"%4 x", IdString(u"\u0004x")},
      {u"%u41  x", u"Ax"},
      {u"%u 41 x", u"x"},
      // Each %u escape is one code unit on its own, so halves of a pair do not join.
      {u"%uD83D%uDE00", u"\uFFFD\uFFFD"},
      {u"%F0%9F%98%80", u"\U0001F600"},
      // Plain characters give their low byte.
      {u"\u0141", IdString(1, u'A')},
      {u"\u00E9", u"\uFFFD"},
      {u"", u""},
  };
  for (const Case& c : cases) {
    // Unescaped characters also become bytes before the UTF-8 decoding: U+0141 is cut to 0x41, an
    // "A", while U+00E9 leaves the lone byte 0xE9, which is not valid UTF-8 and turns into U+FFFD.
    EXPECT_EQ(TIdURI::URLDecode(c.text), c.expected) << Text(c.text);
  }
}

TEST(IdURIDecode, OtherEncodings) {
  IIdTextEncoding* latin1 = Get8BitEncoding();
  // In this encoding the byte 0xE9 is a whole character, whereas under the default UTF-8 it would
  // be malformed.
  EXPECT_EQ(TIdURI::URLDecode(u"%E9t%E9", latin1), u"\u00E9t\u00E9");
  EXPECT_EQ(TIdURI::URLDecode(u"%u00E9", latin1), u"\u00E9");
  // The character is first encoded to bytes, and since U+20AC has no place in this encoding it
  // becomes "?".
  EXPECT_EQ(TIdURI::URLDecode(u"%u20AC", latin1), u"?");
  EXPECT_EQ(TIdURI::URLDecode(u"\u00E9", latin1), u"\u00E9");
}

TEST(IdURIEncode, PathAndParams) {
  constexpr char16_t kHigh = 0xD83D;
  struct Case {
    IdString text;
    IdString path;
    // The parameters differ from the path only in "+", which they keep while the path writes %2B.
    // A space is %20 in both, never "+".
    IdString params;
    // False for a lone surrogate: it is encoded as U+FFFD, the bytes EF BF BD, so the original
    // unit cannot be recovered.
    bool decodesBack;
  } cases[] = {
      {u"a b+c", u"a%20b%2Bc", u"a%20b+c", true},
      {u"\u00E9", u"%C3%A9", u"%C3%A9", true},
      {u"%20", u"%2520", u"%2520", true},
      {u"/?&=;:@.-_~!$'(),", u"/?&=;:@.-_~!$'(),", u"/?&=;:@.-_~!$'(),", true},
      {u"*<>#%{}|^[]+\"\\`", u"%2A%3C%3E%23%25%7B%7D%7C%5E%5B%5D%2B%22%5C%60",
       u"%2A%3C%3E%23%25%7B%7D%7C%5E%5B%5D+%22%5C%60", true},
      {IdString(u"\t\r\n\0 \u007F", 6), u"%09%0D%0A%00%20\u007F", u"%09%0D%0A%00%20\u007F",
       true},
      // A surrogate pair is one character; a lone half is what the encoding makes of it.
      {u"\U0001F600", u"%F0%9F%98%80", u"%F0%9F%98%80", true},
      {IdString{kHigh, u'x'}, u"%EF%BF%BDx", u"%EF%BF%BDx", false},
      {IdString{u'x', kHigh}, u"x%EF%BF%BD", u"x%EF%BF%BD", false},
      {u"", u"", u"", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TIdURI::PathEncode(c.text), c.path) << Text(c.text);
    EXPECT_EQ(TIdURI::ParamsEncode(c.text), c.params) << Text(c.text);
    if (c.decodesBack) {
      EXPECT_EQ(TIdURI::URLDecode(c.path), c.text) << Text(c.text);
      // This works for texts with "+" because URLDecode leaves a plus alone and does not turn it
      // into a space.
      EXPECT_EQ(TIdURI::URLDecode(c.params), c.text) << Text(c.text);
    }
  }
  IIdTextEncoding* latin1 = Get8BitEncoding();
  // One byte per character here: U+00E9 gives %E9, and U+20AC first becomes "?" and is then
  // escaped as %3F.
  EXPECT_EQ(TIdURI::PathEncode(u"\u00E9 \u20AC", latin1), u"%E9%20%3F");
  EXPECT_EQ(TIdURI::ParamsEncode(u"\u00E9+", latin1), u"%E9+");
}

TEST(IdURIEncode, URLEncodeEncodesPartsAndDropsCredentialsAndBookmark) {
  struct Case {
    // The input is taken as not yet encoded, so "%41" becomes "%2541", and encoding a result twice
    // changes it again.
    IdString text;
    // A "#" after the query counts as part of the parameters and is kept as %23, while "#top"
    // without a query is a bookmark and is dropped.
    IdString expected;
  } cases[] = {
      {u"http://h/a b/c d.html?x=a b&y=+", u"http://h/a%20b/c%20d.html?x=a%20b&y=+"},
      {u"http://u:p@h:8080/d/\u00E9.html#top", u"http://h:8080/d/%C3%A9.html"},
      {u"http://h/p?q=1#frag", u"http://h/p?q=1%23frag"},
      {u"https://h:443/%41", u"https://h/%2541"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TIdURI::URLEncode(c.text), c.expected) << Text(c.text);
  }
  // Both errors come from rebuilding the URI, which needs a protocol and a host.
  EXPECT_THROW(TIdURI::URLEncode(u"/no/scheme"), EIdURIException);
  EXPECT_THROW(TIdURI::URLEncode(u"http:///x"), EIdURIException);
}

TEST(IdURIParse, LongHostileTextsSplitWithoutFault) {
  const IdString many = IdString(100000, u'/');
  TIdURI slashes(many);
  // The last character is a slash, so the whole text is path and nothing is left for the document.
  EXPECT_EQ(slashes.Path(), many);
  EXPECT_EQ(slashes.Document(), u"");

  TIdURI brackets(u"http://" + IdString(50000, u'[') + IdString(50000, u']'));
  // The host lies between the first "[" and the first "]", which leaves 50000 - 1 opening
  // brackets. The closing brackets after that are dropped.
  EXPECT_EQ(brackets.Host(), IdString(49999, u'['));
  EXPECT_EQ(brackets.IPVersion(), Id_IPv6);

  // Each "%" swallows two more, so 33333 bad escapes use up 99999 characters, and the last "%" is
  // a cut-off escape that is dropped too.
  EXPECT_EQ(TIdURI::URLDecode(IdString(100000, u'%')), u"");
  IdString wide;
  for (int i = 0; i < 50000; ++i) wide += u"%u";
  // Each "%u" swallows the next two pairs as its four digits, and the pairs left at the end are
  // cut off, so nothing remains.
  EXPECT_EQ(TIdURI::URLDecode(wide), u"");
  EXPECT_EQ(TIdURI::PathEncode(IdString(1000, u' ')).size(), 3000u);
}

}  // namespace
}  // namespace quolen
