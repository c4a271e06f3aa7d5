/*
 * Turns a received request into JSON text, either as a compact one-line record or as an indented
 * echo document. Header lines are first split into name and value pairs in the shape TRequestCopy
 * holds, and both writers read from such a copy. Bytes of the head are widened one by one into
 * characters, which cannot fail, while a body is tested as UTF-8 and falls back to base64. Body
 * test and form decoding share one character decoder, so they agree on what is valid. The strict
 * final dump relies on these conversions having been made. The functions keep no state of their
 * own between calls.
 */
#include "app/quolenjournal.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "app/quolenrequestlog.h"
#include "core/IdCoderMIME.h"
#include "protocols/IdText.h"

namespace quolen {

namespace {

using TJson = nlohmann::ordered_json;

enum class TUtf8Step { Whole, Invalid, Incomplete };

// The UTF-8 character that starts at bytes[at]: whole (length in length), invalid, or cut off by
// the end of bytes while every byte so far fits.
TUtf8Step Utf8Character(std::string_view bytes, std::size_t at, std::size_t& length) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) {
    length = 1;
    return TUtf8Step::Whole;
  }
  std::size_t need;
  // Only the second byte's range depends on the lead byte; low and high narrow it below, and later
  // bytes are held to 80 to BF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    // Continuation bytes standing alone (80 to BF), C0, C1 and F5 upwards can never start a
    // character.
    return TUtf8Step::Invalid;
  }
  for (std::size_t k = 1; k < need; ++k) {
    if (at + k >= bytes.size()) return TUtf8Step::Incomplete;
    const unsigned char next = byte(at + k);
    if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) return TUtf8Step::Invalid;
  }
  length = need;
  return TUtf8Step::Whole;
}

// Whether the bytes from at to the end are the start of one UTF-8 character.
bool IsCutCharacter(std::string_view bytes, std::size_t at) {
  std::size_t length = 0;
  // The size test must come first: a fully valid body gives at == bytes.size(), where there is no
  // lead byte to read.
  return at < bytes.size() && Utf8Character(bytes, at, length) == TUtf8Step::Incomplete;
}

std::string Base64(std::string_view bytes) {
  return ToUtf8(TIdEncoderMIME::EncodeBytes(TIdByteArray(bytes.begin(), bytes.end())));
}

// The body as text when it is valid UTF-8, else base64 with bodyEncoding. A body cut by a limit
// may end inside a character; it is then cut before that character and stays text.
void PutBody(TJson& json, std::string_view body, bool cut) {
  const std::size_t valid = ValidUtf8Length(body);
  // With cut set, the bytes 61 E2 82 have a valid length of 1 and the rest is an unfinished
  // character, so the body becomes "a". Without cut the same three bytes go out as base64. An
  // invalid byte elsewhere means base64 for the whole piece, even when it was cut.
  if (valid == body.size() || (cut && IsCutCharacter(body, valid))) {
    json["body"] = std::string(body.substr(0, valid));
  } else {
    json["body"] = Base64(body);
    json["bodyEncoding"] = "base64";
  }
}

// An array of two-element arrays rather than an object, so that order, repeated names and spelling
// survive. A line without a colon has null as its value, which keeps it apart from an empty value.
TJson HeadersList(const TRequestCopy& request) {
  TJson list = TJson::array();
  for (const auto& [name, value] : request.Headers)
    list.push_back(TJson::array(
        {HeadFieldText(name), value ? TJson(HeadFieldText(*value)) : TJson(nullptr)}));
  return list;
}

std::string Dump(const TJson& json, int indent) {
  // Strict: a string that is not UTF-8 would be a fault here, never something to pass on.
  return json.dump(indent, ' ', false, TJson::error_handler_t::strict);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Percent escapes and "+" for a blank decoded to bytes, then read as UTF-8 with U+FFFD for each
// byte that is not part of a valid character. A "%" without two hexadecimal digits stays.
std::string FormText(std::string_view text) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Decoding is a single pass, so a plus sign written as %2B comes out as "+" and is not turned
    // into a blank afterwards.
    if (text[i] == '+') {
      bytes += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
               HexValue(text[i + 2]) >= 0) {
      bytes += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      bytes += text[i];
    }
  }
  std::string result;
  for (std::size_t at = 0; at < bytes.size();) {
    std::size_t length = 0;
    if (Utf8Character(bytes, at, length) == TUtf8Step::Whole) {
      result.append(bytes, at, length);
      at += length;
    } else {
      // Moving on by one byte lets decoding recover at the next valid character: E2 82 41 gives
      // two U+FFFD and then "A".
      result += "\xEF\xBF\xBD";
      ++at;
    }
  }
  return result;
}

// "a=1&b=2&a=3" as {"a": ["1", "3"], "b": "2"}: a name given once has a text, a repeated one
// the list of its texts. Empty pieces are passed over.
TJson FormFields(std::string_view text) {
  TJson fields = TJson::object();
  while (!text.empty()) {
    // Pieces are split before they are decoded, so an escaped %26 or %3D stays part of a name or
    // value. "a" and "a=" both give an empty text, and "=x" is stored under the empty name.
    const std::size_t amp = text.find('&');
    const std::string_view piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (piece.empty()) continue;
    const std::size_t equals = piece.find('=');
    const std::string name = FormText(piece.substr(0, equals));
    const std::string value =
        equals == std::string_view::npos ? std::string() : FormText(piece.substr(equals + 1));
    auto found = fields.find(name);
    if (found == fields.end()) {
      fields[name] = value;
    } else if (found->is_array()) {
      found->push_back(value);
    } else {
      *found = TJson::array({*found, value});
    }
  }
  return fields;
}

