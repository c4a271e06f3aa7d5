#include "http/IdCustomHTTPServer.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "core/IdCoderMIME.h"
#include "errors/IdException.h"
#include "errors/IdResourceStrings.h"
#include "net/io/IdIOHandlerSecure.h"
#include "net/io/IdIOHandlerSocket.h"
#include "net/stack/IdStack.h"
#include "protocols/IdHeaderItems.h"
#include "protocols/IdNumbers.h"
#include "protocols/IdText.h"
#include "protocols/IdURI.h"

namespace quolen {

namespace {

constexpr const char16_t* kFormMediaType = u"application/x-www-form-urlencoded";

// One line with the handler's default time-out; a handler that reports the time-out instead
// of raising it gets it raised here.
IdString ReadLineOrTimeout(TIdIOHandler& io) {
  IdString line = io.ReadLn();
  // Without this, a time-out could pass for an empty line, and an empty line has a meaning: it
  // ends the trailer of a chunked body.
  if (io.ReadLnTimedout()) EIdReadTimeout::Toss(RSReadTimeout);
  return line;
}

// Gives 0 to 15, or -1 for any other character; ChunkSizeOutOfRange relies on the negative value
// to recognise text that is no number.
int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  return -1;
}

// A chunk size that is a hexadecimal number but does not fit a signed 32-bit count (8 digits
// from 80000000 up, or more significant digits). Read as the 32-bit number it would become, it
// would give a negative or wrapped count; such a size is refused instead. Text that is no
// hexadecimal number at all is not out of range: it counts as 0, the last chunk.
bool ChunkSizeOutOfRange(const IdString& text) {
  if (text.empty()) return false;
  // The whole text is checked before anything is added up, so FFFFFFFFFG counts as no number and
  // not as one that is too large.
  for (char16_t c : text) {
    if (HexDigit(c) < 0) return false;
  }
  std::uint64_t value = 0;
  for (char16_t c : text) {
    value = value * 16u + static_cast<std::uint64_t>(HexDigit(c));
    // Leaving at the first excess keeps the 64-bit sum from overflowing however long the text is.
    // 7FFFFFFF is 2147483647 and passes; 80000000 is one more and is refused. Leading zeros do no
    // harm: 0000000010 is 16.
    if (value > 0x7FFFFFFFu) return true;
  }
  return false;
}

// ---- The strict reading of a request's framing

// The code unit of a narrow (one byte a unit) or wide view's element.
template <class TChar>
char16_t UnitOf(TChar c) {
  if constexpr (sizeof(TChar) == 1) {
    return static_cast<unsigned char>(c);
  } else {
    return c;
  }
}

bool IsTokenChar(char16_t c) {
  if ((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z')) return true;
  return std::u16string_view(u"!#$%&'*+-.^_`|~").find(c) != std::u16string_view::npos;
}

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

IdString TrimBlanks(const IdString& text) {
  std::size_t first = 0;
  std::size_t last = text.size();
  while (first < last && IsBlank(text[first])) ++first;
  while (last > first && IsBlank(text[last - 1])) --last;
  return text.substr(first, last - first);
}

bool IsToken(const IdString& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), IsTokenChar);
}

// Equal to an ASCII name in lower case, without regard to case.
template <class TView>
bool NameIs(TView name, std::u16string_view lower) {
  if (name.size() != lower.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char16_t c = UnitOf(name[i]);
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    if (c != lower[i]) return false;
  }
  return true;
}

// One line of a header block or a trailer section as the strict reading takes it: a field
// line is a name of token characters, the colon right after it and a value without a bare CR
// (which other readers take for a line end); a continuation line starts with a blank or a tab.
// Any other byte may stand in a value: the framing fields are read more narrowly below, and a
// test server shows what it was sent.
struct TFieldLine {
  bool Valid = false;
  bool Continuation = false;
  std::size_t NameLength = 0;
};

template <class TView>
TFieldLine ReadFieldLine(TView line) {
  TFieldLine field;
  std::size_t at = 0;
  if (!line.empty() && IsBlank(UnitOf(line[0]))) {
    field.Continuation = true;
  } else {
    while (at < line.size() && IsTokenChar(UnitOf(line[at]))) ++at;
    if (at == 0 || at == line.size() || UnitOf(line[at]) != u':') return field;
    field.NameLength = at++;
  }
  for (; at < line.size(); ++at)
    if (UnitOf(line[at]) == u'\r') return field;
  field.Valid = true;
  return field;
}

bool IsFieldLine(const IdString& line, bool continues) {
  const TFieldLine field = ReadFieldLine(std::u16string_view(line));
  return field.Valid && (continues || !field.Continuation);
}

// The status that refuses a head whose framing the strict reading does not take (400, or 501
// for a transfer coding before chunked, which nothing here decodes); 0 when it is sound.
std::int32_t StrictFramingRefusal(const TIdHeaderList& headers, bool beforeHTTP11) {
  // The values of every Content-Length and Transfer-Encoding field, continuation lines joined
  // by a blank.
  std::vector<IdString> lengths;
  std::vector<IdString> codingFields;
  std::vector<IdString>* current = nullptr;
  bool first = true;
  for (const TIdPackedText& packed : headers.PackedLines()) {
    const bool valid = packed.Visit([&](auto line) {
      const TFieldLine field = ReadFieldLine(line);
      if (!field.Valid || (field.Continuation && first)) return false;
      std::size_t from = 0;
      if (field.Continuation) {
        if (current == nullptr) return true;
        current->back() += u' ';
      } else {
        const auto name = line.substr(0, field.NameLength);
        current = NameIs(name, u"content-length")      ? &lengths
                  : NameIs(name, u"transfer-encoding") ? &codingFields
                                                       : nullptr;
        if (current == nullptr) return true;
        current->emplace_back();
        from = field.NameLength + 1;
      }
      IdString& value = current->back();
      for (std::size_t i = from; i < line.size(); ++i) value += UnitOf(line[i]);
      return true;
    });
    if (!valid) return 400;
    first = false;
  }

  if (lengths.size() > 1) return 400;
  if (lengths.size() == 1) {
    const IdString digits = TrimBlanks(lengths[0]);
    std::int64_t length = 0;
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), IsNumeric) ||
        !TryParseInt64(digits, length))
      return 400;
  }
  if (codingFields.empty()) return 0;
  if (beforeHTTP11 || !lengths.empty()) return 400;
  std::vector<IdString> codings;
  for (const IdString& field : codingFields) {
    bool any = false;
    for (std::size_t start = 0; start <= field.size();) {
      std::size_t end = field.find(u',', start);
      if (end == IdString::npos) end = field.size();
      IdString element = TrimBlanks(field.substr(start, end - start));
      start = end + 1;
      if (element.empty()) continue;  // an empty list element counts for nothing
      const IdString coding = TrimBlanks(CutToken(element, u";"));
      if (!IsToken(coding)) return 400;
      codings.push_back(coding);
      any = true;
    }
    if (!any) return 400;
  }
  const auto chunked = std::count_if(codings.begin(), codings.end(),
                                     [](const IdString& c) { return EqualsText(c, u"chunked"); });
  // Without chunked last the body's end is unknown; chunked twice is not allowed.
  if (chunked != 1 || !EqualsText(codings.back(), u"chunked")) return 400;
  return codings.size() > 1 ? 501 : 0;
}

