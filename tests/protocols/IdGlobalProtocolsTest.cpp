/*
 * Checks the conversion of a Unix time to a local day number, and the size and modified time
 * reported for a path. The conversion reads the process time zone, so the zone is set for the
 * length of a scope before each expectation. The file tests build real files and links in the
 * fixture's temporary directory, then ask for them by name, with -1 expected for an unusable size
 * and 0 for an unusable time.
 */
#include "protocols/IdGlobalProtocols.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "ScopedTimeZone.h"
#include "TempDirFixture.h"

namespace quolen {
namespace {

// Gives a time of day as a fraction of a day, so Time(12, 0, 0) is 0.5 and can be added to a day
// number.
constexpr double Time(int hours, int minutes, int seconds) {
  return (hours * 3600 + minutes * 60 + seconds) / 86400.0;
}

// POSIX rules count offsets westward, so CET-1 is one hour ahead of UTC. M3.5.0 is the last Sunday
// of March.
constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";
constexpr const char* kUsEastern = "EST5EDT,M3.2.0,M11.1.0";

TEST(UnixTimeToLocalDateTime, AppliesTheZoneAndDaylightSavingOfThatMoment) {
  // 44362 is 15 June 2021, 25569 is 1 January 1970.
  struct Case {
    const char* zone;
    std::time_t time;
    double expected;
  } cases[] = {
      {"UTC0", 0, 25569},
      {"UTC0", 1623760496, 44362 + Time(12, 34, 56)},
      {kCentralEurope, 1623760496, 44362 + Time(14, 34, 56)},      // summer time
      {kCentralEurope, 1610712000, 44362 - 151 + Time(13, 0, 0)},  // 15 January
      {kUsEastern, 1623722400, 44361 + Time(22, 0, 0)},            // the day before
      {"UTC0", -2209161600, 0},                                    // 30 December 1899
      {"UTC0", -2209226400, -1.25},  // 29 December 1899 06:00: the time counts away from zero
  };
  for (const Case& c : cases) {
    ScopedTimeZone zone(c.zone);
    EXPECT_NEAR(UnixTimeToLocalDateTime(c.time), c.expected, 1e-9) << c.zone << " " << c.time;
  }
}

class IdGlobalProtocolsFileTest : public TTempDirTest {};

TEST_F(IdGlobalProtocolsFileTest, FileSizeOf) {
  std::ofstream(Path("seven.bin"), std::ios::binary) << "1234567";
  std::ofstream(Path("empty.bin"), std::ios::binary);
  // The file has to exist, or -1 would only show that it was missing.
  std::ofstream(Path("drive:"), std::ios::binary) << "exists, but the name is a bare drive";
  struct Case {
    std::string path;
    std::int64_t expected;
  } cases[] = {{Path("seven.bin"), 7}, {Path("empty.bin"), 0},
               {Path("missing"), -1},  {FDir.string(), -1},
               {Path("drive:"), -1},   {"C:", -1},
               {"C:\\", -1},           {"", -1}};
  for (const Case& c : cases) {
    EXPECT_EQ(FileSizeOf(Name(c.path)), c.expected) << c.path;
  }
  // A link counts as what it points to.
  std::filesystem::create_symlink(Path("seven.bin"), Path("link"));
  EXPECT_EQ(FileSizeOf(Name(Path("link"))), 7);
}

TEST_F(IdGlobalProtocolsFileTest, FileModifiedTimeIsTheLocalTimeOfTheTargetsMtime) {
  ScopedTimeZone zone(kCentralEurope);
  std::ofstream(Path("page.html")) << "<html></html>";
  // 15 June 2021 12:34:56 UTC and a part of a second, which is dropped.
  const timeval times[2] = {{1623760496, 0}, {1623760496, 700000}};
  ASSERT_EQ(::utimes(Path("page.html").c_str(), times), 0);
  EXPECT_NEAR(FileModifiedTime(Name(Path("page.html"))), 44362 + Time(14, 34, 56), 1e-9);

  // The link's own time differs; the target's is reported.
  std::filesystem::create_symlink(Path("page.html"), Path("link"));
  const timespec linkTimes[2] = {{1000000000, 0}, {1000000000, 0}};
  // Without AT_SYMLINK_NOFOLLOW this would change the page's own time, and the two times could no
  // longer be told apart.
  ASSERT_EQ(::utimensat(AT_FDCWD, Path("link").c_str(), linkTimes, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_NEAR(FileModifiedTime(Name(Path("link"))), 44362 + Time(14, 34, 56), 1e-9);

  EXPECT_EQ(FileModifiedTime(Name(Path("missing"))), 0);
  std::filesystem::create_symlink(Path("missing"), Path("dangling"));
  EXPECT_EQ(FileModifiedTime(Name(Path("dangling"))), 0);
}

}  // namespace
}  // namespace quolen
