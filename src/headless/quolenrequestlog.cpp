#include "headless/quolenrequestlog.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace quolen {

TRequestLog::TRequestLog(int fd, std::size_t maxPending, std::string what)
    : FFd(fd), FMaxPending(maxPending), FTally(std::make_shared<TDropTally>()) {
  FTally->What = std::move(what);
  FWriter = std::thread([this] { Run(); });
}

TRequestLog::~TRequestLog() {
  {
    std::lock_guard lock(FLock);
    FStop = true;
  }
  FWake.notify_all();
  FWriter.join();
}

bool TRequestLog::Add(std::string_view line) {
  std::lock_guard lock(FLock);
  if (FPending.size() >= FMaxPending) {
    // Waiting here would hold a connection for as long as the reader sleeps.
    FTally->Error.store(0);
    FTally->Count.fetch_add(1);
    return false;
  }
  FPending.append(line);
  FPending += '\n';
  FAdded += line.size() + 1;
  // The writer may still be busy with the last batch; it looks again before it sleeps.
  if (FPending.size() == line.size() + 1) FWake.notify_one();
  return true;
}

bool TRequestLog::Flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(FLock);
  const std::uint64_t target = FAdded;
  const auto written = [&] { return FWritten >= target; };
  if (limit == std::chrono::milliseconds::max()) {
    FDrained.wait(lock, written);
    return true;
  }
  return FDrained.wait_for(lock, limit, written);
}

std::uint64_t TRequestLog::Dropped() const { return FTally->Count.load(); }

void TRequestLog::TellDropsOf(const TRequestLog& source) {
  std::lock_guard lock(FLock);
  FSources.push_back(TDropSource{source.FTally, source.FTally->Count.load()});
  FWake.notify_one();  // the writer now looks every second
}

void TRequestLog::TellDropsNow() {
  std::lock_guard lock(FLock);
  FNextReport = {};
  AppendDropReports();
  if (!FPending.empty()) FWake.notify_one();
}

void TRequestLog::AppendDropReports() {
  const auto now = std::chrono::steady_clock::now();
  if (now < FNextReport) return;
  bool told = false;
  for (TDropSource& source : FSources) {
    const int error = source.Tally->Error.load();
    const std::uint64_t count = source.Tally->Count.load();
    if (count == source.Told) continue;
    std::string what = source.Tally->What;
    if (count - source.Told == 1 && !what.empty() && what.back() == 's') what.pop_back();
    const std::string line = UtcTimeText(UnixMillisecondsNow()) + " " +
                             std::to_string(count - source.Told) + " " + what + " dropped (" +
                             (error == 0 ? "not read in time" : std::strerror(error)) + ")\n";
    // Not bounded by FMaxPending: at most one line per source and second.
    FPending += line;
    FAdded += line.size();
    source.Told = count;
    told = true;
  }
  if (told) FNextReport = now + std::chrono::seconds(1);
}

bool TRequestLog::WriteOut(const char* data, std::size_t size, std::size_t& done, int& error) {
  while (done < size) {
    const ssize_t n = ::write(FFd, data + done, size - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A descriptor left non-blocking by whoever gave it: wait for room as a blocking one.
      pollfd ready{FFd, POLLOUT, 0};
      if (::poll(&ready, 1, -1) < 0 && errno != EINTR) {
        error = errno;
        return false;
      }
    } else {
      error = n < 0 ? errno : EIO;
      return false;
    }
  }
  return true;
}

std::uint64_t TRequestLog::WriteBatch(const std::string& batch, int& error) {
  const auto lines = [&](std::size_t from) {
    return static_cast<std::uint64_t>(
        std::count(batch.begin() + static_cast<std::ptrdiff_t>(from), batch.end(), '\n'));
  };
  // The line a failure cut goes first, so that the descriptor gets whole lines once it takes
  // bytes again (a disk with room again).
  if (!FTail.empty()) {
    std::size_t done = 0;
    if (!WriteOut(FTail.data(), FTail.size(), done, error)) {
      FTail.erase(0, done);
      return lines(0);
    }
    FTail.clear();
  }
  std::size_t done = 0;
  if (WriteOut(batch.data(), batch.size(), done, error)) return 0;
  std::size_t rest = done;
  if (done > 0 && batch[done - 1] != '\n') {
    rest = batch.find('\n', done) + 1;  // every line ends with its line feed
    FTail.assign(batch, done, rest - done);
  }
  return lines(rest);
}

