#include "http/IdHTTPHeaderInfo.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "../protocols/ScopedTimeZone.h"
#include "protocols/IdDateTime.h"

namespace quolen {
namespace {

using Lines = std::vector<IdString>;

constexpr double kSecond = 1.0 / 86400.0;

std::string U8(const IdString& text) { return Utf16ToUtf8(text); }

template <class TModel>
void ParseLines(TModel& model, const Lines& lines) {
  model.RawHeaders().SetLines(lines);
  model.ParseRawHeaders();
}

TDateTime At(int year, int month, int day, int hour, int minute, int second) {
  return EncodeDate(year, month, day) + EncodeTime(hour, minute, second);
}

// ---------------------------------------------------------------------------------------------
// Construction, setters and Clear

TEST(HTTPHeaderInfoTest, ModelsStartCleared) {
  TIdEntityHeaderInfo entity;
  EXPECT_EQ(entity.ContentLength(), -1);
  EXPECT_FALSE(entity.HasContentLength());
  EXPECT_EQ(entity.ContentRangeStart(), -1);
  EXPECT_EQ(entity.ContentRangeEnd(), -1);
  EXPECT_EQ(entity.ContentRangeInstanceLength(), -1);
  EXPECT_FALSE(entity.HasContentRange());
  EXPECT_FALSE(entity.HasContentRangeInstance());
  EXPECT_EQ(entity.Date(), 0);
  EXPECT_EQ(entity.Expires(), 0);
  EXPECT_EQ(entity.LastModified(), 0);
  EXPECT_EQ(entity.ContentType(), u"");
  EXPECT_EQ(entity.CharSet(), u"");
  EXPECT_EQ(entity.RawHeaders().Count(), 0);
  EXPECT_EQ(entity.RawHeaders().FoldLength(), 1024);
  EXPECT_EQ(entity.CustomHeaders().FoldLength(), 78);
  EXPECT_EQ(entity.RawHeaders().QuoteType(), QuoteHTTP);
  EXPECT_EQ(entity.CustomHeaders().QuoteType(), QuoteHTTP);

  TIdRequestHeaderInfo request;
  EXPECT_EQ(request.Accept(), u"text/html, */*");
  EXPECT_EQ(request.UserAgent(), u"Mozilla/3.0 (compatible; Quolen Library)");
  EXPECT_FALSE(request.BasicAuthentication());
  EXPECT_EQ(request.Authentication(), nullptr);
  EXPECT_EQ(request.Ranges().Count(), 0);
  EXPECT_EQ(request.Ranges().Units(), u"bytes");
  EXPECT_EQ(request.Range(), u"");
  EXPECT_EQ(request.ContentLength(), -1);

  TIdResponseHeaderInfo response;
  EXPECT_EQ(response.ContentType(), u"text/html");
  EXPECT_EQ(response.CharSet(), u"ISO-8859-1");
  EXPECT_EQ(response.AcceptRanges(), u"");
  EXPECT_EQ(response.ContentLength(), -1);
  EXPECT_EQ(response.WWWAuthenticate().QuoteType(), QuoteHTTP);
}

TEST(HTTPHeaderInfoTest, ContentTypeSetterTakesOutTheCharset) {
  struct Case {
    const char16_t* value;
    const char16_t* contentType;
    const char16_t* charSet;  // CharSet was "prior" before
  } const cases[] = {
      {u"text/html; charset=UTF-8", u"text/html", u"UTF-8"},
      {u"text/plain", u"text/plain", u"ISO-8859-1"},
      {u"TEXT/CSV", u"TEXT/CSV", u"ISO-8859-1"},
      {u"application/json", u"application/json", u"prior"},
      {u"application/json; charset=utf-16", u"application/json", u"utf-16"},
      {u"", u"", u""},
      // Only a type that begins with "text/" is a text type.
      {u"text", u"text", u"prior"},
      {u"textual/plain", u"textual/plain", u"prior"},
      // Other parameters stay in ContentType; a quoted charset loses its quotes.
      {u"multipart/form-data; boundary=xyz; charset=\"utf-8\"", u"multipart/form-data; boundary=xyz",
       u"utf-8"},
      {u"text/html; CHARSET=koi8-r; level=1", u"text/html; level=1", u"koi8-r"},
      // An empty charset counts as none.
      {u"text/html; charset=", u"text/html", u"ISO-8859-1"},
      {u"image/png; charset=", u"image/png", u"prior"},
  };
  for (const Case& c : cases) {
    TIdEntityHeaderInfo model;
    model.SetCharSet(u"prior");
    model.SetContentType(c.value);
    EXPECT_EQ(model.ContentType(), c.contentType) << U8(c.value);
    EXPECT_EQ(model.CharSet(), c.charSet) << U8(c.value);
  }
}

TEST(HTTPHeaderInfoTest, ContentLengthSetterSaysWhetherThereIsALength) {
  TIdEntityHeaderInfo model;
  for (std::int64_t n : {std::int64_t{0}, std::int64_t{5}, std::int64_t{-1}, std::int64_t{-7},
                         std::numeric_limits<std::int64_t>::max()}) {
    model.SetContentLength(n);
    EXPECT_EQ(model.ContentLength(), n);
    EXPECT_EQ(model.HasContentLength(), n >= 0) << n;
  }
  model.SetContentRangeEnd(0);
  EXPECT_TRUE(model.HasContentRange());
  model.SetContentRangeInstanceLength(0);
  EXPECT_TRUE(model.HasContentRangeInstance());
}

// Every field set to something other than its cleared value.
template <class TModel>
void FillEntity(TModel& model) {
  model.SetCacheControl(u"no-cache");
  model.SetConnection(u"close");
  model.SetContentVersion(u"1");
  model.SetContentDisposition(u"inline");
  model.SetContentEncoding(u"gzip");
  model.SetContentLanguage(u"et");
  model.SetContentType(u"image/png");
  model.SetCharSet(u"utf-8");
  model.SetContentLength(3);
  model.SetContentRangeStart(1);
  model.SetContentRangeEnd(2);
  model.SetContentRangeInstanceLength(9);
  model.SetContentRangeUnits(u"items");
  model.SetDate(40000);
  model.SetExpires(40001);
  model.SetLastModified(40002);
  model.SetETag(u"\"e\"");
  model.SetPragma(u"no-cache");
  model.SetTransferEncoding(u"chunked");
  model.CustomHeaders().Add(u"X-A: 1");
  model.RawHeaders().Add(u"Old: line");
}

TEST(HTTPHeaderInfoTest, ClearKeepsPragmaTransferEncodingAndCustomHeaders) {
  TIdEntityHeaderInfo model;
  FillEntity(model);
  model.Clear();
  EXPECT_EQ(model.CacheControl(), u"");
  EXPECT_EQ(model.Connection(), u"");
  EXPECT_EQ(model.ContentVersion(), u"");
  EXPECT_EQ(model.ContentDisposition(), u"");
  EXPECT_EQ(model.ContentEncoding(), u"");
  EXPECT_EQ(model.ContentLanguage(), u"");
  EXPECT_EQ(model.ContentType(), u"");
  EXPECT_EQ(model.CharSet(), u"");
  EXPECT_EQ(model.ContentRangeUnits(), u"");
  EXPECT_EQ(model.ETag(), u"");
  EXPECT_EQ(model.ContentLength(), -1);
  EXPECT_FALSE(model.HasContentLength());
  EXPECT_EQ(model.ContentRangeStart(), -1);
  EXPECT_EQ(model.ContentRangeEnd(), -1);
  EXPECT_EQ(model.ContentRangeInstanceLength(), -1);
  EXPECT_EQ(model.Date(), 0);
  EXPECT_EQ(model.Expires(), 0);
  EXPECT_EQ(model.LastModified(), 0);
  EXPECT_EQ(model.RawHeaders().Count(), 0);
  EXPECT_EQ(model.Pragma(), u"no-cache");
  EXPECT_EQ(model.TransferEncoding(), u"chunked");
  EXPECT_EQ(model.CustomHeaders().Lines(), (Lines{u"X-A: 1"}));
}

TEST(HTTPHeaderInfoTest, RequestClearSetsItsDefaultsAndKeepsTheOtherFields) {
  TIdRequestHeaderInfo request;
  FillEntity(request);
  request.SetAccept(u"*/*");
  request.SetAcceptCharSet(u"utf-8");
  request.SetUserAgent(u"curl");
  request.SetBasicAuthentication(true);
  request.SetRange(u"items=1-2");
  request.SetMethodOverride(u"PUT");
  request.SetHost(u"h");
  request.SetFrom(u"f");
  request.SetReferer(u"r");
  request.SetAcceptLanguage(u"et");
  request.Clear();
  EXPECT_EQ(request.Accept(), u"text/html, */*");
  EXPECT_EQ(request.AcceptCharSet(), u"");
  EXPECT_EQ(request.UserAgent(), u"Mozilla/3.0 (compatible; Quolen Library)");
  EXPECT_FALSE(request.BasicAuthentication());
  EXPECT_EQ(request.Ranges().Count(), 0);
  EXPECT_EQ(request.Ranges().Units(), u"bytes");
  EXPECT_EQ(request.MethodOverride(), u"");
  EXPECT_EQ(request.ContentLength(), -1);  // the entity's Clear ran too
  EXPECT_EQ(request.RawHeaders().Count(), 0);
  EXPECT_EQ(request.Host(), u"h");
  EXPECT_EQ(request.From(), u"f");
  EXPECT_EQ(request.Referer(), u"r");
  EXPECT_EQ(request.AcceptLanguage(), u"et");
}

TEST(HTTPHeaderInfoTest, ResponseClearSetsItsDefaults) {
  TIdResponseHeaderInfo response;
  FillEntity(response);
  response.SetLocation(u"/x");
  response.SetServer(u"s");
  response.SetAcceptRanges(u"bytes");
  response.WWWAuthenticate().Add(u"Basic realm=\"x\"");
  response.ProxyAuthenticate().Add(u"Basic realm=\"y\"");
  response.Clear();
  EXPECT_EQ(response.ContentType(), u"text/html");
  EXPECT_EQ(response.CharSet(), u"ISO-8859-1");
  EXPECT_EQ(response.Location(), u"");
  EXPECT_EQ(response.Server(), u"");
  EXPECT_EQ(response.AcceptRanges(), u"");
  EXPECT_EQ(response.WWWAuthenticate().Count(), 0);
  EXPECT_EQ(response.ProxyAuthenticate().Count(), 0);
  EXPECT_EQ(response.ContentLength(), -1);
  EXPECT_EQ(response.RawHeaders().Count(), 0);
}

// ---------------------------------------------------------------------------------------------
// Parsing

TEST(HTTPHeaderInfoTest, ParsesContentTypeAndLength) {
  struct Case {
    Lines lines;
    const char16_t* contentType;
    const char16_t* charSet;
    std::int64_t length;
  } const cases[] = {
      {{u"Content-Type: text/html; charset=UTF-8", u"Content-Length: 12"}, u"text/html", u"UTF-8",
       12},
      {{u"content-type: text/plain", u"Content-Length: 0"}, u"text/plain", u"ISO-8859-1", 0},
      {{u"Content-Type: application/json", u"Content-Length: x"}, u"application/json", u"prior",
       -1},
      {{u"Content-Length:  7 "}, u"", u"", 7},
      {{u"Content-Length: -5"}, u"", u"", -5},
      {{u"Content-Length: 99999999999999999999"}, u"", u"", -1},
      {{u"Content-Length: 9223372036854775807"}, u"", u"", std::numeric_limits<std::int64_t>::max()},
      {{u"Content-Length: 1 2"}, u"", u"", -1},
      {{u"Content-Length: 0x10"}, u"", u"", -1},
      {{u"Content-Length: 4", u"Content-Length: 5"}, u"", u"", 4},
      {{}, u"", u"", -1},
      // A folded value is unfolded before it is read.
      {{u"Content-Type: text/html;", u" charset=koi8-r"}, u"text/html", u"koi8-r", -1},
  };
  for (const Case& c : cases) {
    TIdEntityHeaderInfo model;
    model.SetCharSet(u"prior");
    ParseLines(model, c.lines);
    const std::string label = c.lines.empty() ? "(none)" : U8(c.lines[0]);
    EXPECT_EQ(model.ContentType(), c.contentType) << label;
    EXPECT_EQ(model.CharSet(), c.charSet) << label;
    EXPECT_EQ(model.ContentLength(), c.length) << label;
    EXPECT_EQ(model.HasContentLength(), c.length >= 0) << label;
  }
}

TEST(HTTPHeaderInfoTest, ParsesContentRange) {
  struct Case {
    const char16_t* value;
    const char16_t* units;
    std::int64_t start, end, length;
  } const cases[] = {
      {u"bytes 0-499/1234", u"bytes", 0, 499, 1234},
      {u"bytes */1234", u"bytes", -1, -1, 1234},
      {u"bytes 0-499/*", u"bytes", 0, 499, -1},
      {u"bytes 0-499", u"bytes", 0, 499, -1},
      {u"bytes 5-9/10 and more", u"bytes", 5, 9, 10},
      {u"items 10-/20", u"items", 10, -1, 20},
      {u"bytes", u"bytes", -1, -1, -1},
      {u"bytes x-y/z", u"bytes", -1, -1, -1},
      {u"bytes -3/4", u"bytes", -1, 3, 4},
      {u"bytes 0-99999999999999999999/5", u"bytes", 0, -1, 5},
      {u"bytes 1-2-3/4", u"bytes", 1, -1, 4},
      {u"", u"", -1, -1, -1},
  };
  for (const Case& c : cases) {
    TIdEntityHeaderInfo model;
    // Whatever the model held before is replaced, header or not.
    model.SetContentRangeStart(7);
    model.SetContentRangeEnd(8);
    model.SetContentRangeInstanceLength(9);
    model.SetContentRangeUnits(u"old");
    ParseLines(model, {IdString(u"Content-Range: ") + c.value});
    EXPECT_EQ(model.ContentRangeUnits(), c.units) << U8(c.value);
    EXPECT_EQ(model.ContentRangeStart(), c.start) << U8(c.value);
    EXPECT_EQ(model.ContentRangeEnd(), c.end) << U8(c.value);
    EXPECT_EQ(model.ContentRangeInstanceLength(), c.length) << U8(c.value);
  }
}

TEST(HTTPHeaderInfoTest, ParsesDatesAsLocalTimes) {
  ScopedTimeZone zone("CET-1");
  TIdEntityHeaderInfo model;
  ParseLines(model, {u"Date: Thu, 18 Aug 2011 09:05:07 GMT",
                     u"Last-Modified: Sunday, 06-Nov-94 08:49:37 GMT"});
  EXPECT_NEAR(model.Date(), At(2011, 8, 18, 10, 5, 7), kSecond / 10);
  EXPECT_NEAR(model.LastModified(), At(1994, 11, 6, 9, 49, 37), kSecond / 10);
  EXPECT_EQ(model.Expires(), 0);

  // Unreadable dates are no dates; only a missing Date means "now".
  ParseLines(model, {u"Date: yesterday", u"Last-Modified: soon"});
  EXPECT_EQ(model.Date(), 0);
  EXPECT_EQ(model.LastModified(), 0);

  const TDateTime before = Now();
  ParseLines(model, {u"Host: x"});
  const TDateTime after = Now();
  EXPECT_GE(model.Date(), before);
  EXPECT_LE(model.Date(), after);
  EXPECT_EQ(model.LastModified(), 0);
}

TEST(HTTPHeaderInfoTest, ParsesExpiresAsSecondsFromNowOrAsADate) {
  ScopedTimeZone zone("UTC0");
  struct Case {
    const char16_t* value;
    double secondsFromNow;  // used when date is 0
    TDateTime date;         // a fixed date, or 0 for none when secondsFromNow is NaN
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {u"60", 60, 0},
      {u"0", 0, 0},
      {u"+30", 30, 0},
      {u"-1", nan, 0},
      {u"-99999999999999999", nan, 0},
      {u"Thu, 18 Aug 2011 09:05:07 GMT", nan, At(2011, 8, 18, 9, 5, 7)},
      {u"0 60", nan, 0},  // neither a number nor a date
      {u"never", nan, 0},
      {u"", nan, 0},
  };
  for (const Case& c : cases) {
    TIdEntityHeaderInfo model;
    model.SetExpires(123);
    const TDateTime before = Now();
    ParseLines(model, {IdString(u"Expires: ") + c.value});
    const TDateTime after = Now();
    if (c.secondsFromNow == c.secondsFromNow) {
      EXPECT_GE(model.Expires(), before + c.secondsFromNow * kSecond - kSecond / 1000)
          << U8(c.value);
      EXPECT_LE(model.Expires(), after + c.secondsFromNow * kSecond + kSecond / 1000)
          << U8(c.value);
    } else {
      EXPECT_NEAR(model.Expires(), c.date, kSecond / 10) << U8(c.value);
    }
  }
}

TEST(HTTPHeaderInfoTest, ExpiresFarAwayIsHeldAtTheLastWritableDate) {
  ScopedTimeZone zone("UTC0");
  for (const char16_t* value : {u"9223372036854775807", u"315537897600000"}) {
    TIdResponseHeaderInfo model;
    ParseLines(model, {IdString(u"Expires: ") + value});
    EXPECT_NEAR(model.Expires(), At(9999, 12, 31, 23, 59, 59), kSecond / 10) << U8(value);
    model.BuildRawHeaders();
    EXPECT_EQ(model.RawHeaders().HeaderValue(u"Expires"), u"Fri, 31 Dec 9999 23:59:59 GMT");
  }
  // A year ahead is not touched.
  TIdEntityHeaderInfo model;
  const TDateTime before = Now();
  ParseLines(model, {u"Expires: 31536000"});
  EXPECT_GE(model.Expires(), before + 365 - kSecond);
  EXPECT_LE(model.Expires(), Now() + 365 + kSecond);
}

TEST(HTTPHeaderInfoTest, ParsingOverwritesEveryFieldItHandles) {
  TIdRequestHeaderInfo request;
  FillEntity(request);
  request.SetHost(u"old");
  request.SetMethodOverride(u"PUT");
  request.SetRange(u"bytes=1-2");
  request.SetUsername(u"kept");
  request.SetProxyConnection(u"kept");
  ParseLines(request, {u"Host: h"});
  EXPECT_EQ(request.CacheControl(), u"");
  EXPECT_EQ(request.Connection(), u"");
  EXPECT_EQ(request.ContentType(), u"");
  EXPECT_EQ(request.CharSet(), u"");  // no Content-Type empties the charset too
  EXPECT_EQ(request.ContentLength(), -1);
  EXPECT_EQ(request.ContentRangeUnits(), u"");
  EXPECT_EQ(request.ETag(), u"");
  EXPECT_EQ(request.Pragma(), u"");
  EXPECT_EQ(request.TransferEncoding(), u"");
  EXPECT_EQ(request.Accept(), u"");  // the default is replaced
  EXPECT_EQ(request.UserAgent(), u"");
  EXPECT_EQ(request.Host(), u"h");
  EXPECT_EQ(request.MethodOverride(), u"");
  EXPECT_EQ(request.Ranges().Count(), 0);
  EXPECT_EQ(request.Username(), u"kept");
  EXPECT_EQ(request.ProxyConnection(), u"kept");
}

TEST(HTTPHeaderInfoTest, ParsesRequestHeaders) {
  TIdRequestHeaderInfo request;
  ParseLines(request, {u"Accept: text/plain", u"Accept-Charset: utf-8", u"Accept-Encoding: gzip",
                       u"Accept-Language: et", u"Host: example.com:8080", u"From: a@b",
                       u"Referer: http://x/", u"User-Agent: curl/7", u"Range: bytes=0-99,200-",
                       u"X-HTTP-Method-Override: delete", u"Expect: 100-continue",
                       u"Proxy-Connection: keep-alive", u"Authorization: Basic eDp5"});
  EXPECT_EQ(request.Accept(), u"text/plain");
  EXPECT_EQ(request.AcceptCharSet(), u"utf-8");
  EXPECT_EQ(request.AcceptEncoding(), u"gzip");
  EXPECT_EQ(request.AcceptLanguage(), u"et");
  EXPECT_EQ(request.Host(), u"example.com:8080");
  EXPECT_EQ(request.From(), u"a@b");
  EXPECT_EQ(request.Referer(), u"http://x/");
  EXPECT_EQ(request.UserAgent(), u"curl/7");
  EXPECT_EQ(request.MethodOverride(), u"delete");
  ASSERT_EQ(request.Ranges().Count(), 2);
  EXPECT_EQ(request.Range(), u"bytes=0-99,200-");
  // Not read here: credentials and Proxy-Connection.
  EXPECT_EQ(request.ProxyConnection(), u"");
  EXPECT_EQ(request.Username(), u"");
  EXPECT_EQ(request.Password(), u"");
  EXPECT_EQ(request.Authentication(), nullptr);
}

TEST(HTTPHeaderInfoTest, ParsesResponseHeaders) {
  TIdResponseHeaderInfo response;
  response.WWWAuthenticate().Add(u"stale");
  ParseLines(response,
             {u"Location: /next", u"Server: quolen", u"Proxy-Connection: close",
              u"WWW-Authenticate: Basic realm=\"a\"", u"Accept-Ranges: bytes",
              u"www-authenticate: Digest realm=\"b\",", u"  nonce=\"n\"",
              u"Proxy-Authenticate: Basic realm=\"p\"", u"Content-Type: image/gif"});
  EXPECT_EQ(response.Location(), u"/next");
  EXPECT_EQ(response.Server(), u"quolen");
  EXPECT_EQ(response.ProxyConnection(), u"close");
  EXPECT_EQ(response.AcceptRanges(), u"bytes");
  EXPECT_EQ(response.WWWAuthenticate().Lines(),
            (Lines{u"Basic realm=\"a\"", u"Digest realm=\"b\", nonce=\"n\""}));
  EXPECT_EQ(response.ProxyAuthenticate().Lines(), (Lines{u"Basic realm=\"p\""}));
  EXPECT_EQ(response.ContentType(), u"image/gif");
  // A non-text type without a charset leaves the one from construction.
  EXPECT_EQ(response.CharSet(), u"ISO-8859-1");
}

// ---------------------------------------------------------------------------------------------
// Ranges

struct RangeNumbers {
  std::int64_t start, end, suffix;
  bool operator==(const RangeNumbers&) const = default;
};

std::vector<RangeNumbers> NumbersOf(const TIdEntityRanges& ranges) {
  std::vector<RangeNumbers> result;
  for (int i = 0; i < ranges.Count(); ++i) {
    const TIdEntityRange& r = ranges.Items(i);
    result.push_back({r.StartPos(), r.EndPos(), r.SuffixLength()});
  }
  return result;
}

TEST(HTTPHeaderInfoTest, RangesTextReadsUnitsAndRanges) {
  struct Case {
    const char16_t* text;
    const char16_t* units;
    std::vector<RangeNumbers> ranges;
    const char16_t* textBack;
  } const cases[] = {
      {u"bytes=0-99,200-", u"bytes", {{0, 99, -1}, {200, -1, -1}}, u"bytes=0-99,200-"},
      {u"bytes=-500", u"bytes", {{-1, -1, 500}}, u"bytes=-500"},
      {u"0-99", u"0-99", {}, u""},
      {u"", u"bytes", {}, u""},
      {u"  items = 1-2 , 3-4  ", u"items", {{1, 2, -1}, {3, 4, -1}}, u"items=1-2,3-4"},
      {u"=5-6", u"bytes", {{5, 6, -1}}, u"bytes=5-6"},
      {u"bytes=1-2,,3-4", u"bytes", {{1, 2, -1}, {3, 4, -1}}, u"bytes=1-2,3-4"},
      // The positions read as the port field does: 32 bits, hexadecimal prefixes allowed.
      {u"bytes=$10-0x20", u"bytes", {{16, 32, -1}}, u"bytes=16-32"},
      {u"bytes=0-2147483647", u"bytes", {{0, 2147483647, -1}}, u"bytes=0-2147483647"},
      {u"bytes=0-2147483648", u"bytes", {{0, -1, -1}}, u"bytes=0-"},
      {u"bytes=5-10 junk", u"bytes", {{5, 10, -1}}, u"bytes=5-10"},
      // The end is cut at its first blank, so a blank after "-" leaves no end.
      {u"bytes=5- 10", u"bytes", {{5, -1, -1}}, u"bytes=5-"},
      {u"bytes=a-b", u"bytes", {{-1, -1, -1}}, u""},
      {u"bytes=1-2=3", u"bytes", {{1, -1, -1}}, u"bytes=1-"},
      {u"bytes=--5", u"bytes", {{-1, -1, -5}}, u""},
      {u"bytes=-", u"bytes", {{-1, -1, -1}}, u""},
  };
  for (const Case& c : cases) {
    TIdEntityRanges ranges;
    ranges.Add().SetText(u"7-8");  // replaced
    ranges.SetText(c.text);
    EXPECT_EQ(ranges.Units(), c.units) << U8(c.text);
    EXPECT_EQ(NumbersOf(ranges), c.ranges) << U8(c.text);
    EXPECT_EQ(ranges.Text(), c.textBack) << U8(c.text);
    EXPECT_EQ(ranges.UpdateCount(), 0);
  }
}

TEST(HTTPHeaderInfoTest, RangeTextFromItsNumbers) {
  struct Case {
    RangeNumbers numbers;
    const char16_t* text;
  } const cases[] = {
      {{0, 99, -1}, u"0-99"},
      {{200, -1, -1}, u"200-"},
      {{-1, -1, 500}, u"-500"},
      {{-1, -1, 0}, u"-0"},
      {{-1, -1, -1}, u""},
      {{0, 9, 7}, u"0-9"},  // a start or an end wins over the suffix
      {{3, -1, 7}, u"3-"},
      {{5000000000, 6000000000, -1}, u"5000000000-6000000000"},
  };
  for (const Case& c : cases) {
    TIdEntityRange range;
    range.SetStartPos(c.numbers.start);
    range.SetEndPos(c.numbers.end);
    range.SetSuffixLength(c.numbers.suffix);
    EXPECT_EQ(range.Text(), c.text);
  }
  TIdEntityRange range;
  range.SetText(u"  ");
  EXPECT_EQ((RangeNumbers{range.StartPos(), range.EndPos(), range.SuffixLength()}),
            (RangeNumbers{-1, -1, -1}));
}

TEST(HTTPHeaderInfoTest, RangesListUnitsAndCopies) {
  TIdEntityRanges ranges;
  EXPECT_EQ(ranges.Units(), u"bytes");
  ranges.SetUnits(u"  items ");
  EXPECT_EQ(ranges.Units(), u"items");
  ranges.SetUnits(u" ");
  EXPECT_EQ(ranges.Units(), u"bytes");

  TIdEntityRange& first = ranges.Add();
  first.SetStartPos(1);
  ranges.Add().SetSuffixLength(5);
  for (int i = 0; i < 100; ++i) ranges.Add();
  EXPECT_EQ(first.StartPos(), 1);  // earlier references survive later additions
  EXPECT_EQ(ranges.Text(), u"bytes=1-,-5");  // ranges without text are left out
  EXPECT_THROW(ranges.Items(ranges.Count()), std::out_of_range);
  EXPECT_THROW(ranges.Delete(-1), std::out_of_range);
  ranges.Delete(0);
  EXPECT_EQ(ranges.Text(), u"bytes=-5");

  TIdEntityRanges copy;
  copy.SetText(u"x=9-");
  ranges.SetUnits(u"items");
  copy.Assign(ranges);
  EXPECT_EQ(copy.Units(), u"items");
  EXPECT_EQ(copy.Count(), ranges.Count());
  ranges.Items(0).SetSuffixLength(6);
  EXPECT_EQ(copy.Text(), u"items=-5");  // a copy, not shared items
  copy.Assign(copy);
  EXPECT_EQ(copy.Text(), u"items=-5");
}

// ---------------------------------------------------------------------------------------------
// Building

TEST(HTTPHeaderInfoTest, BuildsResponseLinesInOrder) {
  ScopedTimeZone zone("UTC0");
  TIdResponseHeaderInfo response;
  FillEntity(response);
  response.SetContentType(u"text/plain; format=flowed");
  response.SetCharSet(u"utf-8");
  response.SetDate(At(2011, 8, 18, 9, 5, 7));
  response.SetExpires(At(2011, 8, 19, 0, 0, 0));
  response.SetLastModified(At(2011, 8, 1, 0, 0, 0));  // written by the response writer, not here
  response.SetContentRangeUnits(u"");
  response.SetContentRangeStart(0);
  response.SetContentRangeEnd(9);
  response.SetContentRangeInstanceLength(100);
  response.SetAcceptRanges(u"bytes");
  response.SetLocation(u"/elsewhere");  // written by the response writer, not here
  response.WWWAuthenticate().Add(u"Basic realm=\"x\"");
  response.BuildRawHeaders();
  EXPECT_EQ(response.RawHeaders().Lines(),
            (Lines{u"Connection: close", u"Content-Version: 1", u"Content-Disposition: inline",
                   u"Content-Encoding: gzip", u"Content-Language: et",
                   u"Content-Type: text/plain; format=flowed; charset=utf-8",
                   u"Content-Length: 3", u"Cache-control: no-cache",
                   u"Date: Thu, 18 Aug 2011 09:05:07 GMT", u"ETag: \"e\"",
                   u"Expires: Fri, 19 Aug 2011 00:00:00 GMT", u"Pragma: no-cache",
                   u"Transfer-Encoding: chunked", u"X-A: 1", u"Content-Range: bytes 0-9/100",
                   u"Accept-Ranges: bytes"}));
}

TEST(HTTPHeaderInfoTest, BuildsContentRangeFromWhatIsSet) {
  struct Case {
    const char16_t* units;
    std::int64_t start, end, length;
    const char16_t* header;  // empty: no header
  } const cases[] = {
      {u"", 0, 9, 100, u"bytes 0-9/100"},
      {u"", -1, -1, 100, u"bytes */100"},
      {u"", 0, 9, -1, u"bytes 0-9/*"},
      {u"items", 5, 5, 6, u"items 5-5/6"},
      {u"", 3, -1, -1, u""},  // a start alone is no range
      {u"", -1, -1, -1, u""},
  };
  for (const Case& c : cases) {
    TIdResponseHeaderInfo response;
    response.SetContentRangeUnits(c.units);
    response.SetContentRangeStart(c.start);
    response.SetContentRangeEnd(c.end);
    response.SetContentRangeInstanceLength(c.length);
    response.BuildRawHeaders();
    EXPECT_EQ(response.RawHeaders().HeaderValue(u"Content-Range"), c.header) << U8(c.header);
  }
}

TEST(HTTPHeaderInfoTest, BuildsContentTypeWithOrWithoutCharset) {
  struct Case {
    const char16_t* contentType;
    const char16_t* charSet;
    const char16_t* header;
  } const cases[] = {
      {u"text/html", u"ISO-8859-1", u"text/html; charset=ISO-8859-1"},
      {u"text/html", u"", u"text/html"},
      {u"text/html; level=1", u"utf-8", u"text/html; level=1; charset=utf-8"},
      {u"", u"utf-8", u""},  // no type, no header
  };
  for (const Case& c : cases) {
    TIdEntityHeaderInfo model;
    model.SetContentType(c.contentType);
    model.SetCharSet(c.charSet);
    model.BuildRawHeaders();
    EXPECT_EQ(model.RawHeaders().HeaderValue(u"Content-Type"), c.header) << U8(c.contentType);
    EXPECT_EQ(model.RawHeaders().Count(), c.header[0] == 0 ? 0 : 1);
  }
}

TEST(HTTPHeaderInfoTest, BuildingThrowsTheOldLinesAwayAndAppendsCustomLinesAsTheyStand) {
  TIdEntityHeaderInfo model;
  model.RawHeaders().Add(u"Stale: 1");
  model.SetContentLength(3);
  model.CustomHeaders().Add(u"Content-Length: 5");
  model.CustomHeaders().Add(u"X-B: 2");
  model.BuildRawHeaders();
  EXPECT_EQ(model.RawHeaders().Lines(),
            (Lines{u"Content-Length: 3", u"Content-Length: 5", u"X-B: 2"}));
  // Nothing set: nothing written, not even a zero length.
  TIdEntityHeaderInfo empty;
  empty.RawHeaders().Add(u"Stale: 1");
  empty.BuildRawHeaders();
  EXPECT_EQ(empty.RawHeaders().Count(), 0);
  empty.SetContentLength(0);
  empty.BuildRawHeaders();
  EXPECT_EQ(empty.RawHeaders().Lines(), (Lines{u"Content-Length: 0"}));
}

TEST(HTTPHeaderInfoTest, BuildsRequestLines) {
  ScopedTimeZone zone("UTC0");
  TIdRequestHeaderInfo request;
  request.SetProxyConnection(u"keep-alive");
  request.SetHost(u"example.com");
  request.SetAcceptCharSet(u"utf-8");
  request.SetAcceptEncoding(u"gzip");
  request.SetAcceptLanguage(u"et");
  request.SetFrom(u"a@b");
  request.SetReferer(u"http://r/");
  request.SetRange(u"bytes=0-99,-5");
  request.SetLastModified(At(1994, 11, 6, 8, 49, 37));
  request.SetUsername(u"Aladdin");
  request.SetPassword(u"open sesame");
  request.SetBasicAuthentication(true);
  request.SetMethodOverride(u"PUT");
  request.SetContentLength(0);
  request.BuildRawHeaders();
  EXPECT_EQ(request.RawHeaders().Lines(),
            (Lines{u"Content-Length: 0", u"Proxy-Connection: keep-alive", u"Host: example.com",
                   u"Accept: text/html, */*", u"Accept-Charset: utf-8", u"Accept-Encoding: gzip",
                   u"Accept-Language: et", u"From: a@b", u"Referer: http://r/",
                   u"User-Agent: Mozilla/3.0 (compatible; Quolen Library)",
                   u"Range: bytes=0-99,-5", u"If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT",
                   u"Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==",
                   u"X-HTTP-Method-Override: PUT"}));
  // The Basic scheme object made for the credentials is kept and used from then on.
  ASSERT_NE(request.Authentication(), nullptr);
  request.SetUsername(u"other");
  request.BuildRawHeaders();
  EXPECT_EQ(request.RawHeaders().HeaderValue(u"Authorization"),
            u"Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
}

TEST(HTTPHeaderInfoTest, RequestUsesItsAuthenticationObjectWhenThereIsOne) {
  TIdRequestHeaderInfo request;
  auto basic = std::make_unique<TIdBasicAuthentication>();
  basic->SetUsername(u"x");
  basic->SetPassword(u"y");
  request.SetAuthentication(std::move(basic));
  request.SetUsername(u"ignored");
  request.BuildRawHeaders();
  EXPECT_EQ(request.RawHeaders().HeaderValue(u"Authorization"), u"Basic eDp5");

  // Without an object and without BasicAuthentication there is no Authorization header.
  TIdRequestHeaderInfo plain;
  plain.SetUsername(u"x");
  plain.BuildRawHeaders();
  EXPECT_EQ(plain.RawHeaders().IndexOfName(u"Authorization"), -1);
  EXPECT_EQ(plain.Authentication(), nullptr);
}

// Built lines read back into a fresh model give the same typed fields.
TEST(HTTPHeaderInfoTest, BuiltResponseParsesBackToTheSameFields) {
  ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  TIdResponseHeaderInfo sent;
  FillEntity(sent);
  sent.SetContentType(u"application/xml; q=1");
  sent.SetCharSet(u"utf-8");
  sent.SetDate(At(2020, 7, 1, 12, 0, 0));
  sent.SetExpires(At(2020, 12, 24, 18, 30, 15));
  sent.SetAcceptRanges(u"none");
  sent.BuildRawHeaders();

  TIdResponseHeaderInfo received;
  received.RawHeaders().Assign(sent.RawHeaders());
  received.ParseRawHeaders();
  EXPECT_EQ(received.CacheControl(), sent.CacheControl());
  EXPECT_EQ(received.Connection(), sent.Connection());
  EXPECT_EQ(received.ContentVersion(), sent.ContentVersion());
  EXPECT_EQ(received.ContentDisposition(), sent.ContentDisposition());
  EXPECT_EQ(received.ContentEncoding(), sent.ContentEncoding());
  EXPECT_EQ(received.ContentLanguage(), sent.ContentLanguage());
  EXPECT_EQ(received.ContentType(), u"application/xml; q=1");
  EXPECT_EQ(received.CharSet(), u"utf-8");
  EXPECT_EQ(received.ContentLength(), 3);
  EXPECT_EQ(received.ContentRangeUnits(), u"items");
  EXPECT_EQ(received.ContentRangeStart(), 1);
  EXPECT_EQ(received.ContentRangeEnd(), 2);
  EXPECT_EQ(received.ContentRangeInstanceLength(), 9);
  EXPECT_NEAR(received.Date(), sent.Date(), kSecond / 10);
  EXPECT_NEAR(received.Expires(), sent.Expires(), kSecond / 10);
  EXPECT_EQ(received.ETag(), sent.ETag());
  EXPECT_EQ(received.Pragma(), sent.Pragma());
  EXPECT_EQ(received.TransferEncoding(), sent.TransferEncoding());
  EXPECT_EQ(received.AcceptRanges(), u"none");
}

TEST(HTTPHeaderInfoTest, BuiltRequestParsesBackToTheSameFields) {
  TIdRequestHeaderInfo sent;
  sent.SetHost(u"h:1");
  sent.SetAccept(u"*/*");
  sent.SetAcceptCharSet(u"utf-8");
  sent.SetAcceptEncoding(u"br");
  sent.SetAcceptLanguage(u"en");
  sent.SetFrom(u"f");
  sent.SetReferer(u"r");
  sent.SetUserAgent(u"u");
  sent.SetRange(u"items=-3,4-");
  sent.SetMethodOverride(u"PATCH");
  sent.SetContentType(u"text/plain");
  sent.BuildRawHeaders();

  TIdRequestHeaderInfo received;
  received.RawHeaders().Assign(sent.RawHeaders());
  received.ParseRawHeaders();
  EXPECT_EQ(received.Host(), u"h:1");
  EXPECT_EQ(received.Accept(), u"*/*");
  EXPECT_EQ(received.AcceptCharSet(), u"utf-8");
  EXPECT_EQ(received.AcceptEncoding(), u"br");
  EXPECT_EQ(received.AcceptLanguage(), u"en");
  EXPECT_EQ(received.From(), u"f");
  EXPECT_EQ(received.Referer(), u"r");
  EXPECT_EQ(received.UserAgent(), u"u");
  EXPECT_EQ(received.Range(), u"items=-3,4-");
  EXPECT_EQ(received.MethodOverride(), u"PATCH");
  EXPECT_EQ(received.ContentType(), u"text/plain");
  EXPECT_EQ(received.CharSet(), u"ISO-8859-1");
}

// ---------------------------------------------------------------------------------------------
// Assignment

TEST(HTTPHeaderInfoTest, AssignCopiesTheEntityFields) {
  TIdEntityHeaderInfo source;
  FillEntity(source);
  TIdEntityHeaderInfo dest;
  dest.SetPragma(u"dest");
  dest.SetTransferEncoding(u"dest");
  dest.SetConnection(u"dest");
  dest.RawHeaders().SetFoldLength(50);
  dest.Assign(source);
  EXPECT_EQ(dest.RawHeaders().Lines(), source.RawHeaders().Lines());
  EXPECT_EQ(dest.RawHeaders().FoldLength(), 50);  // lines copied, settings kept
  EXPECT_EQ(dest.CacheControl(), u"no-cache");
  EXPECT_EQ(dest.CharSet(), u"utf-8");
  EXPECT_EQ(dest.ContentDisposition(), u"inline");
  EXPECT_EQ(dest.ContentEncoding(), u"gzip");
  EXPECT_EQ(dest.ContentLanguage(), u"et");
  EXPECT_EQ(dest.ContentType(), u"image/png");
  EXPECT_EQ(dest.ContentVersion(), u"1");
  EXPECT_EQ(dest.ContentLength(), 3);
  EXPECT_TRUE(dest.HasContentLength());
  EXPECT_EQ(dest.ContentRangeStart(), 1);
  EXPECT_EQ(dest.ContentRangeEnd(), 2);
  EXPECT_EQ(dest.ContentRangeInstanceLength(), 9);
  EXPECT_EQ(dest.ContentRangeUnits(), u"items");
  EXPECT_EQ(dest.Date(), 40000);
  EXPECT_EQ(dest.ETag(), u"\"e\"");
  EXPECT_EQ(dest.Expires(), 40001);
  EXPECT_EQ(dest.LastModified(), 40002);
  // Not among the copied fields.
  EXPECT_EQ(dest.Pragma(), u"dest");
  EXPECT_EQ(dest.TransferEncoding(), u"dest");
  EXPECT_EQ(dest.Connection(), u"dest");
  EXPECT_EQ(dest.CustomHeaders().Count(), 0);

  // A text type keeps the charset it was given, not the default of a text type.
  TIdEntityHeaderInfo text;
  text.SetContentType(u"text/plain");
  text.SetCharSet(u"");
  dest.Assign(text);
  EXPECT_EQ(dest.ContentType(), u"text/plain");
  EXPECT_EQ(dest.CharSet(), u"");
  dest.Assign(dest);
  EXPECT_EQ(dest.ContentType(), u"text/plain");
}

TEST(HTTPHeaderInfoTest, AssignBetweenRequestsCopiesTheRequestFields) {
  TIdRequestHeaderInfo source;
  FillEntity(source);
  source.SetAccept(u"a");
  source.SetAcceptCharSet(u"b");
  source.SetAcceptEncoding(u"c");
  source.SetAcceptLanguage(u"d");
  source.SetFrom(u"e");
  source.SetUsername(u"f");
  source.SetPassword(u"g");
  source.SetReferer(u"h");
  source.SetUserAgent(u"i");
  source.SetBasicAuthentication(true);
  source.SetRange(u"bytes=1-2");
  source.SetMethodOverride(u"PUT");
  source.SetHost(u"source-host");
  source.SetProxyConnection(u"source");

  TIdRequestHeaderInfo dest;
  dest.SetHost(u"dest-host");
  dest.Assign(source);
  EXPECT_EQ(dest.Accept(), u"a");
  EXPECT_EQ(dest.AcceptCharSet(), u"b");
  EXPECT_EQ(dest.AcceptEncoding(), u"c");
  EXPECT_EQ(dest.AcceptLanguage(), u"d");
  EXPECT_EQ(dest.From(), u"e");
  EXPECT_EQ(dest.Username(), u"f");
  EXPECT_EQ(dest.Password(), u"g");
  EXPECT_EQ(dest.Referer(), u"h");
  EXPECT_EQ(dest.UserAgent(), u"i");
  EXPECT_TRUE(dest.BasicAuthentication());
  EXPECT_EQ(dest.Range(), u"bytes=1-2");
  EXPECT_EQ(dest.MethodOverride(), u"PUT");
  EXPECT_EQ(dest.ContentLength(), 3);  // the entity part comes along
  EXPECT_EQ(dest.RawHeaders().Lines(), source.RawHeaders().Lines());
  EXPECT_EQ(dest.Host(), u"dest-host");
  EXPECT_EQ(dest.ProxyConnection(), u"");
  source.Ranges().Items(0).SetEndPos(5);
  EXPECT_EQ(dest.Range(), u"bytes=1-2");

  // Onto a response only the entity part goes.
  TIdResponseHeaderInfo response;
  response.Assign(source);
  EXPECT_EQ(response.ContentType(), u"image/png");
  EXPECT_EQ(response.ContentLength(), 3);
  EXPECT_EQ(response.Server(), u"");
  // And from a response onto a request likewise.
  TIdRequestHeaderInfo fromResponse;
  TIdResponseHeaderInfo responseSource;
  responseSource.SetETag(u"x");
  fromResponse.Assign(responseSource);
  EXPECT_EQ(fromResponse.ETag(), u"x");
  EXPECT_EQ(fromResponse.ContentType(), u"text/html");
  EXPECT_EQ(fromResponse.Accept(), u"text/html, */*");
}

TEST(HTTPHeaderInfoTest, ListSettersCopy) {
  TIdHeaderList lines(QuoteHTTP);
  lines.Add(u"X-C: 3");
  TIdResponseHeaderInfo response;
  response.SetCustomHeaders(lines);
  response.SetWWWAuthenticate(lines);
  response.SetProxyAuthenticate(lines);
  lines.Clear();
  EXPECT_EQ(response.CustomHeaders().Lines(), (Lines{u"X-C: 3"}));
  EXPECT_EQ(response.WWWAuthenticate().Lines(), (Lines{u"X-C: 3"}));
  EXPECT_EQ(response.ProxyAuthenticate().Lines(), (Lines{u"X-C: 3"}));

  TIdEntityRanges ranges;
  ranges.SetText(u"bytes=0-1");
  TIdRequestHeaderInfo request;
  request.SetRanges(ranges);
  ranges.Clear();
  EXPECT_EQ(request.Range(), u"bytes=0-1");
}

}  // namespace
}  // namespace quolen
