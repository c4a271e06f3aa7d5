// The headless server against raw socket clients: the journal, the echo, each fault and the
// control headers, as a client sees them.
#include "headless/quolenheadlessserver.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "../net/IdNetTestSupport.h"
#include "../net/TLSTestSupport.h"
#include "headless/quolenreplyplan.h"
#include "headless/quolenrequestlog.h"
#include "net/server/IdServerIOHandlerTLS.h"
#include "net/stack/IdStack.h"
#include "protocols/IdText.h"

#if defined(__SANITIZE_THREAD__)
// The configuration is swapped through std::atomic<std::shared_ptr>. In this standard library
// its load() copies the pointer under the lock bit of the control word and then clears that bit
// with a relaxed operation, which ThreadSanitizer does not count as ordering the copy before
// the next store's write (on x86-64 the read-modify-write orders it). Only that library frame
// is left unwatched; every access of our own code still is.
extern "C" const char* __tsan_default_suppressions() { return "race:std::_Sp_atomic\n"; }
#endif

namespace quolen {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

const std::string kText = "Hello\r\n";
const std::string kHead =
    "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html; charset=ISO-8859-1\r\n"
    "Content-Length: 7\r\n\r\n";
const std::string kReply = kHead + kText;
const std::string kGet = "GET /x HTTP/1.1\r\nHost: a\r\n\r\n";

struct TAnswer {
  std::string Bytes;
  TReadEnd End = TReadEnd::Timeout;
  int Error = 0;  // errno after an error
};

class HeadlessServerTest : public ::testing::Test {
 protected:
  // Also between the servers of one test. The reading end goes first, so that a journal
  // nobody read to its end cannot hold its writer.
  void TearDown() override {
    FServer.reset();
    for (int& fd : FPipe) {
      if (fd >= 0) close(fd);
      fd = -1;
      FJournal.reset();
    }
    FReceived.clear();
    for (int& fd : FLogPipe) {
      if (fd >= 0) close(fd);
      fd = -1;
      FLog.reset();
    }
    FLogReceived.clear();
  }

  // Starts the server on 127.0.0.1 at a free port, its journal (unless journal is false) and
  // its log (when log is true) written into pipes.
  void Start(THeadlessOptions options, bool log = false, bool journal = true) {
    FOptions = std::move(options);
    FOptions.Text = FromUtf8(kText);
    if (journal) {
      ASSERT_EQ(pipe2(FPipe, O_CLOEXEC), 0);
      FJournal.emplace(FPipe[1]);
    }
    if (log) {
      ASSERT_EQ(pipe2(FLogPipe, O_CLOEXEC), 0);
      FLog.emplace(FLogPipe[1]);
    }
    FServer = MakeComponent<THeadlessServer>(FOptions, nullptr, FLog ? &*FLog : nullptr, FErrors,
                                             FJournal ? &*FJournal : nullptr);
    FServer->SetDefaultPort(0);
    FServer->Bindings()->Add()->SetIP(u"127.0.0.1");
    FServer->SetActive(true);
    FPort = FServer->Bindings()->Items(0)->Port();
  }

  int Connect() {
    const int fd = ConnectLoopback(FPort);
    EXPECT_GE(fd, 0);
    return fd;
  }

  // Sends the request on a new connection and reads until the server ends it.
  TAnswer Ask(const std::string& request, std::chrono::milliseconds bound = 20s) {
    const int fd = Connect();
    SendText(fd, request);
    TAnswer answer;
    answer.End = ReadToEnd(fd, answer.Bytes, bound);
    answer.Error = errno;
    close(fd);
    return answer;
  }

  // A new connection that sent the request and then ended its sending, the end in the same
  // segment as the request's last bytes (held back by TCP_CORK until the shutdown), so that the
  // server finds it there together with the request.
  int HalfClosedAfter(const std::string& request) {
    const int fd = Connect();
    const int on = 1;
    EXPECT_EQ(setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on), 0);
    SendText(fd, request);
    EXPECT_EQ(shutdown(fd, SHUT_WR), 0);
    return fd;
  }

  // The next journal line, parsed; null when none came within the bound.
  json NextEntry(std::chrono::milliseconds bound = 20s) {
    const std::optional<std::string> line = NextLine(FPipe[0], FReceived, bound);
    return line ? json::parse(*line) : json(nullptr);
  }

  // The next log line; "" when none came within the bound.
  std::string NextLogLine(std::chrono::milliseconds bound = 20s) {
    return NextLine(FLogPipe[0], FLogReceived, bound).value_or("");
  }

  // The next line from the pipe fd, what was read beyond it kept in received.
  static std::optional<std::string> NextLine(int fd, std::string& received,
                                             std::chrono::milliseconds bound) {
    return ReadLineFrom(fd, received, bound);
  }

  // Options with the one fault.
  static THeadlessOptions WithFault(const std::string& text) {
    THeadlessOptions options;
    std::string error;
    const std::optional<TFault> fault = ParseFault(text, error);
    EXPECT_TRUE(fault) << error;
    if (fault) options.Faults.push_back(*fault);
    options.Seed = 1;
    return options;
  }

  THeadlessOptions FOptions;
  std::optional<TRequestLog> FLog;
  int FLogPipe[2] = {-1, -1};
  std::string FLogReceived;
  // The error lines' log, when a test gives one; it outlives the test's servers.
  TRequestLog* FErrors = nullptr;
  std::optional<TRequestLog> FJournal;
  std::unique_ptr<THeadlessServer> FServer;
  std::uint16_t FPort = 0;
  int FPipe[2] = {-1, -1};
  std::string FReceived;
};

std::string Latin1Bytes(const json& text) {
  std::string bytes;
  for (const char16_t unit : FromUtf8(text.get<std::string>())) bytes += static_cast<char>(unit);
  return bytes;
}

// ---------------------------------------------------------------------------------------------
// The journal

