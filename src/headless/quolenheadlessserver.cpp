#include "headless/quolenheadlessserver.h"

#include <sys/random.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "errors/IdException.h"
#include "headless/quolenjournal.h"
#include "headless/quolenreplyfile.h"
#include "headless/quolenrequestlog.h"
#include "net/io/IdIOHandlerTLS.h"
#include "net/io/IdIntercept.h"
#include "protocols/IdStream.h"
#include "protocols/IdText.h"
#include "protocols/IdTextEncoding.h"

namespace quolen {

namespace {

using TClock = std::chrono::steady_clock;

// How long after its request a client's end of sending still counts as a half-close with the
// request rather than the client leaving: a client shuts down its sending right after the
// request, but may be held up a moment between the two calls on a busy machine.
constexpr std::chrono::milliseconds kHalfCloseGrace{50};

// The TLS handshake's bound when no --read-timeout is given.
constexpr std::int32_t kTLSHandshakeTimeoutMs = 10000;

// Sees every byte a connection sends: counts them for the journal, and for the faults that
// change the real reply, lets only the first bytes through or dribbles them.
class TReplyIntercept : public TIdConnectionIntercept {
 public:
  using TIdConnectionIntercept::TIdConnectionIntercept;

  // A new request: nothing sent, nothing changed.
  void Reset() {
    FSent = 0;
    FLimit = -1;
    FRate = 0;
    FPieces = 0;
  }
  // Bytes sent for the request so far.
  std::int64_t Sent() const { return FSent; }
  // At most limit bytes go out; the rest are dropped.
  void SetLimit(std::int64_t limit) { FLimit = limit; }
  // Bytes go out at about rate bytes a second, in pieces sent by send, with wait between them;
  // wait answers false when the client has gone or the server stops. send may write through
  // the connection's I/O handler (so that TLS encrypts the pieces): this intercept lets them by.
  void SetDribble(std::int64_t rate, std::function<void(const TIdByteArray&)> send,
                  std::function<bool(std::int64_t)> wait) {
    FRate = rate;
    FSend = std::move(send);
    FWait = std::move(wait);
  }

  void Send(TIdByteArray& buffer) override {
    if (FPassing) return;  // a piece of the dribble on its way out, counted already
    if (FLimit >= 0 && FSent + static_cast<std::int64_t>(buffer.size()) > FLimit)
      buffer.resize(static_cast<std::size_t>(std::max<std::int64_t>(0, FLimit - FSent)));
    if (FRate > 0) {
      Dribble(buffer);
      buffer.clear();  // sent already
      return;
    }
    FSent += static_cast<std::int64_t>(buffer.size());
  }

 private:
  void Dribble(const TIdByteArray& buffer) {
    // Pieces of about a twentieth of a second's worth, at least one byte.
    const std::int64_t piece = std::max<std::int64_t>(1, FRate / 20);
    const std::int64_t pause = piece * 1000 / FRate;
    for (std::size_t at = 0; at < buffer.size();) {
      if (FPieces++ > 0 && !FWait(pause)) throw EHeadlessRequestEnded();
      const std::size_t count =
          std::min<std::size_t>(static_cast<std::size_t>(piece), buffer.size() - at);
      FPassing = true;
      try {
        FSend(TIdByteArray(buffer.begin() + static_cast<std::ptrdiff_t>(at),
                           buffer.begin() + static_cast<std::ptrdiff_t>(at + count)));
      } catch (...) {
        FPassing = false;
        throw;
      }
      FPassing = false;
      FSent += static_cast<std::int64_t>(count);
      at += count;
    }
  }

