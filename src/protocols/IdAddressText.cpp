/*
 * Turns written IPv4 and IPv6 addresses into numbers and tells addresses from host names. IPv6
 * text first goes through NormalIPv6Text, which checks and rewrites it; the word parsers then cut
 * up the rewritten text, so the syntax rules sit in one place. IPv4 text is folded straight into a
 * 32-bit number. The yes/no tests run these same parsers and look at success alone. No state is
 * kept between calls, and failure shows as empty text, a flag or, in ParseIPv6Words, an exception.
 */
#include "protocols/IdAddressText.h"

#include "errors/IdException.h"
#include "errors/IdResourceStrings.h"
#include "protocols/IdNumbers.h"
#include "protocols/IdText.h"

namespace quolen {

namespace {

int HexDigitValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// Reads a group of hexadecimal digits; -1 when empty, bad or above max.
std::int64_t ReadHex(std::u16string_view text, std::int64_t max) {
  if (text.empty()) return -1;
  std::int64_t value = 0;
  for (char16_t c : text) {
    const int digit = HexDigitValue(c);
    if (digit < 0) return -1;
    value = value * 16 + digit;
    // Testing after each digit stops long input before value can overflow, while leading zeros may
    // run to any length.
    if (value > max) return -1;
  }
  return value;
}

// Reads a group of decimal digits; -1 when empty, bad or above max.
std::int64_t ReadDecimal(std::u16string_view text, std::int64_t max) {
  if (text.empty()) return -1;
  std::int64_t value = 0;
  for (char16_t c : text) {
    if (c < u'0' || c > u'9') return -1;
    value = value * 10 + (c - u'0');
    if (value > max) return -1;
  }
  return value;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Internet address texts

IdString NormalIPv6Text(const IdString& text) {
  if (text.empty()) return {};
  IdString a = text;
  // A zero at an open end gives the first and last groups a digit, so "::1" becomes "0::1" and
  // "::" becomes "0::0".
  if (a.front() == u':') a.insert(a.begin(), u'0');
  if (a.back() == u':') a += u'0';

  // 0-based indices of the dots and colons.
  std::size_t dots[3] = {};
  std::size_t colons[7] = {};
  int dotCount = 0;
  int colonCount = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char16_t c = a[i];
    if (c == u'.') {
      if (dotCount == 3) return {};
      dots[dotCount++] = i;
    } else if (c == u':') {
      if (colonCount == 7) return {};
      colons[colonCount++] = i;
    } else if (c >= u'0' && c <= u'9') {
      // always accepted
    } else if ((c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F')) {
      // Letters are refused once a dot has been seen, as the octets are decimal.
      if (dotCount > 0) return {};
    } else {
      return {};
    }
  }
  if (dotCount == 0) {
    if (colonCount < 2 || colonCount > 7) return {};
  } else if (dotCount == 3) {
    // The dotted part must follow the last colon; the piece lengths computed further down would
    // wrap around otherwise.
    if (colonCount < 2 || colonCount > 6 || dots[0] < colons[colonCount - 1]) return {};
  } else {
    return {};
  }

  // The groups are views into a, which must therefore stay unchanged from here on.
  const std::u16string_view view(a);
  IdString result;
  auto emitGroup = [&](std::u16string_view group) {
    const std::int64_t value = ReadHex(group, 0xFFFF);
    if (value < 0) return false;
    result += IntToHexText(static_cast<std::uint64_t>(value));
    result += u':';
    return true;
  };
  if (!emitGroup(view.substr(0, colons[0]))) return {};
  bool seenEmpty = false;
  for (int i = 0; i + 1 < colonCount; ++i) {
    if (colons[i + 1] == colons[i] + 1) {
      if (seenEmpty) return {};
      seenEmpty = true;
      const int fill = (dotCount == 0 ? 8 : 7) - colonCount;
      for (int k = 0; k < fill; ++k) result += u"0:";
    } else if (!emitGroup(view.substr(colons[i] + 1, colons[i + 1] - colons[i] - 1))) {
      return {};
    }
  }
  const std::size_t last = colons[colonCount - 1];
  if (dotCount == 0) {
    if (!emitGroup(view.substr(last + 1))) return {};
  } else {
    const std::u16string_view pieces[4] = {
        view.substr(last + 1, dots[0] - last - 1), view.substr(dots[0] + 1, dots[1] - dots[0] - 1),
        view.substr(dots[1] + 1, dots[2] - dots[1] - 1), view.substr(dots[2] + 1, 3)};
    std::int64_t octets[4];
    for (int k = 0; k < 4; ++k) {
      octets[k] = ReadDecimal(pieces[k], 255);
      if (octets[k] < 0) return {};
    }
    result += IntToHexText(static_cast<std::uint64_t>(octets[0]), 2);
    result += IntToHexText(static_cast<std::uint64_t>(octets[1]), 2);
    result += u':';
    result += IntToHexText(static_cast<std::uint64_t>(octets[2]), 2);
    result += IntToHexText(static_cast<std::uint64_t>(octets[3]), 2);
    result += u':';
  }
  // Each group was written with a colon after it, so one is left over at the end.
  result.pop_back();
  return result;
}

// On error, address keeps its old words, so callers must test error first.
void TryParseIPv6Words(const IdString& text, TIdIPv6Address& address, bool& error) {
  IdString normal = NormalIPv6Text(text);
  error = normal.empty();
  if (error) return;
  for (std::uint16_t& word : address) {
    const std::int64_t value = ReadHex(CutToken(normal, u":", true, true), 0xFFFF);
    word = static_cast<std::uint16_t>(value < 0 ? 0 : value);
  }
}

void ParseIPv6Words(const IdString& text, TIdIPv6Address& address) {
  bool error = false;
  TryParseIPv6Words(text, address, error);
  if (error) EIdInvalidIPv6Address::Toss(FormatInvariant(RSInvalidIPv6Address, text));
}

std::uint32_t ParseIPv4Number(const IdString& text, bool& error) {
  // Set up front so that each break on a bad part reports failure; the result is then just partly
  // built.
  error = true;
  std::uint32_t result = 0;
  int remaining = 4;
  IdString rest = text;
  for (;;) {
    const IdString part = CutToken(rest, u".", true, true);
    if (part.empty()) {
      error = false;
      break;
    }
    int width;  // the number of bytes this part stands for
    // The last part takes all the bytes still open. For "10.1", 10 is stored first, then the
    // result moves up 24 bits and 1 fills the low three bytes, giving 0x0A000001.
    if (rest.empty() && remaining > 1) {
      // A shift by the full 32 bits leaves the value as it was.
      if (remaining < 4) result <<= 8 * remaining;
      width = remaining;
    } else {
      result <<= 8;
      width = 1;
    }
    std::uint64_t value = 0;
    if (part.size() >= 2 && part[0] == u'0' && (part[1] == u'x' || part[1] == u'X')) {
      if (part.size() == 2) break;
      bool bad = false;
      // Wrapping keeps the low bits exact, and only those are used.
      for (std::size_t i = 2; i < part.size() && !bad; ++i) {
        const int digit = HexDigitValue(part[i]);
        bad = digit < 0;
        // A bad digit adds its -1 here, but the flag ends the parse before value is used.
        value = value * 16 + static_cast<unsigned>(digit);
      }
      if (bad) break;
    } else {
      std::int64_t number = 0;
      if (!TryParseInt64(Trim(part), number)) break;
      // A leading zero means octal if the other characters are octal digits too: "010" is 8, while
      // "08" stays decimal 8.
      bool octal = part[0] == u'0';
      for (char16_t c : part) octal = octal && c >= u'0' && c <= u'7';
      if (octal) {
        for (char16_t c : part) value = value * 8 + (c - u'0');
      } else {
        value = static_cast<std::uint64_t>(number);
      }
    }
    // A part too big for its width is cut to its low bytes, not refused: 256 in a one-byte part
    // adds 0.
    const std::uint64_t mask = width == 4 ? 0xFFFFFFFFu : (std::uint64_t{1} << (8 * width)) - 1;
    result += static_cast<std::uint32_t>(value & mask);
    --remaining;
  }
  return result;
}

bool IsIPAddressText(const IdString& text) {
  bool error = false;
  ParseIPv4Number(text, error);
  return !error || !NormalIPv6Text(text).empty();
}

// A bare number such as "1234" parses as an IPv4 address, so it does not count as a host name.
bool IsHostNameText(const IdString& text) {
  if (!text.empty() && text[0] == u'.') return false;
  return !IsIPAddressText(text);
}

}  // namespace quolen
