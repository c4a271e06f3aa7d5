/*
 * Checks the byte buffer from outside, by comparing what it holds, how much storage it keeps and
 * which removals it reports after a sequence of calls. Contents are built from counting bytes or
 * short texts, then read back by peeking, so that the check itself consumes nothing. Many tests
 * first remove some bytes, which leaves a consumed head in front of the held ones; positions,
 * searches and extractions must then count from that head and not from the start of the storage.
 * The capacity checks follow one growth rule: a write that does not fit sets the storage to the
 * held bytes plus the new ones plus the growth factor. Refused calls are checked twice, once for
 * the message and once for contents left as they were.
 */
#include "net/io/IdBuffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "errors/IdException.h"
#include "errors/IdResourceStrings.h"
#include "net/stack/IdStack.h"
#include "protocols/IdStream.h"

namespace quolen {
namespace {

// n bytes counting up from first (wrapping at 256), so that a moved or lost byte shows.
TIdByteArray Counting(int n, int first = 0) {
  TIdByteArray bytes(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i)
    bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(first + i);
  return bytes;
}

// The length is taken up to the terminating zero, so a text with a zero byte inside would be cut
// there.
TIdByteArray Ascii(const char* text) {
  return TIdByteArray(text, text + std::char_traits<char>::length(text));
}

// The held bytes, read without removing them.
TIdByteArray Held(const TIdBuffer& buffer) {
  TIdByteArray bytes;
  // PeekByte raises on an empty buffer; with a size of 0 the loop never calls it, so an empty
  // buffer gives an empty array.
  for (int i = 0; i < buffer.Size(); ++i) bytes.push_back(buffer.PeekByte(i));
  return bytes;
}

// Passes only if the action raises E, or a class derived from it, with exactly this message. An
// exception of an unrelated type is not caught here and fails the calling test.
template <class E, class F>
void ExpectRaises(F&& action, const IdString& message) {
  try {
    action();
    // ADD_FAILURE records the failure without throwing or returning, so the calling test goes on
    // with its later checks.
    ADD_FAILURE() << "nothing was raised; expected " << Utf16ToUtf8(message);
  } catch (const E& e) {
    EXPECT_EQ(e.Message(), message);
  }
}

// Records every removal the buffer reports.
struct TRemovals {
  std::vector<std::int32_t> Counts;
  TIdBuffer* Sender = nullptr;
  TIdBufferBytesRemoved Handler() {
    // The handler keeps a pointer to this object, so the object must stay where it is and outlive
    // the buffer's use of it. The tests declare it before the buffer, which is therefore destroyed
    // first.
    return [this](TIdBuffer* sender, std::int32_t bytes) {
      Sender = sender;
      Counts.push_back(bytes);
    };
  }
};

TEST(IdBuffer, CreatesEmptyWithDefaults) {
  TIdBuffer buffer;
  EXPECT_EQ(buffer.Size(), 0);
  EXPECT_EQ(buffer.Capacity(), 0);
  // The default of 2048 enters the expected capacities of later tests that set no growth factor of
  // their own.
  EXPECT_EQ(buffer.GrowthFactor(), 2048);
  EXPECT_EQ(buffer.Encoding(), nullptr);
  EXPECT_FALSE(buffer.OnBytesRemoved);
  // A lone integer is taken as the growth factor, not as a length or a starting capacity.
  EXPECT_EQ(TIdBuffer(100).GrowthFactor(), 100);
}

TEST(IdBuffer, CreatesFromBytesUpToTheLength) {
  // A negative length takes the whole array and one beyond its end is clamped: 9 of 5 bytes gives
  // 5. The capacity equals the bytes taken, so construction adds no spare room.
  const struct {
    int Length;
    TIdByteArray Expected;
  } cases[] = {
      {-1, Ascii("abcde")}, {3, Ascii("abc")}, {5, Ascii("abcde")}, {9, Ascii("abcde")}, {0, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Length);
    TIdBuffer buffer(Ascii("abcde"), c.Length);
    EXPECT_EQ(Held(buffer), c.Expected);
    EXPECT_EQ(buffer.Capacity(), static_cast<int>(c.Expected.size()));
  }
}

TEST(IdBuffer, HoldsTheSocketStackWhileItLives) {
  // Compared with the count at the start instead of 0, so the test holds even if something else is
  // using the stack.
  const int before = GSocketStackUsers();
  {
    TIdBuffer buffer;
    EXPECT_EQ(GSocketStackUsers(), before + 1);
    EXPECT_NE(GSocketStack(), nullptr);
  }
  EXPECT_EQ(GSocketStackUsers(), before);
}

TEST(IdBuffer, ReleasesNothingWhenTheStackCannotBeMade) {
  // With no user left, the buffer's constructor has to make the stack itself, which is what the
  // null class prevents. ASSERT leaves the test before the global class is changed, so an early
  // exit needs no restoring.
  ASSERT_EQ(GSocketStackUsers(), 0);
  const TIdStackClass saved = GSocketStackClass;
  GSocketStackClass = nullptr;
  EXPECT_THROW({ TIdBuffer buffer(Ascii("abc")); }, EIdException);
  // Put back before the next usage is taken, since the class is global and later tests need it.
  // EXPECT_THROW does not leave the test on failure, so this line is still reached.
  GSocketStackClass = saved;
  EXPECT_EQ(GSocketStackUsers(), 0);
  // A usage taken now must be the only one: the failed buffer gave back none it did not take.
  TIdStack::IncUsage();
  EXPECT_EQ(GSocketStackUsers(), 1);
  // Balances the usage taken by hand, so that the count is back at 0 for the tests that follow.
  TIdStack::DecUsage();
}

TEST(IdBuffer, EmptyBufferAdoptsTheBlockAndGrowsByTheGrowthFactor) {
  TIdBuffer buffer;
  buffer.Write(Counting(10));
  EXPECT_EQ(buffer.Capacity(), 10);
  buffer.Write(std::uint8_t{10});
  // 10 held + 1 new + 2048 growth = 2059.
  EXPECT_EQ(buffer.Capacity(), 2059);
  EXPECT_EQ(Held(buffer), Counting(11));
  // The spare room takes the next writes without growing.
  buffer.Write(Counting(2048, 11));
  // 11 held and 2048 new bytes fill the 2059 exactly, the largest write that still needs no
  // growth.
  EXPECT_EQ(buffer.Capacity(), 2059);
  EXPECT_EQ(Held(buffer), Counting(2059));
}

TEST(IdBuffer, AppendingMovesUnreadBytesToTheFrontFirst) {
  TIdBuffer buffer(Counting(10));
  buffer.Remove(4);
  // Four free bytes behind the six held once they are at the front: no growth for three.
  buffer.Write(Counting(3, 10));
  EXPECT_EQ(buffer.Capacity(), 10);
  EXPECT_EQ(Held(buffer), Counting(9, 4));
  // 9 held and 5 new make 14, more than the 10 there are even with the head reclaimed, so the
  // storage grows by the growth factor as well.
  buffer.Write(Counting(5, 13));
  EXPECT_EQ(buffer.Capacity(), 9 + 5 + 2048);
  EXPECT_EQ(Held(buffer), Counting(14, 4));
}

// Storage is given back only once the consumed head is longer than the growth factor. What stays
// is the held bytes plus one growth factor of room: after 2500 of 3000 are removed, 500 + 2048 =
// 2548.
TEST(IdBuffer, RemovingPastTheGrowthFactorCompactsAndShrinks) {
  const struct {
    int Removed;
    int Capacity;
  } cases[] = {
      {2048, 3000},  // the head may lie at the growth factor without a move
      {2049, 2999},  // beyond it: 951 bytes move to the front, 951 + 2048 remain
      {2500, 2548},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Removed);
    TIdBuffer buffer(Counting(3000));
    buffer.Remove(c.Removed);
    EXPECT_EQ(buffer.Size(), 3000 - c.Removed);
    EXPECT_EQ(buffer.Capacity(), c.Capacity);
    // The first value may exceed 255; Counting wraps it the same way as the original run, so the
    // two sequences line up.
    EXPECT_EQ(Held(buffer), Counting(3000 - c.Removed, c.Removed));
  }
}

TEST(IdBuffer, ConsumingUpToTheGrowthFactorMovesNothing) {
  TIdBuffer buffer(10);
  // The first write is adopted as a block of exactly 20; only the single byte after it makes the
  // buffer grow, and so creates the spare room this test watches.
  buffer.Write(Counting(20));
  buffer.Write(Counting(1, 20));
  ASSERT_EQ(buffer.Capacity(), 20 + 1 + 10);
  // A compaction now would cut the 20 free bytes down to 10.
  buffer.Remove(10);
  EXPECT_EQ(buffer.Capacity(), 31);
  // The head goes from 10 to 11 and passes the growth factor of 10, so this one byte triggers the
  // move: 10 held + 10 spare.
  buffer.Remove(1);
  EXPECT_EQ(buffer.Capacity(), 10 + 10);
  EXPECT_EQ(Held(buffer), Counting(10, 11));
}

TEST(IdBuffer, RemovingMoreThanHeldEmptiesAndReportsTheCountAsked) {
  TRemovals removals;
  TIdBuffer buffer(removals.Handler());
  buffer.Write(Counting(4));
  buffer.Remove(10);
  EXPECT_EQ(buffer.Size(), 0);
  EXPECT_EQ(buffer.Capacity(), 0);
  // The event carries the count that was asked for, 10, although only 4 bytes were there. A
  // handler that adds up the counts can therefore arrive at more than was ever written.
  EXPECT_EQ(removals.Counts, std::vector<std::int32_t>{10});
  EXPECT_EQ(removals.Sender, &buffer);
  // The buffer starts afresh: a new block is adopted as it is.
  buffer.Write(Counting(3));
  EXPECT_EQ(buffer.Capacity(), 3);
}

TEST(IdBuffer, EveryExtractionReportsItsRemovalButClearDoesNot) {
  TRemovals removals;
  TIdBuffer buffer(removals.Handler());
  buffer.Write(Counting(40));
  TIdByteArray bytes;
  buffer.ExtractToBytes(bytes, 3);
  buffer.ExtractToString(2);
  TIdMemoryStream stream;
  buffer.ExtractToStream(stream, 4);
  // Has no handler of its own, so the list below shows only what left the first buffer.
  TIdBuffer other;
  buffer.ExtractToIdBuffer(other, 5);
  buffer.ExtractToByte();
  buffer.ExtractToWord();
  buffer.ExtractToLongWord();
  buffer.ExtractToInt64();
  // The extractions above took 3 + 2 + 4 + 5 + 1 + 2 + 4 + 8 = 29 of the 40 bytes, so Clear still
  // has 11 to drop; that it drops them without an event is the point of the last step.
  buffer.Clear();
  EXPECT_EQ(removals.Counts, (std::vector<std::int32_t>{3, 2, 4, 5, 1, 2, 4, 8}));
  EXPECT_EQ(buffer.Size(), 0);
  EXPECT_EQ(buffer.Capacity(), 0);
}

// A subclass can take over the event's raising.
class TCountingBuffer : public TIdBuffer {
 public:
  int Fired = 0;

