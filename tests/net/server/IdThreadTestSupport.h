// Helpers shared by the thread and scheduler tests: a locked log of steps, waiting on a
// condition with a generous upper bound instead of sleeping for a fixed time, the process's
// threads as the kernel sees them, and a shortage of descriptors.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quolen {

// Checks the condition every millisecond until it holds or the bound runs out.
template <class TPredicate>
bool WaitUntil(TPredicate predicate, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Entries written by any thread, in the order they were made.
class TStepLog {
 public:
  void Add(const std::string& entry) {
    std::lock_guard<std::mutex> guard(FMutex);
    FEntries.push_back(entry);
    FChanged.notify_all();
  }
  std::vector<std::string> Entries() const {
    std::lock_guard<std::mutex> guard(FMutex);
    return FEntries;
  }
  std::size_t CountOf(const std::string& entry) const {
    std::lock_guard<std::mutex> guard(FMutex);
    return static_cast<std::size_t>(std::count(FEntries.begin(), FEntries.end(), entry));
  }
  // Waits until the entry has been made at least `times` times; false when the bound runs out.
  bool WaitFor(const std::string& entry, std::size_t times = 1,
               std::chrono::milliseconds bound = std::chrono::seconds(20)) const {
    std::unique_lock<std::mutex> guard(FMutex);
    return FChanged.wait_for(guard, bound, [&] {
      return static_cast<std::size_t>(std::count(FEntries.begin(), FEntries.end(), entry)) >= times;
    });
  }

 private:
  mutable std::mutex FMutex;
  mutable std::condition_variable FChanged;
  std::vector<std::string> FEntries;
};

// The number of the process's threads, as the kernel keeps it.
inline int KernelThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// The process's threads. A sanitizer's runtime starts a helper thread of its own along with the
// first thread the process makes; one thread made and joined before the first count lets that
// helper exist already, so that counts before and after a test compare like with like.
inline int ProcessThreadCount() {
  static const bool runtimeHelpersStarted = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)runtimeHelpersStarted;
  return KernelThreadCount();
}

// The ids of the process's threads, sorted. Reading /proc/self/task gives no snapshot: when a
// thread leaves the list during the read (one just ended, or joined a moment ago), the kernel
// skips a live thread after it. So the list is read again until the kernel's count was the same
// before and after the read and matches it. For tests in which no other thread makes threads
// meanwhile: one that came could then hide one that went.
inline std::vector<pid_t> ProcessTaskIds() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    const int countBefore = KernelThreadCount();
    std::vector<pid_t> ids;
    if (DIR* directory = opendir("/proc/self/task")) {
      while (const dirent* entry = readdir(directory))
        if (entry->d_name[0] != '.') ids.push_back(static_cast<pid_t>(std::stoi(entry->d_name)));
      closedir(directory);
    }
    const int countAfter = KernelThreadCount();
    if ((countBefore == countAfter && static_cast<int>(ids.size()) == countAfter) ||
        std::chrono::steady_clock::now() >= deadline) {
      std::sort(ids.begin(), ids.end());
      return ids;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Uses up every descriptor below a lowered limit, and gives them back.
class TDescriptorShortage {
 public:
  TDescriptorShortage() {
    getrlimit(RLIMIT_NOFILE, &FSaved);
    int highest = 0;
    for (int fd = 0; fd < 4096; ++fd)
      if (fcntl(fd, F_GETFD) != -1) highest = fd;
    rlimit lowered = FSaved;
    lowered.rlim_cur = static_cast<rlim_t>(highest + 8);
    setrlimit(RLIMIT_NOFILE, &lowered);
    for (;;) {
      const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      FFillers.push_back(fd);
    }
  }
  ~TDescriptorShortage() { End(); }
  void End() {
    for (int fd : FFillers) close(fd);
    FFillers.clear();
    setrlimit(RLIMIT_NOFILE, &FSaved);
  }
  bool Exhausted() const {
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) close(fd);
    return fd < 0 && errno == EMFILE;
  }

 private:
  rlimit FSaved{};
  std::vector<int> FFillers;
};

}  // namespace quolen