// A chunk size line under the strict reading: hexadecimal digits, then nothing, or blanks and
// an extension after ";" (a bare CR or a NUL nowhere). The size, or -1 for a line that is not
// one or a size beyond a signed 32-bit count.
std::int32_t StrictChunkSize(const IdString& line) {
  std::size_t at = 0;
  std::uint64_t value = 0;
  for (; at < line.size() && HexDigit(line[at]) >= 0; ++at) {
    value = value * 16u + static_cast<std::uint64_t>(HexDigit(line[at]));
    if (value > 0x7FFFFFFFu) return -1;
  }
  if (at == 0) return -1;
  while (at < line.size() && IsBlank(line[at])) ++at;
  if (at < line.size() && line[at] != u';') return -1;
  for (; at < line.size(); ++at)
    if (line[at] == 0 || line[at] == u'\r') return -1;
  return static_cast<std::int32_t>(value);
}

// The major and minor number of a protocol text such as "HTTP/1.1"; -1 where one does not read.
// As CutToken at "/" and then at "." cuts it (a missing delimiter takes the whole rest), read
// where it lies.
void DecodeVersion(std::u16string_view version, std::int32_t& major, std::int32_t& minor) {
  const std::size_t slash = version.find(u'/');
  version = slash == std::u16string_view::npos ? std::u16string_view() : version.substr(slash + 1);
  const std::size_t dot = version.find(u'.');
  major = ParseIntDef(IdString(version.substr(0, dot)), -1);
  minor = ParseIntDef(
      IdString(dot == std::u16string_view::npos ? std::u16string_view() : version.substr(dot + 1)),
      -1);
}

// Whether a Connection value (a comma-separated list) names the option, without regard to case.
bool HasConnectionOption(const IdString& value, std::u16string_view option) {
  for (std::size_t start = 0; start <= value.size();) {
    std::size_t end = value.find(u',', start);
    if (end == IdString::npos) end = value.size();
    if (EqualsText(TrimBlanks(value.substr(start, end - start)), option)) return true;
    start = end + 1;
  }
  return false;
}

// Whether a reply, before it is written, carries "close" in its Connection header or in a
// Connection line among its custom headers.
bool ReplyAsksClose(const TIdHTTPResponseInfo& response) {
  if (HasConnectionOption(response.Connection(), u"close")) return true;
  std::vector<IdString> values;
  response.CustomHeaders().Extract(u"Connection", &values);
  return std::any_of(values.begin(), values.end(),
                     [](const IdString& value) { return HasConnectionOption(value, u"close"); });
}

