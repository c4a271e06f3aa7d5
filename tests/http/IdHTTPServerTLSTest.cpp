// The HTTP server over the TLS I/O handlers, on loopback: one server with a plain and a TLS
// binding on each family (OnQuerySSLPort tells them apart), real OpenSSL clients, exact reply
// bytes, a file served through TLS writes, resumed sessions, and bad client input that ends
// only its own connection.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <array>
#include <atomic>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "../net/IdNetTestSupport.h"
#include "../net/TLSTestSupport.h"
#include "../net/server/IdThreadTestSupport.h"
#include "../protocols/TempDirFixture.h"
#include "http/IdHTTPServer.h"
#include "net/io/IdIOHandlerTLS.h"
#include "net/server/IdServerIOHandlerTLS.h"
#include "net/server/IdThread.h"
#include "net/stack/IdStack.h"
#include "protocols/IdStream.h"
#include "protocols/IdTextEncoding.h"

namespace quolen {
namespace {

std::string Reply(const std::string& body, const char* status = "200 OK") {
  return std::string("HTTP/1.1 ") + status +
         "\r\nConnection: close\r\nContent-Type: text/html; charset=ISO-8859-1\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The server of these tests: a ReadTimeout for every connection before its handshake.
class TTLSTestServer : public TIdHTTPServer {
 public:
  using TIdHTTPServer::TIdHTTPServer;
  std::atomic<int> ConnectionReadTimeout{IdTimeoutUseDefault};

 protected:
  void FireConnect(TIdContext* context) override {
    context->Connection()->IOHandler()->SetReadTimeout(ConnectionReadTimeout);
    TIdHTTPServer::FireConnect(context);
  }
};

// A ClientHello as a client sends it first, taken from OpenSSL's client over memory.
std::string ClientHelloBytes() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  SSL_connect(ssl);
  char* data = nullptr;
  const long length = BIO_get_mem_data(out, &data);
  std::string hello(data, static_cast<std::size_t>(length));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ERR_clear_error();
  return hello;
}

// Waits until the peer has sent something (bounded); whether it did.
bool AwaitBytes(int fd) {
  pollfd wait{fd, POLLIN, 0};
  return poll(&wait, 1, 20000) == 1;
}

class HTTPServerTLSTest : public TTempDirTest {
 protected:
  struct TReport {
    std::string Class;
    std::string Message;
  };

  void SetUp() override {
    TTempDirTest::SetUp();
    Server = MakeComponent<TTLSTestServer>();
    Server->SetName(u"TLSServer");
    TLS = CreateComponent<TIdServerIOHandlerTLS>(Server.get());
    TLS->SetCertificatePEM(TestCredentials().Certificate);
    TLS->SetPrivateKeyPEM(TestCredentials().PrivateKey);
    Server->SetIOHandler(TLS);
    // Per family: a plain binding, then a TLS one.
    Families = GSocketStack()->SupportsIPv6() ? 2 : 1;
    for (int family = 0; family < Families; ++family) {
      for (int kind = 0; kind < 2; ++kind) {
        TIdSocketHandle* binding = Server->Bindings()->Add();
        binding->SetIPVersion(family == 0 ? Id_IPv4 : Id_IPv6);
        binding->SetIP(family == 0 ? u"127.0.0.1" : u"::1");
        binding->SetPort(0);
      }
    }
    Server->OnQuerySSLPort = [this](std::uint16_t port, bool& useSSL) {
      useSSL = port == TLSPorts[0].load() || port == TLSPorts[1].load();
    };
    Server->OnCommandGet = [this](TIdContext* context, TIdHTTPRequestInfo* request,
                                  TIdHTTPResponseInfo* response) {
      if (request->Document() == u"/file") {
        response->ServeFile(context, Name(FilePath));
        return;
      }
      IdString body = request->Command() + u" " + request->Document();
      if (request->PostStream() != nullptr)
        body += u" [" + ReadTextFromStream(*request->PostStream(), -1, Get8BitEncoding()) + u"]";
      response->SetContentText(body + u"\r\n");
    };
    Server->OnException = [this](TIdContext*, const std::exception& error) {
      const auto* known = dynamic_cast<const Exception*>(&error);
      std::lock_guard<std::mutex> guard(ReportsLock);
      Reports.push_back({known != nullptr ? known->ClassName() : "?", error.what()});
    };
    ThreadObjectsWithoutServer = GActiveThreadCount().Value();
    Activate();
  }