void TRequestLog::Run() {
  // A reader that went away (a closed pipe) must not end the server: the write fails instead.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

  std::string batch;
  std::unique_lock lock(FLock);
  for (;;) {
    const auto ready = [&] { return !FPending.empty() || FStop; };
    // A log that tells drops looks at the counts every second, whether or not it has lines.
    if (FSources.empty()) {
      FWake.wait(lock, [&] { return ready() || !FSources.empty(); });
    } else {
      FWake.wait_for(lock, std::chrono::seconds(1), ready);
      if (FStop) FNextReport = {};
      AppendDropReports();
    }
    if (FPending.empty()) {
      if (FStop) return;  // stopping with nothing left
      continue;
    }
    batch.clear();
    batch.swap(FPending);
    lock.unlock();
    // Whole batches of whole lines: nothing else writes to the descriptor through this log.
    int error = 0;
    const std::uint64_t lost = WriteBatch(batch, error);
    lock.lock();
    FWritten += batch.size();
    if (lost > 0) {
      FTally->Error.store(error);
      FTally->Count.fetch_add(lost);
    }
    FDrained.notify_all();
  }
}

int OpenLogFile(const std::string& path, const std::function<void()>& onWait, std::string& reason) {
  // A journal goes to a file, a FIFO or a terminal (or /dev/null); writing one over a disk
  // device or into a socket is never meant.
  const auto fit = [](mode_t mode) { return S_ISREG(mode) || S_ISFIFO(mode) || S_ISCHR(mode); };
  const auto unfit = [](mode_t mode) {
    return S_ISDIR(mode) ? std::string(std::strerror(EISDIR))
                         : std::string("not a file, a FIFO or a terminal");
  };
  struct stat info {};
  const bool exists = ::stat(path.c_str(), &info) == 0;
  if (exists && !fit(info.st_mode)) {
    reason = unfit(info.st_mode);
    return -1;
  }
  const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOCTTY;
  int fd = ::open(path.c_str(), flags | O_NONBLOCK, 0600);
  if (fd < 0 && errno == ENXIO && exists && S_ISFIFO(info.st_mode)) {
    // No reader yet: wait for one, as a shell's redirection into a FIFO does.
    if (onWait) onWait();
    do {
      fd = ::open(path.c_str(), flags, 0600);
    } while (fd < 0 && errno == EINTR);
  }
  if (fd < 0) {
    reason = std::strerror(errno);
    return -1;
  }
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || !fit(opened.st_mode)) {
    reason = unfit(opened.st_mode);
    ::close(fd);
    return -1;
  }
  // Written as a blocking descriptor (by the log's own writer thread).
  const int status = ::fcntl(fd, F_GETFL);
  if (status >= 0 && (status & O_NONBLOCK) != 0) ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
  return fd;
}

std::string LogField(std::string_view text) {
  if (text.empty()) return "-";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string result;
  result.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte > 0x20 && byte < 0x7F && byte != '\\') {
      result += c;
    } else {
      result += "\\x";
      result += kHex[byte >> 4];
      result += kHex[byte & 0xF];
    }
  }
  return result;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string CompactAddress(std::string_view address) {
  const std::string text(address);
  in6_addr binary{};
  char compact[INET6_ADDRSTRLEN];
  if (text.find(':') == std::string::npos || inet_pton(AF_INET6, text.c_str(), &binary) != 1 ||
      inet_ntop(AF_INET6, &binary, compact, sizeof compact) == nullptr)
    return text;
  return compact;
}

std::string UtcTimeText(std::int64_t unixMilliseconds) {
  const std::time_t seconds = static_cast<std::time_t>(unixMilliseconds / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(unixMilliseconds % 1000));
  return stamp;
}

std::int64_t UnixMillisecondsNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string RequestLogLine(std::int64_t unixMilliseconds, std::string_view peer,
                           std::string_view method, std::string_view target,
                           std::string_view version, int status, std::int64_t bodyBytes,
                           double milliseconds) {
  const std::string stamp = UtcTimeText(unixMilliseconds);
  char figures[96];
  char statusText[16] = "-";
  char bytesText[24] = "-";
  if (status > 0) std::snprintf(statusText, sizeof statusText, "%d", status);
  if (bodyBytes >= 0)
    std::snprintf(bytesText, sizeof bytesText, "%lld", static_cast<long long>(bodyBytes));
  std::snprintf(figures, sizeof figures, " %s %s %.1fms", statusText, bytesText, milliseconds);
  std::string line = stamp;
  for (const std::string_view field : {peer, method, target, version}) {
    line += ' ';
    line += LogField(field);
  }
  line += figures;
  return line;
}

}  // namespace quolen
