// The request and the response of one pass of the HTTP server's request loop. The request holds
// what was received (request line, headers, body, parameters, cookies, credentials, session);
// the response holds what will be sent and writes itself to the connection: the status line
// and header block in one write, then the body, or a whole file.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "http/IdHTTPHeaderInfo.h"
#include "http/IdHTTPSession.h"
#include "net/io/IdTCPConnection.h"
#include "net/server/IdContext.h"
#include "protocols/IdCookie.h"
#include "protocols/IdPackedText.h"
#include "protocols/IdStream.h"

namespace quolen {

class TIdCustomHTTPServer;

// The request methods the server tells apart.
enum THTTPCommandType : std::uint8_t {
  hcUnknown,
  hcHEAD,
  hcGET,
  hcPOST,
  hcDELETE,
  hcPUT,
  hcTRACE,
  hcOPTION
};

// The method texts, indexed by THTTPCommandType.
inline constexpr std::array<const char16_t*, 8> HTTPCommandNames = {
    u"UNKNOWN", u"HEAD", u"GET", u"POST", u"DELETE", u"PUT", u"TRACE", u"OPTIONS"};

// The first entry of HTTPCommandNames equal to the method without regard to case; hcUnknown
// when none is.
THTTPCommandType DecodeCommandType(const IdString& command);

// The status text of a code; "Unknown Response Code" for a code outside the table.
IdString HTTPStatusText(std::int32_t responseNo);

// ---------------------------------------------------------------------------------------------

// The request loop keeps the form body once, packed (one byte a character where its charset
// allows it), and makes UnparsedParams (the form and query texts joined) and Params (the
// decoded parameters, packed) only when they are first asked for: a body of a million tiny
// parameters costs about its own size until a handler reads them. What they give is exactly
// what the loop's eager steps gave: setting FormParams or QueryParams first makes whatever is
// still owed from the texts they replace. The making happens inside getters, so a request is
// read by one thread at a time, as every request is.
class TIdHTTPRequestInfo : public TIdRequestHeaderInfo {
 public:
  // CommandType hcUnknown, no length, empty parameters and cookies, no body and no session.
  TIdHTTPRequestInfo();
  ~TIdHTTPRequestInfo() override;

  // Fills Params from a parameter text, at once: one entry per piece between "&", "+" read as a
  // blank and percent escapes decoded (UTF-8); an empty piece gives an empty entry, a trailing
  // "&" nothing.
  virtual void DecodeParams(const IdString& value);

  // The request's session, or none. A shared handle: the session stays usable until the
  // request ends, also when another thread (the cleaner, deactivation) ends it meanwhile.
  const TIdHTTPSessionPtr& Session() const { return FSession; }
  // The request carried credentials that were understood.
  bool AuthExists() const { return FAuthExists; }
  const IdString& AuthPassword() const { return FAuthPassword; }
  const IdString& AuthUsername() const { return FAuthUsername; }
  // The method in upper case.
  const IdString& Command() const { return FCommand; }
  THTTPCommandType CommandType() const { return FCommandType; }
  TIdCookies& Cookies() { return *FCookies; }
  const TIdCookies& Cookies() const { return *FCookies; }
  // The decoded path and document of the target.
  const IdString& Document() const { return FDocument; }
  void SetDocument(const IdString& value) { FDocument = value; }
  // The target before "?", not decoded.
  const IdString& URI() const { return FURI; }
  // Decoded parameters, one name=value text per entry.
  TIdPackedStrings& Params();
  const TIdPackedStrings& Params() const;
  // The body; owned by the request.
  TIdStream* PostStream() const { return FPostStream.get(); }
  void SetPostStream(std::unique_ptr<TIdStream> value) { FPostStream = std::move(value); }
  // Takes the body away from the request, which then has none.
  std::unique_ptr<TIdStream> TakePostStream() { return std::move(FPostStream); }
  // The whole request line.
  const IdString& RawHTTPCommand() const { return FRawHTTPCommand; }
  // The peer's address text.
  const IdString& RemoteIP() const { return FRemoteIP; }
  // Form parameters and query joined by "&".
  const IdString& UnparsedParams() const;
  void SetUnparsedParams(const IdString& value);
  // The form body as text.
  const IdString& FormParams() const;
  void SetFormParams(const IdString& value);
  // The target's part after the first "?", not decoded.
  const IdString& QueryParams() const { return FQueryParams; }
  void SetQueryParams(const IdString& value);
  // The protocol text after the request line's last space.
  const IdString& Version() const { return FVersion; }

