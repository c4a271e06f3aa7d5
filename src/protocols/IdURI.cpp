#include "protocols/IdURI.h"

#include <algorithm>

#include "errors/IdException.h"
#include "errors/IdResourceStrings.h"
#include "protocols/IdBytes.h"

namespace quolen {

namespace {

bool IsSlash(char16_t c) { return c == u'/' || c == u'\\'; }

int HexDigitValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  return -1;
}

// The digits of an escape read as a hexadecimal number, as the integer reader reads "$" and
// the digits: blanks and controls after the digits are trimmed, anything else fails.
bool ReadEscapeDigits(const IdString& digits, std::uint32_t& value) {
  const IdString trimmed = TrimRight(digits);
  if (trimmed.empty()) return false;
  value = 0;
  for (const char16_t c : trimmed) {
    const int digit = HexDigitValue(c);
    if (digit < 0) return false;
    value = value * 16 + static_cast<std::uint32_t>(digit);
  }
  return true;
}

bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Percent-encodes every character that is a control, a blank, non-ASCII or in unsafe.
IdString EncodeUnsafe(const IdString& src, const IdString& unsafe, IIdTextEncoding* encoding) {
  if (src.empty()) return IdString();
  ResolveEncoding(encoding, encUTF8);
  IdString result;
  result.reserve(src.size());
  std::size_t i = 0;
  while (i < src.size()) {
    const char16_t c = src[i];
    if (c > 32 && c < 128 && unsafe.find(c) == IdString::npos) {
      result += c;
      ++i;
      continue;
    }
    // A surrogate pair is one character and gives the bytes of one code point.
    const std::size_t length =
        IsHighSurrogate(c) && i + 1 < src.size() && IsLowSurrogate(src[i + 1]) ? 2 : 1;
    // One character gives a few bytes; a stateful code page may give more, on the heap.
    const int count = encoding->GetByteCount(src.data() + i, static_cast<int>(length));
    std::uint8_t small[16];
    TIdByteArray large(count > 16 ? static_cast<std::size_t>(count) : 0);
    std::uint8_t* bytes = count > 16 ? large.data() : small;
    const int written = encoding->GetBytes(src.data() + i, static_cast<int>(length), bytes, count);
    static constexpr char16_t kHex[] = u"0123456789ABCDEF";
    for (int b = 0; b < written; ++b) {
      result += u'%';
      result += kHex[bytes[b] >> 4];
      result += kHex[bytes[b] & 0xF];
    }
    i += length;
  }
  return result;
}

}  // namespace

TIdURI::TIdURI(const IdString& uri) {
  if (!uri.empty()) SetURI(uri);
}

void TIdURI::NormalizePath(IdString& path) {
  std::size_t start = 0;
  const std::size_t colon = path.find(u':');
  if (colon != IdString::npos) {
    start = colon + 1;
    if (colon + 2 < path.size() && IsSlash(path[colon + 1]) && IsSlash(path[colon + 2])) {
      start = colon + 3;
    }
  }
  for (std::size_t i = start; i < path.size(); ++i) {
    if (path[i] == u'#' || path[i] == u'?') break;
    if (path[i] == u'\\') path[i] = u'/';
  }
}

void TIdURI::SetURI(const IdString& value) {
  FURI = value;
  NormalizePath(FURI);
  IdString w = FURI;
  FDocument.clear();
  FProtocol.clear();
  FPort.clear();
  FPath.clear();
  FHost.clear();
  FBookmark.clear();
  FUserName.clear();
  FPassword.clear();
  FParams.clear();
  FIPVersion = Id_IPv4;

  const std::size_t schemeEnd = w.find(u"://");
  if (schemeEnd == IdString::npos) {
    // A request target: path, document and parameters only.
    if (w.find(u'?') != IdString::npos) {
      const IdString before = CutToken(w, u"?");
      FParams = w;
      w = before;
    }
    if (const int slash = LastPos(u"/", w); slash > 0) {
      FPath = w.substr(0, static_cast<std::size_t>(slash));
      w.erase(0, static_cast<std::size_t>(slash));
    }
  } else {
    FProtocol = w.substr(0, schemeEnd);
    w.erase(0, schemeEnd + 3);
    if (w.find(u'?') != IdString::npos) {
      const IdString before = CutToken(w, u"?");
      FParams = w;
      w = before;
    }
    IdString authority = CutToken(w, u"/");
    if (authority.find(u'@') != IdString::npos) {
      IdString credentials = CutToken(authority, u"@");
      FUserName = CutToken(credentials, u":");
      FPassword = FUserName.empty() ? IdString() : credentials;
    }
    const std::size_t open = authority.find(u'[');
    const std::size_t close = authority.find(u']');
    if (open != IdString::npos && close != IdString::npos && open < close) {
      // A bracketed IPv6 address; the port follows the ":" after the "]".
      FHost = authority.substr(open + 1, close - open - 1);
      authority.erase(0, close + 1);
      CutToken(authority, u":");
      FIPVersion = Id_IPv6;
    } else {
      FHost = CutToken(authority, u":");
    }
    FPort = authority;
    if (const int slash = LastPos(u"/", w); slash > 0) {
      FPath = u"/" + w.substr(0, static_cast<std::size_t>(slash));
      w.erase(0, static_cast<std::size_t>(slash));
    } else {
      FPath = u"/";
    }
  }

  // A "#" after the "?" already went with the parameters.
  if (const std::size_t hash = w.find(u'#'); hash != IdString::npos) {
    FDocument = w.substr(0, hash);
    FBookmark = w.substr(hash + 1);
  } else {
    FDocument = w;
  }
}