 protected:
  void FireBytesRemoved(std::int32_t bytes) override {
    Fired += bytes;
    // The inherited method is called too, so that an assigned handler is still served by the
    // subclass.
    TIdBuffer::FireBytesRemoved(bytes);
  }
};

TEST(IdBuffer, RemovalIsRaisedThroughTheVirtual) {
  TCountingBuffer buffer;
  buffer.Write(Counting(10));
  buffer.Remove(3);
  buffer.ExtractToString(-1);
  // 3 from Remove and the remaining 7 from the extraction of everything (-1): both ways of
  // removing go through the overridden method.
  EXPECT_EQ(buffer.Fired, 10);
}

TEST(IdBuffer, CapacityCannotGoBelowSize) {
  TIdBuffer buffer(Counting(3000));
  // A head of 100 is below the growth factor, so the capacity stays at 3000 while only 2900 bytes
  // are held. The limit is therefore the held size, not the storage in use.
  buffer.Remove(100);
  ExpectRaises<EIdException>([&] { buffer.SetCapacity(2899); }, RSCapacityTooSmall);
  EXPECT_EQ(buffer.Capacity(), 3000);
  EXPECT_EQ(Held(buffer), Counting(2900, 100));

  // Exactly the held size is allowed. The 2900 bytes lie behind 100 consumed ones, so they must
  // move to the front before the storage is cut, or the last 100 would be lost.
  buffer.SetCapacity(2900);
  EXPECT_EQ(buffer.Capacity(), 2900);
  EXPECT_EQ(Held(buffer), Counting(2900, 100));
  buffer.SetCapacity(10000);
  EXPECT_EQ(buffer.Capacity(), 10000);
  EXPECT_EQ(Held(buffer), Counting(2900, 100));

  TIdBuffer empty;
  // An empty buffer has size 0, so a negative capacity falls under the same rule and gives the
  // same message.
  ExpectRaises<EIdException>([&] { empty.SetCapacity(-1); }, RSCapacityTooSmall);
  empty.SetCapacity(50);
  EXPECT_EQ(empty.Capacity(), 50);
  EXPECT_EQ(empty.Size(), 0);
}

TEST(IdBuffer, PeekByteCountsFromTheHeadAndChecksTheIndex) {
  TIdBuffer empty;
  // On an empty buffer the missing bytes are reported before the index is looked at, hence a
  // different message from the one for a bad index.
  ExpectRaises<EIdException>([&] { empty.PeekByte(0); }, RSNoBytesInBuffer);

  TIdBuffer buffer(Ascii("xyabc"));
  buffer.Remove(2);
  EXPECT_EQ(buffer.PeekByte(0), 'a');
  EXPECT_EQ(buffer.PeekByte(2), 'c');
  // Both edges matter: -1 would reach the consumed 'y' in front of the head, and 3 equals the
  // size, one past the last valid index.
  for (int index : {-1, 3, 100}) {
    SCOPED_TRACE(index);
    ExpectRaises<EIdException>([&] { buffer.PeekByte(index); }, RSIndexOutOfBounds);
  }
}

TEST(IdBuffer, IndexOfFindsPatternsWithinTheHeldBytes) {
  // Start and result both count from the first held byte, and -1 means not found. A pattern must
  // lie wholly within the held bytes, so a lone "\r" at the end does not match "\r\n" until more
  // has been written.
  const struct {
    const char* Held;
    const char* Pattern;
    int Start;
    int Expected;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost", "\r\n", 0, 14},
      {"abc\n", "\n", 0, 3},
      {"abc\n", "\n", 3, 3},   // the last byte as start
      {"\nab\n", "\n", 1, 3},  // a match before the start is skipped
      {"aaab", "aab", 0, 1},   // after a partial match
      {"abcabc", "abc", 1, 3},
      {"abc\r", "\r\n", 0, -1},  // would run past the held bytes
      {"ab", "abc", 0, -1},      // longer than the held bytes
      {"abcdef", "xyz", 0, -1},
      {"abcdef", "abcdef", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Held) + " / " + c.Pattern);
    TIdBuffer buffer(Ascii(c.Held));
    EXPECT_EQ(buffer.IndexOf(Ascii(c.Pattern), c.Start), c.Expected);
    // Searching must not consume anything, so that a caller can look for a terminator and extract
    // afterwards.
    EXPECT_EQ(buffer.Size(), static_cast<int>(std::char_traits<char>::length(c.Held)));
  }
}

