#include "headless/quolenstubfiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unordered_map>

namespace quolen {

namespace {

// A mapping file is read whole; a directory of mappings is text, never this large.
constexpr std::size_t kMaxMappingFileBytes = std::size_t{64} << 20;

class TFd {
 public:
  explicit TFd(int fd) : FFd(fd) {}
  ~TFd() {
    if (FFd >= 0) ::close(FFd);
  }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  int Get() const { return FFd; }
  int Release() {
    const int fd = FFd;
    FFd = -1;
    return fd;
  }
  void Reset(int fd) {
    if (FFd >= 0) ::close(FFd);
    FFd = fd;
  }

 private:
  int FFd;
};

bool EndsWithJson(const std::string& name) {
  return name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0;
}

// Every regular file below directory whose name ends in ".json" (lower case), as paths relative
// to it. Directories are entered only as themselves, never through a link, so a link cannot
// make the walk go round.
void CollectMappingFiles(const std::string& root, const std::string& relative,
                         std::vector<std::string>& files) {
  const std::string directory = relative.empty() ? root : root + "/" + relative;
  DIR* listing = ::opendir(directory.c_str());
  if (listing == nullptr)
    throw EStubLoad(directory + ": cannot read the directory: " + std::strerror(errno));
  std::vector<std::string> names;
  std::vector<std::string> directories;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    // The listing's own type saves a look at each entry where the file system gives one.
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat own{};
      if (::lstat((directory + "/" + name).c_str(), &own) != 0) continue;
      type = S_ISDIR(own.st_mode) ? DT_DIR : S_ISLNK(own.st_mode) ? DT_LNK : DT_REG;
    }
    if (type == DT_DIR)
      directories.push_back(name);
    else if ((type == DT_REG || type == DT_LNK) && EndsWithJson(name))
      names.push_back(name);
  }
  ::closedir(listing);
  // What is not a regular file (a link to a directory, a FIFO) is found when it is read.
  for (const std::string& name : names) files.push_back(relative.empty() ? name : relative + "/" + name);
  for (const std::string& name : directories)
    CollectMappingFiles(root, relative.empty() ? name : relative + "/" + name, files);
}

std::string IdOf(const TStubJson& json) {
  if (!json.is_object()) return std::string();
  std::string id;
  for (const auto& [key, value] : json.items())
    if ((key == "id" || key == "uuid") && value.is_string()) id = value.get<std::string>();
  return id;
}

std::string ReadFailure(TRegularFileRead read, int error, std::size_t maxBytes) {
  switch (read) {
    case TRegularFileRead::Failed:
      return error == EXDEV || error == ELOOP ? "it leads out of the files folder"
                                              : std::strerror(error);
    case TRegularFileRead::TooLarge:
      return "larger than " + std::to_string(maxBytes >> 20) + " MiB";
    case TRegularFileRead::Directory:
      return "a directory";
    default:
      return "not a regular file";
  }
}

// The open file's bytes when it is a regular file of at most maxBytes.
TRegularFileRead ReadOpened(int fd, std::size_t maxBytes, std::string& bytes, int& error) {
  bytes.clear();
  struct stat info{};
  if (::fstat(fd, &info) != 0) {
    error = errno;
    return TRegularFileRead::Failed;
  }
  if (S_ISDIR(info.st_mode)) return TRegularFileRead::Directory;
  if (!S_ISREG(info.st_mode)) return TRegularFileRead::NotRegular;
  if (static_cast<unsigned long long>(info.st_size) > maxBytes) return TRegularFileRead::TooLarge;
  // O_NONBLOCK, which kept a FIFO's open from waiting, changes nothing for a regular file.
  // Read at its size, and on to the end should it have grown meanwhile.
  bytes.resize(static_cast<std::size_t>(info.st_size) + 1);
  std::size_t done = 0;
  for (;;) {
    if (done == bytes.size()) bytes.resize(bytes.size() * 2);
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      if (done > maxBytes) {
        bytes.clear();
        return TRegularFileRead::TooLarge;
      }
    } else if (n == 0) {
      bytes.resize(done);
      return TRegularFileRead::Read;
    } else if (errno != EINTR) {
      error = errno;
      bytes.clear();
      return TRegularFileRead::Failed;
    }
  }
}