  // Starts the server; every activation binds new ports.
  void Activate() {
    Server->SetActive(true);
    for (int family = 0; family < Families; ++family) {
      PlainPorts[family] = Server->Bindings()->Items(family * 2)->Port();
      TLSPorts[family] = Server->Bindings()->Items(family * 2 + 1)->Port();
    }
  }

  void TearDown() override {
    Server->SetActive(false);
    Server.reset();
    TTempDirTest::TearDown();
  }

  std::vector<TReport> TakeReports() {
    std::lock_guard<std::mutex> guard(ReportsLock);
    return std::exchange(Reports, {});
  }
  std::size_t ReportCount() {
    std::lock_guard<std::mutex> guard(ReportsLock);
    return Reports.size();
  }

  std::string AskPlain(int family, const std::string& request) {
    const int fd = ConnectLoopback(PlainPorts[family], family == 1);
    std::string received;
    if (fd < 0) return "connect failed";
    SendText(fd, request);
    if (ReadToEnd(fd, received) != TReadEnd::Eof) received += "<no end>";
    close(fd);
    return received;
  }

  std::string AskTLS(int family, const std::string& request, const TTLSClientOptions& options = {}) {
    TTLSClient client;
    if (!client.Connect(TLSPorts[family], family == 1, options)) return client.Error();
    std::string received;
    if (!client.Send(request)) return "send failed";
    if (!client.ReadToEnd(received)) received += "<no closing alert>";
    return received;
  }

