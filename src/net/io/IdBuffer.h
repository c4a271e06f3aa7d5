// The first-in, first-out byte queue under every connection: bytes are appended at the tail and
// consumed at a movable head; it searches for byte patterns and converts between bytes and text,
// streams and fixed-width integers in network byte order.
#pragma once

#include <cstdint>
#include <functional>

#include "protocols/IdGlobal.h"
#include "protocols/IdPackedText.h"

namespace quolen {

class TIdBuffer;
class TIdStream;

// Raised after bytes are removed from the head, with the number of bytes asked for.
using TIdBufferBytesRemoved = std::function<void(TIdBuffer* sender, std::int32_t bytes)>;

// The storage is a byte array whose length is the capacity; the held bytes lie at
// [head, head + Size). Consuming only moves the head; the bytes are moved back to the start when
// more than GrowthFactor bytes have been consumed, or before an append. The memory beneath the
// storage grows in proportion to what it holds (the capacity reported stays the storage length),
// so that holding n bytes in small appends takes time in proportion to n.
//
// Positions: every operation works at the tail (writes) or the head (extractions) only; there
// are no explicit storage positions. Positions that are passed in (PeekByte, IndexOf) count
// from the head.
//
// Not locked: a buffer belongs to one I/O handler, used by one thread at a time.
class TIdBuffer {
 public:
  TIdBuffer();
  explicit TIdBuffer(std::int32_t growthFactor);
  explicit TIdBuffer(TIdBufferBytesRemoved onBytesRemoved);
  // Holds the first length bytes of the array (all of them when length is negative).
  explicit TIdBuffer(const TIdByteArray& bytes, std::int32_t length = -1);
  virtual ~TIdBuffer();
  TIdBuffer(const TIdBuffer&) = delete;
  TIdBuffer& operator=(const TIdBuffer&) = delete;

  TIdBufferBytesRemoved OnBytesRemoved;

  std::int32_t Size() const { return FSize; }
  std::int32_t Capacity() const { return static_cast<std::int32_t>(FBytes.size()); }
  // Compacts the head (with shrinking) and sets the storage length; a value below Size raises
  // EIdException.
  void SetCapacity(std::int32_t value);
  std::int32_t GrowthFactor() const { return FGrowthFactor; }
  void SetGrowthFactor(std::int32_t value) { FGrowthFactor = value; }
  // The encoding of text operations that are given none; not owned, unset by default.
  IIdTextEncoding* Encoding() const { return FByteEncoding; }
  void SetEncoding(IIdTextEncoding* value) { FByteEncoding = value; }
  // All held bytes decoded with Encoding (ASCII when unset); the bytes stay.
  IdString AsString() const;

  // Releases the storage; does not raise OnBytesRemoved.
  void Clear();

  // Appends length bytes of the array from offset (negative length: to its end), clamped to
  // what the array holds. Raises EIdTooMuchDataInBuffer past 2147483647 held bytes.
  void Write(const TIdByteArray& bytes, std::int32_t length = -1, std::int32_t offset = 0);
  // Appends the text encoded with the given encoding, else Encoding, else ASCII.
  void Write(const IdString& text, IIdTextEncoding* byteEncoding = nullptr);
  // Appends bytes of a stream: a negative count takes the rest from its position, a positive
  // one at most that many, 0 the whole stream from its start.
  void Write(TIdStream& stream, std::int64_t byteCount = 0);
  // Append the value in network byte order (1, 2, 4, 8 and 16 bytes).
  void Write(std::uint8_t value);
  void Write(std::uint16_t value);
  void Write(std::uint32_t value);
  void Write(std::int64_t value);
  void Write(const TIdIPv6Address& value);

