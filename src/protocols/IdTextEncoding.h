// Encodings: text becomes bytes, and bytes text, only through one of these.
#pragma once

#include <memory>

#include <string>

#include "protocols/IdBytes.h"
#include "protocols/IdCharsets.h"
#include "protocols/IdText.h"
#include "errors/IdExceptionCore.h"

namespace quolen {

// Converts between text and bytes. Conversions never fail on content: a character the target
// cannot hold becomes "?" (or a close character), and bytes that are not valid in the source
// become U+FFFD, or "?" for ASCII. Counts are in code units and bytes; negative counts act as 0.
class IIdTextEncoding {
 public:
  virtual ~IIdTextEncoding() = default;

  // The number of bytes charCount characters give.
  int GetByteCount(const char16_t* chars, int charCount) const;
  int GetByteCount(const IdString& text) const;
  // Writes at most byteCount bytes, whole characters only; returns the number written.
  int GetBytes(const char16_t* chars, int charCount, std::uint8_t* bytes, int byteCount) const;
  TIdByteArray GetBytes(const char16_t* chars, int charCount) const;
  TIdByteArray GetBytes(const IdString& text) const;
  // Appends the bytes GetBytes gives to bytes, so that pieces of a message fill one array.
  void AppendBytes(const char16_t* chars, int charCount, TIdByteArray& bytes) const;
  // The number of code units byteCount bytes give.
  int GetCharCount(const std::uint8_t* bytes, int byteCount) const;
  int GetCharCount(const TIdByteArray& bytes) const;
  // Writes at most charCount code units; returns the number written.
  int GetChars(const std::uint8_t* bytes, int byteCount, char16_t* chars, int charCount) const;
  IdString GetString(const std::uint8_t* bytes, int byteCount) const;
  IdString GetString(const TIdByteArray& bytes) const;
  // The text of the bytes, as GetString gives it, held one byte per code unit (each byte is
  // its unit): true when every unit is below 256 and the encoding can decode that way. False
  // tells the caller to use GetString; units is then unspecified.
  bool GetNarrowString(const std::uint8_t* bytes, int byteCount, std::string& units) const;
  // Upper bounds for buffers.
  int GetMaxByteCount(int charCount) const;
  int GetMaxCharCount(int byteCount) const;
  // The byte-order mark written ahead of encoded text; empty for every encoding here.
  TIdByteArray GetPreamble() const { return DoGetPreamble(); }

 protected:
  virtual int DoGetByteCount(const char16_t* chars, int charCount) const = 0;
  virtual int DoGetBytes(const char16_t* chars, int charCount, std::uint8_t* bytes,
                         int byteCount) const = 0;
  virtual int DoGetCharCount(const std::uint8_t* bytes, int byteCount) const = 0;
  virtual int DoGetChars(const std::uint8_t* bytes, int byteCount, char16_t* chars,
                         int charCount) const = 0;
  virtual int DoGetMaxByteCount(int charCount) const = 0;
  virtual int DoGetMaxCharCount(int byteCount) const = 0;
  virtual TIdByteArray DoGetPreamble() const { return {}; }
  // Whole conversions; the defaults count first and then convert, a converter that works in one
  // pass overrides them.
  virtual TIdByteArray DoEncode(const char16_t* chars, int charCount) const;
  virtual IdString DoDecode(const std::uint8_t* bytes, int byteCount) const;
  // AppendBytes; the default counts and converts in place, a converter that overrides DoEncode
  // appends what that gives.
  virtual void DoAppendBytes(const char16_t* chars, int charCount, TIdByteArray& bytes) const;
  // GetNarrowString; the default cannot.
  virtual bool DoDecodeNarrow(const std::uint8_t* bytes, int byteCount, std::string& units) const;
};

// Byte b is code point b and back; code points above 255 become "?" (byte 63).
class TId8BitEncoding : public IIdTextEncoding {
 protected:
  int DoGetByteCount(const char16_t* chars, int charCount) const override;
  int DoGetBytes(const char16_t* chars, int charCount, std::uint8_t* bytes,
                 int byteCount) const override;
  int DoGetCharCount(const std::uint8_t* bytes, int byteCount) const override;
  int DoGetChars(const std::uint8_t* bytes, int byteCount, char16_t* chars,
                 int charCount) const override;
  int DoGetMaxByteCount(int charCount) const override;
  int DoGetMaxCharCount(int byteCount) const override;
  bool DoDecodeNarrow(const std::uint8_t* bytes, int byteCount, std::string& units) const override;
};

// The kinds of shared encoding objects.
enum TIdEncodingKind { encASCII, encUTF7, encUTF8, encOSDefault };

// The process's shared object of a kind: created on first use, installed race-free, never
// freed. ASCII maps 0 to 127 to themselves and everything else to "?" both ways (a surrogate
// pair gives two). The operating system's default on Linux is UTF-8: locales there are UTF-8
// and there is no separate "ANSI" code page.
IIdTextEncoding* SharedEncoding(TIdEncodingKind kind);
// The shared 8-bit encoding; never freed by users.
IIdTextEncoding* Get8BitEncoding();
// A new 8-bit encoding that the caller owns.
std::unique_ptr<IIdTextEncoding> New8BitEncoding();
// Leaves a given encoding alone; replaces a missing one by the shared object of the kind.
void ResolveEncoding(IIdTextEncoding*& enc, TIdEncodingKind defaultKind = encASCII);
// A new encoding for a numbered code page; nullptr when the system cannot convert it.
// Code pages other than 65001 (UTF-8) go through glibc's iconv; decoding writes U+FFFD for an
// invalid byte.
std::unique_ptr<IIdTextEncoding> EncodingForCodePage(std::uint16_t codePage);
// A new encoding for a charset name; an empty, unknown or unconvertible name gives a new
// 8-bit encoding. Never fails.
std::unique_ptr<IIdTextEncoding> EncodingForCharset(const IdString& charset);
// An encoding that converts as EncodingForCharset's would: the process's shared object where
// one serves (the 8-bit, ISO-8859-1 and UTF-8 converters hold no state), else a new one that
// owner keeps. For a use per message, where making one each time would cost an allocation.
IIdTextEncoding* CharsetEncoding(const IdString& charset, std::unique_ptr<IIdTextEncoding>& owner);

// The encoded bytes of the clamped piece of text; no encoding means ASCII.
TIdByteArray TextToBytes(const IdString& text, int length = -1, int start = 1,
                         IIdTextEncoding* enc = nullptr);
TIdByteArray TextToBytes(const IdString& text, IIdTextEncoding* enc);
TIdByteArray CharToBytes(char16_t c, IIdTextEncoding* enc = nullptr);
// The decoded text of the clamped range; no encoding means ASCII.
IdString BytesToText(const TIdByteArray& bytes, int index = 0, int length = -1,
                     IIdTextEncoding* enc = nullptr);
IdString BytesToText(const TIdByteArray& bytes, IIdTextEncoding* enc);

}  // namespace quolen
