#include "headless/quolenrequestlog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quolen {
namespace {

TEST(RequestLog, LineFieldsAndEscapes) {
  // 2026-12-15 13:45:01.007 UTC
  const std::int64_t when = 1797342301007LL;
  EXPECT_EQ(RequestLogLine(when, "::1", "GET", "/a?b=1", "HTTP/1.1", 200, 47, 0.345),
            "2026-12-15T13:45:01.007Z ::1 GET /a?b=1 HTTP/1.1 200 47 0.3ms");
  // Text from the network cannot add a line, shift the fields or hide as an escape.
  EXPECT_EQ(RequestLogLine(0, "127.0.0.1", "", "/a b\r\n1970 forged\\", "", 400, 0, 12.0),
            "1970-01-01T00:00:00.000Z 127.0.0.1 - /a\\x20b\\x0d\\x0a1970\\x20forged\\x5c - 400 0 "
            "12.0ms");
  // A request that got no reply.
  EXPECT_EQ(RequestLogLine(0, "::1", "GET", "/", "HTTP/1.0", 0, -1, 1.0),
            "1970-01-01T00:00:00.000Z ::1 GET / HTTP/1.0 - - 1.0ms");
  EXPECT_EQ(LogField("\xC3\xA9\x7F"), "\\xc3\\xa9\\x7f");
  EXPECT_EQ(CompactAddress("0:0:0:0:0:0:0:1"), "::1");
  EXPECT_EQ(CompactAddress("0:0:0:0:0:0:0:0"), "::");
  EXPECT_EQ(CompactAddress("FE80:0:0:0:1:0:0:2"), "fe80::1:0:0:2");
  EXPECT_EQ(CompactAddress("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(CompactAddress("not:an:address"), "not:an:address");
}

// Reads everything from fd until the writing end is closed.
std::string ReadAll(int fd) {
  std::string all;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return all;
    all.append(buffer, static_cast<std::size_t>(n));
  }
}

TEST(RequestLog, LinesFromManyThreadsArriveWholeAndInEachThreadsOrder) {
  constexpr int kThreads = 8;
  constexpr int kLines = 2000;
  // With room for every line (about 2.6 MB in all) none is lost. A small limit makes the
  // writers outrun the log now and then: what does not fit is dropped and counted, never mixed
  // into another line or out of its place.
  for (const std::size_t limit : {std::size_t{4} << 20, std::size_t{4096}}) {
    SCOPED_TRACE(limit);
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    std::string received;
    std::thread reader([&] { received = ReadAll(ends[0]); });
    std::uint64_t dropped = 0;
    std::atomic<std::uint64_t> refused{0};
    {
      TRequestLog log(ends[1], limit);
      std::vector<std::thread> writers;
      for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([&log, &refused, t] {
          for (int i = 0; i < kLines; ++i)
            if (!log.Add("thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                         std::string(static_cast<std::size_t>(i % 300), 'x')))
              ++refused;
        });
      for (std::thread& w : writers) w.join();
      dropped = log.Dropped();
    }  // the log writes everything before it ends
    close(ends[1]);
    reader.join();
    close(ends[0]);

    EXPECT_EQ(dropped, refused.load());
    if (limit > 4096) {
      EXPECT_EQ(dropped, 0u);
    }
    std::istringstream lines(received);
    std::string line;
    std::map<int, int> next;
    std::uint64_t count = 0;
    while (std::getline(lines, line)) {
      int t = -1, i = -1;
      ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d", &t, &i), 2) << line;
      if (dropped == 0) {
        ASSERT_EQ(i, next[t]) << "out of order or mixed: " << line;
      } else {
        ASSERT_GE(i, next[t]) << "out of order or mixed: " << line;
      }
      ASSERT_EQ(line, "thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                          std::string(static_cast<std::size_t>(i % 300), 'x'));
      next[t] = i + 1;
      ++count;
    }
    EXPECT_EQ(count + dropped, static_cast<std::uint64_t>(kThreads * kLines));
    EXPECT_EQ(received.back(), '\n');
  }
}

// Fills a pipe until a writer would block; the bytes written.
std::size_t FillPipe(int writeEnd) {
  const int flags = fcntl(writeEnd, F_GETFL);
  fcntl(writeEnd, F_SETFL, flags | O_NONBLOCK);
  const std::string block(4096, '#');
  std::size_t filled = 0;
  for (;;) {
    const ssize_t n = write(writeEnd, block.data(), block.size());
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
  }
  fcntl(writeEnd, F_SETFL, flags);
  return filled;
}

// Waits for the flag with a generous limit: false when it did not come.
bool WaitFor(std::mutex& lock, std::condition_variable& changed, const bool& flag) {
  std::unique_lock hold(lock);
  return changed.wait_for(hold, std::chrono::seconds(60), [&] { return flag; });
}

TEST(RequestLog, AReaderThatStoppedReadingHoldsNoWriterOfLines) {
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  const std::size_t filler = FillPipe(ends[1]);  // the reader is asleep
  constexpr int kLines = 2000;
  const std::string tail(1000, 'y');
  std::mutex lock;
  std::condition_variable changed;
  bool done = false;
  int refused = 0;
  std::string received;
  std::thread reader;
  {
    TRequestLog log(ends[1], 64 * 1024);
    std::thread writer([&] {
      int dropped = 0;
      for (int i = 0; i < kLines; ++i)
        if (!log.Add(std::to_string(i) + " " + tail)) ++dropped;
      std::lock_guard hold(lock);
      refused = dropped;
      done = true;
      changed.notify_all();
    });
    const bool returned = WaitFor(lock, changed, done);
    EXPECT_TRUE(returned) << "Add waited for the reader";
    // The reader wakes up: what was kept arrives whole.
    reader = std::thread([&] { received = ReadAll(ends[0]); });
    writer.join();
    EXPECT_GT(log.Dropped(), 0u);
    EXPECT_EQ(log.Dropped(), static_cast<std::uint64_t>(refused));
  }
  close(ends[1]);
  reader.join();
  close(ends[0]);
  ASSERT_GE(received.size(), filler);
  std::istringstream lines(received.substr(filler));
  std::string line;
  int count = 0;
  int last = -1;
  while (std::getline(lines, line)) {
    int i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "%d ", &i), 1) << line;
    ASSERT_GT(i, last);
    ASSERT_EQ(line, std::to_string(i) + " " + tail);
    last = i;
    ++count;
  }
  EXPECT_EQ(count + refused, kLines);
}

// The lines a log has read from its pipe so far, read by a thread of the test.
class TPipeReader {
 public:
  TPipeReader() {
    EXPECT_EQ(pipe2(FEnds, O_CLOEXEC), 0);
    FThread = std::thread([this] {
      char buffer[4096];
      for (;;) {
        const ssize_t n = read(FEnds[0], buffer, sizeof buffer);
        if (n <= 0) return;
        std::lock_guard hold(FLock);
        FText.append(buffer, static_cast<std::size_t>(n));
        FChanged.notify_all();
      }
    });
  }
  ~TPipeReader() {
    close(FEnds[1]);
    FThread.join();
    close(FEnds[0]);
  }
  int WriteEnd() const { return FEnds[1]; }
  // Waits (with a generous limit) until the lines read so far make `enough` true; those lines.
  std::vector<std::string> WaitForLines(
      const std::function<bool(const std::vector<std::string>&)>& enough) {
    std::unique_lock hold(FLock);
    std::vector<std::string> lines;
    FChanged.wait_for(hold, std::chrono::seconds(60), [&] {
      lines.clear();
      std::istringstream text(FText);
      for (std::string line; std::getline(text, line);) lines.push_back(line);
      return enough(lines);
    });
    return lines;
  }

 private:
  int FEnds[2] = {-1, -1};
  std::mutex FLock;
  std::condition_variable FChanged;
  std::string FText;
  std::thread FThread;
};

TEST(RequestLog, DropsAreToldByAnotherLogAsTheyHappenAtMostOnceASecond) {
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  FillPipe(ends[1]);
  TPipeReader told;
  {
    TRequestLog errors(told.WriteEnd(), 4u << 20, "error lines");
    TRequestLog log(ends[1], 1024, "log lines");
    // The log's reader goes away first whatever happens: its writer then ends.
    const std::unique_ptr<int, void (*)(int*)> readEnd(&ends[0], [](int* fd) { close(*fd); });
    // The writer takes what is pending into its batch before it blocks: lines are dropped once
    // more than the limit waits behind that.
    const auto dropOne = [&log] {
      const std::uint64_t before = log.Dropped();
      for (int i = 0; i < 100 && log.Dropped() == before; ++i) log.Add(std::string(200, 'w'));
      return log.Dropped() - before;
    };
    errors.TellDropsOf(log);
    errors.TellDropsOf(errors);
    // "2026-12-15T14:14:57.480Z 12 log lines dropped (not read in time)"
    struct TReport {
      int Milliseconds = -1;  // within the minute
      std::uint64_t Count = 0;
      std::string What;
    };
    const auto reportsIn = [](const std::vector<std::string>& lines) {
      std::vector<TReport> reports;
      for (const std::string& line : lines) {
        TReport report;
        int seconds = -1, milliseconds = -1, used = 0;
        unsigned long long count = 0;
        const std::string end = " dropped (not read in time)";
        if (std::sscanf(line.c_str(), "%*4d-%*2d-%*2dT%*2d:%*2d:%2d.%3dZ %llu %n", &seconds,
                        &milliseconds, &count, &used) != 3 ||
            line.size() < used + end.size() ||
            line.compare(line.size() - end.size(), end.size(), end) != 0) {
          ADD_FAILURE() << "not a report: " << line;
          continue;
        }
        report.Milliseconds = seconds * 1000 + milliseconds;
        report.Count = count;
        report.What = line.substr(used, line.size() - end.size() - used);
        reports.push_back(report);
      }
      return reports;
    };
    const auto toldInAll = [&](const std::vector<std::string>& lines) {
      std::uint64_t sum = 0;
      for (const TReport& r : reportsIn(lines)) sum += r.Count;
      return sum;
    };
    const auto waitUntilToldAll = [&] {
      const std::uint64_t dropped = log.Dropped();
      return reportsIn(told.WaitForLines(
          [&](const std::vector<std::string>& lines) { return toldInAll(lines) >= dropped; }));
    };
    for (int i = 0; i < 200; ++i) log.Add("line " + std::to_string(i) + std::string(100, 'z'));
    ASSERT_GT(log.Dropped(), 0u);
    // Told without a stop or a flush: the writer of the errors looks by itself.
    std::vector<TReport> reports = waitUntilToldAll();
    std::uint64_t sum = 0;
    for (const TReport& r : reports) sum += r.Count;
    EXPECT_EQ(sum, log.Dropped());
    // More drops: told in a later report, a second or more after the one before.
    const std::size_t before = reports.size();
    ASSERT_EQ(dropOne(), 1u);
    reports = waitUntilToldAll();
    ASSERT_GT(reports.size(), before);
    for (std::size_t k = 1; k < reports.size(); ++k) {
      const int apart = (reports[k].Milliseconds - reports[k - 1].Milliseconds + 60000) % 60000;
      EXPECT_GE(apart, 1000) << "reports " << k - 1 << " and " << k;
    }
    for (const TReport& r : reports) EXPECT_EQ(r.What, r.Count == 1 ? "log line" : "log lines");
    // At a stop, whatever is left is told at once.
    ASSERT_EQ(dropOne(), 1u);
    errors.TellDropsNow();
    reports = waitUntilToldAll();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().Count, 1u);
    EXPECT_EQ(reports.back().What, "log line");
    sum = 0;
    for (const TReport& r : reports) sum += r.Count;
    EXPECT_EQ(sum, log.Dropped());
  }
  close(ends[1]);
}

// What a file holds.
std::string FileText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/quolen-logfile-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    FDir = dir;
  }
  void TearDown() override { std::filesystem::remove_all(FDir); }
  std::string Path(const std::string& name) const { return FDir + "/" + name; }
  std::string FDir;
};

