#include "protocols/IdStream.h"

#include <algorithm>
#include <cstring>

namespace quolen {

std::int64_t TIdStream::Size() {
  const std::int64_t saved = Position();
  const std::int64_t size = Seek(0, TIdSeekOrigin::soEnd);
  Seek(saved, TIdSeekOrigin::soBeginning);
  return size;
}

std::int64_t TIdMemoryStream::Read(void* buffer, std::int64_t count) {
  const std::int64_t n = std::max<std::int64_t>(0, std::min(count, Size() - FPosition));
  if (n > 0) {
    std::memcpy(buffer, FData.data() + FPosition, static_cast<std::size_t>(n));
    FPosition += n;
  }
  return n;
}

std::int64_t TIdMemoryStream::Write(const void* buffer, std::int64_t count) {
  if (count <= 0) return 0;
  const std::int64_t end = FPosition + count;
  if (end > Size()) FData.resize(static_cast<std::size_t>(end));
  std::memcpy(FData.data() + FPosition, buffer, static_cast<std::size_t>(count));
  FPosition = end;
  return count;
}

std::int64_t TIdMemoryStream::Seek(std::int64_t offset, TIdSeekOrigin origin) {
  std::int64_t base = 0;
  if (origin == TIdSeekOrigin::soCurrent) base = FPosition;
  if (origin == TIdSeekOrigin::soEnd) base = Size();
  // A memory stream may be positioned past its end; a write there fills the gap with zeros.
  FPosition = std::max<std::int64_t>(0, base + offset);
  return FPosition;
}

void TIdMemoryStream::SetSize(std::int64_t size) {
  FData.resize(static_cast<std::size_t>(std::max<std::int64_t>(0, size)));
  FPosition = std::min(FPosition, Size());
}

}  // namespace quolen
