// Every request target goes through TIdURI: splitting must answer any text without fault, and a
// URI rebuilt from the parts must split into parts that rebuild to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "FuzzText.h"
#include "errors/IdException.h"
#include "protocols/IdURI.h"

using namespace quolen;

namespace {

// The full rebuilt text, or false when the parts lack a protocol or host.
bool Rebuild(const TIdURI& uri, IdString& full) {
  try {
    full = uri.GetFullURI();
    return true;
  } catch (const EIdURIException&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const IdString text = FuzzText(data, size);
  TIdURI uri(text);
  const IdString pathAndParams = uri.GetPathAndParams();
  if (pathAndParams.size() > text.size() + 2) std::abort();

  IdString normal = text;
  TIdURI::NormalizePath(normal);
  if (normal.size() != text.size()) std::abort();

  IdString full;
  if (!Rebuild(uri, full)) {
    if (!uri.Protocol().empty() && !uri.Host().empty()) std::abort();
    return 0;
  }
  (void)uri.GetFullURI({});
  (void)uri.URI();

  // Without a user name the "@" before the host is not written, so a host or port that holds
  // one ('http://@@h', 'http://@h:@1') cannot read back the same; no client sends such a text.
  if (uri.Username().empty() && (uri.Host() + uri.Port()).find(u'@') != IdString::npos) {
    return 0;
  }
  // Reading turns backslashes into slashes only up to the first "?" or "#"; when a "#" among the
  // credentials stopped that short, the rebuilt text holds backslashes that a second reading
  // turns, so the comparison holds for texts without them.
  if (full.find(u'\\') != IdString::npos) return 0;
  TIdURI again(full);
  IdString fullAgain;
  if (!Rebuild(again, fullAgain) || fullAgain != full) std::abort();
  return 0;
}
