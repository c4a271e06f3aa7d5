#include "headless/quolenstubfiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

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
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(listing);
  for (const std::string& name : names) {
    const std::string path = directory + "/" + name;
    const std::string below = relative.empty() ? name : relative + "/" + name;
    struct stat own{};
    if (::lstat(path.c_str(), &own) != 0) continue;
    if (S_ISDIR(own.st_mode)) {
      CollectMappingFiles(root, below, files);
      continue;
    }
    struct stat target{};
    if (EndsWithJson(name) && ::stat(path.c_str(), &target) == 0 && S_ISREG(target.st_mode))
      files.push_back(below);
  }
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
  const std::string path = root + "/" + name;
  struct stat info{};
  if (::lstat(path.c_str(), &info) != 0) return true;  // not there yet: a 500 when asked for
  char rootReal[PATH_MAX];
  char fileReal[PATH_MAX];
  if (::realpath(root.c_str(), rootReal) == nullptr) return true;
  if (::realpath(path.c_str(), fileReal) == nullptr) {
    why = "bodyFileName '" + name + "' is a link that leads nowhere";
    return false;
  }
  const std::string inside = std::string(rootReal) + "/";
  if (std::string(fileReal).rfind(inside, 0) != 0) {
    why = "bodyFileName '" + name + "' leads out of __files (to " + fileReal + ")";
    return false;
  }
  return true;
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
  struct stat info{};
  if (::fstat(fd.Get(), &info) != 0) {
    error = errno;
    return TRegularFileRead::Failed;
  }
  if (S_ISDIR(info.st_mode)) return TRegularFileRead::Directory;
  if (!S_ISREG(info.st_mode)) return TRegularFileRead::NotRegular;
  if (static_cast<unsigned long long>(info.st_size) > maxBytes) return TRegularFileRead::TooLarge;
  const int flags = ::fcntl(fd.Get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK);
  char block[65536];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), block, sizeof block);
    if (n > 0) {
      bytes.append(block, static_cast<std::size_t>(n));
      if (bytes.size() > maxBytes) {
        bytes.clear();
        return TRegularFileRead::TooLarge;
      }
    } else if (n == 0) {
      return TRegularFileRead::Read;
    } else if (errno != EINTR) {
      error = errno;
      bytes.clear();
      return TRegularFileRead::Failed;
    }
  }
}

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
  std::vector<std::string> sources;  // per mapping, the file it came from
  for (const std::string& relative : files) {
    const std::string path = mappings + "/" + relative;
    std::string text;
    struct stat fileInfo{};
    int error = 0;
    const TRegularFileRead read = ReadRegularFile(path, kMaxMappingFileBytes, text, fileInfo, error);
    if (read != TRegularFileRead::Read)
      throw EStubLoad(path + ": " + ReadFailure(read, error, kMaxMappingFileBytes));
    TStubJson json;
    try {
      json = TStubJson::parse(text);
    } catch (const TStubJson::exception& e) {
      throw EStubLoad(path + ": not valid JSON: " +
                      (text.find_first_not_of(" \t\r\n") == std::string::npos
                           ? std::string("the file is empty")
                           : std::string(e.what())));
    }
    std::vector<std::pair<std::string, const TStubJson*>> items;  // pointer and mapping
    if (json.is_array())
      throw EStubLoad(path + ": a list is no mapping file; write {\"mappings\": [...]}");
    if (json.is_object() && json.contains("mappings")) {
      for (const auto& [key, value] : json.items())
        if (key != "mappings")
          throw EStubLoad(path + ": /" + key + ": unknown field " + key + " beside mappings");
      const TStubJson& list = json.at("mappings");
      if (!list.is_array()) throw EStubLoad(path + ": /mappings: mappings wants a list");
      for (std::size_t i = 0; i < list.size(); ++i)
        items.emplace_back(StubPointer("/mappings", i), &list[i]);
    } else {
      items.emplace_back("", &json);
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
      const auto& [pointer, item] = items[i];
      const std::string id = IdOf(*item);
      const std::string which = (items.size() > 1 || !pointer.empty() ? "mapping " + std::to_string(i)
                                                                      : std::string("the mapping")) +
                                (id.empty() ? std::string() : " (id " + id + ")");
      TStubMappingPtr mapping;
      try {
        mapping = TStubMapping::Parse(*item, pointer);
      } catch (const EStubInvalid& e) {
        throw EStubLoad(path + ": " + which + ": " + e.what());
      }
      std::string why;
      if (mapping->Response().BodyKind == TStubBodyKind::File &&
          !StaysInsideStubFiles(set.FilesDirectory, mapping->Response().BodyFileName, why))
        throw EStubLoad(path + ": " + which + ": " + StubPointer(pointer, "response") +
                        "/bodyFileName: " + why);
      for (std::size_t k = 0; k < set.Mappings.size(); ++k)
        if (mapping->IdGiven() && set.Mappings[k]->Id() == mapping->Id())
          throw EStubLoad(path + ": " + which + ": the id is taken by a mapping of " + sources[k]);
      set.Mappings.push_back(std::move(mapping));
      sources.push_back(path);
    }
  }
  return set;
}

}  // namespace quolen
