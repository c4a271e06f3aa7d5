// The manual page documents exactly the options that --help lists, so the two cannot drift; it
// and the README are kept by hand, and held against the table of options both ways.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <map>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "headless/quolenheadless.h"

namespace quolen {
namespace {

// Every "--name" (letters, digits and inner minus signs) in the text.
std::set<std::string> LongOptions(const std::string& text) {
  std::set<std::string> found;
  for (std::size_t at = text.find("--"); at != std::string::npos; at = text.find("--", at + 2)) {
    std::size_t end = at + 2;
    while (end < text.size() && (std::islower(static_cast<unsigned char>(text[end])) ||
                                 std::isdigit(static_cast<unsigned char>(text[end])) ||
                                 (text[end] == '-' && end > at + 2)))
      ++end;
    if (end > at + 2 && std::islower(static_cast<unsigned char>(text[at + 2])))
      found.insert(text.substr(at, end - at));
  }
  return found;
}

TEST(ManualPage, DocumentsEveryOptionOfHelpAndNoOther) {
  std::ifstream file(QUOLEN_SOURCE_DIR "/packaging/quolentest.1");
  ASSERT_TRUE(file) << "packaging/quolentest.1 is missing";
  std::stringstream read;
  read << file.rdbuf();
  // Roff writes a minus as "\-"; read the page's options back in plain form.
  std::string page = read.str();
  for (std::size_t at = page.find("\\-"); at != std::string::npos; at = page.find("\\-", at))
    page.erase(at, 1);
  const std::string help = HeadlessUsage("quolentest");

  const std::set<std::string> inHelp = LongOptions(help);
  ASSERT_GT(inHelp.size(), 5u);
  EXPECT_EQ(LongOptions(page), inHelp);
  // Each option has an entry of its own: a tag line right after ".TP" (".B --echo",
  // ".BI --port \" N\"") that starts with it. An option whose ".TP" is missing renders inside
  // the entry before it.
  std::set<std::string> tagged;
  std::istringstream lines(page);
  bool tagLine = false;
  for (std::string line; std::getline(lines, line);) {
    if (tagLine && line.rfind(".B", 0) == 0) {
      std::istringstream words(line);
      std::string macro, first;
      words >> macro >> first;
      const std::set<std::string> named = LongOptions(first);
      if (named.size() == 1 && first == *named.begin()) tagged.insert(first);
    }
    tagLine = line == ".TP";
  }
  EXPECT_EQ(tagged, inHelp);
  for (const char* shortOption : {"-q", "-h"}) {
    const bool inUsage = help.find(std::string(shortOption) + ",") != std::string::npos ||
                         help.find(std::string(shortOption) + " ") != std::string::npos;
    if (inUsage) {
      EXPECT_NE(page.find(shortOption), std::string::npos) << shortOption;
    }
  }
}

std::string SourceFile(const std::string& name) {
  std::ifstream file(QUOLEN_SOURCE_DIR "/" + name);
  std::stringstream read;
  read << file.rdbuf();
  return read.str();
}

std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream split(line);
  for (std::string word; split >> word;) words.push_back(word);
  return words;
}

// What the page gets wrong against the table, one line each; none when they agree. Each option
// has an entry of its own (".TP", then a tag line that starts with it) whose tag shows its value
// (.BI \-\-port " N") or none (.B, .BR) and its short name if it has one, and the page names no
// option that the table lacks.
std::vector<std::string> PageFaults(const std::string& roff,
                                    std::span<const THeadlessOption> table) {
  std::string page = roff;
  for (std::size_t at = page.find("\\-"); at != std::string::npos; at = page.find("\\-", at))
    page.erase(at, 1);
  std::vector<std::string> faults;
  std::map<std::string, std::vector<std::string>> tags;  // an option's tag line, in words
  std::istringstream lines(page);
  bool tagLine = false;
  for (std::string line; std::getline(lines, line);) {
    const std::vector<std::string> words = Words(line);
    if (tagLine && words.size() >= 2 && line.rfind(".B", 0) == 0 && words[1].rfind("--", 0) == 0)
      if (!tags.emplace(words[1], words).second) faults.push_back("two entries for " + words[1]);
    tagLine = line == ".TP";
  }
  std::set<std::string> known;
  for (const THeadlessOption& row : table) {
    const std::string name = row.Long;
    known.insert(name);
    const auto tag = tags.find(name);
    if (tag == tags.end()) {
      faults.push_back("no entry of its own for " + name);
      continue;
    }
    const std::vector<std::string>& words = tag->second;
    std::string tail;  // what follows the name, blanks kept single
    for (std::size_t i = 2; i < words.size(); ++i) tail += (i > 2 ? " " : "") + words[i];
    if (row.Value &&
        (words[0] != ".BI" || tail.rfind(std::string("\" ") + row.Value + "\"", 0) != 0))
      faults.push_back("the entry of " + name + " does not show its value \" " + row.Value + "\"");
    if (!row.Value && words[0] == ".BI")
      faults.push_back("the entry of " + name + " shows a value, but it takes none");
    std::set<std::string> shortNames;
    for (std::size_t i = 2; i < words.size(); ++i)
      if (words[i].size() == 2 && words[i][0] == '-' && words[i][1] != '-')
        shortNames.insert(words[i]);
    if (shortNames != (row.Short ? std::set<std::string>{row.Short} : std::set<std::string>{}))
      faults.push_back("the entry of " + name +
                       " does not show its short name as the table has it");
  }
  for (const std::string& name : LongOptions(page))
    if (!known.count(name)) faults.push_back("the page names " + name + ", which the table lacks");
  return faults;
}

// What the README gets wrong against the table: the usage under "Without the window" names
// exactly the table's options, and its table of options names only the table's, and all of
// them but the mode itself and the commands, which the usage names.
std::vector<std::string> ReadmeFaults(const std::string& readme,
                                      std::span<const THeadlessOption> table) {
  const std::size_t from = readme.find("\n## Without the window\n");
  if (from == std::string::npos) return {"no section \"Without the window\""};
  const std::string section = readme.substr(from, readme.find("\n## ", from + 1) - from);
  const std::size_t usageAt = section.find("```\n");
  if (usageAt == std::string::npos) return {"no usage in \"Without the window\""};
  const std::set<std::string> inUsage =
      LongOptions(section.substr(usageAt, section.find("\n```", usageAt) - usageAt));
  std::set<std::string> inRows;
  std::istringstream lines(section);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("| `-", 0) == 0) inRows.merge(LongOptions(line.substr(0, line.find(" |", 1))));

