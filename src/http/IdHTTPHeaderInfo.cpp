/*
 * Carries HTTP headers between raw text lines and typed fields, in both directions. Parsing reads
 * the raw list name by name into the fields, where empty text, -1 and the date 0 stand for "none";
 * building empties the raw list and writes no line for a "none". The request and response models
 * run the entity's parse or build first and then handle their own names on the same list, so the
 * clearing at the start of a build can't wipe their lines. Range text passes through a list of
 * range objects that read and write one piece apiece.
 */
#include "http/IdHTTPHeaderInfo.h"

#include <stdexcept>

#include "protocols/IdDateTime.h"
#include "protocols/IdHeaderItems.h"

namespace quolen {

namespace {

constexpr const char16_t* kDefaultCharSet = u"ISO-8859-1";
constexpr const char16_t* kDefaultAccept = u"text/html, */*";
constexpr const char16_t* kDefaultUserAgent = u"Mozilla/3.0 (compatible; Quolen Library)";
constexpr const char16_t* kDefaultUnits = u"bytes";

// The last second the date writer can put into a four-digit year: 31 December 9999 23:59:59.
TDateTime LastWritableDate() {
  // A TDateTime counts days, so the time of day is a fraction: 86399 of 86400 seconds is 23:59:59.
  // One second more would be the first day of year 10000, which needs five digits.
  return static_cast<TDateTime>(DayNumberOfDate(9999, 12, 31)) + 86399.0 / 86400.0;
}

// "Expires: n" counts seconds from now. A count that would carry the date past the last
// writable one is held there: the value keeps its meaning (far in the future) and the model can
// still be written out.
TDateTime ExpiresAfterSeconds(std::int64_t seconds) {
  if (seconds < 0) return 0;
  const TDateTime now = Now();
  const TDateTime limit = LastWritableDate();
  const double days = static_cast<double>(seconds) / 86400.0;
  // The span still left is compared, not the sum, so a huge count is caught before a date is made
  // from it. The largest 64-bit count is about 1.07e14 days and ends up at the limit; a count of
  // 86400 is 1.0 day and goes on to the addition.
  if (days >= limit - now) return limit;
  return IncDateTime(now, days);
}

// Every value of the headers of that name, one per line of dest, which is emptied first.
void ExtractInto(const TIdHeaderList& source, const IdString& name, TIdHeaderList& dest) {
  std::vector<IdString> values;
  source.Extract(name, &values);
  dest.SetLines(values);
}

// Lets a build pass its fields one after another without testing them. An empty value leaves the
// list untouched, so it doesn't take out a line that is already there.
void SetWhenNotEmpty(TIdHeaderList& list, std::u16string_view name, std::u16string_view value) {
  if (!value.empty()) list.SetHeaderValue(name, value);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TIdEntityHeaderInfo

TIdEntityHeaderInfo::TIdEntityHeaderInfo() : FRawHeaders(QuoteHTTP), FCustomHeaders(QuoteHTTP) {
  FRawHeaders.SetFoldLength(1024);
  FCustomHeaders.SetFoldLength(78);
  // The class is named because a virtual call in a constructor reaches no further than this class
  // anyway. Subclass constructors run their own Clear afterwards, once their fields exist.
  TIdEntityHeaderInfo::Clear();
}

// The copy is dispatched on the source: its virtual AssignTo decides which fields travel, and
// looks at the target's type where that matters. Copying a model onto itself does nothing.
void TIdEntityHeaderInfo::Assign(const TIdEntityHeaderInfo& source) {
  if (&source != this) source.AssignTo(*this);
}

void TIdEntityHeaderInfo::AssignTo(TIdEntityHeaderInfo& dest) const {
  dest.FRawHeaders.Assign(FRawHeaders);
  dest.FCacheControl = FCacheControl;
  dest.FCharSet = FCharSet;
  dest.FContentDisposition = FContentDisposition;
  dest.FContentEncoding = FContentEncoding;
  dest.FContentLanguage = FContentLanguage;
  // Copied as they stand: through the setter a text type would pick up a charset of its own.
  dest.FContentType = FContentType;
  dest.FContentVersion = FContentVersion;
  // Goes through the setter so that the target's HasContentLength flag follows the number.
  dest.SetContentLength(FContentLength);
  dest.FContentRangeStart = FContentRangeStart;
  dest.FContentRangeEnd = FContentRangeEnd;
  dest.FContentRangeInstanceLength = FContentRangeInstanceLength;
  dest.FContentRangeUnits = FContentRangeUnits;
  dest.FDate = FDate;
  dest.FETag = FETag;
  dest.FExpires = FExpires;
  dest.FLastModified = FLastModified;
}

void TIdEntityHeaderInfo::SetContentLength(std::int64_t value) {
  FContentLength = value;
  // The flag is derived here, so code that wrote the length field directly would leave the two
  // disagreeing. A length of 0 counts as present.
  FHasContentLength = value >= 0;
}

// Splits the charset off the type: "text/html; charset=utf-8" leaves "text/html" here and "utf-8"
// in CharSet, while "image/png" leaves CharSet alone. A plain "text/html" puts the default charset
// over one set earlier, so call SetCharSet after this, not before.
void TIdEntityHeaderInfo::SetContentType(const IdString& value) {
  if (value.empty()) {
    FContentType.clear();
    FCharSet.clear();
    return;
  }
  if (value.find(u';') == IdString::npos) {
    // Without parameters the type is the value trimmed and there is no charset to take out;
    // the fields keep their storage.
    FContentType.assign(TrimmedView(value));
    if (IsMediaType(value, u"text")) FCharSet.assign(kDefaultCharSet);
    return;
  }
  IdString charSet;
  FContentType = TakeSubItem(value, u"charset", charSet, QuoteHTTP);
  if (charSet.empty() && IsMediaType(value, u"text")) charSet = kDefaultCharSet;
  if (!charSet.empty()) FCharSet = charSet;
}

// Resets the raw lines along with the fields, so lines that are still to be parsed must be filled
// in after this call. The length goes through its setter, which also drops the HasContentLength
// flag.
void TIdEntityHeaderInfo::Clear() {
  FCacheControl.clear();
  FCharSet.clear();
  FConnection.clear();
  FContentVersion.clear();
  FContentDisposition.clear();
  FContentEncoding.clear();
  FContentLanguage.clear();
  FContentType.clear();
  FContentRangeUnits.clear();
  FETag.clear();
  SetContentLength(-1);
  FContentRangeStart = -1;
  FContentRangeEnd = -1;
  FContentRangeInstanceLength = -1;
  FDate = 0;
  FLastModified = 0;
  FExpires = 0;
  FRawHeaders.Clear();
}

void TIdEntityHeaderInfo::ParseRawHeaders() {
  const TIdHeaderList& raw = FRawHeaders;
  raw.ReadHeaderValue(u"Cache-control", FCacheControl);
  raw.ReadHeaderValue(u"Connection", FConnection);
  raw.ReadHeaderValue(u"Content-Version", FContentVersion);
  raw.ReadHeaderValue(u"Content-Disposition", FContentDisposition);
  raw.ReadHeaderValue(u"Content-Encoding", FContentEncoding);
  raw.ReadHeaderValue(u"Content-Language", FContentLanguage);
  // The setter separates type and charset. A message without this header passes empty text, which
  // empties both and so also replaces the defaults a response starts with.
  SetContentType(raw.HeaderValue(u"Content-Type"));
  SetContentLength(ParseInt64Def(raw.HeaderValue(u"Content-Length"), -1));

  // "bytes 0-499/1234", "bytes */1234"; "*" and anything else unreadable give -1.
  FContentRangeStart = -1;
  FContentRangeEnd = -1;
  FContentRangeInstanceLength = -1;
  // The four range fields are reset before the header is looked at, so a model parsed a second
  // time doesn't keep the range of the earlier message.
  FContentRangeUnits.clear();
  IdString contentRange = raw.HeaderValue(u"Content-Range");
  if (!contentRange.empty()) {
    // Cut from left to right, with each cut shortening what remains: "bytes 0-499/1234" gives the
    // units "bytes", then the range "0-499" and the length "1234". The last cut takes "0" off the
    // range, so what is left in it, "499", is the end.
    FContentRangeUnits = CutToken(contentRange, u" ");
    IdString range = CutToken(contentRange, u"/");
    const IdString length = CutToken(contentRange, u" ");
    const IdString start = CutToken(range, u"-");
    FContentRangeStart = ParseInt64Def(start, -1);
    FContentRangeEnd = ParseInt64Def(range, -1);
    FContentRangeInstanceLength = ParseInt64Def(length, -1);
  }

  const IdString date = raw.HeaderValue(u"Date");
  // A message without a Date counts as dated at the moment of parsing, so after a parse the field
  // isn't "none" merely because the header was absent.
  FDate = date.empty() ? Now() : ParseInternetDate(date);
  FLastModified = ParseInternetDate(raw.HeaderValue(u"Last-Modified"));

  // A number of seconds from now, or a date; an unreadable date has already expired.
  const IdString expires = raw.HeaderValue(u"Expires");
  std::int64_t seconds = 0;
  // The number is tried first, since plain digits are not a date: "3600" becomes one hour from
  // now.
  if (TryParseInt64(expires, seconds)) {
    FExpires = ExpiresAfterSeconds(seconds);
  } else {
    try {
      FExpires = ParseInternetDate(expires);
    } catch (const Exception&) {
      // One second in the past. The value 0 would not do here, because it means that there is no
      // expiry date and the header would be left out of a build.
      FExpires = IncDateTime(Now(), -1.0 / 86400.0);
    }
  }

  raw.ReadHeaderValue(u"ETag", FETag);
  raw.ReadHeaderValue(u"Pragma", FPragma);
  raw.ReadHeaderValue(u"Transfer-Encoding", FTransferEncoding);
}

// Subclass versions call this first, because it empties the raw list and a line added before it
// would be lost. Content-Range and Last-Modified are not written here; the response classes add
// them.
void TIdEntityHeaderInfo::BuildRawHeaders() {
  TIdHeaderList& raw = FRawHeaders;
  raw.Clear();
  // Room for the lines a reply usually has, so that the list does not grow line by line.
  raw.PackedLines().reserve(8);
  SetWhenNotEmpty(raw, u"Connection", FConnection);
  SetWhenNotEmpty(raw, u"Content-Version", FContentVersion);
  SetWhenNotEmpty(raw, u"Content-Disposition", FContentDisposition);
  SetWhenNotEmpty(raw, u"Content-Encoding", FContentEncoding);
  SetWhenNotEmpty(raw, u"Content-Language", FContentLanguage);
  // The charset travels as a parameter of Content-Type, so with an empty type a CharSet that is
  // set doesn't reach the raw lines.
  if (!FContentType.empty()) {
    if (!raw.FoldLines() && raw.QuoteType() == QuoteHTTP && raw.NameValueSeparator() == u": ") {
      // The value the two steps below leave, made at once: an unfolded line with the usual
      // separator reads back as the type trimmed, and the charset parameter is set in that.
      IdString oldValue;
      raw.SetHeaderValue(u"Content-Type", SetSubItem(TrimmedView(FContentType), u"charset",
                                                     FCharSet, QuoteHTTP, oldValue));
    } else {
      // With folding or another separator or quoting, the list does the work itself: the line is
      // written first, and the charset is then set in the line as it reads back.
      raw.SetHeaderValue(u"Content-Type", FContentType);
      raw.SetHeaderParam(u"Content-Type", u"charset", FCharSet);
    }
  }
  // A length of 0 is written, since it announces an empty body; a negative one gives no line,
  // which leaves the length unannounced.
  if (FContentLength >= 0) raw.SetHeaderValue(u"Content-Length", IntToText(FContentLength));
  SetWhenNotEmpty(raw, u"Cache-control", FCacheControl);
  if (FDate > 0) raw.SetHeaderValue(u"Date", FormatLocalAsHttpDate(FDate));
  SetWhenNotEmpty(raw, u"ETag", FETag);
  if (FExpires > 0) raw.SetHeaderValue(u"Expires", FormatLocalAsHttpDate(FExpires));
  SetWhenNotEmpty(raw, u"Pragma", FPragma);
  SetWhenNotEmpty(raw, u"Transfer-Encoding", FTransferEncoding);
  // The custom lines go in as they stand, even under a name that is already present.
  if (FCustomHeaders.Count() > 0) raw.SetText(raw.Text() + FCustomHeaders.Text());
}

// ---------------------------------------------------------------------------------------------
// TIdEntityRange

IdString TIdEntityRange::Text() const {
  // Positions win over a suffix length. SetText fills just one of the two forms, but the setters
  // can leave both in place. The tests accept 0, so start 0 with end 0 gives "0-0", the first
  // byte.
  if (FStartPos >= 0 || FEndPos >= 0) {
    if (FEndPos >= 0) return IntToText(FStartPos) + u"-" + IntToText(FEndPos);
    return IntToText(FStartPos) + u"-";
  }
  if (FSuffixLength >= 0) return u"-" + IntToText(FSuffixLength);
  return IdString();
}

// The cut at "-" tells the forms apart. "0-499" gives start 0 and end 499; "500-" leaves the
// number empty, so the end is -1; "-200" has nothing before the dash, so 200 becomes the suffix
// length. The form not used is set back to -1, so no old number survives.
void TIdEntityRange::SetText(const IdString& value) {
  IdString rest = Trim(value);
  if (rest.empty()) {
    FStartPos = -1;
    FEndPos = -1;
    FSuffixLength = -1;
    return;
  }
  const IdString start = CutToken(rest, u"-");
  const IdString number = CutToken(rest, u" ");
  if (!start.empty()) {
    FStartPos = ParseIntOrDefault(start, -1);
    FEndPos = ParseIntOrDefault(number, -1);
    FSuffixLength = -1;
  } else {
    FStartPos = -1;
    FEndPos = -1;
    FSuffixLength = ParseIntOrDefault(number, -1);
  }
}

// ---------------------------------------------------------------------------------------------
// TIdEntityRanges

TIdEntityRange& TIdEntityRanges::Items(int index) {
  // The index is checked while it is still signed: converted to size_t, a negative one would
  // become a huge number, and the vector's operator[] does no check of its own.
  if (index < 0 || index >= Count()) throw std::out_of_range("range index out of bounds");
  return *FItems[static_cast<std::size_t>(index)];
}

const TIdEntityRange& TIdEntityRanges::Items(int index) const {
  if (index < 0 || index >= Count()) throw std::out_of_range("range index out of bounds");
  return *FItems[static_cast<std::size_t>(index)];
}

TIdEntityRange& TIdEntityRanges::Add() {
  FItems.push_back(std::make_unique<TIdEntityRange>());
  return *FItems.back();
}

// Destroys the range, so references to it end here. The ranges behind it move down one index, but
// references to them stay good because the objects themselves don't move.
void TIdEntityRanges::Delete(int index) {
  if (index < 0 || index >= Count()) throw std::out_of_range("range index out of bounds");
  FItems.erase(FItems.begin() + index);
}

void TIdEntityRanges::Assign(const TIdEntityRanges& source) {
  // Without this test the clear below would empty the source before it was read.
  if (&source == this) return;
  BeginUpdate();
  FUnits = source.FUnits;
  FItems.clear();
  // New objects are made, so the two lists share no range and a later change to one doesn't show
  // in the other.
  for (const auto& item : source.FItems) FItems.push_back(std::make_unique<TIdEntityRange>(*item));
  EndUpdate();
}

// Ranges without numbers are skipped together with their comma: "0-99", an empty range and "200-"
// give "bytes=0-99,200-". When nothing remains the units are left out too, so the request build
// writes no Range header.
IdString TIdEntityRanges::Text() const {
  IdString ranges;
  for (const auto& item : FItems) {
    const IdString text = item->Text();
    if (text.empty()) continue;
    if (!ranges.empty()) ranges += u',';
    ranges += text;
  }
  if (ranges.empty()) return ranges;
  return FUnits + u"=" + ranges;
}

// "bytes=0-99,200-" gives the units "bytes" and two ranges. Empty text leaves the default units
// and no range with a number, which is how the request's Clear resets the header.
void TIdEntityRanges::SetText(const IdString& value) {
  IdString rest = Trim(value);
  BeginUpdate();
  FItems.clear();
  SetUnits(CutToken(rest, u"="));
  std::vector<TIdSplitItem> items;
  SplitOnDelimiter(rest, items, u",");
  for (const TIdSplitItem& item : items) Add().SetText(item.Text);
  EndUpdate();
}

void TIdEntityRanges::SetUnits(const IdString& value) {
  FUnits = Trim(value);
  if (FUnits.empty()) FUnits = kDefaultUnits;
}

// ---------------------------------------------------------------------------------------------
// TIdRequestHeaderInfo

TIdRequestHeaderInfo::TIdRequestHeaderInfo() { TIdRequestHeaderInfo::Clear(); }

TIdRequestHeaderInfo::~TIdRequestHeaderInfo() = default;

// The user name, the password and the Basic switch are copied, but the Authentication object stays
// with the source, which owns it.
void TIdRequestHeaderInfo::AssignTo(TIdEntityHeaderInfo& dest) const {
  TIdEntityHeaderInfo::AssignTo(dest);
  auto* request = dynamic_cast<TIdRequestHeaderInfo*>(&dest);
  if (request == nullptr) return;
  request->FAccept = FAccept;
  request->FAcceptCharSet = FAcceptCharSet;
  request->FAcceptEncoding = FAcceptEncoding;
  request->FAcceptLanguage = FAcceptLanguage;
  request->FFrom = FFrom;
  request->FUserName = FUserName;
  request->FPassword = FPassword;
  request->FReferer = FReferer;
  request->FUserAgent = FUserAgent;
  request->FBasicByDefault = FBasicByDefault;
  request->FRanges.Assign(FRanges);
  request->FMethodOverride = FMethodOverride;
}

// The Authentication object, the user name and the password are kept; just the switch for Basic
// credentials is turned off.
void TIdRequestHeaderInfo::Clear() {
  FAccept = kDefaultAccept;
  FAcceptCharSet.clear();
  FUserAgent = kDefaultUserAgent;
  FBasicByDefault = false;
  SetRange(IdString());
  FMethodOverride.clear();
  TIdEntityHeaderInfo::Clear();
}

void TIdRequestHeaderInfo::ParseRawHeaders() {
  TIdEntityHeaderInfo::ParseRawHeaders();
  const TIdHeaderList& raw = FRawHeaders;
  raw.ReadHeaderValue(u"Accept", FAccept);
  raw.ReadHeaderValue(u"Accept-Charset", FAcceptCharSet);
  raw.ReadHeaderValue(u"Accept-Encoding", FAcceptEncoding);
  raw.ReadHeaderValue(u"Accept-Language", FAcceptLanguage);
  raw.ReadHeaderValue(u"Host", FHost);
  raw.ReadHeaderValue(u"From", FFrom);
  raw.ReadHeaderValue(u"Referer", FReferer);
  raw.ReadHeaderValue(u"User-Agent", FUserAgent);
  // The header passes through the range list, so Range gives back the text rebuilt from the
  // numbers, not the text received.
  SetRange(raw.HeaderValue(u"Range"));
  raw.ReadHeaderValue(u"X-HTTP-Method-Override", FMethodOverride);
}

void TIdRequestHeaderInfo::BuildRawHeaders() {
  // Has to come first, since it empties the list. The custom lines are therefore already in place
  // when the request's own headers are set.
  TIdEntityHeaderInfo::BuildRawHeaders();
  TIdHeaderList& raw = FRawHeaders;
  SetWhenNotEmpty(raw, u"Proxy-Connection", FProxyConnection);
  SetWhenNotEmpty(raw, u"Host", FHost);
  SetWhenNotEmpty(raw, u"Accept", FAccept);
  SetWhenNotEmpty(raw, u"Accept-Charset", FAcceptCharSet);
  SetWhenNotEmpty(raw, u"Accept-Encoding", FAcceptEncoding);
  SetWhenNotEmpty(raw, u"Accept-Language", FAcceptLanguage);
  SetWhenNotEmpty(raw, u"From", FFrom);
  SetWhenNotEmpty(raw, u"Referer", FReferer);
  SetWhenNotEmpty(raw, u"User-Agent", FUserAgent);
  SetWhenNotEmpty(raw, u"Range", FRanges.Text());
  // In a request the LastModified field is the date of the copy the client holds, and asks for the
  // content if it has changed since.
  if (FLastModified > 0) {
    raw.SetHeaderValue(u"If-Modified-Since", FormatLocalAsHttpDate(FLastModified));
  }
  // An Authentication object that is present decides alone, and empty text from it means no
  // header. Without one, the Basic switch makes an object from the user name and password; the
  // model keeps it, so the next build comes through this first branch.
  if (FAuthentication) {
    SetWhenNotEmpty(raw, u"Authorization", FAuthentication->Authentication());
  } else if (FBasicByDefault) {
    FAuthentication = std::make_unique<TIdBasicAuthentication>();
    FAuthentication->SetUsername(FUserName);
    FAuthentication->SetPassword(FPassword);
    SetWhenNotEmpty(raw, u"Authorization", FAuthentication->Authentication());
  }
  SetWhenNotEmpty(raw, u"X-HTTP-Method-Override", FMethodOverride);
}

// ---------------------------------------------------------------------------------------------
// TIdResponseHeaderInfo

TIdResponseHeaderInfo::TIdResponseHeaderInfo() { TIdResponseHeaderInfo::Clear(); }

// The entity's Clear must run before the defaults are set, because it empties the type and the
// charset. Proxy-Connection and the MetaHTTPEquiv lines keep their contents.
void TIdResponseHeaderInfo::Clear() {
  TIdEntityHeaderInfo::Clear();
  // Made once: every response is cleared twice as it is made.
  static const IdString kDefaultContentType(u"text/html");
  SetContentType(kDefaultContentType);
  FCharSet = kDefaultCharSet;
  FLocation.clear();
  FServer.clear();
  FAcceptRanges.clear();
  FProxyAuthenticate.Clear();
  FWWWAuthenticate.Clear();
}

void TIdResponseHeaderInfo::ParseRawHeaders() {
  TIdEntityHeaderInfo::ParseRawHeaders();
  const TIdHeaderList& raw = FRawHeaders;
  raw.ReadHeaderValue(u"Location", FLocation);
  raw.ReadHeaderValue(u"Server", FServer);
  raw.ReadHeaderValue(u"Proxy-Connection", FProxyConnection);
  // A server may offer several schemes, one header line apiece, so these two names are collected
  // as lists and not as a single value.
  ExtractInto(raw, u"WWW-Authenticate", FWWWAuthenticate);
  ExtractInto(raw, u"Proxy-Authenticate", FProxyAuthenticate);
  raw.ReadHeaderValue(u"Accept-Ranges", FAcceptRanges);
}

void TIdResponseHeaderInfo::BuildRawHeaders() {
  TIdEntityHeaderInfo::BuildRawHeaders();
  if (HasContentRange() || HasContentRangeInstance()) {
    IdString value = FContentRangeUnits.empty() ? IdString(kDefaultUnits) : FContentRangeUnits;
    value += u' ';
    if (HasContentRange()) {
      value += IntToText(FContentRangeStart) + u"-" + IntToText(FContentRangeEnd);
    } else {
      value += u'*';
    }
    value += u'/';
    value += HasContentRangeInstance() ? IntToText(FContentRangeInstanceLength) : IdString(u"*");
    FRawHeaders.SetHeaderValue(u"Content-Range", value);
  }
  SetWhenNotEmpty(FRawHeaders, u"Accept-Ranges", FAcceptRanges);
}

}  // namespace quolen