 private:
  // The request loop fills the read-only fields.
  friend class TIdCustomHTTPServer;

  // Where the decoding that is still owed to Params reads from.
  enum TIdParamsSource : std::uint8_t { psNone, psQuery, psFormAndQuery };

  // The request loop's parameter step, deferred: UnparsedParams becomes FormParams and
  // QueryParams joined by "&", and with decode Params the decoded parameters of that text
  // (form) or of QueryParams; each is made when first asked for.
  void DeferParams(bool form, bool decode);
  // Make what is still owed.
  void SettleParams() const;
  void SettleUnparsedParams() const;

  bool FAuthExists = false;
  // In place: a request without cookies costs no allocation for them.
  std::optional<TIdCookies> FCookies;
  mutable TIdPackedStrings FParams;
  std::unique_ptr<TIdStream> FPostStream;
  IdString FRawHTTPCommand;
  IdString FRemoteIP;
  TIdHTTPSessionPtr FSession;
  IdString FDocument;
  IdString FURI;
  IdString FCommand;
  IdString FVersion;
  IdString FAuthUsername;
  IdString FAuthPassword;
  mutable IdString FUnparsedParams;
  IdString FQueryParams;
  mutable TIdPackedText FFormParams;
  THTTPCommandType FCommandType = hcUnknown;
  mutable TIdParamsSource FParamsOwed = psNone;
  mutable bool FUnparsedParamsOwed = false;
};

// ---------------------------------------------------------------------------------------------

// Header injection. A text that the response takes from its user (custom header lines,
// Location, the server text, content type and the other header fields, the status text, cookie
// texts) could carry a CR or LF and so split the header block, starting headers or a body of the
// user's choosing. The response strips every CR and LF from such texts before it builds and
// writes its header block; the lines it builds itself never hold one.
class TIdHTTPResponseInfo : public TIdResponseHeaderInfo {
 public:
  // Status 200 "OK", "text/html" in "ISO-8859-1", no length, header lines never folded. The
  // connection and the server are referenced, not owned; either may be null for a response
  // that is only built (writing then raises EIdNotConnected).
  TIdHTTPResponseInfo(TIdTCPConnection* connection, TIdCustomHTTPServer* server);
  ~TIdHTTPResponseInfo() override;

  // The response-header lines, then Server, Location, Last-Modified and WWW-Authenticate, each
  // replacing a line of its name or added at the end. Texts taken from the user lose their CR
  // and LF first.
  void BuildRawHeaders() override;

  // Status line, header lines and one Set-Cookie (Set-Cookie2) line per cookie, then the empty
  // line, in one write through the write buffer (cancelled when the write fails). Computes
  // Content-Length from the content when it is -1. A second call raises
  // EIdHTTPHeaderAlreadyWritten.
  void WriteHeader();
  // The header when not yet written, then ContentText in the charset's encoding, else the
  // whole ContentStream, else a one-line HTML body with the status; the content is cleared.
  void WriteContent();
  // Status 302 and Location; nothing is written.
  void Redirect(const IdString& url);
  // Drops the session cookie at the client (a cookie of that name with an empty value) and
  // ends the session; the response has none afterwards.
  void CloseSession();
  // The header (content type from the server's MIME table, length of the file, attachment
  // disposition) and the file through the connection's I/O handler; the bytes sent. The
  // kernel's whole-file send is allowed unless the handler is a secure one.
  virtual std::int64_t ServeFile(TIdContext* context, const IdString& file);
  // 304 without anything written when If-Modified-Since is within 2 seconds of the file's
  // time; otherwise the file with its Last-Modified date.
  std::int64_t SmartServeFile(TIdContext* context, TIdHTTPRequestInfo* requestInfo,
                              const IdString& file);

