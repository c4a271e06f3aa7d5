// The seekable byte streams the system reads from and writes to.
#pragma once

#include <cstdint>
#include <utility>

#include "protocols/IdBytes.h"
#include "protocols/IdPackedText.h"
#include "errors/IdExceptionCore.h"

namespace quolen {

class IIdTextEncoding;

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

// How a file stream opens its file.
enum class TIdFileMode {
  fmCreate,        // create or truncate, for reading and writing
  fmOpenRead,      // an existing file, read only
  fmOpenReadWrite  // an existing file, kept as it is, for reading and writing
};

// A stream over an open file; raises EFOpenError when the file cannot be opened.
class TIdFileStream : public TIdStream {
 public:
  TIdFileStream(const IdString& fileName, TIdFileMode mode);
  ~TIdFileStream() override;
  TIdFileStream(const TIdFileStream&) = delete;
  TIdFileStream& operator=(const TIdFileStream&) = delete;

  std::int64_t Read(void* buffer, std::int64_t count) override;
  std::int64_t Write(const void* buffer, std::int64_t count) override;
  std::int64_t Seek(std::int64_t offset, TIdSeekOrigin origin) override;
  void SetSize(std::int64_t size) override;
  std::int64_t Size() override;

  const IdString& FileName() const { return FFileName; }
  // The operating system's descriptor, for calls such as sendfile.
  int Handle() const { return FHandle; }

 private:
  IdString FFileName;
  int FHandle = -1;
};

// A file opened for reading that denies other writers while it is open. Linux has only advisory
// locks, so this takes a shared (read) open-file-description lock over the whole file: writers
// that lock the file (fcntl write locks, of either kind) are refused until this stream is freed;
// writers that take no lock are not stopped. Other readers are not hindered. A file that is
// already write-locked fails to open, as a file already open for writing does where sharing
// modes are enforced.
class TIdReadFileExclusiveStream : public TIdFileStream {
 public:
  explicit TIdReadFileExclusiveStream(const IdString& fileName);
};

// The bytes left from the position to the end (never below 0), capped by requested when that is
// 0 or more.
std::int64_t StreamRemainingLength(TIdStream& stream, std::int64_t requested);

// Byte-array transfers to and from a stream.
class TIdStreamHelperVCL {
 public:
  // Reads up to count bytes (-1: the rest of the stream; never more than remains) into bytes at
  // offset, first growing bytes to offset + that count when it is shorter (it is never shrunk).
  // Returns the number of bytes read; 0 without reading when there is nothing to read.
  static std::int64_t ReadBytes(TIdStream& stream, TIdByteArray& bytes, std::int64_t offset,
                                std::int64_t count = -1);
  // Writes the clamped range of bytes from offset (count -1: to the end); returns the number
  // written, 0 for an empty array or range.
  static std::int64_t Write(TIdStream& stream, const TIdByteArray& bytes, std::int64_t offset,
                            std::int64_t count = -1);
  // Moves the position; returns the new position.
  static std::int64_t Seek(TIdStream& stream, std::int64_t offset, TIdSeekOrigin origin);
};

// ReadBytes at index; returns the count read.
std::int64_t ReadBytesFromStream(TIdStream& stream, TIdByteArray& bytes, std::int64_t index,
                                 std::int64_t count);
// Writes the clamped range of size bytes (-1: all) from index.
void WriteBytesToStream(TIdStream& stream, const TIdByteArray& bytes, std::int64_t size = -1,
                        std::int64_t index = 0);

// Text through streams

// Reads size bytes (-1: the rest; never past the end) and decodes exactly the bytes read.
IdString ReadTextFromStream(TIdStream& stream, std::int64_t size = -1,
                            IIdTextEncoding* enc = nullptr);
// The rest of the stream decoded with the encoding of the charset name.
IdString ReadCharsetTextFromStream(TIdStream& stream, const IdString& charset);
// The same text, packed (one byte a character where the encoding allows it); the bytes of a
// memory stream are decoded where they lie, so a large body is never held a second time as
// bytes, nor at all as wide text unless it needs it.
TIdPackedText ReadPackedCharsetTextFromStream(TIdStream& stream, const IdString& charset);
// Encodes the clamped piece of text and writes all its bytes; nothing for an empty piece.
void WriteTextToStream(TIdStream& stream, const IdString& text, int length = -1,
                       IIdTextEncoding* enc = nullptr, int start = 1);

}  // namespace quolen
