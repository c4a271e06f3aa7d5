// The seekable byte streams the system reads from and writes to.
#pragma once

#include <cstdint>

#include "protocols/IdGlobal.h"

namespace quolen {

enum class TIdSeekOrigin { soBeginning, soCurrent, soEnd };

// An abstract seekable stream of bytes.
class TIdStream {
 public:
  virtual ~TIdStream() = default;
  // Reads up to count bytes; returns the number read (0 at the end).
  virtual std::int64_t Read(void* buffer, std::int64_t count) = 0;
  // Writes count bytes; returns the number written.
  virtual std::int64_t Write(const void* buffer, std::int64_t count) = 0;
  // Moves the position; returns the new position.
  virtual std::int64_t Seek(std::int64_t offset, TIdSeekOrigin origin) = 0;
  virtual void SetSize(std::int64_t size) = 0;

  std::int64_t Position() { return Seek(0, TIdSeekOrigin::soCurrent); }
  void SetPosition(std::int64_t position) { Seek(position, TIdSeekOrigin::soBeginning); }
  virtual std::int64_t Size();
};

// A stream over a growable block of memory.
class TIdMemoryStream : public TIdStream {
 public:
  TIdMemoryStream() = default;
  explicit TIdMemoryStream(TIdByteArray bytes) : FData(std::move(bytes)) {}
  std::int64_t Read(void* buffer, std::int64_t count) override;
  std::int64_t Write(const void* buffer, std::int64_t count) override;
  std::int64_t Seek(std::int64_t offset, TIdSeekOrigin origin) override;
  void SetSize(std::int64_t size) override;
  std::int64_t Size() override { return static_cast<std::int64_t>(FData.size()); }
  // The whole content, whatever the position.
  const TIdByteArray& Bytes() const { return FData; }

 private:
  TIdByteArray FData;
  std::int64_t FPosition = 0;
};

}  // namespace quolen
