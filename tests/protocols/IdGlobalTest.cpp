/*
 * Pins the observable results of the protocol helpers with literal expected values, from cutting
 * tokens and parsing numbers through addresses, byte ranges and encodings to text in streams. Wide
 * input ranges are laid out as tables walked by a loop, which streams the failing input into the
 * message. Two conventions run through the calls: text positions start at 1 with 0 for "not
 * found", while byte indexes start at 0, and a length of -1 means "to the end". Encodings come
 * either as shared objects behind a plain pointer or as new ones held by a unique_ptr, and a plain
 * pointer into a new one is good only while its owner lives. The thread tests let workers write
 * only atomics or storage set aside for them, and read the results after joining.
 */
#include "protocols/IdGlobal.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <bit>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "errors/IdException.h"
#include "protocols/IdStream.h"

namespace quolen {
namespace {

// ---------------------------------------------------------------------------------------------
// CutToken

TEST(CutTokenTest, SplitsFirstTokenAndRemovesItWithTheDelimiter) {
  IdString source = u"GET /index.html HTTP/1.1";
  EXPECT_EQ(CutToken(source, u" ", true, true), u"GET");
  EXPECT_EQ(source, u"/index.html HTTP/1.1");
  EXPECT_EQ(CutToken(source, u" ", true, true), u"/index.html");
  // By now the source is "HTTP/1.1" with no blank left, so the third cut takes all of it. That is
  // why a loop over tokens can simply run until the source is empty.
  EXPECT_EQ(CutToken(source, u" ", true, true), u"HTTP/1.1");
  EXPECT_EQ(source, u"");
}

TEST(CutTokenTest, AbsentDelimiterGivesWholeSourceAndEmptiesIt) {
  IdString source = u"no-delimiter-here";
  EXPECT_EQ(CutToken(source, u";", true, true), u"no-delimiter-here");
  EXPECT_EQ(source, u"");
  source = u"abc";
  // An empty delimiter counts as not found instead of matching at the start, which would give an
  // empty token and leave a token loop without progress.
  EXPECT_EQ(CutToken(source, u"", true, true), u"abc");
  EXPECT_EQ(source, u"");
}

TEST(CutTokenTest, WithoutDeleteTheSourceStaysUnchanged) {
  IdString source = u"a=b";
  EXPECT_EQ(CutToken(source, u"=", false, true), u"a");
  EXPECT_EQ(source, u"a=b");
  // The flag also governs the not-found path: the whole text is returned, yet the source is not
  // emptied.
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
  // The lower-case "boundary" at offset 2 is passed over and the match is made at offset 12, so
  // the token is the 12 characters before it.
  EXPECT_EQ(CutToken(source, u"BOUNDARY", true, true), u"xxboundaryyy");
  EXPECT_EQ(source, u"zz");
}

TEST(CutTokenTest, NoCaseFindsOtherCaseAndKeepsTheGivenCase) {
  IdString source = u"Content; boundary=Xy; Rest";
  // Case is ignored only while searching. Token and remainder come from the source with their own
  // spelling, and passing false as the last argument of CutToken has the same effect.
  EXPECT_EQ(CutTokenNoCase(source, u"BOUNDARY", true), u"Content; ");
  EXPECT_EQ(source, u"=Xy; Rest");
  IdString viaFlag = u"AbCdEf";
  EXPECT_EQ(CutToken(viaFlag, u"cD", true, false), u"Ab");
  EXPECT_EQ(viaFlag, u"Ef");
}

// ---------------------------------------------------------------------------------------------
// Trim and integers

TEST(TrimTest, RemovesControlsAndSpacesOnly) {
  // The literal is in two pieces because a hex escape takes every hex digit that follows: "\x01a"
  // would be one character, not a control followed by a letter. Five leading characters are
  // trimmed; at the other end the DEL stops trimming at once, so the blank and \x1f before it stay
  // too.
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
  // The values stay within 32 bits so that the same table can drive both ParseInt and ParseInt64.
  // The row "007" shows that a leading zero does not switch to octal here, unlike in
  // ParseIPv4Number.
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
  // Trimming touches only the ends, so a blank after the sign or between digits is an error. The
  // two long numbers lie one step outside the 32-bit range on either side, and must raise instead
  // of wrapping.
  const char16_t* const bad[] = {u"",  u"abc",  u"4x",         u"- 4",         u"1 2",
                                 u"+", u"0x10", u"2147483648", u"-2147483649", u"1.5"};
  for (const char16_t* text : bad) {
    EXPECT_THROW(ParseInt(text), EConvertError) << Utf16ToUtf8(text);
  }
  // EXPECT_THROW cannot look at the error's text, hence the explicit try block. The message quotes
  // the trimmed text, 'abc', not the " abc " that was passed.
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
  // A number that is too large is treated like bad text: 99999999999 does not fit 32 bits, so the
  // default comes back. The 64-bit form on the next line returns the number itself.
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
  // A precision on %d is the least number of digits, filled with zeros. The sign is not counted,
  // so -33 at four digits is "-0033", and a longer number such as 12345 is not cut.
  EXPECT_EQ(FormatInvariant(u"%.2d:%.2d:%.2d", 5, 0, 59), u"05:00:59");
  EXPECT_EQ(FormatInvariant(u"%.4d", 33), u"0033");
  EXPECT_EQ(FormatInvariant(u"%.4d", -33), u"-0033");
  EXPECT_EQ(FormatInvariant(u"%.2d", 12345), u"12345");
  EXPECT_EQ(FormatInvariant(u"(%d - %d)", -1, std::int64_t{9223372036854775807}),
            u"(-1 - 9223372036854775807)");
  EXPECT_EQ(FormatInvariant(u"%u%%", 4294967295u), u"4294967295%");
  // Width and precision differ for text: 5 pads with blanks, on the left by default and on the
  // right with "-", while .2 cuts "xyz" to "xy".
  EXPECT_EQ(FormatInvariant(u"[%5s|%-5s|%.2s]", u"ab", u"cd", u"xyz"), u"[   ab|cd   |xy]");
  // Hex digits come out in upper case for both %x and %X, so the letter's case in the directive
  // makes no difference to the result.
  EXPECT_EQ(FormatInvariant(u"%x-%.4X", 255, 10u), u"FF-000A");
  // The magnitude of this value is one more than the largest positive 64-bit number, so a
  // formatter that simply negates it before writing the digits would overflow.
  EXPECT_EQ(FormatInvariant(u"%d", std::numeric_limits<std::int64_t>::min()),
            u"-9223372036854775808");
  EXPECT_EQ(FormatInvariant(u"no directives"), u"no directives");
}

TEST(FormatInvariantTest, MismatchOrMissingArgumentRaises) {
  // Arguments are checked against their directive instead of being converted: text for %d, a
  // number for %s and a negative number for %u all raise. So do a missing argument, an unknown
  // letter and a format that ends right after "%".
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
  // When the end value is the smaller one, the result is the distance from the start up to
  // 4294967295 plus the end value: 5 + 5 = 10. In the next line the end is larger and plain
  // subtraction applies, so swapped arguments give a huge distance and no error.
  EXPECT_EQ(TicksBetween(4294967290u, 5u), 10u);
  EXPECT_EQ(TicksBetween(5u, 4294967290u), 4294967285u);
  EXPECT_EQ(TicksBetween(77u, 77u), 0u);
}

// The kernel's 15 bytes of a thread name: whole characters of the UTF-8 only, an unpaired
// surrogate written as U+FFFD (3 bytes).
TEST(TicksTest, AThreadNameIsCutToFifteenBytesOfWholeCharacters) {
  const std::string replacement = "\xEF\xBF\xBD";
  struct TCase {
    IdString name;
    std::string expected;
  };
  const TCase cases[] = {
      {u"", ""},
      {u"IdHTTPServer1 Listener", "IdHTTPServer1 L"},
      {u"exactly 15 byte", "exactly 15 byte"},
      {u"fourteen bytes\u00e9", "fourteen bytes"},          // a 2-byte character across 15
      {u"thirteen byte\u00e9", "thirteen byte\xC3\xA9"},    // one that ends at 15
      {u"eleven byte\u20ac", "eleven byte\xE2\x82\xAC"},    // 3 bytes, ending at 14
      {u"twelve bytes\u20ac", "twelve bytes\xE2\x82\xAC"},  // ending at 15
      {u"twelve bytes!\u20ac", "twelve bytes!"},
      {u"eleven byte\U0001F600", "eleven byte\xF0\x9F\x98\x80"},  // a pair, 4 bytes
      {u"twelve bytes\U0001F600", "twelve bytes"},
      {IdString(u"a\xD800") + u"b", "a" + replacement + "b"},
      {IdString(6, u'\xDC00'), replacement + replacement + replacement + replacement + replacement},
  };
  for (const TCase& c : cases) EXPECT_EQ(OSThreadNameText(c.name), c.expected) << ToUtf8(c.name);
}

TEST(TicksTest, CurrentTicksDoesNotGoBackAcrossASleep) {
  const std::uint32_t before = CurrentTicks();
  SleepMs(20);
  // Generous bound: only checks that sleeping really advanced the counter by the sleep.
  EXPECT_GE(TicksBetween(before, CurrentTicks()), 20u);
}

TEST(ThreadTest, MainThreadAndNamesOfOtherThreads) {
  EXPECT_TRUE(IsMainThread());
  // Starts as true so that the check after the join fails if the worker does not store its own
  // answer.
  bool otherIsMain = true;
  std::string name;
  // The lambda writes to locals of the test by reference. Reading them is sound only after join,
  // which also orders the worker's writes before the checks.
  std::thread worker([&] {
    otherIsMain = IsMainThread();
    // 16 bytes of name: the system keeps 15, cut at a character boundary.
    SetOSThreadName(u"IdHTTPServer1 Listener #1");
    char buffer[32] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    name = buffer;
    SetOSThreadName(u"abcdefghijklmn\u00e4z");  // the two-byte letter would straddle byte 15
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    // Both names go into one string so that a single comparison covers them. In the second, 14
    // letters plus a two-byte letter make 16 bytes; the cut falls before that letter, and the "z"
    // after it goes as well although it would have fitted alone.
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
  // Failure is reported by an empty result and not by an exception, so callers have to test for
  // it. A single bad part spoils the whole text: a group of five digits, a dotted byte above 255,
  // a second "::", a dotted part that is not last, or brackets around the address.
  const char16_t* const bad[] = {
      u"",      u"1:2:3:4:5:6:7:8:9", u"12345::1", u"::g",         u"::1.2.3.256", u"1::2::3",
      u"1",     u"1.2.3.4",           u"::1.2.3",  u"::1.2.3.4.5", u"::a.2.3.4",   u"1.2.3.4::1",
      u"[::1]", u"1:2:3:4:5:6:7::"};
  for (const char16_t* text : bad) EXPECT_EQ(NormalIPv6Text(text), u"") << Utf16ToUtf8(text);
}

TEST(IPv6TextTest, WordsOfAnAddress) {
  TIdIPv6Address words{};
  // Set to true beforehand to show that a successful parse clears the flag itself and does not
  // merely leave it alone.
  bool error = true;
  TryParseIPv6Words(u"fe80::2aa:ff:fe9a:4ca2", words, error);
  EXPECT_FALSE(error);
  EXPECT_EQ(words, (TIdIPv6Address{0xFE80, 0, 0, 0, 0x2AA, 0xFF, 0xFE9A, 0x4CA2}));
  TryParseIPv6Words(u"::ffff:192.168.0.1", words, error);
  EXPECT_FALSE(error);
  EXPECT_EQ(words, (TIdIPv6Address{0, 0, 0, 0, 0, 0xFFFF, 0xC0A8, 0x0001}));
  // The array still holds the previous address, with 0xFFFF in its sixth word. The zeros expected
  // below show that words without a group are overwritten, not left as they were.
  TryParseIPv6Words(u"1:2:3", words, error);  // missing trailing groups read as 0
  EXPECT_FALSE(error);
  EXPECT_EQ(words, (TIdIPv6Address{1, 2, 3, 0, 0, 0, 0, 0}));
  // After an error only the flag is checked, so nothing here promises what the words then contain.
  TryParseIPv6Words(u"::g", words, error);
  EXPECT_TRUE(error);
}

TEST(IPv6TextTest, ParseRaisesWithTheTextInTheMessage) {
  TIdIPv6Address words{};
  ParseIPv6Words(u"::1", words);
  EXPECT_EQ(words, (TIdIPv6Address{0, 0, 0, 0, 0, 0, 0, 1}));
  // This form reports failure by raising and so has no error flag. The message carries the text as
  // it was passed, which lets a log show the offending address.
  try {
    ParseIPv6Words(u"1::2::3", words);
    FAIL() << "no error raised";
  } catch (const EIdInvalidIPv6Address& e) {
    EXPECT_EQ(e.Message(), u"1::2::3 is not a valid IPv6 address");
  }
}

TEST(IPv4NumberTest, ClassicForms) {
  // The last part fills all bytes that are left: in 10.1.2 the 2 covers two bytes, giving 0A 01
  // 0002, and a single number is the whole address. A leading 0x means hex and a leading 0 octal,
  // so 010 is 8, while 08 has no octal reading and counts as decimal 8. Size is not an error: 256
  // as a second part contributes 0, and of five parts the first falls out. Empty text gives 0
  // without an error.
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
    // The flag is preset to the opposite of what is expected, here and in the next test, so a
    // parser that leaves it untouched fails.
    bool error = true;
    EXPECT_EQ(ParseIPv4Number(c.text, error), c.value) << Utf16ToUtf8(c.text);
    EXPECT_FALSE(error) << Utf16ToUtf8(c.text);
  }
}

TEST(IPv4NumberTest, BadPartsSetTheError) {
  // A plain name such as "localhost" has to end up here, since number parsing must be able to tell
  // a host name from an address. The number returned along with the error is deliberately not
  // looked at.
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
  // The short hex form counts as an address too, because it has a reading as an IPv4 number.
  // Something that looks like a name may therefore be taken as an address.
  EXPECT_TRUE(IsIPAddressText(u"0x7f.1"));
  EXPECT_FALSE(IsIPAddressText(u"localhost"));
  EXPECT_FALSE(IsIPAddressText(u"example.com"));
  // Failing to be an address is not enough to be a host name: a leading dot rules this one out. A
  // name without any dot, such as "localhost", is accepted.
  EXPECT_FALSE(IsHostNameText(u".example"));
  EXPECT_FALSE(IsHostNameText(u"127.0.0.1"));
  EXPECT_FALSE(IsHostNameText(u"fe80::1"));
  EXPECT_TRUE(IsHostNameText(u"localhost"));
  EXPECT_TRUE(IsHostNameText(u"www.example.com"));
}

}  // namespace
}  // namespace quolen

namespace quolen {
namespace {

// ---------------------------------------------------------------------------------------------
// Byte arrays

TEST(ByteArrayTest, ClampedRanges) {
  const TIdByteArray bytes = {1, 2, 3, 4, 5};
  // The count is what is really available from the index: 9 from index 1 of five bytes is 4, and 3
  // from index 4 is 1. An index at the end, beyond it or below 0 gives 0 instead of an error.
  struct Case {
    int length;
    int index;
    int count;
  } const cases[] = {{-1, 0, 5}, {-1, 2, 3}, {2, 1, 2}, {9, 1, 4},  {0, 1, 0},
                     {-1, 5, 0}, {-1, 7, 0}, {3, 4, 1}, {-1, -1, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(ClampedLength(bytes, c.length, c.index), c.count) << c.length << "@" << c.index;
    // SubBytes must agree with ClampedLength in every row, including those whose range is empty.
    EXPECT_EQ(SubBytes(bytes, c.length, c.index).size(), static_cast<std::size_t>(c.count));
  }
  EXPECT_EQ(SubBytes(bytes, 2, 3), (TIdByteArray{4, 5}));
}

TEST(ByteArrayTest, AppendAndCopy) {
  TIdByteArray bytes = {1};
  // The arguments here are index and then length, the reverse of SubBytes and ClampedLength, which
  // take the length first. Both are integers, so the compiler does not notice a swap.
  AppendByteRange(bytes, TIdByteArray{7, 8, 9}, 1, -1);
  EXPECT_EQ(bytes, (TIdByteArray{1, 8, 9}));
  AppendByteRange(bytes, TIdByteArray{7, 8, 9}, 3, -1);  // nothing left to add
  AppendByteRange(bytes, TIdByteArray{7, 8, 9}, 0, 0);
  EXPECT_EQ(bytes, (TIdByteArray{1, 8, 9}));
  // Growing the vector may move its storage, so appending a range of the same array must not go on
  // reading through pointers taken before the growth.
  AppendByteRange(bytes, bytes, 0, 2);  // a range of itself
  EXPECT_EQ(bytes, (TIdByteArray{1, 8, 9, 1, 8}));
  AppendOneByte(bytes, 255);
  EXPECT_EQ(bytes.back(), 255);
  // The destination gets its full size first; the copy replaces bytes within it and the expected
  // size stays 4.
  TIdByteArray dest(4, 0);
  CopyByteRange(TIdByteArray{5, 6, 7}, 1, dest, 2, 2);
  EXPECT_EQ(dest, (TIdByteArray{0, 0, 6, 7}));
  // Bytes 2 and 3 move to 1 and 2. Byte 3 is not part of the target, so its 7 remains and appears
  // twice.
  CopyByteRange(dest, 2, dest, 1, 2);  // overlapping
  EXPECT_EQ(dest, (TIdByteArray{0, 6, 7, 7}));
}

TEST(ByteArrayTest, NumbersInHostOrderRoundTrip) {
  // The fields lie side by side at 1-2, 3-6, 7-14 and 15-30, which leaves bytes 0 and 31 as
  // guards: if either is no longer 0xEE, a write went outside its field. All offsets are odd, so
  // the values are not aligned for their type and must be copied bytewise.
  TIdByteArray bytes(32, 0xEE);
  PutUInt16(0xBEEF, bytes, 1);
  PutUInt32(0xDEADBEEF, bytes, 3);
  PutInt64(-2, bytes, 7);
  const TIdIPv6Address address = {0xFE80, 1, 2, 3, 4, 5, 6, 0xFFFF};
  PutIPv6(address, bytes, 15);
  EXPECT_EQ(bytes.size(), 32u);
  EXPECT_EQ(bytes[0], 0xEE);
  EXPECT_EQ(bytes[31], 0xEE);
  EXPECT_EQ(BytesToUInt16(bytes, 1), 0xBEEF);
  EXPECT_EQ(BytesToUInt32(bytes, 3), 0xDEADBEEFu);
  EXPECT_EQ(BytesToInt32(bytes, 3), static_cast<std::int32_t>(0xDEADBEEF));
  EXPECT_EQ(BytesToInt64(bytes, 7), -2);
  EXPECT_EQ(BytesToIPv6(bytes, 15), address);
  EXPECT_EQ(ToBytes(std::uint8_t{9}), (TIdByteArray{9}));
  EXPECT_EQ(BytesToUInt16(ToBytes(std::uint16_t{0x1234})), 0x1234);
  EXPECT_EQ(BytesToUInt32(ToBytes(std::uint32_t{0x12345678})), 0x12345678u);
  EXPECT_EQ(BytesToInt64(ToBytes(std::int64_t{-5})), -5);
  EXPECT_EQ(ToBytes(std::int32_t{1}).size(), 4u);
  EXPECT_EQ(ToBytes(std::int16_t{1}).size(), 2u);
  // Byte order follows the host, so a literal layout can be expected on one kind of machine only.
  // The checks above hold on any host because they write and read with the same order.
  if constexpr (std::endian::native == std::endian::little) {
    EXPECT_EQ(ToBytes(std::uint16_t{0x0102}), (TIdByteArray{2, 1}));
  }
}

// ---------------------------------------------------------------------------------------------
// Encodings

TEST(EncodingTest, EightBitMapsBytesToCodePointsAndWritesQuestionMarksAbove255) {
  IIdTextEncoding* enc = Get8BitEncoding();
  EXPECT_EQ(TextToBytes(u"\u00e9\u20ac", enc), (TIdByteArray{233, 63}));
  // Runs through all 256 byte values, since this mapping must lose nothing in either direction;
  // that is what makes it usable for carrying raw bytes as text.
  TIdByteArray all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<std::uint8_t>(b));
  const IdString text = BytesToText(all, enc);
  ASSERT_EQ(text.size(), 256u);
  for (int b = 0; b < 256; ++b) EXPECT_EQ(text[b], b);
  EXPECT_EQ(TextToBytes(text, enc), all);
  EXPECT_EQ(enc->GetByteCount(u"ab\u20ac"), 3);
  EXPECT_EQ(enc->GetCharCount(all), 256);
  EXPECT_EQ(enc->GetMaxByteCount(7), 7);
  EXPECT_EQ(enc->GetMaxCharCount(7), 7);
  EXPECT_TRUE(enc->GetPreamble().empty());
  // Conversion stops at the room in the destination.
  std::uint8_t out[2] = {};
  EXPECT_EQ(enc->GetBytes(u"xyz", 3, out, 2), 2);
  EXPECT_EQ(out[1], 'y');
  char16_t chars[1] = {};
  // Five bytes are offered but there is room for one character. The result is the number of
  // characters written, not the number of bytes offered.
  EXPECT_EQ(enc->GetChars(all.data() + 200, 5, chars, 1), 1);
  EXPECT_EQ(chars[0], 200);
}

// CharsetEncoding converts as EncodingForCharset's converter does, and makes none of its own
// where the shared one serves; AppendBytes appends what GetBytes gives.
TEST(EncodingTest, ACharsetsSharedEncodingConvertsAsANewOne) {
  // One character from each range, ASCII, Latin, Cyrillic, the euro sign and a surrogate pair, so
  // that narrow charsets have to substitute while wide ones use their long forms.
  const IdString text = u"a\u00e9\u0416\u20ac\U0001F600\r\n";
  struct TCase {
    const char16_t* charset;
    bool shared;
  };
  const TCase cases[] = {
      {u"", true},        {u"ISO-8859-1", true}, {u"latin1", true},        {u"UTF-8", true},
      {u"utf-8", true},   {u"x-unknown", true},  {u"windows-1251", false}, {u"KOI8-R", false},
      {u"UTF-16", false}, {u"Shift_JIS", false}, {u"UTF-7", false}};
  for (const TCase& c : cases) {
    const std::string what = ToUtf8(c.charset);
    std::unique_ptr<IIdTextEncoding> owner;
    // The returned pointer is the one to use in both cases. The owner is filled only when a
    // converter had to be made, and must then outlive the pointer; it stays null when a shared
    // object serves.
    IIdTextEncoding* encoding = CharsetEncoding(c.charset, owner);
    ASSERT_NE(encoding, nullptr) << what;
    EXPECT_EQ(owner == nullptr, c.shared) << what;
    // The new converter is a temporary that is gone at the end of this statement; only the byte
    // array it produced is kept.
    const TIdByteArray expected = EncodingForCharset(c.charset)->GetBytes(text);
    EXPECT_EQ(encoding->GetBytes(text), expected) << what;
    // One byte is already present, so the comparison has to start at the second. An implementation
    // that replaced the contents would shift the result and fail.
    TIdByteArray appended = {'x'};
    encoding->AppendBytes(text.data(), static_cast<int>(text.size()), appended);
    EXPECT_EQ(TIdByteArray(appended.begin() + 1, appended.end()), expected) << what;
  }
}

TEST(EncodingTest, NoEncodingMeansAscii) {
  EXPECT_EQ(TextToBytes(u"Ab\u00e9~"), (TIdByteArray{'A', 'b', '?', '~'}));
  // Bytes above 127 become "?" when no encoding is given, whereas the converter made for the
  // charset "US-ASCII" gives U+FFFD for them. The two are not interchangeable.
  EXPECT_EQ(BytesToText(TIdByteArray{'G', 0x80, 0xFF, 'T'}), u"G??T");
  EXPECT_EQ(CharToBytes(u'\u00e9'), (TIdByteArray{'?'}));
  EXPECT_EQ(CharToBytes(u'Z'), (TIdByteArray{'Z'}));
  // A surrogate pair yields two question marks, because this encoding works on single code units.
  // The ISO-8859-1 converter writes one for the same character.
  EXPECT_EQ(TextToBytes(u"\U0001F600"), (TIdByteArray{'?', '?'}));
}

TEST(EncodingTest, ClampedPiecesOfTextAndBytes) {
  // Positions in text start at 1, so -1 from position 2 of five characters leaves 4, and position
  // 0 is outside and gives 0. The overload for byte arrays counts from 0.
  EXPECT_EQ(ClampedLength(u"abcde", -1, 2), 4);
  EXPECT_EQ(ClampedLength(u"abcde", 2, 2), 2);
  EXPECT_EQ(ClampedLength(u"abcde", 9, 5), 1);
  EXPECT_EQ(ClampedLength(u"abcde", -1, 6), 0);
  EXPECT_EQ(ClampedLength(u"abcde", -1, 0), 0);
  // Text takes length and then position, so this is two characters from the third. The byte
  // version further down takes index and then length: 1, 2 there means two bytes from the second.
  EXPECT_EQ(TextToBytes(u"abcde", 2, 3), (TIdByteArray{'c', 'd'}));
  EXPECT_TRUE(TextToBytes(u"abc", -1, 4).empty());
  EXPECT_TRUE(TextToBytes(u"", -1, 1, SharedEncoding(encUTF8)).empty());
  const TIdByteArray bytes = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(BytesToText(bytes, 1, 2), u"bc");
  EXPECT_EQ(BytesToText(bytes, 3, -1), u"d");
  EXPECT_EQ(BytesToText(bytes, 4, -1), u"");
  EXPECT_EQ(BytesToText(bytes, 1, 0), u"");
}

TEST(EncodingTest, Utf8RoundTripsEveryPlane) {
  IIdTextEncoding* enc = SharedEncoding(encUTF8);
  const IdString text = u"A\u00e9\u20ac\U0001F600z";
  const TIdByteArray bytes = TextToBytes(text, enc);
  EXPECT_EQ(bytes, (TIdByteArray{'A', 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80, 'z'}));
  // The characters take 1 + 2 + 3 + 4 + 1 = 11 bytes. The way back counts 6 units, because the
  // character above U+FFFF needs two.
  EXPECT_EQ(enc->GetByteCount(text), 11);
  EXPECT_EQ(enc->GetCharCount(bytes), 6);
  EXPECT_EQ(BytesToText(bytes, enc), text);
  EXPECT_EQ(FromUtf8(ToUtf8(text)), text);
  EXPECT_EQ(ToUtf8(u"\u00e4"), "\xC3\xA4");
  // Whole characters only when the room is short.
  std::uint8_t out[5] = {};
  // Each euro sign needs three bytes, so five have room for one. The two bytes left over stay
  // unused instead of receiving the start of the second.
  EXPECT_EQ(enc->GetBytes(u"\u20ac\u20ac", 2, out, 5), 3);
  char16_t chars[2] = {};
  // Offset 6 is where the four-byte character begins (1 + 2 + 3). It decodes to a pair, and with
  // room for one unit nothing is written, since half a pair would be invalid text.
  EXPECT_EQ(enc->GetChars(bytes.data() + 6, 4, chars, 1), 0);
  EXPECT_EQ(enc->GetChars(bytes.data() + 6, 4, chars, 2), 2);
  // A single unit can take up to three bytes, while a pair takes four for two units. Two units
  // therefore need an upper bound of at least 6.
  EXPECT_GE(enc->GetMaxByteCount(2), 6);
}

TEST(EncodingTest, Utf8HandlesBadInputWithoutFailing) {
  IIdTextEncoding* enc = SharedEncoding(encUTF8);
  // Unpaired surrogates are written as U+FFFD.
  EXPECT_EQ(TextToBytes(IdString(u"a") + char16_t(0xD800) + u"b" + char16_t(0xDC00), enc),
            (TIdByteArray{'a', 0xEF, 0xBF, 0xBD, 'b', 0xEF, 0xBF, 0xBD}));
  EXPECT_EQ(TextToBytes(IdString(1, char16_t(0xD83D)), enc), (TIdByteArray{0xEF, 0xBF, 0xBD}));
  // A sequence that begins correctly and is merely cut short gives one U+FFFD, as for E2 82 or F0
  // 9F 98. If the second byte is not allowed after the lead, as in ED A0 80, the lead is replaced
  // alone and each following byte is then judged by itself, which makes three.
  struct Case {
    TIdByteArray bytes;
    IdString text;
  } const cases[] = {
      {{0xC0, 0x80}, u"\uFFFD\uFFFD"},                          // overlong lead
      {{0xE2, 0x82}, u"\uFFFD"},                                // cut short at the end
      {{0xE2, 0x28, 0xA1}, u"\uFFFD(\uFFFD"},                   // bad continuation
      {{0xED, 0xA0, 0x80}, u"\uFFFD\uFFFD\uFFFD"},              // an encoded surrogate
      {{0xF4, 0x90, 0x80, 0x80}, u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {{0xF0, 0x9F, 0x98}, u"\uFFFD"},
      {{0xFF, 'a'}, u"\uFFFDa"},
      {{0xE0, 0x9F, 0x80}, u"\uFFFD\uFFFD\uFFFD"},  // overlong three-byte form
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BytesToText(c.bytes, enc), c.text) << ToUtf8(c.text);
    // Counting has to follow the same substitution rules as decoding, otherwise a buffer sized by
    // the count would not fit the text.
    EXPECT_EQ(enc->GetCharCount(c.bytes), static_cast<int>(c.text.size()));
  }
}

TEST(EncodingTest, NarrowDecodingGivesWhatGetStringGives) {
  IIdTextEncoding* utf8 = SharedEncoding(encUTF8);
  // Owns the converter whose plain pointer is stored in the table, so it has to live until the
  // loop has finished.
  const std::unique_ptr<IIdTextEncoding> latin1 = EncodingForCharset(u"ISO-8859-1");
  // Narrow means that every decoded unit fits one byte, and it depends on the result, not on the
  // charset. Malformed UTF-8 is not narrow because its U+FFFD lies above U+00FF, while the ASCII
  // row stays narrow with a byte that ASCII does not define.
  struct Case {
    const char* name;
    IIdTextEncoding* enc;
    TIdByteArray bytes;
    bool narrow;
  } const cases[] = {
      {"8-bit", Get8BitEncoding(), {'a', 0xE9, 0x00, 0xFF}, true},
      {"ASCII", SharedEncoding(encASCII), {'a', 0xE9, 0x7F}, true},
      {"Latin-1", latin1.get(), {'a', 0xE9}, true},
      {"UTF-8 of ASCII", utf8, {'a', '=', '1'}, true},
      {"UTF-8 up to U+00FF", utf8, {'n', 0xC3, 0xA9, 0xC3, 0xBF}, true},
      {"UTF-8 above U+00FF", utf8, {'a', 0xD0, 0x96}, false},
      {"UTF-8 malformed", utf8, {'a', 0xC3}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Old contents are put in first to show that a successful call replaces them.
    std::string units = "left over";
    ASSERT_EQ(c.enc->GetNarrowString(c.bytes.data(), static_cast<int>(c.bytes.size()), units),
              c.narrow);
    // After a false result the string is not examined; the caller has to fall back on GetString.
    if (!c.narrow) continue;
    IdString widened;
    // Where char is signed, 0xE9 would widen to 0xFFE9; going through unsigned char keeps it at
    // 0x00E9.
    for (char unit : units) widened += static_cast<char16_t>(static_cast<unsigned char>(unit));
    EXPECT_EQ(widened, c.enc->GetString(c.bytes));
  }
  std::string units = "left over";
  // A null pointer is allowed together with length 0. That is a success and must still clear the
  // string.
  EXPECT_TRUE(utf8->GetNarrowString(nullptr, 0, units));
  EXPECT_EQ(units, "");
}

TEST(EncodingTest, CharsetNamesChooseTheEncoding) {
  // An empty or unknown name does not fail but falls back to the 8-bit encoding, and the two Thai
  // names are expected to do the same.
  for (const char16_t* name : {u"", u"x-unknown", u"TIS-620", u"x-mac-thai"}) {
    std::unique_ptr<IIdTextEncoding> enc = EncodingForCharset(name);
    ASSERT_NE(enc, nullptr);
    EXPECT_NE(dynamic_cast<TId8BitEncoding*>(enc.get()), nullptr) << ToUtf8(name);
    EXPECT_NE(enc.get(), Get8BitEncoding());  // always a new object
  }
  for (const char16_t* name : {u"UTF-8", u"utf-8"}) {
    std::unique_ptr<IIdTextEncoding> enc = EncodingForCharset(name);
    EXPECT_EQ(TextToBytes(u"\u20ac", enc.get()), (TIdByteArray{0xE2, 0x82, 0xAC}));
  }
}

TEST(EncodingTest, Latin1SubstitutesWhatItCannotHold) {
  for (const char16_t* name : {u"ISO-8859-1", u"latin1"}) {
    std::unique_ptr<IIdTextEncoding> enc = EncodingForCharset(name);
    EXPECT_EQ(dynamic_cast<TId8BitEncoding*>(enc.get()), nullptr);
    EXPECT_EQ(TextToBytes(u"a\u00e9\u20ac\U0001F600b", enc.get()),
              (TIdByteArray{'a', 0xE9, '?', '?', 'b'}));
    // The upper half maps straight to U+0080 to U+00FF. This differs from windows-1252, where byte
    // 0x80 is the euro sign.
    TIdByteArray high;
    for (int b = 128; b < 256; ++b) high.push_back(static_cast<std::uint8_t>(b));
    const IdString text = BytesToText(high, enc.get());
    ASSERT_EQ(text.size(), 128u);
    for (int i = 0; i < 128; ++i) EXPECT_EQ(text[i], 128 + i);
    EXPECT_EQ(enc->GetByteCount(u"\u00e9\u20ac"), 2);
  }
}

// Every code unit of 0 to 255 is its byte; each character above (a pair counts as one, so does
// an unpaired surrogate, also at the very end) is one "?"; and the room given is filled with
// whole characters only.
TEST(EncodingTest, Latin1ConvertsEachCharacterOnItsOwn) {
  std::unique_ptr<IIdTextEncoding> enc = EncodingForCharset(u"ISO-8859-1");
  struct Case {
    IdString text;
    TIdByteArray bytes;
  } const cases[] = {
      {u"\u00ff\u0100\u00a0", {0xFF, '?', 0xA0}},
      {IdString(u"a") + char16_t(0xD83D) + char16_t(0xDE00) + u"b", {'a', '?', 'b'}},
      {IdString(u"a") + char16_t(0xDE00) + char16_t(0xD83D) + u"b", {'a', '?', '?', 'b'}},
      {IdString(u"a") + char16_t(0xD83D) + u"b", {'a', '?', 'b'}},
      {IdString(u"a") + char16_t(0xD83D), {'a', '?'}},
      {IdString(1, char16_t(0xD83D)) + char16_t(0xD83D) + char16_t(0xDE00), {'?', '?'}},
      {IdString(1, u'\0') + u"\u00e9", {0, 0xE9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ToUtf8(c.text));
    EXPECT_EQ(TextToBytes(c.text, enc.get()), c.bytes);
    EXPECT_EQ(enc->GetByteCount(c.text), static_cast<int>(c.bytes.size()));
  }
  const IdString text = IdString(u"x") + char16_t(0xD83D) + char16_t(0xDE00) + u"yz";
  std::uint8_t out[4] = {};
  // Room for two bytes takes the "x" and the one "?" of the pair. The third byte is then checked
  // to be still 0, which shows that nothing was written past the room.
  EXPECT_EQ(enc->GetBytes(text.data(), static_cast<int>(text.size()), out, 2), 2);
  EXPECT_EQ(out[0], 'x');
  EXPECT_EQ(out[1], '?');
  EXPECT_EQ(out[2], 0);
  char16_t chars[2] = {};
  const std::uint8_t bytes[] = {0xE9, 0x00, 0x80};
  // The zero byte is a character like any other here; lengths are passed explicitly and decoding
  // does not stop at it.
  EXPECT_EQ(enc->GetChars(bytes, 3, chars, 2), 2);
  EXPECT_EQ(chars[0], u'\u00e9');
  EXPECT_EQ(chars[1], u'\0');
  EXPECT_EQ(enc->GetCharCount(bytes, 3), 3);
  EXPECT_EQ(enc->GetString(bytes, 3), IdString(u"\u00e9") + u'\0' + u"\u0080");
}

TEST(EncodingTest, IconvCodePages) {
  // Plain "UTF-16" and "UTF-32" write the low byte first and no byte order mark; "unicodeFFFE" and
  // "UTF-32BE" write the high byte first. For UTF-7, 0x20AC splits into the 6-bit values 8, 10 and
  // 48, which are the letters I, K and w between "+" and "-".
  struct Case {
    const char16_t* charset;
    IdString text;
    TIdByteArray bytes;
  } const cases[] = {
      {u"KOI8-R", u"\u041f\u0440\u0438\u0432\u0435\u0442", {0xF0, 0xD2, 0xC9, 0xD7, 0xC5, 0xD4}},
      {u"windows-1252", u"\u20ac1", {0x80, '1'}},
      // This decoder holds back the last letter in case a combining mark follows.
      {u"windows-1258", u"ab", {'a', 'b'}},
      {u"Shift_JIS", u"\u65e5\u672c", {0x93, 0xFA, 0x96, 0x7B}},
      {u"UTF-16", u"A\u20ac", {'A', 0, 0xAC, 0x20}},
      {u"unicodeFFFE", u"A\u20ac", {0, 'A', 0x20, 0xAC}},
      {u"UTF-32", u"A", {'A', 0, 0, 0}},
      {u"UTF-32BE", u"\U0001F600", {0, 0x01, 0xF6, 0x00}},
      {u"UTF-7", u"A\u20ac", {'A', '+', 'I', 'K', 'w', '-'}},
      {u"IBM037", u"A?", {0xC1, 0x6F}},
      // A stateful code page returns to ASCII at the end.
      {u"ISO-2022-JP", u"\u65e5a", {0x1B, '$', 'B', 0x46, 0x7C, 0x1B, '(', 'B', 'a'}},
  };
  for (const Case& c : cases) {
    std::unique_ptr<IIdTextEncoding> enc = EncodingForCharset(c.charset);
    EXPECT_EQ(TextToBytes(c.text, enc.get()), c.bytes) << ToUtf8(c.charset);
    // The count includes escape sequences: the ISO-2022-JP row has two characters but 3 + 2 + 3 +
    // 1 = 9 bytes. The upper bound checked below must leave room for them as well.
    EXPECT_EQ(enc->GetByteCount(c.text), static_cast<int>(c.bytes.size())) << ToUtf8(c.charset);
    EXPECT_EQ(BytesToText(c.bytes, enc.get()), c.text) << ToUtf8(c.charset);
    EXPECT_EQ(enc->GetCharCount(c.bytes), static_cast<int>(c.text.size())) << ToUtf8(c.charset);
    EXPECT_TRUE(enc->GetPreamble().empty());
    EXPECT_GE(enc->GetMaxByteCount(static_cast<int>(c.text.size())),
              static_cast<int>(c.bytes.size()));
    EXPECT_GE(enc->GetMaxCharCount(static_cast<int>(c.bytes.size())),
              static_cast<int>(c.text.size()));
  }
}

TEST(EncodingTest, IconvSubstitutesAndNeverFails) {
  std::unique_ptr<IIdTextEncoding> koi8 = EncodingForCharset(u"koi8-r");
  // The euro sign, a pair and an unpaired surrogate each become one "?".
  EXPECT_EQ(TextToBytes(IdString(u"\u20ac\U0001F600") + char16_t(0xDC00) + u"x", koi8.get()),
            (TIdByteArray{'?', '?', '?', 'x'}));
  // An unpaired surrogate as the very last unit still yields its "?", although no further unit
  // arrives to show that its partner is absent.
  EXPECT_EQ(TextToBytes(IdString(u"x") + char16_t(0xD800), koi8.get()), (TIdByteArray{'x', '?'}));
  // EBCDIC writes its own question mark.
  std::unique_ptr<IIdTextEncoding> ebcdic = EncodingForCharset(u"IBM037");
  EXPECT_EQ(TextToBytes(u"\u20ac", ebcdic.get()), (TIdByteArray{0x6F}));
  // Invalid and cut-short input decodes to U+FFFD.
  std::unique_ptr<IIdTextEncoding> ascii = EncodingForCharset(u"US-ASCII");
  EXPECT_EQ(BytesToText(TIdByteArray{'A', 0x80, 'B'}, ascii.get()), u"A\uFFFDB");
  std::unique_ptr<IIdTextEncoding> utf16 = EncodingForCharset(u"UTF-16");
  // The first two bytes make "A"; the third is half a code unit and becomes U+FFFD instead of
  // being dropped without a trace.
  EXPECT_EQ(BytesToText(TIdByteArray{'A', 0, 'B'}, utf16.get()), u"A\uFFFD");
  std::unique_ptr<IIdTextEncoding> sjis = EncodingForCharset(u"Shift_JIS");
  EXPECT_EQ(BytesToText(TIdByteArray{'a', 0x93}, sjis.get()), u"a\uFFFD");
  // Whole characters only when the room is short.
  std::uint8_t out[3] = {};
  // Each of the two characters takes two bytes, so three bytes hold only the first and the result
  // is 2.
  EXPECT_EQ(sjis->GetBytes(u"\u65e5\u672c", 2, out, 3), 2);
  EXPECT_EQ(out[0], 0x93);
  char16_t chars[1] = {};
  const TIdByteArray two = {0x93, 0xFA, 0x96, 0x7B};
  EXPECT_EQ(sjis->GetChars(two.data(), 4, chars, 1), 1);
  EXPECT_EQ(chars[0], u'\u65e5');
}

TEST(EncodingTest, ResolveEncodingKeepsAGivenOneAndFillsAMissingOne) {
  IIdTextEncoding* enc = nullptr;
  // Without a second argument a null pointer is filled with the shared ASCII object, the same
  // default the conversion functions use.
  ResolveEncoding(enc);
  EXPECT_EQ(enc, SharedEncoding(encASCII));
  enc = nullptr;
  ResolveEncoding(enc, encUTF8);
  EXPECT_EQ(enc, SharedEncoding(encUTF8));
  IIdTextEncoding* given = Get8BitEncoding();
  enc = given;
  // The kind passed here is only a fallback: a pointer that is already set is left alone.
  ResolveEncoding(enc, encUTF8);
  EXPECT_EQ(enc, given);
  // The operating system default on Linux is UTF-8; UTF-7 is what it says.
  EXPECT_EQ(TextToBytes(u"\u00e9", SharedEncoding(encOSDefault)), (TIdByteArray{0xC3, 0xA9}));
  // 0x00E9 splits into the 6-bit values 0, 14 and 36, which are A, O and k in base 64.
  EXPECT_EQ(TextToBytes(u"\u00e9", SharedEncoding(encUTF7)),
            (TIdByteArray{'+', 'A', 'O', 'k', '-'}));
}

TEST(EncodingTest, SharedObjectsAreCreatedOnceUnderConcurrentFirstUse) {
  constexpr int kThreads = 8;
  constexpr int kKinds = 5;
  // Sized before the threads start, with one row for each. No two threads write the same element,
  // so the rows need no lock.
  std::vector<std::array<IIdTextEncoding*, kKinds>> seen(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Serves as a starting gate: no thread goes on until all eight have arrived, which gives the
      // first uses a real chance to overlap.
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      // Each thread asks in a different order so that the first uses collide.
      for (int k = 0; k < kKinds; ++k) {
        // Thread 0 begins with kind 0, thread 3 with kind 3, and thread 5 with 0 again, so several
        // threads race for the same object while others create different ones.
        const int kind = (k + t) % kKinds;
        // Slots 0 to 3 are cast to the enum, so these numbers must remain valid kinds. Slot 4
        // holds the 8-bit object, which has an accessor of its own.
        seen[t][kind] =
            kind == 4 ? Get8BitEncoding() : SharedEncoding(static_cast<TIdEncodingKind>(kind));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int kind = 0; kind < kKinds; ++kind) {
    ASSERT_NE(seen[0][kind], nullptr);
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t][kind], seen[0][kind]) << kind;
  }
  // A call made after the race must give the same object too, so the pointers handed out earlier
  // remain the ones in use.
  EXPECT_EQ(seen[0][4], Get8BitEncoding());
  EXPECT_EQ(seen[0][encUTF8], SharedEncoding(encUTF8));
}

TEST(EncodingTest, OneSharedConverterUsedByManyThreadsAtOnce) {
  // A converter object may be shared; its conversions must not interfere.
  std::unique_ptr<IIdTextEncoding> enc = EncodingForCharset(u"ISO-2022-JP");
  // Switches between ASCII and Japanese four times, so the charset's shift state changes within
  // each conversion. If threads shared that state, one would write or read in the mode left by
  // another.
  const IdString text = u"a\u65e5b\u672cc";
  const TIdByteArray expected = TextToBytes(text, enc.get());
  // Workers only count, and the single check follows the joins. The converter is released at the
  // end of the test, when no worker can still be using it.
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (TextToBytes(text, enc.get()) != expected) mismatches.fetch_add(1);
        if (BytesToText(expected, enc.get()) != text) mismatches.fetch_add(1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace quolen

namespace quolen {
namespace {

// ---------------------------------------------------------------------------------------------
// Searching and comparing text

TEST(TextSearchTest, PosFromAndLastPos) {
  // The matches are at 3 and 6; starting at 4 skips the first. The result counts from the
  // beginning of the text, not from the start position, and a start of 0 is taken as the
  // beginning.
  EXPECT_EQ(PosFrom(u"ab", u"xxabxab", 4), 6);
  EXPECT_EQ(PosFrom(u"ab", u"xxabxab", 3), 3);
  EXPECT_EQ(PosFrom(u"ab", u"xxab", 0), 3);
  EXPECT_EQ(PosFrom(u"", u"xxab", 1), 0);
  EXPECT_EQ(PosFrom(u"ab", u"", 1), 0);
  EXPECT_EQ(PosFrom(u"ab", u"xxab", 4), 0);  // fewer characters left than the substring has
  EXPECT_EQ(PosFrom(u"AB", u"xxab", 1), 0);  // exact match only
  // LastPos ignores case, whereas PosFrom does not. The start limits how far right a match may be:
  // from 3 the one at 4 is out of reach and 1 is found. Starts of -1 and 99 both mean the end of
  // the text.
  EXPECT_EQ(LastPos(u"AB", u"abxab", -1), 4);
  EXPECT_EQ(LastPos(u"AB", u"abxab", 3), 1);
  EXPECT_EQ(LastPos(u"AB", u"abxab", 99), 4);
  EXPECT_EQ(LastPos(u"AB", u"abxab", 0), 0);
  EXPECT_EQ(LastPos(u"abc", u"ab", -1), 0);
  EXPECT_EQ(LastPos(u"", u"ab", -1), 0);
}

TEST(TextSearchTest, PosOfAnyAndNoneWithinTheClampedRange) {
  EXPECT_EQ(PosOfAny(u" \t", u"ab\tc d"), 3);
  EXPECT_EQ(PosOfAny(u" \t", u"ab\tc d", 2), 0);  // only "ab"
  // The arguments are length and then start. Searching from 4 finds the blank at 5, again counted
  // from the beginning of the whole text.
  EXPECT_EQ(PosOfAny(u" \t", u"ab\tc d", -1, 4), 5);
  EXPECT_EQ(PosOfAny(u"", u"ab c"), 0);
  EXPECT_EQ(PosOfAny(u" ", u"ab c", -1, 9), 0);
  EXPECT_EQ(PosOfNone(u" ", u"  x "), 3);
  EXPECT_EQ(PosOfNone(u" ", u"    "), 0);
  EXPECT_EQ(PosOfNone(u" ", u"  x ", 2), 0);
  // No character belongs to an empty set, so the first one in the range qualifies. With an empty
  // range there is none to return, and the result is 0.
  EXPECT_EQ(PosOfNone(u"", u"  x ", -1, 2), 2);  // an empty set: the start itself
  EXPECT_EQ(PosOfNone(u"", u"", -1, 1), 0);      // an empty range
}

TEST(TextSearchTest, ComparisonsIgnoreCaseBeyondAscii) {
  // Case folding works character by character and reaches beyond ASCII: the Kelvin sign equals "k"
  // and the long s equals "S". It does not expand, so the sharp s is not equal to "SS".
  struct Case {
    const char16_t* a;
    const char16_t* b;
    bool equal;
  } const cases[] = {
      {u"Content-Length", u"content-LENGTH", true},
      {u"\u00c4\u00d6\u00fc", u"\u00e4\u00f6\u00dc", true},
      {u"\u041f\u0420\u0418\u0412\u0415\u0422", u"\u043f\u0440\u0438\u0432\u0435\u0442", true},
      {u"\u212a", u"k", true},  // Kelvin sign
      {u"\u017f", u"S", true},  // long s
      {u"\U0001F600", u"\U0001F600", true},
      {u"stra\u00dfe", u"STRASSE", false},
      {u"a", u"b", false},
      {u"ab", u"a", false},
      {u"", u"", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualsText(c.a, c.b), c.equal) << ToUtf8(c.a) << " / " << ToUtf8(c.b);
    EXPECT_EQ(EqualsText(c.b, c.a), c.equal) << ToUtf8(c.b) << " / " << ToUtf8(c.a);
    // Comparing folded texts must give the same verdict as EqualsText, so code may fold once and
    // then compare exactly.
    EXPECT_EQ(FoldCaseText(c.a) == FoldCaseText(c.b), c.equal)
        << ToUtf8(c.a) << " / " << ToUtf8(c.b);
  }
  EXPECT_TRUE(StartsWithText(u"Content-Type: text/html", u"content-type"));
  EXPECT_FALSE(StartsWithText(u"Content", u"content-type"));
  EXPECT_TRUE(StartsWithText(u"abc", u""));
  EXPECT_TRUE(EndsWithText(u"index.HTML", u".html"));
  EXPECT_FALSE(EndsWithText(u"html", u".html"));
  EXPECT_FALSE(EndsWithText(u"index.htm", u".html"));
  EXPECT_EQ(LowerCaseText(u"\u00c4BC \u03a9 x.HTML"), u"\u00e4bc \u03c9 x.html");
  EXPECT_EQ(UpperCaseText(u"\u00e4bc \u03c9 x.html"), u"\u00c4BC \u03a9 X.HTML");
}

TEST(TextSearchTest, CharAtTestsRaiseBelowPositionOne) {
  EXPECT_TRUE(CharAtEquals(u"abc", 1, u'a'));
  EXPECT_FALSE(CharAtEquals(u"abc", 2, u'a'));
  // A position past the end is simply false, while one below 1 raises. Callers may therefore test
  // beyond the text without checking its length first.
  EXPECT_FALSE(CharAtEquals(u"abc", 4, u'c'));
  EXPECT_TRUE(CharAtIsOneOf(u"a;b", 2, u",;"));
  EXPECT_FALSE(CharAtIsOneOf(u"a;b", 3, u",;"));
  EXPECT_FALSE(CharAtIsOneOf(u"a;b", 9, u",;"));
  for (int position : {0, -1}) {
    try {
      CharAtEquals(u"abc", position, u'a');
      FAIL() << "no error raised";
    } catch (const EIdException& e) {
      EXPECT_EQ(e.Message(), u"Invalid ACharPos");
    }
    EXPECT_THROW(CharAtIsOneOf(u"abc", position, u"a"), EIdException);
  }
}

TEST(TextSearchTest, IndexOfTextAndReplaceFirst) {
  const std::vector<IdString> list = {u"GET", u"Post", u"post"};
  // This result is an index into the vector, counted from 0 with -1 for "absent", unlike the text
  // positions above. When case is ignored, the first of several matches wins.
  EXPECT_EQ(IndexOfText(u"Post", list), 1);
  EXPECT_EQ(IndexOfText(u"POST", list), -1);
  EXPECT_EQ(IndexOfText(u"POST", list, false), 1);
  EXPECT_EQ(IndexOfText(u"PUT", list, false), -1);
  // The replacement contains the searched text itself. Only the first occurrence is replaced and
  // the inserted text is not searched again.
  EXPECT_EQ(ReplaceFirst(u"a-b-c", u"-", u"+-+"), u"a+-+b-c");
  EXPECT_EQ(ReplaceFirst(u"a-b", u"x", u"y"), u"a-b");
  EXPECT_EQ(ReplaceFirst(u"a-b", u"", u"y"), u"a-b");
  EXPECT_EQ(ReplaceFirst(u"A-a", u"a", u""), u"A-");
}

TEST(TextSearchTest, NumericTests) {
  EXPECT_TRUE(IsNumeric(u'0'));
  EXPECT_TRUE(IsNumeric(u'9'));
  EXPECT_FALSE(IsNumeric(u'a'));
  EXPECT_FALSE(IsNumeric(u'\u0663'));  // an Arabic-Indic digit is not "0" to "9"
  EXPECT_TRUE(IsNumericText(u"86400"));
  EXPECT_TRUE(IsNumericText(u"-1"));
  EXPECT_FALSE(IsNumericText(u""));
  // Stricter than ParseInt, which would trim this blank. The last row is one more than a signed
  // 64-bit number can hold, so the test covers the value as well as the digits.
  EXPECT_FALSE(IsNumericText(u" 5"));
  EXPECT_FALSE(IsNumericText(u"Thu, 01 Jan"));
  EXPECT_FALSE(IsNumericText(u"9223372036854775808"));
}

TEST(SplitOnDelimiterTest, TrimmedItemsWithTheirPositions) {
  // An item of blanks only is kept as empty text, as the second one in the first row at position
  // 7. Delimiters with nothing between them yield no item, so "a,,b" gives two. Positions count
  // from 1 in the original text and point to the first character left after trimming: "4-5" starts
  // at 9.
  struct Case {
    const char16_t* text;
    const char16_t* delimiter;
    std::vector<TIdSplitItem> items;
  } const cases[] = {
      {u"  1-2, ,4-5 ", u",", {{u"1-2", 3}, {u"", 7}, {u"4-5", 9}}},
      {u"a,,b", u",", {{u"a", 1}, {u"b", 4}}},
      {u"a,", u",", {{u"a", 1}}},
      {u",a", u",", {{u"a", 2}}},
      {u"x; y;z", u"; ", {{u"x", 1}, {u"y;z", 4}}},
      {u"single", u",", {{u"single", 1}}},
      {u" \t ", u",", {}},
  };
  for (const Case& c : cases) {
    // An old entry is present to show that the list is replaced and not extended.
    std::vector<TIdSplitItem> list = {{u"stale", 99}};
    SplitOnDelimiter(c.text, list, c.delimiter);
    // Must stop the test on a mismatch, since the loop below indexes both lists by the size of
    // one.
    ASSERT_EQ(list.size(), c.items.size()) << ToUtf8(c.text);
    for (std::size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(list[i].Text, c.items[i].Text) << ToUtf8(c.text) << " #" << i;
      EXPECT_EQ(list[i].Position, c.items[i].Position) << ToUtf8(c.text) << " #" << i;
    }
  }
}

TEST(WrapLineTest, BreaksAtBreakCharactersOutsideQuotes) {
  const IdString crlfSpace = u"\r\n ";
  // The break goes in after the break character, which therefore stays at the end of its line:
  // "aaa " is followed by the break text and then "bbb ". The column limit is a wish and not a
  // guarantee, because text without a usable break character is left longer.
  struct Case {
    const char16_t* line;
    const char16_t* breakChars;
    int maxCol;
    const char16_t* wrapped;
  } const cases[] = {
      {u"aaa bbb ccc", u" ", 5, u"aaa \r\n bbb \r\n ccc"},
      // Blanks after the break are skipped by the scan but stay in the text.
      {u"aaaa,  bbbb", u", ", 5, u"aaaa,\r\n   bbbb"},
      // A line without break characters cannot be wrapped.
      {u"abcdefghij", u" ", 3, u"abcdefghij"},
      // Short lines stay as they are.
      {u"a b", u" ", 10, u"a b"},
      // Nothing is broken inside double quotes.
      {u"a \"b c d\" e", u" ", 3, u"a \"b c d\" e"},
      // A break already in the line is kept and not doubled.
      {u"ab\r\n cd", u" ", 100, u"ab\r\n cd"},
      {u"ab\r\n cd ef", u" ", 3, u"ab\r\n cd \r\n ef"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WrapLine(c.line, crlfSpace, c.breakChars, c.maxCol), c.wrapped) << ToUtf8(c.line);
  }
}

TEST(WrapLineTest, HeaderFoldingKeepsTheTextAndTheColumnLimit) {
  const IdString line =
      u"Set-Cookie: first=1; Path=/, second=2; Path=/one, third=\"quoted, value\"; Max-Age=60";
  const IdString wrapped = WrapLine(line, u"\r\n ", u"\t ,", 20);
  // Taking the inserted breaks out gives the line back.
  IdString unwrapped = wrapped;
  // The line itself contains no CR LF, so whatever is found was inserted. Each round removes the
  // three characters of one break.
  for (std::size_t at; (at = unwrapped.find(u"\r\n ")) != IdString::npos;) {
    unwrapped.erase(at, 3);
  }
  EXPECT_EQ(unwrapped, line);
  // Without this check a wrapper that returned its input unchanged would pass the comparison
  // above.
  EXPECT_NE(wrapped, line);
  // The quoted value is never split.
  EXPECT_NE(wrapped.find(u"\"quoted, value\""), IdString::npos);
  // Every piece that has a break character to break at keeps within 20 columns plus the
  // break text.
  IdString rest = wrapped;
  while (!rest.empty()) {
    const IdString piece = CutToken(rest, u"\r\n ", true, true);
    // Pieces with a quote are left out of the length check, because the text between quotes may
    // not be broken and can push a piece past the limit.
    if (piece.find(u'"') == IdString::npos) {
      EXPECT_LE(piece.size(), 21u) << ToUtf8(piece);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Text through streams

TEST(StreamTextTest, WritesAndReadsEncodedText) {
  TIdMemoryStream stream;
  // Seven characters become ten bytes: the accented letter takes two and the euro sign three.
  WriteTextToStream(stream, u"h\u00e9llo \u20ac", -1, SharedEncoding(encUTF8));
  EXPECT_EQ(stream.Size(), 10);
  WriteTextToStream(stream, u"xyz", 0);  // an empty piece writes nothing
  // Position 4 lies just past the three characters, so the clamped piece is empty and the size
  // stays at 10.
  WriteTextToStream(stream, u"xyz", -1, nullptr, 4);
  EXPECT_EQ(stream.Size(), 10);
  WriteTextToStream(stream, u"x\u00e9z", 2, nullptr, 2);  // ASCII when none is given
  EXPECT_EQ(stream.Bytes(),
            (TIdByteArray{'h', 0xC3, 0xA9, 'l', 'l', 'o', ' ', 0xE2, 0x82, 0xAC, '?', 'z'}));
  stream.SetPosition(0);
  // The size counts bytes, not characters: three bytes are "h" and the two of the accented letter.
  EXPECT_EQ(ReadTextFromStream(stream, 3, SharedEncoding(encUTF8)), u"h\u00e9");
  EXPECT_EQ(stream.Position(), 3);
  // A size beyond the end reads the rest; a cut character decodes as U+FFFD.
  EXPECT_EQ(ReadTextFromStream(stream, 6, SharedEncoding(encUTF8)), u"llo \uFFFD");
  // The previous read ended inside the euro sign, so its last byte, 0xAC, is still to come. The
  // 8-bit encoding turns it into U+00AC, and the size of 99 is cut to the three bytes left.
  EXPECT_EQ(ReadTextFromStream(stream, 99, Get8BitEncoding()), u"\u00ac?z");
  EXPECT_EQ(ReadTextFromStream(stream), u"");
  stream.SetPosition(7);
  // From position 7 the three bytes of the euro sign are read one by one: 0xE2, 0x82 and 0xAC are
  // three separate characters in windows-1252. Without a size the read runs to the end of the
  // stream.
  EXPECT_EQ(ReadCharsetTextFromStream(stream, u"windows-1252"), u"\u00e2\u201a\u00ac?z");
  stream.SetPosition(0);
  EXPECT_EQ(ReadCharsetTextFromStream(stream, u"utf-8"), u"h\u00e9llo \u20ac?z");
}

}  // namespace
}  // namespace quolen
