#include "net/io/IdBuffer.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "errors/IdException.h"
#include "errors/IdResourceStrings.h"
#include "net/stack/IdStack.h"
#include "protocols/IdStream.h"

namespace quolen {

namespace {

constexpr std::int32_t MaxHeld = std::numeric_limits<std::int32_t>::max();

// Network byte order (most significant byte first), written out byte by byte so that it needs
// neither the host's order nor aligned storage.
void PutBigEndian(std::uint64_t value, int width, std::uint8_t* out) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(value);
    value >>= 8;
  }
}

std::uint64_t GetBigEndian(const std::uint8_t* in, int width) {
  std::uint64_t value = 0;
  for (int i = 0; i < width; ++i) value = (value << 8) | in[i];
  return value;
}

}  // namespace

TIdBuffer::TStackUsage::TStackUsage() { TIdStack::IncUsage(); }
TIdBuffer::TStackUsage::~TStackUsage() { TIdStack::DecUsage(); }

TIdBuffer::TIdBuffer() = default;

TIdBuffer::TIdBuffer(std::int32_t growthFactor) : FGrowthFactor(growthFactor) {}

TIdBuffer::TIdBuffer(TIdBufferBytesRemoved onBytesRemoved)
    : OnBytesRemoved(std::move(onBytesRemoved)) {}

TIdBuffer::TIdBuffer(const TIdByteArray& bytes, std::int32_t length) : TIdBuffer() {
  Write(bytes, length);
}

TIdBuffer::~TIdBuffer() = default;

IdString TIdBuffer::AsString() const {
  if (FSize == 0) return {};
  IIdTextEncoding* enc = FByteEncoding;
  ResolveEncoding(enc);
  return enc->GetString(Head(), FSize);
}

void TIdBuffer::Clear() {
  TIdByteArray().swap(FBytes);
  FHeadIndex = 0;
  FSize = 0;
}

void TIdBuffer::SetCapacity(std::int32_t value) {
  if (value < FSize) EIdException::Toss(RSCapacityTooSmall);
  CompactHead(true);
  SetStorageLength(value);
}

void TIdBuffer::SetStorageLength(std::int64_t length) {
  // The capacity the buffer reports is the storage length, exactly as asked for. The memory
  // beneath it grows at least by half of what it has, so that a buffer filled in many small
  // appends copies each byte a bounded number of times instead of once per append; and it is
  // given back only once less than half of it is needed, so that shrinking a little and growing
  // again does not copy everything each time.
  const auto n = static_cast<std::size_t>(length);
  if (n > FBytes.size()) {
    const std::size_t room = FBytes.capacity();
    if (n > room) FBytes.reserve(std::max(n, room + room / 2));
    FBytes.resize(n);
  } else if (n < FBytes.size()) {
    FBytes.resize(n);
    if (n < FBytes.capacity() / 2) FBytes.shrink_to_fit();
  }
}

void TIdBuffer::Append(const std::uint8_t* bytes, std::int32_t count) {
  if (count <= 0) return;
  if (FSize > MaxHeld - count) EIdTooMuchDataInBuffer::Toss(RSTooMuchDataInBuffer);
  if (FSize == 0) {
    // An empty buffer adopts storage of exactly the block, so a received block costs no more.
    TIdByteArray fresh(bytes, bytes + count);
    FBytes.swap(fresh);
    FHeadIndex = 0;
    FSize = count;
    return;
  }
  CompactHead(false);
  if (Capacity() - FSize < count) {
    const std::int64_t wanted = static_cast<std::int64_t>(FSize) + count + Spare();
    SetStorageLength(std::min<std::int64_t>(wanted, MaxHeld));
  }
  std::memcpy(FBytes.data() + FSize, bytes, static_cast<std::size_t>(count));
  FSize += count;
}

void TIdBuffer::Write(const TIdByteArray& bytes, std::int32_t length, std::int32_t offset) {
  const int count = ClampedLength(bytes, length, offset);
  if (count > 0) Append(bytes.data() + offset, count);
}

void TIdBuffer::Write(const IdString& text, IIdTextEncoding* byteEncoding) {
  const TIdByteArray bytes = TextToBytes(text, byteEncoding ? byteEncoding : FByteEncoding);
  Append(bytes.data(), static_cast<std::int32_t>(bytes.size()));
}

