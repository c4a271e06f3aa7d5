// Small text tools of the stubs: base64 both ways (strict when reading), percent-decoding of
// query and form values, lower case of UTF-8 text, and random identifiers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quolen {

// Standard base64 with padding; nothing for text that is not (blanks and line ends are skipped).
std::optional<std::string> StubBase64Decode(std::string_view text);
std::string StubBase64Encode(std::string_view bytes);

// "a=1&b=x+y" as decoded name and value pairs: percent escapes and "+" for a blank, in order; a
// piece without "=" has the value "".
std::vector<std::pair<std::string, std::string>> StubFormPairs(std::string_view text);

// ASCII letters and the letters of Latin-1 and Latin Extended-A in lower case; other text as
// it is.
std::string StubLowerCase(std::string_view text);

// Bytes read as ISO-8859-1, as UTF-8 text (a request head is read byte for byte).
std::string StubLatin1Text(std::string_view bytes);

// A new random version 4 UUID, in its 36 characters.
std::string StubRandomUuid();
// Whether text is a UUID in its 36 characters (hexadecimal digits of either case).
bool IsStubUuid(std::string_view text);

}  // namespace quolen
