/*
 * Converts between UTF-16 text and bytes in ASCII, ISO-8859-1, UTF-8, plain 8-bit units and the
 * code pages that iconv knows. The public methods of IIdTextEncoding settle empty input and pass
 * the rest to the virtual Do methods, whose defaults count first, then allocate, then fill.
 * Encoders are picked by kind, code page or charset name, and the search ends at the 8-bit
 * encoding when a charset cannot be served. Common encoders are process-wide objects placed in
 * atomic slots on first use, while others belong to the caller. The encoders keep no conversion
 * state between calls, which is what lets threads share them.
 */
#include "protocols/IdTextEncoding.h"

#include <iconv.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>

#include "errors/IdException.h"
#include "protocols/IdCharsets.h"

namespace quolen {

// Counts of zero or less are answered in these public methods, so the Do methods that read or
// write a buffer are entered with at least one unit or byte.
int IIdTextEncoding::GetByteCount(const char16_t* chars, int charCount) const {
  return charCount > 0 ? DoGetByteCount(chars, charCount) : 0;
}
int IIdTextEncoding::GetByteCount(const IdString& text) const {
  return GetByteCount(text.data(), static_cast<int>(text.size()));
}
// Returns the number of bytes written, which is less than the full encoding when byteCount is too
// small.
int IIdTextEncoding::GetBytes(const char16_t* chars, int charCount, std::uint8_t* bytes,
                              int byteCount) const {
  return (charCount > 0 && byteCount > 0) ? DoGetBytes(chars, charCount, bytes, byteCount) : 0;
}
TIdByteArray IIdTextEncoding::GetBytes(const char16_t* chars, int charCount) const {
  return charCount > 0 ? DoEncode(chars, charCount) : TIdByteArray();
}
TIdByteArray IIdTextEncoding::GetBytes(const IdString& text) const {
  return GetBytes(text.data(), static_cast<int>(text.size()));
}
// Keeps what bytes already holds and adds behind it; an empty piece leaves it untouched.
void IIdTextEncoding::AppendBytes(const char16_t* chars, int charCount, TIdByteArray& bytes) const {
  if (charCount > 0) DoAppendBytes(chars, charCount, bytes);
}
int IIdTextEncoding::GetCharCount(const std::uint8_t* bytes, int byteCount) const {
  return byteCount > 0 ? DoGetCharCount(bytes, byteCount) : 0;
}
int IIdTextEncoding::GetCharCount(const TIdByteArray& bytes) const {
  return GetCharCount(bytes.data(), static_cast<int>(bytes.size()));
}
int IIdTextEncoding::GetChars(const std::uint8_t* bytes, int byteCount, char16_t* chars,
                              int charCount) const {
  return (byteCount > 0 && charCount > 0) ? DoGetChars(bytes, byteCount, chars, charCount) : 0;
}
IdString IIdTextEncoding::GetString(const std::uint8_t* bytes, int byteCount) const {
  return byteCount > 0 ? DoDecode(bytes, byteCount) : IdString();
}
IdString IIdTextEncoding::GetString(const TIdByteArray& bytes) const {
  return GetString(bytes.data(), static_cast<int>(bytes.size()));
}
// Gives the text with one byte per code unit if the encoding can do so. After false the content of
// units is not a usable result, since a decoder may have filled part of it before giving up.
bool IIdTextEncoding::GetNarrowString(const std::uint8_t* bytes, int byteCount,
                                      std::string& units) const {
  if (byteCount <= 0) {
    units.clear();
    return true;
  }
  return DoDecodeNarrow(bytes, byteCount, units);
}
int IIdTextEncoding::GetMaxByteCount(int charCount) const {
  // A negative count is raised to 0 so that the formulas of the encoders cannot give a negative
  // bound.
  return DoGetMaxByteCount(std::max(0, charCount));
}
int IIdTextEncoding::GetMaxCharCount(int byteCount) const {
  return DoGetMaxCharCount(std::max(0, byteCount));
}

TIdByteArray IIdTextEncoding::DoEncode(const char16_t* chars, int charCount) const {
  TIdByteArray bytes(static_cast<std::size_t>(DoGetByteCount(chars, charCount)));
  if (bytes.empty()) return bytes;
  // The second resize cuts the array to what was really written, in case that is less than the
  // count promised.
  bytes.resize(static_cast<std::size_t>(
      DoGetBytes(chars, charCount, bytes.data(), static_cast<int>(bytes.size()))));
  return bytes;
}

void IIdTextEncoding::DoAppendBytes(const char16_t* chars, int charCount,
                                    TIdByteArray& bytes) const {
  // The old size is kept as an offset and not as a pointer, because the resize may move the array.
  // For the same reason bytes.data() is read after it.
  const std::size_t at = bytes.size();
  const int count = DoGetByteCount(chars, charCount);
  if (count <= 0) return;
  bytes.resize(at + static_cast<std::size_t>(count));
  bytes.resize(at +
               static_cast<std::size_t>(DoGetBytes(chars, charCount, bytes.data() + at, count)));
}

bool IIdTextEncoding::DoDecodeNarrow(const std::uint8_t*, int, std::string&) const {
  // An encoding that does not override this has no narrow form, and the caller has to take
  // GetString instead.
  return false;
}

namespace {

// Each byte is the code unit of its value.
bool BytesAsUnits(const std::uint8_t* bytes, int byteCount, std::string& units) {
  units.assign(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(byteCount));
  return true;
}

}  // namespace

IdString IIdTextEncoding::DoDecode(const std::uint8_t* bytes, int byteCount) const {
  // Follows the same plan as DoEncode: size by counting, fill, then cut to the units actually
  // written.
  IdString text(static_cast<std::size_t>(DoGetCharCount(bytes, byteCount)), u'\0');
  if (text.empty()) return text;
  text.resize(static_cast<std::size_t>(
      DoGetChars(bytes, byteCount, text.data(), static_cast<int>(text.size()))));
  return text;
}

// One unit is one byte here, surrogates included, so a character outside the 16-bit range gives
// two "?".
int TId8BitEncoding::DoGetByteCount(const char16_t*, int charCount) const { return charCount; }

int TId8BitEncoding::DoGetBytes(const char16_t* chars, int charCount, std::uint8_t* bytes,
                                int byteCount) const {
  const int n = std::min(charCount, byteCount);
  for (int i = 0; i < n; ++i) {
    // 0xE9 is stored as the byte 0xE9, while 0x20AC does not fit and becomes "?".
    bytes[i] = chars[i] > 0xFF ? std::uint8_t{'?'} : static_cast<std::uint8_t>(chars[i]);
  }
  return n;
}

int TId8BitEncoding::DoGetCharCount(const std::uint8_t*, int byteCount) const { return byteCount; }

int TId8BitEncoding::DoGetChars(const std::uint8_t* bytes, int byteCount, char16_t* chars,
                                int charCount) const {
  const int n = std::min(charCount, byteCount);
  // Every byte value has a unit of the same number, so decoding cannot fail and encoding the
  // result again gives the same bytes.
  for (int i = 0; i < n; ++i) chars[i] = bytes[i];
  return n;
}

int TId8BitEncoding::DoGetMaxByteCount(int charCount) const { return charCount; }
bool TId8BitEncoding::DoDecodeNarrow(const std::uint8_t* bytes, int byteCount,
                                     std::string& units) const {
  return BytesAsUnits(bytes, byteCount, units);
}
int TId8BitEncoding::DoGetMaxCharCount(int byteCount) const { return byteCount; }

namespace {

// 0 to 127 as they are, everything else "?" both ways; one byte per code unit.
class TIdASCIIEncoding : public IIdTextEncoding {
 protected:
  int DoGetByteCount(const char16_t*, int charCount) const override { return charCount; }
  int DoGetBytes(const char16_t* chars, int charCount, std::uint8_t* bytes,
                 int byteCount) const override {
    const int n = std::min(charCount, byteCount);
    for (int i = 0; i < n; ++i) {
      bytes[i] = chars[i] > 0x7F ? std::uint8_t{'?'} : static_cast<std::uint8_t>(chars[i]);
    }
    return n;
  }
  int DoGetCharCount(const std::uint8_t*, int byteCount) const override { return byteCount; }
  int DoGetChars(const std::uint8_t* bytes, int byteCount, char16_t* chars,
                 int charCount) const override {
    const int n = std::min(charCount, byteCount);
    // A byte above 0x7F is replaced and its value is lost, unlike in the 8-bit encoding.
    for (int i = 0; i < n; ++i) chars[i] = bytes[i] > 0x7F ? u'?' : char16_t{bytes[i]};
    return n;
  }
  int DoGetMaxByteCount(int charCount) const override { return charCount; }
  int DoGetMaxCharCount(int byteCount) const override { return byteCount; }
  bool DoDecodeNarrow(const std::uint8_t* bytes, int byteCount,
                      std::string& units) const override {
    units.resize(static_cast<std::size_t>(byteCount));
    for (int i = 0; i < byteCount; ++i)
      units[static_cast<std::size_t>(i)] = bytes[i] > 0x7F ? '?' : static_cast<char>(bytes[i]);
    return true;
  }
};

constexpr char32_t kReplacementChar = 0xFFFD;

// Calls put(codePoint) for each code point of the UTF-16 text, U+FFFD for an unpaired
// surrogate; stops early when put returns false.
template <class TPut>
void ForEachCodePoint(const char16_t* chars, int charCount, TPut&& put) {
  for (int i = 0; i < charCount; ++i) {
    char32_t c = chars[i];
    // The test of i + 1 comes before the read of the next unit, so a high surrogate at the very
    // end is not paired with memory behind the text.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < charCount && chars[i + 1] >= 0xDC00 &&
        chars[i + 1] <= 0xDFFF) {
      // Each half carries 10 bits: for 0xD83D 0xDE00 this is 0x10000 + (0x3D << 10) + 0x200 =
      // 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (chars[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      // Pairs were taken by the branch before, so a surrogate that gets here has no partner.
      c = kReplacementChar;
    }
    if (!put(c)) return;
  }
}

// ISO-8859-1 without a converter: its 256 characters are the first 256 code points, so a
// character above them (a pair, or an unpaired surrogate, counted as one) is one "?". This is
// what glibc's iconv gives for it, at a fraction of the cost; the reply text of every request
// goes through it.
class TIdLatin1Encoding : public IIdTextEncoding {
 protected:
  // Walks the code points just as DoGetBytes does, so a pair counts as one byte and the count
  // matches what is written.
  int DoGetByteCount(const char16_t* chars, int charCount) const override {
    int count = 0;
    ForEachCodePoint(chars, charCount, [&](char32_t) {
      ++count;
      return true;
    });
    return count;
  }
  int DoGetBytes(const char16_t* chars, int charCount, std::uint8_t* bytes,
                 int byteCount) const override {
    int n = 0;
    ForEachCodePoint(chars, charCount, [&](char32_t c) {
      // The room is checked before the write, and false ends the walk with the buffer exactly
      // full.
      if (n == byteCount) return false;
      bytes[n++] = c > 0xFF ? std::uint8_t{'?'} : static_cast<std::uint8_t>(c);
      return true;
    });
    return n;
  }
  int DoGetCharCount(const std::uint8_t*, int byteCount) const override { return byteCount; }
  int DoGetChars(const std::uint8_t* bytes, int byteCount, char16_t* chars,
                 int charCount) const override {
    const int n = std::min(charCount, byteCount);
    for (int i = 0; i < n; ++i) chars[i] = bytes[i];
    return n;
  }
  // Pairs can make the real count smaller but nothing makes it larger than one byte a unit.
  int DoGetMaxByteCount(int charCount) const override { return charCount; }
  int DoGetMaxCharCount(int byteCount) const override { return byteCount; }
  bool DoDecodeNarrow(const std::uint8_t* bytes, int byteCount,
                      std::string& units) const override {
    return BytesAsUnits(bytes, byteCount, units);
  }
};

// The limits are the largest values that fit 7, 11 and 16 payload bits. An unpaired surrogate
// arrives as U+FFFD and so takes 3 bytes.
int Utf8Length(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

// Calls put(codePoint) for each character of the UTF-8 bytes. A malformed sequence gives one
// U+FFFD for its longest valid beginning (or for one byte), as Unicode recommends; overlong
// forms, encoded surrogates and values above U+10FFFF are malformed.
template <class TPut>
void ForEachUtf8CodePoint(const std::uint8_t* bytes, int byteCount, TPut&& put) {
  int i = 0;
  while (i < byteCount) {
    const std::uint8_t b = bytes[i];
    if (b < 0x80) {
      if (!put(char32_t{b})) return;
      ++i;
      continue;
    }
    int need;
    char32_t c;
    // The allowed range of the next continuation byte. Some lead bytes narrow it for the first
    // one, and it is widened again after that byte.
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    // Lead bytes 0xC0 and 0xC1 could begin nothing but overlong forms, so they fall through to the
    // last branch.
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
      c = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      c = b & 0x0F;
      // After 0xE0 a byte below 0xA0 would be an overlong form; after 0xED a byte above 0x9F would
      // encode a surrogate.
      if (b == 0xE0) low = 0xA0;
      if (b == 0xED) high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      c = b & 0x07;
      // After 0xF0 a byte below 0x90 would be overlong; after 0xF4 a byte above 0x8F would pass
      // U+10FFFF.
      if (b == 0xF0) low = 0x90;
      if (b == 0xF4) high = 0x8F;
    } else {
      // A stray continuation byte or an impossible lead byte costs one byte and gives one U+FFFD.
      if (!put(kReplacementChar)) return;
      ++i;
      continue;
    }
    int j = i + 1;
    bool valid = true;
    for (int k = 0; k < need; ++k, ++j) {
      // The offending byte is not consumed. For E2 82 41 the walk stops at 41, reports one U+FFFD
      // for the first two bytes and then reads 41 as "A".
      if (j >= byteCount || bytes[j] < low || bytes[j] > high) {
        valid = false;
        break;
      }
      // Each continuation byte adds 6 bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
      c = (c << 6) | (bytes[j] & 0x3F);
      low = 0x80;
      high = 0xBF;
    }
    if (!put(valid ? c : kReplacementChar)) return;
    // j is at least i + 1, so each round moves forward even when the sequence is cut off right
    // after its lead byte.
    i = j;
  }
}

int Utf16Length(char32_t c) { return c >= 0x10000 ? 2 : 1; }

// Counting and writing use the same walk and the same length function, so a buffer sized by the
// count holds the whole result.
class TIdUTF8Encoding : public IIdTextEncoding {
 protected:
  int DoGetByteCount(const char16_t* chars, int charCount) const override {
    int count = 0;
    ForEachCodePoint(chars, charCount, [&](char32_t c) {
      count += Utf8Length(c);
      return true;
    });
    return count;
  }
  int DoGetBytes(const char16_t* chars, int charCount, std::uint8_t* bytes,
                 int byteCount) const override {
    int n = 0;
    ForEachCodePoint(chars, charCount, [&](char32_t c) {
      const int length = Utf8Length(c);
      // A character that does not fit completely is left out, so the output does not end in the
      // middle of a sequence.
      if (n + length > byteCount) return false;
      switch (length) {
        case 1:
          bytes[n] = static_cast<std::uint8_t>(c);
          break;
        case 2:
          bytes[n] = static_cast<std::uint8_t>(0xC0 | (c >> 6));
          bytes[n + 1] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
          break;
        case 3:
          bytes[n] = static_cast<std::uint8_t>(0xE0 | (c >> 12));
          bytes[n + 1] = static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F));
          bytes[n + 2] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
          break;
        default:
          bytes[n] = static_cast<std::uint8_t>(0xF0 | (c >> 18));
          bytes[n + 1] = static_cast<std::uint8_t>(0x80 | ((c >> 12) & 0x3F));
          bytes[n + 2] = static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F));
          bytes[n + 3] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
      }
      n += length;
      return true;
    });
    return n;
  }
  int DoGetCharCount(const std::uint8_t* bytes, int byteCount) const override {
    int count = 0;
    ForEachUtf8CodePoint(bytes, byteCount, [&](char32_t c) {
      count += Utf16Length(c);
      return true;
    });
    return count;
  }
  int DoGetChars(const std::uint8_t* bytes, int byteCount, char16_t* chars,
                 int charCount) const override {
    int n = 0;
    ForEachUtf8CodePoint(bytes, byteCount, [&](char32_t c) {
      // Checks the room for both halves together, so a pair is not split at the end of the buffer.
      if (n + Utf16Length(c) > charCount) return false;
      if (c >= 0x10000) {
        // The reverse of the joining step: 0x1F600 less 0x10000 is 0xF600, whose upper 10 bits
        // 0x3D give 0xD83D and lower 10 bits 0x200 give 0xDE00.
        chars[n++] = static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
        chars[n++] = static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
      } else {
        chars[n++] = static_cast<char16_t>(c);
      }
      return true;
    });
    return n;
  }
  // A code unit gives at most 3 bytes (a pair gives 4 for two units); a byte at most one unit.
  int DoGetMaxByteCount(int charCount) const override { return charCount * 3; }
  // The 4 bytes of a character outside the 16-bit range give two units, and the shorter forms give
  // one.
  int DoGetMaxCharCount(int byteCount) const override { return byteCount; }
  bool DoDecodeNarrow(const std::uint8_t* bytes, int byteCount,
                      std::string& units) const override {
    // Text of ASCII alone, the usual case, is its bytes.
    const std::uint8_t* end = bytes + byteCount;
    if (std::all_of(bytes, end, [](std::uint8_t b) { return b < 0x80; }))
      return BytesAsUnits(bytes, byteCount, units);
    units.clear();
    // Each unit kept comes from one or two bytes, so byteCount is room enough.
    units.reserve(static_cast<std::size_t>(byteCount));
    bool narrow = true;
    ForEachUtf8CodePoint(bytes, byteCount, [&](char32_t c) {
      // The assignment both records the failure and, being false, stops the walk. Malformed input
      // ends here too, because its U+FFFD is above 0xFF.
      if (c > 0xFF) return narrow = false;
      units.push_back(static_cast<char>(c));
      return true;
    });
    return narrow;
  }
};