void TIdBuffer::Write(TIdStream& stream, std::int64_t byteCount) {
  std::int64_t count;
  if (byteCount < 0) {
    count = StreamRemainingLength(stream, -1);
  } else if (byteCount > 0) {
    count = StreamRemainingLength(stream, byteCount);
  } else {
    stream.SetPosition(0);
    count = stream.Size();
  }
  if (count < 1) return;
  if (count > MaxHeld - FSize) EIdTooMuchDataInBuffer::Toss(RSTooMuchDataInBuffer);
  CompactHead(false);
  SetStorageLength(FSize + count);
  // A stream that delivers less than it announced adds only what it delivered.
  const std::int64_t read = ReadBytesFromStream(stream, FBytes, FSize, count);
  FSize += static_cast<std::int32_t>(std::clamp<std::int64_t>(read, 0, count));
}

void TIdBuffer::Write(std::uint8_t value) { Append(&value, 1); }

void TIdBuffer::Write(std::uint16_t value) {
  std::uint8_t bytes[2];
  PutBigEndian(value, 2, bytes);
  Append(bytes, 2);
}

void TIdBuffer::Write(std::uint32_t value) {
  std::uint8_t bytes[4];
  PutBigEndian(value, 4, bytes);
  Append(bytes, 4);
}

void TIdBuffer::Write(std::int64_t value) {
  std::uint8_t bytes[8];
  PutBigEndian(static_cast<std::uint64_t>(value), 8, bytes);
  Append(bytes, 8);
}

void TIdBuffer::Write(const TIdIPv6Address& value) {
  std::uint8_t bytes[16];
  for (int i = 0; i < 8; ++i) PutBigEndian(value[i], 2, bytes + 2 * i);
  Append(bytes, 16);
}

void TIdBuffer::CheckHeld(std::int32_t byteCount) const {
  if (byteCount > FSize) {
    EIdNotEnoughDataInBuffer::Toss(FormatInvariant(RSNotEnoughDataInBuffer, byteCount, FSize));
  }
}

void TIdBuffer::ExtractToBytes(TIdByteArray& bytes, std::int32_t byteCount, bool append) {
  if (byteCount < 0) byteCount = FSize;
  if (byteCount == 0) return;
  CheckHeld(byteCount);
  const auto count = static_cast<std::size_t>(byteCount);
  if (bytes.empty() && byteCount == FSize && FHeadIndex == 0) {
    // Everything, at the start of the storage, into an empty array: hand the storage over.
    FBytes.resize(count);
    bytes.swap(FBytes);
  } else if (append) {
    bytes.insert(bytes.end(), Head(), Head() + count);
  } else {
    if (bytes.size() < count) bytes.resize(count);
    std::memcpy(bytes.data(), Head(), count);
  }
  Remove(byteCount);
}

IdString TIdBuffer::ExtractToString(std::int32_t byteCount, IIdTextEncoding* byteEncoding) {
  if (byteCount < 0) byteCount = FSize;
  if (byteCount < 1) return {};
  CheckHeld(byteCount);
  IIdTextEncoding* enc = byteEncoding ? byteEncoding : FByteEncoding;
  ResolveEncoding(enc);
  // Decoded straight from the storage: no intermediate byte array.
  IdString result = enc->GetString(Head(), byteCount);
  Remove(byteCount);
  return result;
}

TIdPackedText TIdBuffer::ExtractToPackedText(std::int32_t byteCount,
                                             IIdTextEncoding* byteEncoding) {
  if (byteCount < 0) byteCount = FSize;
  if (byteCount < 1) return {};
  CheckHeld(byteCount);
  IIdTextEncoding* enc = byteEncoding ? byteEncoding : FByteEncoding;
  ResolveEncoding(enc);
  std::string units;
  TIdPackedText result = enc->GetNarrowString(Head(), byteCount, units)
                             ? TIdPackedText::FromUnits(std::move(units))
                             : TIdPackedText(enc->GetString(Head(), byteCount));
  Remove(byteCount);
  return result;
}

void TIdBuffer::ExtractToStream(TIdStream& stream, std::int32_t byteCount) {
  CompactHead(true);
  if (byteCount < 0) byteCount = FSize;
  if (byteCount == 0) return;
  CheckHeld(byteCount);
  WriteBytesToStream(stream, FBytes, byteCount, 0);
  Remove(byteCount);
}