TEST_F(HeadlessServerTest, TheJournalShowsEachRequestAsSentWithItsReply) {
  THeadlessOptions options;
  options.Journal = "-";
  options.JournalBodyLimit = 4;
  Start(options);
  // Every byte but the line ends, in the target and in a header value.
  std::string bytes;
  for (int b = 0; b < 256; ++b)
    if (b != '\r' && b != '\n') bytes += static_cast<char>(b);
  TAnswer answer = Ask("GET /" + bytes + " HTTP/1.1\r\nHost: a\r\nX-All: " + bytes +
                       "\r\nX-Folded: one\r\n  two\r\n\r\n");
  EXPECT_EQ(answer.Bytes, kReply);
  json entry = NextEntry();
  ASSERT_FALSE(entry.is_null());
  EXPECT_EQ(entry.at("method"), "GET");
  EXPECT_EQ(Latin1Bytes(entry.at("target")), "/" + bytes);
  EXPECT_EQ(entry.at("version"), "HTTP/1.1");
  ASSERT_EQ(entry.at("headers").size(), 3u);
  EXPECT_EQ(entry.at("headers")[0], json::parse(R"(["Host", "a"])"));
  EXPECT_EQ(Latin1Bytes(entry.at("headers")[1][1]), bytes);
  EXPECT_EQ(entry.at("headers")[2], json::parse(R"(["X-Folded", "one two"])"));
  EXPECT_EQ(entry.at("status"), 200);
  EXPECT_EQ(entry.at("replyBytes"), kReply.size());
  EXPECT_EQ(entry.at("peer").get<std::string>().rfind("127.0.0.1:", 0), 0u);
  EXPECT_FALSE(entry.contains("fault"));

  // A form body is kept for the journal; the limit cuts it and says so.
  answer = Ask(
      "POST /f HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 7\r\n\r\na=1&b=2");
  EXPECT_EQ(answer.Bytes, kReply);
  entry = NextEntry();
  EXPECT_EQ(entry.at("body"), "a=1&");
  EXPECT_EQ(entry.at("bodyBytes"), 7);
  EXPECT_EQ(entry.at("bodyTruncated"), true);

  // Refusals are journaled with their status.
  answer = Ask("GET /nohost HTTP/1.1\r\n\r\n");
  EXPECT_EQ(answer.Bytes.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u);
  entry = NextEntry();
  EXPECT_EQ(entry.at("target"), "/nohost");
  EXPECT_EQ(entry.at("status"), 400);
  EXPECT_EQ(entry.at("replyBytes"), answer.Bytes.size());
  answer = Ask("POST /chunks HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n");
  EXPECT_EQ(NextEntry().at("status"), 400);
}

// ---------------------------------------------------------------------------------------------
// The log

// Each byte of the head that is not printable shows as \xNN, whether or not the journal is on.
TEST_F(HeadlessServerTest, TheLogShowsEachByteOfTheHeadAsItCame) {
  std::string bytes;
  std::string shown;
  for (int b = 0x7E; b < 256; ++b) {
    bytes += static_cast<char>(b);
    shown += LogField(std::string(1, static_cast<char>(b)));
  }
  for (const bool journal : {false, true}) {
    SCOPED_TRACE(journal ? "with the journal" : "without the journal");
    Start(THeadlessOptions(), true, journal);
    // A version that does not read as 1.1 needs no Host.
    Ask("GET /" + bytes + " HTTP/1.1\xE9\r\n\r\n");
    const std::string line = NextLogLine();
    EXPECT_NE(line.find(" 127.0.0.1 GET /" + shown + " HTTP/1.1\\xe9 200 7 "), std::string::npos)
        << line;
    Ask("GET /caf\xC3\xA9 HTTP/1.0\r\n\r\n");
    const std::string second = NextLogLine();
    EXPECT_NE(second.find(" GET /caf\\xc3\\xa9 HTTP/1.0 200 7 "), std::string::npos) << second;
    TearDown();
  }
}

// Every request read whole has its line, also one that a fault answers without a reply or a
// client leaves: the fault is named, and the status and body are "-" where none was sent.
TEST_F(HeadlessServerTest, EveryRequestReadWholeHasALogLineNamingItsFault) {
  struct TCase {
    const char* Fault;
    const char* Figures;  // status and body bytes
    const char* Tail;     // after the milliseconds
  };
  for (const TCase& c : {TCase{"reset", " - - ", " fault=reset"},
                         TCase{"close", " - - ", " fault=close"},
                         TCase{"garbage:10", " - - ", " fault=garbage:10"},
                         TCase{"truncate:20", " 200 7 ", " fault=truncate:20"},
                         TCase{"malformed-chunk", " 200 7 ", " fault=malformed-chunk"},
                         TCase{"slow:100000", " 200 7 ", " fault=slow:100000"},
                         TCase{"delay:1-2", " 200 7 ", " fault=delay:1-2"}}) {
    SCOPED_TRACE(c.Fault);
    Start(WithFault(c.Fault), true);
    Ask(kGet);
    const std::string line = NextLogLine();
    ASSERT_FALSE(line.empty());
    const std::string prefix = " 127.0.0.1 GET /x HTTP/1.1" + std::string(c.Figures);
    EXPECT_NE(line.find(prefix), std::string::npos) << line;
    // Each server's first connection and its first request.
    EXPECT_EQ(line.substr(line.rfind("ms") + 2), std::string(" conn=1 req=1") + c.Tail) << line;
    TearDown();
  }

  // A client that leaves during a hang or a delay.
  for (const char* fault : {"hang", "delay:3600000-3600000"}) {
    SCOPED_TRACE(fault);
    Start(WithFault(fault), true);
    const int fd = Connect();
    SendText(fd, kGet);
    pollfd wait{fd, POLLIN, 0};
    EXPECT_EQ(poll(&wait, 1, 100), 0);
    close(fd);
    const std::string line = NextLogLine();
    ASSERT_FALSE(line.empty());
    EXPECT_NE(line.find(" GET /x HTTP/1.1 - - "), std::string::npos) << line;
    EXPECT_EQ(line.substr(line.rfind("ms") + 2),
              std::string(" conn=1 req=1 fault=") + fault + " client-gone")
        << line;
    TearDown();
  }
}

// ---------------------------------------------------------------------------------------------
// The reply's head and body

// Statuses whose replies carry no content by HTTP's framing rules: no body and no length (and
// no type, there being nothing to type); a client reads the head alone.
TEST_F(HeadlessServerTest, InformationalNoContentAndNotModifiedRepliesHaveNoBodyNorLength) {
  struct TCase {
    int Status;
    const char* Line;
  };
  for (const TCase& c : {TCase{100, "HTTP/1.1 100 Continue"},
                         TCase{101, "HTTP/1.1 101 Unknown Response Code"},
                         TCase{199, "HTTP/1.1 199 Unknown Response Code"},
                         TCase{204, "HTTP/1.1 204 No Content"},
                         TCase{304, "HTTP/1.1 304 Not Modified"}}) {
    SCOPED_TRACE(c.Status);
    const std::string want = std::string(c.Line) + "\r\nConnection: close\r\nX-Kept: 1\r\n\r\n";
    THeadlessOptions options;
    options.Status = c.Status;
    options.Headers = {u"X-Kept: 1"};
    Start(options);
    for (const char* method : {"GET", "HEAD", "POST"})
      EXPECT_EQ(Ask(std::string(method) + " / HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n")
                    .Bytes,
                want)
          << method;
    TearDown();

    // Chosen by a control header, and with the echo, whose JSON is then not sent either.
    options = THeadlessOptions();
    options.AllowControl = true;
    options.Echo = true;
    Start(options);
    EXPECT_EQ(Ask("PUT / HTTP/1.1\r\nHost: a\r\nQuolen-Status: " + std::to_string(c.Status) +
                  "\r\nContent-Length: 2\r\n\r\nhi")
                  .Bytes,
              std::string(c.Line) + "\r\nConnection: close\r\n\r\n");
    TearDown();
  }
  // Other statuses keep their body and length.
  THeadlessOptions options;
  options.Status = 205;
  Start(options);
  EXPECT_EQ(Ask(kGet).Bytes, "HTTP/1.1 205 Reset Content" + kReply.substr(kReply.find("\r\n")));
}

