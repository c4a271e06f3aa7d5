/*
 * Checks that a TReplyTextFile gives the present contents of a file on disk as UTF-16 text with CR
 * LF breaks, and goes on giving the last good text once the file cannot be read. Each test works
 * in a temporary directory of its own and alternates changes on disk with calls to Current(), so a
 * change must show in the very next call. The file has to exist before the object is built, since
 * the constructor throws otherwise.
 */
#include "app/quolenreplyfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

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
    // rmdir removes only an empty directory, so the reply file has to go first.
    rmdir(FDir.c_str());
  }
  // Written beside and renamed over, as editors do, so a reader never sees half a file.
  void Write(const std::string& bytes) {
    const std::string temp = FPath + ".new";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before rename puts it in place.
    std::ofstream(temp, std::ios::binary) << bytes;
    ASSERT_EQ(rename(temp.c_str(), FPath.c_str()), 0);
  }
  std::string FDir;
  std::string FPath;
};

TEST_F(ReplyTextFileTest, ReadsUtf8WithCrLfBreaksAndFollowsEveryChange) {
  Write("Tere\n\xC3\xB5htust\n");
  TReplyTextFile file(FPath);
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

TEST_F(ReplyTextFileTest, AFileThatCannotBeReadKeepsTheLastTextAndIsReportedOnce) {
  Write("good");
  TReplyTextFile file(FPath);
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
  EXPECT_THROW(TReplyTextFile{FPath}, std::runtime_error);
  EXPECT_THROW(TReplyTextFile{FDir}, std::runtime_error);
}

}  // namespace
}  // namespace quolen
