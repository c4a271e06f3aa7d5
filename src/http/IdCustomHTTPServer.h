// The HTTP/1.0 and HTTP/1.1 server over the TCP server: HTTP settings and events, a session
// list and a MIME table, session handling wrapped around activation, and the request loop that
// runs on every connection's thread in place of the TCP server's run step.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

#include "http/IdHTTPRequestInfo.h"
#include "http/IdHTTPSession.h"
#include "http/IdHeaderList.h"
#include "net/server/IdCustomTCPServer.h"
#include "protocols/IdMimeTable.h"
#include "protocols/IdStream.h"

namespace quolen {

using TIdHTTPCommandEvent = std::function<void(
    TIdContext* context, TIdHTTPRequestInfo* requestInfo, TIdHTTPResponseInfo* responseInfo)>;
using TIdHTTPCommandError =
    std::function<void(TIdContext* context, TIdHTTPRequestInfo* requestInfo,
                       TIdHTTPResponseInfo* responseInfo, const std::exception& exception)>;
// A handler may supply the stream the body is read into; the request owns it from then on.
using TIdHTTPCreatePostStream = std::function<void(
    TIdContext* context, TIdHeaderList& headers, std::unique_ptr<TIdStream>& postStream)>;
// Clearing canFree keeps the body in the request for the command handler.
using TIdHTTPDoneWithPostStream =
    std::function<void(TIdContext* context, TIdHTTPRequestInfo* requestInfo, bool& canFree)>;
using TIdHTTPCreateSession =
    std::function<void(TIdContext* sender, TIdHTTPSessionPtr& httpSession)>;
using TIdHTTPInvalidSessionEvent = std::function<void(
    TIdContext* context, TIdHTTPRequestInfo* requestInfo, TIdHTTPResponseInfo* responseInfo,
    bool& continueProcessing, const IdString& invalidSessionID)>;
using TIdHTTPParseAuthenticationEvent =
    std::function<void(TIdContext* context, const IdString& authType, const IdString& authData,
                       IdString& username, IdString& password, bool& handled)>;
using TIdHTTPHeadersAvailableEvent = std::function<void(
    TIdContext* context, const IdString& uri, TIdHeaderList& headers, bool& continueProcessing)>;
using TIdHTTPHeadersBlockedEvent =
    std::function<void(TIdContext* context, TIdHeaderList& headers, std::int32_t& responseNo,
                       IdString& responseText, IdString& contentText)>;
using TIdHTTPHeaderExpectationsEvent = std::function<void(
    TIdContext* context, const IdString& expectations, bool& continueProcessing)>;
using TIdHTTPQuerySSLPortEvent = std::function<void(std::uint16_t port, bool& useSSL)>;

// The described wait for a body without a length, in milliseconds.
inline constexpr std::int32_t IdDefBodyWaitTime = 1;

// With KeepAlive on, which requests keep their connection.
enum TIdKeepAliveRule : std::uint8_t {
  // As described: only a request whose Connection header is "Keep-alive" (any case, and nothing
  // else in it) keeps it.
  karKeepAliveHeader,
  // As RFC 9112 section 9.3: a request of HTTP/1.1 or later keeps it unless it asks for
  // "close", one of HTTP/1.0 only when it asks for "keep-alive" (tokens of every Connection
  // line, any case), and a reply that carries "close" ends it too.
  karRFC9112
};

// Settings are changed while the server is inactive; connection threads read them unlocked.
class TIdCustomHTTPServer : public TIdCustomTCPServer {
 public:
  explicit TIdCustomHTTPServer(const TIdCreation& creation) : TIdCustomTCPServer(creation) {}
  // Deactivates, then frees the MIME table and the session list.
  ~TIdCustomHTTPServer() override;

  // Activating: the session settings and events go to the session list, and the cleaner
  // starts when sessions are on (they are turned off when SessionTimeOut is 0). Deactivating:
  // the cleaner stops and the sessions end, before the connections are stopped; sessions that
  // requests still running meanwhile start are ended once the connections are gone. The TCP
  // server's own step runs last.
  void SetActive(bool value) override;