  std::vector<std::string> faults;
  std::set<std::string> known;
  for (const THeadlessOption& row : table) {
    const std::string name = row.Long;
    known.insert(name);
    if (!inUsage.count(name)) faults.push_back("the usage lacks " + name);
    if (row.Section != THeadlessSection::Command && name != "--headless" && !inRows.count(name))
      faults.push_back("the table of options lacks " + name);
  }
  for (const std::string& name : inUsage)
    if (!known.count(name)) faults.push_back("the usage names " + name + ", which the table lacks");
  for (const std::string& name : inRows)
    if (!known.count(name))
      faults.push_back("the table of options names " + name + ", which the table lacks");
  return faults;
}

std::string Joined(const std::vector<std::string>& faults) {
  std::string text;
  for (const std::string& fault : faults) text += fault + "\n";
  return text;
}

TEST(ManualPage, HasAnEntryForEveryOptionOfTheTableAndNamesNoOther) {
  const std::string page = SourceFile("packaging/quolentest.1");
  ASSERT_FALSE(page.empty()) << "packaging/quolentest.1 is missing";
  EXPECT_EQ(Joined(PageFaults(page, HeadlessOptionTable())), "");

  // The check itself, on a small table and a page that each case spoils in one place.
  const THeadlessOption rows[] = {{.Long = "--port", .Value = "N"},
                                  {.Long = "--quiet", .Short = "-q"},
                                  {.Long = "--echo"}};
  const std::string good =
      ".SH OPTIONS\n.TP\n.BI \\-\\-port \" N\"\nThe port.\n.TP\n.BR \\-\\-quiet \", \" \\-q\n"
      "Quiet.\n.TP\n.B \\-\\-echo\nEcho, also with \\-\\-quiet.\n";
  ASSERT_EQ(Joined(PageFaults(good, rows)), "");
  struct TCase {
    const char* From;
    const char* To;
    const char* Fault;
  };
  const TCase cases[] = {
      {".TP\n.B \\-\\-echo", ".B \\-\\-echo", "no entry of its own for --echo"},
      {".BI \\-\\-port \" N\"", ".BI \\-\\-port \" PORT\"", "--port does not show its value"},
      {".BI \\-\\-port \" N\"", ".B \\-\\-port", "--port does not show its value"},
      {".B \\-\\-echo", ".BI \\-\\-echo \" X\"", "--echo shows a value"},
      {".BR \\-\\-quiet \", \" \\-q", ".B \\-\\-quiet", "--quiet does not show its short name"},
      {"\\-q\n", "\\-x\n", "--quiet does not show its short name"},
      {"Quiet.", "Quiet, unlike \\-\\-loud.", "names --loud, which the table lacks"},
      {"Quiet.", ".TP\n.B \\-\\-quiet\nAgain.", "two entries for --quiet"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.To);
    std::string page = good;
    page.replace(page.find(c.From), std::string(c.From).size(), c.To);
    const std::vector<std::string> faults = PageFaults(page, rows);
    ASSERT_EQ(faults.size(), 1u) << Joined(faults);
    EXPECT_NE(faults[0].find(c.Fault), std::string::npos) << faults[0];
  }
}