TEST(IdBuffer, IndexOfCountsFromTheHead) {
  TIdBuffer buffer(Ascii("line1\nline2\n"));
  // Leaves "line2\n", in which the line end is at 5; counted from the start of the storage it
  // would be at 11.
  buffer.Remove(6);
  EXPECT_EQ(buffer.IndexOf(Ascii("\n")), 5);
  EXPECT_EQ(buffer.IndexOf(std::uint8_t{'\n'}), 5);
  EXPECT_EQ(buffer.IndexOf(u"2\n"), 4);
  // Bytes that were removed are never found.
  EXPECT_EQ(buffer.IndexOf(Ascii("1")), -1);
  EXPECT_EQ(buffer.IndexOf(std::uint8_t{'1'}), -1);
}

TEST(IdBuffer, IndexOfRejectsBadArgumentsUnlessEmpty) {
  TIdBuffer empty;
  // An empty buffer answers -1 before it checks its arguments, so neither an empty pattern nor a
  // start out of range raises here.
  EXPECT_EQ(empty.IndexOf(TIdByteArray{}, 5), -1);
  EXPECT_EQ(empty.IndexOf(Ascii("a"), 0), -1);
  EXPECT_EQ(empty.IndexOf(std::uint8_t{'a'}, -3), -1);
  EXPECT_EQ(empty.IndexOf(u"", 0), -1);

  TIdBuffer buffer(Ascii("abc"));
  ExpectRaises<EIdException>([&] { buffer.IndexOf(TIdByteArray{}, 0); }, RSBufferMissingTerminator);
  ExpectRaises<EIdException>([&] { buffer.IndexOf(u"", 0); }, RSBufferMissingTerminator);
  // With three bytes held the valid starts are 0 to 2. A start equal to the size is refused too
  // and not treated as an empty search, so a caller resuming a search at the end must check first.
  for (int start : {-1, 3, 4}) {
    SCOPED_TRACE(start);
    ExpectRaises<EIdException>([&] { buffer.IndexOf(Ascii("c"), start); }, RSBufferInvalidStartPos);
    ExpectRaises<EIdException>([&] { buffer.IndexOf(std::uint8_t{'c'}, start); },
                               RSBufferInvalidStartPos);
  }
}