// The order of the code units in memory, as iconv names it.
constexpr const char* kHostUtf16 =
    std::endian::native == std::endian::little ? "UTF-16LE" : "UTF-16BE";

// One descriptor per conversion: iconv_t carries state and is not thread-safe, while encoding
// objects may be shared between threads.
class TIdIconvHandle {
 public:
  TIdIconvHandle(const char* to, const char* from) : FHandle(iconv_open(to, from)) {}
  ~TIdIconvHandle() {
    if (Valid()) iconv_close(FHandle);
  }
  // A copy would close the same descriptor a second time.
  TIdIconvHandle(const TIdIconvHandle&) = delete;
  TIdIconvHandle& operator=(const TIdIconvHandle&) = delete;
  // iconv_open reports failure with the value -1 and not with null.
  bool Valid() const { return FHandle != reinterpret_cast<iconv_t>(-1); }
  iconv_t Get() const { return FHandle; }

 private:
  iconv_t FHandle;
};

// A growable output of at most limit bytes.
class TIdConvertOutput {
 public:
  TIdConvertOutput(std::size_t guess, std::size_t limit) : FLimit(limit) {
    // The first allocation respects the limit too, so iconv is never offered more room than the
    // caller's buffer has.
    FBytes.resize(std::min(guess, limit));
  }
  // Runs one iconv call into the free room; returns its result with errno kept.
  std::size_t Run(iconv_t handle, char** in, std::size_t* inLeft) {
    // The pointer is worked out anew for each call, because Grow may have moved the bytes.
    char* out = reinterpret_cast<char*>(FBytes.data()) + FUsed;
    std::size_t outLeft = FBytes.size() - FUsed;
    // iconv moves in and inLeft past what it has converted even when it fails, so a caller can
    // simply call again to continue.
    const std::size_t result = iconv(handle, in, inLeft, &out, &outLeft);
    // Callers choose their next step by errno, so it is put back after the bookkeeping.
    const int saved = errno;
    FUsed = FBytes.size() - outLeft;
    errno = saved;
    return result;
  }
  // More room, unless the limit is reached.
  bool Grow() {
    if (FBytes.size() >= FLimit) return false;
    // The added 16 lets an empty buffer grow as well: 0, 16, 48, 112, up to the limit.
    FBytes.resize(std::min(FLimit, FBytes.size() * 2 + 16));
    return true;
  }
  bool Append(const void* data, std::size_t size) {
    while (FBytes.size() - FUsed < size) {
      // When the limit is in the way nothing is copied, so the data goes in whole or not at all.
      if (!Grow()) return false;
    }
    std::memcpy(FBytes.data() + FUsed, data, size);
    FUsed += size;
    return true;
  }
  // Cuts off the unused room and moves the bytes out, so this is the last call on the object.
  TIdByteArray Take() {
    FBytes.resize(FUsed);
    return std::move(FBytes);
  }

