#include "headless/quolenheadlessserver.h"

#include <sys/random.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "errors/IdException.h"
#include "errors/IdResourceStrings.h"
#include "headless/quolenadmin.h"
#include "headless/quolenconnection.h"
#include "headless/quolenh2connection.h"
#include "headless/quolenjournal.h"
#include "headless/quolenreplyexecutor.h"
#include "headless/quolenreplyplan.h"
#include "headless/quolenrequestjournal.h"
#include "headless/quolenrequestlog.h"
#include "headless/quolenrequestrecord.h"
#include "net/io/IdIOHandlerSocket.h"
#include "net/io/IdIOHandlerTLS.h"
#include "protocols/IdText.h"
#include "protocols/IdTextEncoding.h"

namespace quolen {

namespace {

// The TLS handshake's bound when no --read-timeout is given.
constexpr std::int32_t kTLSHandshakeTimeoutMs = 10000;

// The connection whose start (FireConnect, on its own thread) is under way: the TLS decision,
// which the I/O handler asks for by port alone, asks for its binding.
thread_local TIdContext* GConnecting = nullptr;

class TConnectingScope {
 public:
  explicit TConnectingScope(TIdContext* context) { GConnecting = context; }
  ~TConnectingScope() { GConnecting = nullptr; }
  TConnectingScope(const TConnectingScope&) = delete;
  TConnectingScope& operator=(const TConnectingScope&) = delete;
};

// At the end of a connection's request loop, however it ends.
class TClosingScope {
 public:
  explicit TClosingScope(THeadlessConnection& connection) : FConnection(connection) {}
  ~TClosingScope() { FConnection.Close(); }
  TClosingScope(const TClosingScope&) = delete;
  TClosingScope& operator=(const TClosingScope&) = delete;

