// Puts the process in a fixed time zone for the life of the object, so that tests of local time
// pass on any machine.
#pragma once

#include <time.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace quolen {

// Sets TZ (best given as a POSIX rule, so no zone files are needed) and restores the previous
// value afterwards.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) FOld = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (FOld) {
      ::setenv("TZ", FOld->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> FOld;
};

}  // namespace quolen
