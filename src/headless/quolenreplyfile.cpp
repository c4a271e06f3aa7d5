#include "headless/quolenreplyfile.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "protocols/IdGlobalProtocols.h"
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
  std::string bytes;
  struct stat info {};
  int error = 0;
  switch (ReadRegularFile(FPath, MaxBytes, bytes, info, error)) {
    case TRegularFileRead::Read:
      break;
    case TRegularFileRead::Failed:
      return fail(std::strerror(error));
    case TRegularFileRead::Directory:
      return fail(std::strerror(EISDIR));
    case TRegularFileRead::NotRegular:
      return fail("not a regular file");
    case TRegularFileRead::TooLarge:
      return fail("larger than " + std::to_string(MaxBytes >> 20) + " MiB");
  }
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