 private:
  THeadlessConnection& FConnection;
};

bool OverTLS(TIdContext* context) {
  const auto* tls = dynamic_cast<TIdIOHandlerTLS*>(context->Connection()->IOHandler());
  return tls != nullptr && tls->SessionActive() && !tls->PassThrough();
}

std::uint64_t DrawSeed() {
  std::uint64_t seed = 0;
  if (getrandom(&seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed))
    seed = static_cast<std::uint64_t>(
        std::chrono::steady_clock::now().time_since_epoch().count());
  return seed;
}

}  // namespace

THeadlessServer::THeadlessServer(const TIdCreation& creation, const THeadlessOptions& options,
                                 TReplyTextFile* textFile, TRequestLog* log, TRequestLog* errors,
                                 TRequestLog* journal)
    : TIdHTTPServer(creation),
      FLog(log),
      FErrors(errors),
      FJournal(journal),
      FReadTimeoutMs(options.ReadTimeoutMs),
      FJournalBodyLimit(options.JournalBodyLimit),
      FKeepsConnections(options.KeepAlive),
      FHTTP2(options.HTTP2),
      FH2MaxStreams(options.H2MaxStreams),
      FH2IdleTimeoutMs(options.KeepAliveTimeoutGiven ? options.KeepAliveTimeoutMs : 0),
      FConfig(MakeHeadlessConfig(options, textFile, options.Seed ? *options.Seed : DrawSeed())) {
  OnCommandGet = [this](TIdContext* context, TIdHTTPRequestInfo* request,
                        TIdHTTPResponseInfo* response) {
    Answer(context, *request, *response, false);
  };
  OnCommandOther = [this](TIdContext* context, TIdHTTPRequestInfo* request,
                          TIdHTTPResponseInfo* response) {
    Answer(context, *request, *response, true);
  };
  // A test server must not drop an API client's request for carrying a token: every scheme
  // is taken as it is, unchecked; Basic is still decoded into user name and password.
  OnParseAuthentication = [](TIdContext*, const IdString& authType, const IdString&, IdString&,
                             IdString&, bool& handled) {
    handled = !EqualsText(authType, u"Basic");
  };
  // TLS on the --tls-port bindings only (their ports are known once they are bound).
  OnQuerySSLPort = [this](std::uint16_t port, bool& useSSL) {
    useSSL = AcceptedByTLSBinding(port);
  };
  SetMaxConnections(options.MaxConnections);
  SetListenQueue(options.Backlog);
  SetMaximumContentLength(options.MaxBody);
  SetBodyWaitTime(options.BodyWaitMs);
  // A test server must not read a request differently from the proxies and clients before it.
  SetStrictFraming(true);
  // --read-timeout bounds a whole head too, not only silence.
  SetRequestHeadTimeout(options.ReadTimeoutMs > 0 ? options.ReadTimeoutMs : 0);
  SetKeepAliveTimeout(options.KeepAliveTimeoutMs);
  SetMaximumRequestsPerConnection(options.MaxRequests);
}

void THeadlessServer::PrepareComponent() {
  TIdHTTPServer::PrepareComponent();
  // After the HTTP server's own step, which turns keep-alive off.
  if (FKeepsConnections) {
    SetKeepAlive(true);
    SetKeepAliveRule(karRFC9112);
  }
  SetContextClass([this](TIdTCPConnection* connection, TIdYarn* yarn,
                         TIdContextThreadList* list) -> TIdServerContext* {
    return new THeadlessConnection(connection, yarn, list,
                                   FConnections.fetch_add(1, std::memory_order_relaxed) + 1);
  });
}

THeadlessServer::~THeadlessServer() {
  try {
    SetActive(false);
  } catch (...) {
    // The base class's destruction tries once more.
  }
}

void THeadlessServer::SetActive(bool value) {
  FStop.Set(!value);
  TIdHTTPServer::SetActive(value);
}

void THeadlessServer::FireConnect(TIdContext* context) {
  if (TIdIOHandler* io = context->Connection()->IOHandler()) {
    if (FReadTimeoutMs > 0) io->SetReadTimeout(FReadTimeoutMs);
    // The journal and the echo show every byte of the head as it came, and resolvers (stubs)
    // match on them; ASCII would turn those above 127 into "?".
    if (FJournal != nullptr || FRequests != nullptr || Configuration()->Echo ||
        !Configuration()->Resolvers.empty())
      io->SetDefStringEncoding(Get8BitEncoding());
  }
  // The read time-out above bounds the TLS handshake too, and without one the handshake still
  // gets kTLSHandshakeTimeoutMs; a failed one is logged once.
  TIdIOHandler* io = context->Connection()->IOHandler();
  const bool boundHandshake = io != nullptr && FReadTimeoutMs <= 0;
  const std::int32_t readTimeout = io != nullptr ? io->ReadTimeout() : 0;
  if (boundHandshake) io->SetReadTimeout(kTLSHandshakeTimeoutMs);
  const TConnectingScope connecting(context);
  try {
    TIdHTTPServer::FireConnect(context);
  } catch (const EIdTLSHandshakeFailed& e) {
    LogError(context, e.what() + std::string("; connection closed"));
    throw;
  }
  if (boundHandshake) io->SetReadTimeout(readTimeout);
}

bool THeadlessServer::AcceptedByTLSBinding(std::uint16_t port) const {
  if (port == 0) return false;
  // The number alone cannot tell: the families have ports of their own, so that with ports
  // the system picks, a plain IPv6 binding can have the number of the IPv4 TLS binding. A
  // binding is its family and port (two bindings of one family cannot share a port).
  const TIdSocketHandle* socket = GConnecting != nullptr ? GConnecting->Binding() : nullptr;
  if (socket == nullptr) return port == TLSPorts[0].load() || port == TLSPorts[1].load();
  return port == TLSPorts[socket->IPVersion() == Id_IPv6 ? 1 : 0].load();
}

void THeadlessServer::LogError(TIdContext* context, const std::string& what) {
  if (FErrors == nullptr) return;
  TIdSocketHandle* binding = context->Binding();
  const std::string peer =
      binding != nullptr ? CompactAddress(ToUtf8(binding->PeerIP())) : std::string("-");
  FErrors->Add(UtcTimeText(UnixMillisecondsNow()) + " " + peer + " " + what);
}

// A client silent for --read-timeout, or whose head took longer, is dropped (the loop has
// disconnected it) and logged.
bool THeadlessServer::ExecuteContext(TIdContext* context) {
  auto* connection = dynamic_cast<THeadlessConnection*>(context);
  if (connection == nullptr) return TIdHTTPServer::ExecuteContext(context);
  connection->Open(Contexts(), OverTLS(context));
  const TClosingScope closing(*connection);
  if (KeepAlive())
    connection->SetConnectionFault(
        Configuration()->Faults.ChooseForConnection(connection->Number()));
  TIdIOHandler* io = connection->IO();
  if (FJournal != nullptr && io != nullptr) connection->Intercept();
  // The log shows every byte of the head as it came too (as FireConnect has it for the journal
  // and the echo), before the first request is read.
  if (FLog != nullptr && io != nullptr) io->SetDefStringEncoding(Get8BitEncoding());
  try {
    const bool result = SpeaksHTTP2(*connection) ? ServeHTTP2(*this, *connection, nullptr)
                                                 : TIdHTTPServer::ExecuteContext(context);
    // A reply cut short by the client (a quiet end in the loop) still has its entry.
    FinishEntry(*connection, true);
    return result;
  } catch (const EIdReadTimeout&) {
    FinishEntry(*connection, true);
    const bool head = io != nullptr && io->ReadDeadlinePassed();
    LogError(context, (head ? "request head not complete within " : "read timed out after ") +
                          std::to_string(FReadTimeoutMs / 1000) + " s; connection closed");
    return false;
  } catch (const EIdTLSError& e) {
    FinishEntry(*connection, true);
    LogError(context, e.what() + std::string("; connection closed"));
    return false;
  } catch (...) {
    FinishEntry(*connection, true);
    throw;
  }
}

bool THeadlessServer::FireHeadersAvailable(TIdContext* context, const IdString& uri,
                                           TIdHeaderList& headers) {
  if (auto* connection = dynamic_cast<THeadlessConnection*>(context)) connection->BeginRequest();
  return TIdHTTPServer::FireHeadersAvailable(context, uri, headers);
}

bool THeadlessServer::AwaitNextRequest(TIdContext* context, TIdIOHandler& io) {
  auto* connection = dynamic_cast<THeadlessConnection*>(context);
  const std::optional<TFault> fault =
      connection != nullptr ? connection->ConnectionFault() : std::nullopt;
  const bool idleFault = fault && (fault->Kind == fkIdleClose || fault->Kind == fkIdleReset);
  if (!idleFault || !io.InputBufferIsEmpty() ||
      (KeepAliveTimeout() > 0 && KeepAliveTimeout() <= fault->Arg))
    return TIdHTTPServer::AwaitNextRequest(context, io);
  io.CheckForDataOnSource(static_cast<std::int32_t>(fault->Arg));
  if (!io.InputBufferIsEmpty()) return true;
  // Unannounced, as a server that drops an idle connection does: the client learns of it only
  // when it uses the connection again. The next request may be on its way already; it meets the
  // closed socket (a reset when it arrives).
  if (fault->Kind == fkIdleReset) {
    ResetConnection(*connection, FStop);
  } else if (auto* socketIO = dynamic_cast<TIdIOHandlerSocket*>(&io)) {
    socketIO->SetInputComplete(true);
  }
  return false;
}

void THeadlessServer::FireCreatePostStream(TIdContext* context, TIdHeaderList& headers,
                                           std::unique_ptr<TIdStream>& postStream) {
  TIdHTTPServer::FireCreatePostStream(context, headers, postStream);
  if (!postStream) postStream = std::make_unique<TRequestBodyStream>();
}

void THeadlessServer::FireDoneWithPostStream(TIdContext* context,
                                             TIdHTTPRequestInfo* requestInfo) {
  if (FJournal != nullptr || FRequests != nullptr || Configuration()->Echo ||
      !Configuration()->Resolvers.empty()) {
    // The stream holds the form as it came (stubs match on it too); its text, which nothing
    // here reads, would hold it a second time.
    requestInfo->SetFormParams(IdString());
    return;
  }
  TIdHTTPServer::FireDoneWithPostStream(context, requestInfo);
}

void THeadlessServer::FireRequestDone(TIdContext* context, TIdHTTPRequestInfo* request,
                                      TIdHTTPResponseInfo* response) {
  TIdHTTPServer::FireRequestDone(context, request, response);
  auto* connection = dynamic_cast<THeadlessConnection*>(context);
  if (connection == nullptr) return;
  TServedRequest& served = connection->Request();
  // A refusal (400, 411, 413, 417, 501) never reached the reply handler.
  if (!served.Recorded && (FLog != nullptr || FJournal != nullptr || FRequests != nullptr))
    MakeRecord(*connection, *request);
  served.Entry.Status = response->ResponseNo();
  if (served.BodyBytes < 0) served.BodyBytes = std::max<std::int64_t>(0, response->ContentLength());
  FinishEntry(*connection, false);
  const bool shutdown = served.Shutdown;
  connection->EndRequest();
  // The reply to the admin's shutdown has gone out.
  if (shutdown && FAdmin != nullptr && FAdmin->OnShutdown) FAdmin->OnShutdown();
}

bool THeadlessServer::WantsRecord(const THeadlessConfig& config) const {
  return FLog != nullptr || FJournal != nullptr || FRequests != nullptr || config.ReadsRequests();
}

void THeadlessServer::MakeRecord(THeadlessConnection& connection, TIdHTTPRequestInfo& request) {
  TServedRequest& served = connection.Request();
  if (served.Recorded) return;
  served.Entry.Request =
      RecordRequest(request, connection.Binding(), connection.TLS(), served.StartUnixMs);
  served.Recorded = true;
  served.Pending = FLog != nullptr || FJournal != nullptr || FRequests != nullptr;
}

void THeadlessServer::FinishEntry(THeadlessConnection& connection, bool clientGone) {
  FinishServed(connection, connection.Request(), clientGone);
}

void THeadlessServer::FinishServed(THeadlessConnection& connection, TServedRequest& served,
                                   bool clientGone) {
  if (!served.Pending) return;
  served.Pending = false;
  TJournalEntry& entry = served.Entry;
  const TRequestRecord& record = entry.Request;
  entry.Ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - served.Start)
          .count();
  entry.ClientGone = entry.ClientGone || clientGone;
  if (FLog != nullptr) {
    // A request without a reply has "-" for its status and body; a fault and a client that
    // left are named after the time, before the scheme's mark.
    std::string line = RequestLogLine(UnixMillisecondsNow(), CompactAddress(record.Peer),
                                      record.Command, record.Target, record.Version,
                                      entry.Status.value_or(0),
                                      entry.Status ? served.BodyBytes : -1, entry.Ms);
    line += " conn=" + std::to_string(entry.Connection) +
            " req=" + std::to_string(entry.RequestOnConnection);
    if (entry.Stream > 0) line += " stream=" + std::to_string(entry.Stream);
    if (!entry.Fault.empty()) line += " fault=" + LogField(entry.Fault);
    if (entry.ClientGone) line += " client-gone";
    if (connection.TLS()) line += " https";
    FLog->Add(line);
  }
  if (served.Admin) return;
  if (FJournal != nullptr) {
    // An HTTP/2 stream counts its own frames; the intercept sees the whole connection's.
    const TReplyIntercept* intercept = connection.InterceptIfAny();
    if (entry.Stream == 0) entry.ReplyBytes = intercept != nullptr ? intercept->Sent() : 0;
    FJournal->Add(JournalLine(entry, static_cast<std::size_t>(FJournalBodyLimit)));
  }
  // Last: the record is handed over, not copied.
  if (FRequests != nullptr) FRequests->Add(std::move(entry));
}

