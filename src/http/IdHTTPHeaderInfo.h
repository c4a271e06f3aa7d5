// Typed HTTP headers over a raw header list. Each model keeps the raw lines and a set of typed
// fields, and works both ways: ParseRawHeaders fills the fields from the lines of a received
// message, BuildRawHeaders rebuilds the lines from the fields of a message to send.
// TIdEntityHeaderInfo holds the headers that describe a body; TIdRequestHeaderInfo and
// TIdResponseHeaderInfo add those of a request and of a response. TIdEntityRanges models the
// Range header. Parsing never raises on bad header text (unreadable numbers become -1, dates 0);
// the only error that can pass out is the time-zone failure of the date reader.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "http/IdAuthentication.h"
#include "http/IdHeaderList.h"
#include "protocols/IdGlobal.h"

namespace quolen {

// ---------------------------------------------------------------------------------------------
// Entity headers

class TIdEntityHeaderInfo {
 public:
  // RawHeaders folds at 1024 columns, CustomHeaders at 78; the model is then cleared.
  TIdEntityHeaderInfo();
  virtual ~TIdEntityHeaderInfo() = default;
  TIdEntityHeaderInfo(const TIdEntityHeaderInfo&) = delete;
  TIdEntityHeaderInfo& operator=(const TIdEntityHeaderInfo&) = delete;

  // Copies what source's AssignTo copies onto this model.
  virtual void Assign(const TIdEntityHeaderInfo& source);

  // Fills every typed field it handles from RawHeaders, whether or not the header is present.
  virtual void ParseRawHeaders();
  // Throws the raw lines away and rebuilds them from the typed fields.
  virtual void BuildRawHeaders();
  // Back to the state after construction. Pragma, TransferEncoding and CustomHeaders stay.
  // The constructors run their own class's Clear; a subclass that overrides Clear runs it in
  // its constructor too.
  virtual void Clear();

  const IdString& CacheControl() const { return FCacheControl; }
  void SetCacheControl(const IdString& value) { FCacheControl = value; }
  const IdString& CharSet() const { return FCharSet; }
  void SetCharSet(const IdString& value) { FCharSet = value; }
  const IdString& Connection() const { return FConnection; }
  void SetConnection(const IdString& value) { FConnection = value; }
  const IdString& ContentDisposition() const { return FContentDisposition; }
  void SetContentDisposition(const IdString& value) { FContentDisposition = value; }
  const IdString& ContentEncoding() const { return FContentEncoding; }
  void SetContentEncoding(const IdString& value) { FContentEncoding = value; }
  const IdString& ContentLanguage() const { return FContentLanguage; }
  void SetContentLanguage(const IdString& value) { FContentLanguage = value; }
  // -1 means none.
  std::int64_t ContentLength() const { return FContentLength; }
  void SetContentLength(std::int64_t value);
  bool HasContentLength() const { return FHasContentLength; }
  std::int64_t ContentRangeEnd() const { return FContentRangeEnd; }
  void SetContentRangeEnd(std::int64_t value) { FContentRangeEnd = value; }
  std::int64_t ContentRangeStart() const { return FContentRangeStart; }
  void SetContentRangeStart(std::int64_t value) { FContentRangeStart = value; }
  std::int64_t ContentRangeInstanceLength() const { return FContentRangeInstanceLength; }
  void SetContentRangeInstanceLength(std::int64_t value) { FContentRangeInstanceLength = value; }
  const IdString& ContentRangeUnits() const { return FContentRangeUnits; }
  void SetContentRangeUnits(const IdString& value) { FContentRangeUnits = value; }
  bool HasContentRange() const { return FContentRangeEnd >= 0; }
  bool HasContentRangeInstance() const { return FContentRangeInstanceLength >= 0; }
  // The media type and its parameters but the charset, which lives in CharSet.
  const IdString& ContentType() const { return FContentType; }
  // Takes the charset parameter out into CharSet; a text type without one gets "ISO-8859-1",
  // any other type without one leaves CharSet as it is. Empty text empties both.
  void SetContentType(const IdString& value);
  const IdString& ContentVersion() const { return FContentVersion; }
  void SetContentVersion(const IdString& value) { FContentVersion = value; }
  // Lines appended as they stand when the raw lines are built.
  TIdHeaderList& CustomHeaders() { return FCustomHeaders; }
  const TIdHeaderList& CustomHeaders() const { return FCustomHeaders; }
  void SetCustomHeaders(const TIdHeaderList& value) { FCustomHeaders.Assign(value); }
  // Local times; 0 means none.
  TDateTime Date() const { return FDate; }
  void SetDate(TDateTime value) { FDate = value; }
  TDateTime Expires() const { return FExpires; }
  void SetExpires(TDateTime value) { FExpires = value; }
  TDateTime LastModified() const { return FLastModified; }
  void SetLastModified(TDateTime value) { FLastModified = value; }
  const IdString& ETag() const { return FETag; }
  void SetETag(const IdString& value) { FETag = value; }
  const IdString& Pragma() const { return FPragma; }
  void SetPragma(const IdString& value) { FPragma = value; }
  const IdString& TransferEncoding() const { return FTransferEncoding; }
  void SetTransferEncoding(const IdString& value) { FTransferEncoding = value; }
  TIdHeaderList& RawHeaders() { return FRawHeaders; }
  const TIdHeaderList& RawHeaders() const { return FRawHeaders; }

