#include "protocols/IdNumbers.h"

#include <limits>

#include "errors/IdException.h"
#include "errors/IdResourceStrings.h"
#include "protocols/IdText.h"

namespace quolen {

// ---------------------------------------------------------------------------------------------
// Numbers and formatting

bool TryParseInt64(const IdString& text, std::int64_t& value) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == u'-' || text[i] == u'+')) {
    negative = text[i] == u'-';
    ++i;
  }
  // Catches empty text and a lone sign; without this the loop would not run and both would read as
  // 0.
  if (i == text.size()) return false;
  // Accumulate the magnitude as unsigned so that the smallest value reads without overflow.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t magnitude = 0;
  for (; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c < u'0' || c > u'9') return false;
    const unsigned digit = c - u'0';
    // Tests before multiplying, since the product could wrap. With the positive limit
    // 9223372036854775807, the magnitude 922337203685477580 may still take the digit 7 (bound
    // 922337203685477580) but not 8 (bound 922337203685477579).
    if (magnitude > (limit - digit) / 10) return false;
    magnitude = magnitude * 10 + digit;
  }
  // Subtracting from 0 in unsigned arithmetic also covers 2^63, which has no positive signed
  // counterpart. A failed parse returns before this point and leaves value as it was.
  value =
      negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  return true;
}

bool TryParseInt(const IdString& text, std::int32_t& value) {
  std::int64_t wide = 0;
  // The range is checked on the 64-bit result: 2147483648 passes the scanner but is refused here,
  // with value unchanged.
  if (!TryParseInt64(text, wide) || wide < std::numeric_limits<std::int32_t>::min() ||
      wide > std::numeric_limits<std::int32_t>::max()) {
    return false;
  }
  value = static_cast<std::int32_t>(wide);
  return true;
}

std::int32_t ParseInt(const IdString& text) {
  const IdString trimmed = Trim(text);
  std::int32_t value = 0;
  if (!TryParseInt(trimmed, value)) EConvertError::Toss(FormatInvariant(SInvalidInteger, trimmed));
  return value;
}

std::int64_t ParseInt64(const IdString& text) {
  const IdString trimmed = Trim(text);
  std::int64_t value = 0;
  if (!TryParseInt64(trimmed, value)) {
    EConvertError::Toss(FormatInvariant(SInvalidInteger, trimmed));
  }
  return value;
}

std::int32_t ParseIntDef(const IdString& text, std::int32_t defaultValue) {
  std::int32_t value = 0;
  return TryParseInt(Trim(text), value) ? value : defaultValue;
}

std::int64_t ParseInt64Def(const IdString& text, std::int64_t defaultValue) {
  std::int64_t value = 0;
  return TryParseInt64(Trim(text), value) ? value : defaultValue;
}

bool IsNumeric(char16_t c) { return c >= u'0' && c <= u'9'; }

bool IsNumericText(const IdString& text) {
  std::int64_t value = 0;
  return TryParseInt64(text, value);
}

namespace {

int HexDigitValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  return -1;
}

}  // namespace

// The prefix after the sign chooses a hexadecimal or a decimal loop, and either must reach the end
// of the text, so a trailing blank, as in "80 ", gives fallback.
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
    // "0x" takes two characters, "$" or a bare "x" one; a prefix with no digit after it gives
    // fallback.
    i += text[i] == u'0' ? 2 : 1;
    if (i >= n) return fallback;
    // Unsigned arithmetic: eight digits from 80000000 upward wrap to negative numbers.
    std::uint32_t value = 0;
    for (; i < n; ++i) {
      const int digit = HexDigitValue(text[i]);
      // Above 0x0FFFFFFF there is no room for four more bits. Leading zeros do not count:
      // "$0000000001" reads as 1, while "$100000000" gives fallback.
      if (digit < 0 || value > 0x0FFFFFFFu) return fallback;
      value = value * 16u + static_cast<std::uint32_t>(digit);
    }
    // The sign applies to the wrapped value, so "$FFFFFFFF" is -1 and "-$FFFFFFFF" is 1.
    if (negative) value = 0u - value;
    return static_cast<std::int32_t>(value);
  }

  if (text[i] < u'0' || text[i] > u'9') return fallback;
  std::int64_t value = 0;
  for (; i < n; ++i) {
    // Stopping here keeps value at 2147483649 or less. The exact range test waits for the sign, so
    // that "-2147483648" passes and "2147483648" does not.
    if (text[i] < u'0' || text[i] > u'9' || value > 214748364) return fallback;
    value = value * 10 + (text[i] - u'0');
  }
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return fallback;
  return static_cast<std::int32_t>(value);
}

