#include "headless/quolenreplyfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/quolenlogic.h"
#include "headless/quolenheadless.h"
#include "protocols/IdText.h"

namespace quolen {
namespace {

class ReplyTextFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/quolen-replyfile-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    FDir = dir;
    FPath = FDir + "/reply.txt";
  }
  void TearDown() override {
    unlink(FPath.c_str());
    unlink((FDir + "/fifo").c_str());
    unlink((FDir + "/large").c_str());
    rmdir(FDir.c_str());
  }
  // Written beside and renamed over, as editors do, so a reader never sees half a file.
  void Write(const std::string& bytes) {
    const std::string temp = FPath + ".new";
    std::ofstream(temp, std::ios::binary) << bytes;
    ASSERT_EQ(rename(temp.c_str(), FPath.c_str()), 0);
  }
  std::string FDir;
  std::string FPath;
};

TEST_F(ReplyTextFileTest, ReadsUtf8WithCrLfBreaksAndFollowsEveryChange) {
  Write("Tere\n\xC3\xB5htust\n");
  TReplyTextFile file(FPath, HeadlessRules().LineBreaks);
  EXPECT_EQ(file.Current(), u"Tere\r\n\u00F5htust\r\n");
  EXPECT_EQ(file.Current(), u"Tere\r\n\u00F5htust\r\n");
  Write("two\r\nlines");
  EXPECT_EQ(file.Current(), u"two\r\nlines");
  // Same size, rewritten in place: still seen (the change time moves).
  {
    std::ofstream(FPath, std::ios::binary) << "TWO\r\nLINES";
  }
  EXPECT_EQ(file.Current(), u"TWO\r\nLINES");
  Write("");
  EXPECT_EQ(file.Current(), u"");
}

// A file system that keeps its times to the second, as some do (and as a coarse clock tick is
// on a smaller scale): two writes within one step leave the same times.
class TSecondsReplyTextFile : public TReplyTextFile {
 public:
  using TReplyTextFile::TReplyTextFile;

 protected:
  TStamp StampOf(const struct stat& info) const override {
    TStamp stamp = TReplyTextFile::StampOf(info);
    stamp.Modified -= stamp.Modified % 1000000000LL;
    stamp.Changed -= stamp.Changed % 1000000000LL;
    return stamp;
  }
};

TEST_F(ReplyTextFileTest, ARewriteOfTheSameSizeWithinOneStepOfTheFileTimesIsSeen) {
  Write("text 00");
  TSecondsReplyTextFile file(FPath, HeadlessRules().LineBreaks);
  EXPECT_EQ(file.Current(), u"text 00");
  for (int i = 1; i < 50; ++i) {
    const std::string text = "text " + std::string(i < 10 ? "0" : "") + std::to_string(i);
    {
      std::ofstream(FPath, std::ios::binary) << text;  // in place: the same file, the same size
    }
    EXPECT_EQ(ToUtf8(file.Current()), text);
  }
}

// The constructor on another thread, so that a file that blocks cannot hold the test: the
// reason it was refused, or what it was taken with.
std::string RefusalOf(const std::string& path, const std::function<void()>& release) {
  auto made = std::async(std::launch::async, [path]() -> std::string {
    try {
      TReplyTextFile file(path, HeadlessRules().LineBreaks);
      return "accepted " + std::to_string(file.Current().size()) + " characters";
    } catch (const std::exception& e) {
      return e.what();
    }
  });
  if (made.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    release();
    return "blocked, then " + made.get();
  }
  return made.get();
}

TEST_F(ReplyTextFileTest, OnlyARegularFileOfAtMostTheLimitIsTaken) {
  const std::string fifo = FDir + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string large = FDir + "/large";
  {
    std::ofstream(large, std::ios::binary) << "";
  }
  ASSERT_EQ(truncate(large.c_str(), TReplyTextFile::MaxBytes + 1), 0);  // sparse: no disk used
  struct TCase {
    std::string Path;
    const char* Said;
  };
  const TCase cases[] = {
      {fifo, ": not a regular file"},  // no writer: an open would wait for one
      {"/dev/zero", ": not a regular file"},
      {"/dev/null", ": not a regular file"},
      {large, ": larger than 8 MiB"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Path);
    int writer = -1;
    const std::string said = RefusalOf(c.Path, [&] {
      writer = open(fifo.c_str(), O_RDWR | O_CLOEXEC);  // lets a waiting open go on
      if (writer >= 0) close(writer);
    });
    EXPECT_EQ(said, "cannot read " + c.Path + c.Said);
  }
  // A file within the limit is taken whole.
  ASSERT_EQ(truncate(large.c_str(), TReplyTextFile::MaxBytes), 0);
  TReplyTextFile file(large, HeadlessRules().LineBreaks);
  EXPECT_EQ(file.Current().size(), TReplyTextFile::MaxBytes);

  // Replaced by a FIFO while it serves: the last text stays, said once, and no request waits.
  Write("served");
  TReplyTextFile served(FPath, HeadlessRules().LineBreaks);
  std::vector<std::string> reports;
  served.OnError = [&](const std::string& line) { reports.push_back(line); };
  ASSERT_EQ(rename(fifo.c_str(), FPath.c_str()), 0);
  auto current = std::async(std::launch::async, [&] { return served.Current(); });
  const bool answered = current.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (!answered) {
    const int writer = open(FPath.c_str(), O_RDWR | O_CLOEXEC);
    if (writer >= 0) close(writer);
  }
  EXPECT_TRUE(answered) << "a request waited for a FIFO";
  EXPECT_EQ(current.get(), u"served");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0],
            "cannot read " + FPath + ": not a regular file; replying with the last text read");
}

TEST_F(ReplyTextFileTest, AFileThatCannotBeReadKeepsTheLastTextAndIsReportedOnce) {
  Write("good");
  TReplyTextFile file(FPath, HeadlessRules().LineBreaks);
  std::vector<std::string> said;
  file.OnError = [&](const std::string& line) { said.push_back(line); };
  ASSERT_EQ(unlink(FPath.c_str()), 0);
  EXPECT_EQ(file.Current(), u"good");
  EXPECT_EQ(file.Current(), u"good");
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NE(said[0].find("cannot read " + FPath), std::string::npos) << said[0];
  Write("back");
  EXPECT_EQ(file.Current(), u"back");
  EXPECT_EQ(said.size(), 2u);  // and says that it is readable again
}

TEST_F(ReplyTextFileTest, AMissingFileOrADirectoryIsRefusedAtTheStart) {
  EXPECT_THROW((TReplyTextFile{FPath, HeadlessRules().LineBreaks}), std::runtime_error);
  EXPECT_THROW((TReplyTextFile{FDir, HeadlessRules().LineBreaks}), std::runtime_error);
}

}  // namespace
}  // namespace quolen