 private:
  TIdByteArray FBytes;
  std::size_t FUsed = 0;
  std::size_t FLimit;
};

constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// A code page converted by glibc's iconv. A character the target cannot hold becomes the
// target's "?"; an invalid or incomplete byte sequence on decoding becomes U+FFFD per byte.
class TIdIconvEncoding : public IIdTextEncoding {
 public:
  // Keeps the pointer and not a copy, so the name must live at least as long as the encoding.
  explicit TIdIconvEncoding(const char* name) : FName(name) {}

  // Whether glibc converts the name both ways.
  static bool Available(const char* name) {
    // Both directions are tried, since each needs its own descriptor. The temporary handles close
    // them again at once.
    return TIdIconvHandle(name, kHostUtf16).Valid() && TIdIconvHandle(kHostUtf16, name).Valid();
  }

  // At most limit bytes, whole characters only.
  TIdByteArray Encode(const char16_t* chars, int charCount, std::size_t limit) const {
    TIdIconvHandle handle(FName, kHostUtf16);
    // One byte a unit is enough for single-byte code pages; wider ones grow the buffer on demand.
    TIdConvertOutput out(static_cast<std::size_t>(charCount) + 16, limit);
    if (!handle.Valid()) return {};
    char* in = reinterpret_cast<char*>(const_cast<char16_t*>(chars));
    std::size_t inLeft = static_cast<std::size_t>(charCount) * 2;
    while (inLeft > 0) {
      // Any result other than -1 means that iconv took all the input.
      if (out.Run(handle.Get(), &in, &inLeft) != static_cast<std::size_t>(-1)) break;
      if (errno == E2BIG) {
        // At the limit the characters written so far are the result.
        if (!out.Grow()) return out.Take();
        continue;
      }
      // EILSEQ: a character the target cannot hold (a pair counts as one), or an unpaired
      // surrogate; EINVAL: a high surrogate at the very end.
      const char16_t* unit = reinterpret_cast<const char16_t*>(in);
      std::size_t skip = 2;
      // A pair is 4 bytes of input and is skipped as one, so it gives one "?" and not two.
      if (inLeft >= 4 && IsHighSurrogate(unit[0]) && IsLowSurrogate(unit[1])) skip = 4;
      // An incomplete character can stand only at the end, so everything left is skipped, which
      // ends the loop after its "?".
      if (errno == EINVAL) skip = inLeft;
      in += skip;
      inLeft -= skip;
      if (!PutQuestionMark(handle.Get(), out)) return out.Take();
    }
    // Back to the initial shift state (escape sequences of the stateful code pages).
    while (out.Run(handle.Get(), nullptr, nullptr) == static_cast<std::size_t>(-1) &&
           errno == E2BIG && out.Grow()) {
    }
    return out.Take();
  }