void THeadlessServer::Answer(TIdContext* context, TIdHTTPRequestInfo& request,
                             TIdHTTPResponseInfo& response, bool otherMethod) {
  auto* connection = dynamic_cast<THeadlessConnection*>(context);
  if (connection == nullptr || connection->IO() == nullptr) return;
  // Asked for h2c, the request is HTTP/2's stream 1, whatever it is (an admin request too).
  if (FHTTP2 && UpgradeToHTTP2(*connection, request)) throw EHeadlessRequestEnded();
  // One configuration for the whole request, however many are swapped in meanwhile.
  const std::shared_ptr<const THeadlessConfig> config = Configuration();
  if (FAdmin != nullptr) {
    MakeRecord(*connection, request);
    TServedRequest& served = connection->Request();
    if (TStubAdmin::IsAdminTarget(served.Entry.Request.Target)) {
      // Answered whole by the admin: no stub, fault, delay or control header applies.
      served.Admin = true;
      bool shutdown = false;
      TReplyPlan plan = FAdmin->Answer(served.Entry.Request, shutdown);
      served.Shutdown = shutdown;
      try {
        CarryOutReply(plan, *connection, FStop, request, response);
      } catch (const EHeadlessRequestEnded&) {
        FinishEntry(*connection, false);
        throw;
      }
      return;
    }
  }
  // Other methods keep the window's empty 200 unless something here changes their reply.
  if (otherMethod && !config->AnswersOtherMethods()) return;
  const std::uint64_t sequence = FSequence.fetch_add(1, std::memory_order_relaxed);
  if (WantsRecord(*config)) MakeRecord(*connection, request);
  TReplyPlan plan =
      ResolveReply(*config, TReplyRequest{connection->Request().Entry.Request, otherMethod,
                                          sequence});
  try {
    CarryOutReply(plan, *connection, FStop, request, response);
  } catch (const EHeadlessRequestEnded&) {
    FinishEntry(*connection, false);
    throw;
  }
}