  // Takes byteCount bytes from the head (negative: all; 0: nothing) into bytes: at its end when
  // append is set, else at its start (lengthening it when shorter, never shortening it).
  // More than Size raises EIdNotEnoughDataInBuffer and leaves everything as it was.
  void ExtractToBytes(TIdByteArray& bytes, std::int32_t byteCount = -1, bool append = true);
  // Takes byteCount bytes (negative: all; 0: none) as text decoded with the given encoding,
  // else Encoding, else ASCII.
  IdString ExtractToString(std::int32_t byteCount = -1, IIdTextEncoding* byteEncoding = nullptr);
  IdString Extract(std::int32_t byteCount = -1, IIdTextEncoding* byteEncoding = nullptr) {
    return ExtractToString(byteCount, byteEncoding);
  }
  // As ExtractToString, the text held one byte per code unit where the encoding allows it.
  TIdPackedText ExtractToPackedText(std::int32_t byteCount = -1,
                                    IIdTextEncoding* byteEncoding = nullptr);
  // Compacts the head, then writes byteCount bytes (negative: all) to the stream and removes them.
  void ExtractToStream(TIdStream& stream, std::int32_t byteCount = -1);
  // Moves byteCount bytes (negative: all) to the tail of another buffer.
  void ExtractToIdBuffer(TIdBuffer& buffer, std::int32_t byteCount = -1);
  // Take a value in network byte order from the head; too few held bytes raise
  // EIdNotEnoughDataInBuffer and leave them.
  std::uint8_t ExtractToByte();
  std::uint16_t ExtractToWord();
  std::uint32_t ExtractToLongWord();
  std::int64_t ExtractToInt64();
  TIdIPv6Address ExtractToIPv6();
  // Removes byteCount bytes from the head; at least Size empties the buffer and releases the
  // storage. Raises OnBytesRemoved with the count asked for.
  void Remove(std::int32_t byteCount);

  // The byte at index counted from the head.
  std::uint8_t PeekByte(std::int32_t index) const;
  // Position from the head of the first occurrence at or after startPos that lies wholly within
  // the held bytes; -1 when none or when the buffer is empty.
  std::int32_t IndexOf(const TIdByteArray& bytes, std::int32_t startPos = 0) const;
  std::int32_t IndexOf(const IdString& text, std::int32_t startPos = 0,
                       IIdTextEncoding* byteEncoding = nullptr) const;
  std::int32_t IndexOf(std::uint8_t byte, std::int32_t startPos = 0) const;

  // Compacts the head without shrinking and writes all held bytes to the stream; they stay.
  void SaveToStream(TIdStream& stream);
  // Moves the held bytes to the start of the storage; with canShrink, cuts free room above
  // GrowthFactor.
  void CompactHead(bool canShrink = true);

 protected:
  virtual void FireBytesRemoved(std::int32_t bytes);

 private:
  // Holds one usage of the socket stack for the buffer's life. As the first member it is made
  // before anything that could fail and released last; when IncUsage itself raises, nothing is
  // released.
  class TStackUsage {
   public:
    TStackUsage();
    ~TStackUsage();
    TStackUsage(const TStackUsage&) = delete;
    TStackUsage& operator=(const TStackUsage&) = delete;
  };

  // The growth factor as spare room; a negative factor counts as none.
  std::int32_t Spare() const { return FGrowthFactor > 0 ? FGrowthFactor : 0; }
  void SetStorageLength(std::int64_t length);
  void Append(const std::uint8_t* bytes, std::int32_t count);
  const std::uint8_t* Head() const { return FBytes.data() + FHeadIndex; }
  // Raises EIdNotEnoughDataInBuffer unless byteCount bytes are held.
  void CheckHeld(std::int32_t byteCount) const;
  std::uint64_t ExtractBigEndian(std::int32_t width);
  // Raises EIdException unless startPos lies within the held bytes.
  void CheckStartPos(std::int32_t startPos) const;

  TStackUsage FStackUsage;
  TIdByteArray FBytes;
  IIdTextEncoding* FByteEncoding = nullptr;
  std::int32_t FGrowthFactor = 2048;
  std::int32_t FHeadIndex = 0;
  std::int32_t FSize = 0;
};

}  // namespace quolen
