// The headless server over HTTP/2, against nghttp2's client on real sockets: by prior
// knowledge, by the h2c upgrade and by ALPN over TLS; the journal and the log of streams; and
// the faults, the control headers and a stub on streams, as the client's frames show them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "../net/IdNetTestSupport.h"
#include "../net/TLSTestSupport.h"
#include "H2TestClient.h"
#include "core/IdCoderMIME.h"
#include "headless/quolenadmin.h"
#include "headless/quolenh2connection.h"
#include "headless/quolenheadlessserver.h"
#include "headless/quolenrequestjournal.h"
#include "headless/quolenrequestlog.h"
#include "headless/quolenstub.h"
#include "headless/quolenstubtable.h"
#include "net/server/IdServerIOHandlerTLS.h"
#include "protocols/IdText.h"

namespace quolen {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

const std::string kText = "Hello\r\n";

// A pipe a log writes into, read by the test.
struct TLogPipe {
  TLogPipe() {
    EXPECT_EQ(pipe2(Fd, O_CLOEXEC), 0);
    Log.emplace(Fd[1]);
  }
  ~TLogPipe() {
    close(Fd[0]);
    Log.reset();
  }
  std::string Next(std::chrono::milliseconds bound = 20s) {
    return ReadLineFrom(Fd[0], Received, bound).value_or("");
  }
  int Fd[2] = {-1, -1};
  std::optional<TRequestLog> Log;
  std::string Received;
};

class H2ServerTest : public ::testing::Test {
 protected:
  void TearDown() override { FServer.reset(); }

  // The server on 127.0.0.1 at a free port with --http2 (unless options say otherwise), its
  // journal, log and error lines in pipes.
  void Start(THeadlessOptions options, bool tls = false,
             const std::function<void(THeadlessServer&)>& before = nullptr) {
    options.Text = FromUtf8(kText);
    FServer =
        MakeComponent<THeadlessServer>(options, nullptr, &*FLog.Log, &*FErrors.Log, &*FJournal.Log);
    if (before) before(*FServer);
    FServer->SetDefaultPort(0);
    FServer->Bindings()->Add()->SetIP(u"127.0.0.1");
    if (tls) {
      auto* handler = CreateComponent<TIdServerIOHandlerTLS>(FServer.get());
      handler->SetCertificatePEM(TestCredentials().Certificate);
      handler->SetPrivateKeyPEM(TestCredentials().PrivateKey);
      handler->SetOfferHTTP2(options.HTTP2);
      handler->Init();
      FServer->SetIOHandler(handler);
    }
    FServer->SetActive(true);
    FPort = FServer->Bindings()->Items(0)->Port();
    if (tls) FServer->TLSPorts[0] = FPort;
  }
  static THeadlessOptions Faulted(std::vector<TFault> faults) {
    THeadlessOptions options;
    options.Faults = std::move(faults);
    return options;
  }
  // Options that let a request choose with the control headers.
  static THeadlessOptions Controlled() {
    THeadlessOptions options;
    options.AllowControl = true;
    return options;
  }
  static THeadlessOptions H2(THeadlessOptions options = THeadlessOptions()) {
    options.HTTP2 = true;
    options.Seed = 1;
    return options;
  }

  int Connect() {
    const int fd = ConnectLoopback(FPort);
    EXPECT_GE(fd, 0);
    return fd;
  }
  // A request on the client's connection, given back once its stream is done.
  static std::int32_t Exchange(TH2TestClient& client, int fd, const std::string& method,
                               const std::string& path, const TH2TestFields& fields = {},
                               bool hasBody = false, std::string body = std::string()) {
    const std::int32_t id = client.Request(method, path, fields, hasBody, std::move(body));
    EXPECT_TRUE(client.Pump(fd, [&] { return client.Done(id); }));
    return id;
  }
  json NextEntry() {
    const std::string line = FJournal.Next();
    return line.empty() ? json(nullptr) : json::parse(line);
  }

