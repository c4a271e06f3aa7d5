/*
 * Holds the server's side of one HTTP exchange: the parameters of a request, decoded on demand,
 * and a response that is filled in and then written to the connection. Request parameters are
 * noted as owed and worked out at the first read, from the form and query texts. A response goes
 * through one path: PrepareHeader settles status, length and raw lines, AppendHeader turns them
 * into bytes, and the write methods send those with the text, stream or file. The header can be
 * prepared once, so status, cookies and fields must be set before a write method is called.
 */
#include "http/IdHTTPRequestInfo.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <string>
#include <string_view>

#include "errors/IdException.h"
#include "errors/IdResourceStrings.h"
#include "http/IdCustomHTTPServer.h"
#include "net/io/IdIOHandlerSecure.h"
#include "protocols/IdDateTime.h"
#include "protocols/IdGlobalProtocols.h"
#include "protocols/IdTextEncoding.h"
#include "protocols/IdURI.h"

namespace quolen {

namespace {

// A line break inside a value would end its header line early and make the rest a line of its own.
// Both characters are taken out wherever they stand, so "a\r\nb" becomes "ab".
void StripLineBreaks(IdString& text) {
  std::erase_if(text, [](char16_t c) { return c == u'\r' || c == u'\n'; });
}

// Works on a copy, for text that must stay as its owner holds it, such as a cookie's.
IdString WithoutLineBreaks(IdString text) {
  StripLineBreaks(text);
  return text;
}

// The one-line body of a reply without content of its own.
IdString StatusBody(std::int32_t responseNo, const IdString& text) {
  return u"<HTML><BODY><B>" + IntToText(responseNo) + u" " + text + u"</B></BODY></HTML>";
}

// The two overloads let the templates below read packed narrow text and UTF-16 text through the
// same code.
char16_t Unit(char c) { return NarrowUnit(c); }
char16_t Unit(char16_t c) { return c; }

// One parameter: "+" read as a blank, then percent escapes decoded (UTF-8). A piece of ASCII
// without escapes decodes to itself, so it goes in as it stands, one byte a character.
template <class TView>
void AddDecodedParam(TView piece, std::string& scratch, TIdPackedStrings& params) {
  // One unit that is not ASCII, or one "%", sends the whole piece down the slower path. "a+b" is
  // plain and becomes "a b" directly; "a%20b" is not.
  const bool plain = std::all_of(piece.begin(), piece.end(), [](auto c) {
    return Unit(c) < 0x80 && Unit(c) != u'%';
  });
  if (plain) {
    // The scratch buffer belongs to the caller and is used again for the next piece, which saves
    // an allocation per parameter.
    scratch.resize(piece.size());
    for (std::size_t i = 0; i < piece.size(); ++i)
      scratch[i] = Unit(piece[i]) == u'+' ? ' ' : static_cast<char>(piece[i]);
    params.AddUnits(scratch);
    return;
  }
  IdString text(piece.size(), u'\0');
  // The plus signs are replaced before the escapes are decoded. The other way round, an escaped
  // plus, "%2B", would first turn into "+" and then wrongly into a blank.
  for (std::size_t i = 0; i < piece.size(); ++i)
    text[i] = Unit(piece[i]) == u'+' ? u' ' : Unit(piece[i]);
  params.Add(TIdURI::URLDecode(text));
}

// The parameters of a text, appended: one per piece up to the next "&" or the end, so that a
// trailing "&" adds nothing. With beforeMore the text is followed by "&" and more text, and
// the (empty) piece after its trailing "&" counts too.
template <class TView>
void AddDecodedParams(TView text, bool beforeMore, std::string& scratch,
                      TIdPackedStrings& params) {
  std::size_t position = 0;
  // "a=1&b=2&" has pieces at 0 and 4, and then the position is 8, the size: the loop stops, or
  // takes one empty piece if more text follows. Without a trailing "&" the last step lands one
  // past the size, so no empty piece is added either way.
  while (position < text.size() || (beforeMore && position == text.size())) {
    std::size_t end = text.find(static_cast<typename TView::value_type>('&'), position);
    if (end == TView::npos) end = text.size();
    AddDecodedParam(text.substr(position, end - position), scratch, params);
    position = end + 1;
  }
}

template <class TView>
std::size_t CountAmpersands(TView text) {
  return static_cast<std::size_t>(
      std::count(text.begin(), text.end(), static_cast<typename TView::value_type>('&')));
}

// Lines as TIdIOHandler::WriteLn writes them (the line and its CR LF through the encoding),
// appended to one array. The ASCII and 8-bit encodings convert unit by unit, so with them a
// line is taken piece by piece where it lies; any other encoding gets each line whole, as
// WriteLn gives it.
class THeadBytes {
 public:
  // Recognises the two simple encodings by comparing pointers with the shared objects, so another
  // object that does the same conversion takes the general path. The encoding and the array are
  // borrowed and must outlive this object.
  THeadBytes(IIdTextEncoding* encoding, TIdByteArray& bytes) : FEncoding(encoding), FBytes(bytes) {
    if (encoding == SharedEncoding(encASCII)) {
      FLimit = 0x7F;
    } else if (encoding == Get8BitEncoding()) {
      FLimit = 0xFF;
    }
  }

