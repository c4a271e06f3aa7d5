/*
 * Converts bytes to Base64 characters and back by shifting six-bit pieces out of and into 24-bit
 * groups. The text and byte-array entry points wrap their input in a memory stream and end in one
 * of the two stream methods, which do the bit work slice by slice. Those methods rely on the
 * alphabet, fill character and decode table that PrepareComponent sets. The static helpers make a
 * component for each call; when decoding, they attach a destination stream first, because decoded
 * bytes go nowhere else.
 */
#include "core/IdCoderMIME.h"

#include <algorithm>
#include <stdexcept>

namespace quolen {

const char* const GBase64CodeTable =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

namespace {

// Input is read in slices of this many bytes (a multiple of 3 and of 4).
constexpr std::int64_t kSliceSize = 3 * 4 * 4096;

IIdTextEncoding* Or8Bit(IIdTextEncoding* encoding) {
  return encoding != nullptr ? encoding : Get8BitEncoding();
}

// The lines of text, broken at CR LF, LF or CR; none for empty text.
void AddLines(const IdString& text, std::vector<IdString>& dest) {
  // A CR LF pair counts as one break, and a break at the very end adds no empty line, but two
  // breaks in a row do: "a", CR LF, CR LF, "b" gives "a", "", "b".
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = start;
    while (end < text.size() && text[end] != u'\r' && text[end] != u'\n') ++end;
    dest.push_back(text.substr(start, end - start));
    if (end < text.size()) {
      end += (text[end] == u'\r' && end + 1 < text.size() && text[end + 1] == u'\n') ? 2 : 1;
    }
    start = end;
  }
}

// Made once, before any decoder can ask for it.
const TIdDecodeTable& MIMEDecodeTable() {
  // The table is built on the first call; the language makes other threads that arrive meanwhile
  // wait until it is complete.
  static const TIdDecodeTable table = [] {
    TIdDecodeTable result{};
    TIdDecoder4to3::ConstructDecodeTable(GBase64CodeTable, result);
    return result;
  }();
  return table;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TIdEncoder

IdString TIdEncoder::Encode(const IdString& text, IIdTextEncoding* byteEncoding) {
  if (text.empty()) return IdString();
  TIdMemoryStream source(TextToBytes(text, Or8Bit(byteEncoding)));
  return Encode(source);
}

void TIdEncoder::Encode(const IdString& text, std::vector<IdString>& dest,
                        IIdTextEncoding* byteEncoding) {
  // Empty text adds no entry, and entries already in dest stay, since lines are only appended.
  if (text.empty()) return;
  TIdMemoryStream source(TextToBytes(text, Or8Bit(byteEncoding)));
  Encode(source, dest);
}

void TIdEncoder::Encode(const IdString& text, TIdStream& dest, IIdTextEncoding* byteEncoding) {
  if (text.empty()) return;
  TIdMemoryStream source(TextToBytes(text, Or8Bit(byteEncoding)));
  Encode(source, dest);
}

// Collects the output in a memory stream through the virtual stream overload, then widens each
// byte to a character.
IdString TIdEncoder::Encode(TIdStream& source, std::int64_t bytes) {
  TIdMemoryStream encoded;
  Encode(source, encoded, bytes);
  return Get8BitEncoding()->GetString(encoded.Bytes());
}

void TIdEncoder::Encode(TIdStream& source, std::vector<IdString>& dest, std::int64_t bytes) {
  AddLines(Encode(source, bytes), dest);
}

// ---------------------------------------------------------------------------------------------
// TIdDecoder

void TIdDecoder::Decode(const IdString& text) {
  TIdMemoryStream source(TextToBytes(text, Get8BitEncoding()));
  Decode(source);
}

// ---------------------------------------------------------------------------------------------
// TIdEncoder3to4

void TIdEncoder3to4::Encode(TIdStream& source, TIdStream& dest, std::int64_t bytes) {
  // Checked before anything is read, because the lookup below indexes positions 0 to 63 without a
  // further test.
  if (FCodingTable.size() != 64) throw std::logic_error("Base64 alphabet needs 64 characters");
  std::int64_t remaining = StreamRemainingLength(source, bytes);
  // The mask keeps the low six bits, so callers only have to shift the wanted piece down.
  const auto code = [this](unsigned value) {
    return static_cast<std::uint8_t>(FCodingTable[value & 0x3F]);
  };
  TIdByteArray in;
  TIdByteArray out;
  std::size_t carried = 0;  // bytes of an incomplete group left from the previous slice
  while (remaining > 0) {
    const std::int64_t want = std::min(remaining, kSliceSize);
    // The carried bytes stay at the front of the buffer and the new ones are read in behind them.
    in.resize(carried + static_cast<std::size_t>(want));
    const std::int64_t got = source.Read(in.data() + carried, want);
    // A source that ends early is not an error; bytes carried so far are still written after the
    // loop.
    if (got <= 0) break;
    remaining -= got;
    const std::size_t have = carried + static_cast<std::size_t>(got);
    // A read may return fewer bytes than asked for, so a group can straddle two reads. With 5
    // bytes at hand, 3 are encoded now and 2 are carried.
    const std::size_t whole = have - have % 3;
    out.clear();
    for (std::size_t i = 0; i < whole; i += 3) {
      // The bytes 4D 61 6E form 0x4D616E, whose six-bit pieces 19, 22, 5 and 46 give "TWFu".
      const unsigned group = (unsigned{in[i]} << 16) | (unsigned{in[i + 1]} << 8) | in[i + 2];
      out.push_back(code(group >> 18));
      out.push_back(code(group >> 12));
      out.push_back(code(group >> 6));
      out.push_back(code(group));
    }
    WriteBytesToStream(dest, out);
    carried = have - whole;
    std::copy(in.begin() + static_cast<std::ptrdiff_t>(whole),
              in.begin() + static_cast<std::ptrdiff_t>(have), in.begin());
  }
  // Fill characters may stand only at the end of the output, so an incomplete group is written
  // here and not inside the loop. The byte 4D alone gives "TQ==", and 4D 61 gives "TWE=".
  if (carried == 0) return;
  // One byte gives two characters and two fill characters; two give three and one.
  const unsigned group = (unsigned{in[0]} << 16) | (carried == 2 ? unsigned{in[1]} << 8 : 0u);
  const auto fill = static_cast<std::uint8_t>(FFillChar);
  out = {code(group >> 18), code(group >> 12), carried == 2 ? code(group >> 6) : fill, fill};
  WriteBytesToStream(dest, out);
}

// ---------------------------------------------------------------------------------------------
// TIdDecoder4to3

void TIdDecoder4to3::ConstructDecodeTable(const std::string& codingTable, TIdDecodeTable& table) {
  table.fill(255);
  for (std::size_t i = 0; i < codingTable.size(); ++i) {
    const auto c = static_cast<unsigned char>(codingTable[i]);
    // The index is the code less one: "A" (65) goes to entry 64. If a character occurs twice in
    // the alphabet, its later position wins.
    if (c >= 1 && c <= 127) table[c - 1] = static_cast<std::uint8_t>(i);
  }
}

void TIdDecoder4to3::Decode(TIdStream& source, std::int64_t bytes) {
  std::int64_t remaining = StreamRemainingLength(source, bytes);
  // Tests the range before indexing, since the table has no entry for 0 or for codes above 127;
  // those count as 255, like any character outside the alphabet.
  const auto value = [this](std::uint8_t c) -> unsigned {
    return (c >= 1 && c <= 127) ? FDecodeTable[c - 1] : 255u;
  };
  const auto fill = static_cast<std::uint8_t>(FFillChar);
  TIdByteArray in;
  TIdByteArray out;
  // The group and its fill count live outside the read loop, so four characters split over two
  // reads still form one group.
  std::uint8_t group[4] = {};
  std::size_t filled = 0;
  // The bytes of the last whole group are held back: a fill character at its end shortens them.
  std::uint8_t last[3] = {};
  bool haveLast = false;
  bool lastFill3 = false;
  bool lastFill4 = false;
  while (remaining > 0) {
    const std::int64_t want = std::min(remaining, kSliceSize);
    in.resize(static_cast<std::size_t>(want));
    const std::int64_t got = source.Read(in.data(), want);
    if (got <= 0) break;
    remaining -= got;
    out.clear();
    for (std::int64_t i = 0; i < got; ++i) {
      group[filled++] = in[static_cast<std::size_t>(i)];
      if (filled < 4) continue;
      filled = 0;
      // Another whole group has arrived, so the held one was not the last and goes out with all
      // three bytes, even if it contained fill characters.
      if (haveLast) out.insert(out.end(), last, last + 3);
      const unsigned a = value(group[0]);
      const unsigned b = value(group[1]);
      const unsigned c = value(group[2]);
      const unsigned d = value(group[3]);
      // The casts drop the high bits that already went into the byte before. "TWFu" has the values
      // 19, 22, 5 and 46, which join to 4D 61 6E.
      last[0] = static_cast<std::uint8_t>((a << 2) | ((b >> 4) & 0x03));
      last[1] = static_cast<std::uint8_t>((b << 4) | ((c >> 2) & 0x0F));
      last[2] = static_cast<std::uint8_t>((c << 6) | (d & 0x3F));
      // Compares the characters themselves, because their table value of 255 would not tell a fill
      // character from any other one outside the alphabet.
      lastFill3 = group[2] == fill;
      lastFill4 = group[3] == fill;
      haveLast = true;
    }
    // Without a destination the source is still read to the same point; only the output is lost.
    if (FStream != nullptr) WriteBytesToStream(*FStream, out);
  }
  if (!haveLast) return;
  std::size_t keep = 3;
  // "TWE=" keeps two bytes and "TQ==" keeps one. A fill character in third place counts only if
  // the fourth is one too.
  if (lastFill4) keep -= lastFill3 ? 2 : 1;
  if (FStream != nullptr) WriteBytesToStream(*FStream, TIdByteArray(last, last + keep));
}

// ---------------------------------------------------------------------------------------------
// MIME

void TIdEncoderMIME::PrepareComponent() {
  // The inherited preparation runs first, so the values set here are the ones that stay.
  TIdEncoder3to4::PrepareComponent();
  FCodingTable = GBase64CodeTable;
  FFillChar = '=';
}

IdString TIdEncoderMIME::EncodeString(const IdString& text, IIdTextEncoding* byteEncoding) {
  return MakeComponent<TIdEncoderMIME>()->Encode(text, byteEncoding);
}

void TIdEncoderMIME::EncodeString(const IdString& text, std::vector<IdString>& dest,
                                  IIdTextEncoding* byteEncoding) {
  MakeComponent<TIdEncoderMIME>()->Encode(text, dest, byteEncoding);
}

void TIdEncoderMIME::EncodeString(const IdString& text, TIdStream& dest,
                                  IIdTextEncoding* byteEncoding) {
  MakeComponent<TIdEncoderMIME>()->Encode(text, dest, byteEncoding);
}

IdString TIdEncoderMIME::EncodeBytes(const TIdByteArray& bytes) {
  // Returns early as the text overloads do, without making a stream or an encoder.
  if (bytes.empty()) return IdString();
  TIdMemoryStream source(bytes);
  return MakeComponent<TIdEncoderMIME>()->Encode(source);
}

void TIdDecoderMIME::PrepareComponent() {
  TIdDecoder4to3::PrepareComponent();
  FCodingTable = GBase64CodeTable;
  // The decoder gets its own copy of the shared table. Decode uses this table and not
  // FCodingTable, so a different alphabet needs both to be changed together.
  FDecodeTable = MIMEDecodeTable();
  FFillChar = '=';
}

IdString TIdDecoderMIME::DecodeString(const IdString& text, IIdTextEncoding* byteEncoding) {
  TIdByteArray bytes;
  // byteEncoding applies to the decoded bytes only; the Base64 text itself is always read through
  // the 8-bit encoding.
  DecodeBytes(text, bytes);
  return Or8Bit(byteEncoding)->GetString(bytes);
}

void TIdDecoderMIME::DecodeBytes(const IdString& text, TIdByteArray& bytes) {
  TIdMemoryStream decoded;
  const auto decoder = MakeComponent<TIdDecoderMIME>();
  // Must come before Decode, which drops its output while no destination is set.
  decoder->DecodeBegin(decoded);
  decoder->Decode(text);
  decoder->DecodeEnd();
  // Replaces whatever the caller's array held, and does so only after decoding has finished.
  bytes = decoded.Bytes();
}

}  // namespace quolen