  std::int64_t FSent = 0;
  std::int64_t FLimit = -1;
  std::int64_t FRate = 0;
  std::int64_t FPieces = 0;
  bool FPassing = false;
  std::function<void(const TIdByteArray&)> FSend;
  std::function<bool(std::int64_t)> FWait;
};

// What the server keeps of one connection while its request loop runs: it lives on the
// connection thread's stack, in ExecuteContext, and the hooks find it through GConnection.
struct TConnectionState {
  TIdContext* Context = nullptr;
  TIdIOHandler* IO = nullptr;
  TIdContextThreadList* Contexts = nullptr;  // the server's
  // Owned by the I/O handler, so that it lives as long as the handler may call it: a stop
  // closes the handler from another thread, also after this state is gone.
  TReplyIntercept* Intercept = nullptr;
  bool TLS = false;  // the connection speaks TLS (its handshake ran before the loop)
  // The client ended its sending with the request: its end says nothing about whether it is
  // still there, so a wait of this request does not watch for it. An end that comes before
  // HalfCloseBy is taken for one that came with the request, a moment behind it.
  bool EndedWithRequest = false;
  TClock::time_point HalfCloseBy;
  TClock::time_point Start;
  std::int64_t StartUnixMs = 0;
  bool Pending = false;  // the request was read whole: its log line and Entry wait
  TJournalEntry Entry;
  // The log line's fields, the head's bytes as received; BodyBytes below 0: no body was built.
  std::string Peer;
  std::string Method;
  std::string Target;
  std::string Version;
  std::int64_t BodyBytes = -1;
};

thread_local TConnectionState* GConnection = nullptr;

// The connection whose start (FireConnect, on its own thread) is under way: the TLS decision
// asks for its binding.
thread_local TIdContext* GConnecting = nullptr;

class TConnectingScope {
 public:
  explicit TConnectingScope(TIdContext* context) { GConnecting = context; }
  ~TConnectingScope() { GConnecting = nullptr; }
  TConnectingScope(const TConnectingScope&) = delete;
  TConnectingScope& operator=(const TConnectingScope&) = delete;
};

// Installs the state for the connection's thread; at the end the intercept forgets the
// request's changes, which refer to this state's time.
class TConnectionScope {
 public:
  explicit TConnectionScope(TConnectionState& state) : FState(state) { GConnection = &state; }
  ~TConnectionScope() {
    if (FState.Intercept != nullptr) FState.Intercept->Reset();
    GConnection = nullptr;
  }
  TConnectionScope(const TConnectionScope&) = delete;
  TConnectionScope& operator=(const TConnectionScope&) = delete;

