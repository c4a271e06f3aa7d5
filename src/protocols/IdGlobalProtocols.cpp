#include "protocols/IdGlobalProtocols.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "protocols/IdDateTime.h"

namespace quolen {

namespace {

bool EndsWith(const IdString& text, const IdString& part) {
  return text.size() >= part.size() &&
         text.compare(text.size() - part.size(), part.size(), part) == 0;
}

}  // namespace

TDateTime UnixTimeToLocalDateTime(std::time_t time) {
  std::tm local{};
  if (localtime_r(&time, &local) == nullptr) return 0;
  // tm_year counts from 1900 and tm_mon from 0, hence the two corrections.
  const std::int64_t days =
      DayNumberOfDate(local.tm_year + std::int64_t{1900}, static_cast<unsigned>(local.tm_mon + 1),
                      static_cast<unsigned>(local.tm_mday));
  // The double divisor keeps the fraction: 18:00:00 is 64800 seconds and gives 0.75, where integer
  // division would give 0.
  const double dayFraction = (local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec) / 86400.0;
  return ComposeDateTime(static_cast<double>(days), dayFraction);
}

TDateTime FileModifiedTime(const IdString& fileName) {
  struct stat info {};
  if (::stat(Utf16ToUtf8(fileName).c_str(), &info) != 0) return 0;
  return UnixTimeToLocalDateTime(info.st_mtime);
}

std::int64_t FileSizeOf(const IdString& fileName) {
  if (EndsWith(fileName, u":") || EndsWith(fileName, u":\\")) return -1;
  struct stat info {};
  if (::stat(Utf16ToUtf8(fileName).c_str(), &info) != 0 || S_ISDIR(info.st_mode)) return -1;
  return info.st_size;
}

TRegularFileRead ReadRegularFile(const std::string& path, std::size_t maxBytes,
                                 std::string& bytes, struct stat& info, int& error) {
  bytes.clear();
  error = 0;
  const auto kind = [](const struct stat& status) {
    return S_ISREG(status.st_mode)   ? TRegularFileRead::Read
           : S_ISDIR(status.st_mode) ? TRegularFileRead::Directory
                                     : TRegularFileRead::NotRegular;
  };
  if (::stat(path.c_str(), &info) != 0) {
    error = errno;
    return TRegularFileRead::Failed;
  }
  if (kind(info) != TRegularFileRead::Read) return kind(info);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    error = errno;
    return TRegularFileRead::Failed;
  }
  TRegularFileRead result = TRegularFileRead::Read;
  if (::fstat(fd, &info) != 0) {
    error = errno;
    result = TRegularFileRead::Failed;
  } else if (kind(info) != TRegularFileRead::Read) {
    result = kind(info);
  } else if (static_cast<unsigned long long>(info.st_size) > maxBytes) {
    result = TRegularFileRead::TooLarge;
  }
  char block[65536];
  while (result == TRegularFileRead::Read) {
    const ssize_t n = ::read(fd, block, sizeof block);
    if (n > 0) {
      bytes.append(block, static_cast<std::size_t>(n));
      if (bytes.size() > maxBytes) result = TRegularFileRead::TooLarge;
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      error = errno;
      result = TRegularFileRead::Failed;
    }
  }
  ::close(fd);
  if (result != TRegularFileRead::Read) bytes.clear();
  return result;
}

}  // namespace quolen