  // At most limit code units.
  IdString Decode(const std::uint8_t* bytes, int byteCount, std::size_t limit) const {
    TIdIconvHandle handle(kHostUtf16, FName);
    // The limit counts units and the buffer counts bytes. kNoLimit is passed on as it is because
    // doubling it would overflow.
    const std::size_t byteLimit = limit == kNoLimit ? kNoLimit : limit * 2;
    // A byte that decodes to one unit needs two bytes of output, so this guess covers the
    // single-byte code pages without growing.
    TIdConvertOutput out(static_cast<std::size_t>(byteCount) * 2 + 16, byteLimit);
    if (!handle.Valid()) return {};
    char* in = reinterpret_cast<char*>(const_cast<std::uint8_t*>(bytes));
    std::size_t inLeft = static_cast<std::size_t>(byteCount);
    while (inLeft > 0) {
      if (out.Run(handle.Get(), &in, &inLeft) != static_cast<std::size_t>(-1)) break;
      if (errno == E2BIG) {
        if (!out.Grow()) break;
        continue;
      }
      // A sequence cut off at the end is dropped whole for one U+FFFD. For an invalid one a single
      // byte is skipped and decoding tries again at the next.
      const std::size_t skip = errno == EINVAL ? inLeft : 1;
      in += skip;
      inLeft -= skip;
      const char16_t replacement = static_cast<char16_t>(kReplacementChar);
      if (!out.Append(&replacement, sizeof replacement)) break;
    }
    // Some decoders hold back the last character in case a combining mark follows (CP1258).
    while (out.Run(handle.Get(), nullptr, nullptr) == static_cast<std::size_t>(-1) &&
           errno == E2BIG && out.Grow()) {
    }
    const TIdByteArray raw = out.Take();
    IdString text(raw.size() / 2, u'\0');
    // The converter was opened for the host's byte order, so the bytes can be copied straight into
    // the units.
    std::memcpy(text.data(), raw.data(), text.size() * 2);
    return text;
  }