  bool AutoStartSession() const { return FAutoStartSession; }
  void SetAutoStartSession(bool value) { FAutoStartSession = value; }
  bool KeepAlive() const { return FKeepAlive; }
  void SetKeepAlive(bool value) { FKeepAlive = value; }
  // Which requests keep a connection while KeepAlive is on; karKeepAliveHeader (the described
  // rule) by default, and the window keeps it.
  TIdKeepAliveRule KeepAliveRule() const { return FKeepAliveRule; }
  void SetKeepAliveRule(TIdKeepAliveRule value) { FKeepAliveRule = value; }
  // Milliseconds a kept connection may wait for its next request's first byte; then it ends
  // quietly, as it does when the client closes it meanwhile. 0 or less (the default, as
  // described): the next request line is read as the first one is, within ReadTimeout, and a
  // client that closes between requests ends the loop with EIdConnClosedGracefully.
  std::int32_t KeepAliveTimeout() const { return FKeepAliveTimeout; }
  void SetKeepAliveTimeout(std::int32_t value) { FKeepAliveTimeout = value; }
  // The most requests one connection serves: the reply to the last carries "Connection: close"
  // and the connection ends. 0 or less (the default): no limit.
  std::int32_t MaximumRequestsPerConnection() const { return FMaximumRequestsPerConnection; }
  void SetMaximumRequestsPerConnection(std::int32_t value) {
    FMaximumRequestsPerConnection = value;
  }
  std::int32_t MaximumHeaderLineCount() const { return FMaximumHeaderLineCount; }
  void SetMaximumHeaderLineCount(std::int32_t value) { FMaximumHeaderLineCount = value; }
  // Milliseconds to wait for bytes after a head that gives neither a length nor chunks;
  // bytes that arrive (a pipelined request included) are a body without a length, answered
  // with 411. 0 or less turns the check off: such a request has no body, and what follows it
  // is the next request. Default 1, as described; the window keeps it.
  std::int32_t BodyWaitTime() const { return FBodyWaitTime; }
  void SetBodyWaitTime(std::int32_t value) { FBodyWaitTime = value; }
  // The most body bytes a request may bring; below 0 (the default) no limit. A Content-Length
  // above it is refused with 413 before any body byte is read; a chunked body that grows past
  // it is refused with 413 as soon as the chunk that would pass it is announced. After a 413
  // the close reads and drops the rest of the body while it keeps coming (what a length
  // announced, at most IdLingerMaxBytes, within IdLingerTime), so that a client that sends its
  // whole body before it reads receives the 413 rather than a reset.
  std::int64_t MaximumContentLength() const { return FMaximumContentLength; }
  void SetMaximumContentLength(std::int64_t value) { FMaximumContentLength = value; }
  // Whether a request's framing is read as RFC 9112 requires: one Content-Length of decimal
  // digits that fits 64 bits (a second one, even of the same value, or a list such as "5, 5"
  // is refused as nginx does: a reader that took equal values together would still meet
  // readers that do not); Transfer-Encoding only as a list of codings that ends in chunked,
  // chunked once, and neither beside a Content-Length nor in a request before HTTP/1.1; header
  // names of token characters with the colon right after them, no bare CR in a value, no
  // continuation line first; chunk sizes of hexadecimal digits only (an extension may follow),
  // chunk data followed by its line end, trailer lines that are header lines. A request that
  // breaks one is refused with 400, or with 501 for a coding before chunked that cannot be
  // decoded, and closed. Off (the default, and the described reading) a length that is no
  // number is none, a chunk size that is no number is the last chunk, a Transfer-Encoding that
  // contains chunked is chunked, and the first of several lengths counts. KeepAlive turns it on
  // too: on a kept connection the bytes a lenient reading leaves unread would be read as the
  // next request.
  bool StrictFraming() const { return FStrictFraming; }
  void SetStrictFraming(bool value) { FStrictFraming = value; }
  // Milliseconds a request head (its line and headers) may take from its first byte, on every
  // request of a connection; a head not complete by then ends the connection as a read
  // time-out does (EIdReadTimeout, no reply). The wait for that first byte and the body keep
  // the I/O handler's ReadTimeout. 0 or less (the default): no such limit.
  std::int32_t RequestHeadTimeout() const { return FRequestHeadTimeout; }
  void SetRequestHeadTimeout(std::int32_t value) { FRequestHeadTimeout = value; }
  bool ParseParams() const { return FParseParams; }
  void SetParseParams(bool value) { FParseParams = value; }
  // Copied, trimmed, into every response.
  const IdString& ServerSoftware() const { return FServerSoftware; }
  void SetServerSoftware(const IdString& value) { FServerSoftware = value; }
  bool SessionState() const { return FSessionState; }
  // Raises EIdHTTPCannotSwitchSessionStateWhenActive while active (outside loading and
  // designing).
  void SetSessionState(bool value);
  std::int32_t SessionTimeOut() const { return FSessionTimeOut; }
  void SetSessionTimeOut(std::int32_t value) { FSessionTimeOut = value; }
  TIdThreadSafeMimeTable* MIMETable() const { return FMIMETable.get(); }
  TIdHTTPCustomSessionList* SessionList() const { return FSessionList.get(); }

