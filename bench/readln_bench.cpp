// Reads typical HTTP request heads (a request line, 10 header lines and the empty line) through
// ReadLn and Capture from a loopback socket, as the request loop does, and reports lines per
// second and the socket system calls per request.
//
//   build/readln_bench [streamed-heads [ping-pong-heads]]     (defaults 100000 and 20000)
//
// streamed:  a client thread writes the heads back to back; one receive serves many heads.
// ping-pong: the client writes one head and waits for a reply of status line and 3 header lines
//            (written with write buffering, as the response is), like one request per turn.
// The system calls are counted at the handler's source operations: each readiness wait is one
// poll, each receive one recv, each send one send; nothing else reaches the socket here.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "errors/IdException.h"
#include "BenchLoopback.h"
#include "net/io/IdIOHandlerStack.h"
#include "net/stack/IdSocketHandle.h"
#include "net/stack/IdStack.h"

using namespace quolen;

namespace {

class TCountingHandler : public TIdIOHandlerStack {
 public:
  using TIdIOHandlerStack::TIdIOHandlerStack;
  std::int64_t Waits = 0;
  std::int64_t Receives = 0;
  std::int64_t Sends = 0;

  bool Readable(int milliseconds) override {
    ++Waits;
    return TIdIOHandlerStack::Readable(milliseconds);
  }

 protected:
  int ReceiveChunk(TIdByteArray& buffer) override {
    ++Receives;
    return TIdIOHandlerStack::ReceiveChunk(buffer);
  }
  int SendChunk(const TIdByteArray& buffer, int offset, int count) override {
    ++Sends;
    return TIdIOHandlerStack::SendChunk(buffer, offset, count);
  }
};

const char* const kHead =
    "GET /catalog/item.html?id=4711&view=full HTTP/1.1\r\n"
    "Host: shop.example.test:8080\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:115.0) Gecko/20100101 Firefox/115.0\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
    "Accept-Language: et,en-US;q=0.7,en;q=0.3\r\n"
    "Accept-Encoding: gzip, deflate\r\n"
    "Referer: http://shop.example.test:8080/catalog/\r\n"
    "Cookie: IDHTTPSESSIONID=Xk3jq9ZbYw2Lm8Nd; theme=dark\r\n"
    "Connection: keep-alive\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "Cache-Control: max-age=0\r\n"
    "\r\n";
constexpr int kLinesPerHead = 12;  // request line, 10 headers, empty line
constexpr int kHeadersPerHead = 10;

const char* const kReply =
    "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nContent-Type: text/html\r\nConnection: keep-alive\r\n"
    "\r\n";

using TConnection = TBenchLoopback<TCountingHandler>;

bool SendAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool ReceiveExactly(int fd, std::size_t count) {
  char buffer[512];
  while (count > 0) {
    const ssize_t n = recv(fd, buffer, std::min(count, sizeof buffer), 0);
    if (n <= 0) return false;
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

struct TResult {
  const char* Mode;
  std::int64_t Heads;
  double Seconds;
  std::int64_t Waits;
  std::int64_t Receives;
  std::int64_t Sends;
};

// Reads one head as the request loop does; false when it is not what was sent.
bool ReadHead(TIdIOHandler& io, std::vector<IdString>& headers) {
  static const IdString expected = FromUtf8(std::string(kHead, std::strstr(kHead, "\r\n")));
  const IdString requestLine = io.ReadLn();
  headers.clear();
  io.Capture(headers, u"", false);
  return requestLine == expected && headers.size() == kHeadersPerHead;
}

TResult Streamed(std::int64_t heads) {
  TConnection connection;
  std::thread client([&] {
    // About 64 KiB per send, as a fast client fills its socket.
    std::string batch;
    const std::int64_t perBatch = 65536 / static_cast<std::int64_t>(std::string(kHead).size());
    for (std::int64_t i = 0; i < perBatch; ++i) batch += kHead;
    std::int64_t left = heads;
    while (left > 0) {
      const std::int64_t n = std::min(left, perBatch);
      if (!SendAll(connection.Client,
                   n == perBatch ? batch : batch.substr(0, n * std::strlen(kHead))))
        break;
      left -= n;
    }
  });
  std::vector<IdString> headers;
  const auto start = std::chrono::steady_clock::now();
  for (std::int64_t i = 0; i < heads; ++i) {
    if (!ReadHead(*connection.IO, headers)) {
      std::fprintf(stderr, "streamed: head %lld read wrongly\n", static_cast<long long>(i));
      std::exit(1);
    }
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  client.join();
  return {
      "streamed",          heads, elapsed.count(), connection.IO->Waits, connection.IO->Receives,
      connection.IO->Sends};
}

TResult PingPong(std::int64_t heads) {
  TConnection connection;
  const std::string head = kHead;
  const std::size_t replyLength = std::strlen(kReply);
  std::thread client([&] {
    for (std::int64_t i = 0; i < heads; ++i)
      if (!SendAll(connection.Client, head) || !ReceiveExactly(connection.Client, replyLength))
        break;
  });
  TIdIOHandler& io = *connection.IO;
  std::vector<IdString> headers;
  const auto start = std::chrono::steady_clock::now();
  for (std::int64_t i = 0; i < heads; ++i) {
    if (!ReadHead(io, headers)) {
      std::fprintf(stderr, "ping-pong: head %lld read wrongly\n", static_cast<long long>(i));
      std::exit(1);
    }
    io.WriteBufferOpen();
    io.WriteLn(u"HTTP/1.1 200 OK");
    io.WriteLn(u"Content-Length: 0");
    io.WriteLn(u"Content-Type: text/html");
    io.WriteLn(u"Connection: keep-alive");
    io.WriteLn();
    io.WriteBufferClose();
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  client.join();
  return {
      "ping-pong",         heads, elapsed.count(), connection.IO->Waits, connection.IO->Receives,
      connection.IO->Sends};
}

void Print(const TResult& r) {
  const double heads = static_cast<double>(r.Heads);
  const double lines = heads * kLinesPerHead;
  std::printf("%-10s %9lld %10.0f %8.3f %12.0f %10.0f %9.4f %9.4f %9.4f %13.4f\n", r.Mode,
              static_cast<long long>(r.Heads), lines, r.Seconds, lines / r.Seconds,
              heads / r.Seconds, static_cast<double>(r.Waits) / heads,
              static_cast<double>(r.Receives) / heads, static_cast<double>(r.Sends) / heads,
              static_cast<double>(r.Waits + r.Receives + r.Sends) / heads);
}

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t streamed = argc > 1 ? std::atoll(argv[1]) : 100000;
  const std::int64_t pingPong = argc > 2 ? std::atoll(argv[2]) : 20000;
  TIdStack::IncUsage();
  try {
    std::printf("head: %zu bytes, %d lines (%d header lines)\n", std::strlen(kHead), kLinesPerHead,
                kHeadersPerHead);
    std::printf("%-10s %9s %10s %8s %12s %10s %9s %9s %9s %13s\n", "mode", "heads", "lines",
                "seconds", "lines/s", "heads/s", "poll/req", "recv/req", "send/req",
                "syscalls/req");
    if (streamed > 0) Print(Streamed(streamed));
    if (pingPong > 0) Print(PingPong(pingPong));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
  TIdStack::DecUsage();
  return 0;
}