 protected:
  int DoGetByteCount(const char16_t* chars, int charCount) const override {
    // The count comes from a full conversion whose bytes are thrown away, so asking for it costs
    // as much as encoding.
    return static_cast<int>(Encode(chars, charCount, kNoLimit).size());
  }
  int DoGetBytes(const char16_t* chars, int charCount, std::uint8_t* bytes,
                 int byteCount) const override {
    // The limit is the size of the caller's buffer, which keeps the copy below inside it.
    const TIdByteArray encoded = Encode(chars, charCount, static_cast<std::size_t>(byteCount));
    std::memcpy(bytes, encoded.data(), encoded.size());
    return static_cast<int>(encoded.size());
  }
  int DoGetCharCount(const std::uint8_t* bytes, int byteCount) const override {
    return static_cast<int>(Decode(bytes, byteCount, kNoLimit).size());
  }
  int DoGetChars(const std::uint8_t* bytes, int byteCount, char16_t* chars,
                 int charCount) const override {
    const IdString decoded = Decode(bytes, byteCount, static_cast<std::size_t>(charCount));
    std::memcpy(chars, decoded.data(), decoded.size() * 2);
    return static_cast<int>(decoded.size());
  }
  // Generous bounds: they must hold for every code page, the stateful ones with their escape
  // sequences included.
  int DoGetMaxByteCount(int charCount) const override { return charCount * 8 + 8; }
  int DoGetMaxCharCount(int byteCount) const override { return byteCount * 2 + 2; }
  // Replaces the default of counting and then filling, which would run the whole conversion twice.
  // DoAppendBytes and DoDecode are overridden to the same end.
  TIdByteArray DoEncode(const char16_t* chars, int charCount) const override {
    return Encode(chars, charCount, kNoLimit);
  }
  void DoAppendBytes(const char16_t* chars, int charCount, TIdByteArray& bytes) const override {
    const TIdByteArray encoded = Encode(chars, charCount, kNoLimit);
    bytes.insert(bytes.end(), encoded.begin(), encoded.end());
  }
  IdString DoDecode(const std::uint8_t* bytes, int byteCount) const override {
    return Decode(bytes, byteCount, kNoLimit);
  }

