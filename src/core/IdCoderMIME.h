// Base64 (RFC 4648 / RFC 2045) encoder and decoder. The encoder writes 4 characters for every 3
// bytes, filled with "=", without line breaks. The decoder never fails: it reads groups of four
// characters, ignores an incomplete group at the end, and gives meaningless bytes for characters
// outside the alphabet. Base64 text becomes bytes, and bytes text, through the 8-bit encoding.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/IdBaseComponent.h"
#include "protocols/IdBytes.h"
#include "protocols/IdTextEncoding.h"
#include "protocols/IdStream.h"

namespace quolen {

class TIdEncoder : public TIdBaseComponent {
 public:
  using TIdBaseComponent::TIdBaseComponent;

  // Writes the encoded text of the next bytes of source (-1: all that remain) to dest.
  virtual void Encode(TIdStream& source, TIdStream& dest, std::int64_t bytes = -1) = 0;
  // The text's bytes in byteEncoding (none: the 8-bit encoding), encoded; "" for "".
  IdString Encode(const IdString& text, IIdTextEncoding* byteEncoding = nullptr);
  void Encode(const IdString& text, std::vector<IdString>& dest,
              IIdTextEncoding* byteEncoding = nullptr);
  void Encode(const IdString& text, TIdStream& dest, IIdTextEncoding* byteEncoding = nullptr);
  // The encoded text of the next bytes of source; into a list as its lines.
  IdString Encode(TIdStream& source, std::int64_t bytes = -1);
  void Encode(TIdStream& source, std::vector<IdString>& dest, std::int64_t bytes = -1);
};

class TIdDecoder : public TIdBaseComponent {
 public:
  using TIdBaseComponent::TIdBaseComponent;

  // Decoded bytes go to dest until DecodeEnd. Without a destination they are dropped.
  void DecodeBegin(TIdStream& dest) { FStream = &dest; }
  void DecodeEnd() { FStream = nullptr; }
  // Decodes the next bytes of source (-1: all that remain).
  virtual void Decode(TIdStream& source, std::int64_t bytes = -1) = 0;
  // Decodes the text's bytes in the 8-bit encoding.
  void Decode(const IdString& text);

 protected:
  TIdStream* FStream = nullptr;
};

// Entry c - 1 holds the 6-bit value of the character with code c (1 to 127), 255 for none.
using TIdDecodeTable = std::array<std::uint8_t, 127>;

class TIdEncoder3to4 : public TIdEncoder {
 public:
  using TIdEncoder::Encode;
  void Encode(TIdStream& source, TIdStream& dest, std::int64_t bytes = -1) override;

  // The 64 characters of the alphabet.
  const std::string& CodingTable() const { return FCodingTable; }
  char FillChar() const { return FFillChar; }
  void SetFillChar(char value) { FFillChar = value; }

 protected:
  // Only a subclass that sets a whole alphabet can be made.
  explicit TIdEncoder3to4(const TIdCreation& creation) : TIdEncoder(creation) {}

  std::string FCodingTable;
  char FFillChar = '=';
};

class TIdDecoder4to3 : public TIdDecoder {
 public:
  using TIdDecoder::Decode;
  void Decode(TIdStream& source, std::int64_t bytes = -1) override;

  const std::string& CodingTable() const { return FCodingTable; }
  const TIdDecodeTable& DecodeTable() const { return FDecodeTable; }
  char FillChar() const { return FFillChar; }
  void SetFillChar(char value) { FFillChar = value; }

  // Fills every entry with 255, then entry c - 1 with the position of character c in the
  // alphabet (characters outside 1 to 127 are left out).
  static void ConstructDecodeTable(const std::string& codingTable, TIdDecodeTable& table);

 protected:
  explicit TIdDecoder4to3(const TIdCreation& creation) : TIdDecoder(creation) {}

  std::string FCodingTable;
  TIdDecodeTable FDecodeTable{};
  char FFillChar = '=';
};

class TIdEncoderMIME : public TIdEncoder3to4 {
 public:
  explicit TIdEncoderMIME(const TIdCreation& creation) : TIdEncoder3to4(creation) {}

  // Each makes an encoder of its own for the call, so any thread may use them.
  static IdString EncodeString(const IdString& text, IIdTextEncoding* byteEncoding = nullptr);
  static void EncodeString(const IdString& text, std::vector<IdString>& dest,
                           IIdTextEncoding* byteEncoding = nullptr);
  static void EncodeString(const IdString& text, TIdStream& dest,
                           IIdTextEncoding* byteEncoding = nullptr);
  static IdString EncodeBytes(const TIdByteArray& bytes);

 protected:
  void PrepareComponent() override;
};

class TIdDecoderMIME : public TIdDecoder4to3 {
 public:
  explicit TIdDecoderMIME(const TIdCreation& creation) : TIdDecoder4to3(creation) {}

  // The decoded bytes as text in byteEncoding (none: the 8-bit encoding, so byte b becomes
  // code point b). Any thread may use it.
  static IdString DecodeString(const IdString& text, IIdTextEncoding* byteEncoding = nullptr);
  static void DecodeBytes(const IdString& text, TIdByteArray& bytes);

 protected:
  void PrepareComponent() override;
};

// The standard alphabet, "A" to "Z", "a" to "z", "0" to "9", "+" and "/".
extern const char* const GBase64CodeTable;

}  // namespace quolen