void TIdBuffer::ExtractToIdBuffer(TIdBuffer& buffer, std::int32_t byteCount) {
  if (&buffer == this) {
    // Appending from our own storage while it may grow would read freed memory.
    TIdByteArray bytes;
    ExtractToBytes(bytes, byteCount);
    Write(bytes);
    return;
  }
  if (byteCount < 0) byteCount = FSize;
  if (byteCount == 0) return;
  CheckHeld(byteCount);
  // Appended before they are removed, so that a failing append loses nothing.
  buffer.Append(Head(), byteCount);
  Remove(byteCount);
}

std::uint64_t TIdBuffer::ExtractBigEndian(std::int32_t width) {
  CheckHeld(width);
  const std::uint64_t value = GetBigEndian(Head(), width);
  Remove(width);
  return value;
}

std::uint8_t TIdBuffer::ExtractToByte() { return static_cast<std::uint8_t>(ExtractBigEndian(1)); }

std::uint16_t TIdBuffer::ExtractToWord() { return static_cast<std::uint16_t>(ExtractBigEndian(2)); }

std::uint32_t TIdBuffer::ExtractToLongWord() {
  return static_cast<std::uint32_t>(ExtractBigEndian(4));
}

std::int64_t TIdBuffer::ExtractToInt64() { return static_cast<std::int64_t>(ExtractBigEndian(8)); }

TIdIPv6Address TIdBuffer::ExtractToIPv6() {
  CheckHeld(16);
  TIdIPv6Address value{};
  for (int i = 0; i < 8; ++i) {
    value[i] = static_cast<std::uint16_t>(GetBigEndian(Head() + 2 * i, 2));
  }
  Remove(16);
  return value;
}

void TIdBuffer::Remove(std::int32_t byteCount) {
  if (byteCount >= FSize) {
    Clear();
  } else if (byteCount > 0) {
    FHeadIndex += byteCount;
    FSize -= byteCount;
    if (FHeadIndex > Spare()) CompactHead(true);
  }
  FireBytesRemoved(byteCount);
}

void TIdBuffer::FireBytesRemoved(std::int32_t bytes) {
  if (OnBytesRemoved) OnBytesRemoved(this, bytes);
}

std::uint8_t TIdBuffer::PeekByte(std::int32_t index) const {
  if (FSize == 0) EIdException::Toss(RSNoBytesInBuffer);
  if (index < 0 || index >= FSize) EIdException::Toss(RSIndexOutOfBounds);
  return Head()[index];
}

void TIdBuffer::CheckStartPos(std::int32_t startPos) const {
  if (startPos < 0 || startPos >= FSize) EIdException::Toss(RSBufferInvalidStartPos);
}

std::int32_t TIdBuffer::IndexOf(const TIdByteArray& bytes, std::int32_t startPos) const {
  if (FSize == 0) return -1;
  if (bytes.empty()) EIdException::Toss(RSBufferMissingTerminator);
  CheckStartPos(startPos);
  // glibc's memmem finds a single byte with memchr and longer patterns in linear time.
  const void* hit = ::memmem(Head() + startPos, static_cast<std::size_t>(FSize - startPos),
                             bytes.data(), bytes.size());
  return hit ? static_cast<std::int32_t>(static_cast<const std::uint8_t*>(hit) - Head()) : -1;
}

std::int32_t TIdBuffer::IndexOf(const IdString& text, std::int32_t startPos,
                                IIdTextEncoding* byteEncoding) const {
  return IndexOf(TextToBytes(text, byteEncoding ? byteEncoding : FByteEncoding), startPos);
}

std::int32_t TIdBuffer::IndexOf(std::uint8_t byte, std::int32_t startPos) const {
  if (FSize == 0) return -1;
  CheckStartPos(startPos);
  const void* hit =
      std::memchr(Head() + startPos, byte, static_cast<std::size_t>(FSize - startPos));
  return hit ? static_cast<std::int32_t>(static_cast<const std::uint8_t*>(hit) - Head()) : -1;
}

void TIdBuffer::SaveToStream(TIdStream& stream) {
  CompactHead(false);
  WriteBytesToStream(stream, FBytes, FSize, 0);
}

void TIdBuffer::CompactHead(bool canShrink) {
  if (FHeadIndex == 0) return;
  std::memmove(FBytes.data(), Head(), static_cast<std::size_t>(FSize));
  FHeadIndex = 0;
  if (canShrink && Capacity() - FSize > Spare()) SetStorageLength(FSize + Spare());
}

}  // namespace quolen
