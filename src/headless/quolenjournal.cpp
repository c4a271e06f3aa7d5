#include "headless/quolenjournal.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <nlohmann/json.hpp>

#include "core/IdCoderMIME.h"
#include "headless/quolenrequestlog.h"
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
  return at < bytes.size() && Utf8Character(bytes, at, length) == TUtf8Step::Incomplete;
}

std::string Base64(std::string_view bytes) {
  return ToUtf8(TIdEncoderMIME::EncodeBytes(TIdByteArray(bytes.begin(), bytes.end())));
}

// The body as text when it is valid UTF-8, else base64 with bodyEncoding. A body cut by a limit
// may end inside a character; it is then cut before that character and stays text.
void PutBody(TJson& json, std::string_view body, bool cut) {
  const std::size_t valid = ValidUtf8Length(body);
  if (valid == body.size() || (cut && IsCutCharacter(body, valid))) {
    json["body"] = std::string(body.substr(0, valid));
  } else {
    json["body"] = Base64(body);
    json["bodyEncoding"] = "base64";
  }
}

TJson HeadersList(const TRequestRecord& request) {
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

// Appends the byte that the form text stands for at i ("+" a blank, "%XX" its byte, a "%"
// without two hexadecimal digits itself); gives where the next one begins.
std::size_t AppendFormByte(std::string_view text, std::size_t i, std::string& bytes) {
  if (text[i] == '+') {
    bytes += ' ';
    return i + 1;
  }
  if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
      HexValue(text[i + 2]) >= 0) {
    bytes += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
    return i + 3;
  }
  bytes += text[i];
  return i + 1;
}

// Percent escapes and "+" for a blank decoded to bytes, then read as UTF-8 with U+FFFD for each
// byte that is not part of a valid character.
std::string FormText(std::string_view text) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size();) i = AppendFormByte(text, i, bytes);
  std::string result;
  for (std::size_t at = 0; at < bytes.size();) {
    std::size_t length = 0;
    if (Utf8Character(bytes, at, length) == TUtf8Step::Whole) {
      result.append(bytes, at, length);
      at += length;
    } else {
      result += "\xEF\xBF\xBD";
      ++at;
    }
  }
  return result;
}

std::string PeerText(const TRequestRecord& request) {
  const std::string address = CompactAddress(request.Peer);
  const std::string host =
      address.find(':') != std::string::npos ? "[" + address + "]" : address;
  return host + ":" + std::to_string(request.PeerPort);
}

// Where the echo's JSON goes: a count of its bytes, or the bytes themselves.
class TJsonOut {
 public:
  explicit TJsonOut(TIdByteArray* bytes) : FBytes(bytes) {}
  void Add(std::string_view text) {
    if (FBytes != nullptr)
      FBytes->insert(FBytes->end(), text.begin(), text.end());
    else
      FCount += text.size();
  }
  std::size_t Count() const { return FCount; }

 private:
  TIdByteArray* FBytes;
  std::size_t FCount = 0;
};

// A JSON string of UTF-8 text, escaped as the library escapes it.
void AddString(TJsonOut& out, const std::string& text) { out.Add(Dump(TJson(text), -1)); }

// As AddString, for text of any length: escaped piece by piece, each ending on a character's
// end, so that no copy of the whole text is made.
void AddLongString(TJsonOut& out, std::string_view text) {
  constexpr std::size_t kPiece = 64 * 1024;
  out.Add("\"");
  while (!text.empty()) {
    std::size_t count = std::min(kPiece, text.size());
    while (count < text.size() && (static_cast<unsigned char>(text[count]) & 0xC0) == 0x80)
      --count;  // back to the start of the character the piece would cut
    const std::string escaped = Dump(TJson(std::string(text.substr(0, count))), -1);
    out.Add(std::string_view(escaped).substr(1, escaped.size() - 2));
    text.remove_prefix(count);
  }
  out.Add("\"");
}

