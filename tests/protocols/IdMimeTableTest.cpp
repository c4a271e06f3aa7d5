/*
 * Checks a table that maps file extensions to media types and back, first on its own and then
 * behind a lock that threads share. Pairs enter from a built-in list, a mime.types register, a
 * handler, single additions or saved lines, and lookups by file name or by type read them back.
 * The fill runs lazily: a lookup that misses in an empty table starts it, so the tests set the
 * register's path, the register switch and the handler before their first lookup. Saving never
 * starts a fill, which lets the tests inspect the content without changing it.
 */
#include "protocols/IdMimeTable.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <latch>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TempDirFixture.h"
#include "errors/IdException.h"

namespace quolen {
namespace {

// The answer of a lookup by file name when no pair fits. The reverse lookup, by type, gives an
// empty string instead.
constexpr const char16_t* OctetStream = u"application/octet-stream";

// A table that fills from the built-in pairs alone.
std::unique_ptr<TIdMimeTable> BuiltInTable() {
  // With true the constructor would fill the table at once, before the next line could switch the
  // register off, and the results would depend on the machine.
  auto table = std::make_unique<TIdMimeTable>(false);
  table->SetLoadTypesFromOS(false);
  return table;
}

// Reads the table's pairs in their stored order as lines such as ".txt=text/plain". An unfilled
// table gives no lines, so tests that want the built-in pairs must first cause a fill.
std::vector<IdString> Saved(const TIdMimeTable& table, char16_t separator = u'=') {
  std::vector<IdString> lines;
  table.SaveToStrings(lines, separator);
  return lines;
}

// Binary mode keeps the CR LF and LF line ends as the fixture spells them on any platform. The
// stream closes when the function returns, so the content is on disk before a table opens the
// file.
void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream file(path, std::ios::binary);
  file << content;
}

// A register written the way people write them: comments, blank lines, tabs, padding, a CR LF
// line end, capitals, a type without extensions.
constexpr const char* FixtureTypes =
    "# Media types of the test fixture\n"
    "\n"
    "   \t \n"
    "text/html\t\t\thtml htm shtml\n"
    "  image/jpeg   jpeg jpg jpe   \n"
    "application/x-first  foo bar\n"
    "application/x-second\tbar  # the rest is a comment: baz\n"
    "Application/X-Upper\tUPX\n"
    "application/x-noext\n"
    "application/x-crlf crlf\r\n"
    "text/x-both zzz\n"
    "text/x-other yyy zzz\n"
    "application/x-a aaa ppp\n"
    "application/x-b bbb ppp\n"
    "#application/x-commented cmt\n"
    "audio/mpeg mpga mp2 mp3";  // no line end at the end of the file

// ---------------------------------------------------------------------------------------------
// The built-in pairs

TEST(IdMimeTableTest, BuiltInLookupsByFileName) {
  // One table serves all the cases: the first lookup misses in the empty table and fills it, and
  // the later ones read the same pairs.
  auto table = BuiltInTable();
  struct Case {
    const char16_t* fileName;
    const char16_t* type;
  } const cases[] = {
      {u"index.HTML", u"text/html"},
      {u"INDEX.Htm", u"text/html"},
      {u"/srv/www/a.b/photo.JPG", u"image/jpeg"},
      {u"C:\\Pictures\\logo.gif", u"image/gif"},
      {u"tune.mjf", u"audio/x-vnd.audioexplosion.mjuicemediafile"},
      {u"page.shtml", u"server-parsed-html"},
      {u"setup.pkg", u"vnd.apple.installer+xml"},
      {u"x.h++", u"text/x-c++hdr"},
      {u"x.323", u"text/h323"},
      {u"a.tar.gz", u"application/x-gzip"},
      {u".png", u"image/x-png"},
      // The extensions named twice: the first line wins.
      {u"list.m3u", u"audio/mpegurl"},
      {u"song.mp2", u"audio/x-mpg"},
      {u"song.mp3", u"audio/x-mpg"},
      {u"clip.rm", u"audio/x-pn-realaudio"},
      {u"paint.cpt", u"image/x-corelphotopaint"},
      {u"pic.wbmp", u"image/vnd.wap.wbmp"},
      {u"pic.xbm", u"image/xbm"},
      {u"doc.xml", u"text/xml"},
      {u"movie.asf", u"video/x-ms-asf"},
      {u"movie.asx", u"video/x-ms-asf"},
      // No extension, an empty one, one that belongs to a folder, one nobody knows.
      {u"README", OctetStream},
      {u"archive.", OctetStream},
      {u"dir.d/file", OctetStream},
      {u"dir.d\\file", OctetStream},
      {u"c.txt:stream", OctetStream},
      {u"", OctetStream},
      {u"data.unknownext", OctetStream},
  };
  for (const Case& c : cases) {
    // Only the text after the last dot of the last path part counts: "a.tar.gz" is looked up as
    // ".gz", while "dir.d/file" has no extension. Both slash directions end a folder name.
    EXPECT_EQ(table->GetFileMIMEType(c.fileName), c.type) << ToUtf8(c.fileName);
  }
}

TEST(IdMimeTableTest, DefaultExtensionIsTheFirstPairOfTheType) {
  auto table = BuiltInTable();
  struct Case {
    const char16_t* type;
    const char16_t* ext;
  } const cases[] = {
      {u"TEXT/HTML", u".htm"},
      {u"image/jpeg", u".jpg"},
      {u"audio/x-mpg", u".m4a"},
      {u"video/mpeg", u".mp4"},
      {u"application/x-gzip", u".gzip"},
      {u"text/x-c++hdr", u".h++"},
      {u"audio/x-vnd.AudioExplosion.MjuiceMediaFile", u".mjf"},
      {u"vnd.apple.installer+xml", u".dist"},
      {u"x/unknown", u""},
      {u"", u""},
      // Types named only by the later, ineffective lines of a repeated extension.
      {u"audio/x-mpegurl", u""},
      {u"application/vnd.rn-realmedia", u""},
      {u"application/mac-compactpro", u""},
      {u"image/x-xbitmap", u""},
      {u"application/vnd.ms-asf", u""},
      {u"video/x-ms-asf-plugin", u""},
  };
  // The type is matched without regard to case, and the extension comes back with its dot. A type
  // whose built-in lines all lost to an earlier line of the same extension has no pair left and
  // gives an empty string.
  for (const Case& c : cases) {
    EXPECT_EQ(table->GetDefaultFileExt(c.type), c.ext) << ToUtf8(c.type);
  }
}

TEST(IdMimeTableTest, BuiltInTableHoldsEachExtensionOnceInItsOrder) {
  auto table = BuiltInTable();
  // This lookup is here for its side effect as well: it fills the table, which saving alone would
  // not do.
  EXPECT_EQ(table->GetFileMIMEType(u"a.txt"), u"text/plain");
  const std::vector<IdString> lines = Saved(*table);
  // An assertion that stops the test, because front() and back() below must not be called on an
  // empty vector.
  ASSERT_EQ(lines.size(), 366u);  // 376 built-in lines, 10 of them repeat an extension
  EXPECT_EQ(lines.front(), u".nml=animation/narrative");
  EXPECT_EQ(lines.back(), u".pkg=vnd.apple.installer+xml");
  // Collects the extensions seen so far; insert reports false in its second member when an
  // extension turns up again.
  std::set<IdString> exts;
  for (const IdString& line : lines) {
    const std::size_t at = line.find(u'=');
    ASSERT_NE(at, IdString::npos);
    EXPECT_EQ(line, LowerCaseText(line));
    EXPECT_EQ(line[0], u'.');
    // For ".nml=animation/narrative" the separator is at 4, so the first four characters, ".nml",
    // go into the set.
    EXPECT_TRUE(exts.insert(line.substr(0, at)).second) << ToUtf8(line);
  }
}

TEST(IdMimeTableTest, FillsOnFirstMissAndNeverAgainWhileItHoldsPairs) {
  TIdMimeTable table(false);
  // The register is on by default under its usual path. Reading or changing these settings does
  // not fill the table, as the empty save below shows.
  EXPECT_TRUE(table.LoadTypesFromOS());
  EXPECT_EQ(table.OSTypesFileName(), u"/etc/mime.types");
  table.SetLoadTypesFromOS(false);
  EXPECT_TRUE(Saved(table).empty());

  EXPECT_EQ(table.GetFileMIMEType(u"index.HTML"), u"text/html");
  EXPECT_EQ(Saved(table).size(), 366u);
  // A table with content is not filled again, even after its content was replaced.
  table.LoadFromStrings({u".own=x/own"});
  // The lookup misses, but the table still holds ".own", so no fill follows and the built-in
  // ".html" stays unknown.
  EXPECT_EQ(table.GetFileMIMEType(u"index.html"), OctetStream);
  EXPECT_EQ(table.GetDefaultFileExt(u"text/html"), u"");
  EXPECT_EQ(Saved(table), std::vector<IdString>{u".own=x/own"});
  // Emptied, it fills again on the next miss.
  table.LoadFromStrings({});
  // Loading an empty list clears the table, which brings back the state in which a miss starts the
  // fill.
  EXPECT_EQ(table.GetDefaultFileExt(u"text/html"), u".htm");
}

TEST(IdMimeTableTest, AutoFillFillsAtCreation) {
  TIdMimeTable table(true);
  // A lower bound, not an exact count: the register is on by default, so the machine's own file
  // may add extensions to the 366 built-in ones.
  EXPECT_GE(Saved(table).size(), 366u);
  TIdMimeTable empty(false);
  EXPECT_TRUE(Saved(empty).empty());
}

// ---------------------------------------------------------------------------------------------
// Adding, saving and loading

TEST(IdMimeTableTest, AddMimeTypeLowerCasesAndKeepsTheFirstPair) {
  TIdMimeTable table(false);
  table.AddMimeType(u"txt", u"Text/Plain");
  table.AddMimeType(u".CSS", u"text/css");
  // Adding to an empty table does not bring in the built-in pairs. The missing dot is put in
  // front, both parts are lower-cased, and the order of adding is kept.
  EXPECT_EQ(Saved(table), (std::vector<IdString>{u".txt=text/plain", u".css=text/css"}));

  // All four spellings come down to ".txt", so each one collides with the pair added first.
  for (const char16_t* ext : {u"txt", u".txt", u"TXT", u".Txt"}) {
    try {
      table.AddMimeType(ext, u"text/other");
      ADD_FAILURE() << "no error for " << ToUtf8(ext);
    } catch (const EIdException& e) {
      EXPECT_EQ(e.Message(), u"Extension already exits");
      EXPECT_STREQ(e.ClassName(), "EIdException");
    }
    // With false as the third argument the same collision is passed over quietly. The earlier pair
    // stays, which the lookup after the loop confirms.
    table.AddMimeType(ext, u"text/other", false);
  }
  EXPECT_EQ(table.GetFileMIMEType(u"a.txt"), u"text/plain");
  EXPECT_EQ(Saved(table).size(), 2u);
}

// The extension is checked before the type, so when both are empty the error speaks of the
// extension. With errors switched off, the pair is dropped without being stored.
TEST(IdMimeTableTest, AddMimeTypeRefusesEmptyParts) {
  TIdMimeTable table(false);
  struct Case {
    const char16_t* ext;
    const char16_t* type;
    const char16_t* message;
  } const cases[] = {
      {u"", u"text/plain", u"Extension is empty"},
      {u"", u"", u"Extension is empty"},
      {u"txt", u"", u"Mimetype is empty"},
  };
  for (const Case& c : cases) {
    try {
      table.AddMimeType(c.ext, c.type);
      ADD_FAILURE() << "no error for " << ToUtf8(c.ext) << "=" << ToUtf8(c.type);
    } catch (const EIdException& e) {
      EXPECT_EQ(e.Message(), c.message);
    }
    EXPECT_NO_THROW(table.AddMimeType(c.ext, c.type, false));
  }
  EXPECT_TRUE(Saved(table).empty());
}

TEST(IdMimeTableTest, SaveThenLoadGivesTheSameTable) {
  auto table = BuiltInTable();
  // Fills the table directly, without needing a lookup that misses.
  table->BuildCache();
  // Loading must use the separator that saving used. Comparing whole vectors checks the order too,
  // which matters because the first pair of a type decides its default extension.
  for (const char16_t separator : {u'=', u';'}) {
    const std::vector<IdString> lines = Saved(*table, separator);
    TIdMimeTable copy(false);
    copy.LoadFromStrings(lines, separator);
    EXPECT_EQ(Saved(copy, separator), lines);
  }
}

TEST(IdMimeTableTest, LoadFromStringsReplacesAndSkipsWhatItCannotAdd) {
  TIdMimeTable table(false);
  // A pair from before the load, to show that loading replaces the content and does not merge into
  // it.
  table.AddMimeType(u"old", u"x/old");
  table.LoadFromStrings({
      u"no separator here",
      u"TXT=Text/Plain",
      u"=text/empty-ext",
      u"empty-type=",
      u".txt=text/second",  // the same extension again
      u"a=b=c",             // only the first separator splits
      u"",
      u"htm=text/html",
  });
  // Of eight lines three survive. A line is skipped, without an error, if it lacks a separator,
  // has an empty part or repeats an extension; "a=b=c" splits into ".a" and "b=c".
  EXPECT_EQ(Saved(table),
            (std::vector<IdString>{u".txt=text/plain", u".a=b=c", u".htm=text/html"}));
  EXPECT_EQ(table.GetFileMIMEType(u"x.old"), OctetStream);
  EXPECT_EQ(table.GetFileMIMEType(u"x.a"), u"b=c");
}

// A handler takes the place of the whole built-in and register fill. It is called on each miss,
// even when the table already holds pairs, unlike the standard fill.
TEST(IdMimeTableTest, BuildCacheEventReplacesTheFillingOnEveryMiss) {
  TIdMimeTable table(false);
  table.SetLoadTypesFromOS(false);
  int calls = 0;
  table.OnBuildCache = [&calls](TIdMimeTable&) { ++calls; };
  EXPECT_EQ(table.GetFileMIMEType(u"index.html"), OctetStream);
  EXPECT_EQ(table.GetFileMIMEType(u"index.html"), OctetStream);
  EXPECT_EQ(table.GetDefaultFileExt(u"text/html"), u"");
  // Three lookups, three misses, three calls: the handler adds nothing, so the table stays empty
  // and the built-in pairs are not used as a fallback.
  EXPECT_EQ(calls, 3);
  EXPECT_TRUE(Saved(table).empty());

  // A handler that adds pairs: found pairs need no call, misses still make one.
  table.OnBuildCache = [&calls](TIdMimeTable& t) {
    ++calls;
    // False is needed here: the lookup of "b.html" calls the handler again while ".own" is already
    // stored, and the repeated addition would otherwise raise.
    t.AddMimeType(u"own", u"x/own", false);
  };
  calls = 0;
  EXPECT_EQ(table.GetFileMIMEType(u"a.own"), u"x/own");
  EXPECT_EQ(table.GetFileMIMEType(u"b.own"), u"x/own");
  EXPECT_EQ(table.GetDefaultFileExt(u"X/OWN"), u".own");
  // Only "a.own" missed. The handler ran, the lookup was tried again and succeeded, and the two
  // lookups after it found the pair directly.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(table.GetFileMIMEType(u"b.html"), OctetStream);
  EXPECT_EQ(calls, 2);
}

// ---------------------------------------------------------------------------------------------
// The operating system's register

class IdMimeTableOSTest : public TTempDirTest {
 protected:
  // Sets the path and the switch while the table is still empty, so that its first miss reads the
  // given file. The table is created with false, since filling in the constructor would read the
  // default register.
  std::unique_ptr<TIdMimeTable> TableFrom(const std::string& path, bool loadFromOS = true) {
    auto table = std::make_unique<TIdMimeTable>(false);
    table->SetOSTypesFileName(Name(path));
    table->SetLoadTypesFromOS(loadFromOS);
    return table;
  }
};

// An extension that stands first on some line belongs to that line's type: ".zzz" stays with
// text/x-both although text/x-other names it later. If it stands first on none, the last line
// wins, so ".ppp" goes to application/x-b.
TEST_F(IdMimeTableOSTest, RegisterOverridesAndExtendsTheBuiltInPairs) {
  const std::string path = Path("mime.types");
  WriteFile(path, FixtureTypes);
  auto table = TableFrom(path);
  struct Case {
    const char16_t* fileName;
    const char16_t* type;
  } const cases[] = {
      {u"page.shtml", u"text/html"},  // was server-parsed-html
      {u"index.HTML", u"text/html"},
      {u"photo.jpg", u"image/jpeg"},
      {u"song.mp3", u"audio/mpeg"},  // was audio/x-mpg
      {u"song.mp2", u"audio/mpeg"},
      {u"a.foo", u"application/x-first"},
      {u"a.bar", u"application/x-second"},  // a later line names it again
      {u"a.baz", OctetStream},              // in a comment
      {u"a.cmt", OctetStream},              // on a commented line
      {u"a.upx", u"application/x-upper"},
      {u"a.UPX", u"application/x-upper"},
      {u"a.crlf", u"application/x-crlf"},
      {u"a.zzz", u"text/x-both"},  // the default extension of a type wins
      {u"a.ppp", u"application/x-b"},
      {u"a.yyy", u"text/x-other"},
      {u"x.mjf", u"audio/x-vnd.audioexplosion.mjuicemediafile"},  // not in the register
      {u"README", OctetStream},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(table->GetFileMIMEType(c.fileName), c.type) << ToUtf8(c.fileName);
  }
  EXPECT_EQ(table->GetDefaultFileExt(u"Application/X-Upper"), u".upx");
  EXPECT_EQ(table->GetDefaultFileExt(u"application/x-noext"), u"");
  // The register moved ".shtml" to text/html, and that left server-parsed-html without a pair.
  EXPECT_EQ(table->GetDefaultFileExt(u"server-parsed-html"), u"");
  // The register's pairs take the place of the built-in line of their extension, so the
  // built-in order still decides the first extension of a type.
  EXPECT_EQ(table->GetDefaultFileExt(u"image/jpeg"), u".jpg");
  // The register's line names mpga first, but ".mp2" comes earlier in the table's built-in order
  // and so becomes the default.
  EXPECT_EQ(table->GetDefaultFileExt(u"audio/mpeg"), u".mp2");

  // New extensions come after the built-in ones, in the register's order.
  const std::vector<IdString> lines = Saved(*table);
  // Skips the 366 built-in extensions. A new extension keeps the place where the register first
  // names it, even if a later line changes its type: ".ppp" stands before ".bbb" because the
  // application/x-a line already named it.
  const std::vector<IdString> added(lines.begin() + 366, lines.end());
  EXPECT_EQ(added, (std::vector<IdString>{u".foo=application/x-first", u".bar=application/x-second",
                                          u".upx=application/x-upper", u".crlf=application/x-crlf",
                                          u".zzz=text/x-both", u".yyy=text/x-other",
                                          u".aaa=application/x-a", u".ppp=application/x-b",
                                          u".bbb=application/x-b"}));
}

// A register that is switched off, missing or in fact a folder must leave exactly the built-in
// table, and the lookup must not raise.
TEST_F(IdMimeTableOSTest, RegisterIsLeftAloneWhenSwitchedOffOrUnreadable) {
  const std::string path = Path("mime.types");
  WriteFile(path, FixtureTypes);
  const std::string missing = Path("missing.types");
  const std::string folder = FDir.string();
  for (const auto& [file, loadFromOS] :
       {std::pair{path, false}, std::pair{missing, true}, std::pair{folder, true}}) {
    auto table = TableFrom(file, loadFromOS);
    EXPECT_EQ(table->GetFileMIMEType(u"song.mp3"), u"audio/x-mpg") << file;
    EXPECT_EQ(table->GetFileMIMEType(u"a.foo"), OctetStream) << file;
    EXPECT_EQ(Saved(*table).size(), 366u) << file;
  }
}

// The switch is read only while filling. Once the table holds pairs, turning it on changes
// nothing, not even for an extension that misses, such as ".foo".
TEST_F(IdMimeTableOSTest, SwitchingTheRegisterOnLaterDoesNotRefill) {
  const std::string path = Path("mime.types");
  WriteFile(path, FixtureTypes);
  auto table = TableFrom(path, false);
  EXPECT_EQ(table->GetFileMIMEType(u"page.shtml"), u"server-parsed-html");
  table->SetLoadTypesFromOS(true);
  EXPECT_EQ(table->GetFileMIMEType(u"page.shtml"), u"server-parsed-html");
  EXPECT_EQ(table->GetFileMIMEType(u"a.foo"), OctetStream);
}

TEST(IdMimeTableSystemTest, ReadsTheSystemRegister) {
  // This test reads the machine's real register, so a missing file stops it with a hint about the
  // setup before the lookups fail one by one.
  ASSERT_TRUE(std::filesystem::exists("/etc/mime.types"))
      << "/etc/mime.types is missing: install the media-types package";
  TIdMimeTable table(false);
  ASSERT_TRUE(table.LoadTypesFromOS());
  struct Case {
    const char16_t* fileName;
    const char16_t* type;
  } const cases[] = {
      {u"logo.png", u"image/png"},
      {u"data.json", u"application/json"},
      {u"drawing.svg", u"image/svg+xml"},
      {u"song.mp3", u"audio/mpeg"},
      {u"index.html", u"text/html"},
      {u"tune.mjf", u"audio/x-vnd.audioexplosion.mjuicemediafile"},  // built-in only
      {u"README", OctetStream},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(table.GetFileMIMEType(c.fileName), c.type) << ToUtf8(c.fileName);
  }
  EXPECT_EQ(table.GetDefaultFileExt(u"application/json"), u".json");
  EXPECT_EQ(table.GetDefaultFileExt(u"image/png"), u".png");
  // The register names shtml for text/html too, and its built-in line (server-parsed-html) comes
  // before the one of .htm, so it becomes the first text/html pair.
  EXPECT_EQ(table.GetDefaultFileExt(u"TEXT/HTML"), u".shtml");
  // The built-in list alone gives 366 pairs, so a count above 1000 shows that the register's
  // extensions were added.
  EXPECT_GT(Saved(table).size(), 1000u);
}

// ---------------------------------------------------------------------------------------------
// The locked table

constexpr int ThreadCount = 8;

TEST(IdMimeTableThreadTest, PropertiesAndOperationsReachTheInnerTable) {
  TIdThreadSafeMimeTable table(false);
  EXPECT_TRUE(table.LoadTypesFromOS());
  table.SetLoadTypesFromOS(false);
  EXPECT_FALSE(table.LoadTypesFromOS());
  EXPECT_EQ(table.OSTypesFileName(), u"/etc/mime.types");
  // The register was switched off above, so this path is never opened and the fill below yields
  // only the built-in pairs.
  table.SetOSTypesFileName(u"/nonexistent/mime.types");
  EXPECT_EQ(table.OSTypesFileName(), u"/nonexistent/mime.types");
  EXPECT_FALSE(table.OnBuildCache());

  EXPECT_EQ(table.GetDefaultFileExt(u"TEXT/HTML"), u".htm");
  table.AddMimeType(u"own", u"X/Own");
  EXPECT_THROW(table.AddMimeType(u"own", u"x/other"), EIdException);
  EXPECT_EQ(table.GetFileMIMEType(u"a.OWN"), u"x/own");
  std::vector<IdString> lines;
  table.SaveToStrings(lines, u':');
  // The 366 built-in pairs and ".own" make 367. The refused second addition left no trace.
  ASSERT_EQ(lines.size(), 367u);
  EXPECT_EQ(lines.back(), u".own:x/own");
  table.LoadFromStrings({u"a:b/c"}, u':');
  EXPECT_EQ(table.GetFileMIMEType(u"x.a"), u"b/c");

  // Hands out the inner table and keeps the lock until Unlock, so the pointer is to be used only
  // between the two calls.
  TIdMimeTable* inner = table.Lock();
  ASSERT_NE(inner, nullptr);
  inner->AddMimeType(u"locked", u"x/locked");
  // The lock is re-entrant: the holder may call the table again.
  EXPECT_EQ(table.GetFileMIMEType(u"a.locked"), u"x/locked");
  // The lookup above took the lock and released it again by itself, so one Unlock still matches
  // the one Lock.
  table.Unlock();
}

TEST(IdMimeTableThreadTest, BuildCacheHandlerMayCallTheTableAgain) {
  TIdThreadSafeMimeTable table(false);
  // The first lookup calls this handler while holding the lock. Pairs added through the outer
  // table and through the inner reference land in the same place, so the second lookup finds its
  // pair without another call.
  table.SetOnBuildCache([&table](TIdMimeTable& inner) {
    // Runs under the table's lock; calling back must not deadlock.
    if (table.LoadTypesFromOS()) table.AddMimeType(u"cb", u"x/callback", false);
    inner.AddMimeType(u"inner", u"x/inner", false);
  });
  EXPECT_TRUE(table.OnBuildCache());
  EXPECT_EQ(table.GetFileMIMEType(u"a.cb"), u"x/callback");
  EXPECT_EQ(table.GetFileMIMEType(u"a.inner"), u"x/inner");
}

// The check for a miss and the fill must happen under one lock. If they were locked separately,
// several threads could see the empty table and each start a fill.
TEST(IdMimeTableThreadTest, ConcurrentFirstLookupsFillOnce) {
  TIdThreadSafeMimeTable table(false);
  std::atomic<int> fills{0};
  table.SetOnBuildCache([&fills](TIdMimeTable& inner) {
    ++fills;
    // A slow fill, so that threads not kept out by the lock would miss too and fill again.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Raises when a second fill finds the pair of the first.
    inner.AddMimeType(u"foo", u"application/x-foo");
  });
  // Holds every thread until all eight have arrived, so that their first lookups overlap as much
  // as possible.
  std::latch start(ThreadCount);
  std::vector<IdString> results(ThreadCount);
  std::vector<std::thread> threads;
  for (int i = 0; i < ThreadCount; ++i) {
    // The index is captured by value because the loop goes on changing it. The rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // An exception that left the thread function would end the whole program. Storing its
      // message as the result turns a second fill into an ordinary failed comparison.
      try {
        results[static_cast<std::size_t>(i)] = table.GetFileMIMEType(u"file.foo");
      } catch (const EIdException& e) {
        results[static_cast<std::size_t>(i)] = e.Message();
      }
    });
  }
  // The results may be read only after the joins. Until then the threads may still be writing,
  // each to its own element and therefore without a lock.
  for (std::thread& t : threads) t.join();
  // One thread fills while the other seven wait for the lock; after that they find ".foo" and have
  // no reason to call the handler.
  EXPECT_EQ(fills.load(), 1);
  for (const IdString& result : results) EXPECT_EQ(result, u"application/x-foo");
}

