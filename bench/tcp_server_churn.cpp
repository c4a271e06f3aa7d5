// Churn benchmark: many short connections to the TCP server over loopback, then a deactivation,
// and what the process holds before and after (threads, descriptors, thread objects, resident
// memory). Everything must return to where it started once the parked system threads have
// ended after their idle time; the exit code says whether it did.
//
// Usage: tcp_server_churn [--connections N] [--clients C]   (defaults 50000 and 4)
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "net/server/IdCustomTCPServer.h"

namespace {

using namespace quolen;

int CountEntries(const char* path) {
  DIR* dir = opendir(path);
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(dir))
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) ++count;
  closedir(dir);
  return count;
}

long ResidentKiB() { return bench::ProcStatusField(0, "VmRSS"); }

struct TSnapshot {
  // The kernel's own count: a listing of /proc/self/task can skip a live thread.
  int Threads = static_cast<int>(bench::ProcStatusField(0, "Threads"));
  int Descriptors = CountEntries("/proc/self/fd") - 1;  // less the directory being read
  int ThreadObjects = GActiveThreadCount().Value();
  long ResidentKiB = ::ResidentKiB();
};

void Print(const char* label, const TSnapshot& s) {
  std::printf("%-28s threads %4d  descriptors %4d  thread objects %4d  resident %7ld KiB\n", label,
              s.Threads, s.Descriptors, s.ThreadObjects, s.ResidentKiB);
}

// One connection: connect, read the reply until the server closes. True when it was whole.
bool OneConnection(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return false;
  }
  std::string received;
  char buffer[64];
  ssize_t n;
  while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) received.append(buffer, n);
  close(fd);
  return n == 0 && received == "churn\r\n";
}

}  // namespace

int main(int argc, char* argv[]) {
  int connections = 50000;
  int clients = 4;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--connections") == 0) connections = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--clients") == 0) clients = std::atoi(argv[i + 1]);
  }
  if (connections < 1 || clients < 1) {
    std::fprintf(stderr, "usage: %s [--connections N] [--clients C]\n", argv[0]);
    return 2;
  }

  auto server = MakeComponent<TIdCustomTCPServer>();
  server->SetName(u"Churn");
  server->OnExecute = [](TIdContext* context) {
    context->Connection()->IOHandler()->WriteLn(u"churn");
    context->Connection()->Disconnect();
  };
  server->Bindings()->Add()->SetIP(u"127.0.0.1");
  // A sanitizer's runtime starts a helper thread along with the process's first thread; made
  // and joined here, that helper is counted before as well as after.
  std::thread([] {}).join();
  const TSnapshot before;
  Print("before activation", before);

  // Two rounds: what the process holds after the first is the allocator's own retention; a
  // leak per connection shows as growth in the second.
  bool clean = true;
  long residentAfterFirst = 0;
  for (int round = 1; round <= 2; ++round) {
    std::printf("round %d\n", round);
    server->SetActive(true);
    const std::uint16_t port = server->Bindings()->Items(0)->Port();
    std::atomic<int> next{0};
    std::atomic<int> whole{0};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (int c = 0; c < clients; ++c) {
      workers.emplace_back([&] {
        while (next.fetch_add(1) < connections)
          if (OneConnection(port)) ++whole;
      });
    }
    for (std::thread& t : workers) t.join();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    Print("after the connections", TSnapshot());
    server->SetActive(false);

    // Self-freeing threads finish their last steps after the server has let go of them; their
    // system threads stay parked for the cache's idle time (5 s), then end.
    Print("after deactivation", TSnapshot());
    const auto stopped = std::chrono::steady_clock::now();
    TSnapshot after;
    for (int i = 0; i < 15000 && (after.Threads > before.Threads ||
                                  after.ThreadObjects != before.ThreadObjects);
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      after = TSnapshot();
    }
    Print("after the idle time", after);
    std::printf("parked system threads ended %.1f s after the deactivation\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count());
    std::printf("%d of %d connections whole, %.0f connections/s with %d clients\n", whole.load(),
                connections, connections / seconds, clients);
    clean = clean && whole == connections && after.Threads <= before.Threads &&
            after.Descriptors == before.Descriptors && after.ThreadObjects == before.ThreadObjects;
    if (round == 1) {
      residentAfterFirst = after.ResidentKiB;
    } else {
      const long growth = after.ResidentKiB - residentAfterFirst;
      std::printf("resident memory: %+ld KiB over the first round (allocator retention), %+ld KiB "
                  "over the second\n",
                  residentAfterFirst - before.ResidentKiB, growth);
      // A leak of 16 bytes per connection would be over 700 KiB at the default count.
      clean = clean && growth <= 256;
    }
  }
  std::printf("%s\n", clean ? "clean: nothing left behind" : "NOT CLEAN");
  return clean ? 0 : 1;
}
