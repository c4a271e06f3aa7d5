#include "app/quolenheadless.h"

#include <gtest/gtest.h>

#include "protocols/IdText.h"

namespace quolen {
namespace {

// Taking the vector by value lets a case pass a braced list of literals directly. The program name
// is not part of the list: the first element is already an argument.
THeadlessArguments Parse(std::vector<std::string> args) { return ParseHeadlessArguments(args); }

TEST(HeadlessArguments, DefaultsAreTheWindowsAndEveryOptionIsRead) {
  const THeadlessOptions defaults = Parse({"--headless"}).Options;
  EXPECT_EQ(defaults.Port, 8080);
  EXPECT_FALSE(defaults.TextGiven);
  EXPECT_EQ(defaults.Status, 200);
  EXPECT_TRUE(defaults.Headers.empty());
  EXPECT_EQ(defaults.DelayMs, 0);
  EXPECT_FALSE(defaults.Quiet);
  EXPECT_EQ(defaults.ReadTimeoutMs, -1);
  EXPECT_EQ(defaults.MaxConnections, 0);
  EXPECT_EQ(defaults.MaxBody, -1);
  EXPECT_EQ(defaults.Backlog, 511);
  EXPECT_EQ(defaults.BodyWaitMs, 0);

  const THeadlessArguments all =
      Parse({"--headless", "--port", "0", "--text", "a\nb\r\nc", "--status=404", "--header",
             "X-One: 1", "--header=X-Two:\t two ", "--delay", "250", "-q", "--read-timeout",
             "3", "--max-connections=2", "--max-body", "1000", "--backlog", "64",
             "--body-wait", "1"});
  EXPECT_EQ(all.Command, THeadlessCommand::Run);
  EXPECT_EQ(all.Options.Port, 0);
  EXPECT_TRUE(all.Options.TextGiven);
  EXPECT_EQ(all.Options.Text, u"a\r\nb\r\nc");  // line breaks as the window gives them
  EXPECT_EQ(all.Options.Status, 404);
  EXPECT_EQ(all.Options.Headers, (std::vector<IdString>{u"X-One: 1", u"X-Two: two "}));
  EXPECT_EQ(all.Options.DelayMs, 250);
  EXPECT_TRUE(all.Options.Quiet);
  EXPECT_EQ(all.Options.ReadTimeoutMs, 3000);
  EXPECT_EQ(all.Options.MaxConnections, 2);
  EXPECT_EQ(all.Options.MaxBody, 1000);
  EXPECT_EQ(all.Options.Backlog, 64);
  EXPECT_EQ(all.Options.BodyWaitMs, 1);
  EXPECT_EQ(Parse({"--headless", "--max-body", "0"}).Options.MaxBody, 0);

  EXPECT_EQ(Parse({"--headless", "--text", "\xC3\xA4"}).Options.Text, u"\u00E4");  // UTF-8
  EXPECT_EQ(Parse({"--headless", "--text", ""}).Options.Text, u"");
  EXPECT_TRUE(Parse({"--headless", "--text", ""}).Options.TextGiven);
  EXPECT_EQ(Parse({"--headless", "--text-file", "/x"}).Options.TextFile, "/x");
  EXPECT_EQ(Parse({"--help"}).Command, THeadlessCommand::Help);
  EXPECT_EQ(Parse({"--headless", "--version"}).Command, THeadlessCommand::Version);
  EXPECT_EQ(Parse({"--version", "--help"}).Command, THeadlessCommand::Help);
}

TEST(HeadlessArguments, BadArgumentsSayWhatIsWrong) {
  struct TCase {
    std::vector<std::string> Args;
    const char* Said;
  };
  const TCase cases[] = {
      {{}, "--headless"},
      {{"--port", "80"}, "--headless"},
      {{"--headless", "--port"}, "--port wants a value"},
      {{"--headless", "--port", "65536"}, "from 0 to 65535"},
      {{"--headless", "--port", "-1"}, "from 0 to 65535"},
      {{"--headless", "--port", "80x"}, "'80x'"},
      {{"--headless", "--port", ""}, "--port"},
      {{"--headless", "--status", "99"}, "from 100 to 999"},
      {{"--headless", "--status", "1000"}, "from 100 to 999"},
      {{"--headless", "--delay", "-5"}, "--delay"},
      {{"--headless", "--text", "a", "--text-file", "f"}, "once"},
      {{"--headless", "--text-file", "f", "--text", "a"}, "once"},
      {{"--headless", "--text-file", ""}, "--text-file"},
      {{"--headless", "--header", "NoColon"}, "Name: value"},
      {{"--headless", "--header", ": empty name"}, "Name: value"},
      {{"--headless", "--header", "Bad Name: x"}, "Name: value"},
      {{"--headless", "--header", "X: a\r\nInjected: yes"}, "control"},
      {{"--headless", "--header", "X: caf\xC3\xA9"}, "non-ASCII"},
      {{"--headless", "--read-timeout", "0"}, "from 1 to 86400"},
      {{"--headless", "--read-timeout", "1.5"}, "--read-timeout"},
      {{"--headless", "--max-connections", "0"}, "--max-connections"},
      {{"--headless", "--max-connections", "x"}, "--max-connections"},
      {{"--headless", "--max-body", "-1"}, "--max-body"},
      {{"--headless", "--max-body", "99999999999999999999"}, "--max-body"},
      {{"--headless", "--backlog", "0"}, "from 1 to 65535"},
      {{"--headless", "--backlog"}, "--backlog wants a value"},
      {{"--headless", "--body-wait", "-1"}, "from 0 to 60000"},
      {{"--headless", "--body-wait", "60001"}, "from 0 to 60000"},
      {{"--headless", "--quiet=yes"}, "takes no value"},
      {{"--headless", "--bogus"}, "unknown argument '--bogus'"},
      {{"--headless", "stray"}, "unknown argument 'stray'"},
  };
  for (const TCase& c : cases) {
    std::string joined;
    for (const std::string& a : c.Args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    try {
      Parse(c.Args);
      ADD_FAILURE() << "accepted";
    } catch (const EHeadlessUsage& e) {
      EXPECT_NE(std::string(e.what()).find(c.Said), std::string::npos) << e.what();
    }
  }
}

TEST(HeadlessArguments, UsageNamesEveryOption) {
  const std::string usage = HeadlessUsage("quolentest");
  for (const char* option : {"--headless", "--port", "--text", "--text-file", "--status",
                             "--header", "--delay", "--quiet", "--read-timeout",
                             "--max-connections", "--max-body", "--backlog", "--body-wait", "--help",
                             "--version"})
    EXPECT_NE(usage.find(option), std::string::npos) << option;
  EXPECT_EQ(HeadlessVersion().rfind("quolentest ", 0), 0u);
}

}  // namespace
}  // namespace quolen