TEST(Readme, ListsTheOptionsOfTheTableAndNoOther) {
  const std::string readme = SourceFile("README.md");
  ASSERT_FALSE(readme.empty()) << "README.md is missing";
  EXPECT_EQ(Joined(ReadmeFaults(readme, HeadlessOptionTable())), "");

  const THeadlessOption rows[] = {{.Long = "--headless"},
                                  {.Long = "--port", .Value = "N"},
                                  {.Long = "--echo"},
                                  {.Long = "--help", .Section = THeadlessSection::Command}};
  const std::string good =
      "# X\n\n## Without the window\n\n```\nquolentest --headless [--port N] [--echo]\n"
      "quolentest --help\n```\n\n| option | what it does |\n|---|---|\n| `--port N` | a port |\n"
      "| `--echo` | an echo, not `--help` |\n\n### More\n\nSee `--port`.\n\n## Next\n\n"
      "curl --max-time 1\n";
  ASSERT_EQ(Joined(ReadmeFaults(good, rows)), "");
  struct TCase {
    const char* From;
    const char* To;
    const char* Fault;
  };
  const TCase cases[] = {
      {" [--echo]", "", "the usage lacks --echo"},
      {"--help\n```", "--help | --version\n```", "the usage names --version, which the table"},
      {"| `--port N` | a port |\n", "", "the table of options lacks --port"},
      {"| `--echo` |", "| `--echo`, `--echo-all` |", "names --echo-all, which the table lacks"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.To);
    std::string text = good;
    text.replace(text.find(c.From), std::string(c.From).size(), c.To);
    const std::vector<std::string> faults = ReadmeFaults(text, rows);
    ASSERT_EQ(faults.size(), 1u) << Joined(faults);
    EXPECT_NE(faults[0].find(c.Fault), std::string::npos) << faults[0];
  }
}

}  // namespace
}  // namespace quolen
