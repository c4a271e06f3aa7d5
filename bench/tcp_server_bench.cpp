// Headless load-test server: the TCP server with a connection hook that reads one request head
// (request line and headers, up to the empty line), writes one fixed reply in a single write and
// disconnects, so each connection carries one request as the program does. bench/tcp_server_load.sh
// and bench/idle_connections.sh drive it.
//
// Usage: tcp_server_bench [--port N] [--any] [--backlog N]
//   --port N     port to listen on; 0 (the default) takes any free one
//   --any        listen on the IPv4 any-address instead of 127.0.0.1
//   --backlog N  the listen backlog (ListenQueue); default the server's own, 15
// Prints "listening on ADDRESS:PORT" once it accepts connections, then runs until SIGINT or
// SIGTERM, deactivates the server (which ends every open connection) and exits with 0.
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "BenchSupport.h"
#include "net/server/IdCustomTCPServer.h"
#include "protocols/IdGlobal.h"

namespace {

using namespace quolen;

// The same bytes nginx returns in the load benchmark: status line, three headers, a 47-byte body.
constexpr char ReplyHead[] =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: text/plain\r\n"
    "Content-Length: 47\r\n"
    "Connection: close\r\n"
    "\r\n";
constexpr char ReplyBody[] = "Quolen test load benchmark, fixed reply body.\r\n";
static_assert(sizeof ReplyBody - 1 == 47, "the body must be 47 bytes, as Content-Length says");

int Usage(const char* program) {
  std::fprintf(stderr, "usage: %s [--port N] [--any] [--backlog N]\n", program);
  return 2;
}

}  // namespace

int main(int argc, char* argv[]) {
  long port = 0;
  long backlog = 0;  // 0: the server's default
  bool any = false;
  bool ok = true;
  for (int i = 1; i < argc && ok; ++i) {
    if (bench::NumberOption(argc, argv, i, "--port", 0, 65535, port, ok) ||
        bench::NumberOption(argc, argv, i, "--backlog", 1, 65535, backlog, ok)) {
      continue;
    }
    if (std::strcmp(argv[i], "--any") == 0) {
      any = true;
    } else {
      ok = false;
    }
  }
  if (!ok) return Usage(argv[0]);

  // Blocked before any thread exists, so that every thread inherits the mask and only the
  // sigwait below takes the signals. A shell starts background jobs with SIGINT ignored; the
  // default disposition makes sure that sigwait still gets it.
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  const std::string replyText = std::string(ReplyHead) + ReplyBody;
  const TIdByteArray reply(replyText.begin(), replyText.end());
  try {
    auto server = MakeComponent<TIdCustomTCPServer>();
    server->SetName(u"Bench");
    if (backlog > 0) server->SetListenQueue(static_cast<int>(backlog));
    server->OnExecute = [&reply](TIdContext* context) {
      TIdTCPConnection* connection = context->Connection();
      TIdIOHandler* io = connection->IOHandler();
      while (!io->ReadLn().empty()) {
      }
      io->Write(reply);
      // Without notifying the peer, as the HTTP server ends a connection; the run step then
      // finds the connection closed and the thread ends.
      connection->Disconnect(false);
    };
    TIdSocketHandle* binding = server->Bindings()->Add();
    binding->SetIP(any ? u"0.0.0.0" : u"127.0.0.1");
    binding->SetPort(static_cast<std::uint16_t>(port));
    server->SetActive(true);
    std::printf("listening on %s:%u\n", Utf16ToUtf8(binding->IP()).c_str(),
                static_cast<unsigned>(binding->Port()));
    std::fflush(stdout);

    int signal = 0;
    sigwait(&stopSignals, &signal);
    server->SetActive(false);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "tcp_server_bench: %s\n", error.what());
    return 1;
  }
  return 0;
}
