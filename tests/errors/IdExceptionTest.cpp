/*
 * Checks the exception tree and the UTF-16 and UTF-8 conversions behind its messages. Toss raises
 * the class it is called on, so a handler for a base class still sees the concrete name, text and,
 * for socket errors, the number. The conversions replace what they can't represent by U+FFFD
 * instead of failing, so that building a message can't raise an error of its own.
 */
#include "errors/IdException.h"

#include <gtest/gtest.h>

#include "errors/IdResourceStrings.h"

namespace quolen {
namespace {

TEST(IdException, TossRaisesTheVeryClassWithItsText) {
  try {
    EIdReadTimeout::Toss(RSReadTimeout);
    FAIL() << "Toss returned";
  } catch (const EIdException& e) {
    EXPECT_STREQ(e.ClassName(), "EIdReadTimeout");
    // The catch is by base reference; the cast proves that the object was not cut down to
    // EIdException when thrown.
    EXPECT_NE(dynamic_cast<const EIdReadTimeout*>(&e), nullptr);
    EXPECT_EQ(e.Message(), u"Read timed out.");
  }
}

TEST(IdException, GroupingsCatchTheirDescendants) {
  EXPECT_THROW(EIdConnClosedGracefully::Toss(RSConnectionClosedGracefully), EIdSilentException);
  EXPECT_THROW(EIdCouldNotBindSocket::Toss(RSCouldNotBindSocket), EIdSocketHandleError);
  EXPECT_THROW(EIdNoDataToRead::Toss(RSNoDataToRead), EIdTCPConnectionError);
  EXPECT_THROW(EIdSchedulerMaxThreadsExceeded::Toss(RSchedMaxThreadEx), EIdSchedulerException);
  EXPECT_THROW(EIdHTTPErrorParsingCommand::Toss(RSHTTPErrorParsingCommand), EIdHTTPServerError);
  EXPECT_THROW(EIdStackSetSizeExceeded::Toss(RSSetSizeExceeded), EIdStackError);
  // The runtime's own errors stay outside the tree.
  EXPECT_THROW(
      {
        try {
          EConvertError::Toss(u"x");
        } catch (const EIdException&) {
          FAIL() << "EConvertError is not an EIdException";
        }
      },
      Exception);
}

TEST(IdException, SocketErrorKeepsItsNumberAndNotASocketIsOne) {
  try {
    throw EIdNotASocket::CreateError(88, u"Socket Error # 88\r\n");
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(e.LastError(), 88);
    EXPECT_STREQ(e.ClassName(), "EIdNotASocket");
    EXPECT_EQ(e.Message(), u"Socket Error # 88\r\n");
  }
}

TEST(IdException, WhatGivesTheMessageAsUtf8) {
  EIdException e(u"K\u00e4ivita \U0001F600");
  EXPECT_STREQ(e.what(), "K\xC3\xA4ivita \xF0\x9F\x98\x80");
  // A surrogate without its partner has no UTF-8 form and becomes U+FFFD, the bytes EF BF BD.
  EXPECT_EQ(Utf16ToUtf8(IdString(1, char16_t(0xD800))), "\xEF\xBF\xBD");
}

TEST(IdException, Utf8ToUtf16ReadsForeignTexts) {
  // One replacement stands for the whole broken sequence: E2 82 followed by "x" gives U+FFFD and
  // keeps the "x". The literal with FF is split because a hex escape would take the "b" as a
  // further digit.
  struct Case {
    const char* utf8;
    const char16_t* text;
  } const cases[] = {
      {"", u""},
      {"K\xC3\xA4ivita \xF0\x9F\x98\x80", u"K\u00e4ivita \U0001F600"},
      {"\xE2\x82\xAC", u"\u20AC"},
      {"a\xFF"
       "b",
       u"a\uFFFDb"},                    // a byte that starts nothing
      {"a\xC3", u"a\uFFFD"},            // cut short at the end
      {"\xE2\x82x", u"\uFFFDx"},        // cut short before a plain letter, which stays
      {"\xE0\x80\x80", u"\uFFFD"},      // overlong form of NUL
      {"\xED\xA0\x80", u"\uFFFD"},      // an encoded surrogate
      {"\xF4\x90\x80\x80", u"\uFFFD"},  // beyond U+10FFFF
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utf8ToUtf16(c.utf8), IdString(c.text)) << c.utf8;
  }
}

}  // namespace
}  // namespace quolen
