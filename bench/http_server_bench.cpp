// Headless HTTP load-test server: the HTTP server exactly as the program's window sets it up
// (the port, no bindings of its own, so that it listens on the IPv4 and IPv6 any-address, every
// other setting at its default) with an OnCommandGet handler that answers with a fixed text, as
// the window answers with its text box: by default the text the window starts with.
// bench/http_load.sh drives it.
//
// Usage: http_server_bench [--port N] [--backlog N] [--body-wait MS] [--text-file FILE]
//   --port N          the server's DefaultPort (default 8080)
//   --backlog N       the listen backlog (ListenQueue); default the server's own, 15
//   --body-wait MS    the wait for a body without a length (BodyWaitTime); default the
//                     server's own, 1 ms as the window has it; 0 turns the check off, as the
//                     headless mode does
//   --text-file FILE  another reply text, read as UTF-8 and used as it stands (line breaks
//                     included)
// Prints "listening on ADDRESS:PORT ..." once it accepts connections, then runs until SIGINT or
// SIGTERM, deactivates the server (which ends every open connection) and exits with 0.
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <string>

#include "BenchSupport.h"
#include "app/quolenlogic.h"  // InitialReplyLine; free of the GUI library
#include "http/IdHTTPServer.h"
#include "protocols/IdText.h"

namespace {

using namespace quolen;

int Usage(const char* program) {
  std::fprintf(stderr, "usage: %s [--port N] [--backlog N] [--body-wait MS] [--text-file FILE]\n",
               program);
  return 2;
}

}  // namespace

int main(int argc, char* argv[]) {
  long port = 8080;
  long backlog = 0;  // 0: the server's default
  long bodyWait = -1;  // -1: the server's default
  const char* textFile = nullptr;
  bool ok = true;
  for (int i = 1; i < argc && ok; ++i) {
    if (bench::NumberOption(argc, argv, i, "--port", 0, 65535, port, ok) ||
        bench::NumberOption(argc, argv, i, "--backlog", 1, 65535, backlog, ok) ||
        bench::NumberOption(argc, argv, i, "--body-wait", 0, 60000, bodyWait, ok)) {
      continue;
    }
    if (std::strcmp(argv[i], "--text-file") == 0 && i + 1 < argc) {
      textFile = argv[++i];
    } else {
      ok = false;
    }
  }
  if (!ok) return Usage(argv[0]);
  IdString replyText = IdString(InitialReplyLine) + u"\r\n";
  if (textFile != nullptr) {
    std::ifstream in(textFile, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "http_server_bench: cannot read %s\n", textFile);
      return 1;
    }
    replyText =
        FromUtf8(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
  }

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

  try {
    auto server = MakeComponent<TIdHTTPServer>();
    server->SetName(u"IdHTTPServer1");
    if (backlog > 0) server->SetListenQueue(static_cast<int>(backlog));
    if (bodyWait >= 0) server->SetBodyWaitTime(static_cast<std::int32_t>(bodyWait));
    server->OnCommandGet = [&replyText](TIdContext*, TIdHTTPRequestInfo*,
                                        TIdHTTPResponseInfo* response) {
      response->SetContentText(replyText);
    };
    // As the start button does: the port, then Active.
    server->SetDefaultPort(static_cast<std::uint16_t>(port));
    server->SetActive(true);
    std::string where;
    for (int i = 0; i < server->Bindings()->Count(); ++i) {
      const TIdSocketHandle* binding = server->Bindings()->Items(i);
      const bool v6 = binding->IPVersion() == Id_IPv6;
      std::string ip = ToUtf8(binding->IP());
      if (ip.empty()) ip = v6 ? "::" : "0.0.0.0";  // the any-address
      if (!where.empty()) where += " ";
      where += (v6 ? "[" + ip + "]" : ip) + ":" + std::to_string(binding->Port());
    }
    std::printf("listening on %s\n", where.c_str());
    std::fflush(stdout);

    int signal = 0;
    sigwait(&stopSignals, &signal);
    server->SetActive(false);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "http_server_bench: %s\n", error.what());
    return 1;
  }
  return 0;
}