// The value of the first header of that name, or nothing.
const std::string* FindHeader(const TRequestCopy& request, std::string_view name) {
  for (const auto& [headerName, value] : request.Headers)
    if (value && EqualsNoCase(headerName, name)) return &*value;
  return nullptr;
}

std::string PeerText(const TRequestCopy& request) {
  const std::string address = CompactAddress(request.Peer);
  // A colon in the address marks IPv6; the brackets keep its colons apart from the one before the
  // port.
  const std::string host =
      address.find(':') != std::string::npos ? "[" + address + "]" : address;
  return host + ":" + std::to_string(request.PeerPort);
}

}  // namespace

std::string HeadFieldText(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      text += c;
    } else {
      // Two bytes are enough for 80 to FF: E9 becomes C3 A9. The result is therefore valid UTF-8
      // for any input.
      text += static_cast<char>(0xC0 | (byte >> 6));
      text += static_cast<char>(0x80 | (byte & 0x3F));
    }
  }
  return text;
}

std::size_t ValidUtf8Length(std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t length = 0;
    if (Utf8Character(bytes, at, length) != TUtf8Step::Whole) break;
    at += length;
  }
  return at;
}

std::vector<std::pair<std::string, std::optional<std::string>>> HeaderPairs(
    const std::vector<std::string>& lines) {
  const auto trim = [](std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return std::string(text);
  };
  std::vector<std::pair<std::string, std::optional<std::string>>> pairs;
  for (const std::string& line : lines) {
    const bool continuation = !line.empty() && (line[0] == ' ' || line[0] == '\t');
    // With no header before it, a line that starts with a blank is handled as a header of its own,
    // and its name keeps that blank.
    if (continuation && !pairs.empty()) {
      std::optional<std::string>& value = pairs.back().second;
      const std::string more = trim(line);
      // Continuing a line that had no colon gives it a value, so it no longer counts as one
      // without.
      if (!value) value.emplace();
      if (!value->empty() && !more.empty()) *value += ' ';
      *value += more;
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos)
      pairs.emplace_back(line, std::nullopt);
    else
      pairs.emplace_back(line.substr(0, colon), trim(std::string_view(line).substr(colon + 1)));
  }
  return pairs;
}

std::string JournalLine(const TJournalEntry& entry, std::size_t bodyLimit) {
  const TRequestCopy& request = entry.Request;
  TJson json;
  json["time"] = UtcTimeText(entry.UnixMs);
  json["peer"] = PeerText(request);
  json["scheme"] = request.Scheme;
  json["method"] = HeadFieldText(request.Method);
  json["target"] = HeadFieldText(request.Target);
  json["version"] = HeadFieldText(request.Version);
  json["headers"] = HeadersList(request);
  const std::size_t kept = std::min(request.Body.size(), bodyLimit);
  // Compared with the full size, not with Body's, because Body may already hold only the first
  // bytes. With 10 of 25 bytes held and a limit of 100, kept is 10 and cut is true.
  const bool cut = static_cast<std::int64_t>(kept) < request.BodyBytes;
  PutBody(json, std::string_view(request.Body).substr(0, kept), cut);
  json["bodyBytes"] = request.BodyBytes;
  json["bodyTruncated"] = cut;
  json["status"] = entry.Status ? TJson(*entry.Status) : TJson(nullptr);
  json["replyBytes"] = entry.ReplyBytes;
  // Rounded to one decimal: 12.34 becomes 123.4, then 123, then 12.3.
  json["ms"] = std::round(entry.Ms * 10) / 10;
  if (!entry.Fault.empty()) json["fault"] = entry.Fault;
  if (entry.ClientGone) json["clientGone"] = true;
  // An indent of -1 puts everything on one line, and line breaks inside strings are escaped, so an
  // entry cannot spread over several lines.
  return Dump(json, -1);
}

std::string EchoJson(const TRequestCopy& request, std::string_view local) {
  const std::string_view target = request.Target;
  std::string url = HeadFieldText(target);
  // Only a target that is a path needs scheme and host in front; an absolute URL or "*" is kept as
  // received.
  if (!target.empty() && target[0] == '/') {
    const std::string* host = FindHeader(request, "Host");
    url = request.Scheme + "://" + (host != nullptr && !host->empty() ? HeadFieldText(*host)
                                                         : std::string(local)) +
          url;
  }
  const std::size_t question = target.find('?');
  const std::string_view query =
      question == std::string_view::npos ? std::string_view() : target.substr(question + 1);

  bool form = false;
  if (const std::string* type = FindHeader(request, "Content-Type")) {
    // Parameters such as "; charset=utf-8" are dropped before the comparison, as are blanks left
    // in front of the semicolon.
    std::string_view media = std::string_view(*type).substr(0, type->find(';'));
    while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
    form = EqualsNoCase(media, "application/x-www-form-urlencoded");
  }

  TJson headers = TJson::object();
  for (const auto& [name, value] : request.Headers) {
    const std::string key = HeadFieldText(name);
    const std::string text = value ? HeadFieldText(*value) : std::string();
    // Names are compared exactly here, so "Accept" and "accept" remain two entries, unlike in
    // FindHeader, which ignores case.
    auto found = headers.find(key);
    if (found == headers.end())
      headers[key] = text;
    else
      *found = found->get<std::string>() + ", " + text;
  }

  TJson json;
  json["method"] = HeadFieldText(request.Method);
  json["url"] = url;
  json["args"] = FormFields(query);
  json["form"] = form ? FormFields(request.Body) : TJson::object();
  json["headers"] = std::move(headers);
  // The body counts as complete, so an unfinished character at its end is invalid and leads to
  // base64.
  PutBody(json, request.Body, false);
  json["origin"] = HeadFieldText(CompactAddress(request.Peer));
  return Dump(json, 2) + "\n";
}

}  // namespace quolen