 protected:
  // Onto another model: the raw lines and the content fields (see the source file).
  virtual void AssignTo(TIdEntityHeaderInfo& dest) const;

  IdString FCacheControl;
  TIdHeaderList FRawHeaders;
  IdString FCharSet;
  IdString FConnection;
  IdString FContentDisposition;
  IdString FContentEncoding;
  IdString FContentLanguage;
  std::int64_t FContentLength = -1;
  std::int64_t FContentRangeEnd = -1;
  std::int64_t FContentRangeStart = -1;
  std::int64_t FContentRangeInstanceLength = -1;
  IdString FContentRangeUnits;
  IdString FContentType;
  IdString FContentVersion;
  TIdHeaderList FCustomHeaders;
  TDateTime FDate = 0;
  TDateTime FExpires = 0;
  IdString FETag;
  TDateTime FLastModified = 0;
  IdString FPragma;
  bool FHasContentLength = false;
  IdString FTransferEncoding;
};

// ---------------------------------------------------------------------------------------------
// Byte ranges

// One range: StartPos-EndPos, StartPos- (to the end) or -SuffixLength (the last bytes).
// -1 means none.
class TIdEntityRange {
 public:
  std::int64_t StartPos() const { return FStartPos; }
  void SetStartPos(std::int64_t value) { FStartPos = value; }
  std::int64_t EndPos() const { return FEndPos; }
  void SetEndPos(std::int64_t value) { FEndPos = value; }
  std::int64_t SuffixLength() const { return FSuffixLength; }
  void SetSuffixLength(std::int64_t value) { FSuffixLength = value; }
  // "0-499", "500-", "-200", or empty text when no number is set.
  IdString Text() const;
  // Never raises: a number that does not read (or lies beyond 32 bits) becomes -1.
  void SetText(const IdString& value);

 private:
  std::int64_t FStartPos = -1;
  std::int64_t FEndPos = -1;
  std::int64_t FSuffixLength = -1;
};

// The ranges of a Range header and their units ("bytes=0-99,200-").
class TIdEntityRanges {
 public:
  TIdEntityRanges() = default;
  TIdEntityRanges(const TIdEntityRanges&) = delete;
  TIdEntityRanges& operator=(const TIdEntityRanges&) = delete;

  int Count() const { return static_cast<int>(FItems.size()); }
  // An index outside the list raises std::out_of_range, as the header list does.
  TIdEntityRange& Items(int index);
  const TIdEntityRange& Items(int index) const;
  // A new range with no numbers set, at the end.
  TIdEntityRange& Add();
  void Delete(int index);
  void Clear() { FItems.clear(); }
  // The batch-update bracket; brackets nest.
  void BeginUpdate() { ++FUpdateCount; }
  void EndUpdate() {
    if (FUpdateCount > 0) --FUpdateCount;
  }
  int UpdateCount() const { return FUpdateCount; }

  // The units and the ranges copied from source.
  void Assign(const TIdEntityRanges& source);

  // Units "=" the non-empty range texts joined by ","; empty text when no range has text.
  IdString Text() const;
  // Replaces the ranges: the text before the first "=" gives Units, the rest is split at ",".
  // Never raises.
  void SetText(const IdString& value);
  const IdString& Units() const { return FUnits; }
  // Trimmed; empty text gives "bytes".
  void SetUnits(const IdString& value);

 private:
  // Owned one by one so that a reference from Add or Items stays valid while others are added.
  std::vector<std::unique_ptr<TIdEntityRange>> FItems;
  IdString FUnits = u"bytes";
  int FUpdateCount = 0;
};

// ---------------------------------------------------------------------------------------------
// Request headers

class TIdRequestHeaderInfo : public TIdEntityHeaderInfo {
 public:
  TIdRequestHeaderInfo();
  ~TIdRequestHeaderInfo() override;

  // The entity headers, then the request headers. Credentials and Proxy-Connection are not
  // read here, nor is Expect.
  void ParseRawHeaders() override;
  // The entity headers, then the request headers; with BasicAuthentication and no
  // Authentication object, a Basic one is created from Username and Password.
  void BuildRawHeaders() override;
  // Accept "text/html, */*", UserAgent the library's, no ranges, no Basic credentials; then
  // the entity's Clear. Host, From, Referer and the others keep their values.
  void Clear() override;

