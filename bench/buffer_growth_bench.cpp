// How the byte buffer's cost grows with what it holds: a buffer filled in 32 KiB appends up to
// 4, 8, 16 and 32 MiB, and ReadBytes / ReadStream of 8 MiB through a stack handler over a
// loopback socket (every receive of up to 32 KiB appends to the input buffer). With growth in
// proportion to what is held, 32 MiB takes about 8 times as long as 4 MiB; with growth by a fixed
// amount, about 64 times.
//
//   cmake --build build --target buffer_growth_bench && build/buffer_growth_bench [rounds]
//
// rounds (default 3): each figure is the best of that many runs, which keeps a busy machine's
// noise out of the ratios.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <thread>

#include "net/io/IdBuffer.h"
#include "BenchLoopback.h"
#include "net/io/IdIOHandlerStack.h"
#include "net/stack/IdSocketHandle.h"
#include "net/stack/IdStack.h"
#include "protocols/IdStream.h"

using namespace quolen;

namespace {

constexpr std::int32_t kAppend = 32 * 1024;
constexpr std::int32_t kMiB = 1024 * 1024;

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The calling thread's processor time: on a shared machine it shows the work done, where the
// elapsed time also shows the other programs.
double ThreadSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Fills a fresh buffer to mebibytes MiB in 32 KiB appends; the processor seconds it took.
double Hold(int mebibytes) {
  const TIdByteArray block(static_cast<std::size_t>(kAppend), 0x5a);
  const double start = ThreadSeconds();
  TIdBuffer buffer;
  const std::int64_t total = static_cast<std::int64_t>(mebibytes) * kMiB;
  for (std::int64_t held = 0; held < total; held += kAppend) buffer.Write(block);
  const double elapsed = ThreadSeconds() - start;
  if (buffer.Size() != total) {
    std::fprintf(stderr, "held %d bytes instead of %lld\n", buffer.Size(),
                 static_cast<long long>(total));
    std::exit(1);
  }
  return elapsed;
}

using TConnection = TBenchLoopback<TIdIOHandlerStack>;

// The seconds one read of 8 MiB takes while a client thread sends them as fast as it can.
template <typename TRead>
double ReadEight(TRead read) {
  TConnection connection;
  const std::string payload(static_cast<std::size_t>(8 * kMiB), 'x');
  std::thread client([&] {
    std::size_t done = 0;
    while (done < payload.size()) {
      const ssize_t n =
          send(connection.Client, payload.data() + done, payload.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  });
  const auto start = std::chrono::steady_clock::now();
  const std::int64_t got = read(*connection.IO);
  const double elapsed = Seconds(start);
  client.join();
  if (got != 8 * kMiB) {
    std::fprintf(stderr, "read %lld bytes instead of 8 MiB\n", static_cast<long long>(got));
    std::exit(1);
  }
  return elapsed;
}

template <typename TRun>
double Best(int rounds, TRun run) {
  double best = 1e300;
  for (int i = 0; i < rounds; ++i) best = std::min(best, run());
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  // Every large block from fresh pages, in every round: left to itself the C library raises its
  // threshold after the first free and serves later rounds from pages already touched, which
  // makes the figures depend on the order of the runs.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  TIdStack::IncUsage();
  std::printf("buffer held in 32 KiB appends, processor seconds (best of %d)\n", rounds);
  std::printf("%8s %12s %14s\n", "MiB", "seconds", "vs 4 MiB");
  double four = 0;
  for (int mebibytes : {4, 8, 16, 32}) {
    const double seconds = Best(rounds, [&] { return Hold(mebibytes); });
    if (mebibytes == 4) four = seconds;
    std::printf("%8d %12.4f %13.1fx\n", mebibytes, seconds, seconds / four);
  }
  const double readBytes = Best(rounds, [] {
    return ReadEight([](TIdIOHandler& io) {
      TIdByteArray bytes;
      io.ReadBytes(bytes, 8 * kMiB);
      return static_cast<std::int64_t>(bytes.size());
    });
  });
  const double readStream = Best(rounds, [] {
    return ReadEight([](TIdIOHandler& io) {
      TIdMemoryStream stream;
      io.ReadStream(stream, 8 * kMiB);
      return stream.Size();
    });
  });
  std::printf("8 MiB over loopback, elapsed: ReadBytes %.4f s, ReadStream %.4f s\n", readBytes,
              readStream);
  TIdStack::DecUsage();
  return 0;
}
