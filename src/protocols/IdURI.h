// Splitting URIs and request targets into their parts, putting them back together, and
// percent-encoding and decoding.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "protocols/IdAddressText.h"
#include "protocols/IdText.h"
#include "protocols/IdTextEncoding.h"

namespace quolen {

// The parts that GetFullURI writes only on request.
enum TIdURIOptionalFields : std::uint8_t { ofAuthInfo, ofBookmark };

class TIdURIOptionalFieldsSet {
 public:
  constexpr TIdURIOptionalFieldsSet() = default;
  constexpr TIdURIOptionalFieldsSet(std::initializer_list<TIdURIOptionalFields> fields) {
    for (const TIdURIOptionalFields field : fields) FBits |= 1u << field;
  }
  constexpr bool Contains(TIdURIOptionalFields field) const {
    return (FBits & (1u << field)) != 0;
  }

 private:
  unsigned FBits = 0;
};

// A URI ('http://user:pass@host:8080/dir/page.html?a=1#top') or a request target
// ('/dir/page.html?a=1') in parts. Parsing never raises: any text gives some split.
class TIdURI {
 public:
  // Parses the text when it is not empty.
  explicit TIdURI(const IdString& uri = IdString());

  // The URI rebuilt from the parts; an empty Protocol or Host raises EIdURIException.
  IdString GetFullURI(TIdURIOptionalFieldsSet optionalFields = {ofAuthInfo, ofBookmark}) const;
  // Path, Document, and "?" with Params when there are any.
  IdString GetPathAndParams() const;

  // Turns backslashes into slashes after the scheme (if any) and before the first "?" or "#".
  static void NormalizePath(IdString& path);
  // Decodes "%XX" and "%uXXXX" escapes into bytes and the bytes into text with the encoding
  // (none: UTF-8). A bad or cut-off escape is dropped; "+" stays "+". Never raises.
  static IdString URLDecode(const IdString& src, IIdTextEncoding* encoding = nullptr);
  // The text parsed as a URI, its path, document and parameters encoded, rebuilt without user
  // name, password and bookmark. Raises EIdURIException as GetFullURI does.
  static IdString URLEncode(const IdString& src, IIdTextEncoding* encoding = nullptr);
  // Percent-encode controls, blanks, non-ASCII and the characters unsafe in a path (or in a
  // query, where "+" is left alone) in the encoding's bytes (none: UTF-8).
  static IdString PathEncode(const IdString& src, IIdTextEncoding* encoding = nullptr);
  static IdString ParamsEncode(const IdString& src, IIdTextEncoding* encoding = nullptr);

  const IdString& Bookmark() const { return FBookmark; }
  void SetBookmark(const IdString& value) { FBookmark = value; }
  const IdString& Document() const { return FDocument; }
  void SetDocument(const IdString& value) { FDocument = value; }
  const IdString& Host() const { return FHost; }
  void SetHost(const IdString& value) { FHost = value; }
  const IdString& Password() const { return FPassword; }
  void SetPassword(const IdString& value) { FPassword = value; }
  const IdString& Path() const { return FPath; }
  void SetPath(const IdString& value) { FPath = value; }
  const IdString& Params() const { return FParams; }
  void SetParams(const IdString& value) { FParams = value; }
  const IdString& Port() const { return FPort; }
  void SetPort(const IdString& value) { FPort = value; }
  const IdString& Protocol() const { return FProtocol; }
  void SetProtocol(const IdString& value) { FProtocol = value; }
  const IdString& Username() const { return FUserName; }
  void SetUsername(const IdString& value) { FUserName = value; }
  TIdIPVersion IPVersion() const { return FIPVersion; }
  void SetIPVersion(TIdIPVersion value) { FIPVersion = value; }
  // Reading rebuilds the URI without user name, password and bookmark (and keeps the full form
  // as the last text); raises as GetFullURI does.
  IdString URI();
  // Writing parses the text into the parts.
  void SetURI(const IdString& value);

 private:
  IdString FDocument;
  IdString FProtocol;
  IdString FURI;
  IdString FPort;
  IdString FPath;
  IdString FHost;
  IdString FBookmark;
  IdString FUserName;
  IdString FPassword;
  IdString FParams;
  TIdIPVersion FIPVersion = Id_IPv4;
};

}  // namespace quolen
