/*
 * Caches a file's text and serves it to concurrent requests. Current compares a fresh stat with
 * the stamp of the last load and calls Load only when they differ. Load fills the caller's
 * variables, and Current takes them over under the lock only on success, so the last good text
 * survives a failure.
 */
#include "app/quolenreplyfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "app/quolenlogic.h"
#include "protocols/IdText.h"

namespace quolen {

TReplyTextFile::TReplyTextFile(std::string path) : FPath(std::move(path)) {
  std::string reason;
  if (!Load(FText, FStamp, reason)) throw std::runtime_error(reason);
}

TReplyTextFile::TStamp TReplyTextFile::StampOf(const struct stat& info) {
  TStamp stamp;
  stamp.Device = info.st_dev;
  stamp.Inode = info.st_ino;
  stamp.Size = info.st_size;
  stamp.Modified = static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec;
  stamp.Changed = static_cast<long long>(info.st_ctim.tv_sec) * 1000000000LL + info.st_ctim.tv_nsec;
  return stamp;
}

bool TReplyTextFile::Load(IdString& text, TStamp& stamp, std::string& reason) const {
  const int fd = ::open(FPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    reason = "cannot read " + FPath + ": " + std::strerror(errno);
    return false;
  }
  struct stat info {};
  std::string bytes;
  bool ok = ::fstat(fd, &info) == 0;
  if (ok && S_ISDIR(info.st_mode)) {
    // Opening a directory for reading succeeds, so it is turned away here, with errno set by hand
    // for the message below.
    errno = EISDIR;
    ok = false;
  }
  char buffer[65536];
  while (ok) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      bytes.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      ok = false;
    }
  }
  // Built before close, which may overwrite errno.
  if (!ok) reason = "cannot read " + FPath + ": " + std::strerror(errno);
  ::close(fd);
  if (!ok) return false;
  stamp = StampOf(info);
  text = ToCrLfLineBreaks(FromUtf8(bytes));
  return true;
}

IdString TReplyTextFile::Current() {
  struct stat info {};
  const bool found = ::stat(FPath.c_str(), &info) == 0;
  std::lock_guard lock(FLock);
  // A failed load leaves the default stamp, whose Size of -1 no file has, so the next request
  // tries Load again.
  if (found && StampOf(info) == FStamp) return FText;
  IdString text;
  TStamp stamp;
  std::string reason;
  if (Load(text, stamp, reason)) {
    FText.swap(text);
    FStamp = stamp;
    if (FFailing && OnError) OnError(FPath + " can be read again; replying with its text");
    FFailing = false;
  } else {
    // Looked at again on every request; said once.
    FStamp = TStamp{};
    if (!FFailing && OnError) OnError(reason + "; replying with the last text read");
    FFailing = true;
  }
  return FText;
}

}  // namespace quolen
