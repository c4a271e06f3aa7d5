// The manual page documents exactly the options that --help lists, so the two cannot drift.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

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

}  // namespace
}  // namespace quolen
