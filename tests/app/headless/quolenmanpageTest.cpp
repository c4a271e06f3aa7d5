// The manual page documents exactly the options that --help lists, so the two cannot drift.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "app/quolenheadless.h"

namespace quolen {
namespace {

std::set<std::string> Matches(const std::string& text, const std::regex& pattern) {
  std::set<std::string> found;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern);
       it != std::sregex_iterator(); ++it)
    found.insert((*it)[1].str());
  return found;
}

TEST(ManualPage, DocumentsEveryOptionOfHelpAndNoOther) {
  std::ifstream file(QUOLEN_SOURCE_DIR "/packaging/quolentest.1");
  ASSERT_TRUE(file) << "packaging/quolentest.1 is missing";
  std::stringstream read;
  read << file.rdbuf();
  // Roff writes a minus as "\-"; read the page's options back in plain form.
  const std::string page = std::regex_replace(read.str(), std::regex(R"(\\-)"), "-");
  const std::string help = HeadlessUsage("quolentest");

  const std::regex longOption(R"((--[a-z][a-z0-9-]*))");
  const std::regex shortOption(R"((?:^|[\s,|\[])(-[a-z])\b)");
  const std::set<std::string> inHelp = Matches(help, longOption);
  const std::set<std::string> inPage = Matches(page, longOption);
  ASSERT_GT(inHelp.size(), 5u);
  EXPECT_EQ(inPage, inHelp);
  for (const std::string& option : Matches(help, shortOption))
    EXPECT_NE(page.find(option), std::string::npos) << option;
}

}  // namespace
}  // namespace quolen