  // None while sessions are off. Otherwise a session from OnCreateSession (added to the list)
  // or a new one with a unique identifier; the response gets the session cookie, and both the
  // request and the response the session.
  TIdHTTPSessionPtr CreateSession(TIdContext* context, TIdHTTPResponseInfo* httpResponse,
                                  TIdHTTPRequestInfo* httpRequest);
  // Ends the session of that identifier from any client address; whether there was one.
  bool EndSession(const IdString& sessionName);

  TIdHTTPCreateSession OnCreateSession;
  TIdHTTPInvalidSessionEvent OnInvalidSession;
  TIdHTTPParseAuthenticationEvent OnParseAuthentication;
  // Copied into the session list on activation.
  TIdHTTPSessionEndEvent OnSessionEnd;
  TIdHTTPSessionStartEvent OnSessionStart;
  // Methods other than HEAD, GET and POST.
  TIdHTTPCommandEvent OnCommandOther;
  // A command event raised an error that is not a socket error; the reply is then a 500.
  TIdHTTPCommandError OnCommandError;
  TIdHTTPHeadersAvailableEvent OnHeadersAvailable;
  TIdHTTPHeadersBlockedEvent OnHeadersBlocked;
  TIdHTTPHeaderExpectationsEvent OnHeaderExpectations;
  // Asked, on the connection's thread, when a connection starts on a secure I/O handler: whether
  // the port of its binding speaks TLS.
  TIdHTTPQuerySSLPortEvent OnQuerySSLPort;

 protected:
  // Present here, published by TIdHTTPServer.
  TIdHTTPCreatePostStream OnCreatePostStream;
  TIdHTTPDoneWithPostStream OnDoneWithPostStream;
  // HEAD, GET and POST.
  TIdHTTPCommandEvent OnCommandGet;

  // Port 80, parameters parsed, sessions off, 1024 header lines; the session list and the
  // (unfilled) MIME table.
  void PrepareComponent() override;

  // The request loop: one request after the other on the connection until a reply closes it,
  // a request is refused or an error ends it. Always disconnects (gracefully: the peer gets the
  // whole reply), and answers false. A dropped peer (reset, abort, shut down, broken pipe) ends
  // it quietly; other errors pass on.
  bool ExecuteContext(TIdContext* context) override;
  // On a secure I/O handler, pass-through is set to the opposite of FireQuerySSLPort for the
  // port of the connection's binding (switching it off runs the TLS handshake, whose failure
  // ends the connection); then the TCP server's step.
  void FireConnect(TIdContext* context) override;

  virtual void FireCreatePostStream(TIdContext* context, TIdHeaderList& headers,
                                    std::unique_ptr<TIdStream>& postStream);
  // Frees the request's body unless OnDoneWithPostStream keeps it.
  virtual void FireDoneWithPostStream(TIdContext* context, TIdHTTPRequestInfo* requestInfo);
  // Starts with none.
  virtual void FireCreateSession(TIdContext* context, TIdHTTPSessionPtr& httpSession);
  virtual void FireInvalidSession(TIdContext* context, TIdHTTPRequestInfo* requestInfo,
                                  TIdHTTPResponseInfo* responseInfo, bool& continueProcessing,
                                  const IdString& invalidSessionID);
  virtual void FireCommandGet(TIdContext* context, TIdHTTPRequestInfo* requestInfo,
                              TIdHTTPResponseInfo* responseInfo);
  virtual void FireCommandOther(TIdContext* context, TIdHTTPRequestInfo* requestInfo,
                                TIdHTTPResponseInfo* responseInfo);
  virtual void FireCommandError(TIdContext* context, TIdHTTPRequestInfo* requestInfo,
                                TIdHTTPResponseInfo* responseInfo,
                                const std::exception& exception);
  // True unless OnHeadersAvailable refuses.
  virtual bool FireHeadersAvailable(TIdContext* context, const IdString& uri,
                                    TIdHeaderList& headers);
  // 403, no text, no content unless OnHeadersBlocked says otherwise.
  virtual void FireHeadersBlocked(TIdContext* context, TIdHeaderList& headers,
                                  std::int32_t& responseNo, IdString& responseText,
                                  IdString& contentText);
  // True for "100-continue" (any case) unless OnHeaderExpectations says otherwise.
  virtual bool FireHeaderExpectations(TIdContext* context, const IdString& expectations);
  // True without a handler; a handler starts from false.
  virtual bool FireQuerySSLPort(std::uint16_t port);
  // Whether OnParseAuthentication understood the credentials (false without a handler).
  virtual bool FireParseAuthentication(TIdContext* context, const IdString& authType,
                                       const IdString& authData, IdString& username,
                                       IdString& password);