// A HEAD reply has the head a GET would get, its Content-Length included, and no body.
TEST_F(HeadlessServerTest, AHeadReplyIsTheHeadOfTheGetReplyWithoutItsBody) {
  THeadlessOptions options;
  options.AllowControl = true;
  Start(options);
  EXPECT_EQ(Ask("HEAD /x HTTP/1.1\r\nHost: a\r\n\r\n").Bytes, kHead);
  const std::string wrong = "Quolen-Delay wants milliseconds from 0 to 3600000, not 'x'\r\n";
  const std::string refusal =
      "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Type: text/plain; "
      "charset=ISO-8859-1\r\nContent-Length: " +
      std::to_string(wrong.size()) + "\r\n\r\n";
  EXPECT_EQ(Ask("GET / HTTP/1.1\r\nHost: a\r\nQuolen-Delay: x\r\n\r\n").Bytes, refusal + wrong);
  EXPECT_EQ(Ask("HEAD / HTTP/1.1\r\nHost: a\r\nQuolen-Delay: x\r\n\r\n").Bytes, refusal);
  TearDown();

  // The echo's head tells the length of the JSON that a GET of the same request gets.
  options = THeadlessOptions();
  options.Echo = true;
  options.Status = 404;
  Start(options);
  const TAnswer get = Ask("GET /e HTTP/1.1\r\nHost: a\r\n\r\n");
  const TAnswer head = Ask("HEAD /e HTTP/1.1\r\nHost: a\r\n\r\n");
  const std::size_t split = get.Bytes.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos) << get.Bytes;
  const std::string body = get.Bytes.substr(split + 4);
  const std::string getHead = get.Bytes.substr(0, split + 4);
  EXPECT_EQ(getHead.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << getHead;
  EXPECT_NE(getHead.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"),
            std::string::npos)
      << getHead;
  // The method differs by one letter in the JSON: "HEAD" against "GET".
  const std::string getLength = "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  const std::string headLength = "\r\nContent-Length: " + std::to_string(body.size() + 1) + "\r\n";
  std::string want = getHead;
  want.replace(want.find(getLength), getLength.size(), headLength);
  EXPECT_EQ(head.Bytes, want);
}