// A JSON string of what FormText makes of text, decoded and escaped piece by piece: a piece
// ends on a whole character, what may begin one waits for the next bytes (a character
// that stays cut at the end is replaced, as FormText replaces it).
void AddFormText(TJsonOut& out, std::string_view text) {
  constexpr std::size_t kPiece = 64 * 1024;
  if (text.size() <= kPiece) {
    AddString(out, FormText(text));
    return;
  }
  out.Add("\"");
  std::string bytes;  // decoded, not yet written
  const auto flush = [&](bool last) {
    std::string valid;
    std::size_t at = 0;
    while (at < bytes.size()) {
      std::size_t length = 0;
      const TUtf8Step step = Utf8Character(bytes, at, length);
      if (step == TUtf8Step::Whole) {
        valid.append(bytes, at, length);
        at += length;
      } else if (step == TUtf8Step::Incomplete && !last) {
        break;
      } else {
        valid += "\xEF\xBF\xBD";
        ++at;
      }
    }
    bytes.erase(0, at);
    const std::string escaped = Dump(TJson(valid), -1);
    out.Add(std::string_view(escaped).substr(1, escaped.size() - 2));
  };
  for (std::size_t i = 0; i < text.size();) {
    i = AppendFormByte(text, i, bytes);
    if (bytes.size() >= kPiece) flush(false);
  }
  flush(true);
  out.Add("\"");
}

// A JSON string of the bytes in base64, encoded piece by piece (whole groups of three bytes,
// so the pieces join into the encoding of the whole).
void AddBase64(TJsonOut& out, std::string_view bytes) {
  constexpr std::size_t kPiece = 48 * 1024;
  out.Add("\"");
  for (std::size_t at = 0; at < bytes.size(); at += kPiece)
    out.Add(Base64(bytes.substr(at, kPiece)));
  out.Add("\"");
}

// A form's fields ("a=1&b=2&a=3") grouped by name, in the order of each name's first
// appearance, decoded as FormText decodes them. The index holds a few bytes per field: the
// place of every piece, and per name the place of its first piece (the name is read again
// from there to be compared) and its count; a table of slots finds a name by its hash.
class TFormFields {
 public:
  virtual ~TFormFields() = default;
  // As an object at the first level of the echo: {} when empty; a name given once has its text,
  // a repeated one the list of its texts.
  virtual void Write(TJsonOut& out) const = 0;
};

// TPlace: a type that holds every place in the text (4 bytes for a text below 4 GiB).
template <class TPlace>
class TFormGroups : public TFormFields {
 public:
  explicit TFormGroups(std::string_view text) : FText(text) {
    ForEachPiece([&](std::size_t at, std::string_view piece) { ++FCounts[Find(at, piece)]; });
    // Each count becomes the end of its name's run in FPlaces: its start plus its count.
    TPlace end = 0;
    for (TPlace& count : FCounts) count = end += count;
    FPlaces.resize(end);
    std::vector<TPlace> next(FCounts.size());
    for (std::size_t id = 0; id < next.size(); ++id) next[id] = id == 0 ? 0 : FCounts[id - 1];
    ForEachPiece([&](std::size_t at, std::string_view piece) {
      FPlaces[next[Find(at, piece)]++] = static_cast<TPlace>(at);
    });
  }

  void Write(TJsonOut& out) const override {
    if (FFirsts.empty()) {
      out.Add("{}");
      return;
    }
    for (std::size_t id = 0; id < FFirsts.size(); ++id) {
      out.Add(id == 0 ? "{\n    " : ",\n    ");
      const std::string_view first = PieceAt(FFirsts[id]);
      AddFormText(out, first.substr(0, first.find('=')));
      out.Add(": ");
      const TPlace begin = id == 0 ? 0 : FCounts[id - 1];
      const TPlace end = FCounts[id];
      if (end - begin == 1) {
        AddFormText(out, ValueOf(FPlaces[begin]));
        continue;
      }
      for (TPlace k = begin; k < end; ++k) {
        out.Add(k == begin ? "[\n      " : ",\n      ");
        AddFormText(out, ValueOf(FPlaces[k]));
      }
      out.Add("\n    ]");
    }
    out.Add("\n  }");
  }

