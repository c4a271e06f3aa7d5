// Client for bench/accept_rate.sh: opens many TCP connections to a loopback port, sends nothing
// on them and holds them open until a line (or the end) arrives on standard input, then closes
// them all. Two ways of opening them:
//
// --pid PID (paced): the server starts one thread per accepted connection, so its thread count
//   tells how many it has accepted. At most --window connects are let ahead of its accepts, so
//   that the listen backlog never overflows and no SYN is dropped and retried: the time is the
//   server's. One line per --step accepted connections tells how long that step took with how
//   many already open. Only for a server without parked threads (a fresh one): a connection
//   served by a parked thread adds none, and would never count as accepted.
// without --pid (sequential): one blocking connect after another, as fast as they complete,
//   as a plain client's loop does (and the only way for a server without a thread per
//   connection). A connect that finds the server's accept queue full has its SYN dropped and
//   retried by the system after a second; the lines count the connects that took that long.
//
// Usage: accept_rate_client --port N [--count N] [--pid PID] [--window N] [--step N]
//                           [--timeout S] [--tid TID]
//   --count N    connections to open and hold (default 10000)
//   --window N   paced: connects allowed ahead of the server's accepts (default 64; keep it
//                below the backlog)
//   --step N     one line per N connections (default 1000)
//   --timeout S  give up after S seconds in all (default 120)
//   --tid TID    paced: also the CPU time that the server's thread TID (its listener) spent
//                per accepted connection in each step, from its schedstat
// Lines: "step FIRST-LAST open_before N ms M per_s R [stalled K] [listener_us U]", then
// "done N of M in S s, failed F, stalled K" (F: connects given up after 3 attempts) and
// "holding". Exit status 0 when all were opened
// (and, paced, accepted).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "BenchSupport.h"

