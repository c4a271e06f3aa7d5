// Client for bench/idle_connections.sh: opens many idle TCP connections to a loopback port and
// holds them until a line (or the end) arrives on standard input, then closes them all.
//
// Usage: idle_connections_client --port N [--count N] [--pid PID] [--window N] [--request 1]
//   --count N   connections to open (default 5000)
//   --request 1 on each connection, one GET (HTTP/1.1, kept) and its whole reply before the
//               next connect: the connections held are then persistent ones between requests
//   --pid PID   the server's process: its thread count (one thread per accepted connection) paces
//               the connects so that at most --window of them wait in the listen backlog, and
//               tells when the server has accepted them all
//   --window N  connects allowed ahead of the server's accepts (default 10; the server's
//               backlog is 15)
// A connect that fails or takes longer than 5 s is retried, up to 5 times per connection; the
// number of retries and of connections given up is reported. Exit status 0 when all were opened.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int ConnectTimeoutMs = 5000;
constexpr int MaxAttempts = 6;  // the first try and five retries

// The Threads: line of /proc/PID/status; -1 when the process is gone.
int ThreadsOf(long pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  return -1;
}

// One connect within the time-out; the socket, or -1 with errno set.
int ConnectOnce(const sockaddr_in& address) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int error = 0;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    error = errno;
    if (error == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      const int ready = poll(&p, 1, ConnectTimeoutMs);
      socklen_t length = sizeof error;
      if (ready == 1) {
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
      } else {
        error = ready == 0 ? ETIMEDOUT : errno;
      }
    }
  }
  if (error != 0) {
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// One GET on the connection and its whole reply (by its Content-Length), within 5 s.
bool RequestOnce(int fd) {
  static const char kRequest[] = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) != sizeof kRequest - 1) return false;
  std::string reply;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    const std::size_t headEnd = reply.find("\r\n\r\n");
    if (headEnd != std::string::npos) {
      const std::size_t at = reply.find("Content-Length: ");
      const std::size_t length = at < headEnd ? std::strtoul(reply.c_str() + at + 16, nullptr, 10) : 0;
      if (reply.size() >= headEnd + 4 + length) return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char* argv[]) {
  long port = 0;
  long count = 5000;
  long pid = 0;
  long window = 10;
  long request = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const long value = std::atol(argv[i + 1]);
    if (std::strcmp(argv[i], "--port") == 0)
      port = value;
    else if (std::strcmp(argv[i], "--count") == 0)
      count = value;
    else if (std::strcmp(argv[i], "--pid") == 0)
      pid = value;
    else if (std::strcmp(argv[i], "--window") == 0)
      window = value;
    else if (std::strcmp(argv[i], "--request") == 0)
      request = value;
    else
      port = -1;
  }
  if (argc % 2 == 0 || port <= 0 || port > 65535 || count < 1 || window < 1) {
    std::fprintf(stderr, "usage: %s --port N [--count N] [--pid PID] [--window N] [--request 1]\n",
                 argv[0]);
    return 2;
  }
  // One descriptor per connection, and some to spare.
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < static_cast<rlim_t>(count) + 64) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  const int baseThreads = pid > 0 ? ThreadsOf(pid) : 0;
  std::vector<int> sockets;
  sockets.reserve(static_cast<std::size_t>(count));
  long retries = 0;
  long failed = 0;
  long unanswered = 0;
  int lastError = 0;
  const auto start = std::chrono::steady_clock::now();
  for (long n = 0; n < count; ++n) {
    if (pid > 0) {
      // Wait while the backlog would hold more than the window (bounded: 60 s in all).
      for (int waited = 0; waited < 60000; ++waited) {
        const int threads = ThreadsOf(pid);
        if (threads < 0) {
          std::fprintf(stderr, "the server has gone\n");
          return 1;
        }
        if (static_cast<long>(sockets.size()) - (threads - baseThreads) < window) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    int fd = -1;
    for (int attempt = 0; attempt < MaxAttempts && fd < 0; ++attempt) {
      if (attempt > 0) ++retries;
      fd = ConnectOnce(address);
      if (fd < 0) lastError = errno;
    }
    if (fd < 0) {
      ++failed;
      continue;
    }
    if (request != 0 && !RequestOnce(fd)) ++unanswered;
    sockets.push_back(fd);
  }
  const double connectSeconds = SecondsSince(start);
  std::printf("connected %zu of %ld in %.3f s (%.0f per second); connect retries %ld, given up %ld",
              sockets.size(), count, connectSeconds, sockets.size() / connectSeconds, retries,
              failed);
  if (failed > 0 || retries > 0) std::printf(" (last error: %s)", std::strerror(lastError));
  if (request != 0) std::printf("; requests unanswered %ld", unanswered);
  std::printf("\n");
  if (pid > 0) {
    // Every connection accepted: one more server thread each (bounded: 60 s).
    const int want = baseThreads + static_cast<int>(sockets.size());
    int threads = ThreadsOf(pid);
    for (int waited = 0; waited < 6000 && threads >= 0 && threads < want; ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      threads = ThreadsOf(pid);
    }
    std::printf("server threads %d (started with %d): %s after %.3f s\n", threads, baseThreads,
                threads >= want ? "all accepted" : "NOT all accepted", SecondsSince(start));
  }
  std::printf("holding\n");
  std::fflush(stdout);

  std::string line;
  std::getline(std::cin, line);
  for (int fd : sockets) close(fd);
  std::printf("closed %zu\n", sockets.size());
  return failed == 0 && unanswered == 0 ? 0 : 1;
}