  void Line(std::initializer_list<std::u16string_view> parts) {
    if (FLimit != 0) {
      for (const std::u16string_view part : parts) Put(part);
      PutLineEnd();
      return;
    }
    // The parts are joined before encoding, so the encoding sees one whole line and not its
    // fragments.
    IdString line;
    for (const std::u16string_view part : parts) line.append(part);
    Encode(std::move(line));
  }

  void Line(const TIdPackedText& line) {
    if (FLimit != 0) {
      line.Visit([this](auto view) { Put(view); });
      PutLineEnd();
      return;
    }
    Encode(line.Text());
  }

 private:
  template <class TView>
  void Put(TView text) {
    for (const auto c : text) {
      const char16_t unit = Unit(c);
      // What the encoding writes for a unit it cannot hold.
      FBytes.push_back(unit > FLimit ? std::uint8_t{'?'} : static_cast<std::uint8_t>(unit));
    }
  }
  void PutLineEnd() {
    FBytes.push_back('\r');
    FBytes.push_back('\n');
  }
  void Encode(IdString line) {
    // The line end goes through the encoding too, because an encoding with wider units writes more
    // than one byte for it.
    line += u"\r\n";
    FEncoding->AppendBytes(line.data(), static_cast<int>(line.size()), FBytes);
  }

