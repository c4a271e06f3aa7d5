// Byte arrays: ranges, host-order numbers in and out (indices 0-based; a length of -1 means
// up to the end).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace quolen {

// Protocol bytes; multi-byte numbers in them are in host order unless a caller says otherwise.
using TIdByteArray = std::vector<std::uint8_t>;

// Eight 16-bit words, the first being the first group of the written address.
using TIdIPv6Address = std::array<std::uint16_t, 8>;

// length - index (never below 0; 0 for a negative index), capped by length when it is 0 or more.
int ClampedLength(const TIdByteArray& bytes, int length = -1, int index = 0);
// Copies length bytes; neither array grows, so the caller sizes the destination first.
void CopyByteRange(const TIdByteArray& source, int sourceIndex, TIdByteArray& dest, int destIndex,
                   int length);
// Appends the clamped range of add to bytes; nothing happens when it is empty.
void AppendByteRange(TIdByteArray& bytes, const TIdByteArray& add, int index = 0, int length = -1);
void AppendOneByte(TIdByteArray& bytes, std::uint8_t value);
// A new array holding the clamped range.
TIdByteArray SubBytes(const TIdByteArray& bytes, int length = -1, int index = 0);

// Store a value at the index in host order without growing the array.
void PutUInt16(std::uint16_t value, TIdByteArray& bytes, int index);
void PutUInt32(std::uint32_t value, TIdByteArray& bytes, int index);
void PutInt64(std::int64_t value, TIdByteArray& bytes, int index);
void PutIPv6(const TIdIPv6Address& value, TIdByteArray& bytes, int index);
// Read a value at the index in host order.
std::uint16_t BytesToUInt16(const TIdByteArray& bytes, int index = 0);
std::uint32_t BytesToUInt32(const TIdByteArray& bytes, int index = 0);
std::int32_t BytesToInt32(const TIdByteArray& bytes, int index = 0);
std::int64_t BytesToInt64(const TIdByteArray& bytes, int index = 0);
TIdIPv6Address BytesToIPv6(const TIdByteArray& bytes, int index = 0);
// A new array holding one value in host order.
TIdByteArray ToBytes(std::uint8_t value);
TIdByteArray ToBytes(std::uint16_t value);
TIdByteArray ToBytes(std::int16_t value);
TIdByteArray ToBytes(std::uint32_t value);
TIdByteArray ToBytes(std::int32_t value);
TIdByteArray ToBytes(std::int64_t value);
TIdByteArray ToBytes(std::uint64_t value);

}  // namespace quolen
