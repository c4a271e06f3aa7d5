#include "protocols/IdGlobal.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "errors/IdException.h"

namespace quolen {
namespace {

// ---------------------------------------------------------------------------------------------
// CutToken

TEST(CutTokenTest, SplitsFirstTokenAndRemovesItWithTheDelimiter) {
  IdString source = u"GET /index.html HTTP/1.1";
  EXPECT_EQ(CutToken(source, u" ", true, true), u"GET");
  EXPECT_EQ(source, u"/index.html HTTP/1.1");
  EXPECT_EQ(CutToken(source, u" ", true, true), u"/index.html");
  EXPECT_EQ(CutToken(source, u" ", true, true), u"HTTP/1.1");
  EXPECT_EQ(source, u"");
}

TEST(CutTokenTest, AbsentDelimiterGivesWholeSourceAndEmptiesIt) {
  IdString source = u"no-delimiter-here";
  EXPECT_EQ(CutToken(source, u";", true, true), u"no-delimiter-here");
  EXPECT_EQ(source, u"");
  source = u"abc";
  EXPECT_EQ(CutToken(source, u"", true, true), u"abc");
  EXPECT_EQ(source, u"");
}

TEST(CutTokenTest, WithoutDeleteTheSourceStaysUnchanged) {
  IdString source = u"a=b";
  EXPECT_EQ(CutToken(source, u"=", false, true), u"a");
  EXPECT_EQ(source, u"a=b");
  EXPECT_EQ(CutToken(source, u";", false, true), u"a=b");
  EXPECT_EQ(source, u"a=b");
}

TEST(CutTokenTest, MultiCharacterDelimiterIsRemovedWhole) {
  IdString source = u"one\r\ntwo";
  EXPECT_EQ(CutToken(source, u"\r\n", true, true), u"one");
  EXPECT_EQ(source, u"two");
}

TEST(CutTokenTest, CaseSensitiveMatchIgnoresOtherCase) {
  IdString source = u"xxboundaryyyBOUNDARYzz";
  EXPECT_EQ(CutToken(source, u"BOUNDARY", true, true), u"xxboundaryyy");
  EXPECT_EQ(source, u"zz");
}

TEST(CutTokenTest, NoCaseFindsOtherCaseAndKeepsTheGivenCase) {
  IdString source = u"Content; boundary=Xy; Rest";
  EXPECT_EQ(CutTokenNoCase(source, u"BOUNDARY", true), u"Content; ");
  EXPECT_EQ(source, u"=Xy; Rest");
  IdString viaFlag = u"AbCdEf";
  EXPECT_EQ(CutToken(viaFlag, u"cD", true, false), u"Ab");
  EXPECT_EQ(viaFlag, u"Ef");
}

// ---------------------------------------------------------------------------------------------
// Trim and integers

TEST(TrimTest, RemovesControlsAndSpacesOnly) {
  const IdString text =
      u"\t\r\n \x01"
      u"a b\x1f \x7f";
  EXPECT_EQ(Trim(u" \t a b \r\n"), u"a b");
  EXPECT_EQ(TrimLeft(u"  a "), u"a ");
  EXPECT_EQ(TrimRight(u"  a "), u"  a");
  EXPECT_EQ(Trim(u" \x01 "), u"");
  // DEL (127) and the no-break space are above 32 and stay.
  EXPECT_EQ(Trim(text), u"a b\x1f \x7f");
  EXPECT_EQ(Trim(u"\u00a0x\u00a0"), u"\u00a0x\u00a0");
}

TEST(ParseIntTest, ReadsTrimmedDecimalWithSign) {
  struct Case {
    const char16_t* text;
    std::int64_t value;
  } const cases[] = {
      {u"0", 0},
      {u" 42 ", 42},
      {u"\t-17\r\n", -17},
      {u"+5", 5},
      {u"2147483647", 2147483647},
      {u"-2147483648", -2147483648LL},
      {u"007", 7},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseInt(c.text), c.value) << Utf16ToUtf8(c.text);
    EXPECT_EQ(ParseInt64(c.text), c.value) << Utf16ToUtf8(c.text);
  }
  EXPECT_EQ(ParseInt64(u"9223372036854775807"), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(ParseInt64(u"-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
}

TEST(ParseIntTest, BadTextRaisesConvertErrorWithTheText) {
  const char16_t* const bad[] = {u"",  u"abc",  u"4x",         u"- 4",         u"1 2",
                                 u"+", u"0x10", u"2147483648", u"-2147483649", u"1.5"};
  for (const char16_t* text : bad) {
    EXPECT_THROW(ParseInt(text), EConvertError) << Utf16ToUtf8(text);
  }
  try {
    ParseInt(u" abc ");
    FAIL() << "no error raised";
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), u"'abc' is not a valid integer value");
  }
  EXPECT_THROW(ParseInt64(u"9223372036854775808"), EConvertError);
  EXPECT_THROW(ParseInt64(u"-9223372036854775809"), EConvertError);
  EXPECT_EQ(ParseInt64(u"2147483648"), 2147483648LL);
}

TEST(ParseIntTest, DefaultFormsNeverRaise) {
  EXPECT_EQ(ParseIntDef(u" 42 ", 0), 42);
  EXPECT_EQ(ParseIntDef(u"4x", 7), 7);
  EXPECT_EQ(ParseIntDef(u"", 8080), 8080);
  EXPECT_EQ(ParseIntDef(u"99999999999", -1), -1);
  EXPECT_EQ(ParseInt64Def(u"99999999999", -1), 99999999999LL);
  EXPECT_EQ(ParseInt64Def(u"x", -1), -1);
}

// ---------------------------------------------------------------------------------------------
// FormatInvariant

TEST(FormatInvariantTest, FillsDirectives) {
  EXPECT_EQ(FormatInvariant(u"Socket Error # %d", 104), u"Socket Error # 104");
  EXPECT_EQ(FormatInvariant(u"%s is not a valid IPv6 address", IdString(u"::g")),
            u"::g is not a valid IPv6 address");
  EXPECT_EQ(FormatInvariant(u"%.2d:%.2d:%.2d", 5, 0, 59), u"05:00:59");
  EXPECT_EQ(FormatInvariant(u"%.4d", 33), u"0033");
  EXPECT_EQ(FormatInvariant(u"%.4d", -33), u"-0033");
  EXPECT_EQ(FormatInvariant(u"%.2d", 12345), u"12345");
  EXPECT_EQ(FormatInvariant(u"(%d - %d)", -1, std::int64_t{9223372036854775807}),
            u"(-1 - 9223372036854775807)");
  EXPECT_EQ(FormatInvariant(u"%u%%", 4294967295u), u"4294967295%");
  EXPECT_EQ(FormatInvariant(u"[%5s|%-5s|%.2s]", u"ab", u"cd", u"xyz"), u"[   ab|cd   |xy]");
  EXPECT_EQ(FormatInvariant(u"%x-%.4X", 255, 10u), u"FF-000A");
  EXPECT_EQ(FormatInvariant(u"%d", std::numeric_limits<std::int64_t>::min()),
            u"-9223372036854775808");
  EXPECT_EQ(FormatInvariant(u"no directives"), u"no directives");
}

TEST(FormatInvariantTest, MismatchOrMissingArgumentRaises) {
  EXPECT_THROW(FormatInvariant(u"%d", u"text"), EConvertError);
  EXPECT_THROW(FormatInvariant(u"%s", 1), EConvertError);
  EXPECT_THROW(FormatInvariant(u"%d %d", 1), EConvertError);
  EXPECT_THROW(FormatInvariant(u"%q", 1), EConvertError);
  EXPECT_THROW(FormatInvariant(u"50%"), EConvertError);
  EXPECT_THROW(FormatInvariant(u"%u", -1), EConvertError);
}

// ---------------------------------------------------------------------------------------------
// Ticks and threads

TEST(TicksTest, TicksBetweenAllowsForOneWrap) {
  EXPECT_EQ(TicksBetween(4294967290u, 5u), 10u);
  EXPECT_EQ(TicksBetween(5u, 4294967290u), 4294967285u);
  EXPECT_EQ(TicksBetween(77u, 77u), 0u);
}

TEST(TicksTest, CurrentTicksDoesNotGoBackAcrossASleep) {
  const std::uint32_t before = CurrentTicks();
  SleepMs(20);
  // Generous bound: only checks that sleeping really advanced the counter by the sleep.
  EXPECT_GE(TicksBetween(before, CurrentTicks()), 20u);
}

TEST(ThreadTest, MainThreadAndNamesOfOtherThreads) {
  EXPECT_TRUE(IsMainThread());
  bool otherIsMain = true;
  std::string name;
  std::thread worker([&] {
    otherIsMain = IsMainThread();
    // 16 bytes of name: the system keeps 15, cut at a character boundary.
    SetOSThreadName(u"IdHTTPServer1 Listener #1");
    char buffer[32] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    name = buffer;
    SetOSThreadName(u"abcdefghijklmn\u00e4z");  // the two-byte letter would straddle byte 15
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    name += "|";
    name += buffer;
  });
  worker.join();
  EXPECT_FALSE(otherIsMain);
  EXPECT_EQ(name, "IdHTTPServer1 L|abcdefghijklmn");
}

// ---------------------------------------------------------------------------------------------
// Internet address texts

TEST(IPv6TextTest, NormalFormOfValidAddresses) {
  struct Case {
    const char16_t* text;
    const char16_t* normal;
  } const cases[] = {
      {u"::1", u"0:0:0:0:0:0:0:1"},
      {u"::", u"0:0:0:0:0:0:0:0"},
      {u"fe80::2aa:ff:fe9a:4ca2", u"FE80:0:0:0:2AA:FF:FE9A:4CA2"},
      {u"::ffff:192.168.0.1", u"0:0:0:0:0:FFFF:C0A8:0001"},
      {u"1:2:3:4:5:6:7:8", u"1:2:3:4:5:6:7:8"},
      {u"1::", u"1:0:0:0:0:0:0:0"},
      {u"0001:00ab::", u"1:AB:0:0:0:0:0:0"},
      {u"1:2:3", u"1:2:3"},  // without an empty group the groups are not counted
      {u"1:2:3:4:5:6:1.2.3.4", u"1:2:3:4:5:6:0102:0304"},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalIPv6Text(c.text), c.normal) << Utf16ToUtf8(c.text);
}

TEST(IPv6TextTest, InvalidAddressesGiveEmptyText) {
  const char16_t* const bad[] = {
      u"",      u"1:2:3:4:5:6:7:8:9", u"12345::1", u"::g",         u"::1.2.3.256", u"1::2::3",
      u"1",     u"1.2.3.4",           u"::1.2.3",  u"::1.2.3.4.5", u"::a.2.3.4",   u"1.2.3.4::1",
      u"[::1]", u"1:2:3:4:5:6:7::"};
  for (const char16_t* text : bad) EXPECT_EQ(NormalIPv6Text(text), u"") << Utf16ToUtf8(text);
}

TEST(IPv6TextTest, WordsOfAnAddress) {
  TIdIPv6Address words{};
  bool error = true;
  TryParseIPv6Words(u"fe80::2aa:ff:fe9a:4ca2", words, error);
  EXPECT_FALSE(error);
  EXPECT_EQ(words, (TIdIPv6Address{0xFE80, 0, 0, 0, 0x2AA, 0xFF, 0xFE9A, 0x4CA2}));
  TryParseIPv6Words(u"::ffff:192.168.0.1", words, error);
  EXPECT_FALSE(error);
  EXPECT_EQ(words, (TIdIPv6Address{0, 0, 0, 0, 0, 0xFFFF, 0xC0A8, 0x0001}));
  TryParseIPv6Words(u"1:2:3", words, error);  // missing trailing groups read as 0
  EXPECT_FALSE(error);
  EXPECT_EQ(words, (TIdIPv6Address{1, 2, 3, 0, 0, 0, 0, 0}));
  TryParseIPv6Words(u"::g", words, error);
  EXPECT_TRUE(error);
}

TEST(IPv6TextTest, ParseRaisesWithTheTextInTheMessage) {
  TIdIPv6Address words{};
  ParseIPv6Words(u"::1", words);
  EXPECT_EQ(words, (TIdIPv6Address{0, 0, 0, 0, 0, 0, 0, 1}));
  try {
    ParseIPv6Words(u"1::2::3", words);
    FAIL() << "no error raised";
  } catch (const EIdInvalidIPv6Address& e) {
    EXPECT_EQ(e.Message(), u"1::2::3 is not a valid IPv6 address");
  }
}

TEST(IPv4NumberTest, ClassicForms) {
  struct Case {
    const char16_t* text;
    std::uint32_t value;
  } const cases[] = {
      {u"127.0.0.1", 0x7F000001},
      {u"0x7f.1", 0x7F000001},
      {u"010.0.0.1", 0x08000001},
      {u"10.1", 0x0A000001},
      {u"10.1.2", 0x0A010002},
      {u"3232235521", 0xC0A80001},
      {u"0xC0A80001", 0xC0A80001},
      {u"255.255.255.255", 0xFFFFFFFF},
      {u"1.2.0x0304", 0x01020304},
      {u"08.0.0.1", 0x08000001},
      {u"", 0},
      {u"1.256.0.0", 0x01000000},
      {u"0", 0},
      {u"1.2.3.4.5", 0x02030405},
  };
  for (const Case& c : cases) {
    bool error = true;
    EXPECT_EQ(ParseIPv4Number(c.text, error), c.value) << Utf16ToUtf8(c.text);
    EXPECT_FALSE(error) << Utf16ToUtf8(c.text);
  }
}

TEST(IPv4NumberTest, BadPartsSetTheError) {
  const char16_t* const bad[] = {u"1.2.x.4", u"0x", u"0xg.1", u"localhost", u"1.2.3.-"};
  for (const char16_t* text : bad) {
    bool error = false;
    ParseIPv4Number(text, error);
    EXPECT_TRUE(error) << Utf16ToUtf8(text);
  }
}

TEST(HostTextTest, AddressesAndHostNames) {
  EXPECT_TRUE(IsIPAddressText(u"127.0.0.1"));
  EXPECT_TRUE(IsIPAddressText(u"::1"));
  EXPECT_TRUE(IsIPAddressText(u"0x7f.1"));
  EXPECT_FALSE(IsIPAddressText(u"localhost"));
  EXPECT_FALSE(IsIPAddressText(u"example.com"));
  EXPECT_FALSE(IsHostNameText(u".example"));
  EXPECT_FALSE(IsHostNameText(u"127.0.0.1"));
  EXPECT_FALSE(IsHostNameText(u"fe80::1"));
  EXPECT_TRUE(IsHostNameText(u"localhost"));
  EXPECT_TRUE(IsHostNameText(u"www.example.com"));
}

}  // namespace
}  // namespace quolen
