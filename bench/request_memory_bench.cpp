// Memory of the HTTP server per byte of request input: the real server (a TIdHTTPServer on
// 127.0.0.1, every setting at its default) runs in a child process, the parent sends over
// loopback and reads the child's VmRSS and VmHWM from /proc. A fresh child per run, so VmHWM is
// that run's peak. Figures are over the child's own resident memory after activation.
//
//   build/request_memory_bench heads [--connections N] [--lines L] [--line-bytes B]
//       N connections (20) each send a request line and L header lines (1024) of B bytes and CR
//       LF (16383: with its CR, the longest line the server takes) without the empty line that
//       ends the head. Once the
//       server has read everything (its sockets' receive queues are empty and its memory no
//       longer moves) the held memory is read; then each head is ended, the replies are read,
//       and the peak is read.
//   build/request_memory_bench form [--mib M] [--param TEXT] [--read-params] [--read-texts]
//       One POST of a form body of M MiB (64) made of "TEXT&" repeated (TEXT "a=1"). With
//       --read-params the handler reads every decoded parameter, with --read-texts it asks for
//       FormParams and UnparsedParams; the reply carries what it saw, which is checked.
//
// Prints one line of figures: input bytes, held (heads only) and peak memory above the start,
// and the ratios to the input.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "http/IdHTTPServer.h"
#include "protocols/IdText.h"
#include "protocols/IdURI.h"

using namespace quolen;

namespace {

[[noreturn]] void Fail(const char* what) {
  std::perror(what);
  std::exit(1);
}

struct TOptions {
  std::string Mode;
  int Connections = 20;
  int Lines = 1024;
  int LineBytes = 16383;
  long FormMiB = 64;
  std::string Param = "a=1";
  bool ReadParams = false;
  bool ReadTexts = false;
};

// ---- the server, in the child ----

[[noreturn]] void RunServer(const TOptions& options, int portPipe, int stopPipe) {
  auto server = MakeComponent<TIdHTTPServer>();
  TIdSocketHandle* binding = server->Bindings()->Add();
  binding->SetBinding(u"127.0.0.1", 0);
  server->OnCommandGet = [&options](TIdContext*, TIdHTTPRequestInfo* request,
                                    TIdHTTPResponseInfo* response) {
    std::string seen = "ok";
    if (options.ReadParams) {
      std::size_t units = 0;
      for (const IdString& param : request->Params()) units += param.size();
      seen = "params " + std::to_string(request->Params().size()) + " units " +
             std::to_string(units);
    }
    if (options.ReadTexts) {
      seen += " form " + std::to_string(request->FormParams().size()) + " unparsed " +
              std::to_string(request->UnparsedParams().size());
    }
    response->SetContentText(FromUtf8(seen));
  };
  server->SetActive(true);
  const std::uint16_t port = server->Bindings()->Items(0)->Port();
  if (write(portPipe, &port, sizeof port) != sizeof port) Fail("write");
  char c;
  while (read(stopPipe, &c, 1) < 0 && errno == EINTR) {
  }
  server->SetActive(false);
  std::exit(0);
}

// ---- the client and the measurements, in the parent ----

// Bytes waiting in the receive queues of the server's established connections on the port.
long ServerReceiveQueue(pid_t pid, std::uint16_t port) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/net/tcp");
  std::string line;
  std::getline(in, line);  // the heading
  long total = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    const std::size_t colon = local.find(':');
    if (colon == std::string::npos || state != "01") continue;
    if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) != port) continue;
    total += std::strtol(queues.c_str() + queues.find(':') + 1, nullptr, 16);
  }
  return total;
}

int Connect(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Fail("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) Fail("connect");
  return fd;
}

void SendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Fail("send");
    sent += static_cast<std::size_t>(n);
  }
}

// Everything until the server closes (bounded: 120 s).
std::string ReadReply(int fd) {
  std::string reply;
  char block[65536];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd wait{fd, POLLIN, 0};
    if (poll(&wait, 1, 1000) <= 0) continue;
    const ssize_t n = recv(fd, block, sizeof block, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reply.append(block, static_cast<std::size_t>(n));
  }
  return reply;
}

struct TServerProcess {
  pid_t Pid = -1;
  std::uint16_t Port = 0;
  int StopPipe = -1;
  long StartKiB = 0;

  explicit TServerProcess(const TOptions& options) {
    int portPipe[2];
    int stopPipe[2];
    if (pipe(portPipe) != 0 || pipe(stopPipe) != 0) Fail("pipe");
    Pid = fork();
    if (Pid < 0) Fail("fork");
    if (Pid == 0) {
      close(portPipe[0]);
      close(stopPipe[1]);
      RunServer(options, portPipe[1], stopPipe[0]);
    }
    close(portPipe[1]);
    close(stopPipe[0]);
    StopPipe = stopPipe[1];
    if (read(portPipe[0], &Port, sizeof Port) != sizeof Port) Fail("server start");
    close(portPipe[0]);
    StartKiB = bench::ProcStatusField(Pid, "VmRSS");
  }
  ~TServerProcess() {
    close(StopPipe);
    int status = 0;
    waitpid(Pid, &status, 0);
  }
  long RSS() const { return bench::ProcStatusField(Pid, "VmRSS") - StartKiB; }
  long Peak() const { return bench::ProcStatusField(Pid, "VmHWM") - StartKiB; }
};