  std::unique_ptr<TTLSTestServer> Server;
  TIdServerIOHandlerTLS* TLS = nullptr;
  int Families = 1;
  int ThreadObjectsWithoutServer = 0;
  std::array<std::uint16_t, 2> PlainPorts{};
  std::array<std::atomic<std::uint16_t>, 2> TLSPorts{};
  std::string FilePath;
  std::mutex ReportsLock;
  std::vector<TReport> Reports;
};

TEST_F(HTTPServerTLSTest, TheSameExactRepliesOverTLSAsOverThePlainPortOnBothFamilies) {
  struct TCase {
    const char* Name;
    std::string Request;
    std::string Expected;
  };
  const TCase cases[] = {
      {"GET", "GET /a?b=1 HTTP/1.1\r\nHost: x\r\n\r\n", Reply("GET /a\r\n")},
      {"HEAD", "HEAD / HTTP/1.0\r\n\r\n", Reply("HEAD /\r\n")},
      {"POST with a body", "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello",
       Reply("POST /p [hello]\r\n")},
      {"1.1 without Host", "GET / HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Type: text/html; "
       "charset=ISO-8859-1\r\nContent-Length: 0\r\n\r\n"},
      {"a body of 100 KB", "POST /big HTTP/1.0\r\nContent-Length: 102400\r\n\r\n" +
                               std::string(102400, 'b'),
       Reply("POST /big [" + std::string(102400, 'b') + "]\r\n")},
  };
  for (int family = 0; family < Families; ++family) {
    SCOPED_TRACE(family == 0 ? "127.0.0.1" : "::1");
    for (const TCase& c : cases) {
      SCOPED_TRACE(c.Name);
      EXPECT_EQ(AskPlain(family, c.Request), c.Expected);
      EXPECT_EQ(AskTLS(family, c.Request), c.Expected);
    }
    // A request in records of one byte each: the server waits for whole records.
    TTLSClient client;
    ASSERT_TRUE(client.Connect(TLSPorts[family], family == 1)) << client.Error();
    for (const char c : std::string("GET /bytes HTTP/1.0\r\n\r\n")) ASSERT_TRUE(client.Send({c}));
    std::string received;
    EXPECT_TRUE(client.ReadToEnd(received));
    EXPECT_EQ(received, Reply("GET /bytes\r\n"));
    // A client that ends its sending right after the request, with its closing alert or with
    // the end of the connection alone, still gets the reply.
    for (const bool alert : {true, false}) {
      SCOPED_TRACE(alert ? "closing alert" : "end of sending");
      TTLSClient ending;
      ASSERT_TRUE(ending.Connect(TLSPorts[family], family == 1)) << ending.Error();
      ASSERT_TRUE(ending.Send("POST /e HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nok"));
      if (alert) {
        TNoPipeSignal noPipe;
        SSL_shutdown(ending.Handle());
      } else {
        shutdown(ending.Socket(), SHUT_WR);
      }
      std::string reply;
      EXPECT_TRUE(ending.ReadToEnd(reply));
      EXPECT_EQ(reply, Reply("POST /e [ok]\r\n"));
    }
  }
  EXPECT_TRUE(TakeReports().empty());
}

TEST_F(HTTPServerTLSTest, ProtocolVersionsALPNAndServerNames) {
  struct TCase {
    const char* Name;
    TTLSClientOptions Options;
    const char* Protocol;
    const char* ALPN;
  };
  const TCase cases[] = {
      {"TLS 1.3", {}, "TLSv1.3", ""},
      {"TLS 1.2", {TLS1_2_VERSION, TLS1_2_VERSION, "", "", nullptr, -1}, "TLSv1.2", ""},
      {"ALPN h2 and http/1.1", {TLS1_2_VERSION, 0, std::string("\x02h2\x08http/1.1"), "", nullptr, -1},
       "TLSv1.3", "http/1.1"},
      {"ALPN h2 alone goes on without", {TLS1_2_VERSION, 0, "\x02h2", "", nullptr, -1}, "TLSv1.3",
       ""},
      {"a server name", {TLS1_2_VERSION, 0, "", "example.invalid", nullptr, -1}, "TLSv1.3", ""},
      {"TLS 1.2 with ALPN and a name",
       {TLS1_2_VERSION, TLS1_2_VERSION, "\x08http/1.1", "localhost", nullptr, -1}, "TLSv1.2",
       "http/1.1"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TTLSClient client;
    ASSERT_TRUE(client.Connect(TLSPorts[0], false, c.Options)) << client.Error();
    EXPECT_EQ(client.Protocol(), c.Protocol);
    EXPECT_EQ(client.ALPN(), c.ALPN);
    EXPECT_EQ(client.Ask("GET /v HTTP/1.0\r\n\r\n"), Reply("GET /v\r\n"));
  }
  EXPECT_TRUE(TakeReports().empty());
}

TEST_F(HTTPServerTLSTest, SessionsAreResumedOnBothVersions) {
  for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version);
    TTLSClientOptions options;
    options.MinVersion = options.MaxVersion = version;
    SSL_SESSION* session = nullptr;
    {
      TTLSClient first;
      ASSERT_TRUE(first.Connect(TLSPorts[0], false, options)) << first.Error();
      EXPECT_FALSE(first.Resumed());
      EXPECT_EQ(first.Ask("GET /1 HTTP/1.0\r\n\r\n"), Reply("GET /1\r\n"));
      session = first.TakeSession();
    }
    ASSERT_NE(session, nullptr);
    options.Session = session;
    TTLSClient second;
    ASSERT_TRUE(second.Connect(TLSPorts[0], false, options)) << second.Error();
    EXPECT_TRUE(second.Resumed());
    EXPECT_EQ(second.Ask("GET /2 HTTP/1.0\r\n\r\n"), Reply("GET /2\r\n"));
    SSL_SESSION_free(session);
  }
}

TEST_F(HTTPServerTLSTest, RenegotiationIsRefused) {
  TTLSClientOptions options;
  options.MaxVersion = TLS1_2_VERSION;
  TTLSClient client;
  ASSERT_TRUE(client.Connect(TLSPorts[0], false, options)) << client.Error();
  ASSERT_EQ(SSL_renegotiate(client.Handle()), 1);
  TNoPipeSignal noPipe;
  EXPECT_NE(SSL_do_handshake(client.Handle()), 1);
  ERR_clear_error();
}

// 4 MiB through ServeFile: over TLS the bytes go through the session (the kernel's file send
// would put them on the wire unencrypted, and the client could not read them).
TEST_F(HTTPServerTLSTest, ServeFileOfFourMebibytes) {
  FilePath = Path("big.bin");
  std::string content(4 * 1024 * 1024, '\0');
  std::mt19937 random(22);
  for (char& c : content) c = static_cast<char>(random());
  std::ofstream(FilePath, std::ios::binary) << content;
  // The server's MIME table is not filled, so the type is the default one.
  const std::string head =
      "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Disposition: attachment; "
      "filename=\"big.bin\"\r\nContent-Type: text/html; charset=ISO-8859-1\r\n"
      "Content-Length: 4194304\r\n\r\n";
  for (int family = 0; family < Families; ++family) {
    SCOPED_TRACE(family == 0 ? "127.0.0.1" : "::1");
    const std::string overTLS = AskTLS(family, "GET /file HTTP/1.0\r\n\r\n");
    const std::string plain = AskPlain(family, "GET /file HTTP/1.0\r\n\r\n");
    for (const std::string* received : {&overTLS, &plain}) {
      ASSERT_EQ(received->size(), head.size() + content.size())
          << received->substr(0, received->find("\r\n\r\n"));
      EXPECT_EQ(received->substr(0, head.size()), head);
      EXPECT_TRUE(received->compare(head.size(), content.size(), content) == 0);
    }
  }
  EXPECT_TRUE(TakeReports().empty());
}

// Each bad client ends its own connection: one report, no context left, both ports keep
// serving, and no thread or descriptor is left once the server stops.
TEST_F(HTTPServerTLSTest, BadClientInputEndsOnlyThatConnection) {
  Server->ConnectionReadTimeout = 500;
  const std::string hello = ClientHelloBytes();
  ASSERT_GT(hello.size(), 100u);
  // A raw client that acts and then reads until the server's end.
  const auto raw = [this](const std::function<void(int fd)>& act) {
    return [this, act] {
      const int fd = ConnectLoopback(TLSPorts[0]);
      ASSERT_GE(fd, 0);
      act(fd);
      std::string received;
      EXPECT_NE(ReadToEnd(fd, received), TReadEnd::Timeout);
      close(fd);
    };
  };
  struct TCase {
    const char* Name;
    std::function<void()> Run;
    const char* Class;
    const char* Reason;  // the start of the report's message
  };
  const std::vector<TCase> cases = {
      {"plain HTTP to the TLS port",
       raw([](int fd) { SendText(fd, "GET / HTTP/1.1\r\nHost: a\r\n\r\n"); }),
       "EIdTLSHandshakeFailed", "TLS handshake failed: http request"},
      {"a truncated ClientHello, then the end",
       raw([&](int fd) {
         SendText(fd, hello.substr(0, hello.size() / 2));
         shutdown(fd, SHUT_WR);
       }),
       "EIdTLSHandshakeFailed", "TLS handshake failed: "},
      {"a client offering only TLS 1.0",
       [this] {
         TTLSClientOptions options;
         options.MinVersion = options.MaxVersion = TLS1_VERSION;
         options.SecurityLevel = 0;
         TTLSClient client;
         EXPECT_FALSE(client.Connect(TLSPorts[0], false, options));
       },
       "EIdTLSHandshakeFailed", "TLS handshake failed: unsupported protocol"},
      {"garbage",
       raw([](int fd) {
         std::string bytes(4096, '\0');
         std::mt19937 random(7);
         for (char& c : bytes) c = static_cast<char>(random());
         SendText(fd, bytes);
       }),
       "EIdTLSHandshakeFailed", "TLS handshake failed: "},
      {"a client that stops mid-handshake", raw([&](int fd) { SendText(fd, hello); }),
       "EIdTLSHandshakeFailed", "TLS handshake failed: Read timed out."},
      {"a reset mid-handshake",
       [&] {
         const int fd = ConnectLoopback(TLSPorts[0]);
         ASSERT_GE(fd, 0);
         SendText(fd, hello);
         AwaitBytes(fd);
         ResetClose(fd);
       },
       "EIdTLSHandshakeFailed", "TLS handshake failed: "},
      {"a corrupt record after the handshake",
       [this] {
         TTLSClient client;
         ASSERT_TRUE(client.Connect(TLSPorts[0])) << client.Error();
         SendText(client.Socket(), std::string("\x17\x03\x03\x00\x20", 5) + std::string(32, 'x'));
         std::string received;
         EXPECT_FALSE(client.ReadToEnd(received));
         EXPECT_EQ(received, "");
       },
       "EIdTLSError", "TLS session failed: "},
  };
  // One TLS and one plain connection first, so that what the library sets up once is there.
  // The counts are taken with the server stopped: a server side that is still closing after its
  // client has seen the end would count otherwise.
  ASSERT_EQ(AskTLS(0, "GET / HTTP/1.0\r\n\r\n"), Reply("GET /\r\n"));
  ASSERT_EQ(AskPlain(0, "GET / HTTP/1.0\r\n\r\n"), Reply("GET /\r\n"));
  Server->SetActive(false);
  // The server's threads end shortly after it stops.
  const int threadObjectsAtStart = ThreadObjectsWithoutServer;
  ASSERT_TRUE(WaitUntil([&] { return GActiveThreadCount().Value() == threadObjectsAtStart; }));
  EndParkedThreads();
  const int threadsAtStart = ProcessThreadCount();
  const int descriptorsAtStart = ProcessDescriptorCount();
  TakeReports();

  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Activate();
    c.Run();
    // Exactly one report, of the kind expected, in one line.
    ASSERT_TRUE(WaitUntil([&] { return ReportCount() >= 1; }));
    EXPECT_TRUE(WaitUntil([&] { return Server->Contexts()->IsEmpty(); }));
    const std::vector<TReport> reports = TakeReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].Class, c.Class) << reports[0].Message;
    EXPECT_EQ(reports[0].Message.rfind(c.Reason, 0), 0u) << reports[0].Message;
    EXPECT_EQ(reports[0].Message.find('\n'), std::string::npos) << reports[0].Message;
    // Both ports serve, and once the server stops nothing of the connection is left.
    EXPECT_EQ(AskPlain(0, "GET /plain HTTP/1.0\r\n\r\n"), Reply("GET /plain\r\n"));
    EXPECT_EQ(AskTLS(0, "GET /tls HTTP/1.0\r\n\r\n"), Reply("GET /tls\r\n"));
    Server->SetActive(false);
    EXPECT_TRUE(WaitUntil([&] { return GActiveThreadCount().Value() == threadObjectsAtStart; }))
        << GActiveThreadCount().Value() << " thread objects, " << threadObjectsAtStart << " before";
    EXPECT_TRUE(WaitUntil([&] { return ProcessDescriptorCount() == descriptorsAtStart; }))
        << ProcessDescriptorCount() << " descriptors, " << descriptorsAtStart << " before";
  }
  EXPECT_TRUE(WaitUntil([&] {
    EndParkedThreads();
    return ProcessThreadCount() <= threadsAtStart;
  })) << ProcessThreadCount() << " threads, " << threadsAtStart << " before";
  EXPECT_TRUE(TakeReports().empty());
}

