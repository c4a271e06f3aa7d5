// "Set-Cookie" values as a server sends them: parsing them never raises (but for the conversion
// error of an RFC 2965 port), and each cookie writes back a text that reads as the same cookie
// name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "FuzzText.h"
#include "protocols/IdCookie.h"

using namespace quolen;

namespace {

void WriteBack(const TIdNetscapeCookie& cookie) {
  const IdString server = cookie.CookieText();
  (void)cookie.ClientCookie();
  if (const auto* rfc2109 = dynamic_cast<const TIdCookieRFC2109*>(&cookie)) (void)rfc2109->MaxAge();
  TIdCookieRFC2109 again;
  again.SetCookieText(server);
  if (!cookie.CookieName().empty() && again.CookieName() != cookie.CookieName()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  UseHalfHourZone();

  const IdString text = FuzzText(data, size);
  const std::vector<IdString> lines = FuzzLines(text);
  const TIdURI uri(u"http://www.example.com:8080/dir/page.html");

  TIdCookies cookies;
  cookies.AddServerCookies(lines, uri);
  if (static_cast<std::size_t>(cookies.Count()) > text.size() + 1) std::abort();
  for (int i = 0; i < cookies.Count(); ++i) {
    TIdNetscapeCookie* cookie = cookies.Items(i);
    WriteBack(*cookie);
    (void)cookie->IsRejected(uri);
    (void)cookie->IsAllowed(uri, false);
  }

  // Every server text of the input as each kind of cookie.
  for (const IdString& line : lines) {
    IdString header = line;
    IdString piece;
    while (!header.empty()) {
      if (!NextCookieText(header, piece, true)) continue;
      TIdNetscapeCookie netscape;
      netscape.SetCookieText(piece);
      WriteBack(netscape);
      TIdCookieRFC2965 rfc2965;
      try {
        rfc2965.SetCookieText(piece);
      } catch (const EConvertError&) {
        continue;
      }
      rfc2965.ResolveDefaults(uri);
      WriteBack(rfc2965);
      (void)rfc2965.IsRejected(uri);
    }
  }
  return 0;
}
