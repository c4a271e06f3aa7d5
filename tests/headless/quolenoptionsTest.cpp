// The table of options is what the parser and --help are made from: a row that one of them
// cannot use would fail only when that option is given, or leave it out of --help unnoticed.
#include "headless/quolenoptions.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

namespace quolen {
namespace {

TEST(HeadlessOptionTable, EveryRowIsWhole) {
  std::set<std::string> names;
  for (const THeadlessOption& row : HeadlessOptionTable()) {
    ASSERT_NE(row.Long, nullptr);
    const std::string name = row.Long;
    SCOPED_TRACE(name);
    EXPECT_TRUE(name.size() > 2 && name.rfind("--", 0) == 0 && name[2] != '-') << "a long name";
    EXPECT_TRUE(names.insert(name).second) << "given twice: the second row is never read";
    if (row.Short) {
      const std::string shortName = row.Short;
      EXPECT_TRUE(shortName.size() == 2 && shortName[0] == '-' && shortName[1] != '-');
      EXPECT_TRUE(names.insert(shortName).second) << shortName << " given twice";
    }
    EXPECT_NE(row.Read, nullptr) << "no reader: giving the option would call none";
    if (row.Value) {
      const std::string value = row.Value;
      EXPECT_TRUE(!value.empty() && value.front() != ' ' && value.back() != ' ') << value;
    }
    // The list shows every option but the commands, which the usage's last line names.
    const bool command = row.Section == THeadlessSection::Command;
    EXPECT_EQ(row.Help != nullptr && *row.Help != '\0', !command) << "help lines";
  }
}

// A section that --help does not write out leaves its rows unlisted; a row the usage skips is
// missing from its first lines.
TEST(HeadlessOptionTable, HelpNamesEveryRowInTheUsageAndTheList) {
  const std::string help = HeadlessUsage("quolentest");
  const std::size_t listAt = help.find("\n\n");  // the usage ends at the first blank line
  ASSERT_NE(listAt, std::string::npos);
  std::set<std::string> inUsage;
  std::istringstream words(help.substr(0, listAt));
  for (std::string word; words >> word;) {
    const std::size_t at = word.find("--");
    if (at != std::string::npos)
      inUsage.insert(word.substr(at, word.find_first_of("])", at) - at));
  }
  std::set<std::string> listed;
  std::istringstream lines(help.substr(listAt));
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("  --", 0) == 0) listed.insert(line.substr(2, line.find(' ', 2) - 2));

  std::set<std::string> rows;
  std::set<std::string> rowsListed;
  for (const THeadlessOption& row : HeadlessOptionTable()) {
    rows.insert(row.Long);
    if (row.Section != THeadlessSection::Command) rowsListed.insert(row.Long);
  }
  EXPECT_EQ(inUsage, rows);
  EXPECT_EQ(listed, rowsListed);
}

}  // namespace
}  // namespace quolen