 private:
  // "?" as the target writes it, through the same descriptor so that shift states stay right.
  static bool PutQuestionMark(iconv_t handle, TIdConvertOutput& out) {
    char16_t question = u'?';
    for (;;) {
      // The input is set up again in each round, because after E2BIG the "?" has still to be
      // written.
      char* in = reinterpret_cast<char*>(&question);
      std::size_t inLeft = sizeof question;
      if (out.Run(handle, &in, &inLeft) != static_cast<std::size_t>(-1)) return true;
      if (errno != E2BIG) return true;  // the target has no "?": leave the character out
      // False tells Encode that the limit is reached and that it should return what it has.
      if (!out.Grow()) return false;
    }
  }

  const char* FName;
};

std::unique_ptr<IIdTextEncoding> NewIconvEncoding(const char* name) {
  // Null means that there is no such converter, and the callers pick their own fallback.
  if (name == nullptr || !TIdIconvEncoding::Available(name)) return nullptr;
  return std::make_unique<TIdIconvEncoding>(name);
}

// Installs a shared object race-free: the first thread to store it wins, a loser frees its own.
template <class TFactory>
IIdTextEncoding* SharedObject(std::atomic<IIdTextEncoding*>& slot, TFactory&& create) {
  // The acquire load pairs with the release of the exchange below, so a thread that sees the
  // pointer also sees the finished object.
  IIdTextEncoding* current = slot.load(std::memory_order_acquire);
  if (current != nullptr) return current;
  // Several threads may get this far and each create an object, so create must have no effect that
  // may not happen twice.
  std::unique_ptr<IIdTextEncoding> created = create();
  IIdTextEncoding* expected = nullptr;
  if (slot.compare_exchange_strong(expected, created.get(), std::memory_order_acq_rel,
                                   std::memory_order_acquire)) {
    // The slot now holds the object, so the unique_ptr must let go of it or it would be deleted on
    // return.
    return created.release();
  }
  // A failed exchange has stored the winner's pointer in expected, and the object made here is
  // freed by its unique_ptr.
  return expected;
}

