/*
 * Copies ranges between byte arrays and moves fixed-size numbers in and out of them. The range
 * functions that build or extend an array first pass their arguments through ClampedLength, so a
 * range beyond the end shrinks instead of failing. CopyByteRange and the numeric Put and BytesTo
 * functions check no bounds: the caller must size the arrays beforehand. Numbers are copied as
 * they lie in memory, so their byte order is that of the machine.
 */
#include "protocols/IdBytes.h"

#include <algorithm>
#include <cstring>

#include "errors/IdException.h"
#include "errors/IdResourceStrings.h"

namespace quolen {

// Byte arrays

int ClampedLength(const TIdByteArray& bytes, int length, int index) {
  if (index < 0) return 0;
  // Signed 64-bit arithmetic lets an index past the end go below zero and be clamped. With 10
  // bytes and index 4, length 3 gives 3 and -1 gives 6; index 12 gives 0.
  const std::int64_t available =
      std::max<std::int64_t>(0, static_cast<std::int64_t>(bytes.size()) - index);
  if (length >= 0 && length < available) return length;
  return static_cast<int>(available);
}

void CopyByteRange(const TIdByteArray& source, int sourceIndex, TIdByteArray& dest, int destIndex,
                   int length) {
  if (length <= 0) return;
  // memmove: source and destination may be the same array.
  std::memmove(dest.data() + destIndex, source.data() + sourceIndex,
               static_cast<std::size_t>(length));
}

void AppendByteRange(TIdByteArray& bytes, const TIdByteArray& add, int index, int length) {
  const int count = ClampedLength(add, length, index);
  // This also catches a negative index or one past the end, before it is used to form an iterator.
  if (count == 0) return;
  if (&bytes == &add) {
    // Inserting a range of the array into itself would read from moved storage.
    const TIdByteArray copy(add.begin() + index, add.begin() + index + count);
    bytes.insert(bytes.end(), copy.begin(), copy.end());
    return;
  }
  bytes.insert(bytes.end(), add.begin() + index, add.begin() + index + count);
}

void AppendOneByte(TIdByteArray& bytes, std::uint8_t value) { bytes.push_back(value); }

// Length comes before index here, the reverse of AppendByteRange; swapped arguments would still
// compile.
TIdByteArray SubBytes(const TIdByteArray& bytes, int length, int index) {
  const int count = ClampedLength(bytes, length, index);
  if (count == 0) return {};
  return TIdByteArray(bytes.begin() + index, bytes.begin() + index + count);
}

namespace {

// Needs index + sizeof value to be within the array. memcpy is used because the index need not be
// aligned for T.
template <class T>
void PutValue(const T& value, TIdByteArray& bytes, int index) {
  std::memcpy(bytes.data() + index, &value, sizeof value);
}

template <class T>
T ReadValue(const TIdByteArray& bytes, int index) {
  T value;
  std::memcpy(&value, bytes.data() + index, sizeof value);
  return value;
}

template <class T>
TIdByteArray ValueToBytes(T value) {
  // The parentheses matter: braces would make a one-element array holding the size.
  TIdByteArray bytes(sizeof value);
  std::memcpy(bytes.data(), &value, sizeof value);
  return bytes;
}

}  // namespace

void PutUInt16(std::uint16_t value, TIdByteArray& bytes, int index) {
  PutValue(value, bytes, index);
}
void PutUInt32(std::uint32_t value, TIdByteArray& bytes, int index) {
  PutValue(value, bytes, index);
}
void PutInt64(std::int64_t value, TIdByteArray& bytes, int index) { PutValue(value, bytes, index); }
// Writes 16 bytes, with each word in host order, so on a little-endian machine this is not the
// network form of the address.
void PutIPv6(const TIdIPv6Address& value, TIdByteArray& bytes, int index) {
  PutValue(value, bytes, index);
}

std::uint16_t BytesToUInt16(const TIdByteArray& bytes, int index) {
  return ReadValue<std::uint16_t>(bytes, index);
}
std::uint32_t BytesToUInt32(const TIdByteArray& bytes, int index) {
  return ReadValue<std::uint32_t>(bytes, index);
}
// The bits are taken over unchanged, so four 0xFF bytes read as -1.
std::int32_t BytesToInt32(const TIdByteArray& bytes, int index) {
  return ReadValue<std::int32_t>(bytes, index);
}
std::int64_t BytesToInt64(const TIdByteArray& bytes, int index) {
  return ReadValue<std::int64_t>(bytes, index);
}
TIdIPv6Address BytesToIPv6(const TIdByteArray& bytes, int index) {
  return ReadValue<TIdIPv6Address>(bytes, index);
}

// The argument's type picks the overload and so the array's length: a std::uint16_t gives 2 bytes,
// a plain int literal 4. Cast first when a protocol field has a fixed width.
TIdByteArray ToBytes(std::uint8_t value) { return ValueToBytes(value); }
TIdByteArray ToBytes(std::uint16_t value) { return ValueToBytes(value); }
TIdByteArray ToBytes(std::int16_t value) { return ValueToBytes(value); }
TIdByteArray ToBytes(std::uint32_t value) { return ValueToBytes(value); }
TIdByteArray ToBytes(std::int32_t value) { return ValueToBytes(value); }
TIdByteArray ToBytes(std::int64_t value) { return ValueToBytes(value); }
TIdByteArray ToBytes(std::uint64_t value) { return ValueToBytes(value); }

std::string ToUtf8(const IdString& text) { return Utf16ToUtf8(text); }

}  // namespace quolen