  IIdTextEncoding* FEncoding;
  TIdByteArray& FBytes;
  // The highest unit that is copied as a byte; 0 means that lines go through the encoding instead.
  char16_t FLimit = 0;
};

// The file's name without its directory.
IdString FileNamePart(const IdString& file) {
  // "docs/a.txt" gives "a.txt", and a name without a slash is returned whole. A backslash doesn't
  // count as a separator.
  const std::size_t slash = file.find_last_of(u'/');
  return slash == IdString::npos ? file : file.substr(slash + 1);
}

}  // namespace

// The index in the name table becomes the enumerator, so the table and the enumeration must keep
// the same order; a name put into just one of them would shift the commands after it.
THTTPCommandType DecodeCommandType(const IdString& command) {
  for (std::size_t i = 0; i < HTTPCommandNames.size(); ++i) {
    if (EqualsText(command, HTTPCommandNames[i])) return static_cast<THTTPCommandType>(i);
  }
  return hcUnknown;
}

// A number missing from this list still gets a text, the one for unknown codes; 416 is such a
// number. SetResponseNo relies on this to fill the status line.
IdString HTTPStatusText(std::int32_t responseNo) {
  switch (responseNo) {
    case 100: return RSHTTPContinue;
    case 200: return RSHTTPOK;
    case 201: return RSHTTPCreated;
    case 202: return RSHTTPAccepted;
    case 203: return RSHTTPNonAuthoritativeInformation;
    case 204: return RSHTTPNoContent;
    case 205: return RSHTTPResetContent;
    case 206: return RSHTTPPartialContent;
    case 301: return RSHTTPMovedPermanently;
    case 302: return RSHTTPMovedTemporarily;
    case 303: return RSHTTPSeeOther;
    case 304: return RSHTTPNotModified;
    case 305: return RSHTTPUseProxy;
    case 400: return RSHTTPBadRequest;
    case 401: return RSHTTPUnauthorized;
    case 403: return RSHTTPForbidden;
    case 404: return RSHTTPNotFound;
    case 405: return RSHTTPMethodNotAllowed;
    case 406: return RSHTTPNotAcceptable;
    case 407: return RSHTTPProxyAuthenticationRequired;
    case 408: return RSHTTPRequestTimeout;
    case 409: return RSHTTPConflict;
    case 410: return RSHTTPGone;
    case 411: return RSHTTPLengthRequired;
    case 412: return RSHTTPPreconditionFailed;
    case 413: return RSHTTPRequestEntityTooLong;
    case 414: return RSHTTPRequestURITooLong;
    case 415: return RSHTTPUnsupportedMediaType;
    case 417: return RSHTTPExpectationFailed;
    case 500: return RSHTTPInternalServerError;
    case 501: return RSHTTPNotImplemented;
    case 502: return RSHTTPBadGateway;
    case 503: return RSHTTPServiceUnavailable;
    case 504: return RSHTTPGatewayTimeout;
    case 505: return RSHTTPHTTPVersionNotSupported;
    default: return RSHTTPUnknownResponseCode;
  }
}

// ---------------------------------------------------------------------------------------------
// TIdHTTPRequestInfo

TIdHTTPRequestInfo::TIdHTTPRequestInfo() { FCookies.emplace(this); }

// The cookies were given a pointer to this object, so they go first, while the rest of it is still
// whole.
TIdHTTPRequestInfo::~TIdHTTPRequestInfo() {
  FCookies.reset();
  FPostStream.reset();
}

void TIdHTTPRequestInfo::DecodeParams(const IdString& value) {
  // Cancels a decode still owed. Otherwise the next call of Params would replace these parameters
  // with those of the form and query.
  FParamsOwed = psNone;
  FParams.Clear();
  std::string scratch;
  AddDecodedParams(std::u16string_view(value), false, scratch, FParams);
}

// Just notes the work; Params and UnparsedParams do it when first asked. With decode false, the
// parameters are left as they are and only the joined text is owed.
void TIdHTTPRequestInfo::DeferParams(bool form, bool decode) {
  FUnparsedParams.clear();
  FUnparsedParamsOwed = true;
  if (decode) FParamsOwed = form ? psFormAndQuery : psQuery;
}

// Pays the debt left by DeferParams, once. It is const but fills the parameter list, so a first
// read through a const request still changes the object.
void TIdHTTPRequestInfo::SettleParams() const {
  if (FParamsOwed == psNone) return;
  const bool withForm = FParamsOwed == psFormAndQuery && !FFormParams.IsEmpty();
  FParamsOwed = psNone;
  FParams.Clear();
  std::string scratch;
  const std::u16string_view query(FQueryParams);
  if (withForm) {
    // The parameters of the form and the query, as those of the two joined by "&".
    FFormParams.Visit([&](auto form) {
      // A text has at most one piece more than it has ampersands, hence the 2 for the two texts:
      // "a=1&b=2" and "c=3" reserve 1 + 0 + 2 = 3 places.
      FParams.Reserve(CountAmpersands(form) + CountAmpersands(query) + 2,
                      form.size() + query.size());
      // The form is followed by the query only if there is one, and that decides whether a
      // trailing "&" of the form yields an empty parameter.
      AddDecodedParams(form, !query.empty(), scratch, FParams);
    });
  }
  AddDecodedParams(query, false, scratch, FParams);
}

void TIdHTTPRequestInfo::SettleUnparsedParams() const {
  if (!FUnparsedParamsOwed) return;
  FUnparsedParamsOwed = false;
  IdString joined;
  joined.reserve(FFormParams.Length() + 1 + FQueryParams.size());
  FFormParams.Visit([&joined](auto form) {
    for (auto c : form) joined.push_back(Unit(c));
  });
  // The "&" goes in only between two texts that both hold something, so an empty form with the
  // query "b=2" gives "b=2" without a leading "&".
  if (!FQueryParams.empty()) {
    if (!joined.empty()) joined += u'&';
    joined += FQueryParams;
  }
  FUnparsedParams = std::move(joined);
}

// The debt is paid before the reference is handed out, so changes a caller makes to the list are
// not overwritten by a later decode.
TIdPackedStrings& TIdHTTPRequestInfo::Params() {
  SettleParams();
  return FParams;
}

const TIdPackedStrings& TIdHTTPRequestInfo::Params() const {
  SettleParams();
  return FParams;
}

const IdString& TIdHTTPRequestInfo::UnparsedParams() const {
  SettleUnparsedParams();
  return FUnparsedParams;
}

// Clears the debt as well, or the next read would put the joined form and query over the value set
// here.
void TIdHTTPRequestInfo::SetUnparsedParams(const IdString& value) {
  FUnparsedParamsOwed = false;
  FUnparsedParams = value;
}

const IdString& TIdHTTPRequestInfo::FormParams() const { return FFormParams.Widen(); }

// What is owed is worked out from the old form text first. Params and UnparsedParams therefore
// keep describing the request as it was when DeferParams was called, and don't follow this change.
void TIdHTTPRequestInfo::SetFormParams(const IdString& value) {
  SettleParams();
  SettleUnparsedParams();
  FFormParams = TIdPackedText(value);
}

void TIdHTTPRequestInfo::SetQueryParams(const IdString& value) {
  // Settled before the change for the same reason as in SetFormParams: the owed values belong to
  // the old query.
  SettleParams();
  SettleUnparsedParams();
  FQueryParams = value;
}

// ---------------------------------------------------------------------------------------------
// TIdHTTPResponseInfo

TIdHTTPResponseInfo::TIdHTTPResponseInfo(TIdTCPConnection* connection, TIdCustomHTTPServer* server)
    : FTCPConnection(connection), FResponseText(RSHTTPOK), FHTTPServer(server) {
  FCookies.emplace(this);
  // With folding off, each header stays on one line, and Content-Type can take the direct route in
  // the entity's build.
  FRawHeaders.SetFoldLines(false);
  TIdResponseHeaderInfo::Clear();
}

TIdHTTPResponseInfo::~TIdHTTPResponseInfo() {
  FCookies.reset();
  DropContentStream();
}

// Replaces the response text too, so a text of one's own must be set after the number. A 404 also
// asks for the connection to be closed, and choosing another number later doesn't undo that.
void TIdHTTPResponseInfo::SetResponseNo(std::int32_t value) {
  FResponseNo = value;
  FResponseText = HTTPStatusText(value);
  if (value == 404) SetCloseConnection(true);
}

// Keeps the flag and the Connection header in step; calling SetConnection alone would change just
// the header.
void TIdHTTPResponseInfo::SetCloseConnection(bool value) {
  FCloseConnection = value;
  SetConnection(value ? u"close" : u"keep-alive");
}

void TIdHTTPResponseInfo::SetContentStream(TIdStream* value) {
  // Setting the same stream again must do nothing, since dropping it first could delete the very
  // stream that is to be kept.
  if (value == FContentStream) return;
  DropContentStream();
  // The ownership flag is left as it stands, and it decides whether this stream is deleted when it
  // is dropped.
  FContentStream = value;
}

void TIdHTTPResponseInfo::SetContentStream(std::unique_ptr<TIdStream> value) {
  SetContentStream(value.get());
  value.release();
  // Set last: the old stream has to be dropped under the flag that applied to it, not under the
  // new one.
  FFreeContentStream = true;
}

void TIdHTTPResponseInfo::SetCookies(const TIdCookies& value) {
  // The clear below would otherwise empty the list that is about to be copied.
  if (&value == &*FCookies) return;
  FCookies->Clear();
  for (int i = 0; i < value.Count(); ++i) {
    const TIdNetscapeCookie* source = value.Items(i);
    TIdNetscapeCookie* copy;
    // The kind of cookie has to survive the copy, because AppendHeader chooses between Set-Cookie2
    // and Set-Cookie by it.
    if (dynamic_cast<const TIdCookieRFC2965*>(source) != nullptr)
      copy = FCookies->Add2();
    else
      copy = FCookies->Add();
    copy->Assign(*source);
  }
}

void TIdHTTPResponseInfo::DropContentStream() {
  TIdStream* stream = FContentStream;
  // The pointer is emptied before the delete, so the response doesn't refer to a stream that is
  // going away. A stream that isn't owned is merely forgotten.
  FContentStream = nullptr;
  if (FFreeContentStream) delete stream;
}

// Runs at the start of a build, so the fields themselves are changed and not just the lines made
// from them. The lists of custom lines are checked in their packed form first, and a line is
// widened and put back only if it holds a break.
void TIdHTTPResponseInfo::StripLineBreaksFromFields() {
  for (IdString* field :
       {&FCacheControl, &FConnection, &FContentDisposition, &FContentEncoding, &FContentLanguage,
        &FContentType, &FCharSet, &FContentVersion, &FETag, &FPragma, &FTransferEncoding,
        &FContentRangeUnits, &FAcceptRanges, &FLocation, &FServer, &FAuthRealm,
        &FResponseText}) {
    StripLineBreaks(*field);
  }
  for (int i = 0; i < FCustomHeaders.Count(); ++i) {
    const bool breaks =
        FCustomHeaders.PackedLines()[static_cast<std::size_t>(i)].Visit([](auto line) {
          return std::any_of(line.begin(), line.end(),
                             [](auto c) { return Unit(c) == u'\r' || Unit(c) == u'\n'; });
        });
    if (!breaks) continue;
    IdString line = FCustomHeaders.Strings(i);
    StripLineBreaks(line);
    FCustomHeaders.Put(i, line);
  }
}

void TIdHTTPResponseInfo::BuildRawHeaders() {
  StripLineBreaksFromFields();
  // The base build comes after the stripping, so that it sees the cleaned fields, and before the
  // lines below, because it empties the list.
  TIdResponseHeaderInfo::BuildRawHeaders();
  if (!ServerSoftware().empty()) FRawHeaders.SetHeaderValue(u"Server", ServerSoftware());
  if (!Location().empty()) FRawHeaders.SetHeaderValue(u"Location", Location());
  if (LastModified() > 0)
    FRawHeaders.SetHeaderValue(u"Last-Modified", FormatLocalAsHttpDate(LastModified()));
  if (!FAuthRealm.empty())
    FRawHeaders.SetHeaderValue(u"WWW-Authenticate", u"Basic realm=\"" + FAuthRealm + u"\"");
}

// Gives a handler that isn't null or raises EIdNotConnected, so the write methods use the result
// without a test.
TIdIOHandler* TIdHTTPResponseInfo::OutputHandler() const {
  TIdIOHandler* io = FTCPConnection != nullptr ? FTCPConnection->IOHandler() : nullptr;
  if (io == nullptr) EIdNotConnected::Toss(RSNotConnected);
  return io;
}

void TIdHTTPResponseInfo::PrepareHeader() {
  if (FHeaderHasBeenWritten) EIdHTTPHeaderAlreadyWritten::Toss(RSHTTPHeaderAlreadyWritten);
  // Set before the work, so a header that fails further on still counts as written and a second
  // attempt raises.
  FHeaderHasBeenWritten = true;

  // A realm turns the reply into a 401 whatever the number was. Content the caller supplied is
  // kept; without it a short body is made, and the length goes back to -1 so that it is counted
  // afresh from that body.
  if (!FAuthRealm.empty()) {
    SetResponseNo(401);
    if (FContentText.empty() && FContentStream == nullptr) {
      SetContentType(u"text/html; charset=utf-8");
      FContentText = StatusBody(FResponseNo, RSHTTPUnauthorized);
      SetContentLength(-1);
    }
  }

  // Fills in a length nobody has set. A length set earlier, as ServeFile does, is kept, and with
  // another transfer encoding such as "chunked" none is worked out, since the body is then framed
  // differently.
  if (ContentLength() == -1 &&
      (TransferEncoding().empty() || EqualsText(TransferEncoding(), u"identity"))) {
    // Text goes before the stream, the same order in which WriteContent picks what to send, so the
    // length matches the body.
    if (!FContentText.empty()) {
      std::unique_ptr<IIdTextEncoding> owner;
      // Counted in bytes, not characters: one "é" is one byte in ISO-8859-1 but two in UTF-8.
      SetContentLength(CharsetEncoding(CharSet(), owner)->GetByteCount(FContentText));
    } else if (FContentStream != nullptr) {
      SetContentLength(FContentStream->Size());
    } else {
      SetContentLength(0);
    }
  }

  BuildRawHeaders();
}

void TIdHTTPResponseInfo::AppendHeader(TIdIOHandler& io, TIdByteArray& bytes,
                                       std::size_t extra) const {
  IIdTextEncoding* encoding = io.DefStringEncoding();
  if (encoding == nullptr) encoding = SharedEncoding(encASCII);
  std::size_t size = 32 + FResponseText.size();
  for (const TIdPackedText& line : FRawHeaders.PackedLines()) size += line.Length() + 2;
  bytes.reserve(bytes.size() + size + extra);
  THeadBytes head(encoding, bytes);
  head.Line({u"HTTP/1.1 ", IntToText(FResponseNo), u" ", FResponseText});
  for (const TIdPackedText& line : FRawHeaders.PackedLines()) head.Line(line);
  for (int i = 0; i < FCookies->Count(); ++i) {
    const TIdNetscapeCookie* cookie = FCookies->Items(i);
    const bool rfc2965 = dynamic_cast<const TIdCookieRFC2965*>(cookie) != nullptr;
    // Cookies are not among the fields stripped during the build, so their breaks are removed
    // here, from a copy.
    head.Line(
        {rfc2965 ? u"Set-Cookie2: " : u"Set-Cookie: ", WithoutLineBreaks(cookie->CookieText())});
  }
  // The empty line that ends the head; what follows it is the body.
  head.Line({});
}

void TIdHTTPResponseInfo::WriteHeader() {
  PrepareHeader();
  TIdIOHandler* io = OutputHandler();
  TIdByteArray bytes;
  AppendHeader(*io, bytes);
  // One write of the whole block: into a write buffer that somebody else opened, or out at
  // once, as a buffer of its own, filled line by line and closed, would send it.
  io->Write(bytes);
}

// Sends head and text in a single write. It looks at ContentText and not at the stream, which is
// dropped at the end unsent.
void TIdHTTPResponseInfo::WriteHeaderAndText() {
  PrepareHeader();
  TIdIOHandler* io = OutputHandler();
  // The charset as the header left it (a realm's reply sets its own).
  std::unique_ptr<IIdTextEncoding> owner;
  IIdTextEncoding* encoding = CharsetEncoding(CharSet(), owner);
  TIdByteArray bytes;
  // Room for the text's bytes, whatever ContentLength says.
  AppendHeader(*io, bytes, static_cast<std::size_t>(encoding->GetByteCount(FContentText)));
  encoding->AppendBytes(FContentText.data(), static_cast<int>(FContentText.size()), bytes);
  io->Write(bytes);
  FContentText.clear();
  DropContentStream();
}

void TIdHTTPResponseInfo::WriteContent() {
  if (!FHeaderHasBeenWritten) {
    // Without content of its own the reply carries a line about its status; put it in place
    // first, so that the length in the header covers it.
    if (FContentText.empty() && FContentStream == nullptr && FAuthRealm.empty())
      FContentText = StatusBody(FResponseNo, FResponseText) + u"\r\n";
    WriteHeader();
  }
  TIdIOHandler* io = OutputHandler();
  std::unique_ptr<IIdTextEncoding> owner;
  IIdTextEncoding* encoding = CharsetEncoding(CharSet(), owner);
  if (!FContentText.empty()) {
    io->Write(FContentText, encoding);
  } else if (FContentStream != nullptr) {
    // The length in the header is the size of the whole stream, so sending starts at its beginning
    // wherever the position was left.
    FContentStream->SetPosition(0);
    io->Write(*FContentStream, 0);
  } else {
    io->WriteLn(StatusBody(FResponseNo, FResponseText), encoding);
  }
  FContentText.clear();
  DropContentStream();
}

// Sends nothing by itself; the reply leaves with the next write method.
void TIdHTTPResponseInfo::Redirect(const IdString& url) {
  SetResponseNo(302);
  SetLocation(url);
}

// Replaces the session cookie with an empty one, removing an existing one first so that two of
// that name don't go out. The cookies are written with the head, so this has to run before the
// header is written.
void TIdHTTPResponseInfo::CloseSession() {
  const int index = FCookies->GetCookieIndex(0, IdSessionIDCookieName);
  if (index >= 0) FCookies->Delete(index);
  TIdCookieRFC2109* cookie = FCookies->Add();
  cookie->SetCookieName(IdSessionIDCookieName);
  cookie->SetValue(IdString());
  // The response lets go of the session before ending it, so a second call finds none and doesn't
  // end it twice.
  const TIdHTTPSessionPtr session = std::move(FSession);
  if (session) session->End();
}

// Type, length and disposition must be settled before WriteHeader. The type is looked up from the
// file only when it is empty, and Clear leaves "text/html", so empty it first if the file should
// decide. The head goes out through the response's own connection and the file through the
// context's, so the two must be the same.
std::int64_t TIdHTTPResponseInfo::ServeFile(TIdContext* context, const IdString& file) {
  if (ContentType().empty() && FHTTPServer != nullptr)
    SetContentType(FHTTPServer->MIMETable()->GetFileMIMEType(file));
  SetContentLength(FileSizeOf(file));
  if (ContentDisposition().empty())
    SetContentDisposition(u"attachment; filename=\"" + FileNamePart(file) + u"\"");
  WriteHeader();
  TIdIOHandler* io = context != nullptr && context->Connection() != nullptr
                         ? context->Connection()->IOHandler()
                         : nullptr;
  if (io == nullptr) EIdNotConnected::Toss(RSNotConnected);
  // The kernel's file transfer would bypass a secure handler's encryption.
  return io->WriteFile(file, dynamic_cast<TIdIOHandlerSecure*>(io) == nullptr);
}

// Compares the date the client sent with the file's and answers 304 when they agree. In that case
// it returns 0 and has written nothing, so the caller still has to send the header.
std::int64_t TIdHTTPResponseInfo::SmartServeFile(TIdContext* context,
                                                 TIdHTTPRequestInfo* requestInfo,
                                                 const IdString& file) {
  const TDateTime fileTime = FileModifiedTime(file);
  const TDateTime askedTime =
      requestInfo != nullptr
          ? ParseInternetDate(requestInfo->RawHeaders().HeaderValue(u"If-Modified-Since"))
          : 0;
  // HTTP dates carry whole seconds while a file time may hold fractions, so a gap under two
  // seconds counts as equal: 10:00:00.7 against 10:00:00 gives 304. The gap is taken without its
  // sign, so a client date an hour later than the file's gets the file.
  if (askedTime != 0 && std::fabs(askedTime - fileTime) < 2.0 / 86400.0) {
    SetResponseNo(304);
    return 0;
  }
  // Puts the file's time into the Last-Modified header, which the client can send back as
  // If-Modified-Since next time.
  SetLastModified(fileTime);
  return ServeFile(context, file);
}

}  // namespace quolen
