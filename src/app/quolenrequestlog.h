// The headless mode's log: whole lines from any thread, written to one descriptor by a thread of
// its own, so that a connection thread never waits for a slow terminal or pipe and no two lines
// are ever mixed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace quolen {

class TRequestLog {
 public:
  // Lines go to fd; at most maxPending bytes wait at once, beyond that Add waits for the writer
  // (a log that cannot keep up slows the server rather than losing lines or memory).
  explicit TRequestLog(int fd, std::size_t maxPending = 4u << 20);
  // Writes what is still pending, then ends the writer.
  ~TRequestLog();
  TRequestLog(const TRequestLog&) = delete;
  TRequestLog& operator=(const TRequestLog&) = delete;

  // One line; the line feed is added here.
  void Add(std::string_view line);
  // Returns once everything added so far has been handed to the descriptor: true, or false when
  // that took longer than limit (a reader that stopped reading).
  bool Flush(std::chrono::milliseconds limit = std::chrono::milliseconds::max());

 private:
  void Run();

  const int FFd;
  const std::size_t FMaxPending;
  std::mutex FLock;
  std::condition_variable FWake;     // the writer: lines pending or stop
  std::condition_variable FDrained;  // writers of lines and Flush: room or nothing pending
  std::string FPending;
  std::uint64_t FAdded = 0;    // bytes ever added
  std::uint64_t FWritten = 0;  // bytes ever handed to the descriptor (or dropped on error)
  bool FStop = false;
  std::thread FWriter;
};

// Text from the network as one field of a log line: bytes outside printable ASCII, the blank and
// the backslash become \xNN, so a request cannot split a line, forge one or shift the fields.
std::string LogField(std::string_view text);

// Whether two names are equal without regard to ASCII case (header names).
bool EqualsNoCase(std::string_view a, std::string_view b);

// An IPv6 address in its shortest form ("0:0:0:0:0:0:0:1" gives "::1"); anything else as it is.
std::string CompactAddress(std::string_view address);

// A moment as RFC 3339 text in UTC with milliseconds ("2026-12-15T14:14:56.472Z").
std::string UtcTimeText(std::int64_t unixMilliseconds);
std::int64_t UnixMillisecondsNow();

// The line of one request: time (UTC, milliseconds), peer address, method, target, version,
// status, body bytes and milliseconds taken, separated by blanks. An empty text field is "-",
// and so are a status of 0 and body bytes below 0 (a request that got no reply).
std::string RequestLogLine(std::int64_t unixMilliseconds, std::string_view peer,
                           std::string_view method, std::string_view target,
                           std::string_view version, int status, std::int64_t bodyBytes,
                           double milliseconds);

}  // namespace quolen
