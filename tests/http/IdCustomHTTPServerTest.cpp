// The request loop: one table of raw requests with their exact replies and the connection's
// fate, run in memory (split at every byte, and failing at every operation) and over loopback
// on both address families; then the loop's parts with handlers that record what they see.
#include "http/IdCustomHTTPServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "../net/IdNetTestSupport.h"
#include "../net/server/IdThreadTestSupport.h"
#include "HTTPTestSupport.h"
#include "errors/IdException.h"
#include "errors/IdResourceStrings.h"
#include "net/io/IdIOHandlerSocket.h"
#include "net/stack/IdStack.h"
#include "protocols/IdStream.h"
#include "protocols/IdTextEncoding.h"

namespace quolen {
namespace {

// ---------------------------------------------------------------------------------------------
// The table

// The reply body names what the loop made of the request: method, document, parameters and
// body. "/boom" fails.
// "/bye" answers with "Connection: close" in its head, without the response's flag.
void EchoHandler(TIdContext*, TIdHTTPRequestInfo* request, TIdHTTPResponseInfo* response) {
  // The error leaves the handler before any content is set, so the loop builds the 500 reply from
  // the message alone. The table therefore expects the body "it went boom" without the line end
  // that the echoed bodies carry.
  if (request->Document() == u"/boom") EIdException::Toss(u"it went boom");
  // Only the reply's header asks for the close here. The request keeps its normal echo body, so
  // the same path can show a server that would otherwise keep the connection giving it up because
  // of the reply.
  if (request->Document() == u"/bye") response->SetConnection(u"close");
  // The pieces are joined with single blanks in the order the loop stored them, form fields before
  // the query. "POST /f?y=1" with the form body "x=%41" gives "POST /f x=A y=1".
  IdString body = request->Command() + u" " + request->Document();
  for (const IdString& param : request->Params()) body += u" " + param;
  // A null stream and an empty stream give different bodies, and the table relies on that. A POST
  // without a length echoes "POST /p", one with "Content-Length: 0" echoes "POST /z []". A form
  // body that was turned into parameters leaves no stream and so no brackets. The 8-bit encoding
  // maps each body byte to one character, so nothing is lost or merged on the way back.
  if (request->PostStream() != nullptr)
    body += u" [" + ReadTextFromStream(*request->PostStream(), -1, Get8BitEncoding()) + u"]";
  response->SetContentText(body + u"\r\n");
}

// Builds the exact bytes of a normal reply, since the tests compare whole outputs and not single
// headers. A change in the order or wording of the headers the server writes must be made here
// too. The version is HTTP/1.1 whatever the request used, and the length is counted in bytes: "GET
// /\r\n" gives "Content-Length: 7".
std::string Reply(const std::string& body, const char* connection = "close",
                  const char* status = "200 OK") {
  return std::string("HTTP/1.1 ") + status + "\r\nConnection: " + connection +
         "\r\nContent-Type: text/html; charset=ISO-8859-1\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A refusal differs from a reply in two ways the tests depend on: it has no body, and it closes
// the connection even on a server that keeps connections. The caller passes number and reason
// together, as in "411 Length Required".
std::string Refusal(const char* status) {
  return std::string("HTTP/1.1 ") + status +
         "\r\nConnection: close\r\nContent-Type: text/html; charset=ISO-8859-1\r\n"
         "Content-Length: 0\r\n\r\n";
}

// NoReply speaks of the last request only. On a kept connection the replies to the requests before
// it still belong to the expected output. KeptOpen is checked differently by the two runners: in
// memory by the read that finds no further request, over loopback by one more request that must be
// answered.
enum class TFate { Closed, KeptOpen, NoReply };

// How a server that keeps connections decides it: the described rule (KeepAlive and a literal
// "Connection: Keep-alive"), or RFC 9112's without a limit, with at most kLimitedRequests per
// connection, or closing a connection idle for kIdleMs.
enum class TPersistence { Described, RFC9112, Limited, Idle };
// With two, a row of three pipelined requests shows both sides of the limit: the first reply says
// keep-alive, the second says close, and the third request gets nothing.
constexpr std::int32_t kLimitedRequests = 2;
// Long enough for a client on loopback to be served and short enough to wait out in a test,
// because the idle rows over loopback really let this time pass before the server closes.
constexpr std::int32_t kIdleMs = 200;

// One row of the table. The rows are written as positional aggregates, so the order of these
// fields is part of the table: a field inserted in the middle shifts the values of every row. The
// fields with defaults stand last, which lets most rows leave them out.
struct LoopCase {
  std::string name;
  bool keepAlive;
  // Sent one after the other; each later one only once the client has received `waitFor`
  // bytes of the reply (a body held back for 100 Continue).
  std::vector<std::string> segments;
  // Only the loopback runner looks at this, and only before the second and later segments. Zero
  // means the next segment follows at once. The one row that uses it waits for the 25 bytes of the
  // interim reply.
  std::size_t waitFor;
  // The client ends its sending side after the last segment.
  bool clientCloses;
  // Everything the client receives on the connection, interim replies and the replies to several
  // requests joined together. It is compared as a whole, so it must be empty where no reply at all
  // is due.
  std::string expected;
  TFate fate;
  // False where the cut changes the reply (when the body arrives decides whether 100 Continue
  // is due); such a case runs in memory in one piece only.
  bool anySplit = true;
  // The server reads framing strictly (StrictFraming; KeepAlive does so anyway).
  bool strictFraming = false;
  // With keepAlive: a server that keeps connections by RFC 9112, with or without a limit.
  TPersistence persistence = TPersistence::Described;
};

// Takes the row by value and hands back the changed copy, so that a row can be wrapped in place
// within the table without naming the defaulted fields before strictFraming.
LoopCase Strict(LoopCase c) {
  c.strictFraming = true;
  return c;
}

// A case for a server that keeps connections by RFC 9112 (the given kind of it).
LoopCase Kept(TPersistence persistence, LoopCase c) {
  // Overrides whatever the wrapped row says, which is why those rows can carry false in that
  // position. Without it the persistence would have no effect, because the choice of server looks
  // at keepAlive first.
  c.keepAlive = true;
  c.persistence = persistence;
  return c;
}

// A count of zero or less gives an empty string, so a request built with it simply has no such
// header lines.
std::string Repeat(const std::string& text, int times) {
  std::string result;
  for (int i = 0; i < times; ++i) result += text;
  return result;
}

// Also used for its size: the row with a held-back body waits for exactly this many bytes before
// it sends the body.
const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// A request whose framing the described reading takes one way and the strict reading
// another; each becomes three cases of the table: read leniently, read strictly by the
// setting, and read strictly because the server keeps connections.
struct TFramingCase {
  // The name is joined to a prefix for each of the three cases made from it, so that a failure
  // tells which reading went wrong.
  const char* name;
  std::string request;
  // A complete expected reply, refusals included. Lenient does not mean accepted: a length that
  // cannot be read, followed by bytes after the head, is still refused with 411.
  std::string lenient;
  std::string strict;
};

// The request pieces below are built from one another. Objects of one source file are initialised
// from top to bottom, so kPost must stay above kChunked. The tables that use them are built inside
// functions on first use, after all of these exist.
const std::string kPost = "POST /f HTTP/1.1\r\nHost: a\r\n";
const std::string kChunked = kPost + "Transfer-Encoding: chunked\r\n\r\n";
// The chunked form of the body "hello": one chunk of five bytes, the zero chunk and the empty line
// that ends the trailers.
const std::string kHello = "5\r\nhello\r\n0\r\n\r\n";
const std::string kGetHead = "GET /f HTTP/1.1\r\nHost: a\r\n";
// Made with a count because a string literal converted to std::string stops at its first NUL: "\0"
// would give an empty string, and the rows with a NUL in a header would test nothing.
const std::string kNul(1, '\0');

// Returns fresh rows on each call. The table calls it once and turns every row into three cases,
// so a row added here is run leniently, strictly and on a keeping server, in memory at every split
// and over loopback.
std::vector<TFramingCase> FramingCases() {
  const std::string bad = Refusal("400 Bad Request");
  // Some rows depend on small numbers. 9223372036854775808 is 2 to the power 63, one more than a
  // signed 64-bit number holds. With lengths 3 and then 5 the lenient reading takes the first and
  // echoes "[hel]". The size "5x" is no number to the lenient reading, which ends the body there
  // and echoes "[]". Lengths that are unreadable pass as no length when nothing follows the head,
  // and give 411 when "hello" does.
  return {
      {"a length of -1", kPost + "Content-Length: -1\r\n\r\n", Reply("POST /f\r\n"), bad},
      {"a length in exponent form", kPost + "Content-Length: 1e3\r\n\r\n", Reply("POST /f\r\n"),
       bad},
      {"a hexadecimal length", kPost + "Content-Length: 0x10\r\n\r\n", Reply("POST /f\r\n"), bad},
      {"a length beyond 64 bits", kPost + "Content-Length: 9223372036854775808\r\n\r\n",
       Reply("POST /f\r\n"), bad},
      {"a length with a plus sign", kPost + "Content-Length: +5\r\n\r\nhello",
       Reply("POST /f [hello]\r\n"), bad},
      // No number, so no length: the bytes after the head are a body nobody announced.
      {"a list of equal lengths", kPost + "Content-Length: 5, 5\r\n\r\nhello",
       Refusal("411 Length Required"), bad},
      {"a length folded onto two lines", kPost + "Content-Length: 2\r\n 2\r\n\r\nok",
       Refusal("411 Length Required"), bad},
      {"two equal lengths", kPost + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello",
       Reply("POST /f [hello]\r\n"), bad},
      {"two different lengths: the first counts",
       kPost + "Content-Length: 3\r\nContent-Length: 5\r\n\r\nhello", Reply("POST /f [hel]\r\n"),
       bad},
      {"a length with leading zeros and blanks", kPost + "Content-Length:  005 \r\n\r\nhello",
       Reply("POST /f [hello]\r\n"), Reply("POST /f [hello]\r\n")},
      {"a blank before the colon of a length", kPost + "Content-Length : 5\r\n\r\nhello",
       Refusal("411 Length Required"), bad},
      {"a blank before the colon of the coding",
       kPost + "Transfer-Encoding : chunked\r\n\r\n" + kHello, Refusal("411 Length Required"), bad},
      {"a chunk size with more than digits", kChunked + "5x\r\nhello\r\n0\r\n\r\n",
       Reply("POST /f []\r\n"), bad},
      {"a chunk size after a blank", kChunked + " 5\r\nhello\r\n0\r\n\r\n",
       Reply("POST /f [hello]\r\n"), bad},
      {"a chunk size, blanks and an extension", kChunked + "5 \t;a=b\r\nhello\r\n0\r\n\r\n",
       Reply("POST /f [hello]\r\n"), Reply("POST /f [hello]\r\n")},
      {"a bare CR in a chunk extension", kChunked + "5;a\rb\r\nhello\r\n0\r\n\r\n",
       Reply("POST /f [hello]\r\n"), bad},
      {"chunk data without its line end", kChunked + "5\r\nhelloXY\r\n0\r\n\r\n",
       Reply("POST /f [hello]\r\n"), bad},
      {"chunk data ended by a line feed alone", kChunked + "5\nhello\n0\n\n",
       Reply("POST /f [hello]\r\n"), Reply("POST /f [hello]\r\n")},
      {"a trailer line that is no header line", kChunked + "0\r\nGET /x HTTP/1.1\r\n\r\n",
       Reply("POST /f []\r\n"), bad},
      {"a trailer header", kChunked + "0\r\nX-T: 1\r\n\r\n", Reply("POST /f []\r\n"),
       Reply("POST /f []\r\n")},
      {"chunked, then identity", kPost + "Transfer-Encoding: chunked, identity\r\n\r\n" + kHello,
       Reply("POST /f [hello]\r\n"), bad},
      {"a coding before chunked", kPost + "Transfer-Encoding: gzip, chunked\r\n\r\n" + kHello,
       Reply("POST /f [hello]\r\n"), Refusal("501 Not Implemented")},
      {"an unknown coding before chunked, on its own line",
       kPost + "Transfer-Encoding: x-mine\r\nTransfer-Encoding: chunked\r\n\r\n" + kHello,
       Refusal("400 Bad Request"), Refusal("501 Not Implemented")},
      {"chunked twice", kPost + "Transfer-Encoding: chunked, chunked\r\n\r\n" + kHello,
       Reply("POST /f [hello]\r\n"), bad},
      {"chunked in capitals, with empty list elements",
       kPost + "Transfer-Encoding: , Chunked ,\r\n\r\n" + kHello, Reply("POST /f [hello]\r\n"),
       Reply("POST /f [hello]\r\n")},
      {"identity alone", kPost + "Transfer-Encoding: identity\r\n\r\n", Reply("POST /f\r\n"), bad},
      {"an empty coding beside a length",
       kPost + "Transfer-Encoding:\r\nContent-Length: 2\r\n\r\nok", Reply("POST /f [ok]\r\n"), bad},
      {"chunked beside a length",
       kPost + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n" + kHello,
       Reply("POST /f [hello]\r\n"), bad},
      {"chunked in HTTP/1.0", "POST /f HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" + kHello,
       Reply("POST /f [hello]\r\n"), bad},
      {"NUL in a header name", kGetHead + "X-A" + kNul + "b: 1\r\n\r\n", Reply("GET /f\r\n"), bad},
      // A value may carry any byte but the line ends (a test server shows what it was sent).
      {"NUL in a header value", kGetHead + "X-A: 1" + kNul + "2\r\n\r\n", Reply("GET /f\r\n"),
       Reply("GET /f\r\n")},
      {"a bare CR in a header value", kGetHead + "X-A: 1\r2\r\n\r\n", Reply("GET /f\r\n"), bad},
      {"a header line without a colon", kGetHead + "Junk\r\n\r\n", Reply("GET /f\r\n"), bad},
      {"an empty header name", kGetHead + ": v\r\n\r\n", Reply("GET /f\r\n"), bad},
      {"a continuation line first", "GET /f HTTP/1.1\r\n X: 1\r\nHost: a\r\n\r\n",
       Reply("GET /f\r\n"), bad},
      {"a folded header", kGetHead + "X-A: 1\r\n\t2\r\n\r\n", Reply("GET /f\r\n"),
       Reply("GET /f\r\n")},
  };
}

// Hands out the one shared table: the handwritten rows first, then the cases made from the framing
// rows. It is built on the first call and returned by reference, so the tests that walk it can
// keep references to its rows.
const std::vector<LoopCase>& LoopCases() {
  // The rows sit close to the limits they test. A server with the default of 1024 header lines
  // accepts 1025 and drops the connection at 1026. The chunk size 1A is 26, the length of the
  // alphabet sent. A length of 99 on the RFC 9112 servers passes their limit of 50 and gives 413.
  // With a single blank in the request line the document stays empty, so "GET /" echoes "GET " and
  // nothing behind it.
  static const std::vector<LoopCase> table = {
      {"GET with Host", false, {"GET / HTTP/1.1\r\nHost: a\r\n\r\n"}, 0, false,
       Reply("GET /\r\n"), TFate::Closed},
      {"HEAD gets the body too", false, {"HEAD /h HTTP/1.1\r\nHost: a\r\n\r\n"}, 0, false,
       Reply("HEAD /h\r\n"), TFate::Closed},
      {"1.0 without Host", false, {"GET /x HTTP/1.0\r\n\r\n"}, 0, false, Reply("GET /x\r\n"),
       TFate::Closed},
      {"1.1 without Host", false, {"GET / HTTP/1.1\r\n\r\n"}, 0, false,
       Refusal("400 Bad Request"), TFate::Closed},
      {"2.0 without Host", false, {"GET / HTTP/2.0\r\n\r\n"}, 0, false,
       Refusal("400 Bad Request"), TFate::Closed},
      {"empty Host", false, {"GET / HTTP/1.1\r\nHost:\r\n\r\n"}, 0, false,
       Refusal("400 Bad Request"), TFate::Closed},
      {"one space: no version checks", false, {"GET /\r\n\r\n"}, 0, false, Reply("GET \r\n"),
       TFate::Closed},
      {"blank in the target", false, {"GET /a b HTTP/1.1\r\nHost: a\r\n\r\n"}, 0, false,
       Reply("GET /a b\r\n"), TFate::Closed},
      {"escaped UTF-8 target", false, {"GET /%C3%A9 HTTP/1.0\r\n\r\n"}, 0, false,
       Reply("GET /\xE9\r\n"), TFate::Closed},
      // Each byte above 127 reads as "?", and the first "?" starts the query.
      {"raw bytes above 127 read as ASCII", false, {"GET /\xC3\xA9 HTTP/1.0\r\n\r\n"}, 0, false,
       Reply("GET / ?\r\n"), TFate::Closed},
      {"lower-case method", false, {"get /l HTTP/1.0\r\n\r\n"}, 0, false, Reply("GET /l\r\n"),
       TFate::Closed},
      {"one word", false, {"GET\r\n"}, 0, false, "", TFate::NoReply},
      {"empty request line", false, {"\r\nGET / HTTP/1.0\r\n\r\n"}, 0, false, "",
       TFate::NoReply},
      {"other method without handler", false, {"BREW / HTTP/1.0\r\n\r\n"}, 0, false,
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html; charset=ISO-8859-1\r\n"
       "Content-Length: 0\r\n\r\n",
       TFate::Closed},
      {"method override", false,
       {"POST / HTTP/1.0\r\nX-HTTP-Method-Override: delete\r\n\r\n"}, 0, false,
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html; charset=ISO-8859-1\r\n"
       "Content-Length: 0\r\n\r\n",
       TFate::Closed},
      {"query parameters", false, {"GET /p?a=1&b=2 HTTP/1.0\r\n\r\n"}, 0, false,
       Reply("GET /p a=1 b=2\r\n"), TFate::Closed},
      {"form and query", false,
       {"POST /f?y=1 HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: 5\r\n\r\nx=%41"},
       0, false, Reply("POST /f x=A y=1\r\n"), TFate::Closed},
      {"body by length", false,
       {"POST /b HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\nbody"}, 0, false,
       Reply("POST /b [body]\r\n"), TFate::Closed},
      {"zero length", false, {"POST /z HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n"}, 0,
       false, Reply("POST /z []\r\n"), TFate::Closed},
      {"body shorter than its length, then the client closes", false,
       {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nshort"}, 0, true, "",
       TFate::NoReply},
      // A client that ends its sending after a whole request still gets the reply.
      {"the client ends its sending after a request without a body", false,
       {"GET /h HTTP/1.0\r\n\r\n"}, 0, true, Reply("GET /h\r\n"), TFate::Closed},
      {"the client ends its sending after a 1.1 request", false,
       {"GET /h HTTP/1.1\r\nHost: a\r\n\r\n"}, 0, true, Reply("GET /h\r\n"), TFate::Closed},
      {"the client ends its sending after a body by length", false,
       {"POST /h HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\nbody"}, 0, true,
       Reply("POST /h [body]\r\n"), TFate::Closed},
      {"the client ends its sending after a chunked body", false,
       {"POST /h HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5\r\nhello\r\n0\r\n\r\n"},
       0, true, Reply("POST /h [hello]\r\n"), TFate::Closed},
      {"a terabyte claimed, ten bytes sent", false,
       {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1099511627776\r\n\r\n0123456789"}, 0,
       true, "", TFate::NoReply},
      {"chunked", false,
       {"POST /c HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5\r\nhello\r\n0\r\n\r\n"},
       0, false, Reply("POST /c [hello]\r\n"), TFate::Closed},
      {"chunks with extensions and trailers", false,
       {"POST /c HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5;ext=1\r\nhello\r\n 1A ; x\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\nX-Trailer: t\r\n"
        "Another: u\r\n\r\n"},
       0, false, Reply("POST /c [helloabcdefghijklmnopqrstuvwxyz]\r\n"), TFate::Closed},
      {"chunked wins over a length", false,
       {"POST /c HTTP/1.1\r\nHost: a\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n"
        "\r\n2\r\nok\r\n0\r\n\r\n"},
       0, false, Reply("POST /c [ok]\r\n"), TFate::Closed},
      {"a chunk size that is no number ends the body", false,
       {"POST /c HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n\r\n"}, 0,
       false, Reply("POST /c []\r\n"), TFate::Closed},
      {"chunk size 80000000", false,
       {"POST /c HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n80000000\r\nabc"}, 0,
       false, Refusal("400 Bad Request"), TFate::Closed},
      {"chunk size of nine digits", false,
       {"POST /c HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n123456789\r\nabc"},
       0, false, Refusal("400 Bad Request"), TFate::Closed},
      {"chunk size FFFFFFFFFFFFFFFF", false,
       {"POST /c HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
        "FFFFFFFFFFFFFFFF\r\nabc"},
       0, false, Refusal("400 Bad Request"), TFate::Closed},
      {"leading zeros are no digits too many", false,
       {"POST /c HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
        "000000002\r\nok\r\n0\r\n\r\n"},
       0, false, Reply("POST /c [ok]\r\n"), TFate::Closed},
      {"unknown transfer coding", false,
       {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\nxyz"}, 0, false,
       Refusal("400 Bad Request"), TFate::Closed},
      {"identity coding is no coding", false,
       {"GET /i HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: Identity\r\n\r\n"}, 0, false,
       Reply("GET /i\r\n"), TFate::Closed},
      {"pipelined request without a length", false,
       {"GET / HTTP/1.1\r\nHost: a\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n"}, 0, false,
       Refusal("411 Length Required"), TFate::Closed},
      {"expect 100-continue", false,
       {"POST /e HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n",
        "abc"},
       kContinue.size(), false, kContinue + Reply("POST /e [abc]\r\n"), TFate::Closed},
      {"expect with the body already sent", false,
       {"POST /e HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc"},
       0, false, Reply("POST /e [abc]\r\n"), TFate::Closed, false},
      {"expect something else", false,
       {"POST / HTTP/1.1\r\nHost: a\r\nExpect: something-else\r\nContent-Length: 3\r\n\r\n"}, 0,
       false, Refusal("417 Expectation Failed"), TFate::Closed},
      {"handler error", false, {"GET /boom HTTP/1.0\r\n\r\n"}, 0, false,
       Reply("it went boom", "close", "500 Internal Server Error"), TFate::Closed},
      {"keep-alive asked", true, {"GET /k HTTP/1.1\r\nHost: a\r\nConnection: Keep-Alive\r\n\r\n"},
       0, false, Reply("GET /k\r\n", "keep-alive"), TFate::KeptOpen},
      {"keep-alive, two requests in one go", true,
       {"GET /1 HTTP/1.1\r\nHost: a\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n"
        "GET /2 HTTP/1.1\r\nHost: a\r\nConnection: keep-alive\r\n\r\n"},
       0, false, Reply("GET /1 []\r\n", "keep-alive") + Reply("GET /2\r\n", "keep-alive"),
       TFate::KeptOpen},
      {"keep-alive not asked", true, {"GET / HTTP/1.1\r\nHost: a\r\n\r\n"}, 0, false,
       Reply("GET /\r\n"), TFate::Closed},
      {"keep-alive in a list does not count", true,
       {"GET / HTTP/1.1\r\nHost: a\r\nConnection: keep-alive, Upgrade\r\n\r\n"}, 0, false,
       Reply("GET /\r\n"), TFate::Closed},
      {"keep-alive asked, server does not keep", false,
       {"GET / HTTP/1.1\r\nHost: a\r\nConnection: keep-alive\r\n\r\n"}, 0, false,
       Reply("GET /\r\n"), TFate::Closed},
      {"unsupported authorization scheme", false,
       {"GET / HTTP/1.0\r\nAuthorization: Digest abc\r\n\r\n"}, 0, false, "", TFate::NoReply},
      {"Basic credentials", false,
       {"GET /auth HTTP/1.0\r\nAuthorization: Basic dTpwOnE=\r\n\r\n"}, 0, false,
       Reply("GET /auth\r\n"), TFate::Closed},
      {"cookie with a bad version", false,
       {"GET / HTTP/1.0\r\nCookie: $Version=x; a=1\r\n\r\n"}, 0, false, "", TFate::NoReply},
      {"1025 header lines pass", false,
       {"GET /many HTTP/1.0\r\n" + Repeat("X-A: 1\r\n", 1025) + "\r\n"}, 0, false,
       Reply("GET /many\r\n"), TFate::Closed},
      {"1026 header lines do not", false,
       {"GET /many HTTP/1.0\r\n" + Repeat("X-A: 1\r\n", 1026) + "\r\n"}, 0, false, "",
       TFate::NoReply},
      {"request line over the length limit", false,
       {"GET /" + std::string(16400, 'a') + " HTTP/1.0\r\n\r\n"}, 0, false, "", TFate::NoReply},
      // Refused with most of the request unread: the reply still arrives whole.
      {"400 with 200 KB unread", false,
       {"GET / HTTP/1.1\r\n\r\n" + std::string(200 * 1024, 'z')}, 0, false,
       Refusal("400 Bad Request"), TFate::Closed},
      {"411 with a large pipelined successor", false,
       {"GET / HTTP/1.1\r\nHost: a\r\n\r\nPOST / HTTP/1.1\r\nHost: a\r\nContent-Length: 300000"
        "\r\n\r\n" +
        std::string(300000, 'y')},
       0, false, Refusal("411 Length Required"), TFate::Closed},
      // Behind a proxy that takes the last of two lengths, the lenient reading would serve a
      // request hidden in the body on the kept connection; a server that keeps connections
      // reads framing strictly.
      {"two lengths on a kept connection", true,
       {"POST /1 HTTP/1.1\r\nHost: a\r\nConnection: keep-alive\r\nContent-Length: 0\r\n"
        "Content-Length: 43\r\n\r\nGET /hidden HTTP/1.1\r\nHost: a\r\nX-Pad: 1\r\n\r\n"},
       0, false, Refusal("400 Bad Request"), TFate::Closed},
      Strict({"strict framing keeps sound requests whole", false,
              {"POST /s HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\nbody"}, 0, false,
              Reply("POST /s [body]\r\n"), TFate::Closed}),

      // Persistence as RFC 9112 says: by the version, and the tokens of every Connection line.
      Kept(TPersistence::RFC9112,
           {"RFC 9112: a 1.1 request keeps it by default", false,
            {"GET /1 HTTP/1.1\r\nHost: a\r\n\r\n"}, 0, false,
            Reply("GET /1\r\n", "keep-alive"), TFate::KeptOpen}),
      Kept(TPersistence::RFC9112,
           {"RFC 9112: a 1.1 request with close", false,
            {"GET /1 HTTP/1.1\r\nHost: a\r\nConnection: Close\r\n\r\n"}, 0, false,
            Reply("GET /1\r\n"), TFate::Closed}),
      Kept(TPersistence::RFC9112,
           {"RFC 9112: close among other options", false,
            {"GET /1 HTTP/1.1\r\nHost: a\r\nConnection: keep-alive , close\r\n\r\n"}, 0,
            false, Reply("GET /1\r\n"), TFate::Closed}),
      Kept(TPersistence::RFC9112,
           {"RFC 9112: close on a second Connection line", false,
            {"GET /1 HTTP/1.1\r\nHost: a\r\nConnection: te\r\nConnection: close\r\n\r\n"},
            0, false, Reply("GET /1\r\n"), TFate::Closed}),
      Kept(TPersistence::RFC9112,
           {"RFC 9112: a 1.1 request asking keep-alive", false,
            {"GET /1 HTTP/1.1\r\nHost: a\r\nConnection: keep-alive\r\n\r\n"}, 0, false,
            Reply("GET /1\r\n", "keep-alive"), TFate::KeptOpen}),
      Kept(TPersistence::RFC9112,
           {"RFC 9112: a 1.0 request asking keep-alive", false,
            {"GET /1 HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n"}, 0, false,
            Reply("GET /1\r\n", "keep-alive"), TFate::KeptOpen}),
      Kept(TPersistence::RFC9112,
           {"RFC 9112: a 1.0 request with keep-alive in a list", false,
            {"GET /1 HTTP/1.0\r\nConnection: Upgrade,keep-alive\r\n\r\n"}, 0, false,
            Reply("GET /1\r\n", "keep-alive"), TFate::KeptOpen}),
      Kept(TPersistence::RFC9112,
           {"RFC 9112: a 1.0 request without keep-alive", false,
            {"GET /1 HTTP/1.0\r\n\r\n"}, 0, false, Reply("GET /1\r\n"), TFate::Closed}),
      Kept(TPersistence::RFC9112,
           {"RFC 9112: a request without a version", false, {"GET /1\r\n\r\n"}, 0, false,
            Reply("GET \r\n"), TFate::Closed}),
      Kept(TPersistence::RFC9112,
           {"RFC 9112: a reply that carries close ends it", false,
            {"GET /bye HTTP/1.1\r\nHost: a\r\n\r\nGET /2 HTTP/1.1\r\nHost: a\r\n\r\n"}, 0,
            false, Reply("GET /bye\r\n"), TFate::Closed}),
      Kept(TPersistence::RFC9112,
           {"RFC 9112: pipelined requests are answered in order", false,
            {"GET /1 HTTP/1.1\r\nHost: a\r\n\r\n"
             "POST /2 HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nok"
             "GET /3 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"},
            0, false,
            Reply("GET /1\r\n", "keep-alive") + Reply("POST /2 [ok]\r\n", "keep-alive") +
                Reply("GET /3\r\n", "keep-alive"),
            TFate::KeptOpen}),
      Kept(TPersistence::RFC9112,
           {"RFC 9112: pipelined requests up to one with close", false,
            {"GET /1 HTTP/1.1\r\nHost: a\r\n\r\n"
             "GET /2 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"
             "GET /3 HTTP/1.1\r\nHost: a\r\n\r\n"},
            0, false, Reply("GET /1\r\n", "keep-alive") + Reply("GET /2\r\n"),
            TFate::Closed}),
      Kept(TPersistence::RFC9112,
           {"RFC 9112: a refusal in the middle ends it after the replies before", false,
            {"GET /1 HTTP/1.1\r\nHost: a\r\n\r\n"
             "GET /2 HTTP/1.1\r\n\r\n"
             "GET /3 HTTP/1.1\r\nHost: a\r\n\r\n"},
            0, false, Reply("GET /1\r\n", "keep-alive") + Refusal("400 Bad Request"),
            TFate::Closed}),
      Kept(TPersistence::RFC9112,
           {"RFC 9112: a 413 in the middle", false,
            {"GET /1 HTTP/1.1\r\nHost: a\r\n\r\n"
             "POST /2 HTTP/1.1\r\nHost: a\r\nContent-Length: 99\r\n\r\n"},
            0, false, Reply("GET /1\r\n", "keep-alive") + Refusal("413 Request Entity Too Long"),
            TFate::Closed}),
      Kept(TPersistence::RFC9112,
           {"RFC 9112: a body that does not come whole ends it without a reply", false,
            {"GET /1 HTTP/1.1\r\nHost: a\r\n\r\n"
             "POST /2 HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nshort"},
            0, true, Reply("GET /1\r\n", "keep-alive"), TFate::NoReply}),
      Kept(TPersistence::RFC9112,
           {"RFC 9112: a 500 keeps it", false,
            {"GET /boom HTTP/1.1\r\nHost: a\r\n\r\n"}, 0, false,
            Reply("it went boom", "keep-alive", "500 Internal Server Error"), TFate::KeptOpen}),
      Kept(TPersistence::Limited,
           {"at most two requests: the second reply closes", false,
            {"GET /1 HTTP/1.1\r\nHost: a\r\n\r\nGET /2 HTTP/1.1\r\nHost: a\r\n\r\n"
             "GET /3 HTTP/1.1\r\nHost: a\r\n\r\n"},
            0, false, Reply("GET /1\r\n", "keep-alive") + Reply("GET /2\r\n"),
            TFate::Closed}),
      Kept(TPersistence::Limited,
           {"at most two requests: the first keeps it", false,
            {"GET /1 HTTP/1.1\r\nHost: a\r\n\r\n"}, 0, false,
            Reply("GET /1\r\n", "keep-alive"), TFate::KeptOpen}),
      // Ends quietly after the idle time (in memory at once, since no more input comes).
      Kept(TPersistence::Idle,
           {"an idle kept connection ends quietly", false,
            {"GET /1 HTTP/1.1\r\nHost: a\r\n\r\n"}, 0, false,
            Reply("GET /1\r\n", "keep-alive"), TFate::Closed}),
      Kept(TPersistence::Idle,
           {"a kept connection the client closes ends quietly", false,
            {"GET /1 HTTP/1.1\r\nHost: a\r\n\r\nGET /2 HTTP/1.1\r\nHost: a\r\n\r\n"}, 0,
            true, Reply("GET /1\r\n", "keep-alive") + Reply("GET /2\r\n", "keep-alive"),
            TFate::Closed}),
  };
  // The lambda runs once, when the function is first entered, and can use the handwritten table
  // without a capture because that is a static object too. It must stay below the table, which has
  // to be complete before it is copied.
  static const std::vector<LoopCase> all = [] {
    std::vector<LoopCase> cases = table;
    for (const TFramingCase& f : FramingCases()) {
      const std::string name = f.name;
      // Leaves the remaining fields at their defaults, so these cases run at every split. The fate
      // is Closed because this server ends the connection after each reply.
      cases.push_back({"lenient: " + name, false, {f.request}, 0, false,
                       f.lenient, TFate::Closed});
      cases.push_back(Strict({"strict: " + name, false, {f.request}, 0, false,
                              f.strict, TFate::Closed}));
      // strictFraming stays false on purpose of the check: the strict reply must come from
      // KeepAlive alone. The fate is Closed even for requests that are accepted, since none of the
      // framing requests carries the "Connection: keep-alive" that the described rule asks for.
      cases.push_back({"kept connections: " + name, true, {f.request}, 0,
                       false, f.strict, TFate::Closed});
    }
    return cases;
  }();
  return all;
}

// Only OnCommandGet is set. GET, HEAD and POST reach it, while other methods find no handler and
// get an empty 200, which the rows with BREW and the overridden method expect. Every setting not
// named here keeps its default, among them the 1 ms wait for a body without a length.
std::unique_ptr<TTestHTTPServer> MakeEchoServer(bool keepAlive, bool strictFraming = false) {
  auto server = MakeComponent<TTestHTTPServer>();
  server->SetKeepAlive(keepAlive);
  server->SetStrictFraming(strictFraming);
  server->OnCommandGet = EchoHandler;
  return server;
}

// The table's servers: closing after each reply, the same reading framing strictly, and
// keeping connections.
template <class TServer>
struct TTableServers {
  // The members are filled by position in MakeTableServers, so the order here and there must stay
  // the same. A swap would still compile and run rows against the wrong server.
  TServer Closing;
  TServer Strict;
  TServer Keeping;
  TServer RFC9112;
  TServer Limited;
  TServer Idle;

  // Picks the server whose settings match the row. keepAlive decides first: a row with it set
  // never looks at strictFraming, as a keeping server reads strictly anyway, and a row without it
  // never looks at persistence.
  TServer& For(const LoopCase& c) {
    if (!c.keepAlive) return c.strictFraming ? Strict : Closing;
    switch (c.persistence) {
      case TPersistence::RFC9112:
        return RFC9112;
      case TPersistence::Limited:
        return Limited;
      case TPersistence::Idle:
        return Idle;
      // Described is the value left, and also the default of a row that sets keepAlive directly.
      default:
        return Keeping;
    }
  }
};

// Builds the four keeping servers from one base. What they share beyond KeepAlive is set before
// the limit or the idle time of the single kinds, so a setting added in the common part reaches
// Limited and Idle as well as RFC9112.
std::unique_ptr<TTestHTTPServer> MakeKeepingServer(TPersistence persistence) {
  auto server = MakeEchoServer(true);
  // Leaves the rule, the body wait and the content length at their defaults, so these rows show
  // the server with nothing but KeepAlive switched on.
  if (persistence == TPersistence::Described) return server;
  server->SetKeepAliveRule(karRFC9112);
  // With the default wait, the bytes of a pipelined request would be taken as the body of the
  // request before it and refused with 411, and none of the rows with several requests in one
  // segment would get its replies.
  server->SetBodyWaitTime(0);  // so that a pipelined request is the next one
  // Lies between the body lengths in the rows for these servers: 2 and 10 pass, 99 is refused with
  // 413.
  server->SetMaximumContentLength(50);
  if (persistence == TPersistence::Limited)
    server->SetMaximumRequestsPerConnection(kLimitedRequests);
  if (persistence == TPersistence::Idle) server->SetKeepAliveTimeout(kIdleMs);
  return server;
}

// The caller names TServer, and TMake follows from the argument, so one list of settings serves
// both the in-memory and the loopback runs. The results of make initialise the members directly.
// That matters for TLoopbackServer, which has a destructor of its own and a unique_ptr and so can
// be neither copied nor moved.
template <class TServer, class TMake>
TTableServers<TServer> MakeTableServers(TMake make) {
  return {make(MakeEchoServer(false)),
          make(MakeEchoServer(false, true)),
          make(MakeKeepingServer(TPersistence::Described)),
          make(MakeKeepingServer(TPersistence::RFC9112)),
          make(MakeKeepingServer(TPersistence::Limited)),
          make(MakeKeepingServer(TPersistence::Idle))};
}

// Leaves the servers inactive, with no port and no threads. The in-memory tests call
// ExecuteContext on them directly. Returning the parameter moves the pointer out of it.
std::unique_ptr<TTestHTTPServer> AsIs(std::unique_ptr<TTestHTTPServer> server) { return server; }

// Counts all segments, not just the first, because it measures how much each run of the case has
// to process when the tests choose how many cuts to try.
std::size_t TotalSize(const LoopCase& c) {
  std::size_t total = 0;
  for (const std::string& s : c.segments) total += s.size();
  return total;
}

// The case's input with its first segment cut at `cut`; empty pieces are left out (the memory
// handler would read one at the end as the peer's close).
std::vector<std::string> PiecesCutAt(const LoopCase& c, std::size_t cut) {
  // The cut must not be larger than the first segment, as substr throws beyond the end. A cut of 0
  // and a cut at the full length both leave the segment whole, so the two ends of a loop over all
  // cuts repeat the unsplit request. Later segments are passed on uncut, each as a piece of its
  // own.
  std::vector<std::string> pieces;
  const std::string& first = c.segments[0];
  for (const std::string& piece : {first.substr(0, cut), first.substr(cut)})
    if (!piece.empty()) pieces.push_back(piece);
  for (std::size_t i = 1; i < c.segments.size(); ++i) pieces.push_back(c.segments[i]);
  return pieces;
}

// The number of replies in an expected output, the interim 100 Continue included.
int ReplyCount(const std::string& output) {
  // Counts status lines by the version with a blank behind it. The blank keeps out a version at
  // the end of a line. The row for 100 Continue gives 2, a refusal 1 and an empty output 0. It
  // relies on no echoed body containing that text.
  int count = 0;
  for (std::size_t at = output.find("HTTP/1.1 "); at != std::string::npos;
       at = output.find("HTTP/1.1 ", at + 1))
    ++count;
  return count;
}

// Checks one in-memory run against its row. The disconnect and the number of sends hold for every
// fate, so they are checked before the fate is looked at. The number of sends is worked out from
// the expected bytes and not stored in the rows.
void ExpectFate(const LoopCase& c, const TLoopResult& result) {
  EXPECT_TRUE(result.DisconnectedAfter) << "the loop must always disconnect";
  // Every reply the loop writes, refusals included, leaves in one send: head and body together.
  EXPECT_EQ(result.Sends, ReplyCount(c.expected));
  switch (c.fate) {
    case TFate::Closed:
      // The error class is added to the message because a failure here usually means that an error
      // passed out, and its name says which.
      EXPECT_EQ(result.End, TLoopEnd::Closed) << result.ErrorClass;
      EXPECT_EQ(result.Output, c.expected);
      break;
    case TFate::KeptOpen:
      EXPECT_EQ(result.End, TLoopEnd::KeptOpen) << result.ErrorClass;
      EXPECT_EQ(result.Output, c.expected);
      break;
    case TFate::NoReply:
      // No reply to the last request (on a kept connection, after those before it).
      EXPECT_NE(result.End, TLoopEnd::KeptOpen);
      // How the loop ended is left open between a quiet close and an error, since a malformed
      // request line, a client that ends too early and a raised parsing error all come under this
      // fate. The bytes sent must still match exactly.
      EXPECT_EQ(result.Output, c.expected);
      break;
  }
}

// Runs the whole table with the first segment cut into two reads at every place, which catches a
// parser that takes the end of a read for the end of a line, a head or a body. The servers are
// shared by all rows and cuts, so a reply must not depend on what the server handled before.
TEST(HTTPRequestLoopTable, InMemoryTheReplyIsTheSameAtEverySplit) {
  auto servers = MakeTableServers<std::unique_ptr<TTestHTTPServer>>(AsIs);
  for (const LoopCase& c : LoopCases()) {
    SCOPED_TRACE(c.name);
    TTestHTTPServer& server = *servers.For(c);
    const std::size_t length = c.segments[0].size();
    // Every cut of the small requests; a spread of cuts of the large ones.
    const std::size_t step = !c.anySplit ? length + 1 : TotalSize(c) <= 4096 ? 1 : length / 61 + 1;
    // A row that allows no split has a step one larger than its length, so only the cut at 0 runs.
    // Rows of up to 4096 bytes try each cut. Larger ones try at most 61: the request line with
    // 16400 letters is 16418 bytes long, its step is 270, and the cuts are 0, 270 and so on to
    // 16200.
    for (std::size_t cut = 0; cut <= length; cut += step) {
      SCOPED_TRACE(cut);
      const TLoopResult result = RunLoop(server, PiecesCutAt(c, cut), c.clientCloses);
      ExpectFate(c, result);
      // Stops at the first failing cut. The same fault would otherwise be reported again for
      // hundreds of cuts and rows, and the traces above already name the row and the place.
      if (HasFailure()) return;
    }
  }
}

// Lets the connection fail at each operation of each row in turn. Whatever the loop is doing at
// that moment, it must disconnect, must not let the error out, and must not have sent anything
// that differs from the start of the normal reply.
TEST(HTTPRequestLoopTable, InMemoryAFailureAtAnyOperationEndsTheLoopQuietly) {
  auto servers = MakeTableServers<std::unique_ptr<TTestHTTPServer>>(AsIs);
  for (const LoopCase& c : LoopCases()) {
    SCOPED_TRACE(c.name);
    TTestHTTPServer& server = *servers.For(c);
    // The middle cut adds one more read to the run, and so one more place to fail. For the row
    // that allows no split it is harmless: the cut falls at byte 36 of 73, inside the head, so the
    // body still comes together with the end of the head.
    const std::vector<std::string> pieces = PiecesCutAt(c, c.segments[0].size() / 2);
    // Count the operations of an undisturbed run, then fail at each in turn.
    int operations = 0;
    {
      // Built by hand rather than with RunLoop, because the operation count has to be read from
      // the handler afterwards and TLoopResult does not carry it.
      TMemoryConnection memory;
      memory.IO->SetInput(pieces, c.clientCloses);
      TIdContext context(memory.Connection.get(), nullptr);
      // The connection belongs to the unique_ptr in memory. Without this line the context would
      // destroy it as well at the end of the block. RunLoop goes the other way and releases the
      // pointer to the context.
      context.SetOwnsConnection(false);
      // Rows without a reply, and kept connections that find no further request, end in an
      // exception here. That is their normal end, and only the number of operations counts.
      try {
        server.ExecuteContext(&context);
      } catch (const std::exception&) {
      }
      operations = memory.IO->Operations();
    }
    // The upper bound is included on purpose of comparison: with n equal to the count, the failure
    // point lies behind the last operation and the run goes through undisturbed.
    for (int n = 0; n <= operations; ++n) {
      SCOPED_TRACE(n);
      const TLoopResult result = RunLoop(server, pieces, c.clientCloses, n);
      EXPECT_TRUE(result.DisconnectedAfter);
      // A reset peer ends the loop without an error; what left before is part of the reply.
      if (n < operations) {
        // Left out for the undisturbed run, which ends as its row says and so may be kept open or
        // raise.
        EXPECT_EQ(result.End, TLoopEnd::Closed) << result.ErrorClass;
      }
      // Checks that the output is a prefix of the expected one. With 40 bytes sent, the first 40
      // expected bytes are compared. An output longer than expected fails too, as substr then
      // returns only the expected text.
      EXPECT_EQ(result.Output, c.expected.substr(0, result.Output.size()));
      if (HasFailure()) return;
    }
  }
}

// ---- over loopback ----

// A server on port 0 of both address families; every binding gets a port of its own.
struct TLoopbackServer {
  std::unique_ptr<TTestHTTPServer> Server;

  // The port must be set before activation, since that is when the bindings are opened. Activation
  // starts the threads, so every handler and setting has to be in place on the server before it is
  // passed in.
  explicit TLoopbackServer(std::unique_ptr<TTestHTTPServer> server) : Server(std::move(server)) {
    Server->SetDefaultPort(0);
    Server->SetActive(true);
  }
  // Stops the connection threads before the server is destroyed. Handlers in the tests capture
  // local variables by reference, so a test must declare those above its TLoopbackServer: it is
  // then destroyed first, and no thread can touch a variable that is gone.
  ~TLoopbackServer() { Server->SetActive(false); }

  // Port 0 lets the system choose, so the real number is known only from the binding after
  // activation. The two families have different numbers, and the result is 0 when no binding of
  // the wanted family exists.
  std::uint16_t Port(TIdIPVersion version) const {
    for (int i = 0; i < Server->Bindings()->Count(); ++i)
      if (Server->Bindings()->Items(i)->IPVersion() == version)
        return Server->Bindings()->Items(i)->Port();
    return 0;
  }
  // Returns a client socket that the caller has to close. The callers treat a negative value as a
  // failed connection.
  int Connect(bool ipv6) const { return ConnectLoopback(Port(ipv6 ? Id_IPv6 : Id_IPv4), ipv6); }
};

// Reads until `size` bytes have arrived, the peer ends or the bound runs out.
void ReadAtLeast(int fd, std::string& received, std::size_t size) {
  // The size counts everything in received, including what was there before the call, so a caller
  // asks for the total it expects and not for the next portion. More than that may arrive, since a
  // read takes whatever is ready. A clock that never jumps keeps the bound right when the system
  // time is changed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (received.size() < size && std::chrono::steady_clock::now() < deadline) {
    pollfd wait{fd, POLLIN, 0};
    // Waits in slices of 100 ms so that the deadline is looked at again even when nothing arrives.
    // An interrupted or failed poll goes the same way as an empty one.
    if (poll(&wait, 1, 100) <= 0) continue;
    char buffer[4096];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    // The peer's end and an error both stop the reading without a report. The caller notices from
    // the received text, which is then shorter than it expected.
    if (n <= 0) return;
    received.append(buffer, static_cast<std::size_t>(n));
  }
}

// Runs one row as a real client. The failed assertion below leaves only this function, so the
// calling test goes on with its next row.
void RunOverLoopback(const LoopCase& c, const TLoopbackServer& server, bool ipv6) {
  const int client = server.Connect(ipv6);
  ASSERT_GE(client, 0);
  std::string received;
  for (std::size_t i = 0; i < c.segments.size(); ++i) {
    // The first segment is sent without waiting. For the later ones a waitFor of 0 returns at
    // once, as no size is below it.
    if (i > 0) ReadAtLeast(client, received, c.waitFor);
    SendText(client, c.segments[i]);
  }
  // Ends only the sending side. The server sees the end of the input while the client can still
  // read the reply, which is what the rows with clientCloses are about.
  if (c.clientCloses) shutdown(client, SHUT_WR);
  switch (c.fate) {
    case TFate::Closed:
    // Both fates look the same from outside: the expected bytes, then a regular end. Expecting Eof
    // and not a reset matters for the refusals with much unread input, where a reset could destroy
    // a reply already on its way.
    case TFate::NoReply:
      EXPECT_EQ(ReadToEnd(client, received), TReadEnd::Eof);
      EXPECT_EQ(received, c.expected);
      break;
    case TFate::KeptOpen: {
      // Reading to the end is not possible here, because the server does not close and the call
      // would wait for an end that does not come. The expected size says when to stop.
      ReadAtLeast(client, received, c.expected.size());
      EXPECT_EQ(received, c.expected);
      // Still open: the next request on it is answered, and then it closes as asked.
      SendText(client, "GET /next HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
      // Read into a string of its own so that the reply to the extra request is compared alone. On
      // the server with a limit of two, this is the second request, which is still answered.
      std::string rest;
      EXPECT_EQ(ReadToEnd(client, rest), TReadEnd::Eof);
      EXPECT_EQ(rest, Reply("GET /next\r\n"));
      break;
    }
  }
  close(client);
}

// Sends the rows through real sockets, where the system decides how the bytes are split and the
// close is seen by a client. All six servers run for the whole test, and the connections are made
// one after the other.
TEST(HTTPRequestLoopTable, OverLoopbackOnBothFamiliesTheRepliesAreTheSame) {
  auto servers = MakeTableServers<TLoopbackServer>(
      [](std::unique_ptr<TTestHTTPServer> server) { return TLoopbackServer(std::move(server)); });
  const bool ipv6 = GSocketStack()->SupportsIPv6();
  for (const LoopCase& c : LoopCases()) {
    SCOPED_TRACE(c.name);
    // A reference, since the six servers live in the table and are shared by its rows. Each case
    // opens its own connection and leaves no state on it for the next.
    const TLoopbackServer& server = servers.For(c);
    {
      SCOPED_TRACE("127.0.0.1");
      RunOverLoopback(c, server, false);
    }
    if (ipv6) {
      SCOPED_TRACE("::1");
      RunOverLoopback(c, server, true);
    }
  }
}

// The wait for a body without a length is a setting. On (the described 1 ms, or longer), a
// request that follows one without a length is that request's body, refused with 411; off, it
// is the next request: served on a kept connection, left unread on a closed one.
TEST(HTTPRequestLoopTable, TheBodyWaitDecidesWhatAPipelinedRequestIs) {
  // The first request announces no length, which is the case the setting is about: the bytes
  // behind its head can be its body or the next request. The second does not ask to keep the
  // connection, so wherever it is served its reply says close.
  const std::string pipelined =
      "GET /1 HTTP/1.1\r\nHost: a\r\nConnection: keep-alive\r\n\r\n"
      "GET /2 HTTP/1.1\r\nHost: a\r\n\r\n";
  // Pairs the setting with an ordinary row, so that the same in-memory and loopback runners can be
  // used for it.
  struct TCase {
    std::int32_t wait;
    LoopCase loop;
  };
  const TCase cases[] = {
      {1, {"1 ms, kept", true, {pipelined}, 0, false, Refusal("411 Length Required"),
           TFate::Closed}},
      {200, {"200 ms, kept", true, {pipelined}, 0, false, Refusal("411 Length Required"),
             TFate::Closed}},
      {0, {"off, kept", true, {pipelined}, 0, false,
           Reply("GET /1\r\n", "keep-alive") + Reply("GET /2\r\n"), TFate::Closed}},
      {-1, {"off (negative), kept", true, {pipelined}, 0, false,
            Reply("GET /1\r\n", "keep-alive") + Reply("GET /2\r\n"), TFate::Closed}},
      {0, {"off, closed after the first", false, {pipelined}, 0, false, Reply("GET /1\r\n"),
           TFate::Closed}},
      // Off, bytes after a head without a length are no body: the POST is answered without
      // one, and what follows is read as the next request.
      {0, {"off, bytes after a POST", true,
           {"POST /p HTTP/1.1\r\nHost: a\r\nConnection: keep-alive\r\n\r\n"
            "GET /3 HTTP/1.1\r\nHost: a\r\nConnection: keep-alive\r\n\r\n"},
           0, false, Reply("POST /p\r\n", "keep-alive") + Reply("GET /3\r\n", "keep-alive"),
           TFate::KeptOpen}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.loop.name);
    // Each case gets a new server, because the wait differs and because the server is given away
    // to the loopback run at the end of the case.
    auto server = MakeEchoServer(c.loop.keepAlive);
    server->SetBodyWaitTime(c.wait);
    // The split matters here in particular: the outcome must not change when the second request
    // arrives in a separate read just after the first head.
    for (std::size_t cut = 0; cut <= c.loop.segments[0].size(); ++cut) {
      SCOPED_TRACE(cut);
      ExpectFate(c.loop, RunLoop(*server, PiecesCutAt(c.loop, cut), c.loop.clientCloses));
      if (HasFailure()) return;
    }
    // Takes the server over, so the in-memory runs have to come before it and the local pointer is
    // empty afterwards.
    TLoopbackServer running(std::move(server));
    RunOverLoopback(c.loop, running, false);
    if (GSocketStack()->SupportsIPv6()) RunOverLoopback(c.loop, running, true);
  }
}

// A client that resets the connection in the middle of a long reply: the connection ends, and
// no error reaches the server's OnException.
TEST(HTTPRequestLoopOverLoopback, AClientVanishingMidReplyLeavesNoError) {
  auto made = MakeComponent<TTestHTTPServer>();
  made->OnCommandGet = [](TIdContext*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo* response) {
    // 16 MiB at one byte per character, so the greater part of the reply is still unsent when the
    // client has read its first kilobytes and goes away.
    response->SetContentText(IdString(16 * 1024 * 1024, u'x'));
  };
  // Shared with the connection threads that call OnException. Both this and the list stand above
  // the running server, whose destructor ends those threads before the two are destroyed.
  std::mutex lock;
  std::vector<std::string> errors;
  made->OnException = [&](TIdContext*, const std::exception& error) {
    std::lock_guard<std::mutex> g(lock);
    errors.push_back(error.what());
  };
  TLoopbackServer running(std::move(made));
  for (bool ipv6 : {false, true}) {
    if (ipv6 && !GSocketStack()->SupportsIPv6()) continue;
    SCOPED_TRACE(ipv6 ? "::1" : "127.0.0.1");
    const int client = running.Connect(ipv6);
    ASSERT_GE(client, 0);
    SendText(client, "GET / HTTP/1.0\r\n\r\n");
    std::string received;
    // Makes sure that the reply has begun. A reset before that could meet the server while it
    // still reads the request, which is a different path.
    ReadAtLeast(client, received, 1000);
    ASSERT_GE(received.size(), 1000u);
    ResetClose(client);
    // Waits until the server has dropped the connection, so that an error from this round cannot
    // show up during the next one.
    ASSERT_TRUE(WaitUntil([&] { return running.Server->Contexts()->Count() == 0; }));
  }
  // Deactivation waits until every connection thread has reported what it had to.
  running.Server->SetActive(false);
  std::lock_guard<std::mutex> g(lock);
  // The text behind the check is evaluated only when the check fails, and the list then has a
  // first element.
  EXPECT_TRUE(errors.empty()) << errors.front();
}

// A request read whole is answered and closed without waiting for the client's end; a refused
// one, whose body may still be on its way, waits for it (here with no practical time limit).
TEST(HTTPRequestLoopOverLoopback, OnlyARefusedRequestWaitsForTheClientsEnd) {
  auto made = MakeEchoServer(false);
  // Runs for each accepted connection before its requests are read, so the long time is in force
  // by the time the loop decides how to close.
  made->OnConnect = [](TIdContext* context) {
    auto* io = dynamic_cast<TIdIOHandlerSocket*>(context->Connection()->IOHandler());
    if (io != nullptr) io->SetGracefulCloseTimeout(600000);
  };
  TLoopbackServer running(std::move(made));
  struct TCase {
    const char* Request;
    std::string Expected;
    // Whether the server holds the connection after its reply until the client ends its side.
    bool Waits;
  };
  // The third request lacks the Host that HTTP/1.1 requires, so it is refused, and the four bytes
  // it announces are never sent. The server cannot know whether they are still coming.
  const TCase cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", Reply("GET /\r\n"), false},
      {"POST /b HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\nbody",
       Reply("POST /b [body]\r\n"), false},
      {"POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\n", Refusal("400 Bad Request"), true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Request);
    const int client = running.Connect(false);
    ASSERT_GE(client, 0);
    SendText(client, c.Request);
    std::string received;
    EXPECT_EQ(ReadToEnd(client, received), TReadEnd::Eof);
    EXPECT_EQ(received, c.Expected);
    if (c.Waits) {
      // The reply and the server's end have arrived, but its side is still open for the body.
      EXPECT_EQ(running.Server->Contexts()->Count(), 1);
      shutdown(client, SHUT_WR);
    }
    // Must stand before the close of the client. For the requests that should not wait, the client
    // is still open here, and with the very long close time a server that did wait would keep its
    // context and fail the check. Closing first would let both kinds pass.
    EXPECT_TRUE(WaitUntil([&] { return running.Server->Contexts()->Count() == 0; }));
    close(client);
  }
}

// On a connection kept by RFC 9112, a close the client asked for does not wait for its end
// either; one the server decides (its limit of requests, a reply that says close) does, since
// the client may have sent its next requests already, and a reset would destroy the reply.
TEST(HTTPRequestLoopOverLoopback, AKeptConnectionWaitsForTheClientsEndOnlyWhenItDidNotAskTheClose) {
  // The limit of two gives a server-side reason to close, while everything else follows RFC 9112:
  // a 1.1 client need not ask to keep the connection, and a 1.0 client has to.
  auto made = MakeKeepingServer(TPersistence::Limited);
  made->OnConnect = [](TIdContext* context) {
    auto* io = dynamic_cast<TIdIOHandlerSocket*>(context->Connection()->IOHandler());
    if (io != nullptr) io->SetGracefulCloseTimeout(600000);
  };
  TLoopbackServer running(std::move(made));
  const std::string first = "GET /1 HTTP/1.1\r\nHost: a\r\n\r\n";
  struct TCase {
    const char* Name;
    std::string Requests;
    std::string Expected;
    bool Waits;
  };
  // The first two rows end because of the request, so the client expects nothing more and the
  // server need not wait. In the third the second reply reaches the limit, and in the fourth the
  // handler sets the close. A client could have sent further requests in both, so the server
  // waits.
  const TCase cases[] = {
      {"the client asks for the close",
       "GET /1 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", Reply("GET /1\r\n"),
       false},
      {"a 1.0 client that does not ask to keep it", "GET /1 HTTP/1.0\r\n\r\n",
       Reply("GET /1\r\n"), false},
      {"the limit of requests", first + "GET /2 HTTP/1.1\r\nHost: a\r\n\r\n",
       Reply("GET /1\r\n", "keep-alive") + Reply("GET /2\r\n"), true},
      {"a reply that says close", "GET /bye HTTP/1.1\r\nHost: a\r\n\r\n",
       Reply("GET /bye\r\n"), true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const int client = running.Connect(false);
    ASSERT_GE(client, 0);
    SendText(client, c.Requests);
    std::string received;
    EXPECT_EQ(ReadToEnd(client, received), TReadEnd::Eof);
    EXPECT_EQ(received, c.Expected);
    if (c.Waits) {
      // The reply and the server's end have been read by now. The context goes away only after the
      // shutdown in the next line tells the server that nothing more will come.
      EXPECT_EQ(running.Server->Contexts()->Count(), 1);
      shutdown(client, SHUT_WR);
    }
    // As in the test above, the client is still open for reading, so the rows that expect no
    // waiting prove that the server ended by itself.
    EXPECT_TRUE(WaitUntil([&] { return running.Server->Contexts()->Count() == 0; }));
    close(client);
  }
}

// Sends all of text; false when the connection failed first (a reset, a broken pipe).
bool SendAll(int fd, const std::string& text) {
  // A send may take only a part of the text, so the loop goes on from what was accepted. An empty
  // text returns true without a send, which the row with an empty tail uses.
  std::size_t sent = 0;
  while (sent < text.size()) {
    // Without MSG_NOSIGNAL a send on a connection the peer has closed would raise SIGPIPE and end
    // the whole test program. With it the send fails and the function returns false.
    const ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// A client that writes its whole body before it reads gets the 413 of a body refused before it
// was read, also when that body is much larger than what a close drops in passing.
TEST(HTTPRequestLoopOverLoopback, A413ReachesAClientThatSendsItsWholeBodyFirst) {
  auto made = MakeEchoServer(false);
  // Both bodies are far above this. By length the refusal is due at the head, and in chunks at the
  // first chunk size, so nearly all of the body is sent after the server has decided.
  made->SetMaximumContentLength(1000);
  TLoopbackServer running(std::move(made));
  const std::string block(64 * 1024, 'x');
  // 512 blocks of 65536 bytes make 33554432 bytes, the length announced in the first case.
  const int blocks = 512;  // 32 MiB
  struct TCase {
    const char* Name;
    std::string Head;
    std::string Piece;
    std::string Tail;
  };
  // The same data in two framings. The chunk size line is hexadecimal: 10000 is 65536, the size of
  // one block. The tail ends the chunked body and is empty where the length already says where the
  // end is.
  const TCase cases[] = {
      {"by length",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: " +
           std::to_string(block.size() * blocks) + "\r\n\r\n",
       block, ""},
      {"in chunks", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n",
       "10000\r\n" + block + "\r\n", "0\r\n\r\n"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const int client = running.Connect(false);
    ASSERT_GE(client, 0);
    // Only a bound, for a server that stops reading: the sends then fail rather than hang.
    const timeval bound{60, 0};
    // The bound holds for each single send, not for the whole body.
    setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    bool sent = SendAll(client, c.Head);
    // Stops at the first failed piece, and the tail is then not sent either. The client does not
    // read in between, so the server has to keep taking the body for the sends to succeed.
    for (int i = 0; sent && i < blocks; ++i) sent = SendAll(client, c.Piece);
    sent = sent && SendAll(client, c.Tail);
    EXPECT_TRUE(sent) << "the body could not be sent: " << std::strerror(errno);
    std::string received;
    EXPECT_EQ(ReadToEnd(client, received), TReadEnd::Eof);
    EXPECT_EQ(received, Refusal("413 Request Entity Too Long"));
    // The close comes before the wait here, the other way round than in the tests above: a refused
    // request may keep its connection until the client ends, and this client has not ended its
    // side before.
    close(client);
    EXPECT_TRUE(WaitUntil([&] { return running.Server->Contexts()->Count() == 0; }));
  }
}

// With a head time, a request head must be whole within it from its first byte, on every
// request of a kept connection; the wait for that first byte and the body keep the per-read
// rule (here: no limit). A head late is dropped without a reply, as a read time-out is.
TEST(HTTPRequestLoopOverLoopback, ARequestHeadMustBeWholeWithinItsTimeFromItsFirstByte) {
  auto made = MakeEchoServer(true);
  // Only the head is limited. The idle and slow-body cases pause for 900 ms, three times this
  // value, and must still be answered.
  made->SetRequestHeadTimeout(300);
  TLoopbackServer running(std::move(made));
  const std::string kept = "GET /1 HTTP/1.1\r\nHost: a\r\nConnection: keep-alive\r\n\r\n";
  const std::string keptReply = Reply("GET /1\r\n", "keep-alive");
  // Two complete lines without the empty line that ends a head, so the server has a first byte to
  // count from and a head that never becomes whole.
  const std::string partial = "GET /2 HTTP/1.1\r\nHost: a\r\n";
  // Idle or slow longer than the head time where that is allowed.
  const auto pause = std::chrono::milliseconds(900);
  // A client's part: what it sends, and what it reads on its way.
  struct TCase {
    const char* Name;
    // Plays the client on the open socket and returns what it has read so far. The test goes on
    // reading into that same string, so the expected text covers both parts.
    std::function<std::string(int)> Client;
    std::string Expected;
  };
  // Gets a kept connection past its first request. Waiting for the whole reply makes sure that the
  // bytes sent next are read as the second request and not together with the first. It captures by
  // reference, so the texts must outlive the cases.
  const auto firstReply = [&](int fd) {
    SendText(fd, kept);
    std::string first;
    ReadAtLeast(fd, first, keptReply.size());
    return first;
  };
  // The last two cases show where the time does not run. After the first reply the client is idle
  // for 900 ms before the first byte of the next head, and in the slow body the head is already
  // whole. The third case shows that the time starts anew for the second head.
  const TCase cases[] = {
      {"silent after a part of the head",
       [&](int fd) {
         SendText(fd, partial);
         return std::string();
       },
       ""},
      {"a head dribbled a byte at a time",
       [&](int fd) {
         // Whole only after some 20 s; the client stops once the server has ended.
         const std::string head = partial + "X-Pad: " + std::string(1000, 'p') + "\r\n\r\n";
         // The head has 1037 bytes and each one is followed by a wait of up to 20 ms, which gives
         // the 20 s. Every gap is far below 300 ms, so a limit on the single read would never end
         // this, only one on the whole head does.
         for (char byte : head) {
           if (send(fd, &byte, 1, MSG_NOSIGNAL) != 1) break;
           pollfd ended{fd, POLLIN, 0};
           // Serves as the pause and as the check at once. Zero means 20 ms passed with nothing to
           // read, anything else means that the server has ended or the socket has failed.
           if (poll(&ended, 1, 20) != 0) break;
         }
         return std::string();
       },
       ""},
      {"the second head of a kept connection, silent after a part",
       [&](int fd) {
         std::string first = firstReply(fd);
         SendText(fd, partial);
         return first;
       },
       keptReply},
      {"idle between the requests of a kept connection",
       [&](int fd) {
         std::string first = firstReply(fd);
         std::this_thread::sleep_for(pause);
         SendText(fd, "GET /3 HTTP/1.1\r\nHost: a\r\n\r\n");
         return first;
       },
       keptReply + Reply("GET /3\r\n")},
      {"a slow body after a quick head",
       [&](int fd) {
         SendText(fd, "POST /b HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\nbo");
         std::this_thread::sleep_for(pause);
         SendText(fd, "dy");
         return std::string();
       },
       Reply("POST /b [body]\r\n")},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const int client = running.Connect(false);
    ASSERT_GE(client, 0);
    std::string received = c.Client(client);
    // An end is expected in each case: the late heads are dropped, and the served requests at the
    // end do not ask to keep the connection.
    EXPECT_EQ(ReadToEnd(client, received), TReadEnd::Eof);
    EXPECT_EQ(received, c.Expected);
    close(client);
  }
}

// ---------------------------------------------------------------------------------------------
// The loop's parts, seen by recording handlers

// What a command handler saw of the request.
struct TSeenRequest {
  // True when the request came through OnCommandOther. The fields are copies, so they can be
  // checked after the loop has returned and the request is gone.
  bool other = false;
  IdString command;
  THTTPCommandType commandType = hcUnknown;
  IdString uri;
  IdString document;
  IdString version;
  IdString queryParams;
  IdString host;
  IdString rawCommand;
  IdString unparsedParams;
  IdString formParams;
  std::vector<IdString> params;
  // Whether a body was left as a stream. False both when there was none and when it was taken as
  // form text.
  bool hadPostStream = false;
  bool authExists = false;
  IdString authUsername;
  IdString authPassword;
  std::vector<IdString> cookies;
};

struct TRecorder {
  std::vector<TSeenRequest> seen;

  // Both handlers hold a pointer to this object, so it must neither move nor be destroyed while
  // the server still runs requests. Neither handler writes an answer, so the server sends its
  // default reply.
  void Attach(TTestHTTPServer& server) {
    server.OnCommandGet = [this](TIdContext*, TIdHTTPRequestInfo* r, TIdHTTPResponseInfo*) {
      Record(*r, false);
    };
    server.OnCommandOther = [this](TIdContext*, TIdHTTPRequestInfo* r, TIdHTTPResponseInfo*) {
      Record(*r, true);
    };
  }

  // Copies everything at the time of the call, with each cookie joined as "name=value". The stream
  // itself is not kept, only whether there was one.
  void Record(TIdHTTPRequestInfo& r, bool other) {
    TSeenRequest s;
    s.other = other;
    s.command = r.Command();
    s.commandType = r.CommandType();
    s.uri = r.URI();
    s.document = r.Document();
    s.version = r.Version();
    s.queryParams = r.QueryParams();
    s.host = r.Host();
    s.rawCommand = r.RawHTTPCommand();
    s.unparsedParams = r.UnparsedParams();
    s.formParams = r.FormParams();
    s.params = r.Params().ToVector();
    s.hadPostStream = r.PostStream() != nullptr;
    s.authExists = r.AuthExists();
    s.authUsername = r.AuthUsername();
    s.authPassword = r.AuthPassword();
    for (int i = 0; i < r.Cookies().Count(); ++i)
      s.cookies.push_back(r.Cookies().Items(i)->CookieName() + u"=" +
                          r.Cookies().Items(i)->Value());
    seen.push_back(s);
  }
};

// Checks how a request line becomes method, target, query and version. Each case has its own
// server and recorder, so exactly one request can have been seen.
TEST(HTTPRequestLoop, TheRequestLineAndTargetAreTakenApart) {
  struct Case {
    std::string line;
    bool other;
    IdString command;
    THTTPCommandType type;
    IdString uri;
    IdString document;
    IdString version;
    IdString query;
    IdString host;
  };
  // The method ends at the first blank and the version starts after the last one, so "/a b" stays
  // whole. With one blank only, as in "GET /", the rest counts as the version and the target is
  // empty. The query starts at the first question mark, which leaves "q?r" as the query of
  // "/?q?r". Escapes are decoded in the document only, once: "/%2Fx%20y/" becomes "//x y/".
  const Case cases[] = {
      {"GET /", false, u"GET", hcGET, u"", u"", u"/", u"", u"h"},
      {"GET /a b HTTP/1.1", false, u"GET", hcGET, u"/a b", u"/a b", u"HTTP/1.1", u"", u"h"},
      {"GET /%C3%A9 HTTP/1.0", false, u"GET", hcGET, u"/%C3%A9", u"/\u00e9", u"HTTP/1.0", u"",
       u"h"},
      {"OPTIONS * HTTP/1.0", true, u"OPTIONS", hcOPTION, u"*", u"*", u"HTTP/1.0", u"", u"h"},
      {"get /x HTTP/1.0", false, u"GET", hcGET, u"/x", u"/x", u"HTTP/1.0", u"", u"h"},
      {"BREW /pot HTTP/1.0", true, u"BREW", hcUnknown, u"/pot", u"/pot", u"HTTP/1.0", u"", u"h"},
      {"PUT /d/f.txt?a=%41&b HTTP/1.0", true, u"PUT", hcPUT, u"/d/f.txt", u"/d/f.txt",
       u"HTTP/1.0", u"a=%41&b", u"h"},
      {"TRACE /?q?r HTTP/1.0", true, u"TRACE", hcTRACE, u"/", u"/", u"HTTP/1.0", u"q?r", u"h"},
      {"GET /%2Fx%20y/ HTTP/1.0", false, u"GET", hcGET, u"/%2Fx%20y/", u"//x y/", u"HTTP/1.0",
       u"", u"h"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto server = MakeComponent<TTestHTTPServer>();
    TRecorder recorder;
    recorder.Attach(*server);
    RunLoop(*server, {c.line + "\r\nHost: h\r\n\r\n"});
    // An assertion and not an expectation, because the next line reads the first element.
    ASSERT_EQ(recorder.seen.size(), 1u);
    const TSeenRequest& s = recorder.seen[0];
    EXPECT_EQ(s.other, c.other);
    EXPECT_EQ(s.command, c.command);
    EXPECT_EQ(s.commandType, c.type);
    EXPECT_EQ(s.uri, c.uri);
    EXPECT_EQ(s.document, c.document);
    EXPECT_EQ(s.version, c.version);
    EXPECT_EQ(s.queryParams, c.query);
    // The line is kept as received. For "get /x HTTP/1.0" the command above is "GET" while this
    // still holds the small letters.
    EXPECT_EQ(s.rawCommand, FromUtf8(c.line));
    EXPECT_EQ(s.host, c.host);
  }

  // An absolute target gives the request its host when it has none.
  auto server = MakeComponent<TTestHTTPServer>();
  TRecorder recorder;
  recorder.Attach(*server);
  // The request has no Host header, so the name can only come from the target. The port is not
  // part of it: "example.net:8080" gives "example.net".
  RunLoop(*server, {"GET http://example.net:8080/dir/p.html?z=1 HTTP/1.0\r\n\r\n"});
  ASSERT_EQ(recorder.seen.size(), 1u);
  EXPECT_EQ(recorder.seen[0].host, u"example.net");
  EXPECT_EQ(recorder.seen[0].document, u"/dir/p.html");
  EXPECT_EQ(recorder.seen[0].queryParams, u"z=1");
}

// Follows parameters from where they arrive, in the query or a form body, to the raw text and the
// decoded list that a handler sees.
TEST(HTTPRequestLoop, ParametersFromQueryAndFormBody) {
  struct Case {
    const char* name;
    bool parseParams;
    std::string request;
    IdString unparsed;
    IdString form;
    std::vector<IdString> params;
    bool keepsPostStream;
  };
  // The raw text is the form, an ampersand and the query, as in "x=%41&y=1", and the list keeps
  // that order. In the charset case the body is six bytes, but the two bytes of the accented
  // letter become one character, and the plus sign stays since parsing is off. A body of another
  // type is not read as a form: it stays a stream, and only the query gives parameters.
  const Case cases[] = {
      {"query", true, "GET /?a=1&b=2 HTTP/1.0\r\n\r\n", u"a=1&b=2", u"", {u"a=1", u"b=2"},
       false},
      {"form with query", true,
       "POST /?y=1 HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       "Content-Length: 5\r\n\r\nx=%41",
       u"x=%41&y=1", u"x=%41", {u"x=A", u"y=1"}, false},
      {"form text in its charset", false,
       "POST / HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded; charset=utf-8\r\n"
       "Content-Length: 6\r\n\r\nn=\xC3\xA9+1",
       u"n=\u00e9+1", u"n=\u00e9+1", {}, false},
      {"other body type leaves the body and decodes the query", true,
       "POST /?q=%41 HTTP/1.0\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\na=b",
       u"q=%41", u"", {u"q=A"}, true},
      {"parsing off", false, "GET /?a=1 HTTP/1.0\r\n\r\n", u"a=1", u"", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = MakeComponent<TTestHTTPServer>();
    // Off leaves the list empty but still fills the raw texts, so a handler can take them apart
    // itself.
    server->SetParseParams(c.parseParams);
    TRecorder recorder;
    recorder.Attach(*server);
    RunLoop(*server, {c.request});
    ASSERT_EQ(recorder.seen.size(), 1u);
    EXPECT_EQ(recorder.seen[0].unparsedParams, c.unparsed);
    EXPECT_EQ(recorder.seen[0].formParams, c.form);
    EXPECT_EQ(recorder.seen[0].params, c.params);
    EXPECT_EQ(recorder.seen[0].hadPostStream, c.keepsPostStream);
  }
}

// Follows one body through three handlers in the order the loop calls them: one supplies the
// stream, one decides after the form was read whether it may go, and the command handler reads it.
TEST(HTTPRequestLoop, BodyStreamsComeFromTheHandlersWhenTheyGiveOne) {
  auto server = MakeComponent<TTestHTTPServer>();
  int created = 0;
  int done = 0;
  std::string bodySeen;
  server->OnCreatePostStream = [&](TIdContext*, TIdHeaderList& headers,
                                   std::unique_ptr<TIdStream>& stream) {
    ++created;
    EXPECT_EQ(headers.HeaderValue(u"Content-Length"), u"3");
    EXPECT_EQ(stream, nullptr);
    // Holds four bytes while the body has three. If the old content were not cut off, the handler
    // would read "a=b!" and not "a=b".
    stream = std::make_unique<TIdMemoryStream>(TIdByteArray{'o', 'l', 'd', '!'});
  };
  server->OnDoneWithPostStream = [&](TIdContext*, TIdHTTPRequestInfo* request, bool& canFree) {
    ++done;
    EXPECT_TRUE(canFree);
    // The default of true would take the stream away before the command handler runs, and its
    // first assertion would fail.
    canFree = false;  // the command handler reads it
    EXPECT_EQ(request->FormParams(), u"a=b");
  };
  server->OnCommandGet = [&](TIdContext*, TIdHTTPRequestInfo* request, TIdHTTPResponseInfo*) {
    ASSERT_NE(request->PostStream(), nullptr);
    EXPECT_EQ(request->PostStream()->Position(), 3);  // read as form text to its end
    bodySeen = Utf8(ReadTextFromStream(*request->PostStream(), -1, Get8BitEncoding()));
    // The stream was left at its end by the reading of the form, so it has to go back to the start
    // before its text can be read again.
    request->PostStream()->SetPosition(0);
    bodySeen = Utf8(ReadTextFromStream(*request->PostStream(), -1, Get8BitEncoding()));
  };
  RunLoop(*server, {"POST / HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                    "Content-Length: 3\r\n\r\na=b"});
  EXPECT_EQ(created, 1);
  EXPECT_EQ(done, 1);
  // Written from the start of the handler's stream, which ends where the body does.
  EXPECT_EQ(bodySeen, "a=b");
}

// A stream that remembers the largest size it ever had.
class SizeWatchingStream : public TIdMemoryStream {
 public:
  // The number belongs to the test and must outlive the stream. It is kept outside because the
  // server owns the stream and destroys it before the test looks at the result.
  explicit SizeWatchingStream(std::int64_t* largest) : FLargest(largest) {}
  // Catches a server that sets the full size from the claimed length before any data has come,
  // which the writes alone would not show.
  void SetSize(std::int64_t size) override {
    *FLargest = std::max(*FLargest, size);
    TIdMemoryStream::SetSize(size);
  }
  // Looks at the size after the write, since that is when the stream has grown.
  std::int64_t Write(const void* buffer, std::int64_t count) override {
    const std::int64_t written = TIdMemoryStream::Write(buffer, count);
    *FLargest = std::max(*FLargest, Size());
    return written;
  }

 private:
  std::int64_t* FLargest;
};

// A length is only a claim by the client. The body stream may grow with the bytes that arrive and
// must not be sized by the header.
TEST(HTTPRequestLoop, AClaimedLengthCostsOnlyWhatArrives) {
  auto server = MakeComponent<TTestHTTPServer>();
  std::int64_t largest = 0;
  server->OnCreatePostStream = [&](TIdContext*, TIdHeaderList&,
                                   std::unique_ptr<TIdStream>& stream) {
    stream = std::make_unique<SizeWatchingStream>(&largest);
  };
  // 2 to the power 40, and 2 to the power 63 less one, the largest signed 64-bit number. The
  // second also shows that no sum with the length runs over.
  for (const char* length : {"1099511627776", "9223372036854775807"}) {
    SCOPED_TRACE(length);
    // Starts again for each length, so the maximum of the first run cannot hide a mistake in the
    // second.
    largest = 0;
    const TLoopResult result =
        RunLoop(*server,
                {std::string("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: ") + length +
                     "\r\n\r\n",
                 "0123456789"},
                true);
    // The client ends after ten bytes, so the body can never be whole. The error passes out of the
    // loop and no reply is sent.
    EXPECT_EQ(result.End, TLoopEnd::Raised);
    EXPECT_EQ(result.ErrorClass, "EIdConnClosedGracefully");
    EXPECT_EQ(result.Output, "");
    EXPECT_EQ(largest, 10);
  }
}

// A body limit refuses with 413 what would pass it: a length before any body byte is read (and
// before an interim 100 reply), chunks as soon as the one that passes it is announced.
TEST(HTTPRequestLoop, ABodyLimitRefusesWhatWouldPassIt) {
  auto server = MakeEchoServer(false);
  // Ten is allowed and eleven is refused, which the cases check for a length and for chunks.
  server->SetMaximumContentLength(10);
  const std::string tooLarge = Refusal("413 Request Entity Too Long");
  const std::string head = "POST /b HTTP/1.1\r\nHost: a\r\n";
  const std::string chunked = "POST /c HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n";
  struct TCase {
    const char* Name;
    std::string Request;
    std::string Expected;
  };
  // Chunks are added up as they are announced: 5 and 5 make 10 and pass, 5 and 6 make 11 and are
  // refused at the line "6", with none of its data sent. With chunked coding the length header
  // does not count, so 99 beside a chunk of 2 is served. The missing Host is checked before the
  // size.
  const TCase cases[] = {
      {"length at the limit", head + "Content-Length: 10\r\n\r\n0123456789",
       Reply("POST /b [0123456789]\r\n")},
      {"length above it, body held back", head + "Content-Length: 11\r\n\r\n", tooLarge},
      {"1.0 length above it",
       "POST /b HTTP/1.0\r\nContent-Length: 2000\r\n\r\n" + std::string(2000, 'x'), tooLarge},
      {"no 100 Continue for a body that would be refused",
       head + "Expect: 100-continue\r\nContent-Length: 11\r\n\r\n", tooLarge},
      {"chunks up to the limit", chunked + "\r\n5\r\nhello\r\n5\r\nworld\r\n0\r\n\r\n",
       Reply("POST /c [helloworld]\r\n")},
      {"a chunk past it", chunked + "\r\n5\r\nhello\r\n6\r\n", tooLarge},
      {"chunked wins over a length above it",
       chunked + "Content-Length: 99\r\n\r\n2\r\nok\r\n0\r\n\r\n", Reply("POST /c [ok]\r\n")},
      {"a 1.1 request without Host is still a 400",
       "POST /b HTTP/1.1\r\nContent-Length: 11\r\n\r\n", Refusal("400 Bad Request")},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const TLoopResult result = RunLoop(*server, {c.Request}, false);
    // The peer stays silent after the piece. A server that tried to read the held-back body would
    // end in a read time-out, which RunLoop reports as KeptOpen, so Closed also shows that it did
    // not try.
    EXPECT_EQ(result.End, TLoopEnd::Closed) << result.ErrorClass;
    EXPECT_EQ(result.Output, c.Expected);
    // A single send rules out an interim 100 reply before the refusal.
    EXPECT_EQ(result.Sends, 1);
  }
}

// Covers the built-in Basic scheme, schemes taken by a handler, and what happens when nobody takes
// one.
TEST(HTTPRequestLoop, CredentialsBasicOrFromTheHandler) {
  struct Case {
    const char* name;
    std::string header;
    bool handlerTakesIt;
    bool exists;
    IdString user;
    IdString password;
  };
  // User and password are parted at the first colon, so a password may contain more of them: user
  // "u", password "p:q". Without a colon the whole text is the user. Data that cannot be decoded
  // counts as empty credentials that do exist, so a handler must not take authExists for a valid
  // login. The scheme's name may be in small letters.
  const Case cases[] = {
      {"two colons", "Basic dTpwOnE=", false, true, u"u", u"p:q"},
      {"no colon", "basic dXNlcg==", false, true, u"user", u""},
      {"bad base64 raises nothing", "Basic !!!", false, true, u"", u""},
      {"another scheme, handled", "Token abc", true, true, u"tok:abc", u"Token"},
      {"no header", "", false, false, u"", u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = MakeComponent<TTestHTTPServer>();
    TRecorder recorder;
    recorder.Attach(*server);
    if (c.handlerTakesIt) {
      server->OnParseAuthentication = [](TIdContext*, const IdString& type, const IdString& data,
                                         IdString& user, IdString& password, bool& handled) {
        user = u"tok:" + data;
        password = type;
        // Tells the loop that the scheme was understood. Left false, the request would end like
        // the Digest one at the bottom of the test.
        handled = true;
      };
    }
    std::string request = "GET / HTTP/1.0\r\n";
    if (!c.header.empty()) request += "Authorization: " + c.header + "\r\n";
    RunLoop(*server, {request + "\r\n"});
    ASSERT_EQ(recorder.seen.size(), 1u);
    EXPECT_EQ(recorder.seen[0].authExists, c.exists);
    EXPECT_EQ(recorder.seen[0].authUsername, c.user);
    EXPECT_EQ(recorder.seen[0].authPassword, c.password);
  }

  // A scheme nobody handles ends the connection without a reply.
  auto server = MakeComponent<TTestHTTPServer>();
  TRecorder recorder;
  recorder.Attach(*server);
  // The error is raised while the request is read, before any command handler, so the recorder has
  // seen nothing.
  const TLoopResult result = RunLoop(*server, {"GET / HTTP/1.0\r\nAuthorization: Digest x\r\n\r\n"});
  EXPECT_EQ(result.ErrorClass, "EIdHTTPUnsupportedAuthorisationScheme");
  EXPECT_TRUE(recorder.seen.empty());
}

// Cookies are gathered from all lines of both header names in the order of the request, with
// another header between them. The "$Version" entry describes the header and does not appear as a
// cookie.
TEST(HTTPRequestLoop, CookiesOfEveryCookieHeaderInOrder) {
  auto server = MakeComponent<TTestHTTPServer>();
  TRecorder recorder;
  recorder.Attach(*server);
  RunLoop(*server, {"GET / HTTP/1.0\r\nCookie: a=1; b=2\r\nX: y\r\nCookie: c=3\r\n"
                    "Cookie2: $Version=1; d=4\r\n\r\n"});
  ASSERT_EQ(recorder.seen.size(), 1u);
  EXPECT_EQ(recorder.seen[0].cookies, (std::vector<IdString>{u"a=1", u"b=2", u"c=3", u"d=4"}));
}

// The handler sees the head before the body is read and can turn the request away. Without a
// second handler the reply is a plain 403.
TEST(HTTPRequestLoop, HeadersRefusedByTheHandlerGetItsReply) {
  struct Case {
    const char* name;
    bool blockedHandler;
    std::string expected;
  };
  const Case cases[] = {
      {"default", false, Refusal("403 Forbidden")},
      {"handler's status, text and content", true,
       "HTTP/1.1 451 Not Here\r\nConnection: close\r\nContent-Type: text/html; "
       "charset=ISO-8859-1\r\nContent-Length: 4\r\n\r\ngone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = MakeComponent<TTestHTTPServer>();
    // The server keeps connections and the request asks for it, yet the refusal must say close and
    // end the loop.
    server->SetKeepAlive(true);
    TRecorder recorder;
    recorder.Attach(*server);
    IdString uriSeen;
    server->OnHeadersAvailable = [&](TIdContext*, const IdString& uri, TIdHeaderList& headers,
                                     bool& go) {
      uriSeen = uri;
      EXPECT_TRUE(go);
      // The flag comes in as true, so a handler that does nothing lets the request pass. The
      // request has no such header, the comparison is false, and it is refused. The target arrives
      // without its query.
      go = headers.HeaderValue(u"X-Let-In") == u"yes";
    };
    if (c.blockedHandler) {
      // The number arrives with the default and can be changed along with the text and the
      // content. All three go into the reply, whose length follows the new content: "gone" gives
      // 4.
      server->OnHeadersBlocked = [](TIdContext*, TIdHeaderList&, std::int32_t& no,
                                    IdString& text, IdString& content) {
        EXPECT_EQ(no, 403);
        no = 451;
        text = u"Not Here";
        content = u"gone";
      };
    }
    const TLoopResult result = RunLoop(
        *server, {"GET /p?q HTTP/1.1\r\nHost: a\r\nConnection: keep-alive\r\n\r\n"});
    EXPECT_EQ(result.Output, c.expected);
    EXPECT_EQ(result.End, TLoopEnd::Closed);
    EXPECT_EQ(uriSeen, u"/p");
    EXPECT_TRUE(recorder.seen.empty());
  }
}

// For an expectation the server does not know, the flag comes in as false and would lead to a 417.
// The handler can accept it, and the request is then served like any other.
TEST(HTTPRequestLoop, ExpectationsGoThroughTheirHandler) {
  auto server = MakeComponent<TTestHTTPServer>();
  TRecorder recorder;
  recorder.Attach(*server);
  IdString asked;
  server->OnHeaderExpectations = [&](TIdContext*, const IdString& expectations, bool& go) {
    asked = expectations;
    EXPECT_FALSE(go);
    go = true;  // this server knows the custom expectation
  };
  const TLoopResult result =
      RunLoop(*server, {"GET / HTTP/1.1\r\nHost: a\r\nExpect: x-custom\r\n\r\n"});
  EXPECT_EQ(asked, u"x-custom");
  EXPECT_EQ(recorder.seen.size(), 1u);
  // Searching backwards from position 0 finds the text only at the very start, so this says that
  // the output begins with the 200 status line. An interim reply would stand before it.
  EXPECT_EQ(result.Output.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);  // no interim reply
}

// Whatever a command handler throws must end in a 500 whose body is the message, and must be
// reported once the status is set.
TEST(HTTPRequestLoop, HandlerErrorsBecome500AndReachOnCommandError) {
  struct Case {
    const char* name;
    std::function<void()> fail;
    std::string expectedBody;
  };
  // The last row throws an int, which carries no message and is no std::exception, so a fixed text
  // stands in for it. The others pass their own message through unchanged.
  const Case cases[] = {
      {"an error object", [] { EIdException::Toss(u"no luck"); }, "no luck"},
      {"a standard error", [] { throw std::runtime_error("std error"); }, "std error"},
      {"a header written twice", [] { EIdHTTPHeaderAlreadyWritten::Toss(RSHTTPHeaderAlreadyWritten); },
       "Header has already been written."},
      {"something that is no error", [] { throw 42; }, "Unknown exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = MakeComponent<TTestHTTPServer>();
    server->OnCommandGet = [&](TIdContext*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo*) {
      c.fail();
    };
    std::string reported;
    int reportedStatus = 0;
    server->OnCommandError = [&](TIdContext*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo* r,
                                 const std::exception& e) {
      reported = e.what();
      // Read inside the handler to show that the status is already 500 when OnCommandError runs.
      reportedStatus = r->ResponseNo();
    };
    const TLoopResult result = RunLoop(*server, {"GET / HTTP/1.0\r\n\r\n"});
    EXPECT_EQ(result.Output, Reply(c.expectedBody, "close", "500 Internal Server Error"));
    EXPECT_EQ(reported, c.expectedBody);
    EXPECT_EQ(reportedStatus, 500);
  }

  // After the handler wrote the header itself, only the message follows.
  auto server = MakeComponent<TTestHTTPServer>();
  // The first WriteHeader sends the header, the second raises. The status line is out by then and
  // cannot become a 500, so the client sees 200 and then the message. A length in that header
  // would not fit the message, hence the value that leaves it out.
  server->OnCommandGet = [](TIdContext*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo* r) {
    r->SetContentLength(-2);  // no length: the message runs to the close
    r->WriteHeader();
    r->WriteHeader();
  };
  const TLoopResult result = RunLoop(*server, {"GET / HTTP/1.0\r\n\r\n"});
  EXPECT_EQ(result.Output,
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html; "
            "charset=ISO-8859-1\r\n\r\nHeader has already been written.");
}

// The loop sends the header and a body of at most SendBufferSize together; a larger body follows
// the header as before (never collected whole), and a header that a handler writes itself
// leaves at once, before the handler goes on.
TEST(HTTPRequestLoop, TheHeaderJoinsABodyThatFitsOneSend) {
  // The border between one send and two. The cases use exactly this size and one more, taken from
  // the library's constant so that they move with it.
  const std::size_t limit = IdDefSendBufferSize;
  auto head = [](std::size_t length) {
    return "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html; "
           "charset=ISO-8859-1\r\nContent-Length: " +
           std::to_string(length) + "\r\n\r\n";
  };
  struct Case {
    const char* name;
    std::size_t length;
    bool stream;
    bool handlerWritesHeader;
    // The first entry is filled up with the header's size in the test, as that depends on how many
    // digits the length has. Each further entry is one send.
    std::vector<std::size_t> sends;  // 0 stands for the header's size
  };
  // A text above the limit goes out in one piece after the header, while a stream is copied in
  // blocks: 2 * limit + 5 gives two full blocks and one of 5. A handler that writes the header
  // itself gets a send of its own for it even when the body is short.
  const Case cases[] = {
      {"short text", 47, false, false, {0 + 47}},
      {"text of the limit", limit, false, false, {0 + limit}},
      {"text over the limit", limit + 1, false, false, {0, limit + 1}},
      {"short stream", 10, true, false, {0 + 10}},
      {"stream of the limit", limit, true, false, {0 + limit}},
      {"stream over the limit", 2 * limit + 5, true, false, {0, limit, limit, 5}},
      {"header written by the handler", 47, false, true, {0, 47}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = MakeComponent<TTestHTTPServer>();
    std::string sentBeforeHandlerReturned;
    server->OnCommandGet = [&](TIdContext* context, TIdHTTPRequestInfo*,
                               TIdHTTPResponseInfo* r) {
      if (c.stream) {
        r->SetContentStream(
            std::make_unique<TIdMemoryStream>(TIdByteArray(c.length, std::uint8_t{'s'})));
      } else {
        r->SetContentText(IdString(c.length, u't'));
      }
      if (c.handlerWritesHeader) r->WriteHeader();
      // Taken while the handler still runs. It holds the header only if that was sent at once, and
      // is empty where the loop sends the header later with the body. The cast is valid because
      // RunLoop gives the connection a memory handler.
      sentBeforeHandlerReturned =
          static_cast<TIdIOHandlerMemory*>(context->Connection()->IOHandler())->Output();
    };
    const TLoopResult result = RunLoop(*server, {"GET / HTTP/1.0\r\n\r\n"});
    const std::string expectedHead = head(c.length);
    EXPECT_EQ(result.Output, expectedHead + std::string(c.length, c.stream ? 's' : 't'));
    std::vector<std::size_t> expectedSends = c.sends;
    // The header is in the first send in each case, alone or with the body behind it.
    expectedSends[0] += expectedHead.size();
    EXPECT_EQ(result.SendSizes, expectedSends);
    EXPECT_EQ(sentBeforeHandlerReturned, c.handlerWritesHeader ? expectedHead : "");
  }
}

// Separates a peer that has gone, which is an everyday end, from errors that the caller has to
// hear about. The same rule must hold when the error comes from inside the command handler, where
// other errors would become a 500.
TEST(HTTPRequestLoop, ADroppedPeerEndsTheLoopQuietlyAndOtherSocketErrorsPassOn) {
  struct Case {
    int error;
    bool quiet;
  };
  const Case cases[] = {{ECONNRESET, true}, {ECONNABORTED, true}, {ESHUTDOWN, true},
                        {EPIPE, true},      {ETIMEDOUT, false},   {EHOSTUNREACH, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // From the network, and from the command handler.
    for (bool inHandler : {false, true}) {
      auto server = MakeComponent<TTestHTTPServer>();
      bool errorReported = false;
      server->OnCommandError = [&](TIdContext*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo*,
                                   const std::exception&) { errorReported = true; };
      // Made here and not by RunLoop, because the command handler needs the memory handler to set
      // the failure.
      TMemoryConnection memory;
      memory.IO->SetInput({"GET / HTTP/1.0\r\n\r\n"}, false);
      server->OnCommandGet = [&](TIdContext*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo*) {
        // A socket error from a handler is not answered: there is no connection to answer on. So
        // OnCommandError must stay silent and nothing may be sent.
        if (inHandler) throw EIdSocketError(c.error, u"gone");
        // Counting from the operations already done makes the very next one fail, whatever the
        // number of reads that came before.
        memory.IO->FailAfter(memory.IO->Operations(), c.error);  // the reply's send fails
      };
      TIdContext context(memory.Connection.get(), nullptr);
      // Keeps the connection with memory, so that its state and output can still be checked after
      // the loop.
      context.SetOwnsConnection(false);
      if (c.quiet) {
        EXPECT_FALSE(server->ExecuteContext(&context));
      } else {
        try {
          server->ExecuteContext(&context);
          // Reached only when no error came out. Without it the case would pass silently, since
          // the catch block with its check would never run.
          ADD_FAILURE() << "the error did not pass on";
        } catch (const EIdSocketError& e) {
          EXPECT_EQ(e.LastError(), c.error);
        }
      }
      // Holds for both kinds: an error that passes on still leaves the connection closed behind
      // it.
      EXPECT_FALSE(memory.IO->Opened());
      EXPECT_EQ(memory.IO->Output(), "");
      EXPECT_FALSE(errorReported);
    }
  }
}

// An error that says the socket is already closed ends the loop like a dropped peer, with no reply
// and no error to the caller, but the connection must still go through its disconnect.
TEST(HTTPRequestLoop, AClosedSocketDisconnectsQuietly) {
  auto server = MakeComponent<TTestHTTPServer>();
  int disconnects = 0;
  server->OnCommandGet = [](TIdContext*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo*) {};
  TMemoryConnection memory;
  memory.Connection->OnDisconnected = [&](TComponent*) { ++disconnects; };
  memory.IO->SetInput({"GET / HTTP/1.0\r\n\r\n"}, false);
  server->OnHeadersAvailable = [](TIdContext*, const IdString&, TIdHeaderList&, bool&) {
    // Raised from the header handler, before a reply exists, so an empty output is the right
    // result.
    EIdClosedSocket::Toss(RSStatusDisconnected);
  };
  TIdContext context(memory.Connection.get(), nullptr);
  context.SetOwnsConnection(false);
  EXPECT_FALSE(server->ExecuteContext(&context));
  // Exactly once: the clean-up at the end of the loop must not disconnect again after the error
  // was handled.
  EXPECT_EQ(disconnects, 1);
  EXPECT_EQ(memory.IO->Output(), "");
}

TEST(HTTPRequestLoop, ServerSoftwareIsSentTrimmed) {
  auto server = MakeComponent<TTestHTTPServer>();
  // Blanks on both sides are removed before the name is sent. With an empty name, as in all other
  // tests, the header is left out, and that is why Reply does not list it.
  server->SetServerSoftware(u"  Quolen/1 ");
  const TLoopResult result = RunLoop(*server, {"GET / HTTP/1.0\r\n\r\n"});
  EXPECT_EQ(result.Output,
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html; "
            "charset=ISO-8859-1\r\nContent-Length: 0\r\nServer: Quolen/1\r\n\r\n");
}

TEST(HTTPRequestLoop, HeaderLineLimitFollowsTheSetting) {
  struct Case {
    std::int32_t limit;
    int lines;
    bool served;
  };
  // The limit lets one line more through than its number: 3 serves 4 lines and drops 5. Zero and
  // negative values switch it off. The requests are HTTP/1.0 without Host, so the lines made here
  // are all the header lines there are.
  const Case cases[] = {{3, 4, true}, {3, 5, false}, {0, 3000, true}, {-1, 3000, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    SCOPED_TRACE(c.lines);
    auto server = MakeEchoServer(false);
    server->SetMaximumHeaderLineCount(c.limit);
    const TLoopResult result =
        RunLoop(*server, {"GET / HTTP/1.0\r\n" + Repeat("A: b\r\n", c.lines) + "\r\n"});
    EXPECT_EQ(result.Output, c.served ? Reply("GET /\r\n") : "");
    if (!c.served) {
      // Names the cause, since an empty output alone would fit any error raised while the head is
      // read.
      EXPECT_EQ(result.ErrorClass, "EIdMaxCaptureLineExceeded");
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Settings, activation and sessions

TEST(HTTPServer, StartsWithItsDefaults) {
  auto server = MakeComponent<TTestHTTPServer>();
  // The other tests build on these values where they set nothing. The 1 ms body wait gives the 411
  // for a pipelined request, the limit of 1024 lines gives the border at 1025 and 1026, and a
  // maximum content length of -1 means that a large length is not refused.
  EXPECT_EQ(server->DefaultPort(), 80);
  EXPECT_FALSE(server->AutoStartSession());
  EXPECT_FALSE(server->KeepAlive());
  EXPECT_EQ(server->KeepAliveRule(), karKeepAliveHeader);
  EXPECT_EQ(server->KeepAliveTimeout(), 0);
  EXPECT_EQ(server->MaximumRequestsPerConnection(), 0);
  EXPECT_EQ(server->MaximumHeaderLineCount(), 1024);
  EXPECT_EQ(server->BodyWaitTime(), 1);
  EXPECT_EQ(server->MaximumContentLength(), -1);
  EXPECT_TRUE(server->ParseParams());
  EXPECT_EQ(server->ServerSoftware(), u"");
  EXPECT_FALSE(server->SessionState());
  EXPECT_EQ(server->SessionTimeOut(), 0);
  ASSERT_NE(server->MIMETable(), nullptr);
  ASSERT_NE(server->SessionList(), nullptr);
  EXPECT_FALSE(server->Active());
}

// The state is a setting for the next activation. Changing it while the server runs raises an
// error, and activation itself turns it off when no timeout has been set.
TEST(HTTPServer, SessionStateChangesOnlyWhileInactiveAndNeedsATimeout) {
  auto server = MakeComponent<TTestHTTPServer>();
  server->SetDefaultPort(0);
  server->SetSessionState(true);
  server->SetActive(true);
  EXPECT_FALSE(server->SessionState()) << "a timeout of 0 turns sessions off";
  try {
    server->SetSessionState(true);
    // Marks the missing error as a failure, because the catch block below would otherwise simply
    // be skipped.
    ADD_FAILURE() << "changed while active";
  } catch (const EIdHTTPCannotSwitchSessionStateWhenActive& e) {
    EXPECT_EQ(e.Message(), u"Cannot change session state when the server is active.");
  }
  EXPECT_FALSE(server->SessionState());
  server->SetActive(false);
  server->SetSessionState(true);
  // Has to be set before activation, which otherwise switches the sessions off again as it did
  // above. The session list then works with the same time.
  server->SetSessionTimeOut(60000);
  server->SetActive(true);
  EXPECT_TRUE(server->SessionState());
  EXPECT_EQ(server->SessionList()->SessionTimeout(), 60000);
  server->SetActive(false);
}

// A raw HTTP exchange on a fresh loopback connection: the whole reply until the server closes.
std::string Exchange(std::uint16_t port, bool ipv6, const std::string& request) {
  // Relies on the server closing after its reply, which holds for the HTTP/1.0 requests used with
  // it. A failed connection gives a text that matches no expected reply, so it shows in the
  // caller's check.
  const int client = ConnectLoopback(port, ipv6);
  if (client < 0) return "(no connection)";
  SendText(client, request);
  std::string received;
  ReadToEnd(client, received);
  close(client);
  return received;
}

// The value of the session cookie a reply sets; empty when none.
std::string SessionCookieOf(const std::string& reply) {
  // Starts with the line end so that only a header of that name matches and not the same text
  // inside a value. Without a semicolon behind the value, everything to the end of the reply is
  // returned.
  const std::string start = "\r\nSet-Cookie: IDHTTPSESSIONID=";
  const std::size_t at = reply.find(start);
  if (at == std::string::npos) return "";
  const std::size_t from = at + start.size();
  return reply.substr(from, reply.find(';', from) - from);
}

TEST(HTTPServer, SessionsFollowTheCookieFromTheSameAddress) {
  auto made = MakeComponent<TTestHTTPServer>();
  // Stays valid after the pointer is moved into the loopback server, because only the ownership
  // moves and not the object.
  TTestHTTPServer& server = *made;
  server.SetSessionState(true);
  server.SetSessionTimeOut(60000);
  server.SetAutoStartSession(true);
  // Guards what the handlers below write from the connection threads. It stands above the running
  // server, so it still exists when the destructor waits for those threads.
  std::mutex lock;
  std::vector<std::string> invalid;
  std::vector<IdString> sessionsSeen;
  int started = 0;
  int ended = 0;
  server.OnSessionStart = [&](TIdHTTPSession*) {
    std::lock_guard<std::mutex> g(lock);
    ++started;
  };
  server.OnSessionEnd = [&](TIdHTTPSession*) {
    std::lock_guard<std::mutex> g(lock);
    ++ended;
  };
  server.OnInvalidSession = [&](TIdContext*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo*, bool&,
                                const IdString& id) {
    std::lock_guard<std::mutex> g(lock);
    invalid.push_back(Utf8(id));
  };
  server.OnCommandGet = [&](TIdContext*, TIdHTTPRequestInfo* request,
                            TIdHTTPResponseInfo* response) {
    std::lock_guard<std::mutex> g(lock);
    // Both objects must name the same session, or both none, so a handler can use either of them.
    EXPECT_EQ(request->Session(), response->Session());
    sessionsSeen.push_back(request->Session() ? request->Session()->SessionID() : IdString());
  };
  TLoopbackServer running(std::move(made));
  const std::uint16_t port4 = running.Port(Id_IPv4);

  // Carries no cookie, so the automatic start creates a session and the reply has to set it.
  const std::string first = Exchange(port4, false, "GET / HTTP/1.0\r\n\r\n");
  const std::string id = SessionCookieOf(first);
  // The other checks depend on a real identifier. Stopping here with the whole reply printed says
  // more than the failures that would follow.
  ASSERT_EQ(id.size(), 15u) << first;
  EXPECT_EQ(id.find_first_not_of(Utf8(IdSessionIDChars)), std::string::npos);
  EXPECT_NE(first.find("\r\nSet-Cookie: IDHTTPSESSIONID=" + id + "; path=/\r\n\r\n"),
            std::string::npos);

  // The same cookie, in any letter case, from the same address: the same session, no cookie.
  std::string swapped = id;
  // Swaps the case of each letter and leaves the digits, so the second round differs from the
  // first unless the identifier has no letters.
  for (char& ch : swapped) ch = std::isupper(ch) ? std::tolower(ch) : std::toupper(ch);
  for (const std::string& cookie : {id, swapped}) {
    const std::string again =
        Exchange(port4, false, "GET / HTTP/1.0\r\nCookie: IDHTTPSESSIONID=" + cookie + "\r\n\r\n");
    // A known session needs no new cookie. One in the reply would mean that the server had started
    // another session for it.
    EXPECT_EQ(SessionCookieOf(again), "") << again;
  }
  {
    // The lock is held only in this block. Kept longer, the next exchange would never end: its
    // handler needs the same lock before it can reply.
    std::lock_guard<std::mutex> g(lock);
    ASSERT_EQ(sessionsSeen.size(), 3u);
    EXPECT_EQ(sessionsSeen[1], sessionsSeen[0]);
    EXPECT_EQ(sessionsSeen[2], sessionsSeen[0]);
    EXPECT_TRUE(invalid.empty());
  }

  if (GSocketStack()->SupportsIPv6()) {
    // From another address the cookie names no session: OnInvalidSession, then a new one.
    const std::string other = Exchange(running.Port(Id_IPv6), true,
                                       "GET / HTTP/1.0\r\nCookie: IDHTTPSESSIONID=" + id + "\r\n\r\n");
    // The session belongs to the address it was started from, and ::1 is another one than
    // 127.0.0.1. The identifier is reported as invalid, and the automatic start then gives the
    // client a new one.
    const std::string newId = SessionCookieOf(other);
    EXPECT_EQ(newId.size(), 15u);
    EXPECT_NE(newId, id);
    std::lock_guard<std::mutex> g(lock);
    EXPECT_EQ(invalid, std::vector<std::string>{id});
  }

  // EndSession: the next request with that cookie finds none.
  EXPECT_FALSE(running.Server->EndSession(u"nosuchsession00"));
  // True only for a session that was found. The unknown identifier in the line before gives false
  // and changes nothing.
  EXPECT_TRUE(running.Server->EndSession(FromUtf8(id)));
  const std::string afterEnd =
      Exchange(port4, false, "GET / HTTP/1.0\r\nCookie: IDHTTPSESSIONID=" + id + "\r\n\r\n");
  // The old cookie no longer names a session, so the request gets a fresh one, as on its first
  // visit.
  EXPECT_NE(SessionCookieOf(afterEnd), id);
  EXPECT_EQ(SessionCookieOf(afterEnd).size(), 15u);

  // Deactivation ends every session still open, each once.
  running.Server->SetActive(false);
  std::lock_guard<std::mutex> g(lock);
  EXPECT_EQ(ended, started);
  // One from the first request and one after EndSession. With IPv6 there is a third, so the exact
  // number depends on the machine and only the lower bound is fixed.
  EXPECT_GE(started, 2);
}

TEST(HTTPServer, InvalidSessionHandlerCanStopTheCommand) {
  auto server = MakeComponent<TTestHTTPServer>();
  // The server is never activated here, so the check that turns sessions off without a timeout
  // does not run and the state stays on.
  server->SetSessionState(true);
  server->SetAutoStartSession(true);
  TRecorder recorder;
  recorder.Attach(*server);
  server->OnInvalidSession = [](TIdContext*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo* response,
                                bool& go, const IdString&) {
    // Stops the request before a command handler runs and before a new session is started,
    // although the automatic start is on. The reply is sent as the handler left it, here with
    // status 403.
    go = false;
    response->SetResponseNo(403);
  };
  const TLoopResult result =
      RunLoop(*server, {"GET / HTTP/1.0\r\nCookie: IDHTTPSESSIONID=unknown\r\n\r\n"});
  EXPECT_TRUE(recorder.seen.empty());
  EXPECT_EQ(result.Output, Refusal("403 Forbidden"));  // no session started, no cookie
}

TEST(HTTPServer, ASessionFromOnCreateSessionIsAddedAndSent) {
  auto server = MakeComponent<TTestHTTPServer>();
  server->SetSessionState(true);
  server->SetAutoStartSession(true);
  TIdHTTPSessionPtr given;
  // The handler finds an empty pointer and may fill it. What it leaves there is used in place of a
  // session made by the server, with its own identifier in the cookie.
  server->OnCreateSession = [&](TIdContext*, TIdHTTPSessionPtr& session) {
    EXPECT_EQ(session, nullptr);
    session = TIdHTTPSession::CreateInitialized(server->SessionList(), u"handmade", u"");
    given = session;
  };
  const TLoopResult result = RunLoop(*server, {"GET / HTTP/1.0\r\n\r\n"});
  EXPECT_NE(result.Output.find("\r\nSet-Cookie: IDHTTPSESSIONID=handmade; path=/\r\n"),
            std::string::npos);
  // Compares the pointers, so the list must hold the very object the handler made and not a copy.
  // The empty address is the one the session was created with.
  EXPECT_EQ(server->SessionList()->GetSession(u"handmade", u""), given);
  server->SessionList()->Clear();
}

// A request that holds its session while the server is deactivated: the session ends (the
// stopping cleaner ends it) and the request keeps using it until it ends.
TEST(HTTPServer, ARequestKeepsItsSessionUsableThroughDeactivation) {
  // The handler waits for the session's end, and the deactivation waits for the handler. This
  // works only if the sessions are ended before the connection threads are waited for. In the
  // other order the test would hang.
  auto made = MakeComponent<TTestHTTPServer>();
  made->SetSessionState(true);
  made->SetSessionTimeOut(60000);
  made->SetAutoStartSession(true);
  std::mutex lock;
  std::condition_variable changed;
  bool inHandler = false;
  bool sessionEnded = false;
  made->OnSessionEnd = [&](TIdHTTPSession*) {
    std::lock_guard<std::mutex> g(lock);
    sessionEnded = true;
    changed.notify_all();
  };
  // Written on the connection thread and read by the test without the lock, so it has to be
  // atomic.
  std::atomic<bool> usedAfterEnd{false};
  made->OnCommandGet = [&](TIdContext*, TIdHTTPRequestInfo* request, TIdHTTPResponseInfo*) {
    std::unique_lock<std::mutex> g(lock);
    inHandler = true;
    changed.notify_all();
    // Waiting releases the lock, which OnSessionEnd needs to set the flag. The condition is
    // checked again after each wake-up, so the signal sent for inHandler cannot end this wait too
    // early.
    changed.wait(g, [&] { return sessionEnded; });
    request->Session()->Lock();
    // Writes enough text to make the list allocate, so that a session already destroyed would be
    // likely to show. The request's own hold on the session must keep it alive here.
    request->Session()->Content().assign(1000, u"still mine");
    request->Session()->Unlock();
    usedAfterEnd = request->Session()->Ended();
  };
  TLoopbackServer running(std::move(made));
  const int client = running.Connect(false);
  ASSERT_GE(client, 0);
  SendText(client, "GET / HTTP/1.0\r\n\r\n");
  {
    std::unique_lock<std::mutex> g(lock);
    // The deactivation must not start before the handler holds its session, or there would be no
    // request to test. After 20 s the test gives up.
    ASSERT_TRUE(changed.wait_for(g, std::chrono::seconds(20), [&] { return inHandler; }));
  }
  running.Server->SetActive(false);
  // Can be checked at once because the deactivation returns only after the connection thread has
  // finished, and with it the handler.
  EXPECT_TRUE(usedAfterEnd.load());
  std::string received;
  // Takes in whatever the server still sent before the socket is closed. The reply is not checked,
  // as the connection may have been ended by the deactivation.
  ReadToEnd(client, received);
  close(client);
}

}  // namespace
}  // namespace quolen
