// One start of a server as bench/startup.sh measures it: the time from its exec to the first
// whole and right reply to a GET on 127.0.0.1:PORT, its memory once it has been idle a while,
// and the time from SIGTERM to its end.
//
// Usage: startup_client --port N --expect BODYFILE [--server-cpu C] [--client-cpu C]
//                       [--env NAME=VALUE]... [--idle-ms MS] [--smaps FILE] [--log FILE]
//                       -- PROGRAM [ARG...]
// Prints one line: start_ms stop_ms rss_kb anon_kb file_kb exit listen_ms (exit is the status
// waitpid gave, or "sigN"; listen_ms is the time to the first connect taken, the server listening).
// The server's output goes to the --log file (default /dev/null).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

double NowMs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "startup_client: %s\n", what.c_str());
  std::exit(1);
}

void Pin(int cpu) {
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0) Fail("cannot pin to CPU " + std::to_string(cpu));
}

// One GET on a new connection: the whole reply when the server took the connection, "" when
// nothing listens yet (or it dropped the connection unanswered). Sets `connected` at the first
// connect that a listener took.
std::string Ask(std::uint16_t port, double& connected) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Fail("socket");
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    if (connected == 0) connected = NowMs();
    static const char request[] = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (send(fd, request, sizeof request - 1, MSG_NOSIGNAL) == sizeof request - 1) {
      pollfd p{fd, POLLIN, 0};
      char buffer[4096];
      while (poll(&p, 1, 10000) > 0) {
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        reply.append(buffer, static_cast<std::size_t>(got));
      }
    }
  }
  close(fd);
  return reply;
}

bool IsRightReply(const std::string& reply, const std::string& body) {
  const std::size_t head = reply.find("\r\n\r\n");
  return reply.size() > 13 && reply.rfind("HTTP/1.", 0) == 0 && reply.compare(8, 5, " 200 ") == 0 &&
         head != std::string::npos && reply.compare(head + 4, std::string::npos, body) == 0;
}

long StatusField(pid_t pid, const char* name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  const std::string prefix = std::string(name) + ":";
  for (std::string line; std::getline(status, line);)
    if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0, serverCpu = -1, clientCpu = -1, idleMs = 500;
  std::string expectFile, smapsFile, logFile = "/dev/null";
  std::vector<std::string> env;
  int at = 1;
  for (; at < argc; ++at) {
    const std::string a = argv[at];
    auto value = [&]() -> std::string {
      if (at + 1 >= argc) Fail(a + " wants a value");
      return argv[++at];
    };
    if (a == "--") {
      ++at;
      break;
    } else if (a == "--port") {
      port = std::atoi(value().c_str());
    } else if (a == "--expect") {
      expectFile = value();
    } else if (a == "--server-cpu") {
      serverCpu = std::atoi(value().c_str());
    } else if (a == "--client-cpu") {
      clientCpu = std::atoi(value().c_str());
    } else if (a == "--env") {
      env.push_back(value());
    } else if (a == "--idle-ms") {
      idleMs = std::atoi(value().c_str());
    } else if (a == "--smaps") {
      smapsFile = value();
    } else if (a == "--log") {
      logFile = value();
    } else {
      Fail("unknown argument " + a);
    }
  }
  if (port <= 0 || port > 65535 || expectFile.empty() || at >= argc)
    Fail("usage: startup_client --port N --expect BODYFILE [...] -- PROGRAM [ARG...]");
  std::ifstream expectStream(expectFile, std::ios::binary);
  std::stringstream expectRead;
  expectRead << expectStream.rdbuf();
  const std::string body = expectRead.str();
  if (!expectStream) Fail("cannot read " + expectFile);

  std::vector<char*> args(argv + at, argv + argc);
  args.push_back(nullptr);
  // The given ones first: a name found twice reads as its first.
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const int log = open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (log < 0) Fail("cannot open " + logFile);

  // The child writes the moment of its exec where the parent reads it.
  auto* execAt = static_cast<double*>(
      mmap(nullptr, sizeof(double), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (execAt == MAP_FAILED) Fail("mmap");
  Pin(clientCpu);
  const pid_t child = fork();
  if (child < 0) Fail("fork");
  if (child == 0) {
    Pin(serverCpu);
    const int null = open("/dev/null", O_RDONLY);
    if (null < 0 || dup2(null, 0) < 0 || dup2(log, 1) < 0 || dup2(log, 2) < 0) _exit(126);
    *execAt = NowMs();
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }

  // Ask until a right reply comes; a refused connect is asked again 20 us later.
  double repliedAt = 0, listeningAt = 0;
  const double giveUp = NowMs() + 20000;
  for (;;) {
    const std::string reply = Ask(static_cast<std::uint16_t>(port), listeningAt);
    if (IsRightReply(reply, body)) {
      repliedAt = NowMs();
      break;
    }
    int status;
    if (waitpid(child, &status, WNOHANG) == child)
      Fail(std::string(args[0]) + " ended before it answered");
    if (!reply.empty() || NowMs() > giveUp) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      Fail(reply.empty() ? "no reply within 20 s" : "a wrong reply: " + reply.substr(0, 200));
    }
    const timespec pause{0, 20000};
    nanosleep(&pause, nullptr);
  }

  const timespec idle{idleMs / 1000, (idleMs % 1000) * 1000000L};
  nanosleep(&idle, nullptr);
  const long rss = StatusField(child, "VmRSS"), anon = StatusField(child, "RssAnon"),
             file = StatusField(child, "RssFile");
  if (!smapsFile.empty()) {
    std::ifstream smaps("/proc/" + std::to_string(child) + "/smaps");
    std::ofstream(smapsFile) << smaps.rdbuf();
  }

  const double termAt = NowMs();
  kill(child, SIGTERM);
  int status = 0;
  if (waitpid(child, &status, 0) != child) Fail("waitpid");
  const double endedAt = NowMs();
  const std::string exit = WIFEXITED(status) ? std::to_string(WEXITSTATUS(status))
                                             : "sig" + std::to_string(WTERMSIG(status));
  std::printf("%.3f %.3f %ld %ld %ld %s %.3f\n", repliedAt - *execAt, endedAt - termAt, rss, anon,
              file, exit.c_str(), listeningAt - *execAt);
  return 0;
}