  // Before every request of a kept connection after its first, on its thread: whether to read
  // it. Here: with a KeepAliveTimeout, waits that long for its first byte and answers false
  // (the loop then ends quietly) when none came or the client closed; otherwise true at once.
  virtual bool AwaitNextRequest(TIdContext* context, TIdIOHandler& io);

  // After every request whose reply was written, on the connection's thread; nothing here. For
  // a server that logs or counts what it answered.
  virtual void FireRequestDone(TIdContext* context, TIdHTTPRequestInfo* requestInfo,
                               TIdHTTPResponseInfo* responseInfo);

  // OnParseAuthentication first, then Basic; whether the credentials were understood.
  bool ParseAuthorization(TIdContext* context, const IdString& authType,
                          const IdString& authData, IdString& username, IdString& password);
  // The session named by the request's session cookie; may start one (AutoStartSession) and
  // may clear continueProcessing (OnInvalidSession). Stored in the request and the response.
  TIdHTTPSessionPtr FindSessionFromCookie(TIdContext* context, TIdHTTPRequestInfo* requestInfo,
                                          bool& continueProcessing,
                                          TIdHTTPResponseInfo* responseInfo);

 private:
  // The number-th request of the loop (from 1); false when the loop must end.
  bool ServeRequest(TIdContext* context, TIdIOHandler& io, bool& closeConnection,
                    std::int32_t number);
  // Whether the request keeps its connection by the KeepAlive settings, before its reply.
  bool RequestKeepsConnection(const TIdHTTPRequestInfo& request) const;
  // Header checks, body, parameters, cookies, credentials, session and dispatch of a request
  // whose line and headers are read; false when the request was refused (the loop ends).
  bool ProcessRequest(TIdContext* context, TIdIOHandler& io, TIdHTTPRequestInfo& request,
                      TIdHTTPResponseInfo& response, IdString target);
  bool CheckHeaders(TIdContext* context, TIdIOHandler& io, TIdHTTPRequestInfo& request,
                    TIdHTTPResponseInfo& response);
  // Refuses (413) a body by length above MaximumContentLength; whether it did.
  bool RefuseLongBody(TIdIOHandler& io, TIdHTTPRequestInfo& request,
                      TIdHTTPResponseInfo& response) const;
  bool ReadBody(TIdContext* context, TIdIOHandler& io, TIdHTTPRequestInfo& request,
                TIdHTTPResponseInfo& response);
  // The body in chunks into the request's stream; false (after a 400) for a chunk size that
  // does not fit a signed 32-bit number, and with strict framing for every break of the chunk
  // syntax.
  bool ReadChunkedBody(TIdIOHandler& io, TIdHTTPRequestInfo& request,
                       TIdHTTPResponseInfo& response);
  bool StrictFramingApplies() const { return FStrictFraming || FKeepAlive; }
  void DecodeRequestParams(TIdContext* context, TIdHTTPRequestInfo& request,
                           const IdString& mediaType);
  void Dispatch(TIdContext* context, TIdHTTPRequestInfo& request,
                TIdHTTPResponseInfo& response);
  // The reply as the loop writes it: the header unless a handler wrote it, then the content
  // that is left; a body of at most SendBufferSize (code units of text, or bytes of a stream)
  // goes out with the header in one send.
  static void WriteResponse(TIdIOHandler& io, TIdHTTPResponseInfo& response);
  // Refuses the request: status, close, the header alone.
  static void Refuse(TIdIOHandler& io, TIdHTTPResponseInfo& response, std::int32_t responseNo);
  // Refuses with 413; the close then drops up to the given number of body bytes still coming.
  static void RefuseTooLong(TIdIOHandler& io, TIdHTTPResponseInfo& response,
                            std::int64_t unreadBytes);
  void StopSessionCleaner();

  bool FAutoStartSession = false;
  bool FKeepAlive = false;
  bool FParseParams = true;
  IdString FServerSoftware;
  std::unique_ptr<TIdThreadSafeMimeTable> FMIMETable;
  std::unique_ptr<TIdHTTPCustomSessionList> FSessionList;
  bool FSessionState = false;
  std::int32_t FSessionTimeOut = 0;
  std::unique_ptr<TIdHTTPSessionCleanerThread> FSessionCleanupThread;
  std::int32_t FMaximumHeaderLineCount = 1024;
  std::int32_t FBodyWaitTime = IdDefBodyWaitTime;
  std::int64_t FMaximumContentLength = -1;
  bool FStrictFraming = false;
  std::int32_t FRequestHeadTimeout = 0;
  TIdKeepAliveRule FKeepAliveRule = karKeepAliveHeader;
  std::int32_t FKeepAliveTimeout = 0;
  std::int32_t FMaximumRequestsPerConnection = 0;
};

}  // namespace quolen