TEST(IdBuffer, IndexOfTextUsesTheGivenEncodingElseTheBuffersElseAscii) {
  TIdBuffer buffer(TIdByteArray{'x', 0xC3, 0xA4, 0xE4, '?'});
  // "ä" in UTF-8 is C3 A4, in the 8-bit encoding E4, in ASCII "?".
  EXPECT_EQ(buffer.IndexOf(u"\u00e4", 0, SharedEncoding(encUTF8)), 1);
  // ASCII turns the character into "?", so the search finds the real question mark at index 4.
  // Searching for text outside ASCII without an encoding can thus hit unrelated bytes.
  EXPECT_EQ(buffer.IndexOf(u"\u00e4", 0), 4);
  buffer.SetEncoding(Get8BitEncoding());
  EXPECT_EQ(buffer.IndexOf(u"\u00e4", 0), 3);
  // An encoding passed to the call outranks the one set on the buffer.
  EXPECT_EQ(buffer.IndexOf(u"\u00e4", 0, SharedEncoding(encUTF8)), 1);
}

TEST(IdBuffer, ExtractToBytesOfMoreThanHeldRaisesAndKeepsTheBytes) {
  TRemovals removals;
  TIdBuffer buffer(removals.Handler());
  buffer.Write(Ascii("abc"));
  TIdByteArray target = Ascii("t");
  // The message gives the count asked and then the count held. The check comes before any change,
  // so the target, the contents and the event list must all be untouched.
  ExpectRaises<EIdNotEnoughDataInBuffer>([&] { buffer.ExtractToBytes(target, 5); },
                                         u"Not enough data in buffer. (5/3)");
  EXPECT_EQ(Held(buffer), Ascii("abc"));
  EXPECT_EQ(target, Ascii("t"));
  EXPECT_TRUE(removals.Counts.empty());
}