 private:
  TConnectionState& FState;
};

TReplyIntercept& InterceptOf(TConnectionState& state) {
  if (state.Intercept == nullptr) {
    state.Intercept = CreateComponent<TReplyIntercept>(state.IO);
    // A stop closes the handler from another thread, under the context list's lock, and the
    // close reads the intercept: it is set under that lock too.
    if (state.Contexts != nullptr) {
      TIdThreadListLock<TIdContext> locked(*state.Contexts);
      state.IO->SetIntercept(state.Intercept);
    } else {
      state.IO->SetIntercept(state.Intercept);
    }
  }
  return *state.Intercept;
}

// The text's code units as bytes; the head is read with the 8-bit encoding, so each unit is one
// byte as received.
std::string UnitBytes(const IdString& text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (const char16_t unit : text) bytes += unit <= 0xFF ? static_cast<char>(unit) : '?';
  return bytes;
}

// The first limit bytes of the stream (below 0: all), its position kept.
std::string StreamBytes(TIdStream& stream, std::int64_t limit) {
  const std::int64_t position = stream.Position();
  const std::int64_t size = stream.Size();
  const std::int64_t count = limit < 0 ? size : std::min(size, limit);
  std::string bytes(static_cast<std::size_t>(count), '\0');
  stream.SetPosition(0);
  std::int64_t done = 0;
  while (done < count) {
    const std::int64_t n = stream.Read(bytes.data() + done, count - done);
    if (n <= 0) break;
    done += n;
  }
  bytes.resize(static_cast<std::size_t>(done));
  stream.SetPosition(position);
  return bytes;
}

std::vector<std::string> HeadLines(const TIdHTTPRequestInfo& request) {
  std::vector<std::string> lines;
  for (const IdString& line : request.RawHeaders().Lines()) lines.push_back(UnitBytes(line));
  return lines;
}

// The target as it stands in a request line: between the first and the last blank.
std::string TargetOf(const std::string& line) {
  const std::size_t first = line.find(' ');
  const std::size_t last = line.rfind(' ');
  return first != std::string::npos && last > first ? line.substr(first + 1, last - first - 1)
                                                    : std::string();
}

bool OverTLS(TIdContext* context) {
  const auto* tls = dynamic_cast<TIdIOHandlerTLS*>(context->Connection()->IOHandler());
  return tls != nullptr && tls->SessionActive() && !tls->PassThrough();
}

// The request as received, with the body's first bodyLimit bytes (below 0: all).
TRequestCopy CopyRequest(const TConnectionState& state, const TIdHTTPRequestInfo& request,
                         std::int64_t bodyLimit) {
  TRequestCopy copy;
  copy.Peer = ToUtf8(request.RemoteIP());
  if (TIdSocketHandle* binding = state.Context->Binding()) copy.PeerPort = binding->PeerPort();
  if (state.TLS) copy.Scheme = "https";
  // Split as the request loop splits the line: the version after the last blank, the method
  // before the first, the target between them.
  const std::string line = UnitBytes(request.RawHTTPCommand());
  const std::size_t first = line.find(' ');
  if (first == std::string::npos) {
    copy.Method = line;
  } else {
    copy.Method = line.substr(0, first);
    copy.Target = TargetOf(line);
    copy.Version = line.substr(line.rfind(' ') + 1);
  }
  copy.Headers = HeaderPairs(HeadLines(request));
  if (TIdStream* body = request.PostStream()) {
    copy.BodyBytes = body->Size();
    copy.Body = StreamBytes(*body, bodyLimit);
  }
  return copy;
}

// Not -1, which has the response count the body for its Content-Length: no length is written.
constexpr std::int64_t kNoContentLength = -2;

// Statuses whose replies have no content whatever their headers say (RFC 9112, section 6.3): a
// client reads no body after their head, so none is sent and no length or type announces one.
bool IsBodilessStatus(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

// The reply's last touches in the headless mode, once its status and content are set:
// - a given header line (headers, may be null) takes the place of the reply's own line of that
//   name (Content-Type, Content-Length, Connection) rather than doubling it;
// - a bodiless status sends neither content nor its length;
// - a HEAD reply has the head a GET would have, its Content-Length included, and no body.
// The window keeps the described rules: it sends HEAD replies with their body.
// Gives the number of body bytes the reply sends.
std::int64_t ShapeReply(const TIdHTTPRequestInfo& request, TIdHTTPResponseInfo& response,
                        const std::vector<IdString>* headers) {
  bool ownLength = false;
  if (headers != nullptr) {
    for (const IdString& header : *headers) {
      response.CustomHeaders().Add(header);
      const IdString name = header.substr(0, header.find(u':'));
      if (EqualsText(name, u"Content-Type")) {
        // Also the charset: the body is written with the 8-bit encoding, byte for byte the
        // ISO-8859-1 it had.
        response.SetContentType(IdString());
      } else if (EqualsText(name, u"Content-Length")) {
        ownLength = true;
      } else if (EqualsText(name, u"Connection")) {
        response.SetConnection(IdString());
      }
    }
  }
  // The body's bytes, counted as WriteHeader would count them for its length; counted here,
  // the length is not counted again there.
  std::int64_t bytes = 0;
  if (!response.ContentText().empty())
    bytes = EncodingForCharset(response.CharSet())->GetByteCount(response.ContentText());
  else if (response.ContentStream() != nullptr)
    bytes = response.ContentStream()->Size();
  const bool bodiless = IsBodilessStatus(response.ResponseNo());
  if (bodiless) {
    response.SetContentType(IdString());
    response.SetContentLength(kNoContentLength);
  } else if (ownLength) {
    response.SetContentLength(kNoContentLength);
  } else if (response.ContentLength() == -1 && response.TransferEncoding().empty()) {
    response.SetContentLength(bytes);
  }
  if (bodiless || request.CommandType() == hcHEAD) {
    response.SetContentText(IdString());
    response.SetContentStream(static_cast<TIdStream*>(nullptr));
    return 0;
  }
  return bytes;
}

std::string BindingText(const TIdSocketHandle& binding, bool local) {
  const std::string ip = CompactAddress(ToUtf8(local ? binding.IP() : binding.PeerIP()));
  const std::string host = ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;
  return host + ":" + std::to_string(local ? binding.Port() : binding.PeerPort());
}

std::uint64_t DrawSeed() {
  std::uint64_t seed = 0;
  if (getrandom(&seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed))
    seed = static_cast<std::uint64_t>(TClock::now().time_since_epoch().count());
  return seed;
}

}  // namespace

EHeadlessRequestEnded::EHeadlessRequestEnded()
    : EIdSocketError(ECONNABORTED, u"The request was ended without a reply.") {}

THeadlessServer::THeadlessServer(const TIdCreation& creation, const THeadlessOptions& options,
                                 TReplyTextFile* textFile, TRequestLog* log, TRequestLog* errors,
                                 TRequestLog* journal)
    : TIdHTTPServer(creation),
      FOptions(options),
      FTextFile(textFile),
      FLog(log),
      FErrors(errors),
      FJournal(journal),
      FPlan(options.Faults, options.FaultRate, options.Seed ? *options.Seed : DrawSeed()) {
  OnCommandGet = [this](TIdContext* context, TIdHTTPRequestInfo* request,
                        TIdHTTPResponseInfo* response) {
    Answer(context, *request, *response, false);
  };
  // Other methods keep the window's empty 200 unless something here changes their reply.
  if (options.Echo || !options.Faults.empty() || options.AllowControl)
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
}

THeadlessServer::~THeadlessServer() {
  try {
    SetActive(false);
  } catch (...) {
    // The base class's destruction tries once more.
  }
}

void THeadlessServer::SetActive(bool value) {
  {
    std::lock_guard lock(FStopLock);
    FStopping = !value;
  }
  if (!value) FStopped.notify_all();
  TIdHTTPServer::SetActive(value);
}

void THeadlessServer::FireConnect(TIdContext* context) {
  if (TIdIOHandler* io = context->Connection()->IOHandler()) {
    if (FOptions.ReadTimeoutMs > 0) io->SetReadTimeout(FOptions.ReadTimeoutMs);
    // The journal and the echo show every byte of the head as it came; ASCII would turn
    // those above 127 into "?".
    if (FJournal != nullptr || FOptions.Echo) io->SetDefStringEncoding(Get8BitEncoding());
  }
  // The read time-out above bounds the TLS handshake too, and without one the handshake still
  // gets kTLSHandshakeTimeoutMs; a failed one is logged once.
  TIdIOHandler* io = context->Connection()->IOHandler();
  const bool boundHandshake = io != nullptr && FOptions.ReadTimeoutMs <= 0;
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
  TConnectionState state;
  state.Context = context;
  state.IO = context->Connection() != nullptr ? context->Connection()->IOHandler() : nullptr;
  state.Contexts = Contexts();
  state.TLS = OverTLS(context);
  TConnectionScope scope(state);
  if (FJournal != nullptr && state.IO != nullptr) InterceptOf(state);
  // The log shows every byte of the head as it came too (as FireConnect has it for the journal
  // and the echo), before the first request is read.
  if (FLog != nullptr && state.IO != nullptr) state.IO->SetDefStringEncoding(Get8BitEncoding());
  try {
    const bool result = TIdHTTPServer::ExecuteContext(context);
    // A reply cut short by the client (a quiet end in the loop) still has its entry.
    FinishEntry(true);
    return result;
  } catch (const EIdReadTimeout&) {
    FinishEntry(true);
    const bool head = state.IO != nullptr && state.IO->ReadDeadlinePassed();
    LogError(context, (head ? "request head not complete within " : "read timed out after ") +
                          std::to_string(FOptions.ReadTimeoutMs / 1000) + " s; connection closed");
    return false;
  } catch (const EIdTLSError& e) {
    FinishEntry(true);
    LogError(context, e.what() + std::string("; connection closed"));
    return false;
  } catch (...) {
    FinishEntry(true);
    throw;
  }
}

bool THeadlessServer::FireHeadersAvailable(TIdContext* context, const IdString& uri,
                                           TIdHeaderList& headers) {
  if (TConnectionState* state = GConnection) {
    state->Start = TClock::now();
    state->StartUnixMs = UnixMillisecondsNow();
    state->Pending = false;
    state->EndedWithRequest = false;
    if (state->Intercept != nullptr) state->Intercept->Reset();
  }
  return TIdHTTPServer::FireHeadersAvailable(context, uri, headers);
}

void THeadlessServer::FireDoneWithPostStream(TIdContext* context,
                                             TIdHTTPRequestInfo* requestInfo) {
  if (FJournal != nullptr || FOptions.Echo) {
    // The stream holds the form as it came; its text, which nothing here reads, would hold it
    // a second time.
    requestInfo->SetFormParams(IdString());
    return;
  }
  TIdHTTPServer::FireDoneWithPostStream(context, requestInfo);
}

void THeadlessServer::FireRequestDone(TIdContext* context, TIdHTTPRequestInfo* request,
                                      TIdHTTPResponseInfo* response) {
  TIdHTTPServer::FireRequestDone(context, request, response);
  TConnectionState* state = GConnection;
  if (state == nullptr) return;
  // A refusal (400, 411, 413, 417, 501) never reached the reply handler.
  if (!state->Pending) BeginEntry(*request);
  state->Entry.Status = response->ResponseNo();
  if (state->BodyBytes < 0) state->BodyBytes = std::max<std::int64_t>(0, response->ContentLength());
  FinishEntry(false);
}

void THeadlessServer::BeginEntry(const TIdHTTPRequestInfo& request) {
  if (GConnection == nullptr || (FLog == nullptr && FJournal == nullptr)) return;
  TConnectionState& state = *GConnection;
  state.Pending = true;
  state.Entry = TJournalEntry();
  state.BodyBytes = -1;
  if (FJournal != nullptr)
    state.Entry.Request = CopyRequest(state, request, FOptions.JournalBodyLimit);
  if (FLog != nullptr) {
    // The head was read with the 8-bit encoding: each code unit is a byte as it came, which
    // the log shows as \xNN where it is not printable.
    state.Peer = CompactAddress(ToUtf8(request.RemoteIP()));
    state.Method = UnitBytes(request.Command());
    state.Target = TargetOf(UnitBytes(request.RawHTTPCommand()));
    state.Version = UnitBytes(request.Version());
  }
}

void THeadlessServer::FinishEntry(bool clientGone) {
  TConnectionState* state = GConnection;
  if (state == nullptr || !state->Pending) return;
  state->Pending = false;
  TJournalEntry& entry = state->Entry;
  entry.Ms = std::chrono::duration<double, std::milli>(TClock::now() - state->Start).count();
  entry.ClientGone = entry.ClientGone || clientGone;
  if (FLog != nullptr) {
    // A request without a reply has "-" for its status and body; a fault and a client that
    // left are named after the time, before the scheme's mark.
    std::string line =
        RequestLogLine(UnixMillisecondsNow(), state->Peer, state->Method, state->Target,
                       state->Version, entry.Status.value_or(0),
                       entry.Status ? state->BodyBytes : -1, entry.Ms);
    if (!entry.Fault.empty()) line += " fault=" + LogField(entry.Fault);
    if (entry.ClientGone) line += " client-gone";
    if (state->TLS) line += " https";
    FLog->Add(line);
  }
  if (FJournal == nullptr) return;
  entry.UnixMs = state->StartUnixMs;
  entry.ReplyBytes = state->Intercept != nullptr ? state->Intercept->Sent() : 0;
  FJournal->Add(JournalLine(entry, static_cast<std::size_t>(FOptions.JournalBodyLimit)));
}

void THeadlessServer::EndRequest(bool clientGone) {
  FinishEntry(clientGone);
  throw EHeadlessRequestEnded();
}

bool THeadlessServer::Stopping() {
  std::lock_guard lock(FStopLock);
  return FStopping;
}

bool THeadlessServer::EndedWithRequest(TIdContext* context) {
  TIdIOHandler* io = context->Connection()->IOHandler();
  if (io != nullptr && io->InputEnded()) return true;
  TIdSocketHandle* binding = context->Binding();
  if (binding == nullptr) return false;
  // The end may wait behind the request, unread: look without waiting. Bytes beyond the
  // request are dropped, as a wait drops them: the connection closes after this reply.
  TIdByteArray scrap(4096);
  try {
    for (;;) {
      const int count = binding->ReceiveNoWait(scrap);
      if (count < 0) return false;
      if (count == 0) return true;
    }
  } catch (const Exception&) {
    return false;  // a reset or a stop: the wait finds it at once
  }
}

THeadlessServer::TWaitEnd THeadlessServer::Wait(TIdContext* context, std::int64_t milliseconds) {
  const auto stopping = [this] { return Stopping(); };
  TIdSocketHandle* binding = context->Binding();
  // A client that ended its sending with the request says nothing more by its socket; it is
  // not watched, and its wait ends with the time or the server's stop. An end that comes
  // later, during the wait, is the client leaving.
  TConnectionState* state = GConnection;
  bool watch = binding != nullptr && !(state != nullptr && state->EndedWithRequest);
  const TClock::time_point end = TClock::now() + std::chrono::milliseconds(milliseconds);
  TIdByteArray scrap(4096);
  for (;;) {
    if (stopping()) return TWaitEnd::Stopping;
    std::int64_t slice = 500;  // the stop flag is looked at between slices
    if (milliseconds >= 0) {
      // Rounded up, so that a wait never ends before its time.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - TClock::now()).count();
      if (left <= 0) return TWaitEnd::Elapsed;
      slice = std::min<std::int64_t>(slice, left);
    }
    if (!watch) {
      std::unique_lock lock(FStopLock);
      FStopped.wait_for(lock, std::chrono::milliseconds(slice), [this] { return FStopping; });
      continue;
    }
    try {
      // The client's end (or a stop, which shuts the socket down) wakes the wait at once.
      // Bytes beyond the request are dropped: the connection closes after this reply.
      if (binding->Readable(static_cast<int>(slice)) && binding->ReceiveNoWait(scrap) == 0) {
        if (stopping()) return TWaitEnd::Stopping;
        // A client that shuts its sending down right after the request may be a moment late.
        if (state == nullptr || TClock::now() >= state->HalfCloseBy) return TWaitEnd::ClientGone;
        state->EndedWithRequest = true;
        watch = false;
      }
    } catch (const Exception&) {
      return stopping() ? TWaitEnd::Stopping : TWaitEnd::ClientGone;
    }
  }
}

void THeadlessServer::Answer(TIdContext* context, TIdHTTPRequestInfo& request,
                             TIdHTTPResponseInfo& response, bool otherMethod) {
  TConnectionState* state = GConnection;
  if (state == nullptr || state->IO == nullptr) return;  // only ever called from the loop
  TFaultRandom random = FPlan.RandomFor(FSequence.fetch_add(1, std::memory_order_relaxed));
  BeginEntry(request);

  TControlRequest control;
  if (FOptions.AllowControl) {
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& [name, value] : HeaderPairs(HeadLines(request)))
      if (value) headers.emplace_back(name, *value);
    std::string error;
    if (!ParseControlHeaders(headers, control, error)) {
      response.SetResponseNo(400);
      response.SetContentType(u"text/plain");
      response.SetContentText(FromUtf8(error) + u"\r\n");
      state->BodyBytes = ShapeReply(request, response, nullptr);
      return;
    }
  }