TEST_F(LogFileTest, AFullFileLosesWholeLinesAndSaysSoThenTakesWholeLinesAgain) {
  // A limit on the file size stands for a disk that fills up: a write across it is cut short,
  // the next one fails.
  std::string reason;
  const int fd = OpenLogFile(Path("journal"), nullptr, reason);
  ASSERT_GE(fd, 0) << reason;
  const auto previous = signal(SIGXFSZ, SIG_IGN);
  rlimit limits{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limits), 0);
  const rlimit full{100, limits.rlim_max};
  std::string want;
  {
    TRequestLog log(fd, 4u << 20, "journal lines");
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &full), 0);
    for (int i = 0; i < 10; ++i) {
      const std::string line = "line " + std::to_string(i) + " " + std::string(22, 'a' + i);
      ASSERT_EQ(line.size() + 1, 30u);
      log.Add(line);
      if (i < 4) want += line + "\n";  // three fit, the fourth is cut: it is kept
    }
    log.Flush();
    EXPECT_EQ(log.Dropped(), 6u);
    EXPECT_EQ(FileText(Path("journal")), want.substr(0, 100));
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limits), 0);  // room again
    log.Add("after");
    log.Flush();
    EXPECT_EQ(log.Dropped(), 6u);
  }
  signal(SIGXFSZ, previous);
  close(fd);
  EXPECT_EQ(FileText(Path("journal")), want + "after\n");
}

