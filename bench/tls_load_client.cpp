// TLS load client for bench/tls_load.sh: OpenSSL's client side on loopback, a new connection
// per request (GET, the whole reply read until the server's end), from several threads at
// once; either full handshakes every time or sessions resumed from the thread's previous
// connection. Or it opens connections, finishes their handshakes and holds them idle.
//
// Usage: tls_load_client --port N [--requests N] [--concurrency C] [--resume] [--tls12]
//        tls_load_client --port N --idle N [--plain]
// Load mode prints "requests R failures F resumed S seconds T". Idle mode prints "ready" once
// every handshake is done (with --plain: every connection made, no TLS), then holds the
// connections until its standard input ends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

int Connect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

SSL_CTX* ClientContext(bool tls12) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, tls12 ? TLS1_2_VERSION : TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx, tls12 ? TLS1_2_VERSION : TLS1_3_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  return ctx;
}

// One request on a new connection; whether a whole 200 reply came back. The session to resume
// next time is kept in `session`.
bool OneRequest(SSL_CTX* ctx, int port, bool resume, SSL_SESSION*& session, bool& resumed) {
  const int fd = Connect(port);
  if (fd < 0) return false;
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (resume && session != nullptr) SSL_set_session(ssl, session);
  bool ok = false;
  if (SSL_connect(ssl) == 1) {
    resumed = SSL_session_reused(ssl) == 1;
    static const char request[] = "GET / HTTP/1.0\r\n\r\n";
    std::size_t written = 0;
    std::string reply;
    if (SSL_write_ex(ssl, request, sizeof request - 1, &written) == 1) {
      char buffer[4096];
      std::size_t got = 0;
      while (SSL_read_ex(ssl, buffer, sizeof buffer, &got) == 1) reply.append(buffer, got);
      ok = reply.rfind("HTTP/1.1 200", 0) == 0;
    }
    if (resume) {
      if (session != nullptr) SSL_SESSION_free(session);
      session = SSL_get1_session(ssl);
    }
    SSL_shutdown(ssl);
  }
  ERR_clear_error();
  SSL_free(ssl);
  close(fd);
  return ok;
}

int Usage() {
  std::fprintf(stderr,
               "usage: tls_load_client --port N [--requests N] [--concurrency C] [--resume] "
               "[--tls12]\n       tls_load_client --port N --idle N [--plain]\n");
  return 2;
}

}  // namespace

int main(int argc, char* argv[]) {
  int port = 0;
  long requests = 1000;
  int concurrency = 4;
  int idle = 0;
  bool resume = false;
  bool tls12 = false;
  bool plain = false;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    const bool hasValue = i + 1 < argc;
    if (option == "--port" && hasValue) {
      port = std::atoi(argv[++i]);
    } else if (option == "--requests" && hasValue) {
      requests = std::atol(argv[++i]);
    } else if (option == "--concurrency" && hasValue) {
      concurrency = std::atoi(argv[++i]);
    } else if (option == "--idle" && hasValue) {
      idle = std::atoi(argv[++i]);
    } else if (option == "--resume") {
      resume = true;
    } else if (option == "--tls12") {
      tls12 = true;
    } else if (option == "--plain") {
      plain = true;
    } else {
      return Usage();
    }
  }
  if (port <= 0 || requests <= 0 || concurrency <= 0 || idle < 0) return Usage();
  SSL_CTX* ctx = ClientContext(tls12);

  if (idle > 0) {
    std::vector<std::pair<int, SSL*>> held;
    for (int i = 0; i < idle; ++i) {
      const int fd = Connect(port);
      if (plain && fd >= 0) {
        held.emplace_back(fd, nullptr);
        continue;
      }
      SSL* ssl = fd >= 0 ? SSL_new(ctx) : nullptr;
      if (ssl != nullptr) SSL_set_fd(ssl, fd);
      if (ssl == nullptr || SSL_connect(ssl) != 1) {
        std::fprintf(stderr, "idle connection %d failed\n", i);
        return 1;
      }
      held.emplace_back(fd, ssl);
    }
    std::printf("ready\n");
    std::fflush(stdout);
    char ignored[64];
    while (read(0, ignored, sizeof ignored) > 0) {
    }
    for (auto& [fd, ssl] : held) {
      SSL_free(ssl);
      close(fd);
    }
    return 0;
  }

  std::atomic<long> next{0};
  std::atomic<long> failures{0};
  std::atomic<long> resumedCount{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < concurrency; ++t) {
    threads.emplace_back([&] {
      SSL_SESSION* session = nullptr;
      while (next.fetch_add(1) < requests) {
        bool resumed = false;
        if (!OneRequest(ctx, port, resume, session, resumed)) ++failures;
        if (resumed) ++resumedCount;
      }
      if (session != nullptr) SSL_SESSION_free(session);
    });
  }
  for (std::thread& t : threads) t.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("requests %ld failures %ld resumed %ld seconds %.3f\n", requests, failures.load(),
              resumedCount.load(), seconds);
  SSL_CTX_free(ctx);
  return failures.load() == 0 ? 0 : 1;
}