void Print(const char* what, double inputBytes, long heldKiB, long peakKiB) {
  std::printf("%s: input %.1f MiB", what, inputBytes / 1048576.0);
  if (heldKiB >= 0)
    std::printf(", held %.1f MiB (x%.2f)", heldKiB / 1024.0, heldKiB * 1024.0 / inputBytes);
  std::printf(", peak %.1f MiB (x%.2f)\n", peakKiB / 1024.0, peakKiB * 1024.0 / inputBytes);
}

int RunHeads(const TOptions& options) {
  TServerProcess server(options);
  std::string head = "GET / HTTP/1.1\r\nHost: bench\r\n";
  for (int i = 0; i < options.Lines - 1; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "X-Line-%05d: ", i);
    std::string line = name;
    line.resize(static_cast<std::size_t>(options.LineBytes), 'v');
    head += line + "\r\n";
  }
  std::vector<int> clients;
  for (int i = 0; i < options.Connections; ++i) {
    clients.push_back(Connect(server.Port));
    SendAll(clients.back(), head);
  }
  // Read once the server has taken every byte and its memory has settled.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  long last = -1;
  for (;;) {
    const long held = server.RSS();
    if (ServerReceiveQueue(server.Pid, server.Port) == 0 && held == last) break;
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "the server did not settle\n");
      return 1;
    }
    last = held;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  const long held = server.RSS();
  for (int fd : clients) {
    SendAll(fd, "\r\n");
    const std::string reply = ReadReply(fd);
    if (reply.compare(0, 15, "HTTP/1.1 200 OK") != 0) {
      std::fprintf(stderr, "unexpected reply: %.60s\n", reply.c_str());
      return 1;
    }
    close(fd);
  }
  const double bytes = static_cast<double>(head.size()) * options.Connections;
  char what[96];
  std::snprintf(what, sizeof what, "%d heads of %d lines of %d bytes", options.Connections,
                options.Lines, options.LineBytes);
  Print(what, bytes, held, server.Peak());
  return 0;
}

int RunForm(const TOptions& options) {
  TServerProcess server(options);
  const std::string piece = options.Param + "&";
  const std::size_t count = static_cast<std::size_t>(options.FormMiB) * 1048576 / piece.size();
  std::string body;
  body.reserve(count * piece.size());
  for (std::size_t i = 0; i < count; ++i) body += piece;
  const std::string head =
      "POST /form HTTP/1.1\r\nHost: bench\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  const int fd = Connect(server.Port);
  SendAll(fd, head);
  SendAll(fd, body);
  const std::string reply = ReadReply(fd);
  close(fd);
  const std::size_t at = reply.find("\r\n\r\n");
  const std::string content = at == std::string::npos ? std::string() : reply.substr(at + 4);
  std::string expected = "ok";
  if (options.ReadParams) {
    // Each piece of the text between "&" is one parameter, decoded as the request decodes it.
    std::size_t entries = 0;
    std::size_t units = 0;
    IdString rest = FromUtf8(options.Param);
    for (;;) {
      const std::size_t amp = rest.find(u'&');
      IdString piece = rest.substr(0, amp);
      for (char16_t& c : piece) {
        if (c == u'+') c = u' ';
      }
      ++entries;
      units += TIdURI::URLDecode(piece).size();
      if (amp == IdString::npos) break;
      rest.erase(0, amp + 1);
    }
    expected = "params " + std::to_string(count * entries) + " units " +
               std::to_string(count * units);
  }
  if (options.ReadTexts) {
    expected += " form " + std::to_string(body.size()) + " unparsed " + std::to_string(body.size());
  }
  if (content != expected) {
    std::fprintf(stderr, "unexpected reply: %.200s\n", reply.c_str());
    return 1;
  }
  char what[128];
  std::snprintf(what, sizeof what, "form of %zu x \"%s&\"%s%s", count, options.Param.c_str(),
                options.ReadParams ? ", params read" : "",
                options.ReadTexts ? ", texts read" : "");
  Print(what, static_cast<double>(body.size()), -1, server.Peak());
  return 0;
}

int Usage() {
  std::fprintf(stderr,
               "usage: request_memory_bench heads [--connections N] [--lines L] "
               "[--line-bytes B]\n"
               "       request_memory_bench form [--mib M] [--param TEXT] [--read-params] "
               "[--read-texts]\n");
  return 2;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 2) return Usage();
  TOptions options;
  options.Mode = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--connections" && hasValue) {
      options.Connections = std::atoi(argv[++i]);
    } else if (arg == "--lines" && hasValue) {
      options.Lines = std::atoi(argv[++i]);
    } else if (arg == "--line-bytes" && hasValue) {
      options.LineBytes = std::atoi(argv[++i]);
    } else if (arg == "--mib" && hasValue) {
      options.FormMiB = std::atol(argv[++i]);
    } else if (arg == "--param" && hasValue) {
      options.Param = argv[++i];
    } else if (arg == "--read-params") {
      options.ReadParams = true;
    } else if (arg == "--read-texts") {
      options.ReadTexts = true;
    } else {
      return Usage();
    }
  }
  if (options.Connections < 1 || options.Lines < 1 || options.LineBytes < 16 ||
      options.FormMiB < 1 || options.Param.empty())
    return Usage();
  std::signal(SIGPIPE, SIG_IGN);
  if (options.Mode == "heads") return RunHeads(options);
  if (options.Mode == "form") return RunForm(options);
  return Usage();
}
