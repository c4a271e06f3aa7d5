// What creating a thread that then blocks costs on this machine, against the number of such
// threads alive: the floor under a thread-per-connection listener, which makes one for every
// connection that stays open. It uses none of the library. One thread creates --count detached
// threads (pthread_create with the given stack), each of which blocks until the end; per step it
// prints the creator's wall and CPU time per thread. How the new thread gets its name:
//   --name 1          the creator names it afterwards from outside (pthread_setname_np, which
//                     goes through /proc/self/task/TID/comm)
//   --self-name 1     it names itself when it begins (prctl; the creator pays nothing, but the
//                     thread shows its creator's name until then)
//   --inherit-name 1  the creator takes the new thread's name for the moment of the creation
//                     (two prctl calls), so that it has its name from its first instant; the
//                     TCP server's threads are named so
// With --accept 1 every creation is paired with an accept4 of a loopback connection that a
// helper thread has made, as a listener's pass does. With --creators K (K > 1), K threads create
// the threads together, --count / K each, and only the total rate is printed: whether creation
// goes faster with more threads making them in one process.
//
// Usage: thread_create_rate [--count N] [--step N] [--stack KiB] [--name 0|1]
//                           [--self-name 0|1] [--inherit-name 0|1] [--accept 0|1]
//                           [--creators K]
//   (defaults: 10000 threads, steps of 1000, 256 KiB as the TCP server's connection threads)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

std::mutex GLock;
std::condition_variable GEnd;
bool GEnding = false;
bool GSelfName = false;
std::atomic<long> GAlive{0};
std::atomic<long> GAccepted{0};

void* Block(void*) {
  if (GSelfName) prctl(PR_SET_NAME, "created Self", 0, 0, 0);
  GAlive.fetch_add(1, std::memory_order_relaxed);
  std::unique_lock<std::mutex> lock(GLock);
  GEnd.wait(lock, [] { return GEnding; });
  GAlive.fetch_sub(1, std::memory_order_relaxed);
  return nullptr;
}

double ThreadCpuMicroseconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

}  // namespace