bool THeadlessServer::SpeaksHTTP2(THeadlessConnection& connection) const {
  TIdIOHandler* io = connection.IO();
  if (!FHTTP2 || io == nullptr) return false;
  if (connection.TLS()) {
    const auto* tls = dynamic_cast<const TIdIOHandlerTLS*>(io);
    return tls != nullptr && tls->SessionALPN() == "h2";
  }
  // Only as much as tells: a first byte that is not the preface's sends the connection to the
  // HTTP/1 loop at once, with what was read left for it.
  for (;;) {
    const TIdBuffer* buffer = io->InputBuffer();
    if (buffer == nullptr) return false;
    const std::size_t have =
        std::min<std::size_t>(static_cast<std::size_t>(buffer->Size()), H2ClientPreface.size());
    for (std::size_t i = 0; i < have; ++i)
      if (buffer->PeekByte(static_cast<std::int32_t>(i)) !=
          static_cast<std::uint8_t>(H2ClientPreface[i]))
        return false;
    if (have == H2ClientPreface.size()) return true;
    if (!io->CheckForDataOnSource(IdTimeoutUseDefault)) {
      // A client silent from its start times out once, as the HTTP/1 loop's first read would.
      if (have == 0 && io->Connected() && io->InputBufferIsEmpty() && io->ReadTimeout() > 0) {
        connection.Connection()->Disconnect(false);
        EIdReadTimeout::Toss(RSReadTimeout);
      }
      return false;
    }
  }
}

bool THeadlessServer::UpgradeToHTTP2(THeadlessConnection& connection, TIdHTTPRequestInfo& request) {
  if (connection.TLS() || connection.IO() == nullptr) return false;
  if (!EqualsText(request.Version(), u"HTTP/1.1")) return false;
  // Most requests ask for no upgrade: only those that do need their record made here.
  if (!request.RawHeaders().HasHeaderValue(u"Upgrade")) return false;
  MakeRecord(connection, request);
  TServedRequest& served = connection.Request();
  std::string settings;
  if (!AsksForH2c(served.Entry.Request, settings)) return false;
  // The reply of its own is HTTP/2's, on stream 1; the HTTP/1 loop writes no entry for it.
  TH2Upgrade upgrade{std::move(served), std::move(settings)};
  served = TServedRequest();
  static const std::string kSwitching =
      "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n";
  connection.IO()->WriteDirect(TIdByteArray(kSwitching.begin(), kSwitching.end()));
  ServeHTTP2(*this, connection, &upgrade);
  return true;
}

}  // namespace quolen