// Opens name below the directory dirFd with every part resolved beneath it; where the system
// lacks that, every part is opened in turn without following links at all.
int OpenBeneath(int dirFd, const std::string& name) {
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, dirFd, name.c_str(), &how, sizeof how);
  if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
  TFd current(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
  std::size_t at = 0;
  while (current.Get() >= 0) {
    const std::size_t slash = name.find('/', at);
    const std::string part = name.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    if (part == "..") {
      errno = EXDEV;
      return -1;
    }
    const bool last = slash == std::string::npos;
    if (!part.empty() && part != ".") {
      const int next = ::openat(current.Get(), part.c_str(),
                                (last ? O_RDONLY | O_NONBLOCK | O_NOCTTY : O_PATH | O_DIRECTORY) |
                                    O_NOFOLLOW | O_CLOEXEC);
      if (next < 0) return -1;
      current.Reset(next);
    }
    if (last) {
      return current.Release();
    }
    at = slash + 1;
  }
  return -1;
}

// A regular file read whole with one open, one look and its reads (a directory has no stubs:
// passed over; a FIFO is opened without waiting for a writer and passed over too).
TRegularFileRead ReadWhole(const std::string& path, std::size_t maxBytes, std::string& bytes,
                           int& error) {
  const TFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.Get() < 0) {
    error = errno;
    return TRegularFileRead::Failed;
  }
  return ReadOpened(fd.Get(), maxBytes, bytes, error);
}

}  // namespace