// Shared objects live until the process ends and are never freed, so that a thread still
// running during shutdown cannot meet a freed one.
std::atomic<IIdTextEncoding*> GSharedEncodings[4];
std::atomic<IIdTextEncoding*> GShared8BitEncoding{nullptr};
std::atomic<IIdTextEncoding*> GSharedLatin1Encoding{nullptr};

}  // namespace

IIdTextEncoding* SharedEncoding(TIdEncodingKind kind) {
  // The kind is the index of its slot, so its value must stay below 4.
  return SharedObject(GSharedEncodings[kind], [kind]() -> std::unique_ptr<IIdTextEncoding> {
    switch (kind) {
      case encASCII:
        return std::make_unique<TIdASCIIEncoding>();
      case encUTF7:
        if (auto utf7 = NewIconvEncoding("UTF-7")) return utf7;
        // A system without a UTF-7 converter: nothing may fail here, so fall back.
        return New8BitEncoding();
      // Both kinds give UTF-8, but each has a slot and an object of its own, so their pointers
      // differ.
      case encUTF8:
      case encOSDefault:
        return std::make_unique<TIdUTF8Encoding>();
    }
    return New8BitEncoding();
  });
}

// The returned object is shared and must not be deleted; New8BitEncoding gives one that the caller
// owns.
IIdTextEncoding* Get8BitEncoding() {
  return SharedObject(GShared8BitEncoding, [] { return New8BitEncoding(); });
}

