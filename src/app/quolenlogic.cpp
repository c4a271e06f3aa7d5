#include "app/quolenlogic.h"

namespace quolen {

namespace {

int HexDigitValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  return -1;
}

}  // namespace

std::int32_t ParseIntOrDefault(const IdString& text, std::int32_t fallback) {
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n && text[i] == u' ') ++i;
  bool negative = false;
  if (i < n && (text[i] == u'-' || text[i] == u'+')) {
    negative = text[i] == u'-';
    ++i;
  }
  if (i >= n) return fallback;

  const bool hex = text[i] == u'$' || text[i] == u'x' || text[i] == u'X' ||
                   (text[i] == u'0' && i + 1 < n && (text[i + 1] == u'x' || text[i + 1] == u'X'));
  if (hex) {
    i += text[i] == u'0' ? 2 : 1;
    if (i >= n) return fallback;
    // Unsigned arithmetic: eight digits from 80000000 upward wrap to negative numbers.
    std::uint32_t value = 0;
    for (; i < n; ++i) {
      const int digit = HexDigitValue(text[i]);
      if (digit < 0 || value > 0x0FFFFFFFu) return fallback;
      value = value * 16u + static_cast<std::uint32_t>(digit);
    }
    if (negative) value = 0u - value;
    return static_cast<std::int32_t>(value);
  }

  if (text[i] < u'0' || text[i] > u'9') return fallback;
  std::int64_t value = 0;
  for (; i < n; ++i) {
    if (text[i] < u'0' || text[i] > u'9' || value > 214748364) return fallback;
    value = value * 10 + (text[i] - u'0');
  }
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return fallback;
  return static_cast<std::int32_t>(value);
}

IdString ErrorBoxText(const IdString& message) {
  if (!message.empty() && message.back() > u'.') return message + u'.';
  return message;
}

IdString ToCrLfLineBreaks(const IdString& text) {
  IdString result;
  result.reserve(text.size() + text.size() / 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c == u'\r' || c == u'\n' || c == u'\u2028' || c == u'\u2029') {
      if (c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') ++i;
      result += u"\r\n";
    } else {
      result += c;
    }
  }
  return result;
}

}  // namespace quolen
