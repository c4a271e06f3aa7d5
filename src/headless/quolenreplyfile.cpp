#include "headless/quolenreplyfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "protocols/IdText.h"

namespace quolen {

namespace {

// How old a file's change must be before its stamp is trusted to tell the next change. A file
// system keeps times at its own resolution (a clock tick on ext4 with coarse timestamps, two
// seconds on FAT): two writes within one such step leave the same times, and with the same size
// the same stamp. Until a read has begun more than this after the change, the file is read again
// for every request.
constexpr long long kStampResolutionNs = 2'000'000'000LL;

long long NanosecondsNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

TReplyTextFile::TReplyTextFile(std::string path, TLineBreaks lineBreaks)
    : FPath(std::move(path)), FLineBreaks(std::move(lineBreaks)) {
  std::string reason;
  if (!Load(FText, FStamp, FSettled, reason)) throw std::runtime_error(reason);
}

TReplyTextFile::TStamp TReplyTextFile::StampOf(const struct stat& info) const {
  TStamp stamp;
  stamp.Device = info.st_dev;
  stamp.Inode = info.st_ino;
  stamp.Size = info.st_size;
  stamp.Modified = static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec;
  stamp.Changed = static_cast<long long>(info.st_ctim.tv_sec) * 1000000000LL + info.st_ctim.tv_nsec;
  return stamp;
}

bool TReplyTextFile::Load(IdString& text, TStamp& stamp, bool& settled, std::string& reason) const {
  const long long begun = NanosecondsNow();
  const auto fail = [&](const std::string& why) {
    reason = "cannot read " + FPath + ": " + why;
    return false;
  };
  // Only a regular file is read: a FIFO would block the request that looks, a device such as
  // /dev/zero never ends. Looked at before the open, which alone could block or have effects.
  const auto unfit = [](const struct stat& info) -> const char* {
    if (S_ISDIR(info.st_mode)) return std::strerror(EISDIR);
    return S_ISREG(info.st_mode) ? nullptr : "not a regular file";
  };
  struct stat info {};
  if (::stat(FPath.c_str(), &info) != 0) return fail(std::strerror(errno));
  if (const char* why = unfit(info)) return fail(why);
  const int fd = ::open(FPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return fail(std::strerror(errno));
  std::string bytes;
  std::string why;
  if (::fstat(fd, &info) != 0) {
    why = std::strerror(errno);
  } else if (const char* unfitness = unfit(info)) {
    why = unfitness;  // replaced between the two looks
  } else if (static_cast<unsigned long long>(info.st_size) > MaxBytes) {
    why = "larger than " + std::to_string(MaxBytes >> 20) + " MiB";
  }
  char buffer[65536];
  while (why.empty()) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      bytes.append(buffer, static_cast<std::size_t>(n));
      // A file that grows while it is read is held to the same bound.
      if (bytes.size() > MaxBytes) why = "larger than " + std::to_string(MaxBytes >> 20) + " MiB";
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      why = std::strerror(errno);
    }
  }
  ::close(fd);
  if (!why.empty()) return fail(why);
  stamp = StampOf(info);
  settled = begun - stamp.Changed > kStampResolutionNs;
  text = FLineBreaks(FromUtf8(bytes));
  return true;
}

IdString TReplyTextFile::Current() {
  struct stat info {};
  const bool found = ::stat(FPath.c_str(), &info) == 0;
  std::lock_guard lock(FLock);
  if (found && FSettled && StampOf(info) == FStamp) return FText;
  // Changed, or changed so recently that its stamp would not show another change.
  IdString text;
  TStamp stamp;
  bool settled = false;
  std::string reason;
  if (Load(text, stamp, settled, reason)) {
    FText.swap(text);
    FStamp = stamp;
    FSettled = settled;
    if (FFailing && OnError) OnError(FPath + " can be read again; replying with its text");
    FFailing = false;
  } else {
    // Looked at again on every request; said once.
    FStamp = TStamp{};
    FSettled = false;
    if (!FFailing && OnError) OnError(reason + "; replying with the last text read");
    FFailing = true;
  }
  return FText;
}

}  // namespace quolen