TEST_F(LogFileTest, AJournalIsPrivateEmptiedAndAppendedToWhereverTheFileEnds) {
  const mode_t mask = umask(022);
  std::ofstream(Path("old")) << "yesterday's lines\n";
  chmod(Path("old").c_str(), 0644);
  std::string reason;
  const int made = OpenLogFile(Path("new"), nullptr, reason);
  const int reused = OpenLogFile(Path("old"), nullptr, reason);
  umask(mask);
  ASSERT_GE(made, 0) << reason;
  ASSERT_GE(reused, 0) << reason;
  struct stat info {};
  ASSERT_EQ(stat(Path("new").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u) << "a new journal is for its owner only";
  EXPECT_EQ(FileText(Path("old")), "") << "emptied first";
  // Emptied by someone else meanwhile (a rotation, space made on a full disk): the next line
  // goes to the new end, with no run of zero bytes before it.
  ASSERT_EQ(write(made, "first line\n", 11), 11);
  ASSERT_EQ(truncate(Path("new").c_str(), 0), 0);
  ASSERT_EQ(write(made, "next line\n", 10), 10);
  EXPECT_EQ(FileText(Path("new")), "next line\n");
  close(made);
  close(reused);
}

TEST_F(LogFileTest, AFifoWaitsForAReaderAndWhatIsNoFileIsRefused) {
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  std::string reason;
  // With a reader: opened at once.
  const int reader = open(Path("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  bool waited = false;
  const auto noteWait = [&] { waited = true; };
  int fd = OpenLogFile(Path("fifo"), noteWait, reason);
  EXPECT_GE(fd, 0) << reason;
  EXPECT_FALSE(waited);
  ASSERT_EQ(write(fd, "x\n", 2), 2);
  char got[4] = {};
  EXPECT_EQ(read(reader, got, sizeof got), 2);
  close(fd);
  close(reader);
  // Without one: said, then waited for (a reader that comes when told). Opened on another
  // thread, so that an open that waits without saying so cannot hold the test.
  int late = -1;
  std::mutex lock;
  std::condition_variable changed;
  bool done = false;
  std::thread opener([&] {
    std::string why;
    const auto comeWhenTold = [&] {
      waited = true;
      late = open(Path("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    };
    const int opened = OpenLogFile(Path("fifo"), comeWhenTold, why);
    std::lock_guard hold(lock);
    fd = opened;
    done = true;
    changed.notify_all();
  });
  const bool returned = WaitFor(lock, changed, done);
  if (!returned) late = open(Path("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  opener.join();
  EXPECT_TRUE(returned) << "the open waited without saying so";
  EXPECT_TRUE(waited);
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
  if (late >= 0) close(late);

  // A directory and a socket are no journal.
  ASSERT_EQ(mkdir(Path("dir").c_str(), 0700), 0);
  EXPECT_EQ(OpenLogFile(Path("dir"), nullptr, reason), -1);
  EXPECT_EQ(reason, "Is a directory");
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = Path("socket");
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(OpenLogFile(socketPath, nullptr, reason), -1);
  EXPECT_EQ(reason, "not a file, a FIFO or a terminal");
  close(listener);
  // A character device, as /dev/null, is taken.
  fd = OpenLogFile("/dev/null", nullptr, reason);
  EXPECT_GE(fd, 0) << reason;
  if (fd >= 0) close(fd);
}

TEST(RequestLog, FlushWaitsForTheDescriptorAndAGoneReaderDoesNotStopTheServer) {
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  TRequestLog log(ends[1]);
  log.Add("one");
  log.Flush();
  char buffer[16] = {};
  ASSERT_EQ(read(ends[0], buffer, sizeof buffer), 4);
  EXPECT_STREQ(buffer, "one\n");
  // A reader that stops reading: the pipe fills, and a bounded flush gives up.
  const std::string big(256 * 1024, 'z');
  log.Add(big);
  EXPECT_FALSE(log.Flush(std::chrono::milliseconds(100)));
  close(ends[0]);  // nobody reads any more: writes fail with EPIPE, which must not kill us
  for (int i = 0; i < 100; ++i) log.Add("dropped");
  log.Flush();
  close(ends[1]);
}

}  // namespace
}  // namespace quolen