  const std::optional<TFault> fault = control.Fault ? control.Fault : FPlan.Choose(random);
  if (fault) state->Entry.Fault = FaultText(*fault);

  // Replies that carry the reply text or the echo take the options' status, headers and delay;
  // other methods keep the window's empty 200 unless a control header says otherwise.
  const bool carries = !otherMethod || FOptions.Echo;
  std::int64_t delay = control.DelayMs ? *control.DelayMs : carries ? FOptions.DelayMs : 0;
  if (fault && fault->Kind == fkDelay) delay += random.Between(fault->Arg, fault->ArgMax);
  // Before the first wait and the first byte of the reply: afterwards an end is the client's
  // answer to what it got.
  if (delay > 0 || (fault && (fault->Kind == fkHang || fault->Kind == fkSlow))) {
    state->EndedWithRequest = EndedWithRequest(context);
    state->HalfCloseBy = TClock::now() + kHalfCloseGrace;
  }
  if (delay > 0) {
    const TWaitEnd end = Wait(context, delay);
    if (end != TWaitEnd::Elapsed) EndRequest(end == TWaitEnd::ClientGone);
  }

  if (fault) {
    switch (fault->Kind) {
      case fkReset: {
        // Linger 0 makes the close a reset; disconnecting the socket (an AF_UNSPEC connect)
        // sends that reset now, where the request loop's orderly close would send its end
        // first. The socket stays the handle's, which closes it as usual. Only another
        // thread's close could take the descriptor away meanwhile, and that is the server's
        // stop, which raises the stop flag under this lock first: held across both calls, the
        // lock keeps them off a descriptor that was closed or reused.
        if (TIdSocketHandle* binding = context->Binding()) {
          std::lock_guard lock(FStopLock);
          if (!FStopping && binding->HandleAllocated()) {
            const linger abortive{1, 0};
            ::setsockopt(binding->Handle(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
            sockaddr none{};
            none.sa_family = AF_UNSPEC;
            ::connect(binding->Handle(), &none, sizeof none);
          }
        }
        EndRequest(false);
      }
      case fkClose:
        EndRequest(false);
      case fkHang:
        EndRequest(Wait(context, -1) == TWaitEnd::ClientGone);
      case fkGarbage: {
        TIdByteArray bytes(static_cast<std::size_t>(fault->Arg));
        for (std::size_t i = 0; i < bytes.size(); i += 8) {
          std::uint64_t word = random.Next();
          for (std::size_t k = i; k < bytes.size() && k < i + 8; ++k, word >>= 8)
            bytes[k] = static_cast<std::uint8_t>(word);
        }
        state->IO->Write(bytes);
        EndRequest(false);
      }
      default:
        break;
    }
  }

  const int status = control.Status ? *control.Status : carries ? FOptions.Status : 200;
  if (status != 200) response.SetResponseNo(status);
  state->Entry.Status = status;
  if (FOptions.Echo) {
    TIdSocketHandle* binding = context->Binding();
    // The body is read where it lies; a body kept in a stream of another kind is copied.
    std::string copied;
    std::string_view body;
    if (auto* kept = dynamic_cast<TIdMemoryStream*>(request.PostStream())) {
      body = std::string_view(reinterpret_cast<const char*>(kept->Bytes().data()),
                              kept->Bytes().size());
    } else if (request.PostStream() != nullptr) {
      copied = StreamBytes(*request.PostStream(), -1);
      body = copied;
    }
    response.SetContentType(u"application/json");
    response.SetCharSet(IdString());  // the bytes are UTF-8, as JSON is
    response.SetContentStream(std::make_unique<TIdMemoryStream>(
        EchoJsonBytes(CopyRequest(*state, request, 0), body,
                      binding != nullptr ? BindingText(*binding, true) : "")));
  } else if (!otherMethod) {
    response.SetContentText(FTextFile != nullptr ? FTextFile->Current() : FOptions.Text);
  }
  state->BodyBytes = ShapeReply(request, response, carries ? &FOptions.Headers : nullptr);

  if (!fault) return;
  switch (fault->Kind) {
    case fkTruncate:
      InterceptOf(*state).SetLimit(fault->Arg);
      break;
    case fkSlow: {
      TIdIOHandler* io = state->IO;
      InterceptOf(*state).SetDribble(
          fault->Arg,
          [io](const TIdByteArray& piece) {
            try {
              io->WriteDirect(piece);
            } catch (const EIdConnClosedGracefully&) {
              throw EHeadlessRequestEnded();
            }
          },
          [this, context](std::int64_t pause) {
            return Wait(context, pause) == TWaitEnd::Elapsed;
          });
      break;
    }
    case fkMalformedChunk: {
      // A chunked head, then a chunk whose size line is no hexadecimal number; the request
      // loop then closes in order.
      response.SetTransferEncoding(u"chunked");
      response.SetContentLength(-1);
      response.WriteHeader();
      state->IO->Write(IdString(u"zz\r\n"));
      if (!response.ContentText().empty() || response.ContentStream() != nullptr)
        response.WriteContent();
      break;
    }
    default:
      break;
  }
}

}  // namespace quolen
