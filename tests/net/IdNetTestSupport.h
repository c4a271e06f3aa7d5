// Helpers shared by the connection and server tests: raw loopback clients and listeners, reads
// bounded in time, and the process's thread and descriptor counts.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace quolen {

// A raw client connected to the loopback address of the family on port; -1 when refused. Made
// without the stack, so that the stack's side is tested against the system alone.
inline int ConnectLoopback(std::uint16_t port, bool ipv6 = false) {
  const int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int result;
  if (!ipv6) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    result = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = in6addr_loopback;
    result = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  if (result != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A raw socket listening on the any-address of the family at port (0: any free one); -1 when
// the port is taken. IPv6 sockets carry IPv6 only, as the server's do.
inline int RawListener(std::uint16_t port, bool ipv6 = false) {
  const int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int result;
  if (!ipv6) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    result = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } else {
    const int on = 1;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = in6addr_any;
    result = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  if (result != 0 || listen(fd, 16) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A raw IPv4 socket bound to 127.0.0.1 at port (0: any); -1 when the port is taken.
inline int RawBound(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Ports a test binds on purpose, chosen below the kernel's range for ports it hands out by itself:
// there no other program's connection, nor a connection of the same port lingering in TIME_WAIT
// after a burst of short ones, can take the port between the test's check and its bind. The
// n-th candidate of this process; callers try a few until one is free.
inline std::uint16_t PortBelowEphemeralRange(int n) {
  int low = 32768;
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  range >> low;
  const int first = 10000;
  const int span = low - 64 > first ? low - 64 - first : 0;
  if (span == 0) return 0;  // no room below the range: let the kernel choose
  const int start = static_cast<int>(getpid() * 7919 % span);
  return static_cast<std::uint16_t>(first + (start + n * 131) % span);
}

// A raw IPv4 listener on a port below the kernel's own range, for a test that frees the port
// and binds it again: there no other connection can take it meanwhile. -1 when none was free.
inline int RawListenerBelowEphemeralRange() {
  int fd = -1;
  for (int attempt = 0; attempt < 50 && fd < 0; ++attempt)
    fd = RawListener(PortBelowEphemeralRange(attempt));
  return fd;
}

// The port the socket is bound to, of either family.
inline std::uint16_t LocalPort(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return address.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port)
                                      : ntohs(reinterpret_cast<sockaddr_in6&>(address).sin6_port);
}

// Closes with a reset instead of an orderly end.
inline void ResetClose(int fd) {
  const linger hard{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  close(fd);
}

enum class TReadEnd { Eof, Error, Timeout };

// Reads until the peer ends the connection, an error, or the bound runs out; what arrived goes
// to received.
inline TReadEnd ReadToEnd(int fd, std::string& received,
                          std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return TReadEnd::Timeout;
    pollfd wait{fd, POLLIN, 0};
    const int ready = poll(&wait, 1, static_cast<int>(left.count()));
    if (ready == 0) return TReadEnd::Timeout;
    if (ready < 0) return TReadEnd::Error;
    char buffer[4096];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n == 0) return TReadEnd::Eof;
    if (n < 0) return TReadEnd::Error;
    received.append(buffer, static_cast<std::size_t>(n));
  }
}

// The next line (without its line feed) from fd within the bound, what was read beyond it
// kept in received; none when no whole line came.
inline std::optional<std::string> ReadLineFrom(int fd, std::string& received,
                                               std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const std::size_t end = received.find('\n');
    if (end != std::string::npos) {
      std::string line = received.substr(0, end);
      received.erase(0, end + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd wait{fd, POLLIN, 0};
    if (poll(&wait, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buffer[65536];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    received.append(buffer, static_cast<std::size_t>(n));
  }
}

inline void SendText(int fd, const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

// True while the thread of this process sleeps in the kernel (in a wait, receive or send that
// cannot finish yet).
inline bool SleepsInKernel(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

// True once the thread sleeps in the kernel (in the wait or receive it was sent into).
inline bool WaitUntilBlocked(pid_t tid) {
  for (int i = 0; i < 20000; ++i) {
    if (SleepsInKernel(tid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// The number of entries of a /proc directory, without "." and "..".
inline int CountDirectoryEntries(const char* path) {
  DIR* dir = opendir(path);
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") ++count;
  }
  closedir(dir);
  return count - (std::string(path) == "/proc/self/fd" ? 1 : 0);  // the directory's own
}

inline int ProcessDescriptorCount() { return CountDirectoryEntries("/proc/self/fd"); }

}  // namespace quolen
