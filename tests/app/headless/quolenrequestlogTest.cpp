#include "app/quolenrequestlog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <map>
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
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  std::string received;
  std::thread reader([&] { received = ReadAll(ends[0]); });
  constexpr int kThreads = 8;
  constexpr int kLines = 2000;
  {
    // A small limit makes the writers wait for the log now and then.
    TRequestLog log(ends[1], 4096);
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
      writers.emplace_back([&log, t] {
        for (int i = 0; i < kLines; ++i)
          log.Add("thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                  std::string(static_cast<std::size_t>(i % 300), 'x'));
      });
    for (std::thread& w : writers) w.join();
  }  // the log writes everything before it ends
  close(ends[1]);
  reader.join();
  close(ends[0]);

  std::istringstream lines(received);
  std::string line;
  std::map<int, int> next;
  int count = 0;
  while (std::getline(lines, line)) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d", &t, &i), 2) << line;
    ASSERT_EQ(i, next[t]) << "out of order or mixed: " << line;
    ASSERT_EQ(line, "thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                        std::string(static_cast<std::size_t>(i % 300), 'x'));
    ++next[t];
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
  EXPECT_EQ(received.back(), '\n');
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
