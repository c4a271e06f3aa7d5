// The floor for a thread-per-connection server on this machine: the same reply as
// tcp_server_bench, with nothing but a blocking accept loop and one detached thread per
// connection (recv until the empty line, one send, close). It uses none of the library; it
// shows what creating and ending a thread costs by itself. Compare with
//   bench/tcp_server_load.sh --ours "build/thread_per_connection_floor --port %PORT%"
// With --keep-alive 1 a connection stays open after its reply (each request gets one, without
// "Connection: close") until the peer closes it, so that its thread is held as long: the floor
// for bench/accept_rate.sh.
//
// Usage: thread_per_connection_floor --port N [--stack KiB] [--backlog N] [--keep-alive 1]
//   (127.0.0.1; stack 256 KiB and backlog 15 as the TCP server's, by default). Ends on SIGTERM.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char Reply[] =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 47\r\nConnection: close\r\n\r\n"
    "Quolen test load benchmark, fixed reply body.\r\n";
constexpr char KeepAliveReply[] =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 47\r\n\r\n"
    "Quolen test load benchmark, fixed reply body.\r\n";

bool GKeepAlive = false;

// Answers every request of the connection until the peer closes it (a head at a time; a head
// split across receives is found once it is whole).
void* ServeKeepAlive(void* argument) {
  const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(argument));
  char head[4096];
  std::size_t size = 0;
  for (;;) {
    if (size == sizeof head) size = 0;  // no head this long is sent here
    const ssize_t n = recv(fd, head + size, sizeof head - size, 0);
    if (n <= 0) break;
    size += static_cast<std::size_t>(n);
    while (const void* end = memmem(head, size, "\r\n\r\n", 4)) {
      send(fd, KeepAliveReply, sizeof KeepAliveReply - 1, MSG_NOSIGNAL);
      const std::size_t used = static_cast<std::size_t>(static_cast<const char*>(end) - head) + 4;
      memmove(head, head + used, size - used);
      size -= used;
    }
  }
  close(fd);
  return nullptr;
}

void* Serve(void* argument) {
  const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(argument));
  char head[4096];
  std::size_t size = 0;
  while (size < sizeof head) {
    const ssize_t n = recv(fd, head + size, sizeof head - size, 0);
    if (n <= 0) break;
    size += static_cast<std::size_t>(n);
    if (memmem(head, size, "\r\n\r\n", 4) != nullptr) {
      send(fd, Reply, sizeof Reply - 1, MSG_NOSIGNAL);
      break;
    }
  }
  close(fd);
  return nullptr;
}

}  // namespace

int main(int argc, char* argv[]) {
  long port = -1;
  long stackKiB = 256;
  long backlog = 15;
  for (int i = 1; i + 1 < argc; i += 2) {
    const long value = std::atol(argv[i + 1]);
    if (std::strcmp(argv[i], "--port") == 0)
      port = value;
    else if (std::strcmp(argv[i], "--stack") == 0)
      stackKiB = value;
    else if (std::strcmp(argv[i], "--backlog") == 0)
      backlog = value;
    else if (std::strcmp(argv[i], "--keep-alive") == 0)
      GKeepAlive = value != 0;
    else
      port = -1;
  }
  if (argc % 2 == 0 || port < 0 || port > 65535 || stackKiB < 64 || backlog < 1) {
    std::fprintf(stderr, "usage: %s --port N [--stack KiB] [--backlog N] [--keep-alive 1]\n",
                 argv[0]);
    return 2;
  }
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, static_cast<int>(backlog)) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("thread_per_connection_floor");
    return 1;
  }
  std::printf("listening on 127.0.0.1:%u\n", static_cast<unsigned>(ntohs(address.sin_port)));
  std::fflush(stdout);
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, static_cast<std::size_t>(stackKiB) * 1024);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  for (;;) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    pthread_t thread;
    if (pthread_create(&thread, &attributes, GKeepAlive ? &ServeKeepAlive : &Serve,
                       reinterpret_cast<void*>(static_cast<std::intptr_t>(fd))) != 0)
      close(fd);
  }
}