TEST(IdBuffer, ExtractToBytesAppendsOrWritesAtTheStart) {
  // Without append the bytes overwrite the target from its first position, and what lies behind
  // them stays: three bytes over "123456789" give "abc456789". A caller that reuses an array must
  // therefore not take its length as the count extracted.
  const struct {
    const char* Target;
    int Count;
    bool Append;
    const char* Expected;
    const char* Left;
  } cases[] = {
      {"", 3, true, "abc", "def"},
      {"xy", 2, true, "xyab", "cdef"},
      {"xy", -1, true, "xyabcdef", ""},
      {"", -1, true, "abcdef", ""},
      {"xy", 0, true, "xy", "abcdef"},
      {"123456789", 3, false, "abc456789", "def"},  // never shortened
      {"12", 4, false, "abcd", "ef"},               // lengthened to the count
      {"", -1, false, "abcdef", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Target) + " " + std::to_string(c.Count) + " " +
                 (c.Append ? "append" : "at start"));
    // Two consumed bytes in front show whether the copy starts at the head; otherwise underscores
    // would turn up in the target.
    TIdBuffer buffer(Ascii("__abcdef"));
    buffer.Remove(2);
    TIdByteArray target = Ascii(c.Target);
    buffer.ExtractToBytes(target, c.Count, c.Append);
    EXPECT_EQ(target, Ascii(c.Expected));
    EXPECT_EQ(Held(buffer), Ascii(c.Left));
  }
}

TEST(IdBuffer, ExtractingEverythingLeavesAnUsableEmptyBuffer) {
  TIdBuffer buffer(Counting(100));
  TIdByteArray all;
  buffer.ExtractToBytes(all);
  EXPECT_EQ(all, Counting(100));
  EXPECT_EQ(buffer.Size(), 0);
  EXPECT_EQ(buffer.Capacity(), 0);
  buffer.Write(Counting(5));
  EXPECT_EQ(Held(buffer), Counting(5));
  // The extracted array must not share storage with the buffer: the write in between would
  // otherwise change it.
  EXPECT_EQ(all, Counting(100));
}

TEST(IdBuffer, ExtractToStringDecodesAndRemoves) {
  TRemovals removals;
  TIdBuffer buffer(removals.Handler());
  buffer.Write(Ascii("hello world"));
  // A count of 0 means nothing, unlike the default, which takes all; it neither removes bytes nor
  // raises the event.
  EXPECT_EQ(buffer.ExtractToString(0), u"");
  EXPECT_EQ(buffer.Size(), 11);
  EXPECT_TRUE(removals.Counts.empty());

  EXPECT_EQ(buffer.ExtractToString(5), u"hello");
  EXPECT_EQ(buffer.Extract(1), u" ");
  ExpectRaises<EIdNotEnoughDataInBuffer>([&] { buffer.ExtractToString(6); },
                                         u"Not enough data in buffer. (6/5)");
  EXPECT_EQ(buffer.ExtractToString(), u"world");
  EXPECT_EQ(buffer.Size(), 0);
  EXPECT_EQ(buffer.ExtractToString(), u"");
  // Neither the refused extraction of 6 nor the one from the empty buffer appears, so no event
  // comes with a count of 0.
  EXPECT_EQ(removals.Counts, (std::vector<std::int32_t>{5, 1, 5}));
}

