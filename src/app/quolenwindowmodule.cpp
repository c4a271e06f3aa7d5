#include "app/quolenwindowmodule.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace quolen {

// Both from the build, which names and installs the module.
const char* const WindowModuleFile = QUOLEN_WINDOW_MODULE_FILE;
const char* const WindowModuleFolder = QUOLEN_WINDOW_MODULE_DIR;

namespace {

void SayCannotLoad(const std::string& program, const std::string& what, const std::string& why) {
  std::fprintf(stderr, "%s: cannot load the window module %s: %s\n", program.c_str(), what.c_str(),
               why.c_str());
}

}  // namespace

std::vector<std::string> WindowModulePaths(const std::string& programFile) {
  const std::filesystem::path folder = std::filesystem::path(programFile).parent_path();
  // Lexical is exact here: the program's path has its links resolved.
  return {(folder / WindowModuleFile).lexically_normal().string(),
          (folder / WindowModuleFolder / WindowModuleFile).lexically_normal().string()};
}

int RunWindowModule(const std::string& program, int argc, char** argv) {
  std::string self(4096, '\0');
  const ssize_t length = readlink("/proc/self/exe", self.data(), self.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= self.size()) {
    SayCannotLoad(
        program, "(the program's own file is unknown)",
        std::string("/proc/self/exe: ") + std::strerror(length < 0 ? errno : ENAMETOOLONG));
    return WindowModuleExitCode;
  }
  self.resize(static_cast<std::size_t>(length));
  const std::vector<std::string> paths = WindowModulePaths(self);
  std::string path = paths.back();
  for (const std::string& candidate : paths) {
    struct stat info;
    if (stat(candidate.c_str(), &info) == 0) {
      path = candidate;
      break;
    }
  }
  // Bound at once, so that a module that does not fit the program fails here, with the
  // loader's words, rather than at its first call. A path with a slash is never searched for.
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    // The loader's reason mostly starts with the path, which the message names already.
    const char* why = dlerror();
    std::string reason = why != nullptr ? why : "not loaded";
    if (reason.rfind(path + ": ", 0) == 0) reason.erase(0, path.size() + 2);
    SayCannotLoad(program, path, reason);
    return WindowModuleExitCode;
  }
  const auto entry = reinterpret_cast<TWindowEntry>(dlsym(module, WindowEntryName));
  if (entry == nullptr) {
    const char* why = dlerror();
    SayCannotLoad(program, path, why != nullptr ? why : "its entry is null");
    return WindowModuleExitCode;
  }
  // The module stays loaded to the process's end: its static objects and Qt's threads outlive
  // the entry's return.
  return entry(argc, argv);
}

}  // namespace quolen