// A --header that names a header the reply writes itself takes that line's place; any other
// is added.
TEST_F(HeadlessServerTest, AGivenHeaderReplacesTheReplysOwnLineOfThatName) {
  const std::string type = "Content-Type: text/html; charset=ISO-8859-1\r\n";
  struct TCase {
    const char16_t* Header;
    const char* Method;
    std::string Want;
  };
  for (const TCase& c : {
           TCase{u"Content-Type: application/json", "GET",
                 "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 7\r\n"
                 "Content-Type: application/json\r\n\r\n" + kText},
           TCase{u"content-type: text/plain", "HEAD",
                 "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 7\r\n"
                 "content-type: text/plain\r\n\r\n"},
           TCase{u"Content-Length: 3", "GET",
                 "HTTP/1.1 200 OK\r\nConnection: close\r\n" + type + "Content-Length: 3\r\n\r\n" +
                     kText},
           TCase{u"Content-Length: 3", "HEAD",
                 "HTTP/1.1 200 OK\r\nConnection: close\r\n" + type + "Content-Length: 3\r\n\r\n"},
           TCase{u"Connection: keep-alive", "GET",
                 "HTTP/1.1 200 OK\r\n" + type +
                     "Content-Length: 7\r\nConnection: keep-alive\r\n\r\n" + kText},
           TCase{u"Cache-Control: no-store", "GET",
                 kHead.substr(0, kHead.size() - 2) + "Cache-Control: no-store\r\n\r\n" + kText},
       }) {
    SCOPED_TRACE(ToUtf8(c.Header) + " " + c.Method);
    THeadlessOptions options;
    options.Headers = {c.Header};
    Start(options);
    const TAnswer answer = Ask(std::string(c.Method) + " / HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(answer.Bytes, c.Want);
    EXPECT_EQ(answer.End, TReadEnd::Eof);
    TearDown();
  }
  // The echo's own type too.
  THeadlessOptions options;
  options.Echo = true;
  options.Headers = {u"Content-Type: text/x-echo"};
  Start(options);
  const std::string bytes = Ask(kGet).Bytes;
  const std::string head = bytes.substr(0, bytes.find("\r\n\r\n") + 2);
  EXPECT_NE(head.find("\r\nContent-Type: text/x-echo\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("application/json"), std::string::npos) << head;
}

// ---------------------------------------------------------------------------------------------
// Faults

TEST_F(HeadlessServerTest, ResetSendsNoByteAndResetsTheConnection) {
  Start(WithFault("reset"));
  const TAnswer answer = Ask(kGet);
  EXPECT_EQ(answer.Bytes, "");
  EXPECT_EQ(answer.End, TReadEnd::Error);
  EXPECT_EQ(answer.Error, ECONNRESET);
}

TEST_F(HeadlessServerTest, CloseEndsInOrderWithoutAByte) {
  THeadlessOptions options = WithFault("close");
  options.Journal = "-";
  Start(options);
  const TAnswer answer = Ask(kGet);
  EXPECT_EQ(answer.Bytes, "");
  EXPECT_EQ(answer.End, TReadEnd::Eof);
  const json entry = NextEntry();
  EXPECT_EQ(entry.at("fault"), "close");
  EXPECT_TRUE(entry.at("status").is_null());
  EXPECT_EQ(entry.at("replyBytes"), 0);
}

TEST_F(HeadlessServerTest, GarbageIsTheGivenNumberOfBytesFixedByTheSeed) {
  std::vector<std::string> seen;
  for (const std::uint64_t seed : {5u, 5u, 6u}) {
    THeadlessOptions options = WithFault("garbage:1000");
    options.Seed = seed;
    Start(options);
    const TAnswer answer = Ask(kGet);
    EXPECT_EQ(answer.End, TReadEnd::Eof);
    EXPECT_EQ(answer.Bytes.size(), 1000u);
    seen.push_back(answer.Bytes);
    TearDown();
  }
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_NE(seen[0], seen[2]);
}

TEST_F(HeadlessServerTest, TruncateSendsTheFirstBytesOfTheRealReplyThenCloses) {
  for (const std::size_t count : {std::size_t{0}, std::size_t{5}, kHead.size() - 1, kHead.size(),
                                  kReply.size() - 1, kReply.size() + 100}) {
    SCOPED_TRACE(count);
    THeadlessOptions options = WithFault("truncate:" + std::to_string(count));
    options.Journal = "-";
    Start(options);
    const TAnswer answer = Ask(kGet);
    EXPECT_EQ(answer.End, TReadEnd::Eof);
    EXPECT_EQ(answer.Bytes, kReply.substr(0, count));
    const json entry = NextEntry();
    EXPECT_EQ(entry.at("status"), 200);
    EXPECT_EQ(entry.at("replyBytes"), std::min(count, kReply.size()));
    TearDown();
  }
}

TEST_F(HeadlessServerTest, MalformedChunkSendsAChunkedHeadThenASizeLineThatIsNoNumber) {
  Start(WithFault("malformed-chunk"));
  const TAnswer answer = Ask(kGet);
  EXPECT_EQ(answer.End, TReadEnd::Eof);
  EXPECT_EQ(answer.Bytes,
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html; "
            "charset=ISO-8859-1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nHello\r\n");
}

TEST_F(HeadlessServerTest, SlowDribblesTheWholeReplyAndEndsWhenTheClientGoes) {
  // 20-byte pieces 50 ms apart: the reply (sent in one write) takes a pause between pieces.
  THeadlessOptions options = WithFault("slow:400");
  options.Journal = "-";
  Start(options);
  const auto start = TClock::now();
  const TAnswer answer = Ask(kGet);
  const auto pauses = static_cast<long>((kReply.size() + 19) / 20 - 1);
  EXPECT_GE(TClock::now() - start, pauses * 50ms);
  EXPECT_EQ(answer.Bytes, kReply);
  EXPECT_EQ(answer.End, TReadEnd::Eof);
  json entry = NextEntry();
  EXPECT_EQ(entry.at("fault"), "slow:400");
  EXPECT_EQ(entry.at("replyBytes"), kReply.size());
  TearDown();

  // One byte a second would take two minutes; a client that leaves after the first ends it.
  options = WithFault("slow:1");
  options.Journal = "-";
  Start(options);
  const int fd = Connect();
  SendText(fd, kGet);
  std::string first;
  char c;
  pollfd wait{fd, POLLIN, 0};
  ASSERT_EQ(poll(&wait, 1, 20000), 1);
  ASSERT_EQ(recv(fd, &c, 1, 0), 1);
  close(fd);
  entry = NextEntry();
  ASSERT_FALSE(entry.is_null());
  EXPECT_EQ(entry.at("clientGone"), true);
  EXPECT_LT(entry.at("replyBytes").get<int>(), 10);
}

TEST_F(HeadlessServerTest, DelayWaitsBeforeTheReplyAndEndsWhenTheClientGoes) {
  THeadlessOptions options = WithFault("delay:200-200");
  options.Journal = "-";
  Start(options);
  const auto start = TClock::now();
  EXPECT_EQ(Ask(kGet).Bytes, kReply);
  EXPECT_GE(TClock::now() - start, 200ms);
  EXPECT_EQ(NextEntry().at("fault"), "delay:200-200");
  TearDown();

  options = WithFault("delay:3600000-3600000");
  options.Journal = "-";
  Start(options);
  const int fd = Connect();
  SendText(fd, kGet);
  // Nothing comes; the client gives up.
  pollfd wait{fd, POLLIN, 0};
  EXPECT_EQ(poll(&wait, 1, 100), 0);
  close(fd);
  const json entry = NextEntry();
  ASSERT_FALSE(entry.is_null());
  EXPECT_EQ(entry.at("clientGone"), true);
  EXPECT_TRUE(entry.at("status").is_null());
}

TEST_F(HeadlessServerTest, HangSendsNothingUntilTheClientGoesOrTheServerStops) {
  THeadlessOptions options = WithFault("hang");
  options.Journal = "-";
  Start(options);
  int fd = Connect();
  SendText(fd, kGet);
  pollfd wait{fd, POLLIN, 0};
  EXPECT_EQ(poll(&wait, 1, 200), 0);
  close(fd);
  json entry = NextEntry();
  ASSERT_FALSE(entry.is_null());
  EXPECT_EQ(entry.at("fault"), "hang");
  EXPECT_EQ(entry.at("replyBytes"), 0);
  EXPECT_EQ(entry.value("clientGone", false), true);

  // A hang under way does not hold the server's stop. (The new client need not get the closed
  // one's number: the server's side of a connection may have taken it meanwhile.)
  fd = Connect();
  SendText(fd, kGet);
  wait = pollfd{fd, POLLIN, 0};
  EXPECT_EQ(poll(&wait, 1, 100), 0);
  auto stop = std::async(std::launch::async, [&] { FServer->SetActive(false); });
  EXPECT_EQ(stop.wait_for(20s), std::future_status::ready);
  std::string rest;
  EXPECT_EQ(ReadToEnd(fd, rest, 20s), TReadEnd::Eof);
  EXPECT_EQ(rest, "");
  close(fd);
}

// A client that ends its sending with the request is still there to read the reply: its end
// is not taken for leaving, by a wait before the reply or between the pieces of a dribble.
TEST_F(HeadlessServerTest, AClientThatHalfClosesWithItsRequestGetsTheReplyAfterAWait) {
  struct TCase {
    const char* Name;
    const char* Fault;  // empty: none
    int DelayMs;        // --delay
  };
  for (const TCase& c : {TCase{"--delay", "", 150}, TCase{"delay:", "delay:100-100", 0},
                         TCase{"slow:", "slow:400", 0}}) {
    SCOPED_TRACE(c.Name);
    THeadlessOptions options = *c.Fault != 0 ? WithFault(c.Fault) : THeadlessOptions();
    options.DelayMs = c.DelayMs;
    options.Journal = "-";
    Start(options);
    for (int i = 0; i < 3; ++i) {
      const int fd = HalfClosedAfter(kGet);
      std::string bytes;
      EXPECT_EQ(ReadToEnd(fd, bytes, 20s), TReadEnd::Eof);
      close(fd);
      EXPECT_EQ(bytes, kReply);
      const json entry = NextEntry();
      ASSERT_FALSE(entry.is_null());
      EXPECT_EQ(entry.at("replyBytes"), kReply.size());
      EXPECT_FALSE(entry.contains("clientGone"));
    }
    TearDown();
  }

  // A hang goes on for such a client until the server stops.
  THeadlessOptions options = WithFault("hang");
  options.Journal = "-";
  Start(options);
  const int fd = HalfClosedAfter(kGet);
  pollfd wait{fd, POLLIN, 0};
  EXPECT_EQ(poll(&wait, 1, 200), 0);
  auto stop = std::async(std::launch::async, [&] { FServer->SetActive(false); });
  EXPECT_EQ(stop.wait_for(20s), std::future_status::ready);
  std::string rest;
  EXPECT_EQ(ReadToEnd(fd, rest, 20s), TReadEnd::Eof);
  EXPECT_EQ(rest, "");
  close(fd);
  const json entry = NextEntry();
  ASSERT_FALSE(entry.is_null());
  EXPECT_EQ(entry.at("fault"), "hang");
  EXPECT_FALSE(entry.contains("clientGone"));
}

TEST_F(HeadlessServerTest, AFaultRateOfAHalfRepeatsItsSequenceForTheSameSeed) {
  const auto run = [&] {
    THeadlessOptions options = WithFault("close");
    options.FaultRate = 0.5;
    Start(options);
    std::string sequence;
    for (int i = 0; i < 24; ++i) sequence += Ask(kGet).Bytes == kReply ? '.' : 'F';
    TearDown();
    return sequence;
  };
  const std::string first = run();
  EXPECT_EQ(run(), first);
  EXPECT_NE(first.find('.'), std::string::npos);
  EXPECT_NE(first.find('F'), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Echo and control headers

TEST_F(HeadlessServerTest, EchoRepliesWithTheRequestAsJson) {
  THeadlessOptions options;
  options.Echo = true;
  options.Status = 201;
  options.Headers = {u"X-Test: 1"};
  Start(options);
  const std::string body = "name=J%C3%B5e&x=1";
  for (const char* method : {"POST", "PUT"}) {
    SCOPED_TRACE(method);
    const TAnswer answer = Ask(std::string(method) +
                               " /echo?q=%C3%A9 HTTP/1.1\r\nHost: h:1\r\nContent-Type: "
                               "application/x-www-form-urlencoded\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body);
    const std::size_t split = answer.Bytes.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos) << answer.Bytes;
    const std::string head = answer.Bytes.substr(0, split + 4);
    const json echo = json::parse(answer.Bytes.substr(split + 4));
    EXPECT_EQ(head.rfind("HTTP/1.1 201 Created\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nX-Test: 1\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(answer.Bytes.size() - split - 4) +
                        "\r\n"),
              std::string::npos);
    EXPECT_EQ(echo.at("method"), method);
    EXPECT_EQ(echo.at("url"), "http://h:1/echo?q=%C3%A9");
    EXPECT_EQ(echo.at("args"), json::parse(R"({"q": "é"})"));
    EXPECT_EQ(echo.at("form"), json::parse(R"({"name": "Jõe", "x": "1"})"));
    EXPECT_EQ(echo.at("body"), body);
    EXPECT_EQ(echo.at("origin"), "127.0.0.1");
    EXPECT_EQ(echo.at("headers").at("Content-Length"), std::to_string(body.size()));
  }
}

TEST_F(HeadlessServerTest, ControlHeadersChooseForTheRequestOnlyWhenAllowed) {
  const std::string asks = "GET / HTTP/1.1\r\nHost: a\r\nQuolen-Status: 503\r\n\r\n";
  Start(THeadlessOptions());
  EXPECT_EQ(Ask(asks).Bytes, kReply);  // off by default: just a header
  TearDown();

  THeadlessOptions options;
  options.AllowControl = true;
  options.Journal = "-";
  Start(options);
  TAnswer answer = Ask(asks);
  EXPECT_EQ(answer.Bytes.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << answer.Bytes;
  EXPECT_EQ(NextEntry().at("status"), 503);
  answer = Ask("DELETE / HTTP/1.1\r\nHost: a\r\nQuolen-Fault: close\r\n\r\n");
  EXPECT_EQ(answer.Bytes, "");
  EXPECT_EQ(answer.End, TReadEnd::Eof);
  EXPECT_EQ(NextEntry().at("fault"), "close");
  answer = Ask("GET / HTTP/1.1\r\nHost: a\r\nQuolen-Fault: truncate:4\r\n\r\n");
  EXPECT_EQ(answer.Bytes, "HTTP");
  NextEntry();
  const auto start = TClock::now();
  EXPECT_EQ(Ask("GET / HTTP/1.1\r\nHost: a\r\nQuolen-Delay: 150\r\n\r\n").Bytes, kReply);
  EXPECT_GE(TClock::now() - start, 150ms);
  NextEntry();

  answer = Ask("GET / HTTP/1.1\r\nHost: a\r\nQuolen-Delay: soon\r\n\r\n");
  const std::string said = "Quolen-Delay wants milliseconds from 0 to 3600000, not 'soon'\r\n";
  EXPECT_EQ(answer.Bytes,
            "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Type: text/plain; "
            "charset=ISO-8859-1\r\nContent-Length: " +
                std::to_string(said.size()) + "\r\n\r\n" + said);
  EXPECT_EQ(NextEntry().at("status"), 400);
}

// ---------------------------------------------------------------------------------------------
// The configuration and the reply plan

// A configuration swapped in while requests run is taken whole by each request: every reply is
// one configuration's text, never a mix, and the one swapped in last serves the next request.
TEST_F(HeadlessServerTest, AConfigurationSwappedInWhileRequestsRunServesEachRequestWhole) {
  Start(THeadlessOptions(), false, false);
  const auto config = [this](const std::string& text, int status) {
    auto made = std::make_shared<THeadlessConfig>(*FServer->Configuration());
    made->Text = FromUtf8(text);
    made->Status = status;
    return std::shared_ptr<const THeadlessConfig>(std::move(made));
  };
  const auto reply = [](const std::string& text, const std::string& status) {
    return "HTTP/1.1 " + status + "\r\nConnection: close\r\nContent-Type: text/html; " +
           "charset=ISO-8859-1\r\nContent-Length: " + std::to_string(text.size()) +
           "\r\n\r\n" + text;
  };
  const std::string one(3000, '1');
  const std::string two(5, '2');
  const std::shared_ptr<const THeadlessConfig> configs[] = {config(one, 200),
                                                            config(two, 202)};
  std::atomic<bool> done{false};
  std::atomic<int> asked{0};
  std::vector<std::future<std::string>> clients;
  for (int i = 0; i < 4; ++i)
    clients.push_back(std::async(std::launch::async, [&] {
      std::string wrong;
      while (!done) {
        const std::string got = Ask(kGet).Bytes;
        ++asked;
        if (got != reply(kText, "200 OK") && got != reply(one, "200 OK") &&
            got != reply(two, "202 Accepted"))
          wrong = got;
      }
      return wrong;
    }));
  // Swaps until the clients have had a good number of replies across them.
  for (int swaps = 0; swaps < 200 || asked < 200; ++swaps) {
    FServer->SetConfiguration(configs[swaps % 2]);
    std::this_thread::yield();
  }
  done = true;
  for (auto& client : clients) EXPECT_EQ(client.get(), "");
  FServer->SetConfiguration(config("three", 200));
  EXPECT_EQ(Ask(kGet).Bytes, reply("three", "200 OK"));
}

// What a resolver of the configuration decides reaches the client: a reason of its own, bytes as
// they are, a file read when the reply is made, and a 500 saying why for a file that cannot be.
TEST_F(HeadlessServerTest, AResolversPlanReachesTheClient) {
  class TByPath : public TReplyResolver {
   public:
    explicit TByPath(std::string file) : FFile(std::move(file)) {}
    void Resolve(const THeadlessConfig&, const TReplyRequest& request,
                 TReplyPlan& plan) const override {
      const std::string& target = request.Record.Target;
      if (target == "/bytes") {
        plan.Status = 299;
        plan.Reason = u"Made Up";
        plan.ContentType = u"application/octet-stream";
        plan.Body = TReplyBodyKind::Bytes;
        plan.Bytes = std::string("\0\xFF\r\n", 4);
      } else if (target == "/file" || target == "/missing") {
        plan.Body = TReplyBodyKind::File;
        plan.File = target == "/file" ? FFile : FFile + ".missing";
      }
    }

   private:
    const std::string FFile;
  };
  const std::string file = testing::TempDir() + "/resolver-reply.bin";
  const std::string content("file\x80\x00bytes", 11);
  std::ofstream(file, std::ios::binary) << content;
  Start(THeadlessOptions(), false, false);
  auto config = std::make_shared<THeadlessConfig>(*FServer->Configuration());
  config->Resolvers = {std::make_shared<TByPath>(file)};
  FServer->SetConfiguration(config);

  EXPECT_EQ(Ask("GET /bytes HTTP/1.1\r\nHost: a\r\n\r\n").Bytes,
            "HTTP/1.1 299 Made Up\r\nConnection: close\r\nContent-Type: "
            "application/octet-stream\r\nContent-Length: 4\r\n\r\n" +
                std::string("\0\xFF\r\n", 4));
  const std::string fileReply = Ask("GET /file HTTP/1.1\r\nHost: a\r\n\r\n").Bytes;
  EXPECT_EQ(fileReply.substr(fileReply.size() - content.size()), content);
  EXPECT_NE(fileReply.find("\r\nContent-Length: 11\r\n"), std::string::npos) << fileReply;
  const std::string missing = Ask("GET /missing HTTP/1.1\r\nHost: a\r\n\r\n").Bytes;
  EXPECT_EQ(missing.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << missing;
  EXPECT_NE(missing.find("cannot read the reply's file " + file + ".missing: No such file"),
            std::string::npos)
      << missing;
  EXPECT_EQ(Ask(kGet).Bytes, kReply);  // the resolver passes the rest by
  std::remove(file.c_str());
}

// Each request of a connection that serves several has its own record: its own log line and
// journal entry, with its own body.
TEST_F(HeadlessServerTest, EachRequestOfAPersistentConnectionHasItsOwnEntry) {
  THeadlessOptions options;
  options.Journal = "-";
  options.Echo = true;
  Start(options, true);
  FServer->SetKeepAlive(true);
  const int fd = Connect();
  std::string received;
  for (const std::string body : {"first=1", "second"}) {
    SendText(fd, "POST /" + body + " HTTP/1.1\r\nHost: a\r\nConnection: Keep-alive\r\n"
                 "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    const json entry = NextEntry();
    ASSERT_FALSE(entry.is_null());
    EXPECT_EQ(entry.at("target"), "/" + body);
    EXPECT_EQ(entry.at("body"), body);
    EXPECT_EQ(entry.at("bodyBytes"), body.size());
    EXPECT_NE(NextLogLine().find(" POST /" + body + " HTTP/1.1 200 "), std::string::npos);
  }
  close(fd);
}

// ---------------------------------------------------------------------------------------------
// Kept connections (--keep-alive)

const std::string kKeptReply =
    "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Type: text/html; charset=ISO-8859-1\r\n"
    "Content-Length: 7\r\n\r\n" + kText;

// Reads until received holds size bytes, the server ends or the bound passes; the end seen.
TReadEnd ReadAtLeast(int fd, std::string& received, std::size_t size,
                     std::chrono::milliseconds bound = 20s) {
  const auto deadline = TClock::now() + bound;
  while (received.size() < size) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now());
    if (left.count() <= 0) return TReadEnd::Timeout;
    pollfd wait{fd, POLLIN, 0};
    if (poll(&wait, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n == 0) return TReadEnd::Eof;
    if (n < 0) return TReadEnd::Error;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  return TReadEnd::Timeout;  // not ended: as much as asked has come
}

// The faults of HTTP/2 streams as HTTP/1.x shows them; the journal names each as given.
TEST_F(HeadlessServerTest, TheFaultsOfHTTP2StreamsAreTheirNearestKindOverHTTP1) {
  struct TCase {
    const char* Fault;
    const char* Named;
    std::string Bytes;  // what arrives
    TReadEnd End;       // then: an error (a reset), the end, or nothing more (Timeout)
  };
  const TCase cases[] = {
      {"rst-stream:CANCEL", "rst-stream:CANCEL", "", TReadEnd::Error},
      {"goaway", "goaway:NO_ERROR", "", TReadEnd::Eof},
      {"stall", "stall", kHead, TReadEnd::Timeout},
      {"no-window", "no-window", "", TReadEnd::Timeout},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Fault);
    THeadlessOptions options = WithFault(c.Fault);
    options.Journal = "-";
    Start(options);
    const int fd = Connect();
    SendText(fd, kGet);
    std::string bytes;
    TReadEnd end = ReadAtLeast(fd, bytes, c.Bytes.size());
    // Then nothing more within a moment, which is all a test can see of "never"; or the end.
    if (end == TReadEnd::Timeout)
      end = ReadToEnd(fd, bytes, c.End == TReadEnd::Timeout ? 300ms : std::chrono::milliseconds(20s));
    EXPECT_EQ(bytes, c.Bytes);
    EXPECT_EQ(end, c.End);
    close(fd);
    const json entry = NextEntry();
    ASSERT_FALSE(entry.is_null());
    EXPECT_EQ(entry.at("fault"), c.Named);
    TearDown();
  }
}

THeadlessOptions Kept(THeadlessOptions options = THeadlessOptions()) {
  options.KeepAlive = true;
  options.Journal = "-";
  return options;
}

// The journal and the log number each connection and each request on it.
TEST_F(HeadlessServerTest, KeptConnectionsNumberTheirRequestsInTheJournalAndTheLog) {
  Start(Kept(), true);
  const int first = Connect();
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    SendText(first, kGet);
    std::string received;
    ReadAtLeast(first, received, kKeptReply.size());
    EXPECT_EQ(received, kKeptReply);
    const json entry = NextEntry();
    ASSERT_FALSE(entry.is_null());
    EXPECT_EQ(entry.at("connection"), 1);
    EXPECT_EQ(entry.at("requestOnConnection"), n);
    EXPECT_NE(NextLogLine().find("ms conn=1 req=" + std::to_string(n)), std::string::npos);
  }
  const TAnswer second = Ask("GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(second.Bytes, kReply);
  EXPECT_EQ(second.End, TReadEnd::Eof);
  const json entry = NextEntry();
  ASSERT_FALSE(entry.is_null());
  EXPECT_EQ(entry.at("connection"), 2);
  EXPECT_EQ(entry.at("requestOnConnection"), 1);
  EXPECT_NE(NextLogLine().find("ms conn=2 req=1"), std::string::npos);
  close(first);
}

// Requests sent back to back are answered in order; one whose fault breaks its reply ends the
// connection after the replies before it, and the requests behind it get nothing.
TEST_F(HeadlessServerTest, PipelinedRequestsAreAnsweredInOrderUntilAFaultEndsTheConnection) {
  THeadlessOptions options = Kept();
  options.AllowControl = true;
  Start(options);
  const auto get = [](const std::string& path, const std::string& fault) {
    return "GET " + path + " HTTP/1.1\r\nHost: a\r\n" +
           (fault.empty() ? "" : "Quolen-Fault: " + fault + "\r\n") + "\r\n";
  };
  struct TCase {
    const char* Fault;  // of the second of three requests
    std::string Expected;
    int Entries;
  };
  const TCase cases[] = {
      {"", kKeptReply + kKeptReply + kKeptReply, 3},
      {"delay:30-30", kKeptReply + kKeptReply + kKeptReply, 3},
      {"slow:100000", kKeptReply + kKeptReply + kKeptReply, 3},
      {"close", kKeptReply, 2},
      {"reset", kKeptReply, 2},
      {"truncate:20", kKeptReply + kKeptReply.substr(0, 20), 2},
      {"garbage:5", "", 2},  // checked apart: five random bytes after the first reply
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Fault);
    const int fd = Connect();
    SendText(fd, get("/1", "") + get("/2", c.Fault) + get("/3", ""));
    std::string received;
    // All that comes until the end, or what is expected of a connection that stays open.
    const TReadEnd end = ReadAtLeast(fd, received, c.Entries == 3 ? c.Expected.size() : 1 << 20);
    if (std::string(c.Fault).rfind("garbage", 0) == 0) {
      EXPECT_EQ(received.substr(0, kKeptReply.size()), kKeptReply);
      EXPECT_EQ(received.size(), kKeptReply.size() + 5);
    } else if (std::string(c.Fault) == "reset") {
      EXPECT_EQ(end, TReadEnd::Error);
      EXPECT_EQ(received, c.Expected.substr(0, received.size()));
    } else if (c.Entries == 3) {
      EXPECT_EQ(end, TReadEnd::Timeout);  // not ended
      EXPECT_EQ(received, c.Expected);
    } else {
      EXPECT_EQ(end, TReadEnd::Eof);
      EXPECT_EQ(received, c.Expected);
    }
    for (int n = 1; n <= c.Entries; ++n) {
      const json entry = NextEntry();
      ASSERT_FALSE(entry.is_null()) << n;
      EXPECT_EQ(entry.at("target"), "/" + std::to_string(n));
      EXPECT_EQ(entry.at("requestOnConnection"), n);
      if (n == 2 && *c.Fault) {
        EXPECT_EQ(entry.at("fault"), c.Fault);
      }
    }
    close(fd);
  }
}

// A wait during a reply (here the pauses of a dribbled one) watches for the client's end
// without reading what it sends: a request that arrives meanwhile is the next one, answered
// after it.
TEST_F(HeadlessServerTest, ARequestSentDuringADribbledReplyIsAnsweredAfterIt) {
  THeadlessOptions options = Kept();
  options.AllowControl = true;
  Start(options);
  const int fd = Connect();
  SendText(fd, "GET /1 HTTP/1.1\r\nHost: a\r\nQuolen-Fault: slow:40\r\n\r\n");
  std::string received;
  ReadAtLeast(fd, received, 1);
  ASSERT_FALSE(received.empty());
  // Pieces of two bytes every 50 ms, some 3 s in all: the rest of the first reply is still on
  // its way.
  ASSERT_LT(received.size(), kKeptReply.size());
  SendText(fd, "GET /2 HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(ReadAtLeast(fd, received, 2 * kKeptReply.size()), TReadEnd::Timeout);
  EXPECT_EQ(received, kKeptReply + kKeptReply);
  close(fd);
}

// --max-requests: the Nth reply says close and ends the connection; close-after:N ends it after
// the Nth reply without a word (its head says keep-alive); a 404 keeps it.
TEST_F(HeadlessServerTest, AConnectionEndsAfterItsLastRequestAnnouncedOrNot) {
  struct TCase {
    const char* Name;
    int MaxRequests;
    const char* Fault;
    int Status;
    int Replies;  // before the connection ends (0: it stays open after three)
    bool Announced;
  };
  const TCase cases[] = {
      {"--max-requests 2", 2, "", 200, 2, true},
      {"close-after:2", 0, "close-after:2", 200, 2, false},
      {"close-after:1 and --max-requests 2", 2, "close-after:1", 200, 1, false},
      {"a 404 keeps it", 0, "", 404, 0, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    THeadlessOptions options = *c.Fault ? Kept(WithFault(c.Fault)) : Kept();
    options.MaxRequests = c.MaxRequests;
    options.Status = c.Status;
    options.KeepAliveTimeoutMs = 3600000;  // a connection that stays open does not end meanwhile
    Start(options);
    std::string reply = kKeptReply;
    if (c.Status == 404) reply.replace(9, 6, "404 Not Found");
    std::string closing = reply;
    if (c.Announced) closing.replace(closing.find("keep-alive"), 10, "close");
    const int fd = Connect();
    const int asked = c.Replies > 0 ? c.Replies : 3;
    std::string received;
    for (int n = 1; n <= asked; ++n) {
      SendText(fd, kGet);
      ReadAtLeast(fd, received, received.size() + (n == c.Replies ? closing : reply).size());
    }
    std::string expected;
    for (int n = 1; n <= asked; ++n) expected += n == c.Replies ? closing : reply;
    EXPECT_EQ(received, expected);
    std::string rest;
    if (c.Replies > 0) {
      EXPECT_EQ(ReadToEnd(fd, rest), TReadEnd::Eof);
      EXPECT_EQ(rest, "");
    } else {
      pollfd wait{fd, POLLIN, 0};
      EXPECT_EQ(poll(&wait, 1, 0), 0) << "ended";
    }
    json entry;
    for (int n = 1; n <= asked; ++n) entry = NextEntry();
    ASSERT_FALSE(entry.is_null());
    if (*c.Fault) {
      EXPECT_EQ(entry.at("fault"), c.Fault);
    }
    close(fd);
    TearDown();
  }
}

// idle-close and idle-reset end a kept connection the given time after a reply, when no
// request came meanwhile, without a word; the keep-alive time-out ends it quietly, with no line
// on stderr; a request sent in time is answered.
TEST_F(HeadlessServerTest, AnIdleKeptConnectionEndsAsItsFaultOrTheKeepAliveTimeoutSays) {
  int errorPipe[2];
  ASSERT_EQ(pipe2(errorPipe, O_CLOEXEC), 0);
  std::optional<TRequestLog> errors(std::in_place, errorPipe[1]);
  FErrors = &*errors;
  struct TCase {
    const char* Fault;
    TReadEnd End;
  };
  for (const TCase& c : {TCase{"idle-close:100", TReadEnd::Eof},
                         TCase{"idle-reset:100", TReadEnd::Error}, TCase{"", TReadEnd::Eof}}) {
    SCOPED_TRACE(c.Fault);
    THeadlessOptions options = *c.Fault ? Kept(WithFault(c.Fault)) : Kept();
    options.KeepAliveTimeoutMs = 1000;
    Start(options);
    const int fd = Connect();
    SendText(fd, kGet);
    std::string received;
    const TReadEnd end = ReadToEnd(fd, received);
    EXPECT_EQ(end, c.End);
    EXPECT_EQ(received, kKeptReply);
    close(fd);
    NextEntry();
    // A request within the time: the connection serves it.
    const int busy = Connect();
    std::string both;
    SendText(busy, kGet + kGet);
    ReadAtLeast(busy, both, 2 * kKeptReply.size());
    EXPECT_EQ(both, kKeptReply + kKeptReply);
    close(busy);
    FServer.reset();
  }
  errors.reset();
  close(errorPipe[1]);
  std::string said;
  char buffer[4096];
  for (ssize_t n; (n = read(errorPipe[0], buffer, sizeof buffer)) > 0;)
    said.append(buffer, static_cast<std::size_t>(n));
  close(errorPipe[0]);
  FErrors = nullptr;
  EXPECT_EQ(said, "");
}

// ---------------------------------------------------------------------------------------------
// HTTPS beside the plain port

// The families have ports of their own: a plain IPv6 binding can have the number of the IPv4
// TLS binding. Each binding still speaks its own protocol.
TEST(HeadlessServerTLS, EachBindingSpeaksItsProtocolWhateverNumberTheOtherFamilyHas) {
  THeadlessOptions options;
  options.Text = FromUtf8(kText);
  std::unique_ptr<THeadlessServer> server;
  std::uint16_t shared = 0;
  // The shared number is one that was free a moment ago; another process may take it first.
  for (int attempt = 0; attempt < 20 && !server; ++attempt) {
    const int probe = RawListener(0);
    ASSERT_GE(probe, 0);
    sockaddr_in bound{};
    socklen_t size = sizeof bound;
    getsockname(probe, reinterpret_cast<sockaddr*>(&bound), &size);
    close(probe);
    shared = ntohs(bound.sin_port);
    auto made = MakeComponent<THeadlessServer>(options, nullptr, nullptr, nullptr, nullptr);
    if (!GSocketStack()->SupportsIPv6()) GTEST_SKIP() << "no IPv6";
    auto* tls = CreateComponent<TIdServerIOHandlerTLS>(made.get());
    tls->SetCertificatePEM(TestCredentials().Certificate);
    tls->SetPrivateKeyPEM(TestCredentials().PrivateKey);
    tls->Init();
    made->SetIOHandler(tls);
    // As the program lays them out: plain IPv4, plain IPv6, TLS IPv4, TLS IPv6.
    const std::pair<TIdIPVersion, std::uint16_t> layout[] = {
        {Id_IPv4, 0}, {Id_IPv6, shared}, {Id_IPv4, shared}, {Id_IPv6, 0}};
    for (const auto& [version, port] : layout) {
      TIdSocketHandle* binding = made->Bindings()->Add();
      binding->SetIPVersion(version);
      binding->SetIP(version == Id_IPv4 ? u"127.0.0.1" : u"::1");
      binding->SetPort(port);
    }
    try {
      made->SetActive(true);
    } catch (const Exception&) {
      continue;
    }
    made->TLSPorts[0] = made->Bindings()->Items(2)->Port();
    made->TLSPorts[1] = made->Bindings()->Items(3)->Port();
    server = std::move(made);
  }
  ASSERT_TRUE(server) << "no port number free in both families";
  const std::uint16_t plain4 = server->Bindings()->Items(0)->Port();
  const std::uint16_t tls6 = server->Bindings()->Items(3)->Port();

  for (const auto& [port, ipv6] : {std::pair{plain4, false}, std::pair{shared, true}}) {
    SCOPED_TRACE(std::string(ipv6 ? "plain IPv6 on " : "plain IPv4 on ") + std::to_string(port));
    const int fd = ConnectLoopback(port, ipv6);
    ASSERT_GE(fd, 0);
    SendText(fd, kGet);
    std::string bytes;
    EXPECT_EQ(ReadToEnd(fd, bytes, 20s), TReadEnd::Eof);
    close(fd);
    EXPECT_EQ(bytes, kReply);
  }
  for (const auto& [port, ipv6] : {std::pair{shared, false}, std::pair{tls6, true}}) {
    SCOPED_TRACE(std::string(ipv6 ? "TLS IPv6 on " : "TLS IPv4 on ") + std::to_string(port));
    TTLSClient client;
    ASSERT_TRUE(client.Connect(port, ipv6));
    ASSERT_TRUE(client.Send(kGet));
    std::string bytes;
    client.ReadToEnd(bytes);
    EXPECT_EQ(bytes, kReply);
  }
}

// A kept connection over TLS serves one request after the other as a plain one does: here two
// sent back to back, the second asking for the close.
TEST(HeadlessServerTLS, AKeptConnectionServesItsRequestsInTurn) {
  THeadlessOptions options;
  options.Text = FromUtf8(kText);
  options.KeepAlive = true;
  auto server = MakeComponent<THeadlessServer>(options, nullptr, nullptr, nullptr, nullptr);
  auto* tls = CreateComponent<TIdServerIOHandlerTLS>(server.get());
  tls->SetCertificatePEM(TestCredentials().Certificate);
  tls->SetPrivateKeyPEM(TestCredentials().PrivateKey);
  tls->Init();
  server->SetIOHandler(tls);
  server->SetDefaultPort(0);
  server->Bindings()->Add()->SetIP(u"127.0.0.1");
  server->SetActive(true);
  const std::uint16_t port = server->Bindings()->Items(0)->Port();
  server->TLSPorts[0] = port;
  TTLSClient client;
  ASSERT_TRUE(client.Connect(port));
  ASSERT_TRUE(client.Send(kGet + "GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
  std::string bytes;
  client.ReadToEnd(bytes);
  EXPECT_EQ(bytes, kKeptReply + kReply);
}

// ---------------------------------------------------------------------------------------------
// How requests are read

// Framing is read strictly, refusals are journaled, and with --read-timeout a head must be whole
// within it from its first byte: a client that dribbles its head is dropped and told of.
TEST_F(HeadlessServerTest, FramingIsReadStrictlyAndTheReadTimeoutBoundsAWholeHead) {
  int errorPipe[2];
  ASSERT_EQ(pipe2(errorPipe, O_CLOEXEC), 0);
  std::optional<TRequestLog> errors(std::in_place, errorPipe[1]);
  FErrors = &*errors;
  THeadlessOptions options;
  options.Journal = "-";
  options.ReadTimeoutMs = 1000;
  Start(options);

  const TAnswer refused = Ask("POST /f HTTP/1.1\r\nHost: a\r\nContent-Length: 1e3\r\n\r\nabc");
  EXPECT_EQ(refused.Bytes.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << refused.Bytes;
  // No ASSERT from here on: the error log must outlive the server, which ends below.
  const json entry = NextEntry();
  EXPECT_EQ(entry.is_null() ? json() : entry.at("status"), 400);
  EXPECT_EQ(entry.is_null() ? json() : entry.at("bodyBytes"), 0);

  // A byte every 100 ms never leaves it silent for a second; its head would take some 100 s.
  const int fd = Connect();
  const std::string head = "GET /slow HTTP/1.1\r\nHost: a\r\nX-Pad: " + std::string(1000, 'p');
  bool dropped = false;
  for (char byte : head) {
    if (send(fd, &byte, 1, MSG_NOSIGNAL) != 1) break;
    pollfd ended{fd, POLLIN, 0};
    if (poll(&ended, 1, 100) != 0) {
      dropped = true;
      break;
    }
  }
  EXPECT_TRUE(dropped);
  std::string rest;
  EXPECT_EQ(ReadToEnd(fd, rest), TReadEnd::Eof);
  EXPECT_EQ(rest, "");
  close(fd);

  FServer.reset();
  errors.reset();
  close(errorPipe[1]);
  std::string said;
  char buffer[4096];
  for (ssize_t n; (n = read(errorPipe[0], buffer, sizeof buffer)) > 0;)
    said.append(buffer, static_cast<std::size_t>(n));
  close(errorPipe[0]);
  FErrors = nullptr;
  EXPECT_NE(said.find(" 127.0.0.1 request head not complete within 1 s; connection closed\n"),
            std::string::npos)
      << said;
}

}  // namespace
}  // namespace quolen
