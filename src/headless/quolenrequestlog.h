// The headless mode's log: whole lines from any thread, written to one descriptor by a thread of
// its own, so that a connection thread never waits for a slow terminal or pipe and no two lines
// are ever mixed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quolen {

class TRequestLog {
 public:
  // Lines go to fd; at most maxPending bytes wait at once. A line beyond that is dropped and
  // counted, never waited for: a reader that stopped reading (a paused terminal, a pipe into a
  // pager) must hold no connection and no stop. `what` names the lines in the count of drops
  // ("log lines").
  explicit TRequestLog(int fd, std::size_t maxPending = 4u << 20, std::string what = "log lines");
  // Writes what is still pending, then ends the writer.
  ~TRequestLog();
  TRequestLog(const TRequestLog&) = delete;
  TRequestLog& operator=(const TRequestLog&) = delete;

  // One line; the line feed is added here. False when it was dropped (too much pending).
  bool Add(std::string_view line);
  // Returns once everything added so far has been handed to the descriptor: true, or false when
  // that took longer than limit (a reader that stopped reading).
  bool Flush(std::chrono::milliseconds limit = std::chrono::milliseconds::max());

  // Lines dropped so far: not taken in time, or lost to a write that failed (a full disk, a
  // reader that went away).
  std::uint64_t Dropped() const;

  // From now on this log tells how many lines `source` (this log itself too) dropped: a line
  // "N log lines dropped (reason)" at most once a second, from this log's writer.
  void TellDropsOf(const TRequestLog& source);
  // Tells at once the drops not told yet, however recent the last report (before a stop).
  void TellDropsNow();

 private:
  // What one log dropped, shared with the logs that tell it (either may end first).
  struct TDropTally {
    std::string What;
    std::atomic<std::uint64_t> Count{0};
    std::atomic<int> Error{0};  // errno of the last failed write; 0: not taken in time
  };
  struct TDropSource {
    std::shared_ptr<TDropTally> Tally;
    std::uint64_t Told = 0;
  };

  void Run();
  // Writes one batch after the rest of a line an earlier failure cut; the count of whole lines
  // lost and the error when a write failed.
  std::uint64_t WriteBatch(const std::string& batch, int& error);
  bool WriteOut(const char* data, std::size_t size, std::size_t& done, int& error);
  // Under FLock: a line per source with drops not yet told.
  void AppendDropReports();

  const int FFd;
  const std::size_t FMaxPending;
  const std::shared_ptr<TDropTally> FTally;
  mutable std::mutex FLock;
  std::condition_variable FWake;     // the writer: lines pending or stop
  std::condition_variable FDrained;  // Flush: nothing pending
  std::string FPending;
  std::uint64_t FAdded = 0;    // bytes ever added
  std::uint64_t FWritten = 0;  // bytes ever handed to the descriptor (or lost to an error)
  std::vector<TDropSource> FSources;
  std::chrono::steady_clock::time_point FNextReport{};
  std::string FTail;  // the writer's: the rest of a line that a failed write cut
  bool FStop = false;
  std::thread FWriter;
};

// Opens the journal (or another log) named on the command line for writing, emptied first, each
// line appended at the end as it is then (a file truncated meanwhile gets no gap of zero bytes),
// created readable by its owner only (it holds clients' credentials). A FIFO is opened without
// blocking when it has a reader; without one, onWait is called and the open waits for one (the
// caller takes no stop signal yet, so Ctrl-C still ends the wait). A directory, a block device
// or a socket is refused. The descriptor, or -1 with the reason.
int OpenLogFile(const std::string& path, const std::function<void()>& onWait, std::string& reason);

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
