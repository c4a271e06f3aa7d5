// Base64 text comes from clients in "Authorization: Basic" headers. Decoding garbage must not
// crash, read past the text or fail; it gives three bytes per whole group of four characters,
// less one or two for fill at the end. Bytes encoded and decoded again come back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/IdCoderMIME.h"

using namespace quolen;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  IdString text;
  text.reserve(size);
  for (std::size_t i = 0; i < size; ++i) text.push_back(static_cast<char16_t>(data[i]));

  TIdByteArray decoded;
  TIdDecoderMIME::DecodeBytes(text, decoded);
  std::size_t expected = size / 4 * 3;
  if (size >= 4) {
    const std::size_t last = size / 4 * 4 - 1;
    if (data[last] == '=') expected -= data[last - 1] == '=' ? 2 : 1;
  }
  if (decoded.size() != expected) std::abort();
  if (TIdDecoderMIME::DecodeString(text).size() != expected) std::abort();

  const TIdByteArray bytes(data, data + size);
  const IdString encoded = TIdEncoderMIME::EncodeBytes(bytes);
  if (encoded.size() != (size + 2) / 3 * 4) std::abort();
  TIdByteArray again;
  TIdDecoderMIME::DecodeBytes(encoded, again);
  if (again != bytes) std::abort();
  return 0;
}
