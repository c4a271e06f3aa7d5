#include "protocols/IdStream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <initializer_list>
#include <string>

#include "protocols/IdCharsets.h"
#include "protocols/IdNumbers.h"
#include "protocols/IdTextEncoding.h"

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

namespace {

// The system's English description of an error number; it is plain ASCII, so widening each byte
// gives the text, and it does not change with the user's locale.
IdString SystemErrorText(int error) {
  const char* text = strerrordesc_np(error);
  const std::string narrow = text ? text : "Unknown error " + std::to_string(error);
  return IdString(narrow.begin(), narrow.end());
}

[[noreturn]] void RaiseOpenError(const IdString& fileName, int error) {
  EFOpenError::Toss(FormatInvariant(SFOpenErrorEx, fileName, SystemErrorText(error)));
}

}  // namespace

TIdFileStream::TIdFileStream(const IdString& fileName, TIdFileMode mode) : FFileName(fileName) {
  int flags = O_CLOEXEC;
  switch (mode) {
    case TIdFileMode::fmCreate:
      flags |= O_RDWR | O_CREAT | O_TRUNC;
      break;
    case TIdFileMode::fmOpenRead:
      flags |= O_RDONLY;
      break;
    case TIdFileMode::fmOpenReadWrite:
      flags |= O_RDWR;
      break;
  }
  const std::string path = Utf16ToUtf8(fileName);
  do {
    FHandle = ::open(path.c_str(), flags, 0666);
  } while (FHandle < 0 && errno == EINTR);
  if (FHandle < 0) RaiseOpenError(fileName, errno);
  // Linux opens a directory for reading; a stream over one could only fail later, so refuse it
  // here as a file that cannot be opened.
  struct stat info {};
  if (::fstat(FHandle, &info) == 0 && S_ISDIR(info.st_mode)) {
    ::close(FHandle);
    FHandle = -1;
    RaiseOpenError(fileName, EISDIR);
  }
}

TIdFileStream::~TIdFileStream() {
  if (FHandle >= 0) ::close(FHandle);
}

std::int64_t TIdFileStream::Read(void* buffer, std::int64_t count) {
  auto* out = static_cast<char*>(buffer);
  std::int64_t done = 0;
  // A single read may return less than asked (very large counts); loop to the count or the end.
  while (done < count) {
    const auto chunk = static_cast<std::size_t>(std::min<std::int64_t>(count - done, SSIZE_MAX));
    const ssize_t n = ::read(FHandle, out + done, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      EReadError::Toss(FormatInvariant(SReadErrorEx, SystemErrorText(errno)));
    }
    if (n == 0) break;
    done += n;
  }
  return done;
}

std::int64_t TIdFileStream::Write(const void* buffer, std::int64_t count) {
  const auto* in = static_cast<const char*>(buffer);
  std::int64_t done = 0;
  // A partial write is followed by another, which reports the cause (a full disk) as an error.
  while (done < count) {
    const auto chunk = static_cast<std::size_t>(std::min<std::int64_t>(count - done, SSIZE_MAX));
    const ssize_t n = ::write(FHandle, in + done, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      EWriteError::Toss(FormatInvariant(SWriteErrorEx, SystemErrorText(errno)));
    }
    done += n;
  }
  return done;
}

std::int64_t TIdFileStream::Seek(std::int64_t offset, TIdSeekOrigin origin) {
  int whence = SEEK_SET;
  if (origin == TIdSeekOrigin::soCurrent) whence = SEEK_CUR;
  if (origin == TIdSeekOrigin::soEnd) whence = SEEK_END;
  const off_t position = ::lseek(FHandle, offset, whence);
  if (position < 0) EStreamError::Toss(FormatInvariant(SSeekErrorEx, SystemErrorText(errno)));
  return position;
}

void TIdFileStream::SetSize(std::int64_t size) {
  const std::int64_t position = Position();
  int result;
  do {
    result = ::ftruncate(FHandle, std::max<std::int64_t>(0, size));
  } while (result < 0 && errno == EINTR);
  if (result < 0) EStreamError::Toss(FormatInvariant(SSetSizeErrorEx, SystemErrorText(errno)));
  // As for a memory stream, a position past the new end moves back to it.
  if (position > Size()) SetPosition(Size());
}

std::int64_t TIdFileStream::Size() {
  struct stat info {};
  if (::fstat(FHandle, &info) < 0) {
    EStreamError::Toss(FormatInvariant(SSeekErrorEx, SystemErrorText(errno)));
  }
  return info.st_size;
}

