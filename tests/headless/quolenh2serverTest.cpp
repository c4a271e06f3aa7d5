// The headless server over HTTP/2, against nghttp2's client on real sockets: by prior
// knowledge, by the h2c upgrade and by ALPN over TLS; the journal and the log of streams; and
// the faults, the control headers and a stub on streams, as the client's frames show them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "../net/IdNetTestSupport.h"
#include "../net/TLSTestSupport.h"
#include "H2TestClient.h"
#include "core/IdCoderMIME.h"
#include "headless/quolenh2connection.h"
#include "headless/quolenheadlessserver.h"
#include "headless/quolenrequestlog.h"
#include "headless/quolenstubtable.h"
#include "net/server/IdServerIOHandlerTLS.h"
#include "protocols/IdText.h"

namespace quolen {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

const std::string kText = "Hello\r\n";

// The next line from the pipe fd within the bound, what was read beyond it kept in received.
std::optional<std::string> NextLine(int fd, std::string& received, std::chrono::milliseconds bound) {
  const auto deadline = TClock::now() + bound;
  for (;;) {
    const std::size_t end = received.find('\n');
    if (end != std::string::npos) {
      std::string line = received.substr(0, end);
      received.erase(0, end + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd wait{fd, POLLIN, 0};
    if (poll(&wait, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buffer[65536];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    received.append(buffer, static_cast<std::size_t>(n));
  }
}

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
    return NextLine(Fd[0], Received, bound).value_or("");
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
  void Start(THeadlessOptions options, bool tls = false) {
    options.Text = FromUtf8(kText);
    FServer = MakeComponent<THeadlessServer>(options, nullptr, &*FLog.Log, &*FErrors.Log,
                                             &*FJournal.Log);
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
  Start(H2());
  const int fd = Connect();
  TH2TestClient client;
  const std::int32_t get = client.Request("GET", "/x?y", {{"x-test", "1"}}, false, "", "h:1");
  const std::int32_t head = client.Request("HEAD", "/h");
  ASSERT_TRUE(client.Pump(fd, [&] { return client.Done(get) && client.Done(head); }));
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
  SendText(fd, "POST /up HTTP/1.1\r\nHost: u\r\nConnection: Upgrade, HTTP2-Settings\r\n"
               "Upgrade: h2c\r\nHTTP2-Settings: " + encoded + "\r\nContent-Length: 3\r\n\r\nabc");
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
      ASSERT_TRUE(client.Pump(tls.Socket(), [&] { return client.Done(id); }, 20s, tls.Handle()));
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

}  // namespace
}  // namespace quolen