 private:
  // Each piece between "&"s that is not empty, with its place.
  template <class TVisit>
  void ForEachPiece(TVisit visit) const {
    for (std::size_t at = 0; at < FText.size();) {
      const std::size_t amp = std::min(FText.find('&', at), FText.size());
      if (amp > at) visit(at, FText.substr(at, amp - at));
      at = amp + 1;
    }
  }
  std::string_view PieceAt(TPlace at) const {
    const std::string_view rest = FText.substr(static_cast<std::size_t>(at));
    return rest.substr(0, rest.find('&'));
  }
  std::string NameOf(TPlace at) const {
    const std::string_view piece = PieceAt(at);
    return FormText(piece.substr(0, piece.find('=')));
  }
  // The value as it stands, not decoded.
  std::string_view ValueOf(TPlace at) const {
    const std::string_view piece = PieceAt(at);
    const std::size_t equals = piece.find('=');
    return equals == std::string_view::npos ? std::string_view() : piece.substr(equals + 1);
  }

  // The number of the piece's name; a new name is added.
  std::size_t Find(std::size_t at, std::string_view piece) {
    const std::string name = FormText(piece.substr(0, piece.find('=')));
    if (FSlots.size() < 2 * (FFirsts.size() + 1)) Grow();
    const std::size_t mask = FSlots.size() - 1;
    for (std::size_t slot = std::hash<std::string>()(name) & mask;; slot = (slot + 1) & mask) {
      const std::uint32_t taken = FSlots[slot];
      if (taken == 0) {
        FSlots[slot] = static_cast<std::uint32_t>(FFirsts.size() + 1);
        FFirsts.push_back(static_cast<TPlace>(at));
        FCounts.push_back(0);
        return FFirsts.size() - 1;
      }
      if (NameOf(FFirsts[taken - 1]) == name) return taken - 1;
    }
  }
  void Grow() {
    std::vector<std::uint32_t> slots(std::max<std::size_t>(16, FSlots.size() * 2), 0);
    const std::size_t mask = slots.size() - 1;
    for (std::size_t id = 0; id < FFirsts.size(); ++id) {
      std::size_t slot = std::hash<std::string>()(NameOf(FFirsts[id])) & mask;
      while (slots[slot] != 0) slot = (slot + 1) & mask;
      slots[slot] = static_cast<std::uint32_t>(id + 1);
    }
    FSlots.swap(slots);
  }

  std::string_view FText;
  std::vector<std::uint32_t> FSlots;  // a name's number + 1, 0: free
  std::vector<TPlace> FFirsts;        // per name: the place of its first piece
  std::vector<TPlace> FCounts;        // per name: its count, then the end of its run
  std::vector<TPlace> FPlaces;        // every piece's place, grouped by name
};