bool IsConfinedStubFileName(const std::string& name, std::string& why) {
  if (name.empty()) {
    why = "bodyFileName is empty";
    return false;
  }
  if (name.find('\0') != std::string::npos) {
    why = "bodyFileName holds a NUL byte";
    return false;
  }
  if (name.front() == '/') {
    why = "bodyFileName '" + name + "' must be relative to __files, not absolute";
    return false;
  }
  for (std::size_t at = 0;;) {
    const std::size_t slash = name.find('/', at);
    if (name.compare(at, slash == std::string::npos ? std::string::npos : slash - at, "..") == 0) {
      why = "bodyFileName '" + name + "' may not leave __files with ..";
      return false;
    }
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  return true;
}

bool StaysInsideStubFiles(const std::string& root, const std::string& name, std::string& why) {
  if (!IsConfinedStubFileName(name, why)) return false;
  // Resolved as a reply resolves it, so that what loads is what serves.
  const TFd rootFd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (rootFd.Get() < 0) return true;  // no files folder: a 500 when asked for
  const TFd fd(OpenBeneath(rootFd.Get(), name));
  if (fd.Get() >= 0 || (errno != EXDEV && errno != ELOOP)) return true;
  why = "bodyFileName '" + name +
        "' leads out of __files (a link in it must be relative and stay inside it)";
  return false;
}

TRegularFileRead ReadStubFile(const std::string& root, const std::string& name,
                              std::size_t maxBytes, std::string& bytes, int& error) {
  bytes.clear();
  error = 0;
  const TFd rootFd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (rootFd.Get() < 0) {
    error = errno;
    return TRegularFileRead::Failed;
  }
  const TFd fd(OpenBeneath(rootFd.Get(), name));
  if (fd.Get() < 0) {
    error = errno;
    return TRegularFileRead::Failed;
  }
  return ReadOpened(fd.Get(), maxBytes, bytes, error);
}

namespace {

// One file's mappings, or why it cannot be served.
struct TFileLoad {
  std::vector<TStubMappingPtr> Mappings;
  std::vector<std::string> Which;  // per mapping, how a message names it
  std::string Error;
};

TFileLoad LoadMappingFile(const std::string& path, const std::string& filesDirectory) {
  TFileLoad load;
  std::string text;
  int error = 0;
  const TRegularFileRead read = ReadWhole(path, kMaxMappingFileBytes, text, error);
  if (read == TRegularFileRead::Directory || read == TRegularFileRead::NotRegular) return load;
  if (read != TRegularFileRead::Read) {
    load.Error = path + ": " + ReadFailure(read, error, kMaxMappingFileBytes);
    return load;
  }
  TStubJson json;
  try {
    json = TStubJson::parse(text);
  } catch (const TStubJson::exception& e) {
    load.Error = path + ": not valid JSON: " +
                 (text.find_first_not_of(" \t\r\n") == std::string::npos
                      ? std::string("the file is empty")
                      : std::string(e.what()));
    return load;
  }
  std::vector<std::pair<std::string, const TStubJson*>> items;  // pointer and mapping
  if (json.is_array()) {
    load.Error = path + ": a list is no mapping file; write {\"mappings\": [...]}";
    return load;
  }
  if (json.is_object() && json.contains("mappings")) {
    for (const auto& [key, value] : json.items())
      if (key != "mappings") {
        load.Error = path + ": /" + key + ": unknown field " + key + " beside mappings";
        return load;
      }
    const TStubJson& list = json.at("mappings");
    if (!list.is_array()) {
      load.Error = path + ": /mappings: mappings wants a list";
      return load;
    }
    for (std::size_t i = 0; i < list.size(); ++i)
      items.emplace_back(StubPointer("/mappings", i), &list[i]);
  } else {
    items.emplace_back("", &json);
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& [pointer, item] = items[i];
    const std::string id = IdOf(*item);
    const std::string which =
        (pointer.empty() ? std::string("the mapping") : "mapping " + std::to_string(i)) +
        (id.empty() ? std::string() : " (id " + id + ")");
    TStubMappingPtr mapping;
    try {
      mapping = TStubMapping::Parse(*item, pointer);
    } catch (const EStubInvalid& e) {
      load.Error = path + ": " + which + ": " + e.what();
      return load;
    }
    std::string why;
    if (mapping->Response().BodyKind == TStubBodyKind::File &&
        !StaysInsideStubFiles(filesDirectory, mapping->Response().BodyFileName, why)) {
      load.Error = path + ": " + which + ": " + StubPointer(pointer, "response") +
                   "/bodyFileName: " + why;
      return load;
    }
    load.Mappings.push_back(std::move(mapping));
    load.Which.push_back(which);
  }
  return load;
}

}  // namespace

TStubFileSet LoadStubDirectory(const std::string& directory) {
  struct stat info{};
  if (::stat(directory.c_str(), &info) != 0)
    throw EStubLoad(directory + ": " + std::strerror(errno));
  if (!S_ISDIR(info.st_mode)) throw EStubLoad(directory + ": not a directory");
  TStubFileSet set;
  set.FilesDirectory = directory + "/__files";
  const std::string mappings = directory + "/mappings";
  if (::stat(mappings.c_str(), &info) != 0) {
    if (errno == ENOENT) return set;
    throw EStubLoad(mappings + ": " + std::strerror(errno));
  }
  if (!S_ISDIR(info.st_mode)) throw EStubLoad(mappings + ": not a directory");
  std::vector<std::string> files;
  CollectMappingFiles(mappings, "", files);
  // A fixed order, the same on every file system: the paths sorted byte for byte.
  std::sort(files.begin(), files.end());
  // Files are read and parsed on a few threads (a directory of a thousand takes milliseconds
  // either way, but start-up is what a test suite waits for); the result is taken in order.
  std::vector<TFileLoad> loads(files.size());
  const std::size_t workers = std::clamp<std::size_t>(
      std::min<std::size_t>(std::thread::hardware_concurrency(), files.size() / 64), 1, 8);
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i = next++; i < files.size(); i = next++)
      loads[i] = LoadMappingFile(mappings + "/" + files[i], set.FilesDirectory);
  };
  std::vector<std::thread> threads;
  for (std::size_t k = 1; k < workers; ++k) threads.emplace_back(work);
  work();
  for (std::thread& thread : threads) thread.join();
  std::unordered_map<std::string, std::string> taken;  // a given id and the file that has it
  for (std::size_t i = 0; i < files.size(); ++i) {
    TFileLoad& load = loads[i];
    if (!load.Error.empty()) throw EStubLoad(load.Error);
    const std::string path = mappings + "/" + files[i];
    for (std::size_t k = 0; k < load.Mappings.size(); ++k) {
      if (load.Mappings[k]->IdGiven()) {
        const auto [where, fresh] = taken.emplace(load.Mappings[k]->Id(), path);
        if (!fresh)
          throw EStubLoad(path + ": " + load.Which[k] + ": the id is taken by a mapping of " +
                          where->second);
      }
      set.Mappings.push_back(std::move(load.Mappings[k]));
    }
  }
  return set;
}

}  // namespace quolen