IdString TIdURI::URI() {
  FURI = GetFullURI({ofAuthInfo, ofBookmark});
  return GetFullURI({});
}

IdString TIdURI::GetFullURI(TIdURIOptionalFieldsSet optionalFields) const {
  if (FProtocol.empty()) EIdURIException::Toss(RSURINoProto);
  if (FHost.empty()) EIdURIException::Toss(RSURINoHost);
  IdString result = FProtocol + u"://";
  if (optionalFields.Contains(ofAuthInfo) && !FUserName.empty()) {
    result += FUserName;
    if (!FPassword.empty()) result += u":" + FPassword;
    result += u"@";
  }
  // An IPv6 address goes back in brackets: bare, its colons would read as the port's.
  result += FIPVersion == Id_IPv6 ? u"[" + FHost + u"]" : FHost;
  if (!FPort.empty()) {
    const bool isDefaultPort = (EqualsText(FProtocol, u"HTTP") && FPort == u"80") ||
                               (EqualsText(FProtocol, u"HTTPS") && FPort == u"443") ||
                               (EqualsText(FProtocol, u"FTP") && FPort == u"21");
    if (!isDefaultPort) result += u":" + FPort;
  }
  result += GetPathAndParams();
  if (optionalFields.Contains(ofBookmark) && !FBookmark.empty()) result += u"#" + FBookmark;
  return result;
}

IdString TIdURI::GetPathAndParams() const {
  IdString result = FPath + FDocument;
  if (!FParams.empty()) result += u"?" + FParams;
  return result;
}

IdString TIdURI::URLDecode(const IdString& src, IIdTextEncoding* encoding) {
  ResolveEncoding(encoding, encUTF8);
  // ASCII without escapes is its own bytes, which UTF-8 and the 8-bit encoding read back as
  // the same text: a plain path costs no conversion.
  if ((encoding == SharedEncoding(encUTF8) || encoding == Get8BitEncoding()) &&
      std::all_of(src.begin(), src.end(), [](char16_t c) { return c < 0x80 && c != u'%'; }))
    return src;
  TIdByteArray bytes;
  bytes.reserve(src.size());
  const std::size_t length = src.size();
  std::size_t i = 0;
  while (i < length) {
    const char16_t c = src[i];
    if (c != u'%') {
      bytes.push_back(static_cast<std::uint8_t>(c & 0xFF));
      ++i;
      continue;
    }
    const bool isWide = i + 1 < length && (src[i + 1] == u'u' || src[i + 1] == u'U');
    // "%uXXXX" is one UTF-16 code unit, "%XX" one byte; a cut-off escape at the end of the
    // text gives nothing.
    const std::size_t digitsAt = isWide ? i + 2 : i + 1;
    const std::size_t digitCount = isWide ? 4 : 2;
    const std::size_t available = digitsAt < length ? std::min(digitCount, length - digitsAt) : 0;
    const IdString digits = src.substr(std::min(digitsAt, length), available);
    i = std::min(digitsAt + digitCount, length);
    std::uint32_t value = 0;
    if (available < digitCount || !ReadEscapeDigits(digits, value)) continue;
    if (isWide) {
      const auto unit = static_cast<char16_t>(value);
      AppendByteRange(bytes, encoding->GetBytes(&unit, 1));
    } else {
      bytes.push_back(static_cast<std::uint8_t>(value));
    }
  }
  return encoding->GetString(bytes);
}

IdString TIdURI::PathEncode(const IdString& src, IIdTextEncoding* encoding) {
  return EncodeUnsafe(src, u"*<>#%{}|^[]+\"\\`", encoding);
}

IdString TIdURI::ParamsEncode(const IdString& src, IIdTextEncoding* encoding) {
  return EncodeUnsafe(src, u"*<>#%{}|^[]\"\\`", encoding);
}

IdString TIdURI::URLEncode(const IdString& src, IIdTextEncoding* encoding) {
  TIdURI uri(src);
  uri.SetPath(PathEncode(uri.Path(), encoding));
  uri.SetDocument(PathEncode(uri.Document(), encoding));
  uri.SetParams(ParamsEncode(uri.Params(), encoding));
  return uri.URI();
}

}  // namespace quolen