IdString UIntToText(std::uint64_t value) {
  // Twenty places hold the largest value, 18446744073709551615. Digits arrive lowest first and are
  // copied out in reverse; the do loop runs once for 0 and gives "0".
  char16_t digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char16_t>(u'0' + value % 10);
    value /= 10;
  } while (value != 0);
  IdString result;
  while (n > 0) result += digits[--n];
  return result;
}

IdString IntToText(std::int64_t value) {
  if (value >= 0) return UIntToText(static_cast<std::uint64_t>(value));
  // Appended rather than u"-" + text: g++ 12 takes that for an overlapping copy (-Wrestrict).
  IdString result(1, u'-');
  result += UIntToText(0 - static_cast<std::uint64_t>(value));
  return result;
}

IdString IntToHexText(std::uint64_t value, int digits) {
  static constexpr char16_t kHex[] = u"0123456789ABCDEF";
  IdString result;
  do {
    result.insert(result.begin(), kHex[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  // Compared as int, so that a zero or negative digits means no padding instead of a huge unsigned
  // count.
  if (static_cast<int>(result.size()) < digits) {
    result.insert(0, static_cast<std::size_t>(digits) - result.size(), u'0');
  }
  return result;
}

IdString FormatInvariantArgs(const IdString& format, const TIdFormatArg* args, std::size_t count) {
  IdString result;
  // Room for the format and the texts (numbers take a few units): one allocation as a rule.
  std::size_t room = format.size();
  for (std::size_t a = 0; a < count; ++a)
    room += args[a].Kind == TIdFormatArg::TKind::fkText ? args[a].Text.size() : 8;
  result.reserve(room);
  std::size_t next = 0;
  const std::size_t n = format.size();
  auto invalid = [&format]() { EConvertError::Toss(FormatInvariant(SInvalidFormat, format)); };
  for (std::size_t i = 0; i < n; ++i) {
    if (format[i] != u'%') {
      result += format[i];
      continue;
    }
    if (++i == n) invalid();
    if (format[i] == u'%') {
      result += u'%';
      continue;
    }
    bool leftAlign = false;
    if (format[i] == u'-') {
      leftAlign = true;
      ++i;
    }
    std::size_t width = 0;
    while (i < n && format[i] >= u'0' && format[i] <= u'9')
      width = width * 10 + (format[i++] - u'0');
    bool hasPrecision = false;
    std::size_t precision = 0;
    if (i < n && format[i] == u'.') {
      hasPrecision = true;
      ++i;
      while (i < n && format[i] >= u'0' && format[i] <= u'9') {
        precision = precision * 10 + (format[i++] - u'0');
      }
    }
    if (i == n || next == count) invalid();
    const TIdFormatArg& arg = args[next++];
    const bool isText = arg.Kind == TIdFormatArg::TKind::fkText;
    const bool isNegative = arg.Kind == TIdFormatArg::TKind::fkSigned && arg.Signed < 0;
    const std::uint64_t magnitude = arg.Kind == TIdFormatArg::TKind::fkUnsigned
                                        ? arg.Unsigned
                                        : (isNegative ? 0 - static_cast<std::uint64_t>(arg.Signed)
                                                      : static_cast<std::uint64_t>(arg.Signed));
    IdString piece;
    switch (format[i]) {
      case u'd':
      case u'u':
      case u'x':
      case u'X': {
        if (isText || (isNegative && format[i] != u'd')) invalid();
        piece = (format[i] == u'x' || format[i] == u'X') ? IntToHexText(magnitude)
                                                         : UIntToText(magnitude);
        if (hasPrecision && piece.size() < precision)
          piece.insert(0, precision - piece.size(), u'0');
        if (isNegative) piece.insert(piece.begin(), u'-');
        break;
      }
      case u's': {
        if (!isText) invalid();
        const std::u16string_view text = hasPrecision ? arg.Text.substr(0, precision) : arg.Text;
        if (text.size() >= width) {
          // Nothing to pad: the text goes in where it lies.
          result.append(text);
          continue;
        }
        piece = IdString(text);
        break;
      }
      default:
        invalid();
    }
    if (piece.size() < width) {
      if (leftAlign) {
        piece.append(width - piece.size(), u' ');
      } else {
        piece.insert(0, width - piece.size(), u' ');
      }
    }
    result += piece;
  }
  return result;
}

}  // namespace quolen
