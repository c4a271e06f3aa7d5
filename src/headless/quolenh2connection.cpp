#include "headless/quolenh2connection.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>

#include "core/IdCoderMIME.h"
#include "errors/IdException.h"
#include "headless/quolenadmin.h"
#include "headless/quolenh2session.h"
#include "headless/quolenheadlessserver.h"
#include "headless/quolenreplyexecutor.h"
#include "headless/quolenreplyplan.h"
#include "headless/quolenrequestlog.h"
#include "http/IdHTTPRequestInfo.h"
#include "net/io/IdIOHandler.h"
#include "net/stack/IdSocketHandle.h"
#include "protocols/IdStream.h"
#include "protocols/IdText.h"
#include "protocols/IdTextEncoding.h"

namespace quolen {

namespace {

using TClock = std::chrono::steady_clock;

// The stop is looked at between waits of at most this long.
constexpr std::int64_t kSliceMs = 500;
constexpr std::uint32_t kNoError = 0;
constexpr std::uint32_t kInternalError = 2;

std::string LowerAscii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::string UpperAscii(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// A header text's code units as bytes, one a unit (as the HTTP/1 reply writes them in the
// 8-bit encoding).
std::string UnitBytes(std::u16string_view text) {
  std::string bytes(text.size(), '\0');
  std::transform(text.begin(), text.end(), bytes.begin(),
                 [](char16_t unit) { return static_cast<char>(unit & 0xFF); });
  return bytes;
}

// Fields that speak of one HTTP/1 connection, which HTTP/2 never sends (RFC 9113, 8.2.2).
bool IsConnectionSpecific(std::string_view name) {
  return name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
         name == "transfer-encoding" || name == "upgrade";
}

bool HasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string_view item = TrimBlanks(list.substr(0, comma));
    if (EqualsNoCase(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

struct TH2Reply {
  int Status = 200;
  TH2Fields Fields;
  std::string Body;
};

// The reply of the plan as the HTTP/1 reply has it (the same content, type, length and header
// lines), in HTTP/2's terms: field names in lower case, no connection-specific fields, no
// reason phrase.
TH2Reply MakeReply(const TReplyPlan& plan, const TRequestRecord& record, bool head,
                   std::int64_t& bodyBytes) {
  TIdHTTPResponseInfo response(nullptr, nullptr);
  if (plan.Status != 200) response.SetResponseNo(plan.Status);
  if (!plan.Reason.empty()) response.SetResponseText(plan.Reason);
  bodyBytes = PutReply(plan, record, head, response);
  response.BuildRawHeaders();
  TH2Reply reply;
  reply.Status = response.ResponseNo();
  const TIdHeaderList& raw = response.RawHeaders();
  std::vector<std::string> lines;
  lines.reserve(static_cast<std::size_t>(raw.Count()));
  for (int i = 0; i < raw.Count(); ++i) lines.push_back(UnitBytes(raw.Strings(i)));
  for (auto& [line, value] : HeaderPairs(lines)) {
    if (!value) continue;
    std::string name = LowerAscii(std::string(TrimBlanks(line)));
    if (name.empty() || IsConnectionSpecific(name)) continue;
    reply.Fields.emplace_back(std::move(name), std::move(*value));
  }
  if (!response.ContentText().empty()) {
    std::unique_ptr<IIdTextEncoding> owned;
    TIdByteArray bytes;
    CharsetEncoding(response.CharSet(), owned)
        ->AppendBytes(response.ContentText().data(),
                      static_cast<int>(response.ContentText().size()), bytes);
    reply.Body.assign(bytes.begin(), bytes.end());
  } else if (TIdStream* stream = response.ContentStream()) {
    reply.Body.resize(static_cast<std::size_t>(stream->Size()));
    stream->SetPosition(0);
    stream->Read(reply.Body.data(), static_cast<std::int64_t>(reply.Body.size()));
  }
  return reply;
}

// The stream's request as the resolvers read a request: pseudo-header fields become method
// and target, the others the header pairs in order; :authority stands in for a missing host.
TRequestRecord RecordOf(const TH2Stream& stream, const TIdSocketHandle* binding, bool tls,
                        std::int64_t unixMs) {
  TRequestRecord record;
  record.UnixMs = unixMs;
  if (binding != nullptr) {
    record.Peer = ToUtf8(binding->PeerIP());
    record.PeerPort = binding->PeerPort();
    record.Local = BindingText(*binding, true);
  }
  if (tls) record.Scheme = "https";
  record.Version = "HTTP/2";
  std::string authority;
  bool host = false;
  for (const auto& [name, value] : stream.Head) {
    if (name == ":method") {
      record.Method = value;
    } else if (name == ":path") {
      record.Target = value;
    } else if (name == ":authority") {
      authority = value;
    } else if (!name.empty() && name[0] != ':') {
      host = host || name == "host";
      record.Headers.emplace_back(name, value);
    }
  }
  if (!host && !authority.empty())
    record.Headers.emplace(record.Headers.begin(), "host", authority);
  record.Command = UpperAscii(record.Method);
  // The method override the HTTP/1 loop takes.
  if (const std::string* override = record.Header("x-http-method-override");
      override != nullptr && !override->empty())
    record.Command = UpperAscii(*override);
  return record;
}

bool IsOtherMethod(const std::string& command) {
  return command != "GET" && command != "HEAD" && command != "POST";
}

TIdByteArray RandomFrame(TFaultRandom& random, std::int64_t count) {
  // A DATA frame on stream 0, which no stream may carry: a connection error for any client,
  // whatever its payload of random bytes (RFC 9113, section 6.1).
  const auto length = static_cast<std::uint32_t>(std::min<std::int64_t>(count, 0xFFFFFF));
  TIdByteArray frame = {static_cast<std::uint8_t>(length >> 16),
                        static_cast<std::uint8_t>(length >> 8),
                        static_cast<std::uint8_t>(length),
                        0,
                        0,
                        0,
                        0,
                        0,
                        0};
  const TIdByteArray payload = RandomBytes(random, count);
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

}  // namespace

bool AsksForH2c(const TRequestRecord& record, std::string& settings) {
  const std::string* upgrade = record.Header("Upgrade");
  const std::string* connection = record.Header("Connection");
  if (upgrade == nullptr || connection == nullptr || !HasToken(*upgrade, "h2c") ||
      !HasToken(*connection, "Upgrade") || !HasToken(*connection, "HTTP2-Settings"))
    return false;
  const std::string* value = nullptr;
  for (const auto& [name, field] : record.Headers)
    if (EqualsNoCase(name, "HTTP2-Settings")) {
      if (value != nullptr || !field) return false;  // exactly one
      value = &*field;
    }
  if (value == nullptr) return false;
  // base64url without padding (RFC 7540, section 3.2.1), as base64.
  std::string text(TrimBlanks(*value));
  for (char& c : text) {
    if (c == '-')
      c = '+';
    else if (c == '_')
      c = '/';
    else if (c == '+' || c == '/' || c == '=')
      return false;
  }
  while (text.size() % 4 != 0) text += '=';
  TIdByteArray bytes;
  TIdDecoderMIME::DecodeBytes(FromUtf8(text), bytes);
  // Whole settings of six bytes each.
  if (bytes.size() % 6 != 0) return false;
  settings.assign(bytes.begin(), bytes.end());
  return true;
}

class TH2Connection final : public TH2Session::TOwner {
 public:
  TH2Connection(THeadlessServer& server, THeadlessConnection& connection)
      : FServer(server), FConnection(connection) {}

  bool Run(TH2Upgrade* upgrade);

  void StreamHead(TH2Stream& stream) override;
  void StreamRequest(TH2Stream& stream) override;
  void StreamReplied(TH2Stream& stream) override;
  void StreamClosed(TH2Stream& stream, std::uint32_t errorCode) override;

 private:
  // Where a stream's plan stands.
  enum class TStep {
    Reading,     // its request is still coming
    Waiting,     // a delay before the rest of its plan
    Dribbling,   // its body goes out in chunks, a pause before each (the head with the first)
    Sliding,     // its body goes out at a rate (slow)
    Truncating,  // its first bytes go out, then it is reset
    Silent,      // nothing more (hang, stall, no-window) until the client or the end
    Replying     // its reply is on its way
  };
  // How the connection ends.
  enum class TEnd {
    None,
    Close,
    Reset,
    Garbage,
    Closing,
    ClientGone,
    Stopped,
    Failed,
    TimedOut,
    Idle
  };

  struct TWork {
    TServedRequest Served;
    std::shared_ptr<const THeadlessConfig> Config;
    bool Sequenced = false;
    std::uint64_t Sequence = 0;
    bool Admin = false;
    bool Complete = false;  // its request was read whole
    TReplyPlan Plan;
    std::optional<TFault> Fault;
    TStep Step = TStep::Reading;
    std::optional<TClock::time_point> Due;
    TH2Reply Reply;  // for a dribble, until its first chunk
    std::size_t Piece = 0;
    std::size_t Chunks = 0;
    std::size_t Chunk = 0;
    std::int64_t PauseMs = 0;
    bool OwnReset = false;  // the server reset it: its close is no client leaving
  };

  void Loop(TIdIOHandler& io);
  void Flush(TIdIOHandler& io);
  // Resets the truncated streams whose first bytes have gone out; whether any was.
  bool CutTruncated();
  void RunTimers(TClock::time_point now);
  void CheckDeadlines(TClock::time_point now);
  std::int64_t NextWait(TClock::time_point now) const;
  // Whether streams still being served keep a closing connection open (a silent one does not).
  bool HoldsClose() const;
  bool AnyReading() const;

  // The request's head: admin or not, its number reserved, and whether its body gets no
  // window (what the options and its control headers say at its head).
  bool Begin(TWork& work);
  void Resolve(TWork& work);
  void Execute(std::int32_t id, TWork& work);
  void Proceed(std::int32_t id, TWork& work);
  void Reply(TH2Stream& stream, TWork& work);
  void GoAwayBefore(std::int32_t id, std::uint32_t code);
  void Finish(TWork& work, bool clientGone);
  void FinishAll(bool clientGone);
  void LogError(const std::string& what);

  THeadlessServer& FServer;
  THeadlessConnection& FConnection;
  std::optional<TH2Session> FSession;
  std::map<std::int32_t, TWork> FWork;
  TEnd FEnd = TEnd::None;
  bool FClosing = false;  // a GOAWAY went out: the connection ends once its streams are done
  std::int32_t FLastProcessed = 0;
  TIdByteArray FGarbage;
  TClock::time_point FLastInput = TClock::now();
  TClock::time_point FIdleSince = TClock::now();
};

bool TH2Connection::Begin(TWork& work) {
  work.Config = FServer.Configuration();
  const TRequestRecord& record = work.Served.Entry.Request;
  if (FServer.FAdmin != nullptr && TStubAdmin::IsAdminTarget(record.Target)) {
    work.Admin = true;
    return false;
  }
  const bool other = IsOtherMethod(record.Command);
  if (other && !work.Config->AnswersOtherMethods()) return false;
  // Numbered at the head, so that what the head's plan draws, the whole request's draws too.
  work.Sequence = FServer.FSequence.fetch_add(1, std::memory_order_relaxed);
  work.Sequenced = true;
  TReplyPlan plan;
  const TReplyRequest request{record, other, work.Sequence, true};
  ResolveDefaults(*work.Config, request, plan);
  ResolveControl(*work.Config, request, plan);
  return plan.Fault && plan.Fault->Kind == fkNoWindow;
}

void TH2Connection::StreamHead(TH2Stream& stream) {
  TWork& work = FWork[stream.Id];
  work.Served = FConnection.NewRequest();
  work.Served.Entry.Stream = stream.Id;
  work.Served.Entry.Request =
      RecordOf(stream, FConnection.Binding(), FConnection.TLS(), work.Served.StartUnixMs);
  work.Served.Recorded = true;
  if (Begin(work)) stream.NoWindow = true;
}

void TH2Connection::StreamRequest(TH2Stream& stream) {
  const auto found = FWork.find(stream.Id);
  if (found == FWork.end()) return;
  TWork& work = found->second;
  TRequestRecord& record = work.Served.Entry.Request;
  record.Body = std::move(stream.Body);
  record.BodyBytes = stream.BodyBytes;
  work.Complete = true;
  work.Served.Pending =
      FServer.FLog != nullptr || FServer.FJournal != nullptr || FServer.FRequests != nullptr;
  if (stream.BodyTooLarge) {
    // Refused as the HTTP/1 loop refuses it, before any resolver.
    work.Plan = TReplyPlan();
    work.Plan.Status = 413;
    work.Plan.Body = TReplyBodyKind::Text;
    work.Plan.Text = u"<HTML><BODY><B>413 " + HTTPStatusText(413) + u"</B></BODY></HTML>\r\n";
    record.Body.clear();
    FLastProcessed = std::max(FLastProcessed, stream.Id);
    Reply(stream, work);
    return;
  }
  Resolve(work);
  Execute(stream.Id, work);
}

void TH2Connection::Resolve(TWork& work) {
  const TRequestRecord& record = work.Served.Entry.Request;
  if (work.Admin) {
    // Answered whole by the admin: no stub, fault, delay or control header applies.
    work.Served.Admin = true;
    bool shutdown = false;
    work.Plan = FServer.FAdmin->Answer(record, shutdown);
    work.Served.Shutdown = shutdown;
  } else if (work.Sequenced) {
    work.Plan = ResolveReply(
        *work.Config, TReplyRequest{record, IsOtherMethod(record.Command), work.Sequence, true});
  } else {
    work.Plan = TReplyPlan();  // the window's empty 200 of other methods
  }
  NoteOutcome(work.Plan, work.Served.Entry);
}

void TH2Connection::Execute(std::int32_t id, TWork& work) {
  std::optional<TFault> fault = work.Plan.Fault;
  if (fault && IsConnectionFault(fault->Kind)) {
    FConnection.SetConnectionFault(fault);
    fault.reset();
  }
  std::int64_t delay = work.Plan.DelayMs;
  if (fault && fault->Kind == fkDelay) {
    delay += work.Plan.Random.Between(fault->Arg, fault->ArgMax);
    fault.reset();
  }
  work.Fault = fault;
  if (!fault || fault->Kind != fkGoAway) FLastProcessed = std::max(FLastProcessed, id);
  if (delay > 0) {
    work.Step = TStep::Waiting;
    work.Due = TClock::now() + std::chrono::milliseconds(delay);
    return;
  }
  Proceed(id, work);
}

void TH2Connection::Proceed(std::int32_t id, TWork& work) {
  TH2Stream* stream = FSession->Find(id);
  if (stream == nullptr) return;
  if (work.Fault) {
    const TFault& fault = *work.Fault;
    switch (fault.Kind) {
      case fkReset:
        FEnd = TEnd::Reset;
        return;
      case fkClose:
        FEnd = TEnd::Close;
        return;
      case fkGarbage:
        FGarbage = RandomFrame(work.Plan.Random, fault.Arg);
        FEnd = TEnd::Garbage;
        return;
      case fkHang:
      case fkNoWindow:
        work.Step = TStep::Silent;
        return;
      case fkRstStream:
        work.OwnReset = true;
        work.Step = TStep::Silent;
        FSession->ResetStream(id, static_cast<std::uint32_t>(fault.Arg));
        return;
      case fkGoAway:
        GoAwayBefore(id, static_cast<std::uint32_t>(fault.Arg));
        return;
      case fkMalformedChunk:
        // Chunks are HTTP/1's framing: an HTTP/2 stream has nothing to break that way.
        work.OwnReset = true;
        work.Step = TStep::Silent;
        FSession->ResetStream(id, kInternalError);
        LogError("stream " + std::to_string(id) +
                 " reset (INTERNAL_ERROR): malformed-chunk has no meaning over HTTP/2");
        return;
      default:
        break;
    }
  }
  Reply(*stream, work);
}

void TH2Connection::Reply(TH2Stream& stream, TWork& work) {
  TServedRequest& served = work.Served;
  const TRequestRecord& record = served.Entry.Request;
  std::int64_t bodyBytes = 0;
  TH2Reply reply = MakeReply(work.Plan, record, record.Command == "HEAD", bodyBytes);
  served.Entry.Status = reply.Status;
  served.BodyBytes = bodyBytes;
  const bool hasBody = !reply.Body.empty();
  const std::size_t size = reply.Body.size();
  const std::optional<TFault>& fault = work.Fault;
  if (fault && fault->Kind == fkStall) {
    // HEADERS, and a body that never comes: the stream's window stays unused.
    work.Step = TStep::Silent;
    FSession->SubmitReply(stream, reply.Status, reply.Fields, true, std::move(reply.Body), 0,
                          false);
    return;
  }
  if (fault && fault->Kind == fkTruncate) {
    work.Step = TStep::Truncating;
    const std::size_t first = static_cast<std::size_t>(
        std::min<std::int64_t>(fault->Arg, static_cast<std::int64_t>(size)));
    FSession->SubmitReply(stream, reply.Status, reply.Fields, true, std::move(reply.Body), first,
                          false);
    return;
  }
  if (fault && fault->Kind == fkSlow && hasBody) {
    // Pieces of about a twentieth of a second's worth, as the HTTP/1 dribble sends them.
    work.Piece = static_cast<std::size_t>(std::max<std::int64_t>(1, fault->Arg / 20));
    work.PauseMs = static_cast<std::int64_t>(work.Piece) * 1000 / fault->Arg;
    work.Step = TStep::Sliding;
    work.Due = TClock::now() + std::chrono::milliseconds(work.PauseMs);
    FSession->SubmitReply(stream, reply.Status, reply.Fields, true, std::move(reply.Body),
                          work.Piece, true);
    return;
  }
  if (work.Plan.DribbleChunks > 0 && bodyBytes > 0 && !fault) {
    work.Chunks = std::min<std::size_t>(static_cast<std::size_t>(work.Plan.DribbleChunks), size);
    work.Piece = size / work.Chunks;
    work.PauseMs = work.Plan.DribbleMs / static_cast<std::int64_t>(work.Chunks);
    work.Chunk = 0;
    work.Step = TStep::Dribbling;
    work.Due = TClock::now() + std::chrono::milliseconds(work.PauseMs);
    work.Reply = std::move(reply);
    return;
  }
  work.Step = TStep::Replying;
  FSession->SubmitReply(stream, reply.Status, reply.Fields, hasBody, std::move(reply.Body), size,
                        true);
}

void TH2Connection::GoAwayBefore(std::int32_t id, std::uint32_t code) {
  // The streams after the last one processed are not processed: a client sends them again.
  FSession->GoAway(code, FLastProcessed);
  FClosing = true;
  for (auto at = FWork.begin(); at != FWork.end();) {
    if (at->first <= FLastProcessed) {
      ++at;
      continue;
    }
    if (at->first == id) Finish(at->second, false);
    at = FWork.erase(at);
  }
}

void TH2Connection::StreamReplied(TH2Stream& stream) {
  FConnection.EndRequest();
  const std::optional<TFault>& kept = FConnection.ConnectionFault();
  if (!kept || kept->Kind != fkCloseAfter || FClosing ||
      FConnection.Served() < static_cast<std::uint64_t>(kept->Arg))
    return;
  // The due reply went out whole; a GOAWAY then tells the client to open no more streams.
  if (const auto found = FWork.find(stream.Id); found != FWork.end()) {
    std::string& shown = found->second.Served.Entry.Fault;
    if (!shown.empty()) shown += ',';
    shown += FaultText(*kept);
  }
  FSession->GoAway(kNoError, FSession->LastClientStream());
  FClosing = true;
}

void TH2Connection::StreamClosed(TH2Stream& stream, std::uint32_t errorCode) {
  const auto found = FWork.find(stream.Id);
  if (found == FWork.end()) return;
  TWork& work = found->second;
  work.Served.Entry.ReplyBytes = stream.BytesSent;
  const bool clientGone = errorCode != kNoError && !work.OwnReset && !stream.ReplyDone;
  Finish(work, clientGone);
  FWork.erase(found);
}

void TH2Connection::Finish(TWork& work, bool clientGone) {
  if (!work.Complete) work.Served.Pending = false;  // a request never read whole has no line
  const bool shutdown = work.Served.Shutdown && work.Served.Entry.Status.has_value();
  FServer.FinishServed(FConnection, work.Served, clientGone);
  work.Served.Pending = false;
  // The reply to the admin's shutdown has gone out.
  if (shutdown && FServer.FAdmin != nullptr && FServer.FAdmin->OnShutdown)
    FServer.FAdmin->OnShutdown();
}

void TH2Connection::FinishAll(bool clientGone) {
  for (auto& [id, work] : FWork) {
    if (const TH2Stream* stream = FSession ? FSession->Find(id) : nullptr)
      work.Served.Entry.ReplyBytes = stream->BytesSent;
    Finish(work, clientGone);
  }
  FWork.clear();
}

void TH2Connection::LogError(const std::string& what) { FServer.LogError(&FConnection, what); }

bool TH2Connection::HoldsClose() const {
  return std::any_of(FWork.begin(), FWork.end(),
                     [](const auto& entry) { return entry.second.Step != TStep::Silent; });
}

bool TH2Connection::AnyReading() const {
  return std::any_of(FWork.begin(), FWork.end(),
                     [](const auto& entry) { return entry.second.Step == TStep::Reading; });
}

void TH2Connection::RunTimers(TClock::time_point now) {
  std::vector<std::int32_t> due;
  for (const auto& [id, work] : FWork)
    if (work.Due && *work.Due <= now) due.push_back(id);
  for (const std::int32_t id : due) {
    const auto found = FWork.find(id);
    if (found == FWork.end()) continue;
    TWork& work = found->second;
    work.Due.reset();
    TH2Stream* stream = FSession->Find(id);
    if (stream == nullptr) continue;
    switch (work.Step) {
      case TStep::Waiting:
        Proceed(id, work);
        break;
      case TStep::Sliding:
        FSession->Release(*stream, stream->Released + work.Piece);
        if (stream->Released < stream->ReplyBody.size())
          work.Due = now + std::chrono::milliseconds(work.PauseMs);
        break;
      case TStep::Dribbling: {
        ++work.Chunk;
        const std::size_t size =
            work.Chunk == 1 ? work.Reply.Body.size() : stream->ReplyBody.size();
        const std::size_t released = work.Chunk >= work.Chunks ? size : work.Chunk * work.Piece;
        if (work.Chunk == 1) {
          FSession->SubmitReply(*stream, work.Reply.Status, work.Reply.Fields, true,
                                std::move(work.Reply.Body), released, true);
          work.Reply = TH2Reply();
        } else {
          FSession->Release(*stream, released);
        }
        if (work.Chunk < work.Chunks)
          work.Due = now + std::chrono::milliseconds(work.PauseMs);
        else
          work.Step = TStep::Replying;
        break;
      }
      default:
        break;
    }
    if (FEnd != TEnd::None) return;
  }
}

std::int64_t TH2Connection::NextWait(TClock::time_point now) const {
  std::int64_t wait = kSliceMs;
  const auto until = [&wait, now](TClock::time_point when) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - now).count();
    wait = std::clamp<std::int64_t>(left, 0, wait);
  };
  for (const auto& [id, work] : FWork)
    if (work.Due) until(*work.Due);
  const bool idle = FWork.empty() && FSession->OpenStreams() == 0;
  if (idle && FServer.FH2IdleTimeoutMs > 0)
    until(FIdleSince + std::chrono::milliseconds(FServer.FH2IdleTimeoutMs));
  const std::optional<TFault>& kept = FConnection.ConnectionFault();
  if (idle && kept && (kept->Kind == fkIdleClose || kept->Kind == fkIdleReset) &&
      FConnection.Served() > 0)
    until(FIdleSince + std::chrono::milliseconds(kept->Arg));
  if (FServer.FReadTimeoutMs > 0 && AnyReading())
    until(FLastInput + std::chrono::milliseconds(FServer.FReadTimeoutMs));
  return wait;
}

void TH2Connection::CheckDeadlines(TClock::time_point now) {
  if (FServer.FReadTimeoutMs > 0 && AnyReading() &&
      now - FLastInput >= std::chrono::milliseconds(FServer.FReadTimeoutMs)) {
    // A started request that does not come whole in time: the streams processed so far are
    // named, the rest were not.
    FSession->GoAway(kNoError, FLastProcessed);
    LogError("read timed out after " + std::to_string(FServer.FReadTimeoutMs / 1000) +
             " s; connection closed");
    FEnd = TEnd::TimedOut;
    return;
  }
  const bool idle = FWork.empty() && FSession->OpenStreams() == 0;
  if (!idle) {
    FIdleSince = now;
    return;
  }
  const std::optional<TFault>& kept = FConnection.ConnectionFault();
  if (kept && (kept->Kind == fkIdleClose || kept->Kind == fkIdleReset) &&
      FConnection.Served() > 0 && now - FIdleSince >= std::chrono::milliseconds(kept->Arg)) {
    // Unannounced, as a server that drops an idle connection does.
    FEnd = kept->Kind == fkIdleReset ? TEnd::Reset : TEnd::Close;
    return;
  }
  if (FServer.FH2IdleTimeoutMs > 0 &&
      now - FIdleSince >= std::chrono::milliseconds(FServer.FH2IdleTimeoutMs)) {
    FSession->GoAway(kNoError, FSession->LastClientStream());
    FEnd = TEnd::Idle;
  }
}

bool TH2Connection::CutTruncated() {
  bool cut = false;
  for (auto& [id, work] : FWork) {
    if (work.Step != TStep::Truncating) continue;
    const TH2Stream* stream = FSession->Find(id);
    // Once its HEADERS and the released bytes have gone out.
    if (stream == nullptr || stream->BytesSent == 0 || stream->Offset < stream->Released) continue;
    work.Step = TStep::Silent;
    work.OwnReset = true;
    FSession->ResetStream(id, kInternalError);
    cut = true;
  }
  return cut;
}

void TH2Connection::Flush(TIdIOHandler& io) {
  for (;;) {
    std::string out;
    const bool sent = FSession->Send(out);
    if (!out.empty()) io.WriteDirect(TIdByteArray(out.begin(), out.end()));
    if (!sent) {
      FEnd = TEnd::Failed;
      return;
    }
    if (!CutTruncated()) return;
  }
}

void TH2Connection::Loop(TIdIOHandler& io) {
  TIdBuffer* input = io.InputBuffer();
  bool inputEnded = false;
  for (;;) {
    if (input != nullptr && input->Size() > 0) {
      TIdByteArray bytes;
      input->ExtractToBytes(bytes, -1, false);
      FLastInput = TClock::now();
      if (!FSession->Receive(bytes.data(), bytes.size())) {
        Flush(io);
        FEnd = TEnd::Failed;
        return;
      }
    }
    TClock::time_point now = TClock::now();
    RunTimers(now);
    Flush(io);
    if (FEnd != TEnd::None) return;
    if (!FSession->Alive()) {
      FEnd = FSession->Error().empty() ? TEnd::ClientGone : TEnd::Failed;
      return;
    }
    CheckDeadlines(now);
    if (FEnd != TEnd::None) {
      Flush(io);
      return;
    }
    if (FClosing && !HoldsClose()) {
      FEnd = TEnd::Closing;
      return;
    }
    if (FServer.FStop.Stopping()) {
      FEnd = TEnd::Stopped;
      return;
    }
    const std::int64_t wait = NextWait(now);
    if (inputEnded) {
      // The client sends no more: the replies on their way still go out.
      if (!HoldsClose() || AnyReading()) {
        FEnd = TEnd::ClientGone;
        return;
      }
      FServer.FStop.Sleep(wait);
      continue;
    }
    if (!io.CheckForDataOnSource(static_cast<int>(wait)) &&
        (input == nullptr || input->Size() == 0) && !io.Connected())
      inputEnded = true;
  }
}

bool TH2Connection::Run(TH2Upgrade* upgrade) {
  TIdIOHandler* io = FConnection.IO();
  // An HTTP/2 connection is kept by nature: it has its connection's fault also without
  // --keep-alive (which chose it already).
  if (!FServer.KeepAlive())
    FConnection.SetConnectionFault(
        FServer.Configuration()->Faults.ChooseForConnection(FConnection.Number()));
  FSession.emplace(*this,
                   TH2Session::TSettings{FServer.FH2MaxStreams, FServer.MaximumContentLength()});
  try {
    if (upgrade != nullptr) {
      const bool head = upgrade->Served.Entry.Request.Command == "HEAD";
      TH2Stream* stream = FSession->Upgrade(upgrade->Settings, head);
      if (stream != nullptr) {
        TWork& work = FWork[1];
        work.Served = std::move(upgrade->Served);
        work.Served.Entry.Stream = 1;
        stream->Body = std::move(work.Served.Entry.Request.Body);
        stream->BodyBytes = work.Served.Entry.Request.BodyBytes;
        Begin(work);
        StreamRequest(*stream);
      } else {
        LogError("HTTP2-Settings do not read; connection closed");
        FEnd = TEnd::Failed;
      }
    }
    if (FEnd == TEnd::None) Loop(*io);
  } catch (const EIdSocketError&) {
    FEnd = TEnd::ClientGone;
  } catch (const EIdConnClosedGracefully&) {
    FEnd = TEnd::ClientGone;
  } catch (const EIdClosedSocket&) {
    FEnd = TEnd::ClientGone;
  } catch (const EIdNotConnected&) {
    FEnd = TEnd::ClientGone;
  } catch (...) {
    FinishAll(true);
    throw;
  }
  if (FEnd == TEnd::Stopped && FServer.FStop.Stopping()) {
    FinishAll(false);
  } else {
    FinishAll(FEnd == TEnd::ClientGone || FEnd == TEnd::TimedOut || FEnd == TEnd::Failed);
  }
  if (FEnd == TEnd::Failed && !FSession->Error().empty())
    LogError("HTTP/2 connection error: " + FSession->Error() + "; connection closed");
  try {
    if (FEnd == TEnd::Reset) ResetConnection(FConnection, FServer.FStop);
    if (FEnd == TEnd::Garbage) io->WriteDirect(FGarbage);
  } catch (const Exception&) {
    // The client has gone already.
  }
  return false;
}

bool ServeHTTP2(THeadlessServer& server, THeadlessConnection& connection, TH2Upgrade* upgrade) {
  TH2Connection h2(server, connection);
  bool result = false;
  try {
    result = h2.Run(upgrade);
  } catch (...) {
    try {
      if (upgrade == nullptr) connection.Connection()->Disconnect(false);
    } catch (...) {
      // The error that ended the connection is the one to report.
    }
    throw;
  }
  // On this thread the close is graceful: the client gets everything written.
  if (upgrade == nullptr) connection.Connection()->Disconnect(false);
  return result;
}

}  // namespace quolen
