// "Cookie" and "Cookie2" lines come straight from clients: reading them may raise only the
// conversion error of a bad "$Version" or port, the collection must stay consistent whatever was
// read, and every cookie read must write its texts back without fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "FuzzText.h"
#include "protocols/IdCookie.h"

using namespace quolen;

namespace {

void Check(TIdCookies& cookies, std::size_t inputSize) {
  const int count = cookies.Count();
  // A cookie needs at least one character of its own.
  if (static_cast<std::size_t>(count) > inputSize + 1) std::abort();
  TIdCookieList& list = cookies.LockCookieList(caRead);
  if (list.Count() > count) std::abort();
  for (int i = 0; i < list.Count(); ++i) {
    TIdNetscapeCookie* cookie = list.Cookies(i);
    if (cookie->Collection() != &cookies) std::abort();
    if (list.IndexOfName(cookie->CookieName()) != i) std::abort();
    // Each look-up scans the list: a few keep the run fast.
    if (i >= 64) continue;
    const int at = cookies.GetCookieIndex(0, cookie->CookieName());
    if (at < 0 || cookies.Items(at)->Collection() != &cookies) std::abort();
  }
  cookies.UnlockCookieList(caRead);
  for (int i = 0; i < count; ++i) {
    TIdNetscapeCookie* cookie = cookies.Items(i);
    (void)cookie->CookieText();
    const IdString client = cookie->ClientCookie();
    (void)cookie->Expires();
    // What a cookie writes as a client reads again without any error but a bad port.
    TIdCookieRFC2965 again;
    try {
      again.SetClientCookie(client);
    } catch (const EConvertError&) {
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const IdString text = FuzzText(data, size);
  const std::vector<IdString> lines = FuzzLines(text);

  // Taking texts off a header always makes progress, and the pieces are no longer than it.
  for (const bool serverMode : {false, true}) {
    IdString header = text;
    IdString cookie;
    while (!header.empty()) {
      const std::size_t before = header.size();
      const bool found = NextCookieText(header, cookie, serverMode);
      if (header.size() >= before || found == cookie.empty() || cookie.size() > before) {
        std::abort();
      }
      std::vector<IdString> attributes;
      SplitCookieAttributes(cookie, attributes);
      if (attributes.size() > cookie.size()) std::abort();
    }
  }

  TIdCookies cookies;
  try {
    cookies.AddClientCookies(lines);
  } catch (const EConvertError&) {
  }
  Check(cookies, text.size());

  TIdCookies cookies2;
  try {
    cookies2.AddClientCookies2(lines);
  } catch (const EConvertError&) {
  }
  Check(cookies2, text.size());

  // Copies keep the index consistent too.
  TIdCookies copy;
  copy.AddCookies(&cookies);
  copy.Assign(&cookies2);
  Check(copy, text.size());
  return 0;
}
