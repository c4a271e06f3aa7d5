/*
 * Checks what an HTTP response puts on the wire and what state it keeps, and how a request splits
 * its parameters, without a network. The byte tests build a response over an in-memory connection,
 * set it up as a handler would, write the header and then the content, and compare the collected
 * output with an exact text. Tests that look only at state pass a null connection, since nothing
 * is written. The file-serving tests add a temporary directory with real files. Order matters
 * throughout: a response takes one header only, so what a handler sets has to be in place before
 * it is written.
 */
#include "http/IdHTTPRequestInfo.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "../protocols/TempDirFixture.h"
#include "HTTPTestSupport.h"
#include "errors/IdException.h"
#include "errors/IdResourceStrings.h"
#include "protocols/IdDateTime.h"
#include "protocols/IdGlobalProtocols.h"

namespace quolen {
namespace {

// What the request loop does after the handler: the header when not yet written, then the
// content when some is left.
void WriteAsTheLoopDoes(TIdHTTPResponseInfo& response) {
  // A second WriteHeader throws, so a handler that has already sent the header must be passed over
  // here.
  if (!response.HeaderHasBeenWritten()) response.WriteHeader();
  // WriteContent with nothing to send makes up an HTML status page, as the 503 test below shows. A
  // response without text or stream must therefore not reach it, because its header has already
  // announced a length of 0.
  if (!response.ContentText().empty() || response.ContentStream() != nullptr)
    response.WriteContent();
}

TEST(HTTPStatusTable, EveryCodeSetsItsTextAnd404AlsoCloses) {
  struct Case {
    std::int32_t code;
    const char16_t* text;
  };
  // The last four rows are codes the table does not hold, 416 among them: the number is kept as
  // given and only the text falls back.
  const Case cases[] = {
      {100, u"Continue"},
      {200, u"OK"},
      {201, u"Created"},
      {202, u"Accepted"},
      {203, u"Non-authoritative Information"},
      {204, u"No Content"},
      {205, u"Reset Content"},
      {206, u"Partial Content"},
      {301, u"Moved Permanently"},
      {302, u"Moved Temporarily"},
      {303, u"See Other"},
      {304, u"Not Modified"},
      {305, u"Use Proxy"},
      {400, u"Bad Request"},
      {401, u"Unauthorized"},
      {403, u"Forbidden"},
      {404, u"Not Found"},
      {405, u"Method not allowed"},
      {406, u"Not Acceptable"},
      {407, u"Proxy Authentication Required"},
      {408, u"Request Timeout"},
      {409, u"Conflict"},
      {410, u"Gone"},
      {411, u"Length Required"},
      {412, u"Precondition Failed"},
      {413, u"Request Entity Too Long"},
      {414, u"Request-URI Too Long. 256 Chars max"},
      {415, u"Unsupported Media Type"},
      {417, u"Expectation Failed"},
      {500, u"Internal Server Error"},
      {501, u"Not Implemented"},
      {502, u"Bad Gateway"},
      {503, u"Service Unavailable"},
      {504, u"Gateway timeout"},
      {505, u"HTTP version not supported"},
      {299, u"Unknown Response Code"},
      {416, u"Unknown Response Code"},
      {0, u"Unknown Response Code"},
      {-1, u"Unknown Response Code"},
  };
  for (const Case& c : cases) {
    // A fresh response for each code, so that the close flag set by 404 cannot carry over to the
    // codes after it.
    TIdHTTPResponseInfo response(nullptr, nullptr);
    response.SetResponseNo(c.code);
    EXPECT_EQ(response.ResponseNo(), c.code);
    EXPECT_EQ(response.ResponseText(), c.text) << c.code;
    EXPECT_EQ(response.CloseConnection(), c.code == 404) << c.code;
    // For the other codes Connection stays empty, which is not the same as "keep-alive": no
    // Connection line is written for them.
    EXPECT_EQ(response.Connection(), c.code == 404 ? u"close" : u"") << c.code;
  }
}

TEST(HTTPResponse, StartsAsAPlainOKPage) {
  TIdHTTPResponseInfo response(nullptr, nullptr);
  EXPECT_EQ(response.ResponseNo(), 200);
  EXPECT_EQ(response.ResponseText(), u"OK");
  EXPECT_EQ(response.ContentType(), u"text/html");
  EXPECT_EQ(response.CharSet(), u"ISO-8859-1");
  EXPECT_EQ(response.ServerSoftware(), u"");
  // -1 stands for a length nobody has set; 0 is a real length, the one an empty body gets.
  EXPECT_EQ(response.ContentLength(), -1);
  EXPECT_FALSE(response.HasContentLength());
  EXPECT_TRUE(response.FreeContentStream());
  EXPECT_FALSE(response.CloseConnection());
  EXPECT_FALSE(response.HeaderHasBeenWritten());
  // A date of 0 means not set, and the expected heads further down have no line for it.
  EXPECT_EQ(response.Date(), 0);
  EXPECT_EQ(response.Expires(), 0);
  EXPECT_EQ(response.LastModified(), 0);
  EXPECT_EQ(response.ContentRangeStart(), -1);
  EXPECT_EQ(response.Cookies().Count(), 0);
  EXPECT_FALSE(response.RawHeaders().FoldLines());
  EXPECT_EQ(response.Session(), nullptr);

  // The flag is false already, yet setting it still fills Connection with "keep-alive": the setter
  // acts on the call, not on a change of value.
  response.SetCloseConnection(false);
  EXPECT_EQ(response.Connection(), u"keep-alive");
  response.SetCloseConnection(true);
  EXPECT_EQ(response.Connection(), u"close");
}

// The bytes a response writes, for what a handler set on it.
TEST(HTTPResponse, WritesItsStatusLineHeadersCookiesAndBody) {
  const TDateTime modified = EncodeDate(2020, 5, 17) + EncodeTime(10, 20, 30);
  // Built with the formatter instead of a literal, so the expected line does not depend on the
  // time zone of the machine running the test.
  const std::string modifiedLine = "Last-Modified: " + Utf8(FormatLocalAsHttpDate(modified));
  struct Case {
    const char* name;
    // Plays the part of the handler: it runs on a new response before anything is written.
    std::function<void(TIdHTTPResponseInfo&)> setUp;
    std::string expected;
  };
  const Case cases[] = {
      {"text", [](TIdHTTPResponseInfo& r) { r.SetContentText(u"abc"); },
       "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=ISO-8859-1\r\n"
       "Content-Length: 3\r\n\r\nabc"},
      {"text, closing",
       [](TIdHTTPResponseInfo& r) {
         r.SetContentText(u"abc");
         r.SetCloseConnection(true);
       },
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html; charset=ISO-8859-1\r\n"
       "Content-Length: 3\r\n\r\nabc"},
      {"latin-1 text", [](TIdHTTPResponseInfo& r) { r.SetContentText(u"\u00e9"); },
       "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=ISO-8859-1\r\n"
       "Content-Length: 1\r\n\r\n\xE9"},
      {"utf-8 text",
       [](TIdHTTPResponseInfo& r) {
         r.SetContentType(u"text/plain; charset=utf-8");
         // The length counts encoded bytes, not characters: this one character is C3 A9 in UTF-8,
         // so 2 is announced, where the Latin-1 case above announces 1.
         r.SetContentText(u"\u00e9");
       },
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Content-Length: 2\r\n\r\n\xC3\xA9"},
      {"unknown charset falls back to 8 bits",
       [](TIdHTTPResponseInfo& r) {
         r.SetContentType(u"text/plain; charset=x-nothing");
         // The header keeps the unknown name while the body goes out in 8 bits: U+00E9 becomes the
         // byte E9, U+0100 does not fit and becomes "?", which makes 2 bytes.
         r.SetContentText(u"\u00e9\u0100");
       },
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=x-nothing\r\n"
       "Content-Length: 2\r\n\r\n\xE9?"},
      {"no content", [](TIdHTTPResponseInfo&) {},
       "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=ISO-8859-1\r\n"
       "Content-Length: 0\r\n\r\n"},
      {"stream",
       [](TIdHTTPResponseInfo& r) {
         // Ownership passes to the response with the unique_ptr; the length of 3 comes from the
         // stream.
         r.SetContentStream(std::make_unique<TIdMemoryStream>(TIdByteArray{'h', 'i', '!'}));
       },
       "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=ISO-8859-1\r\n"
       "Content-Length: 3\r\n\r\nhi!"},
      {"not found", [](TIdHTTPResponseInfo& r) { r.SetResponseNo(404); },
       "HTTP/1.1 404 Not Found\r\nConnection: close\r\n"
       "Content-Type: text/html; charset=ISO-8859-1\r\nContent-Length: 0\r\n\r\n"},
      {"realm", [](TIdHTTPResponseInfo& r) { r.SetAuthRealm(u"x"); },
       "HTTP/1.1 401 Unauthorized\r\nContent-Type: text/html; charset=utf-8\r\n"
       "Content-Length: 49\r\nWWW-Authenticate: Basic realm=\"x\"\r\n\r\n"
       "<HTML><BODY><B>401 Unauthorized</B></BODY></HTML>"},
      {"realm with a body of its own",
       [](TIdHTTPResponseInfo& r) {
         // Setting a realm is enough for status 401 and the WWW-Authenticate line. A body set by
         // the handler is kept with its charset; without one, as in the case above, a 49-byte page
         // in utf-8 is sent instead.
         r.SetAuthRealm(u"x");
         r.SetContentText(u"who?");
       },
       "HTTP/1.1 401 Unauthorized\r\nContent-Type: text/html; charset=ISO-8859-1\r\n"
       "Content-Length: 4\r\nWWW-Authenticate: Basic realm=\"x\"\r\n\r\nwho?"},
      {"redirect", [](TIdHTTPResponseInfo& r) { r.Redirect(u"/x"); },
       "HTTP/1.1 302 Moved Temporarily\r\nContent-Type: text/html; charset=ISO-8859-1\r\n"
       "Content-Length: 0\r\nLocation: /x\r\n\r\n"},
      {"chunked keeps its own length",
       [](TIdHTTPResponseInfo& r) {
         // With chunked encoding no Content-Length line is written and the text goes out as it
         // stands, so the handler supplies the framing itself: size 5, the data, then the closing
         // chunk of size 0.
         r.SetTransferEncoding(u"chunked");
         r.SetContentText(u"5\r\nhello\r\n0\r\n\r\n");
       },
       "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=ISO-8859-1\r\n"
       "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
      {"length set by the handler",
       [](TIdHTTPResponseInfo& r) {
         // A length set by the handler wins over that of the text: 7 is announced although "abc"
         // has 3 bytes.
         r.SetContentLength(7);
         r.SetContentText(u"abc");
       },
       "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=ISO-8859-1\r\n"
       "Content-Length: 7\r\n\r\nabc"},
      {"header order",
       [modified](TIdHTTPResponseInfo& r) {
         // The calls are deliberately not in the order of the output: the position of a line is
         // fixed by the writer, with the custom headers between Cache-control and Accept-Ranges.
         r.SetServerSoftware(u"Quolen");
         r.SetLocation(u"/there");
         r.SetLastModified(modified);
         r.SetAuthRealm(u"r");
         r.SetAcceptRanges(u"bytes");
         r.SetCacheControl(u"no-cache");
         r.CustomHeaders().AddValue(u"X-One", u"1");
         r.SetContentText(u"x");
       },
       "HTTP/1.1 401 Unauthorized\r\nContent-Type: text/html; charset=ISO-8859-1\r\n"
       "Content-Length: 1\r\nCache-control: no-cache\r\nX-One: 1\r\nAccept-Ranges: bytes\r\n"
       "Server: Quolen\r\nLocation: /there\r\n" +
           modifiedLine + "\r\nWWW-Authenticate: Basic realm=\"r\"\r\n\r\nx"},
      {"a custom line of a later header's name takes its value in place",
       [](TIdHTTPResponseInfo& r) {
         // This line comes before X-Two, so "Server: Quolen" must appear there too, once, rather
         // than as a second line at the end.
         r.CustomHeaders().AddValue(u"Server", u"custom");
         r.CustomHeaders().AddValue(u"X-Two", u"2");
         r.SetServerSoftware(u"Quolen");
       },
       "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=ISO-8859-1\r\n"
       "Content-Length: 0\r\nServer: Quolen\r\nX-Two: 2\r\n\r\n"},
      {"cookies after the headers",
       [](TIdHTTPResponseInfo& r) {
         TIdCookieRFC2109* a = r.Cookies().Add();
         a->SetCookieName(u"a");
         a->SetValue(u"1");
         a->SetPath(u"/");
         // Add2 gives the other cookie kind, written as Set-Cookie2 with quoted value and version,
         // while Add gives a plain Set-Cookie line. Both pointers stay the collection's and are
         // not deleted here.
         TIdCookieRFC2965* b = r.Cookies().Add2();
         b->SetCookieName(u"b");
         b->SetValue(u"2");
         b->SetVersion(1);
       },
       "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=ISO-8859-1\r\n"
       "Content-Length: 0\r\nSet-Cookie: a=1; path=/\r\n"
       "Set-Cookie2: b=\"2\"; Version=\"1\"\r\n\r\n"},
      // Texts from the user cannot start headers of their own (CR and LF are stripped).
      {"line breaks in user texts",
       [](TIdHTTPResponseInfo& r) {
         // With the CR LF gone the two parts run together into the single header "X-A:
         // aSet-Cookie: evil=1".
         r.CustomHeaders().Add(u"X-A: a\r\nSet-Cookie: evil=1");
         r.Redirect(u"/x\r\nInjected: 1");
         r.SetServerSoftware(u"S\nX-B: b");
         // Has to follow Redirect, which brings the status text "Moved Temporarily" along with 302
         // and would replace this one.
         r.SetResponseText(u"Found\r\n\r\n<html>");
         r.SetETag(u"\"e\"\r\nX-C: c");
         TIdCookieRFC2109* c = r.Cookies().Add();
         c->SetCookieName(u"c");
         c->SetValue(u"v\r\nX-D: d");
       },
       "HTTP/1.1 302 Found<html>\r\nContent-Type: text/html; charset=ISO-8859-1\r\n"
       "Content-Length: 0\r\nETag: \"e\"X-C: c\r\nX-A: aSet-Cookie: evil=1\r\nServer: SX-B: b\r\n"
       "Location: /xInjected: 1\r\nSet-Cookie: c=vX-D: d\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the response, which holds a plain pointer to its connection, so that it is
    // destroyed after it.
    TMemoryConnection memory;
    TIdHTTPResponseInfo response(memory.Connection.get(), nullptr);
    c.setUp(response);
    WriteAsTheLoopDoes(response);
    EXPECT_EQ(memory.IO->Output(), c.expected);
    // The header block leaves in one send, a body in one more.
    const std::string& out = memory.IO->Output();
    // The first blank line ends the head, and 4 past it is where a body would begin. In the "no
    // content" case the output ends right there, so one send is expected; blank lines within a
    // chunked body do not matter, as find stops at the first.
    const bool hasBody = out.size() > out.find("\r\n\r\n") + 4;
    EXPECT_EQ(memory.IO->Sends(), hasBody ? 2 : 1);
    EXPECT_TRUE(response.HeaderHasBeenWritten());
    // Content is let go once written, so asking again would find none left to send.
    EXPECT_EQ(response.ContentText(), u"");
    EXPECT_EQ(response.ContentStream(), nullptr);
  }
}

// Every line of the head goes through the I/O handler's default encoding as WriteLn takes it
// (the line and its CR LF): ASCII writes "?" for what it cannot hold, the 8-bit encoding every
// unit below 256 as its byte, any other the whole line converted.
TEST(HTTPResponse, TheHeadIsInTheHandlersDefaultEncoding) {
  // Held for the whole test because the case table and the I/O handler take only the raw pointer;
  // the other encodings are shared ones that the test does not own.
  std::unique_ptr<IIdTextEncoding> utf16 = EncodingForCodePage(1200);
  ASSERT_NE(utf16, nullptr);
  struct TCase {
    const char* name;
    IIdTextEncoding* encoding;
  };
  const TCase cases[] = {{"ASCII", SharedEncoding(encASCII)},
                         {"8-bit", Get8BitEncoding()},
                         {"UTF-8", SharedEncoding(encUTF8)},
                         {"UTF-16LE", utf16.get()}};
  // The characters sit at the limits: U+007F is the last that ASCII holds, U+0080 the first it
  // does not, U+00FF the last of the 8-bit range and U+0416 beyond it. The empty last entry is the
  // blank line that ends the head.
  const std::vector<IdString> lines = {
      u"HTTP/1.1 200 \u00c9t\u00e9",    u"Content-Type: text/html", u"Content-Length: 0",
      u"X-A: \u00e9\u0416\u007f\u0080", u"Set-Cookie: n=\u00ff",    u""};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TMemoryConnection memory;
    memory.IO->SetDefStringEncoding(c.encoding);
    TIdHTTPResponseInfo response(memory.Connection.get(), nullptr);
    response.SetResponseText(u"\u00c9t\u00e9");
    // Without a charset the Content-Type line is the bare type, as in the expected lines.
    response.SetCharSet(IdString());
    response.CustomHeaders().Add(u"X-A: \u00e9\u0416\u007f\u0080");
    TIdCookieRFC2109* cookie = response.Cookies().Add();
    cookie->SetCookieName(u"n");
    cookie->SetValue(u"\u00ff");
    response.WriteHeader();
    std::string expected;
    for (const IdString& line : lines) {
      // The line break is converted together with its line: in UTF-16LE the CR LF alone takes four
      // bytes.
      const TIdByteArray bytes = TextToBytes(line + u"\r\n", c.encoding);
      expected.append(bytes.begin(), bytes.end());
    }
    EXPECT_EQ(memory.IO->Output(), expected);
    EXPECT_EQ(memory.IO->Sends(), 1);
  }
}

TEST(HTTPResponse, HeaderIsWrittenOnce) {
  TMemoryConnection memory;
  TIdHTTPResponseInfo response(memory.Connection.get(), nullptr);
  response.WriteHeader();
  const std::string first = memory.IO->Output();
  // Caught by hand rather than with EXPECT_THROW, because the message is checked as well.
  try {
    response.WriteHeader();
    FAIL() << "a second header was written";
  } catch (const EIdHTTPHeaderAlreadyWritten& e) {
    EXPECT_EQ(e.Message(), u"Header has already been written.");
  }
  // The refused call must leave no partial second header behind.
  EXPECT_EQ(memory.IO->Output(), first);
}

TEST(HTTPResponse, AFailedHeaderWriteDropsTheBufferAndCountsAsWritten) {
  TMemoryConnection memory;
  TIdHTTPResponseInfo response(memory.Connection.get(), nullptr);
  response.SetContentText(u"abc");
  // Makes the very first write fail, so that not one byte of the header gets out.
  memory.IO->FailAfter(0, EPIPE);
  EXPECT_THROW(response.WriteHeader(), EIdSocketError);
  // Because a failed header counts as written, the loop's check would not try a second one on the
  // broken connection.
  EXPECT_TRUE(response.HeaderHasBeenWritten());
  EXPECT_FALSE(memory.IO->WriteBufferingActive());
  EXPECT_EQ(memory.IO->Output(), "");
  // A buffer the caller opened stays the caller's: the header goes into it.
  TMemoryConnection buffered;
  TIdHTTPResponseInfo second(buffered.Connection.get(), nullptr);
  // With a buffer already open, WriteHeader must neither close nor flush it: the output stays
  // empty until the caller's own WriteBufferClose.
  buffered.IO->WriteBufferOpen();
  second.WriteHeader();
  EXPECT_TRUE(buffered.IO->WriteBufferingActive());
  EXPECT_EQ(buffered.IO->Output(), "");
  buffered.IO->WriteBufferClose();
  EXPECT_EQ(buffered.IO->Output(),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=ISO-8859-1\r\n"
            "Content-Length: 0\r\n\r\n");
}

TEST(HTTPResponse, WriteContentWithoutContentSendsAStatusLineItsLengthCovers) {
  TMemoryConnection memory;
  TIdHTTPResponseInfo response(memory.Connection.get(), nullptr);
  response.SetResponseNo(503);
  // The header has not been written yet, so WriteContent writes it first, with the length of the
  // page it is about to send.
  response.WriteContent();
  // The closing CR LF belongs to the body and is counted: 56 characters of markup and text plus 2
  // make a Content-Length of 58.
  const std::string body = "<HTML><BODY><B>503 Service Unavailable</B></BODY></HTML>\r\n";
  EXPECT_EQ(memory.IO->Output(),
            "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/html; charset=ISO-8859-1\r\n"
            "Content-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
}

TEST(HTTPResponse, ContentStreamIsFreedOnlyWhenItsOwn) {
  // Counts destructions through a reference, so the count can still be read after the stream is
  // gone.
  struct CountedStream : TIdMemoryStream {
    explicit CountedStream(int& freed) : Freed(freed) {}
    ~CountedStream() override { ++Freed; }
    int& Freed;
  };
  int freed = 0;
  CountedStream kept(freed);
  {
    TIdHTTPResponseInfo response(nullptr, nullptr);
    // Needed because the stream below lives on the stack: a response that freed it would delete an
    // object it does not own.
    response.SetFreeContentStream(false);
    response.SetContentStream(&kept);
    EXPECT_EQ(response.ContentStream(), &kept);
  }
  EXPECT_EQ(freed, 0);
  {
    TIdHTTPResponseInfo response(nullptr, nullptr);
    response.SetContentStream(std::make_unique<CountedStream>(freed));
    // Another stream in its place frees the first.
    response.SetContentStream(std::make_unique<CountedStream>(freed));
    EXPECT_EQ(freed, 1);
  }
  // One freed by the replacement, the other by the end of the response.
  EXPECT_EQ(freed, 2);
}

TEST(HTTPResponse, SettingCookiesCopiesEveryCookieInOrder) {
  TIdCookies given;
  TIdCookieRFC2109* a = given.Add();
  a->SetCookieName(u"a");
  a->SetValue(u"1");
  a->SetPath(u"/p");
  TIdCookieRFC2965* b = given.Add2();
  b->SetCookieName(u"b");
  b->SetValue(u"2");
  b->SetVersion(1);
  given.AddClientCookie(u"c=3");
  TIdHTTPResponseInfo response(nullptr, nullptr);
  // Already present before the copy; a count of 3 rather than 4 shows that SetCookies replaces
  // instead of adding.
  response.Cookies().Add()->SetCookieName(u"old");
  response.SetCookies(given);
  ASSERT_EQ(response.Cookies().Count(), 3);
  for (int i = 0; i < 3; ++i) {
    // Different objects with equal text: the response has copies, so its cookies do not depend on
    // how long the given collection lives.
    EXPECT_NE(response.Cookies().Items(i), given.Items(i));
    EXPECT_EQ(response.Cookies().Items(i)->CookieText(), given.Items(i)->CookieText());
  }
  // The copy keeps the class of the cookie, without which it would no longer be written as
  // Set-Cookie2.
  EXPECT_NE(dynamic_cast<TIdCookieRFC2965*>(response.Cookies().Items(1)), nullptr);
}

TEST(HTTPResponse, CloseSessionReplacesTheCookieAndEndsTheSession) {
  auto server = MakeComponent<TTestHTTPServer>();
  server->SetSessionState(true);
  TIdHTTPRequestInfo request;
  TIdHTTPResponseInfo response(nullptr, server.get());
  // Besides returning the session, this adds its cookie to the response and hands the same session
  // to the request.
  const TIdHTTPSessionPtr session = server->CreateSession(nullptr, &response, &request);
  ASSERT_NE(session, nullptr);
  ASSERT_EQ(response.Cookies().Count(), 1);
  // A cookie unrelated to the session, to show that CloseSession takes out only its own.
  TIdCookieRFC2109* other = response.Cookies().Add();
  other->SetCookieName(u"other");
  other->SetValue(u"1");

  response.CloseSession();
  EXPECT_EQ(response.Session(), nullptr);
  EXPECT_TRUE(session->Ended());
  EXPECT_EQ(server->SessionList()->GetSession(session->SessionID(), u""), nullptr);
  ASSERT_EQ(response.Cookies().Count(), 2);
  // The old session cookie stood first; with it removed this one moves up to index 0, and the
  // cookie with the empty value is appended after it.
  EXPECT_EQ(response.Cookies().Items(0)->CookieText(), u"other=1");
  EXPECT_EQ(response.Cookies().Items(1)->CookieText(), u"IDHTTPSESSIONID=");
  // The request's handle stays usable until the request ends.
  ASSERT_EQ(request.Session(), session);
  request.Session()->Content().push_back(u"still usable");
  EXPECT_EQ(session->Content().size(), 1u);
}

TEST(HTTPRequest, StartsEmpty) {
  TIdHTTPRequestInfo request;
  EXPECT_EQ(request.CommandType(), hcUnknown);
  EXPECT_EQ(request.ContentLength(), -1);
  EXPECT_EQ(request.Cookies().Count(), 0);
  EXPECT_TRUE(request.Params().empty());
  EXPECT_EQ(request.PostStream(), nullptr);
  EXPECT_EQ(request.Session(), nullptr);
  EXPECT_FALSE(request.AuthExists());
  EXPECT_EQ(request.Document(), u"");
  EXPECT_EQ(request.Version(), u"");
  EXPECT_EQ(request.Accept(), u"text/html, */*");
}

TEST(HTTPRequest, DecodeParamsSplitsAtAmpersandsAndDecodes) {
  struct Case {
    const char16_t* text;
    std::vector<IdString> params;
  };
  // An "&" ends a parameter, even an empty one, while text after the last "&" counts only when
  // there is some: "&" gives one empty entry, "&a" gives two, and a trailing "&" adds nothing.
  // Decoding follows the split, so %26 becomes an "&" inside a value, and the malformed escapes in
  // "%zz%4" are dropped.
  const Case cases[] = {
      {u"a=1&&b=x+y%21&", {u"a=1", u"", u"b=x y!"}},
      {u"", {}},
      {u"&", {u""}},
      {u"&a", {u"", u"a"}},
      {u"a=1&b=2", {u"a=1", u"b=2"}},
      {u"flag", {u"flag"}},
      {u"n=%C3%A9%2B%26", {u"n=\u00e9+&"}},
      {u"bad=%zz%4", {u"bad="}},
  };
  for (const Case& c : cases) {
    TIdHTTPRequestInfo request;
    // Must be gone afterwards: decoding replaces the list rather than adding to it.
    request.Params().push_back(u"left over");
    request.DecodeParams(c.text);
    EXPECT_EQ(request.Params(), c.params) << Utf8(c.text);
  }
}

TEST(HTTPCommandTypes, NamesDecodeWithoutRegardToCase) {
  EXPECT_EQ(HTTPCommandNames.size(), 8u);
  // The name that decodes to hcOPTION is "OPTIONS"; "OPTION" is not recognised, and neither is any
  // other unlisted text, the empty one included.
  const std::pair<const char16_t*, THTTPCommandType> cases[] = {
      {u"GET", hcGET},         {u"get", hcGET},       {u"HEAD", hcHEAD},
      {u"POST", hcPOST},       {u"DELETE", hcDELETE}, {u"PUT", hcPUT},
      {u"TRACE", hcTRACE},     {u"OPTIONS", hcOPTION}, {u"OPTION", hcUnknown},
      {u"BREW", hcUnknown},    {u"", hcUnknown},      {u"UNKNOWN", hcUnknown},
  };
  for (const auto& [text, type] : cases) EXPECT_EQ(DecodeCommandType(text), type) << Utf8(text);
}

class HTTPServeFileTest : public TTempDirTest {
 protected:
  std::string MakeFile(const char* name, const std::string& content) {
    const std::string path = Path(name);
    // Binary mode keeps the bytes and the length exact. The temporary stream closes at the end of
    // the statement, so the file is complete before it is served.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
};

TEST_F(HTTPServeFileTest, ServeFileSendsTypeLengthDispositionAndTheBytes) {
  const std::string path = MakeFile("page.txt", "file body\n");
  auto server = MakeComponent<TTestHTTPServer>();
  server->MIMETable()->AddMimeType(u".txt", u"text/plain", false);
  TMemoryConnection memory;
  TIdContext context(memory.Connection.get(), nullptr);
  // The connection belongs to the TMemoryConnection; a context that owned it too would free it a
  // second time.
  context.SetOwnsConnection(false);
  TIdHTTPResponseInfo response(memory.Connection.get(), server.get());
  // Clears the default text/html, so that the type is looked up by the file's extension in the
  // server's MIME table.
  response.SetContentType(IdString());
  EXPECT_EQ(response.ServeFile(&context, Name(path)), 10);
  EXPECT_EQ(memory.IO->Output(),
            "HTTP/1.1 200 OK\r\nContent-Disposition: attachment; filename=\"page.txt\"\r\n"
            "Content-Type: text/plain; charset=ISO-8859-1\r\nContent-Length: 10\r\n\r\n"
            "file body\n");
}

TEST_F(HTTPServeFileTest, SmartServeFileAnswers304ForTheFilesOwnTime) {
  const std::string path = MakeFile("a.html", "<p>hi</p>");
  // Read back from the file, so the cases are relative to the time that SmartServeFile itself will
  // compare.
  const TDateTime fileTime = FileModifiedTime(Name(path));
  ASSERT_NE(fileTime, 0);
  struct Case {
    const char* name;
    TDateTime asked;  // 0: no If-Modified-Since
    bool notModified;
  };
  // A TDateTime counts days, so 1/86400 is one second and 1/24 one hour. The file counts as
  // unmodified when its time is not later than the one asked for, equality included, even though
  // an HTTP date carries whole seconds only.
  const Case cases[] = {
      {"same time", fileTime, true},
      {"a second later", fileTime + 1.0 / 86400.0, true},
      {"an hour older", fileTime - 1.0 / 24.0, false},
      {"no header", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TMemoryConnection memory;
    TIdContext context(memory.Connection.get(), nullptr);
    context.SetOwnsConnection(false);
    TIdHTTPRequestInfo request;
    if (c.asked != 0)
      request.RawHeaders().AddValue(u"If-Modified-Since", FormatLocalAsHttpDate(c.asked));
    TIdHTTPResponseInfo response(memory.Connection.get(), nullptr);
    const std::int64_t sent = response.SmartServeFile(&context, &request, Name(path));
    if (c.notModified) {
      // For a 304 SmartServeFile only sets the status and sends nothing; the header is left to the
      // request loop, whose step is played below.
      EXPECT_EQ(sent, 0);
      EXPECT_EQ(response.ResponseNo(), 304);
      EXPECT_EQ(memory.IO->Output(), "");
      WriteAsTheLoopDoes(response);
      EXPECT_EQ(memory.IO->Output(),
                "HTTP/1.1 304 Not Modified\r\nContent-Type: text/html; charset=ISO-8859-1\r\n"
                "Content-Length: 0\r\n\r\n");
    } else {
      EXPECT_EQ(sent, 9);
      EXPECT_EQ(response.ResponseNo(), 200);
      EXPECT_NE(memory.IO->Output().find("\r\nLast-Modified: " +
                                         Utf8(FormatLocalAsHttpDate(fileTime)) + "\r\n"),
                std::string::npos);
      // The blank line in front of the nine bytes shows that they are the entire body, not just
      // its tail.
      EXPECT_TRUE(memory.IO->Output().ends_with("\r\n\r\n<p>hi</p>"));
    }
  }
}

}  // namespace
}  // namespace quolen