TIdReadFileExclusiveStream::TIdReadFileExclusiveStream(const IdString& fileName)
    : TIdFileStream(fileName, TIdFileMode::fmOpenRead) {
  // The lock belongs to this open file description, so it lasts exactly as long as the stream
  // and does not clash with other descriptors of the same process that only read.
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;  // the whole file, however it grows
  int result;
  do {
    result = ::fcntl(Handle(), F_OFD_SETLK, &lock);
  } while (result < 0 && errno == EINTR);
  // The base destructor closes the file when this raises.
  if (result < 0) RaiseOpenError(fileName, errno);
}

std::int64_t StreamRemainingLength(TIdStream& stream, std::int64_t requested) {
  const std::int64_t available = std::max<std::int64_t>(0, stream.Size() - stream.Position());
  return (requested >= 0 && requested < available) ? requested : available;
}

std::int64_t TIdStreamHelperVCL::ReadBytes(TIdStream& stream, TIdByteArray& bytes,
                                           std::int64_t offset, std::int64_t count) {
  // Capping at what remains keeps the array from growing by bytes that could never be read.
  const std::int64_t wanted = StreamRemainingLength(stream, count);
  if (wanted <= 0) return 0;
  if (static_cast<std::int64_t>(bytes.size()) < offset + wanted) {
    bytes.resize(static_cast<std::size_t>(offset + wanted));
  }
  return stream.Read(bytes.data() + offset, wanted);
}

std::int64_t TIdStreamHelperVCL::Write(TIdStream& stream, const TIdByteArray& bytes,
                                       std::int64_t offset, std::int64_t count) {
  const std::int64_t available =
      std::max<std::int64_t>(0, static_cast<std::int64_t>(bytes.size()) - offset);
  const std::int64_t n = (count >= 0 && count < available) ? count : available;
  if (n <= 0) return 0;
  return stream.Write(bytes.data() + offset, n);
}

std::int64_t TIdStreamHelperVCL::Seek(TIdStream& stream, std::int64_t offset,
                                      TIdSeekOrigin origin) {
  return stream.Seek(offset, origin);
}

std::int64_t ReadBytesFromStream(TIdStream& stream, TIdByteArray& bytes, std::int64_t index,
                                 std::int64_t count) {
  return TIdStreamHelperVCL::ReadBytes(stream, bytes, index, count);
}

void WriteBytesToStream(TIdStream& stream, const TIdByteArray& bytes, std::int64_t size,
                        std::int64_t index) {
  TIdStreamHelperVCL::Write(stream, bytes, index, size);
}

// Text through streams

namespace {

// The encodings count bytes in int; a longer text would be cut or misread, so it is refused
// before anything is read.
void CheckTextByteCount(std::int64_t count) {
  if (count > INT_MAX) {
    EReadError::Toss(FormatInvariant(
        SReadErrorEx, u"Text of " + IntToText(count) + u" bytes is longer than one decoding takes"));
  }
}

}  // namespace

IdString ReadTextFromStream(TIdStream& stream, std::int64_t size, IIdTextEncoding* enc) {
  const std::int64_t count = StreamRemainingLength(stream, size);
  CheckTextByteCount(count);
  TIdByteArray bytes(static_cast<std::size_t>(count));
  const std::int64_t read = count > 0 ? stream.Read(bytes.data(), count) : 0;
  return BytesToText(bytes, 0, static_cast<int>(read), enc);
}

IdString ReadCharsetTextFromStream(TIdStream& stream, const IdString& charset) {
  const std::unique_ptr<IIdTextEncoding> enc = EncodingForCharset(charset);
  return ReadTextFromStream(stream, -1, enc.get());
}

TIdPackedText ReadPackedCharsetTextFromStream(TIdStream& stream, const IdString& charset) {
  const std::unique_ptr<IIdTextEncoding> enc = EncodingForCharset(charset);
  const std::int64_t position = stream.Position();
  const std::int64_t available = StreamRemainingLength(stream, -1);
  CheckTextByteCount(available);
  TIdByteArray copy;
  const std::uint8_t* bytes = nullptr;
  std::int64_t count = 0;
  if (auto* memory = dynamic_cast<TIdMemoryStream*>(&stream)) {
    bytes = memory->Bytes().data() + position;
    count = available;
    stream.SetPosition(position + available);
  } else {
    copy.resize(static_cast<std::size_t>(available));
    count = available > 0 ? std::max<std::int64_t>(0, stream.Read(copy.data(), available)) : 0;
    bytes = copy.data();
  }
  std::string units;
  if (enc->GetNarrowString(bytes, static_cast<int>(count), units))
    return TIdPackedText::FromUnits(std::move(units));
  return TIdPackedText::FromText(enc->GetString(bytes, static_cast<int>(count)));
}

void WriteTextToStream(TIdStream& stream, const IdString& text, int length, IIdTextEncoding* enc,
                       int start) {
  const TIdByteArray bytes = TextToBytes(text, length, start, enc);
  if (!bytes.empty()) stream.Write(bytes.data(), static_cast<std::int64_t>(bytes.size()));
}

}  // namespace quolen