int main(int argc, char* argv[]) {
  long count = 10000;
  long step = 1000;
  long stackKiB = 256;
  bool name = false;
  bool inheritName = false;
  bool withAccept = false;
  long creators = 1;
  bool bad = argc % 2 == 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const long value = std::atol(argv[i + 1]);
    if (std::strcmp(argv[i], "--count") == 0)
      count = value;
    else if (std::strcmp(argv[i], "--step") == 0)
      step = value;
    else if (std::strcmp(argv[i], "--stack") == 0)
      stackKiB = value;
    else if (std::strcmp(argv[i], "--name") == 0)
      name = value != 0;
    else if (std::strcmp(argv[i], "--self-name") == 0)
      GSelfName = value != 0;
    else if (std::strcmp(argv[i], "--inherit-name") == 0)
      inheritName = value != 0;
    else if (std::strcmp(argv[i], "--accept") == 0)
      withAccept = value != 0;
    else if (std::strcmp(argv[i], "--creators") == 0)
      creators = value;
    else
      bad = true;
  }
  if (bad || count < 1 || step < 1 || stackKiB < 64 || creators < 1 ||
      (creators > 1 && (name || inheritName || withAccept))) {
    std::fprintf(stderr,
                 "usage: %s [--count N] [--step N] [--stack KiB] [--name 0|1] [--self-name 0|1] "
                 "[--inherit-name 0|1] [--accept 0|1] [--creators K]\n",
                 argv[0]);
    return 2;
  }
  if (withAccept) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < static_cast<rlim_t>(2 * count + 64)) {
      std::fprintf(stderr, "open-file limit %lu is too low for %ld connections\n",
                   static_cast<unsigned long>(limit.rlim_cur), count);
      return 1;
    }
  }

  int listener = -1;
  sockaddr_in address{};
  std::thread connector;
  std::vector<int> clientSockets;
  if (withAccept) {
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 4096) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      std::perror("thread_create_rate: listen");
      return 1;
    }
    // Keeps connections waiting ahead of the accepts (a few hundred, within the backlog).
    clientSockets.reserve(static_cast<std::size_t>(count));
    connector = std::thread([&] {
      for (long n = 0; n < count; ++n) {
        while (n - GAccepted.load(std::memory_order_relaxed) >= 500) std::this_thread::yield();
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 ||
            connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
          std::perror("thread_create_rate: connect");
          std::exit(1);
        }
        clientSockets.push_back(fd);
      }
    });
  }

  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, static_cast<std::size_t>(stackKiB) * 1024);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  if (creators > 1) {
    count -= count % creators;
    const auto begun = std::chrono::steady_clock::now();
    std::vector<std::thread> makers;
    for (long k = 0; k < creators; ++k) {
      makers.emplace_back([&] {
        for (long n = 0; n < count / creators; ++n) {
          pthread_t thread;
          if (pthread_create(&thread, &attributes, &Block, nullptr) != 0) {
            std::fprintf(stderr, "pthread_create failed\n");
            std::exit(1);
          }
        }
      });
    }
    for (std::thread& maker : makers) maker.join();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    std::printf("creators %ld: %ld threads with %ld KiB stacks in %.3f s (%.0f per second)\n",
                creators, count, stackKiB, seconds, count / seconds);
  }
  std::vector<int> accepted;
  accepted.reserve(static_cast<std::size_t>(count));
  if (creators == 1)
    std::printf("creating %ld threads with %ld KiB stacks%s%s%s%s\n", count, stackKiB,
                name ? ", each named by its creator through /proc" : "",
                GSelfName ? ", each naming itself" : "",
                inheritName ? ", each inheriting its name from its creator" : "",
                withAccept ? ", each after an accept" : "");
  char ownName[16] = {};
  prctl(PR_GET_NAME, ownName, 0, 0, 0);
  auto stepStart = std::chrono::steady_clock::now();
  double stepCpu = ThreadCpuMicroseconds();
  for (long n = 0; creators == 1 && n < count; ++n) {
    if (withAccept) {
      const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        std::perror("thread_create_rate: accept4");
        return 1;
      }
      accepted.push_back(fd);
      GAccepted.fetch_add(1, std::memory_order_relaxed);
    }
    pthread_t thread;
    if (inheritName) prctl(PR_SET_NAME, "created Inherit", 0, 0, 0);
    const int error = pthread_create(&thread, &attributes, &Block, nullptr);
    if (inheritName) prctl(PR_SET_NAME, ownName, 0, 0, 0);
    if (error != 0) {
      std::fprintf(stderr, "pthread_create after %ld threads: %s\n", n, std::strerror(error));
      return 1;
    }
    if (name) pthread_setname_np(thread, "created Other");
    if ((n + 1) % step == 0 || n + 1 == count) {
      const auto now = std::chrono::steady_clock::now();
      const double cpu = ThreadCpuMicroseconds();
      const long made = (n % step) + 1;
      const double wallUs = std::chrono::duration<double, std::micro>(now - stepStart).count();
      std::printf("step %ld-%ld alive_before %ld wall_us_per_thread %.2f creator_cpu_us %.2f\n",
                  n + 2 - made, n + 1, n + 1 - made, wallUs / made, (cpu - stepCpu) / made);
      std::fflush(stdout);
      stepStart = now;
      stepCpu = cpu;
    }
  }
  // Every thread has begun and blocks (bounded wait), then all end.
  for (int i = 0; i < 60000 && GAlive.load() < count; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::printf("alive %ld\n", GAlive.load());
  {
    std::lock_guard<std::mutex> lock(GLock);
    GEnding = true;
  }
  GEnd.notify_all();
  for (int i = 0; i < 60000 && GAlive.load() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (connector.joinable()) connector.join();
  for (int fd : accepted) close(fd);
  for (int fd : clientSockets) close(fd);
  if (listener >= 0) close(listener);
  return 0;
}
