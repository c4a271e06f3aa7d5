/*
 * Collects log lines from calling threads in one shared string and lets a single writer thread
 * carry them to the descriptor in batches. One mutex guards the pending text, the byte counters
 * and the stop flag; the write itself runs with the mutex released, so callers can go on adding
 * meanwhile. The free functions below build a request's line, escaping its text fields so that it
 * stays one line with a fixed number of fields.
 */
#include "app/quolenrequestlog.h"

#include <arpa/inet.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace quolen {

// FWriter is declared last in the class, so the lock, conditions and counters exist before the
// thread starts using them.
TRequestLog::TRequestLog(int fd, std::size_t maxPending)
    : FFd(fd), FMaxPending(maxPending), FWriter([this] { Run(); }) {}

TRequestLog::~TRequestLog() {
  {
    std::lock_guard lock(FLock);
    // Set under the lock, so the writer cannot miss the stop between testing its condition and
    // going to sleep.
    FStop = true;
  }
  FWake.notify_all();
  FWriter.join();
}

void TRequestLog::Add(std::string_view line) {
  std::unique_lock lock(FLock);
  // The test ignores the new line's length, so a line longer than the limit still gets in once
  // pending text is below it.
  FDrained.wait(lock, [&] { return FPending.size() < FMaxPending || FStop; });
  FPending.append(line);
  FPending += '\n';
  FAdded += line.size() + 1;
  // The writer may still be busy with the last batch; it looks again before it sleeps.
  if (FPending.size() == line.size() + 1) FWake.notify_one();
}

bool TRequestLog::Flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(FLock);
  // Lines added after this point are not waited for, so steady logging by other threads cannot
  // hold Flush up.
  const std::uint64_t target = FAdded;
  const auto written = [&] { return FWritten >= target; };
  // The maximum has its own branch because adding it to the current time inside wait_for would
  // overflow.
  if (limit == std::chrono::milliseconds::max()) {
    FDrained.wait(lock, written);
    return true;
  }
  return FDrained.wait_for(lock, limit, written);
}

void TRequestLog::Run() {
  // A reader that went away (a closed pipe) must not end the server: the write fails instead.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  // Blocks the signal for this thread only; write then reports EPIPE, which ends the batch below.
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

  std::string batch;
  std::unique_lock lock(FLock);
  for (;;) {
    FWake.wait(lock, [&] { return !FPending.empty() || FStop; });
    if (FPending.empty()) return;  // stopping with nothing left
    batch.clear();
    batch.swap(FPending);
    FDrained.notify_all();  // room for the lines that wait
    lock.unlock();
    // Whole batches of whole lines: nothing else writes to the descriptor through this log.
    std::size_t done = 0;
    while (done < batch.size()) {
      const ssize_t n = ::write(FFd, batch.data() + done, batch.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;  // the descriptor is gone: the lines are dropped, the server goes on
      }
    }
    lock.lock();
    // Counts the whole batch even after a failed write; otherwise Flush would wait forever for
    // dropped bytes.
    FWritten += batch.size();
    FDrained.notify_all();
  }
}

std::string LogField(std::string_view text) {
  if (text.empty()) return "-";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string result;
  result.reserve(text.size());
  for (const char c : text) {
    // A plain char may be negative, which would spoil the range test and the index into kHex.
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
  // Text without a colon, such as an IPv4 address, is returned unchanged, as is anything inet_pton
  // rejects.
  if (text.find(':') == std::string::npos || inet_pton(AF_INET6, text.c_str(), &binary) != 1 ||
      inet_ntop(AF_INET6, &binary, compact, sizeof compact) == nullptr)
    return text;
  return compact;
}

// For example, 1500 splits into second 1 and remainder 500, giving "1970-01-01T00:00:01.500Z".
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
  // A blank inside a target becomes \x20, so "/a b" is logged as "/a\x20b" and remains one field.
  for (const std::string_view field : {peer, method, target, version}) {
    line += ' ';
    line += LogField(field);
  }
  line += figures;
  return line;
}

}  // namespace quolen
