/*
 * Checks how recorded HTTP requests are written as JSON, both as a one-line journal entry and as
 * an indented echo reply. The journal tests start from the same baseline entry, change the fields
 * under test, render it and compare the result either as exact text or after parsing it back. Two
 * small decoders undo the encodings, so that what is compared is the original bytes and not their
 * JSON form. The echo tests build their requests directly and also cover long bodies and a body
 * that is passed separately.
 */
#include "headless/quolenjournal.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/IdCoderMIME.h"
#include "protocols/IdText.h"

namespace quolen {
namespace {

using nlohmann::json;

// The bytes back from head text: each character is one byte (ISO-8859-1).
std::string Latin1Bytes(const std::string& utf8) {
  // Works on UTF-16 units, so a character above U+00FF fails the expectation. The loop still goes
  // on with the unit cut to its low byte, and the caller's comparison then shows the rest of the
  // damage.
  std::string bytes;
  for (const char16_t unit : FromUtf8(utf8)) {
    EXPECT_LE(unit, 0xFF);
    bytes += static_cast<char>(unit);
  }
  return bytes;
}

std::string Base64Decoded(const std::string& text) {
  TIdByteArray bytes;
  TIdDecoderMIME::DecodeBytes(FromUtf8(text), bytes);
  return std::string(bytes.begin(), bytes.end());
}

// The body's bytes as the journal gives them.
std::string BodyBytes(const json& line) {
  // The presence of the bodyEncoding key alone decides: without it the body is plain text whose
  // UTF-8 bytes are the answer, with it the text is base64.
  const std::string body = line.at("body").get<std::string>();
  return line.contains("bodyEncoding") ? Base64Decoded(body) : body;
}

// Baseline for the journal tests. Scheme, body, fault and the client-gone flag keep their
// defaults, and the first test relies on that when it expects "http", an empty body and neither of
// the last two keys. Each call returns a fresh entry, so changes in one test don't reach another.
TJournalEntry Entry() {
  TJournalEntry entry;
  entry.Request.UnixMs = 1797342301007LL;  // 2026-12-15 13:45:01.007 UTC
  entry.Request.Peer = "0:0:0:0:0:0:0:1";
  entry.Request.PeerPort = 40000;
  entry.Request.Method = "GET";
  entry.Request.Target = "/a?b=1";
  entry.Request.Version = "HTTP/1.1";
  entry.Request.Headers = {{"Host", "x"}};
  entry.Connection = 7;
  entry.RequestOnConnection = 3;
  entry.Status = 200;
  entry.ReplyBytes = 131;
  entry.Ms = 1.26;
  return entry;
}

// Compares the whole line as text first, which pins what parsing would hide: the order of the
// keys, the brackets and shortened form of the IPv6 peer, and 1.26 ms rounded to 1.3. An empty
// header value gives "", while a line without a colon gives null.
TEST(Journal, OneLineWithEveryField) {
  TJournalEntry entry = Entry();
  entry.Request.Headers = {{"Host", "x"}, {"X-Empty", ""}, {"no colon", std::nullopt}};
  const std::string line = JournalLine(entry, 65536);
  EXPECT_EQ(line,
            R"({"time":"2026-12-15T13:45:01.007Z","peer":"[::1]:40000","connection":7,)"
            R"("requestOnConnection":3,"scheme":"http",)"
            R"("method":"GET",)"
            R"("target":"/a?b=1","version":"HTTP/1.1","headers":[["Host","x"],["X-Empty",""],)"
            R"(["no colon",null]],"body":"","bodyBytes":0,"bodyTruncated":false,"status":200,)"
            R"("replyBytes":131,"ms":1.3})");
  // A missing status must still be written, as null, so readers can count on the key. An IPv4 peer
  // gets its port without brackets.
  entry.Status.reset();
  entry.Fault = "reset";
  entry.ClientGone = true;
  entry.Request.Peer = "127.0.0.1";
  entry.Request.Scheme = "https";
  const json parsed = json::parse(JournalLine(entry, 65536));
  EXPECT_EQ(parsed.at("scheme"), "https");
  EXPECT_TRUE(parsed.at("status").is_null());
  EXPECT_EQ(parsed.at("fault"), "reset");
  EXPECT_EQ(parsed.at("clientGone"), true);
  EXPECT_EQ(parsed.at("peer"), "127.0.0.1:40000");
}

// Every byte a client can put in the head comes out as valid JSON and comes back as it was.
TEST(Journal, EveryByteOfTheHeadComesBackThroughIso88591) {
  // The counter is an int because a char could never reach 256 to end the loop.
  for (int byte = 0; byte < 256; ++byte) {
    SCOPED_TRACE(byte);
    // Built with a length, so byte 0 is kept; from a C string it would come out empty.
    const std::string b(1, static_cast<char>(byte));
    TJournalEntry entry = Entry();
    entry.Request.Method = "M" + b;
    entry.Request.Target = "/" + b + "?" + b;
    entry.Request.Version = "HTTP/1.1" + b;
    entry.Request.Headers = {{"N" + b, b + "v" + b}, {b, std::nullopt}};
    const std::string line = JournalLine(entry, 65536);
    // An entry has to stay on one line, so byte 10 must appear as an escape and not as a real line
    // break. The assertion ends the test at once if it doesn't.
    ASSERT_EQ(line.find('\n'), std::string::npos);
    const json parsed = json::parse(line);
    EXPECT_EQ(Latin1Bytes(parsed.at("method")), entry.Request.Method);
    EXPECT_EQ(Latin1Bytes(parsed.at("target")), entry.Request.Target);
    EXPECT_EQ(Latin1Bytes(parsed.at("version")), entry.Request.Version);
    EXPECT_EQ(Latin1Bytes(parsed.at("headers")[0][0]), "N" + b);
    EXPECT_EQ(Latin1Bytes(parsed.at("headers")[0][1]), b + "v" + b);
    EXPECT_EQ(Latin1Bytes(parsed.at("headers")[1][0]), b);
  }
  // All of them at once, too.
  std::string all;
  for (int byte = 0; byte < 256; ++byte) all += static_cast<char>(byte);
  TJournalEntry entry = Entry();
  entry.Request.Target = all;
  entry.Request.Headers = {{all, all}};
  const json parsed = json::parse(JournalLine(entry, 65536));
  EXPECT_EQ(Latin1Bytes(parsed.at("target")), all);
  EXPECT_EQ(Latin1Bytes(parsed.at("headers")[0][1]), all);
}

TEST(Journal, BodiesAreTextWhenUtf8ElseBase64AndTruncationIsTold) {
  struct TCase {
    const char* Name;
    std::string Body;
    // Counted in bytes of the body, not in characters.
    std::size_t Limit;
    // True when the body is expected as plain text, without a bodyEncoding key.
    bool Text;
    std::string Kept;  // the body's bytes as the journal gives them
  };
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  const std::string emoji = "\xF0\x9F\x98\x80";
  // The same cut bytes count differently depending on what cut them. "ab" plus two of the euro
  // sign's three bytes is a whole body and becomes base64, while "x€y" with limit 2 leaves "x" and
  // one byte of the sign, which is dropped so the rest stays text. The explicit length 7 keeps the
  // NUL inside the string.
  const TCase cases[] = {
      {"ascii", "a=1&b=2", 65536, true, "a=1&b=2"},
      {"utf-8", "x" + euro + emoji, 65536, true, "x" + euro + emoji},
      {"nul and controls", std::string("a\0b\x01\x1F\"\\", 7), 65536, true,
       std::string("a\0b\x01\x1F\"\\", 7)},
      {"latin-1 byte", "caf\xE9", 65536, false, "caf\xE9"},
      {"overlong slash", "\xC0\xAF", 65536, false, "\xC0\xAF"},
      {"surrogate", "\xED\xA0\x80", 65536, false, "\xED\xA0\x80"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 65536, false, "\xF4\x90\x80\x80"},
      {"lone continuation", "\x80", 65536, false, "\x80"},
      // Whole bodies that end inside a character are not UTF-8.
      {"cut character at the end", "ab\xE2\x82", 65536, false, "ab\xE2\x82"},
      // A limit inside a character: the text stops before it.
      {"limit after 1 of 3", "x" + euro + "y", 2, true, "x"},
      {"limit after 2 of 3", "x" + euro + "y", 3, true, "x"},
      {"limit after 3 of 3", "x" + euro + "y", 4, true, "x" + euro},
      {"limit after 3 of 4", emoji + emoji, 7, true, emoji},
      {"limit 0", "abc", 0, true, ""},
      // ...but bytes that are no start of a character are base64, the limit's bytes exactly.
      {"limit on bad bytes", "ab\xFF\xFE" + euro, 3, false, "ab\xFF"},
      {"limit after a bad lead", "a\xE2\x41zz", 3, false, "a\xE2\x41"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TJournalEntry entry = Entry();
    entry.Request.Body = c.Body;
    entry.Request.BodyBytes = static_cast<std::int64_t>(c.Body.size());
    const json parsed = json::parse(JournalLine(entry, c.Limit));
    EXPECT_EQ(!parsed.contains("bodyEncoding"), c.Text);
    if (!c.Text) {
      EXPECT_EQ(parsed.at("bodyEncoding"), "base64");
    }
    EXPECT_EQ(BodyBytes(parsed), c.Kept);
    EXPECT_EQ(parsed.at("bodyBytes"), c.Body.size());
    // Truncation is told against the whole body, even where the text stops short of the limit:
    // "x€y" is 5 bytes, so limit 3 gives "x", bodyBytes 5 and true.
    EXPECT_EQ(parsed.at("bodyTruncated"), c.Limit < c.Body.size());
  }
  // The copy may hold only the kept bytes of a larger body: the count is the whole body's.
  TJournalEntry entry = Entry();
  // Ten bytes with a limit of ten look complete, so truncation has to come from BodyBytes and not
  // from the size of the copy.
  entry.Request.Body = std::string(10, 'z');
  entry.Request.BodyBytes = 1000000;
  const json parsed = json::parse(JournalLine(entry, 10));
  EXPECT_EQ(parsed.at("body"), std::string(10, 'z'));
  EXPECT_EQ(parsed.at("bodyBytes"), 1000000);
  EXPECT_EQ(parsed.at("bodyTruncated"), true);
}

TEST(Journal, HeaderLinesBecomePairsWithFoldedLinesJoined) {
  using TPairs = std::vector<std::pair<std::string, std::optional<std::string>>>;
  // A line that starts with a blank or a tab continues the one before it and is joined by a single
  // space, with outer blanks trimmed. Names keep their case, repeated names stay separate pairs,
  // and only the first colon splits, so "Key:a:b" gives "a:b".
  EXPECT_EQ(HeaderPairs({"Host: a", "X-Long: one", " two", "\tthree  ", "x-long:  again ",
                         "Empty:", "NoColon", "Key:a:b"}),
            (TPairs{{"Host", "a"},
                    {"X-Long", "one two three"},
                    {"x-long", "again"},
                    {"Empty", ""},
                    {"NoColon", std::nullopt},
                    {"Key", "a:b"}}));
  // With no line before it to join, a continuation is kept whole as a name without a value,
  // leading blank included.
  EXPECT_EQ(HeaderPairs({" leading continuation"}),
            (TPairs{{" leading continuation", std::nullopt}}));
  // Counts the bytes up to the last complete character: "ok" and "é" make 4, and the lone lead
  // byte after them is left out.
  EXPECT_EQ(ValidUtf8Length("ok\xC3\xA9\xC3"), 4u);
  EXPECT_EQ(HeadFieldText("\xE9"), "\xC3\xA9");
}

TEST(Echo, TheRequestAsJson) {
  TRequestRecord request;
  request.Peer = "127.0.0.1";
  request.Method = "POST";
  // Covers a repeated name, a name without "=", an empty piece between two "&", an escape that
  // isn't UTF-8 and an escape cut short.
  request.Target = "/form?a=1&b=x+y&a=%C3%A9&flag&&bad=%FF%2";
  request.Version = "HTTP/1.1";
  request.Headers = {{"Host", "example.test:8080"},
                     {"Content-Type", "Application/X-WWW-Form-Urlencoded ; charset=utf-8"},
                     {"X-Twice", "1"},
                     {"X-Twice", "2"},
                     {"X-Byte", "\xE9"}};
  request.Body = "name=J%C3%B5e+Doe&empty=&name=2";
  request.BodyBytes = static_cast<std::int64_t>(request.Body.size());
  const std::string text = EchoJson(request, "127.0.0.1:8080");
  ASSERT_EQ(text.back(), '\n');
  const json echo = json::parse(text);
  EXPECT_EQ(echo.at("method"), "POST");
  EXPECT_EQ(echo.at("url"), "http://example.test:8080/form?a=1&b=x+y&a=%C3%A9&flag&&bad=%FF%2");
  // Repeated names collect into an array while single ones stay strings. %FF decodes to a byte
  // that is not UTF-8 and becomes U+FFFD; the incomplete %2 stays as written.
  EXPECT_EQ(echo.at("args"), json::parse(R"({"a": ["1", "é"], "b": "x y", "flag": "",
                                             "bad": "\ufffd%2"})"));
  EXPECT_EQ(echo.at("form"), json::parse(R"({"name": ["Jõe Doe", "2"], "empty": ""})"));
  EXPECT_EQ(echo.at("headers").at("X-Twice"), "1, 2");
  EXPECT_EQ(echo.at("headers").at("X-Byte"), "\xC3\xA9");
  EXPECT_EQ(echo.at("body"), request.Body);
  EXPECT_FALSE(echo.contains("bodyEncoding"));
  EXPECT_EQ(echo.at("origin"), "127.0.0.1");

  // No Host: the local address stands in; not a form: no form fields; a binary body: base64.
  request.Target = "/";
  request.Headers = {{"Content-Type", "application/octet-stream"}};
  // The length is needed because the first byte is NUL.
  request.Body = std::string("\x00\xFF\x80", 3);
  const json binary = json::parse(EchoJson(request, "[::1]:9"));
  EXPECT_EQ(binary.at("url"), "http://[::1]:9/");
  // The checks on the earlier parsed echo further down are unaffected, since it was made before
  // the scheme changed.
  request.Scheme = "https";
  EXPECT_EQ(json::parse(EchoJson(request, "[::1]:9")).at("url"), "https://[::1]:9/");
  EXPECT_EQ(binary.at("form"), json::object());
  EXPECT_EQ(binary.at("args"), json::object());
  EXPECT_EQ(binary.at("bodyEncoding"), "base64");
  EXPECT_EQ(Base64Decoded(binary.at("body")), request.Body);
  // An absolute target is the url as it is.
  request.Target = "http://elsewhere/x";
  EXPECT_EQ(json::parse(EchoJson(request, "h:1")).at("url"), "http://elsewhere/x");
}

// The echo is written in pieces, never whole: it is still the library's own indented form of
// its JSON, and long texts come out whole, also where a piece boundary falls inside an escape
// or a character.
TEST(Echo, LongTextsComeOutWholeInTheLibrarysOwnForm) {
  using TOrdered = nlohmann::ordered_json;
  // A value of 70 000 pieces, each "x", "+" (a blank) or "%C3%A9" ("é"), ending in a cut
  // character (U+FFFD); and the same decoded.
  std::string value;
  std::string decoded;
  // Both strings grow in step with the same choice for each piece. An "é" takes six bytes encoded
  // but two decoded, so the positions in input and output drift apart.
  for (int i = 0; i < 70000; ++i) {
    value += i % 7 == 0 ? "%C3%A9" : i % 5 == 0 ? "+" : "x";
    decoded += i % 7 == 0 ? "\xC3\xA9" : i % 5 == 0 ? " " : "x";
  }
  value += "%C3";
  decoded += "\xEF\xBF\xBD";
  std::string text;  // valid UTF-8 with what JSON escapes, two-byte characters across pieces
  for (int i = 0; i < 100000; ++i) text += i % 3 == 0 ? "\xC3\xA9" : i % 11 == 0 ? "\"\\\n\x01" : "a";
  std::string binary;
  // Steps of 7 run through all 256 byte values, so the body is not UTF-8. Its length leaves two
  // bytes over after the groups of three, so the base64 also has to end in padding.
  for (int i = 0; i < 100001; ++i) binary += static_cast<char>(i * 7);

  struct TCase {
    const char* Name;
    const char* Type;
    std::string Body;
  };
  // The form has empty pieces in the middle and at the end, which must add no fields, and a second
  // "v" after other names, which must join the first.
  for (const TCase& c : {TCase{"form", "application/x-www-form-urlencoded",
                               "v=" + value + "&a=1&&a=2&e&v=2&" + std::string(3, '&')},
                         TCase{"text", "text/plain", text}, TCase{"binary", "x/y", binary},
                         TCase{"empty", "", ""}}) {
    SCOPED_TRACE(c.Name);
    TRequestRecord request;
    request.Peer = "127.0.0.1";
    request.Method = "POST";
    request.Target = "/?q=%41&q=&r";
    request.Version = "HTTP/1.1";
    if (*c.Type != 0) request.Headers = {{"Content-Type", c.Type}};
    request.Body = c.Body;
    request.BodyBytes = static_cast<std::int64_t>(c.Body.size());
    const std::string echo = EchoJson(request, "h:1");
    // The ordered type keeps the keys as they were read. The plain one sorts them, and dumping it
    // again could not be compared with the echo byte for byte.
    const TOrdered parsed = TOrdered::parse(echo);
    EXPECT_EQ(parsed.dump(2) + "\n", echo);
    EXPECT_EQ(parsed.at("args"), TOrdered::parse(R"({"q": ["A", ""], "r": ""})"));
    if (std::string(c.Name) == "form") {
      // Comparing dumps also checks the order of the fields: v, a, e, by first appearance.
      EXPECT_EQ(parsed.at("form").dump(),
                TOrdered({{"v", {decoded, "2"}}, {"a", {"1", "2"}}, {"e", ""}}).dump());
    } else {
      EXPECT_EQ(parsed.at("form"), TOrdered::object());
    }
    if (std::string(c.Name) == "binary") {
      EXPECT_EQ(parsed.at("bodyEncoding"), "base64");
      EXPECT_EQ(Base64Decoded(parsed.at("body")), binary);
    } else {
      EXPECT_FALSE(parsed.contains("bodyEncoding"));
      EXPECT_EQ(parsed.at("body"), c.Body);
    }
    // Given apart, the body need not be the copy's.
    const std::string body = request.Body;
    // The record's own copy is emptied while BodyBytes stays, so the output can only match if the
    // body is taken from the separate argument.
    request.Body.clear();
    const TIdByteArray bytes = EchoJsonBytes(request, body, "h:1");
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), echo);
  }
}

}  // namespace
}  // namespace quolen
