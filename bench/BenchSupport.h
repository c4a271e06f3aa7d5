// Small helpers the benchmark programs share: reading their numeric options and the kernel's
// per-process figures.
#pragma once

#include <sys/types.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace quolen::bench {

// When argv[i] is the option name and a value follows, moves i to the value and reads it as a
// decimal number into value. Answers false for another option; sets ok false for a value that is
// no number or lies outside [low, high].
inline bool NumberOption(int argc, char* argv[], int& i, const char* name, long low, long high,
                         long& value, bool& ok) {
  if (std::strcmp(argv[i], name) != 0 || i + 1 >= argc) return false;
  char* end = nullptr;
  value = std::strtol(argv[++i], &end, 10);
  if (*end != '\0' || end == argv[i] || value < low || value > high) ok = false;
  return true;
}

// A number from /proc/PID/status ("VmRSS", "VmHWM", "Threads", ...); -1 when absent. The kernel's
// thread count there is exact at once, where a listing of /proc/PID/task can skip a live thread
// while another ends.
inline long ProcStatusField(pid_t pid, const char* field) {
  std::ifstream in(pid == 0 ? std::string("/proc/self/status")
                            : "/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::size_t length = std::strlen(field);
  while (std::getline(in, line)) {
    if (line.compare(0, length, field) == 0 && line.size() > length && line[length] == ':')
      return std::strtol(line.c_str() + length + 1, nullptr, 10);
  }
  return -1;
}

}  // namespace quolen::bench