// A fixture with a name of its own, because GoogleTest does not allow TEST and TEST_F to share one
// suite name.
class IdMimeTableThreadOSTest : public TTempDirTest {};

TEST_F(IdMimeTableThreadOSTest, ConcurrentFirstLookupsReadTheRegisterSafely) {
  const std::string path = Path("mime.types");
  WriteFile(path, FixtureTypes);
  // Each round needs a new table, since only the first lookups race to fill it. Repeating the race
  // gives more thread orders a chance to occur.
  for (int round = 0; round < 20; ++round) {
    TIdThreadSafeMimeTable table(false);
    table.SetOSTypesFileName(Name(path));
    // With byType set, fileName holds a media type and type holds the expected extension.
    struct Case {
      const char16_t* fileName;
      const char16_t* type;
      bool byType;
    } const cases[] = {
        {u"a.foo", u"application/x-first", false},
        {u"index.html", u"text/html", false},
        {u"song.mp3", u"audio/mpeg", false},
        {u"x.mjf", u"audio/x-vnd.audioexplosion.mjuicemediafile", false},
        {u"x/unknown", u"", true},
        {u"text/x-other", u".yyy", true},
        {u"README", OctetStream, false},
        {u"a.zzz", u"text/x-both", false},
    };
    // Thread i runs case i, so a case added or removed without changing ThreadCount would leave
    // one untested or read past the array.
    static_assert(std::size(cases) == ThreadCount);
    std::latch start(ThreadCount);
    std::vector<IdString> results(ThreadCount);
    std::vector<std::thread> threads;
    for (int i = 0; i < ThreadCount; ++i) {
      threads.emplace_back([&, i] {
        const Case& c = cases[i];
        start.arrive_and_wait();
        results[static_cast<std::size_t>(i)] =
            c.byType ? table.GetDefaultFileExt(c.fileName) : table.GetFileMIMEType(c.fileName);
      });
    }
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < ThreadCount; ++i) {
      // The expected values hold in whatever order the threads get the lock. The cases that find
      // nothing, such as "README", cause no second fill because the table then holds pairs.
      EXPECT_EQ(results[static_cast<std::size_t>(i)], cases[i].type) << ToUtf8(cases[i].fileName);
    }
    std::vector<IdString> lines;
    table.SaveToStrings(lines);
    EXPECT_EQ(lines.size(), 375u);  // 366 built-in extensions and 9 new ones, each once
  }
}

TEST(IdMimeTableThreadTest, LockKeepsOtherThreadsOut) {
  TIdThreadSafeMimeTable table(false);
  // An empty handler replaces the standard fill. A lookup that slipped past the lock would
  // therefore miss at once and give the fallback type, which the last check would catch.
  table.SetOnBuildCache([](TIdMimeTable&) {});
  TIdMimeTable* inner = table.Lock();
  // Tells that the reader is running, not that it has reached the lock; the short sleep below
  // covers the rest.
  std::latch started(1);
  IdString result;
  std::thread reader([&] {
    started.count_down();
    result = table.GetFileMIMEType(u"a.late");
  });
  started.wait();
  // Gives the reader time to reach the lock; it must wait there until Unlock, whatever the
  // timing, so a slow machine cannot make this fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Added while the lock is held, so the waiting reader must find the pair as soon as it gets in.
  inner->AddMimeType(u"late", u"x/late");
  // Unlock has to come before the join: the reader waits for the lock, and joining first would
  // leave both threads waiting for each other. After the join, result can be read without a lock.
  table.Unlock();
  reader.join();
  EXPECT_EQ(result, u"x/late");
}

}  // namespace
}  // namespace quolen