  TLogPipe FLog;
  TLogPipe FErrors;
  TLogPipe FJournal;
  std::unique_ptr<THeadlessServer> FServer;
  std::uint16_t FPort = 0;
};

TEST_F(H2ServerTest, PriorKnowledgeGetsTheReplyOfHTTP1AsFieldsAndTheJournalNamesTheStream) {
  THeadlessOptions options = H2();
  options.H2MaxStreams = 5;
  Start(options);
  const int fd = Connect();
  TH2TestClient client;
  const std::int32_t get = client.Request("GET", "/x?y", {{"x-test", "1"}}, false, "", "h:1");
  const std::int32_t head = client.Request("HEAD", "/h");
  ASSERT_TRUE(client.Pump(fd, [&] { return client.Done(get) && client.Done(head); }));
  EXPECT_EQ(nghttp2_session_get_remote_settings(client.Session(),
                                                NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS),
            5u);
  const TH2TestReply& reply = client.Reply(get);
  // As the HTTP/1 reply's head, its Connection line left out.
  EXPECT_EQ(reply.Fields, (TH2TestFields{{":status", "200"},
                                         {"content-type", "text/html; charset=ISO-8859-1"},
                                         {"content-length", "7"}}));
  EXPECT_EQ(reply.Body, kText);
  EXPECT_TRUE(reply.Ended);
  // HEAD: the head a GET gets, its length included, and no body.
  EXPECT_EQ(client.Reply(head).Field("content-length"), "7");
  EXPECT_TRUE(client.FramesOf(NGHTTP2_DATA, head).empty());
  close(fd);

  json first = NextEntry();
  json second = NextEntry();
  if (first["stream"] != get) std::swap(first, second);
  EXPECT_EQ(first["version"], "HTTP/2");
  EXPECT_EQ(first["stream"], get);
  EXPECT_EQ(first["method"], "GET");
  EXPECT_EQ(first["target"], "/x?y");
  EXPECT_EQ(first["connection"], 1);
  EXPECT_EQ(first["status"], 200);
  // The host is :authority's, as the stubs, the echo and the journal read it.
  EXPECT_EQ(first["headers"], json::parse(R"([["host","h:1"],["x-test","1"]])"));
  EXPECT_EQ(second["method"], "HEAD");
  EXPECT_EQ(second["stream"], head);
  EXPECT_EQ(second["connection"], 1);
  const std::string line = FLog.Next();
  EXPECT_NE(line.find(" HTTP/2 200 "), std::string::npos) << line;
  EXPECT_NE(line.find(" conn=1 req="), std::string::npos) << line;
  EXPECT_NE(line.find(" stream="), std::string::npos) << line;
}

// Without --http2 nothing changes: the preface is a request line answered as HTTP/1.1 is.
TEST_F(H2ServerTest, APrefaceIsAnHTTP1RequestWithoutTheOptionAndHTTP2WithIt) {
  for (const bool http2 : {false, true}) {
    SCOPED_TRACE(http2 ? "--http2" : "without --http2");
    THeadlessOptions options;
    options.HTTP2 = http2;
    Start(options);
    const int fd = Connect();
    SendText(fd, std::string(H2ClientPreface));
    std::string bytes;
    if (http2) {
      // The server's SETTINGS frame: type 4 on stream 0.
      while (bytes.size() < 9) {
        char buffer[64];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        ASSERT_GT(n, 0);
        bytes.append(buffer, static_cast<std::size_t>(n));
      }
      EXPECT_EQ(bytes[3], 4);
    } else {
      ReadToEnd(fd, bytes, 20s);
      EXPECT_EQ(bytes.rfind("HTTP/1.1 ", 0), 0u) << bytes;
    }
    close(fd);
    FServer.reset();
  }
}

// A first read that is only the start of the preface waits for the rest.
TEST_F(H2ServerTest, APrefaceSplitAcrossReadsIsStillHTTP2) {
  Start(H2());
  const int fd = Connect();
  TH2TestClient client;
  const std::int32_t id = client.Request("GET", "/split");
  const std::string out = client.Output();
  // Two segments: the server mostly reads the first alone, and must then wait for the rest.
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  SendText(fd, out.substr(0, 5));
  SendText(fd, out.substr(5));
  ASSERT_TRUE(client.Pump(fd, [&] { return client.Done(id); }));
  EXPECT_EQ(client.Reply(id).Body, kText);
  close(fd);
}

TEST_F(H2ServerTest, AnUpgradeToH2cAnswersTheRequestOnStreamOne) {
  Start(H2());
  const int fd = Connect();
  const std::string settings = TH2TestClient::UpgradeSettings();
  TIdByteArray raw(settings.begin(), settings.end());
  std::string encoded = ToUtf8(TIdEncoderMIME::EncodeBytes(raw));
  for (char& c : encoded) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
  SendText(fd,
           "POST /up HTTP/1.1\r\nHost: u\r\nConnection: Upgrade, HTTP2-Settings\r\n"
           "Upgrade: h2c\r\nHTTP2-Settings: " +
               encoded + "\r\nContent-Length: 3\r\n\r\nabc");
  const std::string switching =
      "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n";
  std::string bytes;
  while (bytes.size() < switching.size()) {
    char buffer[1];
    ASSERT_EQ(read(fd, buffer, 1), 1);
    bytes += buffer[0];
  }
  EXPECT_EQ(bytes, switching);
  TH2TestClient client;
  client.Upgraded(settings, false);
  const std::int32_t next = client.Request("GET", "/next");
  ASSERT_TRUE(client.Pump(fd, [&] { return client.Done(1) && client.Done(next); }));
  EXPECT_EQ(client.Reply(1).Field(":status"), "200");
  EXPECT_EQ(client.Reply(1).Body, kText);
  EXPECT_EQ(client.Reply(next).Body, kText);
  close(fd);
  json upgraded = NextEntry();
  json after = NextEntry();
  if (upgraded["stream"] != 1) std::swap(upgraded, after);
  EXPECT_EQ(upgraded["stream"], 1);
  EXPECT_EQ(upgraded["requestOnConnection"], 1);
  EXPECT_EQ(upgraded["body"], "abc");
  EXPECT_EQ(after["version"], "HTTP/2");
  EXPECT_EQ(after["requestOnConnection"], 2);

  // A request that asks for no upgrade, or for one it cannot have, is HTTP/1.1's.
  for (const char* request :
       {"GET / HTTP/1.1\r\nHost: u\r\nConnection: close\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: u\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: u\r\nConnection: Upgrade, HTTP2-Settings\r\nUpgrade: "
        "websocket\r\nHTTP2-Settings: AAMAAABk\r\n\r\n"}) {
    const int plain = Connect();
    SendText(plain, request);
    std::string reply;
    ReadToEnd(plain, reply, 20s);
    close(plain);
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
  }
}

TEST_F(H2ServerTest, TLSAgreesOnH2ByALPNWithTheOptionOnly) {
  for (const bool http2 : {true, false}) {
    SCOPED_TRACE(http2 ? "--http2" : "without --http2");
    THeadlessOptions options;
    options.HTTP2 = http2;
    Start(options, true);
    TTLSClient tls;
    TTLSClientOptions offer;
    offer.ALPN = std::string("\x02h2\x08http/1.1", 12);
    ASSERT_TRUE(tls.Connect(FPort, false, offer)) << tls.Error();
    EXPECT_EQ(tls.ALPN(), http2 ? "h2" : "http/1.1");
    if (http2) {
      TH2TestClient client;
      const std::int32_t id = client.Request("GET", "/s");
      ASSERT_TRUE(client.Pump(
          tls.Socket(), [&] { return client.Done(id); }, 20s, tls.Handle()));
      EXPECT_EQ(client.Reply(id).Body, kText);
      const json entry = NextEntry();
      EXPECT_EQ(entry["scheme"], "https");
      EXPECT_EQ(entry["version"], "HTTP/2");
      const std::string line = FLog.Next();
      EXPECT_NE(line.find(" stream=1 https"), std::string::npos) << line;
    } else {
      EXPECT_EQ(tls.Ask("GET / HTTP/1.1\r\nHost: a\r\n\r\n").rfind("HTTP/1.1 200 OK", 0), 0u);
    }
    // A client that offers only http/1.1 gets it either way.
    TTLSClient old;
    TTLSClientOptions only;
    only.ALPN = std::string("\x08http/1.1", 9);
    ASSERT_TRUE(old.Connect(FPort, false, only)) << old.Error();
    EXPECT_EQ(old.ALPN(), "http/1.1");
    EXPECT_EQ(old.Ask("GET / HTTP/1.1\r\nHost: a\r\n\r\n").rfind("HTTP/1.1 200 OK", 0), 0u);
    FServer.reset();
  }
}

// The index of the frame that ended the stream (HEADERS or DATA with END_STREAM, or its
// RST_STREAM) among the client's frames; -1 for none.
int EndIndex(const TH2TestClient& client, std::int32_t stream) {
  const auto& frames = client.Frames();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const TH2TestFrame& f = frames[i];
    if (f.Stream == stream &&
        (f.Type == NGHTTP2_RST_STREAM || ((f.Type == NGHTTP2_HEADERS || f.Type == NGHTTP2_DATA) &&
                                          (f.Flags & NGHTTP2_FLAG_END_STREAM) != 0)))
      return static_cast<int>(i);
  }
  return -1;
}