IdString WithoutLineBreaks(IdString text) {
  std::erase_if(text, [](char16_t c) { return c == u'\r' || c == u'\n'; });
  return text;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Life and settings

void TIdCustomHTTPServer::PrepareComponent() {
  TIdCustomTCPServer::PrepareComponent();
  FSessionState = false;
  SetDefaultPort(80);
  FParseParams = true;
  FSessionList = MakeComponent<TIdHTTPDefaultSessionList>();
  FMIMETable = std::make_unique<TIdThreadSafeMimeTable>(false);
  // With 0, SetActive switches the session state off on activation, so sessions need both a
  // time-out and SessionState.
  FSessionTimeOut = 0;
  FAutoStartSession = false;
  FKeepAlive = false;
  // ServeRequest passes this limit to the I/O handler before it captures the headers, which bounds
  // the lines one request can make the server collect.
  FMaximumHeaderLineCount = 1024;
}

TIdCustomHTTPServer::~TIdCustomHTTPServer() {
  try {
    // Comes first because running requests and the cleaner thread use the session list, which must
    // outlive them. An exception may not leave a destructor, hence the catch.
    SetActive(false);
  } catch (...) {
    // Destruction goes on; the deactivation has done what it could.
  }
  // Does nothing if SetActive has already stopped the thread, but covers the case where
  // deactivation threw or was skipped.
  StopSessionCleaner();
  FMIMETable.reset();
  FSessionList.reset();
}

void TIdCustomHTTPServer::SetSessionState(bool value) {
  if (Active() && (ComponentState() & (csLoading | csDesigning)) == 0)
    EIdHTTPCannotSwitchSessionStateWhenActive::Toss(RSHTTPCannotSwitchSessionStateWhenActive);
  FSessionState = value;
}

void TIdCustomHTTPServer::StopSessionCleaner() {
  if (!FSessionCleanupThread) return;
  // Raised to normal priority so that the wait below is not drawn out by a thread that gets little
  // processor time. The wait has to precede the reset, since the thread works on a plain pointer
  // to the session list.
  FSessionCleanupThread->SetPriority(tpNormal);
  FSessionCleanupThread->TerminateAndWaitFor();
  FSessionCleanupThread.reset();
}

void TIdCustomHTTPServer::SetActive(bool value) {
  // Worked out before the base class call, which changes what Active() returns; the last line of
  // the method still needs to know whether this was a real change.
  const bool changing =
      (ComponentState() & (csLoading | csDesigning)) == 0 && value != Active() && FSessionList;
  if (changing) {
    if (value) {
      if (FSessionTimeOut != 0)
        FSessionList->SetSessionTimeout(FSessionTimeOut);
      else
        FSessionState = false;
      // The handlers are handed to the list at activation, so one assigned while the server runs
      // reaches the list at the next activation.
      FSessionList->OnSessionStart = OnSessionStart;
      FSessionList->OnSessionEnd = OnSessionEnd;
      if (FSessionState)
        FSessionCleanupThread.reset(
            CreateThread<TIdHTTPSessionCleanerThread>(FSessionList.get()));
    } else {
      // The cleaner ends before the list is emptied, so the two do not work on the list at the
      // same time.
      StopSessionCleaner();
      FSessionList->Clear();
    }
  }
  // On activation the list and cleaner are ready before the base class lets connections in; a
  // request may need a session at once.
  TIdCustomTCPServer::SetActive(value);
  // Requests that were still running could start sessions after the list was cleared; now
  // that every connection has ended, none of those is left open.
  if (changing && !value) FSessionList->Clear();
}

// ---------------------------------------------------------------------------------------------
// Sessions

TIdHTTPSessionPtr TIdCustomHTTPServer::CreateSession(TIdContext* context,
                                                     TIdHTTPResponseInfo* httpResponse,
                                                     TIdHTTPRequestInfo* httpRequest) {
  // With sessions switched off the result is null, so a caller has to test it before use.
  if (!FSessionState) return nullptr;
  TIdHTTPSessionPtr session;
  // The program may supply its own session object, which is then added to the list. If it leaves
  // the pointer empty, the list makes one with a unique identifier for the client's address.
  FireCreateSession(context, session);
  if (session) {
    FSessionList->Add(session);
  } else {
    session = FSessionList->CreateUniqueSession(httpRequest != nullptr ? httpRequest->RemoteIP()
                                                                       : IdString());
  }
  if (httpResponse != nullptr) {
    // The cookie carries the identifier back to the client; FindSessionFromCookie looks for the
    // same cookie name in later requests. The path "/" makes the client send it for the whole
    // site.
    TIdCookieRFC2109* cookie = httpResponse->Cookies().Add();
    cookie->SetCookieName(IdSessionIDCookieName);
    cookie->SetValue(session->SessionID());
    cookie->SetPath(u"/");
    cookie->SetMaxAge(-1);
    httpResponse->FSession = session;
  }
  if (httpRequest != nullptr) httpRequest->FSession = session;
  return session;
}

bool TIdCustomHTTPServer::EndSession(const IdString& sessionName) {
  // The local shared pointer keeps the session object alive until End has returned, even if the
  // list lets go of it meanwhile.
  const TIdHTTPSessionPtr session = FSessionList->GetSession(sessionName, IdString());
  if (!session) return false;
  session->End();
  return true;
}

TIdHTTPSessionPtr TIdCustomHTTPServer::FindSessionFromCookie(TIdContext* context,
                                                             TIdHTTPRequestInfo* requestInfo,
                                                             bool& continueProcessing,
                                                             TIdHTTPResponseInfo* responseInfo) {
  continueProcessing = true;
  if (!FSessionState) return nullptr;
  TIdHTTPSessionPtr session;
  TIdCookies& cookies = requestInfo->Cookies();
  // A client may send several cookies of this name, so they are tried in turn until one matches a
  // session. The search resumes at index + 1; with index it would find the same cookie for ever.
  for (int index = cookies.GetCookieIndex(0, IdSessionIDCookieName); index >= 0;
       index = cookies.GetCookieIndex(index + 1, IdSessionIDCookieName)) {
    const IdString sessionID = cookies.Items(index)->Value();
    session = FSessionList->GetSession(sessionID, requestInfo->RemoteIP());
    if (session) break;
    // Reported for each identifier that matches nothing, not once per request. The program can
    // clear continueProcessing, which ends the search and also prevents a new session from being
    // started below.
    FireInvalidSession(context, requestInfo, responseInfo, continueProcessing, sessionID);
    if (!continueProcessing) break;
  }
  if (!session && FAutoStartSession && continueProcessing)
    session = CreateSession(context, responseInfo, requestInfo);
  // Set even when null, so that request and response agree on whether there is a session.
  requestInfo->FSession = session;
  responseInfo->FSession = session;
  return session;
}

// ---------------------------------------------------------------------------------------------
// The request loop

bool TIdCustomHTTPServer::ExecuteContext(TIdContext* context) {
  TIdTCPConnection* connection = context != nullptr ? context->Connection() : nullptr;
  if (connection == nullptr) return false;
  TIdIOHandler* io = connection->IOHandler();
  bool closeConnection = !FKeepAlive;
  try {
    try {
      if (io != nullptr) {
        for (std::int32_t number = 1;
             ServeRequest(context, *io, closeConnection, number) && AwaitNextRequest(context, *io);
             ++number) {
        }
      }
    } catch (const EIdSocketError& error) {
      if (!IsConnectionDropped(error.LastError())) throw;
    } catch (const EIdClosedSocket&) {
      connection->Disconnect(true);
    }
  } catch (...) {
    try {
      connection->Disconnect(false);
    } catch (...) {
      // The error that ended the loop is the one to report.
    }
    throw;
  }
  // On this thread the close is graceful: the peer receives the whole reply also when it sent
  // more than was read (a refused body, a pipelined request).
  connection->Disconnect(false);
  return false;
}

void TIdCustomHTTPServer::FireRequestDone(TIdContext*, TIdHTTPRequestInfo*,
                                          TIdHTTPResponseInfo*) {}

bool TIdCustomHTTPServer::AwaitNextRequest(TIdContext*, TIdIOHandler& io) {
  if (FKeepAliveTimeout <= 0 || !io.InputBufferIsEmpty()) return true;
  io.CheckForDataOnSource(FKeepAliveTimeout);
  if (!io.InputBufferIsEmpty()) return true;
  // Idle, or closed by the client: every reply has gone out whole, and nothing that arrives
  // from now on is read, so the close need not wait for the client's end.
  if (auto* socketIO = dynamic_cast<TIdIOHandlerSocket*>(&io)) socketIO->SetInputComplete(true);
  return false;
}

bool TIdCustomHTTPServer::RequestKeepsConnection(const TIdHTTPRequestInfo& request) const {
  if (!FKeepAlive) return false;
  if (FKeepAliveRule == karKeepAliveHeader) return EqualsText(request.Connection(), u"Keep-alive");
  bool close = false;
  bool keepAlive = false;
  std::vector<IdString> values;
  request.RawHeaders().Extract(u"Connection", &values);
  for (const IdString& value : values) {
    close = close || HasConnectionOption(value, u"close");
    keepAlive = keepAlive || HasConnectionOption(value, u"keep-alive");
  }
  if (close) return false;
  std::int32_t major = -1;
  std::int32_t minor = -1;
  DecodeVersion(request.Version(), major, minor);
  if (major > 1 || (major == 1 && minor >= 1)) return true;
  return major == 1 && minor == 0 && keepAlive;
}

bool TIdCustomHTTPServer::ServeRequest(TIdContext* context, TIdIOHandler& io, bool& closeConnection,
                                       std::int32_t number) {
  // The head, from its first byte, within its time; the wait for that byte is ReadTimeout's.
  const bool headDeadline = FRequestHeadTimeout > 0;
  if (headDeadline) io.SetReadDeadline(FRequestHeadTimeout);
  IdString line = ReadLineOrTimeout(io);
  const int lastSpace = LastPos(u" ", line);
  if (lastSpace == 0) EIdHTTPErrorParsingCommand::Toss(RSHTTPErrorParsingCommand);

  // Declared in this order, the response goes first.
  auto request = std::make_unique<TIdHTTPRequestInfo>();
  auto response = std::make_unique<TIdHTTPResponseInfo>(context->Connection(), this);
  bool goOn = false;
  bool closeAsked = true;
  try {
    response->SetServerSoftware(Trim(FServerSoftware));
    io.SetMaxCapturedLines(FMaximumHeaderLineCount);

    request->FVersion = line.substr(static_cast<std::size_t>(lastSpace));
    IdString target = line.substr(0, static_cast<std::size_t>(lastSpace - 1));
    request->FRawHTTPCommand = std::move(line);
    line = std::move(target);

    request->RawHeaders().Clear();
    // Room for the lines of a usual head, so that the list does not grow line by line.
    request->RawHeaders().PackedLines().reserve(16);
    io.Capture(request->RawHeaders().PackedLines(), IdString(), false);
    // The body keeps the per-read rule.
    if (headDeadline) io.SetReadDeadline(0);
    request->ParseRawHeaders();

    response->SetCloseConnection(!RequestKeepsConnection(*request));
    // A client that asked for the close sends nothing after this request; one whose request
    // would have kept the connection may have sent its next ones already.
    closeAsked = response->CloseConnection();
    if (FMaximumRequestsPerConnection > 0 && number >= FMaximumRequestsPerConnection)
      response->SetCloseConnection(true);

    IdString method = UpperCaseText(CutToken(line, u" "));
    if (!request->MethodOverride().empty()) method = UpperCaseText(request->MethodOverride());
    TIdSocketHandle* binding = context->Binding();
    if (binding != nullptr) request->FRemoteIP = binding->PeerIP();
    request->FCommand = method;
    request->FCommandType = DecodeCommandType(method);

    goOn = ProcessRequest(context, io, *request, *response, line);
    if (response->HeaderHasBeenWritten()) FireRequestDone(context, request.get(), response.get());
  } catch (...) {
    closeConnection = response->CloseConnection();
    throw;
  }
  closeConnection = response->CloseConnection();
  if (goOn && closeConnection && (FKeepAliveRule == karKeepAliveHeader || closeAsked)) {
    // Read whole and answered with a close: the client sends nothing more unasked, so the close
    // drops what may have arrived but does not wait for the client's end. A request ended
    // early (a refusal) keeps the full wait, since its body may still be on its way; so does a
    // close the client did not ask for on a connection kept by RFC 9112, since its next
    // requests may be on their way (pipelined), and a reset would destroy this reply.
    if (auto* socketIO = dynamic_cast<TIdIOHandlerSocket*>(&io)) socketIO->SetInputComplete(true);
  }
  return goOn && !closeConnection;
}

bool TIdCustomHTTPServer::ProcessRequest(TIdContext* context, TIdIOHandler& io,
                                         TIdHTTPRequestInfo& request,
                                         TIdHTTPResponseInfo& response, IdString target) {
  request.FQueryParams = std::move(target);
  request.FURI = CutToken(request.FQueryParams, u"?");
  if (request.FURI == u"*") {
    request.FDocument = u"*";
  } else {
    const TIdURI uri(request.FURI);
    request.FDocument = TIdURI::URLDecode(uri.Path()) + TIdURI::URLDecode(uri.Document());
    if (!uri.Host().empty() && request.Host().empty()) request.SetHost(uri.Host());
  }

  if (!CheckHeaders(context, io, request, response)) return false;
  const IdString mediaType = HeaderMainItem(request.ContentType());
  if (!ReadBody(context, io, request, response)) return false;
  DecodeRequestParams(context, request, mediaType);

  std::vector<IdString> cookieValues;
  request.RawHeaders().Extract(u"Cookie", &cookieValues);
  request.Cookies().AddClientCookies(cookieValues);
  cookieValues.clear();
  request.RawHeaders().Extract(u"Cookie2", &cookieValues);
  request.Cookies().AddClientCookies2(cookieValues);

  IdString authorization = request.RawHeaders().HeaderValue(u"Authorization");
  if (!authorization.empty()) {
    const IdString scheme = CutToken(authorization, u" ");
    request.FAuthExists = ParseAuthorization(context, scheme, authorization,
                                             request.FAuthUsername, request.FAuthPassword);
    if (!request.FAuthExists)
      EIdHTTPUnsupportedAuthorisationScheme::Toss(RSHTTPUnsupportedAuthorisationScheme);
  }

  Dispatch(context, request, response);
  if (FKeepAlive && FKeepAliveRule == karRFC9112 && !response.CloseConnection() &&
      ReplyAsksClose(response)) {
    // The reply's own lines stay as the handler made them.
    const IdString shown = response.Connection();
    response.SetCloseConnection(true);
    response.SetConnection(shown);
  }
  WriteResponse(io, response);
  return true;
}

void TIdCustomHTTPServer::WriteResponse(TIdIOHandler& io, TIdHTTPResponseInfo& response) {
  const bool content = !response.ContentText().empty() || response.ContentStream() != nullptr;
  if (response.HeaderHasBeenWritten()) {
    if (content) response.WriteContent();
    return;
  }
  // The header and a body that fits one send leave in one system call, as a server that
  // writes with one gathering call would send them; a larger body follows the header as
  // before, so that it is never collected whole in the write buffer. A buffer somebody else
  // opened stays theirs.
  const std::int64_t limit = io.SendBufferSize();
  const bool together =
      !io.WriteBufferingActive() &&
      (response.ContentStream() != nullptr
           ? response.ContentStream()->Size() <= limit
           : static_cast<std::int64_t>(response.ContentText().size()) <= limit);
  if (!together) {
    response.WriteHeader();
    if (content) response.WriteContent();
    return;
  }
  if (response.ContentStream() == nullptr) {
    // The header and the text in one array, which one write sends.
    response.WriteHeaderAndText();
    return;
  }
  io.WriteBufferOpen();
  try {
    response.WriteHeader();
    if (content) response.WriteContent();
    io.WriteBufferClose();
  } catch (...) {
    io.WriteBufferCancel();
    throw;
  }
}

void TIdCustomHTTPServer::Refuse(TIdIOHandler& io, TIdHTTPResponseInfo& response,
                                 std::int32_t responseNo) {
  response.SetResponseNo(responseNo);
  // The refused request may have left its body unread in the stream, where it would be taken for
  // the next request line; closing rules that out.
  response.SetCloseConnection(true);
  WriteResponse(io, response);
}

void TIdCustomHTTPServer::RefuseTooLong(TIdIOHandler& io, TIdHTTPResponseInfo& response,
                                        std::int64_t unreadBytes) {
  Refuse(io, response, 413);
  // A client that writes its whole body before it reads would otherwise meet the reset of a
  // close with its body unread, and never see the 413.
  if (auto* socketIO = dynamic_cast<TIdIOHandlerSocket*>(&io))
    socketIO->SetLingerBytes(std::min(unreadBytes, IdLingerMaxBytes));
}

bool TIdCustomHTTPServer::CheckHeaders(TIdContext* context, TIdIOHandler& io,
                                       TIdHTTPRequestInfo& request,
                                       TIdHTTPResponseInfo& response) {
  if (!FireHeadersAvailable(context, request.URI(), request.RawHeaders())) {
    std::int32_t responseNo = 403;
    IdString responseText;
    IdString contentText;
    FireHeadersBlocked(context, request.RawHeaders(), responseNo, responseText, contentText);
    response.SetResponseNo(responseNo);
    if (!responseText.empty()) response.SetResponseText(responseText);
    response.SetContentText(contentText);
    response.SetCloseConnection(true);
    WriteResponse(io, response);
    return false;
  }

  std::int32_t major = -1;
  std::int32_t minor = -1;
  DecodeVersion(request.Version(), major, minor);
  const bool beforeHTTP11 = major < 1 || (major == 1 && minor < 1);
  if (StrictFramingApplies()) {
    const std::int32_t refusal = StrictFramingRefusal(request.RawHeaders(), beforeHTTP11);
    if (refusal != 0) {
      Refuse(io, response, refusal);
      return false;
    }
  }
  if (beforeHTTP11) return !RefuseLongBody(io, request, response);

  if (!request.RawHeaders().HasHeaderValue(u"Host")) {
    Refuse(io, response, 400);
    return false;
  }
  // Before an interim 100 reply invites a body that would be refused.
  if (RefuseLongBody(io, request, response)) return false;

  if (io.InputBufferIsEmpty()) {
    const IdString expect = request.RawHeaders().HeaderValue(u"Expect");
    if (!expect.empty()) {
      if (!FireHeaderExpectations(context, expect)) {
        Refuse(io, response, 417);
        return false;
      }
      if (LowerCaseText(expect).find(u"100-continue") != IdString::npos) {
        // The version is the client's text; it must not break the interim reply's line.
        io.WriteLn(WithoutLineBreaks(request.Version()) + u" 100 " + HTTPStatusText(100) +
                   u"\r\n");
      }
    }
  }
  return true;
}

bool TIdCustomHTTPServer::RefuseLongBody(TIdIOHandler& io, TIdHTTPRequestInfo& request,
                                         TIdHTTPResponseInfo& response) const {
  const IdString& transferEncoding = request.TransferEncoding();
  const bool byLength = (transferEncoding.empty() || EqualsText(transferEncoding, u"identity")) &&
                        request.HasContentLength();
  if (FMaximumContentLength < 0 || !byLength || request.ContentLength() <= FMaximumContentLength)
    return false;
  RefuseTooLong(io, response, request.ContentLength());
  return true;
}

bool TIdCustomHTTPServer::ReadBody(TIdContext* context, TIdIOHandler& io,
                                   TIdHTTPRequestInfo& request, TIdHTTPResponseInfo& response) {
  // The program may provide a stream, such as a file, for the body; otherwise it is kept in
  // memory. The position is set to 0 because a supplied stream may stand elsewhere.
  auto supplyPostStream = [&] {
    std::unique_ptr<TIdStream> stream;
    FireCreatePostStream(context, request.RawHeaders(), stream);
    if (!stream) stream = std::make_unique<TIdMemoryStream>();
    stream->SetPosition(0);
    request.SetPostStream(std::move(stream));
  };

  const IdString& transferEncoding = request.TransferEncoding();
  // Looked at before Content-Length, so when a request carries both, the chunks decide where the
  // body ends.
  if (!transferEncoding.empty() && !EqualsText(transferEncoding, u"identity")) {
    if (LowerCaseText(transferEncoding).find(u"chunked") == IdString::npos) {
      Refuse(io, response, 400);
      return false;
    }
    supplyPostStream();
    return ReadChunkedBody(io, request, response);
  }

  if (request.HasContentLength()) {
    // Done for a declared length of 0 too: the handler then finds an empty stream, whereas a
    // request without a body has none.
    supplyPostStream();
    if (request.ContentLength() > 0) {
      // The stream grows with what arrives: the length is the client's claim.
      io.ReadStream(*request.PostStream(), request.ContentLength());
      request.PostStream()->SetPosition(0);
    }
    return true;
  }

  // Neither a length nor chunks: anything waiting (a pipelined request included) is a body
  // whose length nobody gave. With the wait off there is no body, as HTTP/1.1 reads it.
  if (FBodyWaitTime <= 0) return true;
  // Waits for the network just when nothing has been buffered, so a request without a body is held
  // up by at most this time.
  if (io.InputBufferIsEmpty()) io.CheckForDataOnSource(FBodyWaitTime);
  if (!io.InputBufferIsEmpty()) {
    Refuse(io, response, 411);
    return false;
  }
  return true;
}

bool TIdCustomHTTPServer::ReadChunkedBody(TIdIOHandler& io, TIdHTTPRequestInfo& request,
                                          TIdHTTPResponseInfo& response) {
  TIdStream& stream = *request.PostStream();
  const bool strict = StrictFramingApplies();
  std::int64_t total = 0;
  for (;;) {
    IdString sizeLine = ReadLineOrTimeout(io);
    std::int32_t size = 0;
    if (strict) {
      size = StrictChunkSize(sizeLine);
    } else {
      const IdString sizeText = Trim(CutToken(sizeLine, u";"));
      size = ChunkSizeOutOfRange(sizeText) ? -1 : ParseIntOrDefault(u"$" + sizeText, 0);
    }
    if (size < 0) {
      Refuse(io, response, 400);
      return false;
    }
    if (size == 0) break;
    total += size;
    if (FMaximumContentLength >= 0 && total > FMaximumContentLength) {
      // How much more is coming is not known; the close drops what keeps coming.
      RefuseTooLong(io, response, IdLingerMaxBytes);
      return false;
    }
    io.ReadStream(stream, size);
    // The chunk's line end; the lenient reading drops whatever line follows.
    if (!ReadLineOrTimeout(io).empty() && strict) {
      Refuse(io, response, 400);
      return false;
    }
  }
  // Trailer headers are read and dropped.
  for (bool first = true;; first = false) {
    const IdString trailer = ReadLineOrTimeout(io);
    if (trailer.empty()) break;
    if (strict && !IsFieldLine(trailer, !first)) {
      Refuse(io, response, 400);
      return false;
    }
  }
  stream.SetPosition(0);
  return true;
}

void TIdCustomHTTPServer::DecodeRequestParams(TIdContext* context, TIdHTTPRequestInfo& request,
                                              const IdString& mediaType) {
  const bool form = EqualsText(mediaType, kFormMediaType);
  // A form body is turned into text here. A body of another type stays in its stream for the
  // command handler.
  if (request.PostStream() != nullptr && form) {
    request.FFormParams =
        ReadPackedCharsetTextFromStream(*request.PostStream(), request.CharSet());
    FireDoneWithPostStream(context, &request);
  }
  // UnparsedParams and Params are made from the texts as they are now, when first asked for.
  request.DeferParams(form, FParseParams);
}

bool TIdCustomHTTPServer::ParseAuthorization(TIdContext* context, const IdString& authType,
                                             const IdString& authData, IdString& username,
                                             IdString& password) {
  // The program is asked first, so it can add schemes and can also take over "Basic".
  if (FireParseAuthentication(context, authType, authData, username, password)) return true;
  if (!EqualsText(authType, u"Basic")) return false;
  IdString credentials = TIdDecoderMIME::DecodeString(authData);
  // Cuts at the first colon, so a password may contain colons but a user name cannot: "user:a:b"
  // gives "user" and "a:b".
  username = CutToken(credentials, u":");
  password = credentials;
  return true;
}

void TIdCustomHTTPServer::Dispatch(TIdContext* context, TIdHTTPRequestInfo& request,
                                   TIdHTTPResponseInfo& response) {
  bool continueProcessing = true;
  FindSessionFromCookie(context, &request, continueProcessing, &response);
  // The command handler is passed over, but ProcessRequest still writes the response as the
  // invalid-session event left it.
  if (!continueProcessing) return;
  auto commandFailed = [&](const std::exception& error, const IdString& message) {
    // Status and text are set before the error event runs, so the program can replace them with a
    // page of its own.
    response.SetResponseNo(500);
    response.SetContentText(message);
    FireCommandError(context, &request, &response, error);
  };
  try {
    switch (request.CommandType()) {
      case hcHEAD:
      case hcGET:
      case hcPOST:
        FireCommandGet(context, &request, &response);
        break;
      default:
        FireCommandOther(context, &request, &response);
        break;
    }
  } catch (const EIdSocketError&) {
    // A socket error means the connection itself is in trouble, so no 500 reply is tried;
    // ExecuteContext decides what becomes of it.
    throw;
  } catch (const Exception& error) {
    commandFailed(error, error.Message());
  } catch (const std::exception& error) {
    commandFailed(error, FromUtf8(error.what()));
  } catch (...) {
    // Something thrown that is no std::exception has no message, yet the error event takes an
    // exception object, so one is made for it.
    const Exception standIn(SUnknownException);
    commandFailed(standIn, standIn.Message());
  }
}

// ---------------------------------------------------------------------------------------------
// Events

void TIdCustomHTTPServer::FireCreatePostStream(TIdContext* context, TIdHeaderList& headers,
                                               std::unique_ptr<TIdStream>& postStream) {
  if (OnCreatePostStream) OnCreatePostStream(context, headers, postStream);
}

void TIdCustomHTTPServer::FireDoneWithPostStream(TIdContext* context,
                                                 TIdHTTPRequestInfo* requestInfo) {
  // The stream is released unless the handler clears canFree. The form text has already been read
  // from it by then.
  bool canFree = true;
  if (OnDoneWithPostStream) OnDoneWithPostStream(context, requestInfo, canFree);
  if (canFree) requestInfo->SetPostStream(nullptr);
}

void TIdCustomHTTPServer::FireCreateSession(TIdContext* context, TIdHTTPSessionPtr& httpSession) {
  httpSession.reset();
  if (OnCreateSession) OnCreateSession(context, httpSession);
}

void TIdCustomHTTPServer::FireInvalidSession(TIdContext* context,
                                             TIdHTTPRequestInfo* requestInfo,
                                             TIdHTTPResponseInfo* responseInfo,
                                             bool& continueProcessing,
                                             const IdString& invalidSessionID) {
  if (OnInvalidSession)
    OnInvalidSession(context, requestInfo, responseInfo, continueProcessing, invalidSessionID);
}

void TIdCustomHTTPServer::FireCommandGet(TIdContext* context, TIdHTTPRequestInfo* requestInfo,
                                         TIdHTTPResponseInfo* responseInfo) {
  if (OnCommandGet) OnCommandGet(context, requestInfo, responseInfo);
}

void TIdCustomHTTPServer::FireCommandOther(TIdContext* context, TIdHTTPRequestInfo* requestInfo,
                                           TIdHTTPResponseInfo* responseInfo) {
  if (OnCommandOther) OnCommandOther(context, requestInfo, responseInfo);
}

void TIdCustomHTTPServer::FireCommandError(TIdContext* context, TIdHTTPRequestInfo* requestInfo,
                                           TIdHTTPResponseInfo* responseInfo,
                                           const std::exception& exception) {
  if (OnCommandError) OnCommandError(context, requestInfo, responseInfo, exception);
}

bool TIdCustomHTTPServer::FireHeadersAvailable(TIdContext* context, const IdString& uri,
                                               TIdHeaderList& headers) {
  bool continueProcessing = true;
  if (OnHeadersAvailable) OnHeadersAvailable(context, uri, headers, continueProcessing);
  return continueProcessing;
}

void TIdCustomHTTPServer::FireHeadersBlocked(TIdContext* context, TIdHeaderList& headers,
                                             std::int32_t& responseNo, IdString& responseText,
                                             IdString& contentText) {
  responseNo = 403;
  responseText.clear();
  contentText.clear();
  if (OnHeadersBlocked) OnHeadersBlocked(context, headers, responseNo, responseText, contentText);
}

bool TIdCustomHTTPServer::FireHeaderExpectations(TIdContext* context,
                                                 const IdString& expectations) {
  // The default accepts the exact text "100-continue" in any case; a header with further
  // expectations needs the program's consent.
  bool continueProcessing = EqualsText(expectations, u"100-continue");
  if (OnHeaderExpectations) OnHeaderExpectations(context, expectations, continueProcessing);
  return continueProcessing;
}

void TIdCustomHTTPServer::FireConnect(TIdContext* context) {
  TIdTCPConnection* connection = context != nullptr ? context->Connection() : nullptr;
  // The cast gives null for a handler without TLS, and such connections go straight to the base
  // class.
  auto* secure =
      dynamic_cast<TIdIOHandlerSecure*>(connection != nullptr ? connection->IOHandler() : nullptr);
  TIdSocketHandle* binding = context != nullptr ? context->Binding() : nullptr;
  // Pass-through is the opposite of using TLS on the port. It is settled before the base class
  // goes on with the new connection.
  if (secure != nullptr && binding != nullptr) secure->SetPassThrough(!FireQuerySSLPort(binding->Port()));
  TIdCustomTCPServer::FireConnect(context);
}

bool TIdCustomHTTPServer::FireQuerySSLPort(std::uint16_t port) {
  // Without a handler TLS is used on every port of a secure I/O handler. Once a handler is
  // assigned the default turns to false, so it has to say yes for each port that wants TLS.
  bool useSSL = !OnQuerySSLPort;
  if (OnQuerySSLPort) OnQuerySSLPort(port, useSSL);
  return useSSL;
}

bool TIdCustomHTTPServer::FireParseAuthentication(TIdContext* context, const IdString& authType,
                                                  const IdString& authData, IdString& username,
                                                  IdString& password) {
  bool handled = false;
  if (OnParseAuthentication)
    OnParseAuthentication(context, authType, authData, username, password, handled);
  return handled;
}

}  // namespace quolen
