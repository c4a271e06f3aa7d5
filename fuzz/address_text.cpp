// Address texts come from Host headers and configuration: none of the parsers may crash or read
// past the text, and the normal form of an IPv6 text must stand for the same address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocols/IdGlobal.h"

using namespace quolen;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  IdString text;
  text.reserve(size);
  for (std::size_t i = 0; i < size; ++i) text.push_back(static_cast<char16_t>(data[i]));

  bool error = false;
  (void)ParseIPv4Number(text, error);
  (void)IsIPAddressText(text);
  (void)IsHostNameText(text);

  TIdIPv6Address address{};
  TryParseIPv6Words(text, address, error);
  const IdString normal = NormalIPv6Text(text);
  if (error != normal.empty()) std::abort();
  if (!error) {
    TIdIPv6Address again{};
    bool againError = false;
    TryParseIPv6Words(normal, again, againError);
    if (againError || again != address) std::abort();
  }
  return 0;
}