// A delay, a dribble or a hang of one stream holds no other: the second stream's reply is
// whole before the first one's ends.
TEST_F(H2ServerTest, AStreamThatWaitsHoldsNoOtherStream) {
  Start(H2(Controlled()));
  struct TCase {
    const char* Name;
    TH2TestFields Fields;
    bool Ends;  // the first stream's reply ends at all
  };
  const TCase cases[] = {
      {"delay", {{"quolen-delay", "3000"}}, true},
      {"slow", {{"quolen-fault", "slow:4"}}, true},  // 7 bytes in 1.5 s
      {"hang", {{"quolen-fault", "hang"}}, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const int fd = Connect();
    TH2TestClient client;
    const std::int32_t waiting = client.Request("GET", "/wait", c.Fields);
    const std::int32_t quick = client.Request("GET", "/quick");
    ASSERT_TRUE(client.Pump(fd, [&] { return client.Done(quick); }));
    EXPECT_EQ(client.Reply(quick).Body, kText);
    EXPECT_EQ(EndIndex(client, waiting), -1);
    if (c.Ends) {
      ASSERT_TRUE(client.Pump(fd, [&] { return client.Done(waiting); }));
      EXPECT_EQ(client.Reply(waiting).Body, kText);
      EXPECT_GT(EndIndex(client, waiting), EndIndex(client, quick));
    } else {
      // The client gives up on it: its line says so.
      client.Reset(waiting, NGHTTP2_CANCEL);
      ASSERT_TRUE(client.Sync(fd));
    }
    close(fd);
    json first = NextEntry();
    json second = NextEntry();
    if (first["stream"] != waiting) std::swap(first, second);
    EXPECT_EQ(first.value("clientGone", false), !c.Ends);
    EXPECT_EQ(second["status"], 200);
  }
}

// The faults as a client's frames show them; each fault on a stream of its own connection,
// another stream before it answered.
TEST_F(H2ServerTest, EachFaultOfAStreamIsTheFramesItNames) {
  Start(H2(Controlled()));
  struct TCase {
    const char* Fault;
    std::function<void(TH2TestClient&, std::int32_t before, std::int32_t faulted)> Check;
    bool ConnectionEnds;
    const char* Named;  // as the journal names it
  };
  const TCase cases[] = {
      {"rst-stream:REFUSED_STREAM",
       [](TH2TestClient& client, std::int32_t, std::int32_t faulted) {
         const auto resets = client.FramesOf(NGHTTP2_RST_STREAM, faulted);
         ASSERT_EQ(resets.size(), 1u);
         EXPECT_EQ(resets[0].ErrorCode, NGHTTP2_REFUSED_STREAM);
         EXPECT_TRUE(client.FramesOf(NGHTTP2_HEADERS, faulted).empty());
       },
       false, "rst-stream:REFUSED_STREAM"},
      {"rst-stream",
       [](TH2TestClient& client, std::int32_t, std::int32_t faulted) {
         EXPECT_EQ(client.Reply(faulted).ResetCode, NGHTTP2_INTERNAL_ERROR);
       },
       false, "rst-stream:INTERNAL_ERROR"},
      {"truncate:3",
       [](TH2TestClient& client, std::int32_t, std::int32_t faulted) {
         EXPECT_EQ(client.Reply(faulted).Body, "Hel");
         EXPECT_EQ(client.Reply(faulted).ResetCode, NGHTTP2_INTERNAL_ERROR);
         EXPECT_FALSE(client.Reply(faulted).Ended);
       },
       false, "truncate:3"},
      {"goaway:ENHANCE_YOUR_CALM",
       [](TH2TestClient& client, std::int32_t before, std::int32_t faulted) {
         const auto goaway = client.FramesOf(NGHTTP2_GOAWAY);
         ASSERT_EQ(goaway.size(), 1u);
         EXPECT_EQ(goaway[0].LastStream, before);
         EXPECT_EQ(goaway[0].ErrorCode, NGHTTP2_ENHANCE_YOUR_CALM);
         EXPECT_TRUE(client.FramesOf(NGHTTP2_HEADERS, faulted).empty());
       },
       true, "goaway:ENHANCE_YOUR_CALM"},
      {"close",
       [](TH2TestClient& client, std::int32_t, std::int32_t faulted) {
         EXPECT_TRUE(client.FramesOf(NGHTTP2_GOAWAY).empty());
         EXPECT_TRUE(client.FramesOf(NGHTTP2_HEADERS, faulted).empty());
         EXPECT_EQ(client.ReadError(), 0);  // an orderly end
       },
       true, "close"},
      {"reset",
       [](TH2TestClient& client, std::int32_t, std::int32_t faulted) {
         EXPECT_TRUE(client.FramesOf(NGHTTP2_GOAWAY).empty());
         EXPECT_TRUE(client.FramesOf(NGHTTP2_HEADERS, faulted).empty());
         EXPECT_EQ(client.ReadError(), ECONNRESET);
       },
       true, "reset"},
      {"garbage:16",
       [](TH2TestClient& client, std::int32_t, std::int32_t) {
         // A frame the client cannot take: its library ends the connection itself.
         EXPECT_TRUE(client.Failed() || nghttp2_session_want_read(client.Session()) == 0);
       },
       true, "garbage:16"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Fault);
    const int fd = Connect();
    TH2TestClient client;
    const std::int32_t before = client.Request("GET", "/before");
    ASSERT_TRUE(client.Pump(fd, [&] { return client.Done(before); }));
    const std::int32_t faulted = client.Request("GET", "/faulted", {{"quolen-fault", c.Fault}});
    if (c.ConnectionEnds) {
      client.Pump(fd, [&] { return client.Ended() || client.Failed(); });
      EXPECT_TRUE(client.Ended() || client.Failed());
    } else {
      ASSERT_TRUE(client.Pump(fd, [&] { return client.Done(faulted); }));
      // The connection goes on.
      const std::int32_t after = client.Request("GET", "/after");
      ASSERT_TRUE(client.Pump(fd, [&] { return client.Done(after); }));
      EXPECT_EQ(client.Reply(after).Body, kText);
    }
    c.Check(client, before, faulted);
    close(fd);
    for (int entries = 0; entries < (c.ConnectionEnds ? 2 : 3); ++entries) {
      const json entry = NextEntry();
      ASSERT_FALSE(entry.is_null());
      if (entry["stream"] == faulted) {
        EXPECT_EQ(entry["fault"], c.Named);
        EXPECT_TRUE(entry["status"].is_null() || std::string(c.Fault) == "truncate:3");
      }
    }
  }
}

TEST_F(H2ServerTest, AStalledStreamSendsItsHeadersAndNoDataWhileTheConnectionServes) {
  Start(H2(Controlled()));
  const int fd = Connect();
  TH2TestClient client;
  const std::int32_t stalled = client.Request("GET", "/stall", {{"quolen-fault", "stall"}});
  const std::int32_t other = client.Request("GET", "/other");
  ASSERT_TRUE(client.Pump(fd, [&] {
    return client.Done(other) && !client.FramesOf(NGHTTP2_HEADERS, stalled).empty();
  }));
  const auto headers = client.FramesOf(NGHTTP2_HEADERS, stalled);
  EXPECT_EQ(headers[0].Flags & NGHTTP2_FLAG_END_STREAM, 0);
  EXPECT_EQ(client.Reply(stalled).Field(":status"), "200");
  EXPECT_TRUE(client.FramesOf(NGHTTP2_DATA, stalled).empty());
  EXPECT_FALSE(client.Ended());
  close(fd);
}

// An upload the server gives no window stalls; another stream's upload gets its updates and
// its reply. The fault is known at the head, from the control header.
TEST_F(H2ServerTest, NoWindowStallsOneUploadWhileAnotherGoesOn) {
  Start(H2(Controlled()));
  const int fd = Connect();
  TH2TestClient client;
  const std::string body(150000, 'u');
  const std::int32_t stalled =
      client.Request("POST", "/a", {{"quolen-fault", "no-window"}}, true, body);
  const std::int32_t going = Exchange(client, fd, "POST", "/b", {}, true, body);
  EXPECT_EQ(client.Reply(going).Field(":status"), "200");
  EXPECT_FALSE(client.FramesOf(NGHTTP2_WINDOW_UPDATE, going).empty());
  EXPECT_TRUE(client.FramesOf(NGHTTP2_WINDOW_UPDATE, stalled).empty());
  EXPECT_FALSE(client.Done(stalled));
  close(fd);
}

TEST_F(H2ServerTest, ControlHeadersChooseForTheirStreamAndMalformedChunkIsRefused) {
  THeadlessOptions options = H2();
  options.AllowControl = true;
  options.Faults = {{fkMalformedChunk, 0, 0}};
  options.FaultRate = 0;  // drawn for no request: only to name a fault the options give
  Start(options);
  const int fd = Connect();
  TH2TestClient client;
  const std::int32_t status = client.Request("GET", "/s", {{"quolen-status", "503"}});
  const std::int32_t chunk = client.Request("GET", "/c", {{"quolen-fault", "malformed-chunk"}});
  const std::int32_t empty = client.Request("GET", "/e", {{"quolen-status", "204"}});
  ASSERT_TRUE(client.Pump(
      fd, [&] { return client.Done(status) && client.Done(chunk) && client.Done(empty); }));
  EXPECT_EQ(client.Reply(status).Field(":status"), "503");
  // A bodiless status: one HEADERS frame that ends the stream, neither length nor type.
  EXPECT_EQ(client.Reply(empty).Fields, (TH2TestFields{{":status", "204"}}));
  EXPECT_TRUE(client.FramesOf(NGHTTP2_DATA, empty).empty());
  EXPECT_EQ(client.Reply(chunk).Field(":status"), "400");
  EXPECT_NE(client.Reply(chunk).Body.find("malformed-chunk has no meaning over HTTP/2"),
            std::string::npos)
      << client.Reply(chunk).Body;
  close(fd);
}

// Drawn from the options, malformed-chunk resets its stream and says why on stderr.
TEST_F(H2ServerTest, ADrawnMalformedChunkResetsItsStreamAndSaysWhy) {
  Start(H2(Faulted({{fkMalformedChunk, 0, 0}})));
  const int fd = Connect();
  TH2TestClient client;
  const std::int32_t id = Exchange(client, fd, "GET", "/");
  EXPECT_EQ(client.Reply(id).ResetCode, NGHTTP2_INTERNAL_ERROR);
  close(fd);
  const std::string line = FErrors.Next();
  EXPECT_NE(line.find("malformed-chunk has no meaning over HTTP/2"), std::string::npos) << line;
}

TEST_F(H2ServerTest, ABodyBeyondMaxBodyGets413OnItsStreamAndTheConnectionGoesOn) {
  THeadlessOptions options = H2();
  options.MaxBody = 10;
  Start(options);
  const int fd = Connect();
  TH2TestClient client;
  const std::int32_t large = Exchange(client, fd, "POST", "/", {}, true, std::string(100000, 'x'));
  EXPECT_EQ(client.Reply(large).Field(":status"), "413");
  const std::int32_t small = Exchange(client, fd, "POST", "/", {}, true, "0123456789");
  EXPECT_EQ(client.Reply(small).Field(":status"), "200");
  close(fd);
  const json refused = NextEntry();
  EXPECT_EQ(refused["status"], 413);
}

// The limits of time: a request that does not come whole, an idle connection.
TEST_F(H2ServerTest, AStartedRequestThatStopsEndsTheConnectionAfterTheReadTimeout) {
  THeadlessOptions options = H2();
  options.ReadTimeoutMs = 1000;
  Start(options);
  const int fd = Connect();
  TH2TestClient client;
  const std::int32_t answered = Exchange(client, fd, "GET", "/");
  // HEADERS that promise a body which never comes.
  client.RequestWithoutEnd("POST", "/never");
  ASSERT_TRUE(client.Pump(fd, [&] { return client.Ended(); }));
  const auto goaway = client.FramesOf(NGHTTP2_GOAWAY);
  ASSERT_EQ(goaway.size(), 1u);
  EXPECT_EQ(goaway[0].LastStream, answered);
  close(fd);
  const std::string line = FErrors.Next();
  EXPECT_NE(line.find("read timed out after 1 s; connection closed"), std::string::npos) << line;

  // A client silent from the start is timed out once, as over HTTP/1: the wait for a preface
  // takes the read's place.
  const int silent = Connect();
  std::string nothing;
  EXPECT_EQ(ReadToEnd(silent, nothing, 20s), TReadEnd::Eof);
  EXPECT_EQ(nothing, "");
  close(silent);
  const std::string said = FErrors.Next();
  EXPECT_NE(said.find("read timed out after 1 s; connection closed"), std::string::npos) << said;
  EXPECT_EQ(FErrors.Next(200ms), "");  // and only once
}

TEST_F(H2ServerTest, AnIdleConnectionEndsWithGoAwayAfterTheKeepAliveTimeoutWhenGiven) {
  THeadlessOptions options = H2();
  options.KeepAliveTimeoutMs = 1000;
  options.KeepAliveTimeoutGiven = true;
  Start(options);
  const int fd = Connect();
  TH2TestClient client;
  const std::int32_t id = client.Request("GET", "/");
  ASSERT_TRUE(client.Pump(fd, [&] { return client.Ended(); }));
  EXPECT_EQ(client.Reply(id).Body, kText);
  const auto goaway = client.FramesOf(NGHTTP2_GOAWAY);
  ASSERT_EQ(goaway.size(), 1u);
  EXPECT_EQ(goaway[0].ErrorCode, 0u);
  EXPECT_EQ(goaway[0].LastStream, id);
  close(fd);
}

// close-after:N: GOAWAY after the Nth reply; the journal names the fault on that reply.
TEST_F(H2ServerTest, CloseAfterSendsGoAwayAfterItsReplyThenCloses) {
  Start(H2(Faulted({{fkCloseAfter, 2, 0}})));
  const int fd = Connect();
  TH2TestClient client;
  const std::int32_t one = Exchange(client, fd, "GET", "/1");
  EXPECT_EQ(client.Reply(one).Body, kText);
  EXPECT_TRUE(client.FramesOf(NGHTTP2_GOAWAY).empty());
  const std::int32_t two = client.Request("GET", "/2");
  ASSERT_TRUE(client.Pump(fd, [&] { return client.Ended(); }));
  EXPECT_EQ(client.Reply(two).Body, kText);
  const auto goaway = client.FramesOf(NGHTTP2_GOAWAY);
  ASSERT_EQ(goaway.size(), 1u);
  EXPECT_EQ(goaway[0].LastStream, two);
  close(fd);
  EXPECT_FALSE(NextEntry().contains("fault"));
  EXPECT_EQ(NextEntry()["fault"], "close-after:2");
}

TEST_F(H2ServerTest, AClientThatBreaksTheProtocolGetsAConnectionErrorAndALine) {
  Start(H2());
  const int fd = Connect();
  TH2TestClient client;
  std::string bytes = client.Output();
  bytes += std::string("\x00\x00\x01\x00\x00\x00\x00\x00\x00x", 10);  // DATA on stream 0
  SendText(fd, bytes);
  ASSERT_TRUE(client.Pump(fd, [&] { return client.Ended(); }));
  const auto goaway = client.FramesOf(NGHTTP2_GOAWAY);
  ASSERT_EQ(goaway.size(), 1u);
  EXPECT_EQ(goaway[0].ErrorCode, NGHTTP2_PROTOCOL_ERROR);
  close(fd);
  const std::string line = FErrors.Next();
  EXPECT_NE(line.find("HTTP/2 connection error: GOAWAY PROTOCOL_ERROR"), std::string::npos) << line;
}

TEST_F(H2ServerTest, AStubAndTheEchoAnswerOverHTTP2) {
  THeadlessOptions options = H2();
  Start(options);
  auto config = std::make_shared<THeadlessConfig>(*FServer->Configuration());
  config->Resolvers = {std::make_shared<TStubResolver>(
      TStubTable::Make(
          {TStubMapping::ParseText(
               R"({"id":"4444aaaa-0000-0000-0000-000000000002","request":{"method":"POST",)"
               R"("url":"/stub","bodyPatterns":[{"equalTo":"knock"}]},"response":{"status":201,)"
               R"("body":"stubbed","headers":{"X-Stub":"1","Connection":"close"}}})"),
           TStubMapping::ParseText(
               R"({"request":{"url":"/refused"},"response":{"fault":"rst-stream:CANCEL"}})"),
           TStubMapping::ParseText(
               R"({"request":{"url":"/held"},"response":{"fault":"no-window"}})")}),
      TStubServing{})};
  FServer->SetConfiguration(config);
  const int fd = Connect();
  TH2TestClient client;
  const std::int32_t stub = Exchange(client, fd, "POST", "/stub", {}, true, "knock");
  const TH2TestReply& reply = client.Reply(stub);
  EXPECT_EQ(reply.Field(":status"), "201");
  EXPECT_EQ(reply.Field("x-stub"), "1");
  EXPECT_EQ(reply.Field("connection"), "\x01none");  // never over HTTP/2
  EXPECT_EQ(reply.Body, "stubbed");
  // A stub's faults of streams: a reset, and a no-window that, known only once the body (that
  // fitted in its window) has come, holds the stream without a reply.
  const std::int32_t refused = client.Request("GET", "/refused");
  const std::int32_t held = client.Request("POST", "/held", {}, true, "small body");
  ASSERT_TRUE(client.Pump(fd, [&] { return client.Done(refused); }));
  EXPECT_EQ(client.Reply(refused).ResetCode, NGHTTP2_CANCEL);
  ASSERT_TRUE(client.Sync(fd));
  EXPECT_FALSE(client.Done(held));
  EXPECT_TRUE(client.FramesOf(NGHTTP2_HEADERS, held).empty());
  EXPECT_TRUE(client.FramesOf(NGHTTP2_WINDOW_UPDATE, held).empty());
  close(fd);
  EXPECT_EQ(NextEntry()["stub"], "4444aaaa-0000-0000-0000-000000000002");
  FServer.reset();

  options.Echo = true;
  Start(options);
  const int echoFd = Connect();
  TH2TestClient echo;
  const std::int32_t id = echo.Request("PUT", "/e?q=1", {}, true, "b", "host:9");
  ASSERT_TRUE(echo.Pump(echoFd, [&] { return echo.Done(id); }));
  const json shown = json::parse(echo.Reply(id).Body);
  EXPECT_EQ(shown["method"], "PUT");
  EXPECT_EQ(shown["url"], "http://host:9/e?q=1");
  EXPECT_EQ(shown["headers"]["host"], "host:9");
  EXPECT_EQ(shown["body"], "b");
  close(echoFd);
}

// The admin API answers over HTTP/2 too: a stub added there serves the next stream, the
// journal in memory keeps the requests that are not the admin's, and the shutdown is asked
// for once its reply has gone out.
TEST_F(H2ServerTest, TheAdminAPIAnswersOverHTTP2) {
  TRequestJournal requests(100, 65536);
  std::unique_ptr<TStubAdmin> admin;
  std::atomic<int> shutdowns{0};
  Start(H2(), false, [&](THeadlessServer& server) {
    admin = std::make_unique<TStubAdmin>(server, requests, TStubAdminSettings{});
    admin->OnShutdown = [&] { shutdowns.fetch_add(1); };
    server.SetAdmin(admin.get());
    server.SetRequestJournal(&requests);
  });
  const int fd = Connect();
  TH2TestClient client;
  const std::int32_t added =
      Exchange(client, fd, "POST", "/__admin/mappings", {}, true,
               R"({"request":{"url":"/made"},"response":{"status":202,"body":"made here"}})");
  EXPECT_EQ(client.Reply(added).Field(":status"), "201");
  const std::int32_t made = Exchange(client, fd, "GET", "/made");
  EXPECT_EQ(client.Reply(made).Field(":status"), "202");
  EXPECT_EQ(client.Reply(made).Body, "made here");
  const std::int32_t listed = Exchange(client, fd, "GET", "/__admin/requests");
  const json list = json::parse(client.Reply(listed).Body);
  ASSERT_EQ(list["requests"].size(), 1u) << list.dump();
  EXPECT_EQ(list["requests"][0]["request"]["url"], "/made");
  EXPECT_EQ(shutdowns.load(), 0);
  const std::int32_t shutdown = Exchange(client, fd, "POST", "/__admin/shutdown", {}, true, "");
  EXPECT_EQ(client.Reply(shutdown).Field(":status"), "200");
  close(fd);
  // The journal line of the stub's request is the one written; the server has its entry by
  // the time the line is out, and the shutdown's follows its reply.
  EXPECT_EQ(NextEntry()["target"], "/made");
  for (int wait = 0; wait < 2000 && shutdowns.load() == 0; ++wait)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(shutdowns.load(), 1);
  FServer.reset();
}

// A stream that hangs holds neither its connection's other streams nor the server's stop.
TEST_F(H2ServerTest, AHangingStreamDoesNotHoldTheStop) {
  Start(H2(Faulted({{fkHang, 0, 0}})));
  const int fd = Connect();
  TH2TestClient client;
  const std::int32_t id = client.Request("GET", "/");
  ASSERT_TRUE(client.Sync(fd));  // the server has the request
  auto stop = std::async(std::launch::async, [&] { FServer->SetActive(false); });
  EXPECT_EQ(stop.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(client.Pump(fd, [&] { return client.Ended(); }));
  EXPECT_FALSE(client.Reply(id).Ended);
  close(fd);
  const json entry = NextEntry();
  EXPECT_EQ(entry["fault"], "hang");
  EXPECT_TRUE(entry["status"].is_null());
}

// idle-close and idle-reset end a connection without an open stream, unannounced.
TEST_F(H2ServerTest, TheIdleFaultsEndAConnectionWithoutAnOpenStream) {
  for (const auto& [fault, error] : {std::pair{TFault{fkIdleClose, 100, 0}, 0},
                                     std::pair{TFault{fkIdleReset, 100, 0}, ECONNRESET}}) {
    SCOPED_TRACE(FaultText(fault));
    THeadlessOptions options = H2();
    options.Faults = {fault};
    Start(options);
    const int fd = Connect();
    TH2TestClient client;
    const std::int32_t id = client.Request("GET", "/");
    ASSERT_TRUE(client.Pump(fd, [&] { return client.Ended(); }));
    EXPECT_EQ(client.Reply(id).Body, kText);
    EXPECT_TRUE(client.FramesOf(NGHTTP2_GOAWAY).empty());
    EXPECT_EQ(client.ReadError(), error);
    close(fd);
    FServer.reset();
  }
}

}  // namespace
}  // namespace quolen
