/*
 * Checks Base64 encoding and decoding in both directions, with fixed vectors, malformed text, text
 * encodings, streams and the lookup table behind the alphabet. One-shot static calls cover most
 * cases; reading a stream in portions takes a coder object. A decoder object writes to the stream
 * named in DecodeBegin until DecodeEnd, and bytes decoded after that go nowhere. Malformed text
 * has exact expected bytes as well, so a change in the decoder's bit arithmetic shows even though
 * no error is raised.
 */
#include "core/IdCoderMIME.h"

#include <gtest/gtest.h>

#include <vector>

namespace quolen {
namespace {

// Stops at the first NUL, so bytes that include a zero have to be written as a TIdByteArray.
TIdByteArray BytesOf(const char* text) {
  return TIdByteArray(text, text + std::char_traits<char>::length(text));
}

TIdByteArray Decoded(const IdString& text) {
  TIdByteArray bytes{0xEE};  // replaced, not appended to
  TIdDecoderMIME::DecodeBytes(text, bytes);
  return bytes;
}

// Worked example: "f" is 0x66, bits 01100110. The first six give 25, "Z"; the last two, padded
// with four zero bits, give 32, "g"; two fill characters complete the group of four.
TEST(EncoderMIMETest, EncodesTheStandardVectorsWithFill) {
  struct Case {
    const char16_t* text;
    const char16_t* encoded;
  } const cases[] = {
      {u"", u""},         {u"f", u"Zg=="},         {u"fo", u"Zm8="},
      {u"foo", u"Zm9v"},  {u"foob", u"Zm9vYg=="},  {u"fooba", u"Zm9vYmE="},
      {u"foobar", u"Zm9vYmFy"}, {u"a", u"YQ=="},
      // Every character is one byte of the 8-bit encoding.
      {u"\u00e9\u00ff", u"6f8="},
      // The last two alphabet characters.
      {u"\u00fb\u00ff\u00bf", u"+/+/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TIdEncoderMIME::EncodeString(c.text), c.encoded) << ToUtf8(c.text);
  }
}

TEST(EncoderMIMETest, KeepsLongInputOnOneLine) {
  // 57 bytes are 19 groups of three, so 76 characters, a usual MIME line length at which a folding
  // encoder would break. The 4000 characters for 3000 bytes likewise leave no room for a line
  // break.
  const TIdByteArray bytes(57, 'x');
  const IdString encoded = TIdEncoderMIME::EncodeBytes(bytes);
  EXPECT_EQ(encoded.size(), 76u);
  EXPECT_EQ(encoded.find_first_of(u"\r\n"), IdString::npos);
  EXPECT_EQ(TIdEncoderMIME::EncodeBytes(TIdByteArray(3000, 0)).size(), 4000u);
  EXPECT_EQ(TIdEncoderMIME::EncodeBytes({}), u"");
}

TEST(EncoderMIMETest, UsesTheGivenEncodingForText) {
  // In UTF-8 this letter is the two bytes C3 A9, in the 8-bit encoding the single byte E9, so the
  // two results differ in length of data and in fill.
  EXPECT_EQ(TIdEncoderMIME::EncodeString(u"\u00e9", SharedEncoding(encUTF8)), u"w6k=");
  EXPECT_EQ(TIdEncoderMIME::EncodeString(u"\u00e9"), u"6Q==");
  // Above 255 the 8-bit encoding writes "?".
  EXPECT_EQ(TIdEncoderMIME::EncodeString(u"\u20ac"), u"Pw==");
}

TEST(EncoderMIMETest, WritesIntoListsAndStreams) {
  std::vector<IdString> lines{u"kept"};
  TIdEncoderMIME::EncodeString(u"abcd", lines);
  EXPECT_EQ(lines, (std::vector<IdString>{u"kept", u"YWJjZA=="}));
  // Empty text adds no line, not even an empty one, so the list stays at two entries.
  TIdEncoderMIME::EncodeString(u"", lines);
  EXPECT_EQ(lines.size(), 2u);

  TIdMemoryStream stream;
  TIdEncoderMIME::EncodeString(u"ab", stream);
  EXPECT_EQ(stream.Bytes(), BytesOf("YWI="));

  // From a stream: only the bytes asked for, from the current position.
  auto encoder = MakeComponent<TIdEncoderMIME>();
  TIdMemoryStream source(BytesOf("xxfoobar"));
  // Skips "xx". The counted call takes "foob" and stops at 6, the call without a count takes the
  // remaining "ar", and a further one at the end gives empty text.
  source.SetPosition(2);
  EXPECT_EQ(encoder->Encode(source, 4), u"Zm9vYg==");
  EXPECT_EQ(source.Position(), 6);
  EXPECT_EQ(encoder->Encode(source), u"YXI=");
  EXPECT_EQ(encoder->Encode(source), u"");
  source.SetPosition(0);
  // The count of 100 exceeds the 8 bytes present; what is there is encoded without an error.
  encoder->Encode(source, lines, 100);
  EXPECT_EQ(lines.back(), u"eHhmb29iYXI=");
}

TEST(EncoderMIMETest, HasTheStandardAlphabetAndFill) {
  auto encoder = MakeComponent<TIdEncoderMIME>();
  EXPECT_EQ(encoder->CodingTable(),
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
  EXPECT_EQ(encoder->FillChar(), '=');
  encoder->SetFillChar('.');
  EXPECT_EQ(encoder->Encode(u"a"), u"YQ..");
}

TEST(DecoderMIMETest, DecodesWellFormedText) {
  EXPECT_EQ(Decoded(u"YQ=="), BytesOf("a"));
  EXPECT_EQ(Decoded(u"YWI="), BytesOf("ab"));
  EXPECT_EQ(Decoded(u"Zm9vYmFy"), BytesOf("foobar"));
  EXPECT_EQ(Decoded(u"+/+/"), (TIdByteArray{0xFB, 0xFF, 0xBF}));
  EXPECT_EQ(Decoded(u""), TIdByteArray{});
}

// A character outside the alphabet enters its group as six one bits, 63. In "YQ=A" the values are
// 24, 16, 63, 0: the first byte is 24 * 4 + 1 = 0x61, the second 0 + 63 / 4 = 0x0F, the third the
// low two bits of 63 moved up, 0xC0. In "YWJj\nZA==" the second group is "\nZA=", which gives FD
// 90 and loses its third byte to the fill; the "=" left over is an incomplete group.
TEST(DecoderMIMETest, MalformedTextGivesBytesWithoutFailing) {
  struct Case {
    IdString text;
    TIdByteArray bytes;
  } const cases[] = {
      // An incomplete group at the end is dropped.
      {u"YQ", {}},
      {u"YWJjZA", BytesOf("abc")},
      {u"YWJjZA=", BytesOf("abc")},
      {u"=", {}},
      // The line feed is not skipped: it takes a place in the group and means nothing.
      {u"YWJj\nZA==", {'a', 'b', 'c', 0xFD, 0x90}},
      // Fill characters only shorten the last group.
      {u"====", {0xFF}},
      {u"YQ==YQ==", {0x61, 0x0F, 0xFF, 0x61}},
      {u"YQ=A", {0x61, 0x0F, 0xC0}},
      // A fill in the third place alone does not shorten.
      {u"YQ=\x80", {0x61, 0x0F, 0xFF}},
      // Bytes 0 and above 127, and characters beyond 255, count as 255.
      {u"\x80\x80\x80\x80", {0xFF, 0xFF, 0xFF}},
      {IdString(4, u'\0'), {0xFF, 0xFF, 0xFF}},
      {u"\u20ac\u20ac\u20ac\u20ac", {0xFF, 0xFF, 0xFF}},
      {u"Y Q=", {0x63, 0xF4}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Decoded(c.text), c.bytes) << ToUtf8(c.text);
  }
}

TEST(DecoderMIMETest, RoundTripsEveryByteAtEveryLength) {
  TIdByteArray all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<std::uint8_t>(b));
  for (std::size_t length = 0; length <= all.size(); ++length) {
    const TIdByteArray bytes(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(length));
    const IdString encoded = TIdEncoderMIME::EncodeBytes(bytes);
    // The division comes first and rounds up to whole groups: length 4 gives 6 / 3 = 2 groups, 8
    // characters.
    EXPECT_EQ(encoded.size(), (length + 2) / 3 * 4);
    EXPECT_EQ(Decoded(encoded), bytes) << length;
  }
}

TEST(DecoderMIMETest, StreamsLargerThanOneSliceRoundTrip) {
  // Lengths around the reading slice, with and without fill.
  for (std::size_t length : {49151u, 49152u, 49153u, 100000u, 100001u}) {
    TIdByteArray bytes(length);
    // With i * 7 alone the bytes would repeat every 256, and data 49152 bytes apart would be
    // equal. Adding i / 5 breaks that, so a slice repeated or swapped is noticed.
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 5);
    TIdMemoryStream source(bytes);
    TIdMemoryStream encoded;
    MakeComponent<TIdEncoderMIME>()->Encode(source, encoded);
    EXPECT_EQ(encoded.Size(), static_cast<std::int64_t>((length + 2) / 3 * 4));
    // Encoding leaves the position at the end, and the decoder reads from the current position.
    encoded.SetPosition(0);
    TIdMemoryStream decoded;
    auto decoder = MakeComponent<TIdDecoderMIME>();
    decoder->DecodeBegin(decoded);
    decoder->Decode(encoded);
    decoder->DecodeEnd();
    EXPECT_EQ(decoded.Bytes(), bytes) << length;
  }
}

TEST(DecoderMIMETest, DecodesPartsOfAStreamIntoTheRememberedStream) {
  auto decoder = MakeComponent<TIdDecoderMIME>();
  TIdMemoryStream source(BytesOf("YWJjZA==rest"));
  TIdMemoryStream decoded;
  decoder->DecodeBegin(decoded);
  decoder->Decode(source, 8);
  EXPECT_EQ(source.Position(), 8);
  decoder->Decode(u"YQ==");
  decoder->DecodeEnd();
  EXPECT_EQ(decoded.Bytes(), BytesOf("abcda"));
  // Without a destination the bytes are dropped.
  decoder->Decode(u"YQ==");
  EXPECT_EQ(decoded.Bytes(), BytesOf("abcda"));
}

TEST(DecoderMIMETest, DecodeStringGivesTextInTheEncoding) {
  EXPECT_EQ(TIdDecoderMIME::DecodeString(u"w6k="), u"\u00c3\u00a9");
  EXPECT_EQ(TIdDecoderMIME::DecodeString(u"w6k=", SharedEncoding(encUTF8)), u"\u00e9");
  EXPECT_EQ(TIdDecoderMIME::DecodeString(u"/w=="), u"\u00ff");
}

TEST(DecoderMIMETest, ConstructDecodeTableMapsTheAlphabet) {
  TIdDecodeTable table{};
  // The table is indexed by character code minus one, so NUL has no place in it. The \x80 adds no
  // entry, which is why just two are mapped.
  TIdDecoder4to3::ConstructDecodeTable("BA\x80", table);
  EXPECT_EQ(table['B' - 1], 0);
  EXPECT_EQ(table['A' - 1], 1);
  int mapped = 0;
  for (std::uint8_t entry : table) mapped += entry != 255;
  EXPECT_EQ(mapped, 2);

  auto decoder = MakeComponent<TIdDecoderMIME>();
  EXPECT_EQ(decoder->CodingTable(), GBase64CodeTable);
  EXPECT_EQ(decoder->FillChar(), '=');
  TIdDecoder4to3::ConstructDecodeTable(GBase64CodeTable, table);
  EXPECT_EQ(decoder->DecodeTable(), table);
  EXPECT_EQ(table['/' - 1], 63);
  EXPECT_EQ(table['=' - 1], 255);
}

}  // namespace
}  // namespace quolen