std::unique_ptr<IIdTextEncoding> New8BitEncoding() { return std::make_unique<TId8BitEncoding>(); }

void ResolveEncoding(IIdTextEncoding*& enc, TIdEncodingKind defaultKind) {
  // Changes the caller's pointer, and the object put there is shared, so the caller must not free
  // it.
  if (enc == nullptr) enc = SharedEncoding(defaultKind);
}

// UTF-8 and ISO-8859-1 use the classes above and need no converter. Any other code page can give
// null, which the caller has to handle.
std::unique_ptr<IIdTextEncoding> EncodingForCodePage(std::uint16_t codePage) {
  if (codePage == 65001) return std::make_unique<TIdUTF8Encoding>();
  if (codePage == 28591) return std::make_unique<TIdLatin1Encoding>();
  return NewIconvEncoding(IconvNameForCodePage(codePage));
}

std::unique_ptr<IIdTextEncoding> EncodingForCharset(const IdString& charset) {
  std::unique_ptr<IIdTextEncoding> result;
  if (!charset.empty()) {
    const std::uint16_t codePage = CodePageForCharset(charset);
    if (codePage != 0) result = EncodingForCodePage(codePage);
  }
  // An empty name, an unknown charset and a code page without a converter all end here, so the
  // result is not null.
  if (!result) result = New8BitEncoding();
  return result;
}

// Common charsets give a shared object and leave owner alone. For another code page the new object
// is put in owner, and the returned pointer is valid as long as owner keeps it. Pass owner in
// empty, since an object already in it could be returned instead.
IIdTextEncoding* CharsetEncoding(const IdString& charset, std::unique_ptr<IIdTextEncoding>& owner) {
  const std::uint16_t codePage = charset.empty() ? 0 : CodePageForCharset(charset);
  if (codePage == 65001) return SharedEncoding(encUTF8);
  if (codePage == 28591) {
    return SharedObject(GSharedLatin1Encoding,
                        [] { return std::make_unique<TIdLatin1Encoding>(); });
  }
  if (codePage != 0) owner = EncodingForCodePage(codePage);
  if (owner) return owner.get();
  return Get8BitEncoding();
}

TIdByteArray TextToBytes(const IdString& text, int length, int start, IIdTextEncoding* enc) {
  const int count = ClampedLength(text, length, start);
  // Returns before the encoding is resolved, so start - 1 below is an index inside the text.
  if (count == 0) return {};
  ResolveEncoding(enc);
  return enc->GetBytes(text.data() + (start - 1), count);
}

TIdByteArray TextToBytes(const IdString& text, IIdTextEncoding* enc) {
  return TextToBytes(text, -1, 1, enc);
}

TIdByteArray CharToBytes(char16_t c, IIdTextEncoding* enc) {
  ResolveEncoding(enc);
  // A surrogate on its own cannot be encoded: in UTF-8 it gives the 3 bytes of U+FFFD.
  return enc->GetBytes(&c, 1);
}

IdString BytesToText(const TIdByteArray& bytes, int index, int length, IIdTextEncoding* enc) {
  const int count = ClampedLength(bytes, length, index);
  if (count < 1) return {};
  ResolveEncoding(enc);
  // Here index counts from 0, unlike the start of TextToBytes, so it is added to the data pointer
  // without a correction.
  return enc->GetString(bytes.data() + index, count);
}

IdString BytesToText(const TIdByteArray& bytes, IIdTextEncoding* enc) {
  return BytesToText(bytes, 0, -1, enc);
}

}  // namespace quolen