TEST(IdBuffer, TextUsesTheGivenEncodingElseTheBuffersElseAscii) {
  const TIdByteArray utf8 = {0xC3, 0xA4};  // "ä"
  // Decoding the same two bytes shows which encoding was chosen: ASCII gives one "?" for each
  // byte, the 8-bit encoding one character for each byte, and UTF-8 a single character.
  const struct {
    IIdTextEncoding* Given;
    IIdTextEncoding* Property;
    IdString Expected;
  } cases[] = {
      {nullptr, nullptr, u"??"},
      {nullptr, Get8BitEncoding(), u"\u00c3\u00a4"},
      {SharedEncoding(encUTF8), nullptr, u"\u00e4"},
      {SharedEncoding(encUTF8), Get8BitEncoding(), u"\u00e4"},
  };
  for (const auto& c : cases) {
    TIdBuffer buffer(utf8);
    buffer.SetEncoding(c.Property);
    EXPECT_EQ(buffer.ExtractToString(-1, c.Given), c.Expected);

    // Writing the text takes the same road back; only ASCII loses the character.
    TIdBuffer written;
    written.SetEncoding(c.Property);
    written.Write(c.Expected, c.Given);
    EXPECT_EQ(Held(written), c.Given || c.Property ? utf8 : Ascii("??"));
  }
}

TEST(IdBuffer, WritingTextWithoutEncodingGivesAscii) {
  TIdBuffer buffer;
  buffer.Write(u"a\u00e4b");
  EXPECT_EQ(Held(buffer), Ascii("a?b"));
  // Changing the encoding affects only later conversions; the "?" written before stays a "?" byte.
  buffer.SetEncoding(SharedEncoding(encUTF8));
  buffer.Write(u"\u00e4");
  EXPECT_EQ(Held(buffer), (TIdByteArray{'a', '?', 'b', 0xC3, 0xA4}));
  // All five bytes are decoded with the encoding now set: three ASCII characters and one made of
  // C3 A4.
  EXPECT_EQ(buffer.AsString(), u"a?b\u00e4");
  EXPECT_EQ(buffer.Size(), 5) << "AsString leaves the bytes";
}