// Inside a finished session a request head is bounded from its first byte as on a plain
// connection: a client that stops after a part of it is dropped, with the closing alert.
TEST_F(HTTPServerTLSTest, AHeadInsideASessionIsBoundedFromItsFirstByte) {
  Server->SetActive(false);
  Server->SetRequestHeadTimeout(300);
  Activate();
  {
    TTLSClient client;
    ASSERT_TRUE(client.Connect(TLSPorts[0])) << client.Error();
    ASSERT_TRUE(client.Send("GET /part HTTP/1.1\r\nHost: a\r\n"));
    std::string received;
    EXPECT_TRUE(client.ReadToEnd(received)) << "no closing alert";
    EXPECT_EQ(received, "");
  }
  ASSERT_TRUE(WaitUntil([&] { return ReportCount() >= 1; }));
  const std::vector<TReport> reports = TakeReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].Class, "EIdReadTimeout") << reports[0].Message;
}

// Deactivation ends TLS connections wherever they wait: in the handshake, and for a request
// after it.
TEST_F(HTTPServerTLSTest, DeactivationEndsConnectionsInAndAfterTheHandshake) {
  const int waitingInHandshake = ConnectLoopback(TLSPorts[0]);
  ASSERT_GE(waitingInHandshake, 0);
  SendText(waitingInHandshake, ClientHelloBytes());
  ASSERT_TRUE(AwaitBytes(waitingInHandshake));
  std::vector<std::unique_ptr<TTLSClient>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<TTLSClient>());
    ASSERT_TRUE(idle.back()->Connect(TLSPorts[0])) << idle.back()->Error();
  }
  ASSERT_TRUE(WaitUntil([&] { return Server->Contexts()->Count() == 4; }));
  Server->SetActive(false);
  EXPECT_TRUE(Server->Contexts()->IsEmpty());
  for (auto& client : idle) {
    std::string received;
    client->ReadToEnd(received);
    EXPECT_EQ(received, "");
  }
  std::string received;
  EXPECT_NE(ReadToEnd(waitingInHandshake, received), TReadEnd::Timeout);
  close(waitingInHandshake);
}

}  // namespace
}  // namespace quolen