  // A non-empty realm makes the reply ask for Basic credentials (status 401).
  const IdString& AuthRealm() const { return FAuthRealm; }
  void SetAuthRealm(const IdString& value) { FAuthRealm = value; }
  bool CloseConnection() const { return FCloseConnection; }
  // Also sets the Connection header text to "close" or "keep-alive".
  void SetCloseConnection(bool value);
  // The body as a stream; freed by the response when FreeContentStream is set.
  TIdStream* ContentStream() const { return FContentStream; }
  // A different stream first drops the one held.
  void SetContentStream(TIdStream* value);
  // The response takes the stream and frees it (FreeContentStream becomes true).
  void SetContentStream(std::unique_ptr<TIdStream> value);
  const IdString& ContentText() const { return FContentText; }
  void SetContentText(const IdString& value) { FContentText = value; }
  // Cookies to set at the client.
  TIdCookies& Cookies() { return *FCookies; }
  const TIdCookies& Cookies() const { return *FCookies; }
  // The response's own cookies become copies of every given cookie, in order (also those a
  // collection holds without indexing them, as Add makes them).
  void SetCookies(const TIdCookies& value);
  bool FreeContentStream() const { return FFreeContentStream; }
  void SetFreeContentStream(bool value) { FFreeContentStream = value; }
  bool HeaderHasBeenWritten() const { return FHeaderHasBeenWritten; }
  std::int32_t ResponseNo() const { return FResponseNo; }
  // Also sets ResponseText from the status table; 404 also sets CloseConnection.
  void SetResponseNo(std::int32_t value);
  const IdString& ResponseText() const { return FResponseText; }
  void SetResponseText(const IdString& value) { FResponseText = value; }
  TIdCustomHTTPServer* HTTPServer() const { return FHTTPServer; }
  // The connection the response is written to (the inherited Connection is the header text).
  TIdTCPConnection* TCPConnection() const { return FTCPConnection; }
  // The Server header text.
  const IdString& ServerSoftware() const { return Server(); }
  void SetServerSoftware(const IdString& value) { SetServer(value); }
  // The request's session, or none; a shared handle as for the request.
  const TIdHTTPSessionPtr& Session() const { return FSession; }

 protected:
  // Frees the content stream when FreeContentStream is set; forgets it in either case.
  void DropContentStream();

 private:
  friend class TIdCustomHTTPServer;

  // Strips CR and LF from every text of the header block that the user may have set.
  void StripLineBreaksFromFields();
  TIdIOHandler* OutputHandler() const;
  // WriteHeader's steps before the writing: the second call's error, the realm's reply, the
  // length and the raw lines.
  void PrepareHeader();
  // The status line, the header and cookie lines and the empty line, as the I/O handler's
  // WriteLn gives them in its default encoding, appended to bytes.
  // extra: room for what follows.
  void AppendHeader(TIdIOHandler& io, TIdByteArray& bytes, std::size_t extra = 0) const;
  // For the request loop: WriteHeader and then WriteContent of ContentText (when there is
  // some), sent in one write of one array.
  void WriteHeaderAndText();

  IdString FAuthRealm;
  TIdTCPConnection* FTCPConnection;
  std::int32_t FResponseNo = 200;
  std::optional<TIdCookies> FCookies;
  TIdStream* FContentStream = nullptr;
  IdString FContentText;
  bool FCloseConnection = false;
  bool FFreeContentStream = true;
  bool FHeaderHasBeenWritten = false;
  IdString FResponseText;
  TIdCustomHTTPServer* FHTTPServer;
  TIdHTTPSessionPtr FSession;
};

}  // namespace quolen
