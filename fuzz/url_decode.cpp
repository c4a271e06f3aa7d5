// Query and form parameters are decoded with URLDecode: it must answer any text without fault,
// and whatever the encoders write must decode back to the text they were given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "FuzzText.h"
#include "errors/IdException.h"
#include "protocols/IdURI.h"

using namespace quolen;

namespace {

// A high surrogate directly followed by a low one is skipped as a pair; whatever else falls in
// D800 to DFFF counts as lone. So D83D DE00 gives false, while DE00 D83D gives true at its first
// unit.
bool HasLoneSurrogate(const IdString& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      return true;
    }
  }
  return false;
}

bool AllLatin1(const IdString& text) {
  for (const char16_t c : text) {
    if (c > 0xFF) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const IdString text = FuzzText(data, size);
  IIdTextEncoding* latin1 = Get8BitEncoding();

  const IdString decoded = TIdURI::URLDecode(text);
  // Decoding may keep or shrink the text but not lengthen it: the three units of "%41" become one.
  if (decoded.size() > text.size()) std::abort();
  (void)TIdURI::URLDecode(text, latin1);

  const IdString path = TIdURI::PathEncode(text);
  const IdString params = TIdURI::ParamsEncode(text);
  // The exact round trip is demanded only of well-formed UTF-16, since half a pair is no
  // character.
  if (!HasLoneSurrogate(text)) {
    if (TIdURI::URLDecode(path) != text || TIdURI::URLDecode(params) != text) std::abort();
  }
  // An 8-bit encoding has no byte for a unit above FF.
  if (AllLatin1(text)) {
    if (TIdURI::URLDecode(TIdURI::PathEncode(text, latin1), latin1) != text) std::abort();
    if (TIdURI::URLDecode(TIdURI::ParamsEncode(text, latin1), latin1) != text) std::abort();
  }

  // Refusing a text with EIdURIException is an accepted answer; another exception type would
  // escape and end the run.
  try {
    (void)TIdURI::URLEncode(text);
  } catch (const EIdURIException&) {
  }
  return 0;
}
