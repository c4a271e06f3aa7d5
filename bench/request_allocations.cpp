// Heap allocations per request of the HTTP server as the window sets it up: every operator new
// of the whole process (listener, thread objects, connection, request loop, reply) is counted
// while a client in the same process, which allocates nothing itself, makes requests one after
// the other, a new connection for each, as ab does. Run it before and after a change.
//
// Usage: request_allocations [--requests N] [--body-wait MS]
//   --requests N    requests counted, after 300 not counted (default 5000)
//   --body-wait MS  the server's BodyWaitTime (default the server's own, 1 ms; 0: off)
// Prints allocations and bytes asked for per request.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "app/quolenlogic.h"  // InitialReplyLine; free of the GUI library
#include "BenchSupport.h"
#include "http/IdHTTPServer.h"

namespace {

std::atomic<long long> GAllocations{0};
std::atomic<long long> GBytes{0};

void* Allocate(std::size_t size, std::size_t alignment = 0) {
  GAllocations.fetch_add(1, std::memory_order_relaxed);
  GBytes.fetch_add(static_cast<long long>(size), std::memory_order_relaxed);
  if (size == 0) size = 1;
  void* p = nullptr;
  if (alignment > alignof(std::max_align_t)) {
    if (posix_memalign(&p, alignment, size) != 0) p = nullptr;
  } else {
    p = std::malloc(size);
  }
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, std::align_val_t a) {
  return Allocate(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a) {
  return Allocate(size, static_cast<std::size_t>(a));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

using namespace quolen;

// One request as ab sends it, read to the server's close; false on any failure.
bool OneRequest(std::uint16_t port) {
  static const char kRequest[] =
      "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\nUser-Agent: ApacheBench/2.3\r\nAccept: */*\r\n\r\n";
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) ==
                static_cast<ssize_t>(sizeof kRequest - 1);
  char buffer[4096];
  long got = 0;
  for (ssize_t n; ok && (n = recv(fd, buffer, sizeof buffer, 0)) != 0;) {
    if (n < 0) ok = false;
    got += n;
  }
  close(fd);
  return ok && got > 0;
}

int Usage(const char* program) {
  std::fprintf(stderr, "usage: %s [--requests N] [--body-wait MS]\n", program);
  return 2;
}

}  // namespace

int main(int argc, char* argv[]) {
  long requests = 5000;
  long bodyWait = -1;
  bool ok = true;
  for (int i = 1; i < argc && ok; ++i) {
    if (!bench::NumberOption(argc, argv, i, "--requests", 1, LONG_MAX, requests, ok) &&
        !bench::NumberOption(argc, argv, i, "--body-wait", 0, LONG_MAX, bodyWait, ok)) {
      ok = false;
    }
  }
  if (!ok) return Usage(argv[0]);
  const IdString replyText = IdString(InitialReplyLine) + u"\r\n";
  auto server = MakeComponent<TIdHTTPServer>();
  server->SetName(u"IdHTTPServer1");
  if (bodyWait >= 0) server->SetBodyWaitTime(static_cast<std::int32_t>(bodyWait));
  server->OnCommandGet = [&replyText](TIdContext*, TIdHTTPRequestInfo*,
                                      TIdHTTPResponseInfo* response) {
    response->SetContentText(replyText);
  };
  server->SetDefaultPort(0);
  server->SetActive(true);
  std::uint16_t port = 0;
  for (int i = 0; i < server->Bindings()->Count(); ++i)
    if (server->Bindings()->Items(i)->IPVersion() == Id_IPv4)
      port = server->Bindings()->Items(i)->Port();

  const auto quiet = [&server] {
    // The last connection's thread may still be ending when its client has read everything.
    while (server->Contexts()->Count() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  for (int i = 0; i < 300; ++i) {
    if (!OneRequest(port)) {
      std::fprintf(stderr, "request_allocations: a warm-up request failed\n");
      return 1;
    }
  }
  quiet();
  const long long allocations0 = GAllocations.load();
  const long long bytes0 = GBytes.load();
  for (long i = 0; i < requests; ++i) {
    if (!OneRequest(port)) {
      std::fprintf(stderr, "request_allocations: request %ld failed\n", i);
      return 1;
    }
  }
  quiet();
  const double allocations = static_cast<double>(GAllocations.load() - allocations0) / requests;
  const double bytes = static_cast<double>(GBytes.load() - bytes0) / requests;
  server->SetActive(false);
  std::printf("%ld requests: %.2f allocations and %.0f bytes asked for per request\n", requests,
              allocations, bytes);
  return 0;
}
