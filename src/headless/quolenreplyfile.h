// The headless mode's counterpart of editing the text box: the reply text kept in a file, read
// again whenever the file changes on disk, so the next request gets the new text.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

#include "errors/IdExceptionCore.h"

namespace quolen {

class TReplyTextFile {
 public:
  // The largest file taken: a reply text is copied for every request, and a name such as
  // /dev/zero must not fill the memory.
  static constexpr std::size_t MaxBytes = 8u << 20;

  // The rule that writes a text's line breaks as the reply sends them.
  using TLineBreaks = std::function<IdString(const IdString&)>;

  // Reads the file at once; raises std::runtime_error with the reason when it cannot (also for
  // anything but a regular file, or one larger than MaxBytes).
  TReplyTextFile(std::string path, TLineBreaks lineBreaks);
  virtual ~TReplyTextFile() = default;

  // The text of the file as last read (UTF-8, line breaks as the rule writes them). Looks at the file first
  // (one stat) and reads it again when it changed; a file that cannot be read keeps the last good
  // text and is reported once through OnError, until it can be read again. Safe from any thread.
  IdString Current();

  const std::string& Path() const { return FPath; }

  // What went wrong, as a line for stderr. Called under the object's lock.
  std::function<void(const std::string&)> OnError;

 protected:
  struct TStamp {
    bool operator==(const TStamp&) const = default;
    dev_t Device = 0;
    ino_t Inode = 0;
    off_t Size = -1;
    long long Modified = -1;  // nanoseconds since 1970
    long long Changed = -1;
  };
  // The stamp of a file's status, its times at the resolution the file system gives.
  virtual TStamp StampOf(const struct stat& info) const;

 private:
  // Reads the file; false with the reason when it cannot. settled: whether the read began so
  // long after the file's last change that a later change must show in its stamp.
  bool Load(IdString& text, TStamp& stamp, bool& settled, std::string& reason) const;

  const std::string FPath;
  const TLineBreaks FLineBreaks;
  std::mutex FLock;
  TStamp FStamp;
  bool FSettled = false;
  IdString FText;
  bool FFailing = false;
};

}  // namespace quolen
