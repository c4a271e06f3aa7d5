/*
 * Checks the text functions that the window relies on: reading a port number, finishing an error
 * message and normalising line breaks. Each test walks a table of input and expected output, and
 * prints the failing input as UTF-8.
 */
#include "app/quolenlogic.h"

#include <gtest/gtest.h>

#include <climits>

namespace quolen {
namespace {

// No row below expects -7, so this result can only mean that the text was rejected.
constexpr std::int32_t kFallback = -7;

TEST(ParseIntOrDefault, ReadsDecimalAndHexadecimalAndRejectsEverythingElse) {
  struct Case {
    const char16_t* text;
    std::int32_t expected;
  };
  // Hexadecimal may fill all 32 bits and wraps into the sign: $80000000 is INT32_MIN and $FFFFFFFF
  // is -1, which a leading minus turns into 1. Decimal does not wrap, so 2147483648 is rejected.
  // Leading zeros are free in both forms, but a ninth significant hexadecimal digit is too many.
  const Case cases[] = {
      {u"8080", 8080},
      {u"", kFallback},
      {u"   ", kFallback},
      {u" 8081", 8081},
      {u"8081 ", kFallback},
      {u"\t80", kFallback},  // only U+0020 is skipped
      {u"+80", 80},
      {u"-80", -80},
      {u"- 80", kFallback},
      {u"-", kFallback},
      {u"+-1", kFallback},
      {u"1-", kFallback},
      {u"0", 0},
      {u"-0", 0},
      {u"0080", 80},
      {u"000000000000000080", 80},  // leading zeros do not count towards the limit
      {u"80.5", kFallback},
      {u"abc", kFallback},
      {u"2147483647", INT32_MAX},
      {u"-2147483648", INT32_MIN},
      {u"2147483648", kFallback},
      {u"-2147483649", kFallback},
      {u"2147483650", kFallback},
      {u"21474836470", kFallback},
      {u"0x50", 80},
      {u"0X50", 80},
      {u"x50", 80},
      {u"X50", 80},
      {u"$50", 80},
      {u"$1F90", 8080},
      {u"$1f90", 8080},
      {u"-$50", -80},
      {u" +0x1F", 31},
      {u"$", kFallback},
      {u"0x", kFallback},
      {u"$G", kFallback},
      {u"$5 ", kFallback},
      {u"$7FFFFFFF", INT32_MAX},
      {u"$80000000", INT32_MIN},
      {u"$FFFFFFFF", -1},
      {u"-$FFFFFFFF", 1},
      {u"$00000000FFFFFFFF", -1},
      {u"$100000000", kFallback},
      {u"00x50", kFallback},
      {u"\uFF18\uFF10", kFallback},  // full-width digits are not digits here
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseIntOrDefault(c.text, kFallback), c.expected)
        << "text \"" << Utf16ToUtf8(c.text) << "\"";
  }
}

TEST(ErrorBoxText, AppendsAFullStopOnlyAfterCharactersAboveIt) {
  struct Case {
    const char16_t* message;
    const char16_t* shown;
  };
  // The last character is compared by its code: '-' (U+002D) and '.' (U+002E) add nothing, '/'
  // (U+002F) and everything higher does. An empty message has no last character and stays empty.
  const Case cases[] = {
      {u"Could not bind socket. Address and port are already in use.",
       u"Could not bind socket. Address and port are already in use."},
      {u"Socket Error # 98", u"Socket Error # 98."},
      {u"", u""},
      {u"Stop!", u"Stop!"},  // '!' is below '.'
      {u"a -", u"a -"},
      {u"path/", u"path/."},  // '/' is the first character above '.'
      {u"\u00E4", u"\u00E4."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorBoxText(c.message), IdString(c.shown)) << Utf16ToUtf8(c.message);
  }
}

TEST(ToCrLfLineBreaks, WritesEveryKindOfLineBreakAsCrLf) {
  struct Case {
    const char16_t* text;
    const char16_t* expected;
  };
  // A CR LF already present counts as one break: the row with LF, CR and CR LF has three breaks
  // and comes out with three pairs, not four.
  const Case cases[] = {
      {u"", u""},
      {u"one line", u"one line"},
      {u"a\u2029b\u2029", u"a\r\nb\r\n"},
      {u"a\u2028b", u"a\r\nb"},
      {u"a\nb\rc\r\nd", u"a\r\nb\r\nc\r\nd"},
      {u"\r\n\r\n", u"\r\n\r\n"},
      {u"\n\r", u"\r\n\r\n"},  // LF then CR is two breaks, not one
      {u"  x\u00A0 ", u"  x\u00A0 "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToCrLfLineBreaks(c.text), IdString(c.expected)) << Utf16ToUtf8(c.text);
  }
}

}  // namespace
}  // namespace quolen
