/*
 * Checks HTTP cookie handling from raw header text up to concurrent use: splitting header values,
 * parsing cookies and writing them back, collecting them, matching them against hosts and URIs,
 * and locking. Most cases run text through a parser or an adder and compare the text that comes
 * out, so the helpers flatten lists, collections and the name index into one string. A collection
 * has two views that can differ, its ordered list and an index by name that is reached under a
 * lock. Tests that turn absolute dates into local times pin the time zone first, while relative
 * lifetimes are compared with the clock within a tolerance.
 */
#include "protocols/IdCookie.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ScopedTimeZone.h"
#include "errors/IdException.h"
#include "errors/IdResourceStrings.h"

namespace quolen {
namespace {

std::string Text(const IdString& text) { return ToUtf8(text); }

// The brackets keep empty entries and boundaries visible: an empty text followed by "a=b" gives
// "[][a=b]", while an empty list gives "".
std::string Texts(const std::vector<IdString>& texts) {
  std::string result;
  for (const IdString& text : texts) result += "[" + Text(text) + "]";
  return result;
}

// Date-times count in days, so a second is 1/86400 of one, and 120 * kSecond is two minutes. Half
// of it serves as tolerance where only rounding of the fraction can differ.
constexpr double kSecond = 1.0 / 86400;

// The result carries no zone. Where it is compared with Expires(), which is local time, the caller
// has to have the zone's offset already included.
TDateTime At(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
  return ComposeDateTime(EncodeDate(year, month, day), EncodeTime(hour, minute, second));
}

// Every cookie text NextCookieText takes off the header, until the header is empty.
std::vector<IdString> CookieTexts(IdString header, bool serverMode) {
  std::vector<IdString> texts;
  IdString text;
  while (!header.empty()) {
    // NextCookieText shortens the header in place, so the earlier value is kept to measure
    // progress and to name the header in a failure.
    const IdString before = header;
    const bool found = NextCookieText(header, text, serverMode);
    // An empty piece, such as the one between two semicolons, returns false although more cookies
    // may follow. The loop therefore runs on the header and not on this result.
    EXPECT_EQ(found, !text.empty());
    EXPECT_LT(header.size(), before.size()) << "no progress on " << Text(before);
    // EXPECT_LT records a failure but goes on, so without this break a call that takes nothing off
    // would loop forever.
    if (header.size() >= before.size()) break;
    texts.push_back(text);
  }
  return texts;
}

// The collection's cookies as "name=value/version" in list order.
std::string Summary(TIdCookies& cookies) {
  std::string result;
  for (int i = 0; i < cookies.Count(); ++i) {
    // The version starts at the RFC 2109 level. A plain Netscape cookie makes the cast null and is
    // written without the "/version" part.
    const auto* cookie = dynamic_cast<TIdCookieRFC2109*>(cookies.Items(i));
    result += (i ? " " : "") + Text(cookies.Items(i)->CookieName()) + "=" +
              Text(cookies.Items(i)->Value());
    if (cookie != nullptr) result += "/" + std::to_string(cookie->Version());
  }
  return result;
}

// The name index as "name" in entry order, each checked to hold a cookie of the collection.
std::string IndexSummary(TIdCookies& cookies) {
  std::string result;
  // The reference is used only between lock and unlock, and the unlock names the same access as
  // the lock. The checks are EXPECTs, which carry on after a failure, so the unlock is still
  // reached.
  TIdCookieList& list = cookies.LockCookieList(caRead);
  for (int i = 0; i < list.Count(); ++i) {
    TIdNetscapeCookie* cookie = list.Cookies(i);
    EXPECT_EQ(cookie->Collection(), &cookies);
    // Case is ignored because an entry keeps the spelling it was first indexed under: after
    // "SID=1; sid=2" the entry is "SID" while its cookie is named "sid".
    EXPECT_TRUE(EqualsText(list.Names(i), cookie->CookieName()));
    result += (i ? " " : "") + Text(list.Names(i));
  }
  cookies.UnlockCookieList(caRead);
  return result;
}

// ---------------------------------------------------------------------------------------------
// Splitting header values and attributes

TEST(IdCookieText, NextCookieTextSplitsClientAndServerHeaders) {
  // In a client header both ";" and "," end a cookie, yet a "$" attribute after a cookie stays
  // with it. So "$Version=1; a=b; $Path=/; c=d" gives three texts: the leading "$Version=1" alone,
  // "a=b; $Path=/" and "c=d". Blanks before a piece and before its separator go, but those at the
  // very end of the header stay, as in "b=2  ".
  struct Case {
    IdString header;
    bool server;
    std::vector<IdString> texts;
  } cases[] = {
      {u"a=b; c=d", false, {u"a=b", u"c=d"}},
      {u"a=b; c=d", true, {u"a=b; c=d"}},
      {u"$Version=1; a=b; $Path=/; c=d", false, {u"$Version=1", u"a=b; $Path=/", u"c=d"}},
      {u"a=1, b=2", false, {u"a=1", u"b=2"}},
      {u"  a=1 ;\tb=2  ", false, {u"a=1", u"b=2  "}},
      // A server header: only commas end cookies, but not inside quotes or an Expires date.
      {u"first=1; Path=/, second=2; Path=/one, third=\"quoted, value\"; Max-Age=60", true,
       {u"first=1; Path=/", u"second=2; Path=/one", u"third=\"quoted, value\"; Max-Age=60"}},
      {u"a=b; expires=Thu, 01-Jan-2037 00:00:00 GMT; path=/, c=d", true,
       {u"a=b; expires=Thu, 01-Jan-2037 00:00:00 GMT; path=/", u"c=d"}},
      {u"expires=Thu, 01 Jan 2037, b=c", true, {u"expires=Thu, 01 Jan 2037", u"b=c"}},
      {u"a=b, expires=x", true, {u"a=b", u"expires=x"}},
      // What the pieces leave.
      {u"a=\"never closed, b=c", true, {u"a=\"never closed, b=c"}},
      {u"a=\"x\" b=c", true, {u"a=\"x\"", u"b=c"}},
      {u"a=\"x\"y; b=c", false, {u"a=\"x\"y", u"b=c"}},
      {u"flag", false, {u"flag"}},
      {u"a=b;", false, {u"a=b"}},
      {u";a=b", false, {u"", u"a=b"}},
      {u"a=1;; b=2", false, {u"a=1", u"", u"b=2"}},
      {u",,", true, {u"", u""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Texts(CookieTexts(c.header, c.server)), Texts(c.texts))
        << Text(c.header) << (c.server ? " (server)" : " (client)");
  }

  IdString blank = u" \t ";
  // Starts non-empty to show that a call finding nothing clears the text as well as using up the
  // blank header.
  IdString text = u"stale";
  EXPECT_FALSE(NextCookieText(blank, text, false));
  EXPECT_TRUE(blank.empty());
  EXPECT_TRUE(text.empty());
}

TEST(IdCookieText, SplitCookieAttributesGivesNameValueEntries) {
  // Quotes are removed and hide a ";" inside them, and whatever stands between the closing quote
  // and the next ";" is dropped. Only the first "=" separates, so "a=b=c" stays one entry, and an
  // entry without a name disappears. A bare word followed by ";" becomes "secure=", while one that
  // ends the text, like "HttpOnly", gets no "=".
  struct Case {
    IdString text;
    std::vector<IdString> entries;
  } cases[] = {
      {u"a=b; path=/x; secure; HttpOnly", {u"a=b", u"path=/x", u"secure=", u"HttpOnly"}},
      {u"a=\"x;y\"; b=1", {u"a=x;y", u"b=1"}},
      {u"a=\"x\"junk; b=1", {u"a=x", u"b=1"}},
      {u"a=\"never closed", {u"a=never closed"}},
      {u"  a = b ;  ", {u"a=b"}},
      {u"a=; b", {u"a=", u"b"}},
      {u"=v; b=1", {u"b=1"}},
      {u"a=b=c", {u"a=b=c"}},
      {u"expires=Thu, 01-Jan-2037 00:00:00 GMT", {u"expires=Thu, 01-Jan-2037 00:00:00 GMT"}},
      {u"", {}},
      {u" ; ; ", {}},
  };
  for (const Case& c : cases) {
    // The list starts with an entry so that appending instead of replacing would show.
    std::vector<IdString> list = {u"left over"};
    SplitCookieAttributes(c.text, list);
    EXPECT_EQ(Texts(list), Texts(c.entries)) << Text(c.text);
  }
}

// ---------------------------------------------------------------------------------------------
// Request cookies

TEST(IdCookieClient, CookieHeadersGiveCookiesByName) {
  // A later cookie of the same name, in any case, replaces the earlier one. Trace of the mixed
  // version row: "$Version=\"2\"" stands ahead of both cookies, a then names version 1 itself and
  // keeps it, and b names none and takes 2. The version ends with its header value, so c=3 in a
  // second value is back at 0.
  struct Case {
    std::vector<IdString> headers;
    std::string cookies;  // in list order
    std::string index;    // names of the index, in entry order
  } cases[] = {
      {{u"a=1; b=2"}, "a=1/0 b=2/0", "a b"},
      {{u"$Version=1; a=\"x y\"; $Path=/p; b=2"}, "a=x y/1 b=2/1", "a b"},
      {{u"a=1; a=2"}, "a=2/0", "a"},
      {{u"SID=1; sid=2"}, "sid=2/0", "SID"},
      {{u"a=1; b=2", u"b=3"}, "a=1/0 b=3/0", "a b"},
      // "$Version" at the head of a text reaches the cookies after it in its own header value;
      // after a cookie it is that cookie's own attribute.
      {{u"$Version=1; a=1", u"c=3"}, "a=1/1 c=3/0", "a c"},
      {{u"a=1; $Version=1; b=2"}, "a=1/1 b=2/0", "a b"},
      {{u"$Version=\"2\"; a=1; $Version=1; b=2"}, "a=1/1 b=2/2", "a b"},
      // Cookies after a stray separator are kept.
      {{u"a=1;; b=2"}, "a=1/0 b=2/0", "a b"},
      {{u";a=1"}, "a=1/0", "a"},
      {{u"$Path=/; a=1"}, "a=1/0", "a"},
      {{u"", u"   "}, "", ""},
  };
  for (const Case& c : cases) {
    TIdCookies cookies;
    cookies.AddClientCookies(c.headers);
    EXPECT_EQ(Summary(cookies), c.cookies) << Texts(c.headers);
    EXPECT_EQ(IndexSummary(cookies), c.index) << Texts(c.headers);
  }
}

TEST(IdCookieClient, AttributesOfAVersion1Cookie) {
  TIdCookies cookies;
  cookies.AddClientCookies(u"$Version=1; a=\"x y\"; $Path=/p; $Domain=.example.com; b=2");
  ASSERT_EQ(cookies.Count(), 2);
  // The first argument is where the search starts and the name is compared without regard to case.
  // A start past the end finds nothing, a negative one counts as 0, and a search from 1 misses "a"
  // because it sits at 0.
  EXPECT_EQ(cookies.GetCookieIndex(0, u"B"), 1);
  EXPECT_EQ(cookies.GetCookieIndex(0, u"A"), 0);
  EXPECT_EQ(cookies.GetCookieIndex(1, u"a"), -1);
  EXPECT_EQ(cookies.GetCookieIndex(2, u"b"), -1);
  EXPECT_EQ(cookies.GetCookieIndex(-3, u"a"), 0);
  const auto* a = dynamic_cast<TIdCookieRFC2109*>(cookies.Items(0));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Value(), u"x y");
  EXPECT_EQ(a->Path(), u"/p");
  EXPECT_EQ(a->Domain(), u".example.com");
  // The "$Path" after a belongs to a alone, so b falls back to "/".
  EXPECT_EQ(cookies.Items(1)->Path(), u"/");
  // Read back as a client would send it.
  EXPECT_EQ(a->ClientCookie(), u"$Version=\"1\"; a=\"x y\"; $Path=\"/p\"; $Domain=\".example.com\"");
  // The default path is written even though none was received, while the empty domain is left out.
  EXPECT_EQ(cookies.Items(1)->ClientCookie(), u"$Version=\"1\"; b=\"2\"; $Path=\"/\"");
}

TEST(IdCookieClient, ABadVersionRaisesTheConversionErrorAndKeepsEarlierCookies) {
  {
    TIdCookies cookies;
    // The version is converted before the cookie behind it is added, so nothing of this header
    // arrives.
    EXPECT_THROW(cookies.AddClientCookies(u"$Version=x; a=1"), EConvertError);
    EXPECT_EQ(cookies.Count(), 0);
  }
  {
    TIdCookies cookies;
    // The comma ends b=2, which puts "$Version=" at the head of its own text, where an empty
    // number cannot be converted. By then a from the first value and b have been added; c is never
    // reached.
    EXPECT_THROW(cookies.AddClientCookies(std::vector<IdString>{u"a=1", u"b=2, $Version=; c=3"}),
                 EConvertError);
    EXPECT_EQ(Summary(cookies), "a=1/0 b=2/0");
    EXPECT_EQ(IndexSummary(cookies), "a b");
  }
  // A "$Version" that is not the first attribute of its text is only an attribute.
  TIdCookies cookies;
  // "$Path=/; $Version=x" forms one text that starts with "$Path", so its version is not
  // converted. The text yields no cookie, and a=1 stays at version 0.
  EXPECT_NO_THROW(cookies.AddClientCookies(u"$Path=/; $Version=x; a=1"));
  EXPECT_EQ(Summary(cookies), "a=1/0");
}

TEST(IdCookieClient, Cookie2HeadersGiveRfc2965CookiesOutsideTheIndex) {
  TIdCookies cookies;
  // Covers the three states of a port attribute: a list, whose quoted comma does not end the
  // cookie, a bare "$Port" that asks for ports without naming any, and none at all.
  cookies.AddClientCookies2(u"$Version=1; a=1; $Port=\"80,8080\"; b=2; $Port, c=3");
  ASSERT_EQ(cookies.Count(), 3);
  // Unlike AddClientCookies, this adder puts its cookies only in the list, so a lookup through the
  // index would miss them.
  EXPECT_EQ(IndexSummary(cookies), "");
  const auto* a = dynamic_cast<TIdCookieRFC2965*>(cookies.Items(0));
  const auto* b = dynamic_cast<TIdCookieRFC2965*>(cookies.Items(1));
  const auto* c = dynamic_cast<TIdCookieRFC2965*>(cookies.Items(2));
  ASSERT_TRUE(a && b && c);
  EXPECT_TRUE(a->UsePort());
  ASSERT_EQ(a->PortCount(), 2);
  EXPECT_EQ(a->PortList(0), 80);
  EXPECT_EQ(a->PortList(1), 8080);
  EXPECT_TRUE(b->UsePort());
  EXPECT_EQ(b->PortCount(), 0);
  EXPECT_FALSE(c->UsePort());
  EXPECT_EQ(a->Version(), 1);
  EXPECT_EQ(c->Version(), 1);
  // A client text quotes every value, including the version, and writes the ports back as one
  // quoted list.
  EXPECT_EQ(a->ClientCookie(), u"$Version=\"1\"; a=\"1\"; $Path=\"/\"; $Port=\"80,8080\"");
  EXPECT_EQ(b->ClientCookie(), u"$Version=\"1\"; b=\"2\"; $Path=\"/\"; $Port");

  // Port lists follow the comma-list rules: blanks separate too, quotes group.
  TIdCookies spaced;
  spaced.AddClientCookies2(u"a=1; $Port=\"80 81,  82\"");
  const auto* d = dynamic_cast<TIdCookieRFC2965*>(spaced.Items(0));
  ASSERT_NE(d, nullptr);
  // The single blank, and the comma with two blanks behind it, each count as one separator: "80
  // 81,  82" gives 80, 81 and 82 with no empty entry between.
  EXPECT_EQ(d->PortCount(), 3);
  EXPECT_EQ(d->PortList(2), 82);

  // The bad port always sits on the second cookie: a word, an empty entry after a trailing comma,
  // and numbers above and below the port range. A count of 1 afterwards shows that a was kept and
  // the half-read b was dropped.
  for (const IdString header : {u"a=1; b=2; $Port=\"x\"", u"a=1; b=2; $Port=\"80,\"",
                                u"a=1; b=2; $Port=\"70000\"", u"a=1; b=2; $Port=\"-1\""}) {
    TIdCookies bad;
    EXPECT_THROW(bad.AddClientCookies2(header), EConvertError) << Text(header);
    EXPECT_EQ(bad.Count(), 1) << Text(header);
    EXPECT_THROW(bad.AddClientCookie2(u"c=3; $Port=\"y\""), EConvertError);
    EXPECT_EQ(bad.Count(), 1);
  }
}

// However an RFC 2965 cookie is read, it keeps a version of at least 1 and writes RFC 2965 texts;
// a "$Version" ahead of it in a "Cookie2" value still reaches a cookie that names none.
TEST(IdCookieClient, Rfc2965CookiesReadWithoutAVersionHaveVersion1) {
  const TIdURI uri(u"http://www.example.com/");
  TIdCookies cookies;
  // The collection owns the cookies it returns, so these pointers hold as long as the collection
  // does. The third cookie, parsed, belongs to no collection.
  TIdCookieRFC2965* client = cookies.AddClientCookie2(u"a=1");
  TIdCookieRFC2965* server = cookies.AddServerCookie2(u"b=2; Version=0", uri);
  TIdCookieRFC2965 parsed;
  parsed.SetCookieText(u"c=3; Port=\"80\"");
  struct Case {
    // Only the server cookie shows a Domain and Discard, because adding it completes it from the
    // URI. Its own "Version=0" is raised to 1, just like the two that name no version.
    const TIdCookieRFC2965* cookie;
    IdString text;
  } cases[] = {
      {client, u"a=\"1\"; Path=\"/\"; Version=\"1\""},
      {server, u"b=\"2\"; Path=\"/\"; Domain=\".www.example.com\"; Version=\"1\"; Discard"},
      {&parsed, u"c=\"3\"; Path=\"/\"; Version=\"1\"; Port=\"80\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.cookie->Version(), 1) << Text(c.text);
    EXPECT_EQ(c.cookie->CookieText(), c.text);
  }

  TIdCookies headers;
  // Version 2 reaches a, b names 1 for itself, and the second value starts over, so c gets the
  // minimum of 1 and not 2.
  headers.AddClientCookies2(std::vector<IdString>{u"$Version=2; a=1; b=2; $Version=1", u"c=3"});
  EXPECT_EQ(Summary(headers), "a=1/2 b=2/1 c=3/1");
}

// ---------------------------------------------------------------------------------------------
// Response cookies: the Set-Cookie texts

TEST(IdCookieServer, SetCookieTexts) {
  // The expiry is set in local time but written as GMT. With a zone of offset zero the 10:00:00
  // set below is also the 10:00:00 in the text.
  const ScopedTimeZone zone("UTC0");
  TIdCookies cookies;
  TIdCookieRFC2109* session = cookies.Add();
  session->SetCookieName(u"IDHTTPSESSIONID");
  session->SetValue(u"ABCDEFGHIJKLMNO");
  session->SetPath(u"/");
  // A max-age of -1 stands for none, so the text has no lifetime and the cookie lasts for the
  // session.
  session->SetMaxAge(-1);
  EXPECT_EQ(session->CookieText(), u"IDHTTPSESSIONID=ABCDEFGHIJKLMNO; path=/");
  EXPECT_EQ(session->ServerCookie(), session->CookieText());

  TIdCookieRFC2109* s = cookies.Add();
  s->SetCookieName(u"s");
  s->SetValue(u"v");
  s->SetPath(u"/");
  EXPECT_EQ(s->CookieText(), u"s=v; path=/");
  s->SetVersion(1);
  s->SetMaxAge(60);
  // The version picks the format: at 0 attributes are lower case and unquoted, from 1 on they are
  // capitalized and quoted. The path, unchanged since the check above, therefore reads differently
  // here.
  EXPECT_EQ(s->CookieText(), u"s=\"v\"; Path=\"/\"; Max-Age=\"60\"; Version=\"1\"");
  s->SetComment(u"a note");
  s->SetDomain(u".example.com");
  s->SetSecure(true);
  s->SetHttpOnly(true);
  // The writer fixes the order of attributes, whatever order the setters ran in: Comment was set
  // before Domain but comes after it.
  EXPECT_EQ(s->CookieText(),
            u"s=\"v\"; Path=\"/\"; Domain=\".example.com\"; Secure; HttpOnly; Max-Age=\"60\"; "
            u"Comment=\"a note\"; Version=\"1\"");
  // Negative versions are raised to 0.
  s->SetVersion(-4);
  EXPECT_EQ(s->Version(), 0);

  TIdNetscapeCookie netscape;
  netscape.SetCookieName(u"a");
  netscape.SetValue(u"b");
  netscape.SetPath(u"/");
  netscape.SetExpires(At(2011, 8, 18, 10, 0, 0));
  netscape.SetDomain(u".example");
  netscape.SetSecure(true);
  netscape.SetHttpOnly(true);
  EXPECT_EQ(netscape.CookieText(),
            u"a=b; path=/; expires=Thu, 18-Aug-2011 10:00:00 GMT; domain=.example; secure; "
            u"HttpOnly");
  // A Netscape cookie goes back to the server as name and value alone; path, domain and flags stay
  // behind.
  EXPECT_EQ(netscape.ClientCookie(), u"a=b");
}

TEST(IdCookieServer, MaxAgeFromExpiryAndExpiryFromMaxAge) {
  TIdCookieRFC2109 cookie;
  cookie.SetCookieName(u"s");
  cookie.SetValue(u"v");
  cookie.SetPath(u"/");
  cookie.SetVersion(1);
  // With neither an expiry nor a max-age set, the answer is -1.
  EXPECT_EQ(cookie.MaxAge(), -1);
  EXPECT_EQ(cookie.CookieText(), u"s=\"v\"; Path=\"/\"; Version=\"1\"");

  // With an expiry but no max-age, the age is worked out from the clock at each call. A little
  // time passes after the expiry is set, so 120 may already read as 119, and the text, which works
  // it out again, may differ from maxAge.
  cookie.SetExpires(IncDateTime(Now(), 120 * kSecond));
  const std::int64_t maxAge = cookie.MaxAge();
  EXPECT_TRUE(maxAge == 119 || maxAge == 120) << maxAge;
  const IdString text = cookie.CookieText();
  EXPECT_TRUE(text == u"s=\"v\"; Path=\"/\"; Max-Age=\"119\"; Version=\"1\"" ||
              text == u"s=\"v\"; Path=\"/\"; Max-Age=\"120\"; Version=\"1\"")
      << Text(text);

  // A past expiry gives a negative lifetime, and then no Max-Age.
  cookie.SetExpires(IncDateTime(Now(), -3600 * kSecond));
  // Passing time only pushes the number further below -3600; the one second of slack is for
  // rounding.
  EXPECT_LE(cookie.MaxAge(), -3599);
  EXPECT_EQ(cookie.CookieText(), u"s=\"v\"; Path=\"/\"; Version=\"1\"");

  // A max-age of a version 1 cookie counts from now; a version 0 cookie keeps its field.
  cookie.SetMaxAge(3600);
  EXPECT_NEAR(cookie.Expires(), IncDateTime(Now(), 3600 * kSecond), 2 * kSecond);
  cookie.SetVersion(0);
  // The field still holds the expiry set an hour back. The max-age overrode it while the version
  // was 1, and did not overwrite it.
  EXPECT_NEAR(cookie.Expires(), IncDateTime(Now(), -3600 * kSecond), 2 * kSecond);
  // An expiry of 0 means that the cookie has none, not a date.
  cookie.SetExpires(0);
  EXPECT_EQ(cookie.Expires(), 0);
  // After the return to version 0 and the cleared expiry, the 3600 set above is no longer
  // reported.
  EXPECT_EQ(cookie.MaxAge(), -1);
}

TEST(IdCookieServer, Rfc2965Texts) {
  TIdCookies cookies;
  TIdCookieRFC2965* cookie = cookies.Add2();
  EXPECT_EQ(cookie->Version(), 1);
  cookie->SetVersion(0);
  // An RFC 2965 cookie never drops below version 1, where an RFC 2109 cookie would accept 0.
  EXPECT_EQ(cookie->Version(), 1);
  cookie->SetCookieName(u"a");
  cookie->SetValue(u"b");
  cookie->SetPath(u"/");
  EXPECT_EQ(cookie->CookieText(), u"a=\"b\"; Path=\"/\"; Version=\"1\"");
  // Asking for a port without listing any writes the bare word "Port"; once ports are listed, the
  // quoted list takes its place.
  cookie->SetUsePort(true);
  EXPECT_EQ(cookie->CookieText(), u"a=\"b\"; Path=\"/\"; Version=\"1\"; Port");
  cookie->SetPortList(0, 80);
  cookie->SetPortList(1, 8080);
  cookie->SetCommentURL(u"http://example.com/why");
  cookie->SetDiscard(true);
  EXPECT_EQ(cookie->CookieText(),
            u"a=\"b\"; Path=\"/\"; Version=\"1\"; CommentURL=\"http://example.com/why\"; Discard; "
            u"Port=\"80,8080\"");
  // CommentURL and Discard are meant for the receiver of a server text, so the client text leaves
  // them out while keeping path and ports.
  EXPECT_EQ(cookie->ClientCookie(), u"$Version=\"1\"; a=\"b\"; $Path=\"/\"; $Port=\"80,8080\"");

  // The port accessor: writing one past the end appends, anything further out raises.
  cookie->SetPortList(0, 81);
  EXPECT_EQ(cookie->PortList(0), 81);
  try {
    // The list holds two ports, so index 2 would append and 3 is the first one out of range.
    // Catching by hand allows the message to be checked, which EXPECT_THROW cannot do.
    cookie->SetPortList(3, 1);
    ADD_FAILURE() << "no error";
  } catch (const EIdException& e) {
    EXPECT_EQ(e.Message(), RSIndexOutOfRange);
  }
  EXPECT_THROW(cookie->SetPortList(-1, 1), EIdException);
  // Reading has no such allowance: index 2, where a write would append, raises here.
  EXPECT_THROW((void)cookie->PortList(2), EIdException);
  EXPECT_THROW((void)cookie->PortList(-1), EIdException);
  // The refused writes left the list as it was.
  EXPECT_EQ(cookie->PortCount(), 2);
}

// ---------------------------------------------------------------------------------------------
// Parsing server texts

TEST(IdCookieParse, ServerTextAttributes) {
  // POSIX zone strings reverse the sign, so "XST-5:30" is five and a half hours ahead of GMT.
  const ScopedTimeZone zone("XST-5:30");
  TIdCookieRFC2109 cookie;
  cookie.SetCookieText(u"a=b; path=/x; expires=Thu, 01-Jan-2037 00:00:00 GMT; secure; HttpOnly");
  EXPECT_EQ(cookie.CookieName(), u"a");
  EXPECT_EQ(cookie.Value(), u"b");
  EXPECT_EQ(cookie.Path(), u"/x");
  // Midnight GMT is 05:30 local time. Writing the text below turns it back, so it shows 00:00:00
  // again.
  EXPECT_NEAR(cookie.Expires(), At(2037, 1, 1, 5, 30, 0), kSecond / 2);
  EXPECT_TRUE(cookie.Secure());
  EXPECT_TRUE(cookie.HttpOnly());
  EXPECT_EQ(cookie.Version(), 0);
  EXPECT_EQ(cookie.CookieText(),
            u"a=b; path=/x; expires=Thu, 01-Jan-2037 00:00:00 GMT; secure; HttpOnly");

  // Parsing starts afresh: what the new text lacks is reset.
  cookie.SetServerCookie(u"c=d; Domain=example.com:8080; Max-Age=bad; Version=x; comment=hi");
  EXPECT_EQ(cookie.CookieName(), u"c");
  EXPECT_EQ(cookie.Path(), u"/");
  // The port after the host is cut off.
  EXPECT_EQ(cookie.Domain(), u"example.com");
  EXPECT_EQ(cookie.Expires(), 0);
  EXPECT_FALSE(cookie.Secure());
  EXPECT_FALSE(cookie.HttpOnly());
  // An unreadable Max-Age or Version in a server text does not raise, unlike "$Version=x" at the
  // head of a client header; each falls back to its unset value, -1 and 0.
  EXPECT_EQ(cookie.MaxAge(), -1);
  EXPECT_EQ(cookie.Version(), 0);
  EXPECT_EQ(cookie.Comment(), u"hi");

  // A version 1 text reads back to the same text.
  const IdString v1 = u"s=\"v w\"; Path=\"/p\"; Domain=\".example.com\"; Secure; Max-Age=\"60\"; "
                      u"Comment=\"c\"; Version=\"1\"";
  cookie.SetCookieText(v1);
  EXPECT_EQ(cookie.Value(), u"v w");
  EXPECT_EQ(cookie.MaxAge(), 60);
  // Holds only because v1 lists its attributes in the writer's own order.
  EXPECT_EQ(cookie.CookieText(), v1);

  // A client text: "$" attributes are the cookie's own.
  cookie.SetClientCookie(u"n=v; $Path=/q; $Domain=.x.org; $Version=1");
  EXPECT_EQ(cookie.Path(), u"/q");
  EXPECT_EQ(cookie.Domain(), u".x.org");
  EXPECT_EQ(cookie.Version(), 1);
  // The first attribute is always the cookie itself, a flag too; one without "=" has no name.
  cookie.SetCookieText(u"secure; path=/z");
  // Followed by ";", the word splits into the entry "secure=", which has a name. The lone "flag"
  // below ends its text, gets no "=", and so leaves both name and value empty.
  EXPECT_EQ(cookie.CookieName(), u"secure");
  EXPECT_EQ(cookie.Path(), u"/z");
  EXPECT_FALSE(cookie.Secure());
  cookie.SetCookieText(u"flag");
  EXPECT_EQ(cookie.CookieName(), u"");
  EXPECT_EQ(cookie.Value(), u"");
}

TEST(IdCookieParse, ExpiresForms) {
  // With this zone 08:49:37 GMT is 14:19:37 local in all three date forms. The "+0100" row is
  // midnight one hour east of GMT, so 23:00 GMT on the day before, and 04:30 local on January 1.
  const ScopedTimeZone zone("XST-5:30");
  struct Case {
    IdString attributes;
    double secondsFromNow;  // ignored when expected is set
    // A value of -1 selects the comparison with the clock, and 0 means that the cookie has no
    // expiry. "expires=0" therefore expects the current moment, while "expires=-5" expects none; a
    // max-age beside that negative expires still gives 60 seconds.
    TDateTime expected;
  } cases[] = {
      {u"expires=3600", 3600, -1},
      {u"expires=0", 0, -1},
      {u"expires=-5", 0, 0},
      {u"expires=Sun, 06 Nov 1994 08:49:37 GMT", 0, At(1994, 11, 6, 14, 19, 37)},
      {u"expires=Sunday, 06-Nov-94 08:49:37 GMT", 0, At(1994, 11, 6, 14, 19, 37)},
      {u"expires=Sun Nov  6 08:49:37 1994", 0, At(1994, 11, 6, 14, 19, 37)},
      {u"expires=Thu, 01-Jan-2037 00:00:00 +0100", 0, At(2037, 1, 1, 4, 30, 0)},
      {u"expires=not a date", 0, 0},
      {u"expires=", 0, 0},
      {u"expires=\"3600\"", 3600, -1},
      // A version 0 cookie with only a max-age expires by it.
      {u"max-age=60", 60, -1},
      {u"max-age=-1", 0, 0},
      {u"max-age=60; expires=-5", 60, -1},
  };
  for (const Case& c : cases) {
    TIdCookieRFC2109 cookie;
    cookie.SetCookieText(u"a=b; " + c.attributes);
    if (c.expected >= 0) {
      EXPECT_NEAR(cookie.Expires(), c.expected, kSecond / 2) << Text(c.attributes);
    } else {
      // The clock is read again after parsing, hence a tolerance of two seconds and not half of
      // one.
      EXPECT_NEAR(cookie.Expires(), IncDateTime(Now(), c.secondsFromNow * kSecond), 2 * kSecond)
          << Text(c.attributes);
    }
  }
}

TEST(IdCookieParse, HugeLifetimesStopAtTheLastWritableMoment) {
  const ScopedTimeZone zone("UTC0");
  // The long number is the largest signed 64-bit value, which cannot be added to the current time
  // without overflowing, and 999999999999 seconds are over 31000 years. Each stops at the end of
  // year 9999, the last that fits the four year digits of the date format.
  for (const IdString attributes :
       {u"expires=9223372036854775807", u"max-age=9223372036854775807", u"expires=999999999999"}) {
    TIdCookieRFC2109 cookie;
    cookie.SetCookieText(u"a=b; " + attributes);
    EXPECT_NEAR(cookie.Expires(), At(9999, 12, 31, 23, 59, 59), kSecond / 2) << Text(attributes);
    EXPECT_EQ(cookie.CookieText(), u"a=b; path=/; expires=Fri, 31-Dec-9999 23:59:59 GMT")
        << Text(attributes);
  }
  TIdCookieRFC2109 cookie;
  cookie.SetCookieText(u"a=b; max-age=9223372036854775807; version=1");
  // Only the derived expiry is limited. The max-age itself is kept and written in full.
  EXPECT_EQ(cookie.MaxAge(), 9223372036854775807);
  EXPECT_NEAR(cookie.Expires(), At(9999, 12, 31, 23, 59, 59), kSecond / 2);
  EXPECT_EQ(cookie.CookieText(),
            u"a=\"b\"; Path=\"/\"; Max-Age=\"9223372036854775807\"; Version=\"1\"");
}

// ---------------------------------------------------------------------------------------------
// The collection

// Counts the cookies of this class that were freed.
class TCountedCookie : public TIdCookieRFC2109 {
 public:
  // The cookie keeps a reference to the counter, so the counter must outlive it. The tests declare
  // the counter ahead of the collection, since locals are destroyed in reverse order.
  explicit TCountedCookie(int& freed) : FFreed(freed) {}
  ~TCountedCookie() override {
    // Leaves the collection while the derived part still exists; once this body ends, anyone
    // reaching the cookie through the collection would find only its base part.
    LeaveCollection();
    ++FFreed;
  }

 private:
  int& FFreed;
};

TEST(IdCookieCollection, ReplacementFreesTheOlderCookie) {
  int freed = 0;
  TIdCookies cookies;
  // AddCookie takes ownership, so the test never deletes this cookie.
  auto* counted = new TCountedCookie(freed);
  counted->SetCookieName(u"Name");
  cookies.AddCookie(counted);
  EXPECT_EQ(counted->Collection(), &cookies);
  EXPECT_EQ(cookies.Count(), 1);
  EXPECT_EQ(freed, 0);

  // "NAME" and "Name" count as the same name, so counted is freed inside this call and must not be
  // used afterwards.
  TIdCookieRFC2109* newer = cookies.AddClientCookie(u"NAME=2");
  EXPECT_EQ(freed, 1);
  EXPECT_EQ(Summary(cookies), "NAME=2/0");
  TIdCookieList& list = cookies.LockCookieList(caRead);
  ASSERT_EQ(list.Count(), 1);
  // A replacement reuses the entry: the name keeps its first spelling while the pointer moves to
  // the newer cookie.
  EXPECT_EQ(list.Names(0), u"Name");
  EXPECT_EQ(list.Cookies(0), newer);
  EXPECT_EQ(list.IndexOfName(u"name"), 0);
  EXPECT_EQ(list.IndexOfName(u"other"), -1);
  cookies.UnlockCookieList(caRead);

  // Adding the indexed cookie again changes nothing; a renamed one is indexed afresh.
  cookies.AddCookie(newer);
  EXPECT_EQ(IndexSummary(cookies), "Name");
  newer->SetCookieName(u"renamed");
  // The entry under the old name goes when the new one is made, so one cookie is not held twice.
  cookies.AddCookie(newer);
  EXPECT_EQ(IndexSummary(cookies), "renamed");
  EXPECT_EQ(cookies.Count(), 1);
}

TEST(IdCookieCollection, AddedCookiesAreFoundButNotIndexed) {
  TIdCookies cookies;
  // Add makes an owned cookie that has no name yet, so there is nothing to index it by. That is
  // also why two cookies with the same name can stand side by side here.
  TIdCookieRFC2109* plain = cookies.Add();
  plain->SetCookieName(u"IDHTTPSESSIONID");
  TIdCookieRFC2965* second = cookies.Add2();
  second->SetCookieName(u"idhttpsessionid");
  EXPECT_EQ(cookies.Count(), 2);
  EXPECT_EQ(IndexSummary(cookies), "");
  // The search walks the list and not the index, so it finds both cookies although the index is
  // empty.
  EXPECT_EQ(cookies.GetCookieIndex(0, u"IDHTTPSESSIONID"), 0);
  EXPECT_EQ(cookies.GetCookieIndex(1, u"IDHTTPSESSIONID"), 1);
  EXPECT_EQ(cookies.Items(1), second);
  EXPECT_THROW((void)cookies.Items(2), EIdException);
  EXPECT_THROW((void)cookies.Items(-1), EIdException);

  // Indexing the second does not touch the first, which was never indexed.
  cookies.AddCookie(second);
  // Now second holds the index entry for this name, so indexing plain replaces and frees it. The
  // pointer second is dead from here on.
  cookies.AddCookie(plain);
  EXPECT_EQ(cookies.Count(), 1);
  EXPECT_EQ(cookies.Items(0), plain);
}

TEST(IdCookieCollection, FreeingACookieLeavesCollectionAndIndex) {
  TIdCookies cookies;
  cookies.AddClientCookies(u"a=1; b=2; c=3; d=4");
  // Deleting the cookie itself is allowed: its destructor takes it out of the list and the index,
  // with no call on the collection.
  delete cookies.Items(1);
  EXPECT_EQ(Summary(cookies), "a=1/0 c=3/0 d=4/0");
  EXPECT_EQ(IndexSummary(cookies), "a c d");
  cookies.Delete(0);
  EXPECT_EQ(Summary(cookies), "c=3/0 d=4/0");
  EXPECT_EQ(IndexSummary(cookies), "c d");
  // Two cookies are left, so 2 is one past the last position.
  EXPECT_THROW(cookies.Delete(2), EIdException);
  // Positions stay right after removals: the last one can still go by position.
  cookies.Delete(1);
  EXPECT_EQ(Summary(cookies), "c=3/0");
  cookies.AddClientCookies(u"c=5; e=6");
  EXPECT_EQ(Summary(cookies), "c=5/0 e=6/0");
  cookies.Clear();
  EXPECT_EQ(cookies.Count(), 0);
  EXPECT_EQ(IndexSummary(cookies), "");

  // A cookie outlives nothing: freeing the collection frees its cookies.
  int freed = 0;
  {
    TIdCookies owner;
    owner.AddCookie(new TCountedCookie(freed));
    owner.Add();
  }
  // The owner held two cookies, but only the one of the counting class reports its end.
  EXPECT_EQ(freed, 1);
}

TEST(IdCookieCollection, CopyingCollections) {
  TIdCookies source;
  source.AddClientCookies(u"a=1; b=2");
  // A cookie of the most derived class, with a field of its own set, shows whether copying keeps
  // the class and not only the base fields.
  TIdCookieRFC2965* two = source.Add2();
  two->SetCookieName(u"c");
  two->SetUsePort(true);
  source.AddCookie(two);
  // Has no index entry, and the copy below does not receive it: AddCookies passes on the indexed
  // cookies.
  source.Add()->SetCookieName(u"unindexed");

  TIdCookies copy;
  copy.AddClientCookies(u"b=old; z=9");
  copy.AddCookies(&source);
  // Trace: copy starts as b, z. Source's a is appended, its b frees the old b and goes to the end,
  // then c follows, which gives z, a, b, c.
  EXPECT_EQ(Summary(copy), "z=9/0 a=1/0 b=2/0 c=/1");
  // The index differs in order from the list because b kept its entry at the front when its cookie
  // was replaced.
  EXPECT_EQ(IndexSummary(copy), "b z a c");
  const auto* c = dynamic_cast<TIdCookieRFC2965*>(copy.Items(3));
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->UsePort());
  // The copies are separate objects, so either collection can free its own.
  EXPECT_NE(copy.Items(0), source.Items(0));

  // Assign replaces the contents, so z is gone, where AddCookies merged.
  copy.Assign(&source);
  EXPECT_EQ(Summary(copy), "a=1/0 b=2/0 c=/1");
  // Assigning a collection to itself must not empty it first, and adding it to itself must not
  // touch its cookies. A null source adds nothing, but assigning null clears.
  copy.Assign(&copy);
  copy.AddCookies(&copy);
  copy.AddCookies(nullptr);
  EXPECT_EQ(Summary(copy), "a=1/0 b=2/0 c=/1");
  copy.Assign(nullptr);
  EXPECT_EQ(copy.Count(), 0);

  // A cookie of another collection moves over.
  TIdCookies other;
  other.AddCookie(source.Items(0));
  // The moved cookie has left the source's list and index, so it has one owner at any time.
  EXPECT_EQ(Summary(source), "b=2/0 c=/1 unindexed=/0");
  EXPECT_EQ(IndexSummary(source), "b c");
  EXPECT_EQ(Summary(other), "a=1/0");
}

TEST(IdCookieCollection, ServerCookiesAreCompletedFromTheUri) {
  TIdCookies cookies;
  const TIdURI uri(u"http://www.example.com/dir/page.html");
  // One header value with three cookies; the commas inside the quotes and inside the Expires date
  // do not split it.
  cookies.AddServerCookies(
      u"a=1, b=2; domain=.example.com; path=/x, c=\"q, r\"; expires=Thu, 01-Jan-2037 00:00:00 GMT",
      uri);
  ASSERT_EQ(cookies.Count(), 3);
  // A missing domain becomes the plain host, and a missing path becomes "/", not the directory of
  // the URI.
  EXPECT_EQ(cookies.Items(0)->Domain(), u"www.example.com");
  EXPECT_EQ(cookies.Items(0)->Path(), u"/");
  EXPECT_EQ(cookies.Items(1)->Domain(), u".example.com");
  EXPECT_EQ(cookies.Items(1)->Path(), u"/x");
  EXPECT_EQ(cookies.Items(2)->Value(), u"q, r");
  EXPECT_NE(cookies.Items(2)->Expires(), 0);
  EXPECT_EQ(IndexSummary(cookies), "a b c");

  TIdCookieRFC2965* two = cookies.AddServerCookie2(u"d=4; Version=1; Port=\"81\"", uri);
  // An RFC 2965 cookie gets its default domain with a leading dot, which its matching needs to
  // cover hosts below it.
  EXPECT_EQ(two->Domain(), u".www.example.com");
  EXPECT_TRUE(two->Discard());
  EXPECT_EQ(two->PortCount(), 1);
  EXPECT_THROW(cookies.AddServerCookie2(u"e=5; Port=\"no\"", uri), EConvertError);
  // The cookie with the bad port was not left behind in the collection.
  EXPECT_EQ(cookies.Count(), 4);
  EXPECT_EQ(cookies.AddServerCookie(u"a=replaced", uri)->Value(), u"replaced");
  // The replacement goes to the end of the list and does not take the old cookie's position.
  EXPECT_EQ(Summary(cookies), "b=2/0 c=q, r/0 d=4/1 a=replaced/0");
}

// ---------------------------------------------------------------------------------------------
// The client-side rules

TEST(IdCookieRules, DomainMatching) {
  struct Case {
    IdString domain;
    IdString host;
    bool netscape, rfc2109, rfc2965;
  } cases[] = {
      {u"example.com", u"example.com", true, true, true},
      {u"example.com", u"www.example.com", true, false, false},
      {u".example.com", u"www.example.com", true, true, true},
      {u".example.com", u"WWW.Example.COM", true, true, true},
      {u".example.com", u"example.com", true, true, true},
      {u".example.com", u"badexample.com", false, false, false},
      {u".com", u"example.com", true, true, true},
      {u"127.0.0.1", u"127.0.0.1", true, true, true},
      {u".0.0.1", u"127.0.0.1", true, false, false},
      {u".local", u"intranet", false, false, true},
      {u".intranet.local", u"intranet", false, false, true},
      {u"", u"example.com", false, false, false},
  };
  for (const Case& c : cases) {
    TIdNetscapeCookie netscape;
    TIdCookieRFC2109 rfc2109;
    TIdCookieRFC2965 rfc2965;
    netscape.SetDomain(c.domain);
    rfc2109.SetDomain(c.domain);
    rfc2965.SetDomain(c.domain);
    EXPECT_EQ(netscape.MatchesHost(c.host), c.netscape) << Text(c.domain) << " " << Text(c.host);
    EXPECT_EQ(rfc2109.MatchesHost(c.host), c.rfc2109) << Text(c.domain) << " " << Text(c.host);
    EXPECT_EQ(rfc2965.MatchesHost(c.host), c.rfc2965) << Text(c.domain) << " " << Text(c.host);
  }

  TIdCookies cookies;
  cookies.AddClientCookies(u"$Version=1; a=1; $Domain=.one.com; a=2; $Domain=.two.com");
  // The index looks at names alone, so the second a replaced the first despite its other domain.
  // Having both domains side by side takes an unindexed cookie from Add.
  EXPECT_EQ(cookies.Count(), 1);
  cookies.Add()->SetCookieName(u"a");
  cookies.Items(1)->SetDomain(u".one.com");
  // With a host given, a cookie must match by name and by domain: position 0 holds ".two.com" and
  // is passed over.
  EXPECT_EQ(cookies.GetCookieIndex(0, u"a", u"www.one.com"), 1);
  EXPECT_EQ(cookies.GetCookieIndex(0, u"a", u"www.two.com"), 0);
  EXPECT_EQ(cookies.GetCookieIndex(0, u"a", u"www.three.com"), -1);
}

TEST(IdCookieRules, RejectionAllowanceAndDefaults) {
  const TIdURI uri(u"http://www.example.com:8080/dir/page.html");
  struct Case {
    // At version 0 the domain needs enough dots for its ending: two will do in ".example.com" but
    // not in ".co.uk". At version 1 it needs a leading and an inner dot and must match the host,
    // and the path must be the start of the request's path, so "/other" fails against
    // "/dir/page.html".
    IdString text;
    bool rejected;
  } cases[] = {
      {u"a=b; domain=.example.com", false},
      {u"a=b; domain=example.com", true},
      {u"a=b; domain=.example.co.uk", false},
      {u"a=b; domain=.co.uk", true},
      {u"a=b; version=1; domain=.example.com; path=/dir", false},
      {u"a=b; version=1; domain=.example.com; path=/other", true},
      {u"a=b; version=1; domain=example.com", true},
      {u"a=b; version=1; domain=.com", true},
      {u"a=b; version=1; domain=.other.com", true},
  };
  for (const Case& c : cases) {
    TIdCookieRFC2109 cookie;
    cookie.SetCookieText(c.text);
    EXPECT_EQ(cookie.IsRejected(uri), c.rejected) << Text(c.text);
  }
  // A host may not set a cookie two levels up.
  TIdCookieRFC2109 deep;
  deep.SetCookieText(u"a=b; version=1; domain=.example.com");
  EXPECT_TRUE(deep.IsRejected(TIdURI(u"http://a.www.example.com/")));

  TIdCookieRFC2965 ported;
  ported.SetCookieText(u"a=b; version=1; domain=.example.com; port=\"80,8080\"");
  EXPECT_FALSE(ported.IsRejected(uri));
  // A URI without a port counts as port 80, which the list contains; 81 is not in it.
  EXPECT_FALSE(ported.IsRejected(TIdURI(u"http://www.example.com/dir/")));
  EXPECT_TRUE(ported.IsRejected(TIdURI(u"http://www.example.com:81/dir/")));
  EXPECT_TRUE(ported.IsAllowed(uri, false));
  EXPECT_TRUE(ported.IsAllowed(TIdURI(u"http://www.example.com/dir/"), false));
  EXPECT_FALSE(ported.IsAllowed(TIdURI(u"http://www.example.com:81/dir/"), false));

  TIdCookieRFC2109 secure;
  secure.SetCookieText(u"a=b; domain=.example.com; path=/dir; secure");
  // The second argument tells whether the connection is secure; a secure cookie is held back
  // without it.
  EXPECT_FALSE(secure.IsAllowed(uri, false));
  EXPECT_TRUE(secure.IsAllowed(uri, true));
  // The path "/" does not lie under the cookie's "/dir", so a secure connection does not help.
  EXPECT_FALSE(secure.IsAllowed(TIdURI(u"http://www.example.com/"), true));
  secure.SetValue(u"");
  // An empty value alone is enough to hold the cookie back, since this same call was allowed
  // before.
  EXPECT_FALSE(secure.IsAllowed(uri, true));

  TIdNetscapeCookie netscape;
  netscape.ResolveDefaults(TIdURI(u"http://example.com/dir/page.html"));
  EXPECT_EQ(netscape.Domain(), u".example.com");
  // The directory comes without its final slash here, while RFC 2965 keeps it and gives "/dir/".
  EXPECT_EQ(netscape.Path(), u"/dir");
  TIdCookieRFC2109 v1;
  v1.SetVersion(1);
  v1.ResolveDefaults(uri);
  EXPECT_EQ(v1.Domain(), u".www.example.com");
  TIdCookieRFC2965 v2965;
  v2965.SetDomain(u"example.com");
  v2965.ResolveDefaults(uri);
  // A domain that was given is kept but receives the leading dot it lacks.
  EXPECT_EQ(v2965.Domain(), u".example.com");
  EXPECT_EQ(v2965.Path(), u"/dir/");
  EXPECT_TRUE(v2965.Discard());
  TIdCookieRFC2965 local;
  local.ResolveDefaults(TIdURI(u"http://intranet/"));
  // The host has no dots, so ".local" is appended, matching what MatchesHost expects of such
  // hosts.
  EXPECT_EQ(local.Domain(), u".intranet.local");
}

TEST(IdCookieRules, AssignCopiesTheLevelsBothHave) {
  TIdCookieRFC2965 source;
  source.SetCookieText(u"a=b; path=/p; domain=.x.com; version=3; max-age=5; comment=c; "
                       u"commenturl=u; discard; port=\"1,2\"");
  // The received port is not part of any cookie text, so comparing texts would not notice its
  // loss.
  source.SetRecvPort(7);
  TIdCookieRFC2965 full;
  full.Assign(source);
  EXPECT_EQ(full.CookieText(), source.CookieText());
  EXPECT_EQ(full.RecvPort(), 7);
  auto clone = source.Clone();
  EXPECT_NE(dynamic_cast<TIdCookieRFC2965*>(clone.get()), nullptr);
  EXPECT_EQ(clone->CookieText(), source.CookieText());
  // A clone belongs to no collection until it is added to one, so its smart pointer is its only
  // owner.
  EXPECT_EQ(clone->Collection(), nullptr);

  TIdNetscapeCookie basic;
  basic.Assign(source);
  EXPECT_EQ(basic.CookieName(), u"a");
  EXPECT_EQ(basic.Domain(), u".x.com");
  TIdCookieRFC2109 middle;
  middle.Assign(source);
  EXPECT_EQ(middle.Version(), 3);
  EXPECT_EQ(middle.Comment(), u"c");
  TIdCookieRFC2965 fromMiddle;
  fromMiddle.SetDiscard(true);
  fromMiddle.Assign(middle);
  // The RFC 2109 source has no discard flag to copy, so the target's own stays as it was.
  EXPECT_TRUE(fromMiddle.Discard());
  EXPECT_EQ(fromMiddle.Comment(), u"c");
}

// ---------------------------------------------------------------------------------------------
// The many-readers lock

// Waits, bounded, until the condition holds; the lock offers nothing to wait on.
template <class TCondition>
bool WaitFor(TCondition condition) {
  // The bound turns a lock that never gets there into a failed check, not a hung run. The steady
  // clock is not affected by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(IdCookieLock, AReaderReentersWhileAWriterWaits) {
  TIdCookieRWLock lock;
  std::atomic<bool> written{false};
  lock.BeginRead();
  std::thread writer([&] {
    lock.BeginWrite();
    written = true;
    lock.EndWrite();
  });
  ASSERT_TRUE(WaitFor([&] { return lock.PendingWriters() == 1; }));
  // The writer waits for this reader; a nested read must not wait for the writer.
  lock.BeginRead();
  // The thread now holds three reads. The writer may go on only after three matching EndRead
  // calls, so written is still false after two.
  lock.BeginRead();
  EXPECT_FALSE(written);
  lock.EndRead();
  lock.EndRead();
  EXPECT_FALSE(written);
  lock.EndRead();
  writer.join();
  EXPECT_TRUE(written);
}

TEST(IdCookieLock, AWaitingWriterGoesBeforeNewReaders) {
  TIdCookieRWLock lock;
  std::atomic<int> order{0};
  // Plain integers are enough: each is written by one thread and read only after that thread has
  // been joined.
  int writerTurn = 0;
  int readerTurn = 0;
  lock.BeginRead();
  std::thread writer([&] {
    lock.BeginWrite();
    writerTurn = ++order;
    lock.EndWrite();
  });
  ASSERT_TRUE(WaitFor([&] { return lock.PendingWriters() == 1; }));
  std::atomic<bool> readerStarted{false};
  std::thread reader([&] {
    readerStarted = true;
    lock.BeginRead();
    readerTurn = ++order;
    lock.EndRead();
  });
  ASSERT_TRUE(WaitFor([&] { return readerStarted.load(); }));
  // Whether or not the new reader has reached the lock yet, it may not pass the writer.
  lock.EndRead();
  writer.join();
  reader.join();
  EXPECT_EQ(writerTurn, 1);
  EXPECT_EQ(readerTurn, 2);
}

TEST(IdCookieLock, ReentrantWritesAndAReaderThatWrites) {
  TIdCookieRWLock lock;
  lock.BeginWrite();
  lock.BeginWrite();
  lock.BeginRead();
  lock.EndRead();
  lock.EndWrite();
  // Ending the inner write leaves the outer one held. The count includes the writer that holds the
  // lock, not only those still waiting.
  EXPECT_EQ(lock.PendingWriters(), 1);
  lock.EndWrite();
  EXPECT_EQ(lock.PendingWriters(), 0);

  // A reader that writes gives up its read for the write and has it back afterwards.
  lock.BeginRead();
  lock.BeginRead();
  // The two reads are set aside for the write and both come back at its end. That is why the
  // writer below is still blocked after one EndRead and passes after the second.
  lock.BeginWrite();
  lock.EndWrite();
  std::atomic<bool> written{false};
  std::thread writer([&] {
    lock.BeginWrite();
    written = true;
    lock.EndWrite();
  });
  ASSERT_TRUE(WaitFor([&] { return lock.PendingWriters() == 1; }));
  lock.EndRead();
  EXPECT_FALSE(written);
  lock.EndRead();
  writer.join();
  EXPECT_TRUE(written);
}

TEST(IdCookieLock, ReadersAndWritersShareACollection) {
  TIdCookies cookies;
  std::atomic<bool> stop{false};
  // Problems are counted atomically inside the threads and checked once after the joins.
  std::atomic<int> faults{0};
  std::atomic<int> reads{0};
  std::atomic<int> writes{0};

  // The writers begin once both readers have read once, so that reading and writing overlap
  // however late a loaded machine starts a thread.
  std::atomic<int> readersReady{0};
  auto reader = [&] {
    // Makes sure that a reader finishes one pass even if stop is already set, and that it reports
    // itself ready just once.
    bool first = true;
    while (first || !stop) {
      // Holding the read keeps writers out, so the cookie pointers in the list stay valid for the
      // whole pass.
      TIdCookieList& list = cookies.LockCookieList(caRead);
      for (int i = 0; i < list.Count(); ++i) {
        TIdNetscapeCookie* cookie = list.Cookies(i);
        // Re-entering reads, as a handler that holds the list and looks a cookie up does.
        const int found = cookies.GetCookieIndex(0, cookie->CookieName());
        // Every cookie here comes from AddClientCookies, so names are unique and a search from 0
        // must lead back to the very same cookie.
        if (found < 0 || cookies.Items(found) != cookie || cookie->Value().empty()) ++faults;
      }
      cookies.UnlockCookieList(caRead);
      ++reads;
      if (first) ++readersReady;
      first = false;
    }
  };
  auto writer = [&](int seed) {
    while (readersReady < 2) std::this_thread::yield();
    for (int round = 0; round < 300; ++round) {
      // Seven names, c0 to c6. The seeds 0 and 3 keep the writers on different names in the same
      // round, while both fight over "shared".
      const IdString n = IntToText((round + seed) % 7);
      cookies.AddClientCookies(u"c" + n + u"=" + IntToText(round) + u"; shared=" + n);
      if (round % 5 == 0) {
        // One write lock spans the checks and the removals, since a count read outside it could be
        // outdated when used. The calls inside take the lock again, which relies on nested writes.
        TIdCookieList& list = cookies.LockCookieList(caReadWrite);
        if (cookies.Count() > 0) cookies.Delete(0);
        // Counted afresh, because Delete(0) may have removed the last entry. Deleting the cookie
        // also removes it from the list being read.
        if (list.Count() > 0) delete list.Cookies(list.Count() - 1);
        cookies.UnlockCookieList(caReadWrite);
      }
      if (round % 97 == 0) cookies.Clear();
      ++writes;
    }
  };
  std::vector<std::thread> threads;
  threads.emplace_back(reader);
  threads.emplace_back(reader);
  threads.emplace_back(writer, 0);
  threads.emplace_back(writer, 3);
  threads[2].join();
  threads[3].join();
  // Set only after both writers have ended, so the readers overlap with all of the writing.
  stop = true;
  threads[0].join();
  threads[1].join();
  EXPECT_EQ(faults, 0);
  EXPECT_EQ(writes, 600);
  EXPECT_GT(reads, 0);
  // Whatever the interleaving, every name is indexed once and every entry is a live cookie.
  EXPECT_EQ(IndexSummary(cookies).size() > 0, cookies.Count() > 0);
  TIdCookieList& list = cookies.LockCookieList(caRead);
  // Each cookie was added with an index entry and lost it on removal, so list and index must have
  // the same length.
  EXPECT_EQ(list.Count(), cookies.Count());
  cookies.UnlockCookieList(caRead);
}

}  // namespace
}  // namespace quolen