  const IdString& Accept() const { return FAccept; }
  void SetAccept(const IdString& value) { FAccept = value; }
  const IdString& AcceptCharSet() const { return FAcceptCharSet; }
  void SetAcceptCharSet(const IdString& value) { FAcceptCharSet = value; }
  const IdString& AcceptEncoding() const { return FAcceptEncoding; }
  void SetAcceptEncoding(const IdString& value) { FAcceptEncoding = value; }
  const IdString& AcceptLanguage() const { return FAcceptLanguage; }
  void SetAcceptLanguage(const IdString& value) { FAcceptLanguage = value; }
  bool BasicAuthentication() const { return FBasicByDefault; }
  void SetBasicAuthentication(bool value) { FBasicByDefault = value; }
  const IdString& Host() const { return FHost; }
  void SetHost(const IdString& value) { FHost = value; }
  const IdString& From() const { return FFrom; }
  void SetFrom(const IdString& value) { FFrom = value; }
  const IdString& Password() const { return FPassword; }
  void SetPassword(const IdString& value) { FPassword = value; }
  const IdString& Referer() const { return FReferer; }
  void SetReferer(const IdString& value) { FReferer = value; }
  const IdString& UserAgent() const { return FUserAgent; }
  void SetUserAgent(const IdString& value) { FUserAgent = value; }
  const IdString& Username() const { return FUserName; }
  void SetUsername(const IdString& value) { FUserName = value; }
  const IdString& ProxyConnection() const { return FProxyConnection; }
  void SetProxyConnection(const IdString& value) { FProxyConnection = value; }
  // The text form of Ranges.
  IdString Range() const { return FRanges.Text(); }
  void SetRange(const IdString& value) { FRanges.SetText(value); }
  TIdEntityRanges& Ranges() { return FRanges; }
  const TIdEntityRanges& Ranges() const { return FRanges; }
  void SetRanges(const TIdEntityRanges& value) { FRanges.Assign(value); }
  // The X-HTTP-Method-Override header.
  const IdString& MethodOverride() const { return FMethodOverride; }
  void SetMethodOverride(const IdString& value) { FMethodOverride = value; }
  // The scheme that writes the Authorization header; owned; none by default.
  TIdAuthentication* Authentication() const { return FAuthentication.get(); }
  void SetAuthentication(std::unique_ptr<TIdAuthentication> value) {
    FAuthentication = std::move(value);
  }

 protected:
  // Onto another request model: the entity part, then the request fields but Host and
  // ProxyConnection; onto any other model: the entity part.
  void AssignTo(TIdEntityHeaderInfo& dest) const override;

  IdString FAccept;
  IdString FAcceptCharSet;
  IdString FAcceptEncoding;
  IdString FAcceptLanguage;
  IdString FFrom;
  IdString FPassword;
  IdString FReferer;
  IdString FUserAgent;
  IdString FUserName;
  IdString FHost;
  IdString FProxyConnection;
  TIdEntityRanges FRanges;
  bool FBasicByDefault = false;
  std::unique_ptr<TIdAuthentication> FAuthentication;
  IdString FMethodOverride;
};

// ---------------------------------------------------------------------------------------------
// Response headers

class TIdResponseHeaderInfo : public TIdEntityHeaderInfo {
 public:
  // ContentType "text/html" and CharSet "ISO-8859-1", as Clear leaves them.
  TIdResponseHeaderInfo();

  // The entity headers, then Location, Server, Proxy-Connection, every WWW-Authenticate and
  // Proxy-Authenticate value, and Accept-Ranges.
  void ParseRawHeaders() override;
  // The entity headers (the custom lines included), then Content-Range and Accept-Ranges.
  // The authentication lists and MetaHTTPEquiv are not written.
  void BuildRawHeaders() override;
  // The entity's Clear, then "text/html" in "ISO-8859-1", no Location, Server or AcceptRanges,
  // and empty authentication lists.
  void Clear() override;

  const IdString& AcceptRanges() const { return FAcceptRanges; }
  void SetAcceptRanges(const IdString& value) { FAcceptRanges = value; }
  const IdString& Location() const { return FLocation; }
  void SetLocation(const IdString& value) { FLocation = value; }
  const IdString& Server() const { return FServer; }
  void SetServer(const IdString& value) { FServer = value; }
  const IdString& ProxyConnection() const { return FProxyConnection; }
  void SetProxyConnection(const IdString& value) { FProxyConnection = value; }
  // One challenge per line.
  TIdHeaderList& ProxyAuthenticate() { return FProxyAuthenticate; }
  const TIdHeaderList& ProxyAuthenticate() const { return FProxyAuthenticate; }
  void SetProxyAuthenticate(const TIdHeaderList& value) { FProxyAuthenticate.Assign(value); }
  TIdHeaderList& WWWAuthenticate() { return FWWWAuthenticate; }
  const TIdHeaderList& WWWAuthenticate() const { return FWWWAuthenticate; }
  void SetWWWAuthenticate(const TIdHeaderList& value) { FWWWAuthenticate.Assign(value); }
  TIdHeaderList& MetaHTTPEquiv() { return FMetaHTTPEquiv; }
  const TIdHeaderList& MetaHTTPEquiv() const { return FMetaHTTPEquiv; }

 protected:
  IdString FAcceptRanges;
  IdString FLocation;
  IdString FServer;
  IdString FProxyConnection;
  TIdHeaderList FProxyAuthenticate{QuoteHTTP};
  TIdHeaderList FWWWAuthenticate{QuoteHTTP};
  TIdHeaderList FMetaHTTPEquiv{QuoteHTTP};
};

}  // namespace quolen