TEST(IdBuffer, WriteClampsTheRangeOfTheArray) {
  // The range is cut to the array instead of being refused: 10 bytes from offset 3 of 5 gives the
  // last two. An offset at or past the end, or a negative one, writes nothing and raises nothing.
  const struct {
    int Length;
    int Offset;
    const char* Expected;
  } cases[] = {
      {-1, 0, "abcde"}, {2, 1, "bc"}, {10, 3, "de"}, {0, 0, ""},
      {-1, 5, ""},      {3, 9, ""},   {-1, -1, ""},  {2, 0, "ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.Length) + " at " + std::to_string(c.Offset));
    TIdBuffer buffer;
    buffer.Write(Ascii("abcde"), c.Length, c.Offset);
    EXPECT_EQ(Held(buffer), Ascii(c.Expected));
  }
}

TEST(IdBuffer, IntegersRoundTripInNetworkOrder) {
  TIdBuffer buffer;
  buffer.Write(std::uint8_t{0xAB});
  buffer.Write(std::uint16_t{0x1234});
  buffer.Write(std::uint32_t{0x89ABCDEF});
  buffer.Write(std::int64_t{0x0102030405060708});
  // A negative value travels as its two's complement, seven FF bytes and then FE, and must come
  // back with its sign.
  buffer.Write(std::int64_t{-2});
  // Eight 16-bit groups, each written with its high byte first, so 0x0db8 becomes 0D B8.
  const TIdIPv6Address address = {0x2001, 0x0db8, 0, 0, 0, 0xff00, 0x0042, 0x8329};
  buffer.Write(address);

  const TIdByteArray expected = {0xAB, 0x12, 0x34, 0x89, 0xAB, 0xCD, 0xEF, 1,    2,    3,
                                 4,    5,    6,    7,    8,    0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                 0xFF, 0xFF, 0xFE, 0x20, 0x01, 0x0d, 0xb8, 0,    0,    0,
                                 0,    0,    0,    0xff, 0x00, 0x00, 0x42, 0x83, 0x29};
  EXPECT_EQ(Held(buffer), expected);

  // Nothing in the bytes marks where a value starts or how wide it is, so the values must be read
  // in the order and widths in which they were written.
  EXPECT_EQ(buffer.ExtractToByte(), 0xAB);
  EXPECT_EQ(buffer.ExtractToWord(), 0x1234);
  EXPECT_EQ(buffer.ExtractToLongWord(), 0x89ABCDEFu);
  EXPECT_EQ(buffer.ExtractToInt64(), 0x0102030405060708);
  EXPECT_EQ(buffer.ExtractToInt64(), -2);
  EXPECT_EQ(buffer.ExtractToIPv6(), address);
  EXPECT_EQ(buffer.Size(), 0);
}

TEST(IdBuffer, FixedWidthExtractionsRaiseWhenTooFewBytesAreHeld) {
  // Each row holds one byte less than the width needs, the closest miss. The messages show the
  // full width as the count asked.
  const struct {
    int Held;
    void (*Extract)(TIdBuffer&);
    const char16_t* Message;
  } cases[] = {
      {0, [](TIdBuffer& b) { b.ExtractToByte(); }, u"Not enough data in buffer. (1/0)"},
      {1, [](TIdBuffer& b) { b.ExtractToWord(); }, u"Not enough data in buffer. (2/1)"},
      {3, [](TIdBuffer& b) { b.ExtractToLongWord(); }, u"Not enough data in buffer. (4/3)"},
      {7, [](TIdBuffer& b) { b.ExtractToInt64(); }, u"Not enough data in buffer. (8/7)"},
      {15, [](TIdBuffer& b) { b.ExtractToIPv6(); }, u"Not enough data in buffer. (16/15)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Held);
    TIdBuffer buffer(Counting(c.Held));
    ExpectRaises<EIdNotEnoughDataInBuffer>([&] { c.Extract(buffer); }, c.Message);
    // A value that is only partly there must stay whole in the buffer, so that the call can be
    // repeated once the rest has arrived.
    EXPECT_EQ(Held(buffer), Counting(c.Held));
  }
}

TEST(IdBuffer, WriteFromStreamTakesTheCountAsked) {
  const struct {
    std::int64_t Position;
    std::int64_t Count;
    int Taken;  // bytes appended
    int First;  // first byte taken
    std::int64_t PositionAfter;
  } cases[] = {
      {3, -1, 7, 3, 10},   // negative: from the position to the end
      {3, 4, 4, 3, 7},     // positive: that many
      {3, 50, 7, 3, 10},   // but not past the end
      {3, 0, 10, 0, 10},   // 0: the whole stream from its start
      {10, -1, 0, 0, 10},  // nothing left: nothing happens
      {10, 5, 0, 0, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.Position) + " / " + std::to_string(c.Count));
    // The stream holds the values 100 to 109, so a byte's value shows its position in the stream
    // and cannot be confused with an index.
    TIdMemoryStream stream(Counting(10, 100));
    stream.SetPosition(c.Position);
    // The held bytes lie behind a consumed head; they must end up at the front.
    TIdBuffer buffer(Ascii("__held"));
    buffer.Remove(2);
    buffer.Write(stream, c.Count);
    TIdByteArray expected = Ascii("held");
    const TIdByteArray taken = Counting(c.Taken, 100 + c.First);
    expected.insert(expected.end(), taken.begin(), taken.end());
    EXPECT_EQ(Held(buffer), expected);
    EXPECT_EQ(stream.Position(), c.PositionAfter);
    // Taking something sets the storage to exactly what is held; nothing changes it otherwise.
    EXPECT_EQ(buffer.Capacity(), c.Taken > 0 ? 4 + c.Taken : 6);
  }
}

// A stream that claims far more bytes than a buffer may hold; reading it would fail the test.
class THugeStream : public TIdStream {
 public:
  std::int64_t Read(void*, std::int64_t) override {
    ADD_FAILURE() << "read although the count is too large";
    return 0;
  }
  std::int64_t Write(const void*, std::int64_t count) override { return count; }
  std::int64_t Seek(std::int64_t, TIdSeekOrigin) override { return 0; }
  void SetSize(std::int64_t) override {}
  // The largest signed 32-bit value: with the one byte the buffer already holds, the total would
  // be one more than such a size can express.
  std::int64_t Size() override { return std::int64_t{std::numeric_limits<std::int32_t>::max()}; }
};

TEST(IdBuffer, WriteFromStreamRefusesMoreThanTheBufferCanHold) {
  TIdBuffer buffer(Ascii("x"));
  THugeStream stream;
  ExpectRaises<EIdTooMuchDataInBuffer>([&] { buffer.Write(stream, -1); }, RSTooMuchDataInBuffer);
  EXPECT_EQ(Held(buffer), Ascii("x"));
  // The refusal has to come before the storage is enlarged, not just before the read.
  EXPECT_EQ(buffer.Capacity(), 1);
}

TEST(IdBuffer, ExtractToStreamWritesAndRemoves) {
  TIdBuffer buffer(Counting(3000));
  buffer.Remove(100);
  TIdMemoryStream stream;
  buffer.ExtractToStream(stream, 500);
  EXPECT_EQ(stream.Bytes(), Counting(500, 100));
  EXPECT_EQ(Held(buffer), Counting(2400, 600));

  // The stream's size is checked as well, since a count one too large must not leave a partial
  // write behind.
  ExpectRaises<EIdNotEnoughDataInBuffer>([&] { buffer.ExtractToStream(stream, 2401); },
                                         u"Not enough data in buffer. (2401/2400)");
  EXPECT_EQ(buffer.Size(), 2400);
  EXPECT_EQ(stream.Size(), 500);

  buffer.ExtractToStream(stream);
  // The second extraction goes on where the first ended, 500 + 2400 = 2900 bytes without a gap.
  EXPECT_EQ(stream.Bytes(), Counting(2900, 100));
  EXPECT_EQ(buffer.Size(), 0);
}

TEST(IdBuffer, SaveToStreamLeavesTheBytes) {
  TIdBuffer buffer(Ascii("__abc"));
  buffer.Remove(2);
  TIdMemoryStream stream;
  buffer.SaveToStream(stream);
  EXPECT_EQ(stream.Bytes(), Ascii("abc"));
  EXPECT_EQ(Held(buffer), Ascii("abc"));
  EXPECT_EQ(buffer.Capacity(), 5) << "compacted without shrinking";
}

TEST(IdBuffer, ExtractToIdBufferMovesBytesToTheOtherTail) {
  TRemovals removals;
  TIdBuffer source(removals.Handler());
  source.Write(Ascii("abcdef"));
  TIdBuffer target(Ascii("xy"));
  source.ExtractToIdBuffer(target, 4);
  EXPECT_EQ(Held(target), Ascii("xyabcd"));
  EXPECT_EQ(Held(source), Ascii("ef"));

  // Both buffers are checked after the refusal: bytes must be neither lost from the source nor
  // doubled in the target.
  ExpectRaises<EIdNotEnoughDataInBuffer>([&] { source.ExtractToIdBuffer(target, 3); },
                                         u"Not enough data in buffer. (3/2)");
  EXPECT_EQ(Held(target), Ascii("xyabcd"));
  EXPECT_EQ(Held(source), Ascii("ef"));

  source.ExtractToIdBuffer(target);
  EXPECT_EQ(Held(target), Ascii("xyabcdef"));
  EXPECT_EQ(source.Size(), 0);
  EXPECT_EQ(removals.Counts, (std::vector<std::int32_t>{4, 2}));
}

// Source and target are one object, so bytes taken from the head return at its own tail. Of 3100
// bytes, 2500 move behind the remaining 600. As 2500 exceeds the growth factor of 2048, the
// removal also compacts the storage within the same call.
TEST(IdBuffer, ExtractToItselfRotatesTheBytes) {
  TIdBuffer buffer(Counting(100));
  buffer.Write(Counting(3000, 100));
  buffer.ExtractToIdBuffer(buffer, 2500);
  TIdByteArray expected = Counting(600, 2500 % 256);
  const TIdByteArray moved = Counting(2500);
  expected.insert(expected.end(), moved.begin(), moved.end());
  EXPECT_EQ(Held(buffer), expected);
}

TEST(IdBuffer, CompactHeadWithAndWithoutShrinking) {
  TIdBuffer buffer(10);
  buffer.Write(Counting(100));
  buffer.Remove(5);  // head 5, not beyond the growth factor
  EXPECT_EQ(buffer.Capacity(), 100);
  // Passing false moves the bytes to the front but keeps the storage, leaving all 100 for later
  // writes.
  buffer.CompactHead(false);
  EXPECT_EQ(buffer.Capacity(), 100);
  EXPECT_EQ(Held(buffer), Counting(95, 5));
  buffer.Remove(5);
  buffer.CompactHead();
  EXPECT_EQ(buffer.Capacity(), 100) << "90 held, 10 free: not above the growth factor";
  // The head of 9 is still within the growth factor of 10, so Remove itself does not compact. The
  // explicit call then finds 81 held and 19 free, more than 10, and cuts the storage to 91.
  buffer.Remove(9);
  buffer.CompactHead();
  EXPECT_EQ(buffer.Capacity(), 81 + 10);
  EXPECT_EQ(Held(buffer), Counting(81, 19));
}

TEST(IdBuffer, NegativeGrowthFactorLeavesNoSpareRoomButLosesNothing) {
  // Taken literally, -50 would make the second write's capacity 20 + 5 - 50, below what is held.
  // The expected 25 and 22 show it counting as no spare room.
  TIdBuffer buffer(-50);
  buffer.Write(Counting(20));
  buffer.Write(Counting(5, 20));
  EXPECT_EQ(buffer.Capacity(), 25);
  buffer.Remove(3);
  // Even a head of 3 is beyond this growth factor, so the removal compacts at once to the 22 bytes
  // left.
  EXPECT_EQ(buffer.Capacity(), 22);
  EXPECT_EQ(Held(buffer), Counting(22, 3));
}

}  // namespace
}  // namespace quolen
