/*
 * Converts text for the stubs and makes their identifiers. The functions keep no state between
 * calls, except for a pool of random bytes that each thread has for itself, so they need no lock.
 * The decoders build their result byte by byte: base64 refuses malformed input as a whole, whereas
 * form decoding and lower-casing carry on and keep what they cannot read.
 */
#include "headless/quolenstubtext.h"

#include <sys/random.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>

namespace quolen {

namespace {

// The position of a character is its 6-bit value; Base64Value is the inverse and has to agree with
// it.
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives -1 for "=" as well, so the decoder must deal with padding before it asks here.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Decodes in a single pass, so "%2541" becomes "%41" and not "A". An escape that is cut short or
// not hexadecimal stays as written, as in "100%".
std::string FormDecoded(std::string_view text) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      bytes += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() &&
               HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      // "%41" gives 4 * 16 + 1 = 65, "A". The result is a raw byte and need not be valid UTF-8 on
      // its own.
      bytes += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      bytes += text[i];
    }
  }
  return bytes;
}

// The first byte carries the length and the top bits, the others six bits each: 0xE9 becomes 0xC3
// 0xA9.
void AppendUtf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

std::uint32_t LowerCode(std::uint32_t code) {
  if (code >= 'A' && code <= 'Z') return code + 32;
  // 0xD7 is the multiplication sign; adding 32 would turn it into the division sign.
  if (code >= 0xC0 && code <= 0xDE && code != 0xD7) return code + 32;
  if (code >= 0x100 && code <= 0x17F && code != 0x130 && code != 0x131 && code != 0x138 &&
      code != 0x149 && code != 0x17F) {
    // Latin Extended-A pairs its letters upper then lower, but for a stretch that starts odd.
    const bool oddFirst = (code >= 0x139 && code <= 0x148) || (code >= 0x179 && code <= 0x17E);
    if (oddFirst ? (code % 2 == 1) : (code % 2 == 0)) return code + 1;
    return code;
  }
  if (code >= 0x391 && code <= 0x3A9 && code != 0x3A2) return code + 32;  // Greek
  if (code >= 0x410 && code <= 0x42F) return code + 32;                   // Cyrillic
  // These sixteen letters have their lower case 80 further on: 0x401 goes to 0x451.
  if (code >= 0x400 && code <= 0x40F) return code + 80;
  return code;
}

}  // namespace

std::optional<std::string> StubBase64Decode(std::string_view text) {
  std::string clean;
  for (const char c : text)
    if (c != ' ' && c != '\r' && c != '\n' && c != '\t') clean += c;
  // Checked after the blanks are gone. Unpadded text such as "TQ" is refused, while empty text
  // decodes to an empty string.
  if (clean.size() % 4 != 0) return std::nullopt;
  std::string bytes;
  for (std::size_t at = 0; at < clean.size(); at += 4) {
    const bool last = at + 4 == clean.size();
    int pad = 0;
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = clean[at + k];
      int value;
      // Padding counts only in the last two places of the last group. Anywhere else "=" falls
      // through to Base64Value and is refused, and so is a character following a "=".
      if (c == '=' && last && k >= 2) {
        ++pad;
        value = 0;
      } else {
        if (pad > 0) return std::nullopt;
        value = Base64Value(c);
        if (value < 0) return std::nullopt;
      }
      group = (group << 6) | static_cast<std::uint32_t>(value);
    }
    // "TQ==" has the values 19 and 16, making the group 0x4D0000; with two pads only its first
    // byte, "M", is kept.
    bytes += static_cast<char>(group >> 16);
    if (pad < 2) bytes += static_cast<char>((group >> 8) & 0xFF);
    if (pad < 1) bytes += static_cast<char>(group & 0xFF);
  }
  return bytes;
}

std::string StubBase64Encode(std::string_view bytes) {
  std::string text;
  for (std::size_t at = 0; at < bytes.size(); at += 3) {
    const std::size_t count = std::min<std::size_t>(3, bytes.size() - at);
    std::uint32_t group = 0;
    // The cast keeps bytes from 0x80 up from being sign-extended over those already in the group.
    // Missing bytes count as zero.
    for (std::size_t k = 0; k < 3; ++k)
      group = (group << 8) | (k < count ? static_cast<unsigned char>(bytes[at + k]) : 0u);
    // A group of n bytes fills n + 1 characters and the rest is "=": "M" alone becomes "TQ==".
    for (std::size_t k = 0; k < 4; ++k)
      text += k <= count ? kBase64[(group >> (18 - 6 * k)) & 0x3F] : '=';
  }
  return text;
}

