// Helpers shared by the thread and scheduler tests: a locked log of steps and waiting on a
// condition with a generous upper bound instead of sleeping for a fixed time.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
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

}  // namespace quolen
