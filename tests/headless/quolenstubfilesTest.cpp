// A directory of stub files: what is loaded and in which order, every refusal naming the file,
// the mapping and what is wrong, and body files read without leaving __files.
#include "headless/quolenstubfiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "headless/quolenrequestrecord.h"
#include "headless/quolenstubtable.h"

namespace quolen {
namespace {

namespace fs = std::filesystem;

// A stub directory of its own under the test's temporary folder, emptied first.
class StubDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    FRoot = fs::path(testing::TempDir()) /
            ("stubs-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(FRoot);
    fs::create_directories(FRoot / "mappings");
    fs::create_directories(FRoot / "__files");
  }
  void TearDown() override { fs::remove_all(FRoot); }

  void Write(const std::string& relative, const std::string& text) {
    const fs::path path = FRoot / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  // The message of the refusal; "" when the directory loads.
  std::string Refusal() {
    try {
      LoadStubDirectory(FRoot.string());
      return "";
    } catch (const EStubLoad& e) {
      return e.what();
    }
  }

  fs::path FRoot;
};

TEST_F(StubDirectory, LoadsJsonFilesAtAnyDepthInAFixedOrder) {
  Write("mappings/b.json", R"({"name":"b","request":{"url":"/x"}})");
  Write("mappings/a/z.json",
        R"({"mappings":[{"name":"a1","request":{"url":"/x"}},{"name":"a2","request":{"url":"/x"}}]})");
  Write("mappings/c.JSON", "not read");
  Write("mappings/d.txt", "not read");
  Write("mappings/e.json.bak", "not read");
  const TStubFileSet set = LoadStubDirectory(FRoot.string());
  std::vector<std::string> names;
  for (const TStubMappingPtr& mapping : set.Mappings) names.push_back(*mapping->Name());
  // Paths sorted byte for byte ("a/z.json" before "b.json"), a file's mappings in their order.
  EXPECT_EQ(names, (std::vector<std::string>{"a1", "a2", "b"}));
  EXPECT_EQ(set.FilesDirectory, FRoot.string() + "/__files");
  // The last loaded is the newest: it wins a tie.
  const auto table = TStubTable::Make(set.Mappings);
  TRequestRecord record;
  record.Method = "GET";
  record.Target = "/x";
  EXPECT_EQ(*table->Serve(TStubRequest::FromRecord(record))->Name(), "b");

  // Neither a FIFO (never waited for) nor a link to a directory is a mapping file.
  ASSERT_EQ(mkfifo((FRoot / "mappings" / "fifo.json").c_str(), 0600), 0);
  fs::create_directory_symlink(FRoot / "mappings" / "a", FRoot / "mappings" / "dir.json");
  EXPECT_EQ(LoadStubDirectory(FRoot.string()).Mappings.size(), 3u);

  fs::remove_all(FRoot / "mappings");
  EXPECT_TRUE(LoadStubDirectory(FRoot.string()).Mappings.empty());
}

// Many files are read side by side; what is refused is still the first bad file in the order,
// and the mappings come in it.
TEST_F(StubDirectory, ManyFilesLoadInOrderAndTheFirstBadOneIsNamed) {
  for (int i = 0; i < 300; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "mappings/m%03d.json", i);
    Write(name, R"({"name":")" + std::to_string(i) + R"("})");
  }
  const TStubFileSet set = LoadStubDirectory(FRoot.string());
  ASSERT_EQ(set.Mappings.size(), 300u);
  for (int i = 0; i < 300; ++i) EXPECT_EQ(*set.Mappings[static_cast<std::size_t>(i)]->Name(), std::to_string(i));
  Write("mappings/m250.json", "{");
  Write("mappings/m077.json", R"({"zz":1})");
  const std::string said = Refusal();
  EXPECT_NE(said.find("/mappings/m077.json: the mapping: /zz: unknown field zz"), std::string::npos)
      << said;
}

TEST_F(StubDirectory, EveryRefusalNamesTheFileTheMappingAndWhatIsWrong) {
  const std::string id = "3333aaaa-0000-0000-0000-000000000001";
  struct TCase {
    const char* Name;
    std::vector<std::pair<std::string, std::string>> Files;
    std::string Said;  // what the message holds after the directory's path
  };
  const std::vector<TCase> cases = {
      {"invalid JSON", {{"mappings/x.json", "{\"request\":"}}, "/mappings/x.json: not valid JSON"},
      {"an empty file", {{"mappings/x.json", "  \n"}}, "/mappings/x.json: not valid JSON: the file is empty"},
      {"a bare list", {{"mappings/x.json", "[]"}}, "/mappings/x.json: a list is no mapping file"},
      {"an unknown field",
       {{"mappings/x.json", R"({"request":{"url":"/a","zz":1}})"}},
       "/mappings/x.json: the mapping: /request/zz: unknown field zz"},
      {"an unknown field in the second mapping, with its id",
       {{"mappings/x.json", R"({"mappings":[{},{"id":")" + id + R"(","request":{"zz":1}}]})"}},
       "/mappings/x.json: mapping 1 (id " + id + "): /mappings/1/request/zz: unknown field zz"},
      {"an ill-typed field",
       {{"mappings/x.json", R"({"response":{"status":"abc"}})"}},
       "/mappings/x.json: the mapping: /response/status: status wants a whole number"},
      {"an unknown matcher",
       {{"mappings/x.json", R"({"request":{"headers":{"A":{"equalsTo":"1"}}}})"}},
       "/request/headers/A/equalsTo: unknown field equalsTo in a matcher"},
      {"a regular expression that does not compile",
       {{"mappings/x.json", R"({"request":{"urlPathPattern":"/a(["}})"}},
       "/request/urlPathPattern: the regular expression '/a([' does not compile"},
      {"templating", {{"mappings/x.json", R"({"response":{"transformers":["response-template"]}})"}},
       "/response/transformers: response templating"},
      {"a body file above __files",
       {{"mappings/x.json", R"({"response":{"bodyFileName":"sub/../../secret"}})"}},
       "/response/bodyFileName: bodyFileName 'sub/../../secret' may not leave __files with .."},
      {"an absolute body file",
       {{"mappings/x.json", R"({"response":{"bodyFileName":"/etc/hostname"}})"}},
       "/response/bodyFileName: bodyFileName '/etc/hostname' must be relative to __files"},
      {"a second mapping with the same id",
       {{"mappings/a.json", R"({"id":")" + id + R"("})"},
        {"mappings/b.json", R"({"mappings":[{"uuid":")" + id + R"("}]})"}},
       "/mappings/b.json: mapping 0 (id " + id + "): the id is taken by a mapping of "},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove_all(FRoot / "mappings");
    for (const auto& [relative, text] : c.Files) Write(relative, text);
    const std::string said = Refusal();
    EXPECT_EQ(said.rfind(FRoot.string(), 0), 0u) << said;
    EXPECT_NE(said.find(c.Said), std::string::npos) << said;
  }
}

TEST_F(StubDirectory, ABodyFileThatLinksOutOfTheFilesIsRefused) {
  Write("outside.txt", "secret");
  fs::create_symlink(FRoot / "outside.txt", FRoot / "__files" / "out.txt");
  Write("__files/real.txt", "inside");
  fs::create_symlink("real.txt", FRoot / "__files" / "in.txt");
  Write("mappings/in.json", R"({"response":{"bodyFileName":"in.txt"}})");
  EXPECT_EQ(Refusal(), "");
  Write("mappings/out.json", R"({"response":{"bodyFileName":"out.txt"}})");
  std::string said = Refusal();
  EXPECT_NE(said.find("/mappings/out.json: the mapping: /response/bodyFileName: bodyFileName "
                      "'out.txt' leads out of __files"),
            std::string::npos)
      << said;
  // A link by an absolute name is refused as a reply would refuse it, though it points inside.
  fs::remove(FRoot / "mappings" / "out.json");
  fs::create_symlink(FRoot / "__files" / "real.txt", FRoot / "__files" / "abs.txt");
  Write("mappings/abs.json", R"({"response":{"bodyFileName":"abs.txt"}})");
  said = Refusal();
  EXPECT_NE(said.find("'abs.txt' leads out of __files"), std::string::npos) << said;
}

TEST_F(StubDirectory, TheDirectoryMustBeOne) {
  const std::string missing = (FRoot / "nothing").string();
  try {
    LoadStubDirectory(missing);
    ADD_FAILURE() << "accepted";
  } catch (const EStubLoad& e) {
    EXPECT_EQ(std::string(e.what()), missing + ": No such file or directory");
  }
  Write("plain", "x");
  try {
    LoadStubDirectory((FRoot / "plain").string());
    ADD_FAILURE() << "accepted";
  } catch (const EStubLoad& e) {
    EXPECT_EQ(std::string(e.what()), (FRoot / "plain").string() + ": not a directory");
  }
}

// At serve time too no part of the name leads out: a link made after the load that points out
// of the files is not followed, one inside them is.
TEST_F(StubDirectory, ABodyFileIsReadBeneathTheFilesOnly) {
  const std::string files = (FRoot / "__files").string();
  Write("outside.txt", "secret");
  Write("__files/sub/real.txt", "inside");
  fs::create_symlink("sub/real.txt", FRoot / "__files" / "in.txt");
  fs::create_symlink(FRoot / "outside.txt", FRoot / "__files" / "out.txt");
  fs::create_directory_symlink(FRoot, FRoot / "__files" / "up");
  struct TCase {
    const char* Name;
    TRegularFileRead Read;
    const char* Bytes;
  };
  const TCase cases[] = {
      {"sub/real.txt", TRegularFileRead::Read, "inside"},
      {"in.txt", TRegularFileRead::Read, "inside"},
      {"out.txt", TRegularFileRead::Failed, ""},
      {"up/outside.txt", TRegularFileRead::Failed, ""},
      {"sub/../../outside.txt", TRegularFileRead::Failed, ""},
      {"sub", TRegularFileRead::Directory, ""},
      {"missing.txt", TRegularFileRead::Failed, ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string bytes;
    int error = 0;
    EXPECT_EQ(ReadStubFile(files, c.Name, 1 << 20, bytes, error), c.Read);
    EXPECT_EQ(bytes, c.Bytes);
    if (c.Read == TRegularFileRead::Failed) {
      EXPECT_NE(error, 0);
    }
  }
  std::string bytes;
  int error = 0;
  ReadStubFile(files, "out.txt", 1 << 20, bytes, error);
  EXPECT_EQ(error, EXDEV);
}

}  // namespace
}  // namespace quolen