// Splits before decoding, so an escaped "&" or "=" stays part of its name or value. The first "="
// divides a piece: "a=b=c" is "a" with "b=c". Empty pieces, as in "a&&b", are dropped.
std::vector<std::pair<std::string, std::string>> StubFormPairs(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (std::size_t at = 0; at <= text.size();) {
    std::size_t end = text.find('&', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = text.substr(at, end - at);
    if (!piece.empty()) {
      const std::size_t equals = piece.find('=');
      pairs.emplace_back(FormDecoded(piece.substr(0, equals)),
                         equals == std::string_view::npos ? std::string()
                                                          : FormDecoded(piece.substr(equals + 1)));
    }
    at = end + 1;
  }
  return pairs;
}

std::string StubLowerCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // A sequence cut off by the end of the text is taken as a single byte, which keeps the reads
    // below within bounds.
    if (at + length > text.size()) length = 1;
    std::uint32_t code = lead;
    if (length > 1) {
      // Strips the length marker from the first byte. For 0xC3 0x89 that leaves 3, then 3 * 64 + 9
      // = 0xC9, which is lowered to 0xE9.
      code = lead & (0x7F >> length);
      for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[at + k]);
        // Not a continuation byte, so only the first byte is passed over and the scan resumes
        // right behind it, where a valid character may begin.
        if ((next & 0xC0) != 0x80) {
          length = 1;
          code = lead;
          break;
        }
        code = (code << 6) | (next & 0x3F);
      }
    }
    if (length == 1 && lead >= 0x80) {
      out += text[at];  // not UTF-8: left as it is
    } else {
      AppendUtf8(out, LowerCode(code));
    }
    at += length;
  }
  return out;
}

// The cast matters: a negative char would become a huge code. Bytes from 0x80 up take two bytes
// each, so the reserved size is only a minimum.
std::string StubLatin1Text(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (const char c : bytes) AppendUtf8(text, static_cast<unsigned char>(c));
  return text;
}

namespace {

// Random bytes for identifiers, drawn from the system a few thousand at a time: a directory of
// stubs without ids needs one per stub.
// The pool is on the heap, made by the first thread that draws: a thread's static storage is
// cleared when any thread starts, so 4 KiB there cost every connection's thread a page.
bool RandomBytes(unsigned char* out, std::size_t count) {
  struct TPool {
    unsigned char Bytes[4096];
    std::size_t Left = 0;
  };
  thread_local std::unique_ptr<TPool> owned;
  if (!owned) owned = std::make_unique<TPool>();
  TPool& pool = *owned;
  // count must not exceed the pool. A remainder smaller than count is dropped by the refill; at 16
  // bytes per identifier one fill serves 256.
  if (pool.Left < count) {
    // Anything short of a full pool counts as failure. Left is not raised, so the next call draws
    // again.
    if (getrandom(pool.Bytes, sizeof pool.Bytes, 0) != static_cast<ssize_t>(sizeof pool.Bytes))
      return false;
    pool.Left = sizeof pool.Bytes;
  }
  // Left counts from the end: 4096 left starts at offset 0, 4080 left at offset 16.
  unsigned char* next = pool.Bytes + sizeof pool.Bytes - pool.Left;
  std::memcpy(out, next, count);
  // Each byte is used once.
  std::memset(next, 0, count);
  pool.Left -= count;
  return true;
}

}  // namespace

std::string StubRandomUuid() {
  unsigned char bytes[16];
  if (!RandomBytes(bytes, sizeof bytes)) {
    // Only a system without the call gets here; the clock still makes ids that differ.
    std::uint64_t seed = static_cast<std::uint64_t>(
        std::chrono::steady_clock::now().time_since_epoch().count());
    for (unsigned char& byte : bytes) {
      seed = seed * 6364136223846793005u + 1442695040888963407u;
      // Takes the top byte because the low bits of such a generator repeat in short cycles.
      byte = static_cast<unsigned char>(seed >> 56);
    }
  }
  // Sets the version digit to 4 and, in byte 8, the top two bits to 10, so that digit is 8, 9, a
  // or b: 0xFF becomes 0xBF.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < 16; ++i) {
    // Hyphens before these bytes land at characters 8, 13, 18 and 23, where IsStubUuid expects
    // them.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 0xF];
  }
  return text;
}

// Tests the shape alone; version and variant digits may be anything hexadecimal.
bool IsStubUuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return false;
    } else if (HexValue(text[i]) < 0) {
      return false;
    }
  }
  return true;
}

}  // namespace quolen