namespace {

using TClock = std::chrono::steady_clock;

// A connect slower than this waited for a retransmitted SYN (the first comes after 1 s).
constexpr double StallMs = 500;
constexpr int MaxAttempts = 3;

double MillisecondsBetween(TClock::time_point a, TClock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// The Threads: line of /proc/PID/status (read through one descriptor kept open); -1 when the
// process is gone.
class TThreadCounter {
 public:
  explicit TThreadCounter(long pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/status";
    FFd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  }
  ~TThreadCounter() {
    if (FFd >= 0) close(FFd);
  }
  TThreadCounter(const TThreadCounter&) = delete;
  TThreadCounter& operator=(const TThreadCounter&) = delete;

  int Threads() {
    if (FFd < 0) return -1;
    char text[4096];
    const ssize_t n = pread(FFd, text, sizeof text - 1, 0);
    if (n <= 0) return -1;
    text[n] = '\0';
    const char* line = std::strstr(text, "\nThreads:");
    return line != nullptr ? std::atoi(line + 9) : -1;
  }

 private:
  int FFd = -1;
};

// The time a thread has run, in nanoseconds (the first field of its schedstat); -1 if unknown.
long long RunNanoseconds(long pid, long tid) {
  const std::string path =
      "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/schedstat";
  FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return -1;
  long long ns = -1;
  if (std::fscanf(file, "%lld", &ns) != 1) ns = -1;
  std::fclose(file);
  return ns;
}

// A non-blocking connect begun; the socket, or -1 with errno set.
int BeginConnect(const sockaddr_in& address) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
      errno != EINPROGRESS) {
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// Waits (at most timeoutMs) for a begun connect; 0 or the error.
int FinishConnect(int fd, int timeoutMs) {
  pollfd p{fd, POLLOUT, 0};
  int ready;
  do {
    ready = poll(&p, 1, timeoutMs);
  } while (ready < 0 && errno == EINTR);
  if (ready == 0) return ETIMEDOUT;
  if (ready < 0) return errno;
  int error = 0;
  socklen_t length = sizeof error;
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
  return error;
}

}  // namespace

int main(int argc, char* argv[]) {
  long port = 0;
  long count = 10000;
  long pid = 0;
  long window = 64;
  long step = 1000;
  long timeoutSeconds = 120;
  long tid = 0;
  bool ok = true;
  for (int i = 1; i < argc && ok; ++i) {
    if (!quolen::bench::NumberOption(argc, argv, i, "--port", 1, 65535, port, ok) &&
        !quolen::bench::NumberOption(argc, argv, i, "--count", 1, LONG_MAX, count, ok) &&
        !quolen::bench::NumberOption(argc, argv, i, "--pid", 0, LONG_MAX, pid, ok) &&
        !quolen::bench::NumberOption(argc, argv, i, "--window", 1, LONG_MAX, window, ok) &&
        !quolen::bench::NumberOption(argc, argv, i, "--step", 1, LONG_MAX, step, ok) &&
        !quolen::bench::NumberOption(argc, argv, i, "--timeout", 1, LONG_MAX, timeoutSeconds, ok) &&
        !quolen::bench::NumberOption(argc, argv, i, "--tid", 0, LONG_MAX, tid, ok))
      ok = false;
  }
  if (!ok || port == 0 || (tid > 0 && pid == 0)) {
    std::fprintf(stderr,
                 "usage: %s --port N [--count N] [--pid PID] [--window N] [--step N] "
                 "[--timeout S] [--tid TID]\n",
                 argv[0]);
    return 2;
  }
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < static_cast<rlim_t>(count) + 64) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur < static_cast<rlim_t>(count) + 16) {
    std::fprintf(stderr, "open-file limit %lu is too low for %ld connections\n",
                 static_cast<unsigned long>(limit.rlim_cur), count);
    return 1;
  }

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  TThreadCounter counter(pid);
  const int baseThreads = pid > 0 ? counter.Threads() : 0;
  if (pid > 0 && baseThreads < 0) {
    std::fprintf(stderr, "no process %ld\n", pid);
    return 1;
  }
  std::vector<int> sockets;
  sockets.reserve(static_cast<std::size_t>(count));
  long failed = 0;
  long stalled = 0;
  long stepStalled = 0;
  int lastError = 0;
  const auto start = TClock::now();
  const auto deadline = start + std::chrono::seconds(timeoutSeconds);
  auto stepStart = start;
  long long stepRun = tid > 0 ? RunNanoseconds(pid, tid) : -1;
  long stepFirst = 0;  // the count done when the step began
  // Ends a step once `done` connections are opened (sequential) or accepted (paced).
  auto report = [&](long done) {
    while (done - stepFirst >= step || (done == count && done > stepFirst)) {
      const long last = std::min(stepFirst + step, done);
      const auto now = TClock::now();
      const double ms = MillisecondsBetween(stepStart, now);
      std::printf("step %ld-%ld open_before %ld ms %.1f per_s %.0f", stepFirst + 1, last, stepFirst,
                  ms, (last - stepFirst) / (ms / 1000.0));
      if (pid == 0) std::printf(" stalled %ld", stepStalled);
      if (stepRun >= 0) {
        const long long run = RunNanoseconds(pid, tid);
        if (run >= 0)
          std::printf(" listener_us %.2f",
                      static_cast<double>(run - stepRun) / 1000.0 / (last - stepFirst));
        stepRun = run;
      }
      std::printf("\n");
      std::fflush(stdout);
      stepStart = now;
      stepFirst = last;
      stepStalled = 0;
    }
  };
  long accepted = 0;
  bool gone = false;
  for (long n = 0; n < count && TClock::now() < deadline && !gone; ++n) {
    if (pid > 0) {
      // Waits while the backlog would hold more than the window.
      for (;;) {
        const int threads = counter.Threads();
        if (threads < 0) {
          gone = true;
          break;
        }
        accepted = std::min<long>(threads - baseThreads, static_cast<long>(sockets.size()));
        report(accepted);
        if (static_cast<long>(sockets.size()) - accepted < window) break;
        if (TClock::now() > deadline) break;
      }
      if (gone) break;
    }
    int fd = -1;
    for (int attempt = 0; attempt < MaxAttempts && fd < 0; ++attempt) {
      const auto begun = TClock::now();
      fd = BeginConnect(address);
      if (fd < 0) {
        lastError = errno;
        continue;
      }
      const int error = FinishConnect(fd, 5000);
      if (error != 0) {
        close(fd);
        fd = -1;
        lastError = error;
        continue;
      }
      if (MillisecondsBetween(begun, TClock::now()) >= StallMs) {
        ++stalled;
        ++stepStalled;
      }
    }
    if (fd < 0) {
      ++failed;
      continue;
    }
    sockets.push_back(fd);
    if (pid == 0) report(static_cast<long>(sockets.size()));
  }
  if (pid > 0) {
    // The last ones: every connection accepted, one more server thread each.
    while (!gone && accepted < static_cast<long>(sockets.size()) && TClock::now() < deadline) {
      const int threads = counter.Threads();
      if (threads < 0) {
        gone = true;
        break;
      }
      accepted = std::min<long>(threads - baseThreads, static_cast<long>(sockets.size()));
      report(accepted);
    }
  }
  const long done = pid > 0 ? accepted : static_cast<long>(sockets.size());
  const double seconds = MillisecondsBetween(start, TClock::now()) / 1000.0;
  std::printf("done %ld of %ld in %.3f s, failed %ld, stalled %ld", done, count, seconds, failed,
              stalled);
  if (lastError != 0) std::printf(" (last error: %s)", std::strerror(lastError));
  if (gone) std::printf(" (the server has gone)");
  std::printf("\nholding\n");
  std::fflush(stdout);

  std::string line;
  std::getline(std::cin, line);
  for (int fd : sockets) close(fd);
  std::printf("closed %zu\n", sockets.size());
  return done == count ? 0 : 1;
}