std::unique_ptr<TFormFields> FormFields(std::string_view text) {
  if (text.size() < (std::uint64_t{1} << 32))
    return std::make_unique<TFormGroups<std::uint32_t>>(text);
  return std::make_unique<TFormGroups<std::uint64_t>>(text);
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

std::string JournalLine(const TJournalEntry& entry, std::size_t bodyLimit) {
  const TRequestRecord& request = entry.Request;
  TJson json;
  json["time"] = UtcTimeText(request.UnixMs);
  json["peer"] = PeerText(request);
  json["connection"] = entry.Connection;
  json["requestOnConnection"] = entry.RequestOnConnection;
  if (entry.Stream > 0) json["stream"] = entry.Stream;
  json["scheme"] = request.Scheme;
  json["method"] = HeadFieldText(request.Method);
  json["target"] = HeadFieldText(request.Target);
  json["version"] = HeadFieldText(request.Version);
  json["headers"] = HeadersList(request);
  const std::size_t kept = std::min(request.Body.size(), bodyLimit);
  const bool cut = static_cast<std::int64_t>(kept) < request.BodyBytes;
  PutBody(json, std::string_view(request.Body).substr(0, kept), cut);
  json["bodyBytes"] = request.BodyBytes;
  json["bodyTruncated"] = cut;
  json["status"] = entry.Status ? TJson(*entry.Status) : TJson(nullptr);
  json["replyBytes"] = entry.ReplyBytes;
  json["ms"] = std::round(entry.Ms * 10) / 10;
  if (entry.StubsConsulted) json["stub"] = entry.Stub.empty() ? TJson(nullptr) : TJson(entry.Stub);
  if (!entry.Fault.empty()) json["fault"] = entry.Fault;
  if (entry.ClientGone) json["clientGone"] = true;
  return Dump(json, -1);
}

std::string EchoJson(const TRequestRecord& request, std::string_view local) {
  const TIdByteArray bytes = EchoJsonBytes(request, request.Body, local);
  return std::string(bytes.begin(), bytes.end());
}

TIdByteArray EchoJsonBytes(const TRequestRecord& request, std::string_view body,
                           std::string_view local) {
  const std::string_view target = request.Target;
  std::string url = HeadFieldText(target);
  if (!target.empty() && target[0] == '/') {
    const std::string* host = request.Header("Host");
    url = request.Scheme + "://" + (host != nullptr && !host->empty() ? HeadFieldText(*host)
                                                         : std::string(local)) +
          url;
  }
  const std::size_t question = target.find('?');
  const std::string_view query =
      question == std::string_view::npos ? std::string_view() : target.substr(question + 1);

  bool form = false;
  if (const std::string* type = request.Header("Content-Type")) {
    std::string_view media = std::string_view(*type).substr(0, type->find(';'));
    while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
    form = EqualsNoCase(media, "application/x-www-form-urlencoded");
  }

  // Repeated header names joined by ", ", in the order of their first appearance.
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& [name, value] : request.Headers) {
    const std::string key = HeadFieldText(name);
    const std::string text = value ? HeadFieldText(*value) : std::string();
    auto found = std::find_if(headers.begin(), headers.end(),
                              [&](const auto& header) { return header.first == key; });
    if (found == headers.end())
      headers.emplace_back(key, text);
    else
      found->second += ", " + text;
  }

  // The form may hold most of the body: its fields are grouped by an index of a few bytes per
  // field, and every text is written straight into the result. The result is written twice:
  // counted first, then made at that size.
  const std::unique_ptr<TFormFields> queryFields = FormFields(query);
  const std::unique_ptr<TFormFields> formFields = FormFields(form ? body : std::string_view());
  const bool text = ValidUtf8Length(body) == body.size();
  const auto write = [&](TJsonOut& out) {
    out.Add("{\n  \"method\": ");
    AddString(out, HeadFieldText(request.Method));
    out.Add(",\n  \"url\": ");
    AddString(out, url);
    out.Add(",\n  \"args\": ");
    queryFields->Write(out);
    out.Add(",\n  \"form\": ");
    formFields->Write(out);
    out.Add(",\n  \"headers\": ");
    if (headers.empty()) {
      out.Add("{}");
    } else {
      for (std::size_t i = 0; i < headers.size(); ++i) {
        out.Add(i == 0 ? "{\n    " : ",\n    ");
        AddString(out, headers[i].first);
        out.Add(": ");
        AddString(out, headers[i].second);
      }
      out.Add("\n  }");
    }
    out.Add(",\n  \"body\": ");
    if (text) {
      AddLongString(out, body);
    } else {
      AddBase64(out, body);
      out.Add(",\n  \"bodyEncoding\": \"base64\"");
    }
    out.Add(",\n  \"origin\": ");
    AddString(out, HeadFieldText(CompactAddress(request.Peer)));
    out.Add("\n}\n");
  };
  TJsonOut counting(nullptr);
  write(counting);
  TIdByteArray bytes;
  bytes.reserve(counting.Count());
  TJsonOut making(&bytes);
  write(making);
  return bytes;
}

}  // namespace quolen
