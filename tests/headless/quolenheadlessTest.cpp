/*
 * Checks how command-line arguments become options, which message each bad argument earns, and
 * what the usage and version texts contain. The tests go through one helper that adds the rule set
 * to the parser's call, then read the returned command and options or catch the usage exception.
 * No server is started and no file named in the arguments has to exist. The argument lists leave
 * out the program's name, and apart from help and version a command line needs --headless to be
 * accepted.
 */
#include "headless/quolenheadless.h"

#include <gtest/gtest.h>

#include "app/quolenlogic.h"
#include "protocols/IdText.h"

namespace quolen {
namespace {

// Takes the list by value so that a test can write it in place. A usage exception passes straight
// through to the caller.
THeadlessArguments Parse(std::vector<std::string> args) {
  return ParseHeadlessArguments(args, HeadlessRules());
}

TEST(HeadlessArguments, DefaultsAreTheWindowsAndEveryOptionIsRead) {
  // With --headless alone each field shows its default, so a change of default has to be made here
  // too.
  const THeadlessOptions defaults = Parse({"--headless"}).Options;
  EXPECT_EQ(defaults.Port, 8080);
  EXPECT_FALSE(defaults.TextGiven);
  EXPECT_EQ(defaults.Status, 200);
  EXPECT_TRUE(defaults.Headers.empty());
  EXPECT_EQ(defaults.DelayMs, 0);
  EXPECT_FALSE(defaults.Quiet);
  // -1 means not given. For the body limit and the TLS port 0 is a value a user may type, as the
  // cases below show, so it could not serve as the mark. Connections and requests use 0 for that
  // instead, since the parser refuses a typed 0 for them.
  EXPECT_EQ(defaults.ReadTimeoutMs, -1);
  EXPECT_EQ(defaults.MaxConnections, 0);
  EXPECT_EQ(defaults.MaxBody, -1);
  EXPECT_EQ(defaults.Backlog, 511);
  EXPECT_EQ(defaults.BodyWaitMs, 0);
  EXPECT_FALSE(defaults.KeepAlive);
  EXPECT_EQ(defaults.KeepAliveTimeoutMs, 5000);
  EXPECT_EQ(defaults.MaxRequests, 0);
  EXPECT_EQ(defaults.Journal, "");
  EXPECT_EQ(defaults.JournalBodyLimit, 65536);
  EXPECT_FALSE(defaults.Echo);
  EXPECT_TRUE(defaults.Faults.empty());
  EXPECT_EQ(defaults.FaultRate, 1.0);
  // The seed is empty when not given and not 0, because 0 is a seed of its own.
  EXPECT_FALSE(defaults.Seed);
  EXPECT_FALSE(defaults.AllowControl);
  EXPECT_EQ(defaults.TLSPort, -1);
  EXPECT_FALSE(defaults.TLSSelfSigned);
  EXPECT_FALSE(defaults.HTTP2);
  EXPECT_EQ(defaults.H2MaxStreams, 100u);
  // Needed beside the value because a typed timeout of 5 seconds gives the same 5000 as the
  // default.
  EXPECT_FALSE(defaults.KeepAliveTimeoutGiven);

  // The list mixes the two spellings, "--name value" and "--name=value", to show that both are
  // read alike.
  const THeadlessArguments all =
      Parse({"--headless", "--port", "0", "--text", "a\nb\r\nc", "--status=404", "--header",
             "X-One: 1", "--header=X-Two:\t two ", "--delay", "250", "-q", "--read-timeout",
             "3", "--max-connections=2", "--max-body", "1000", "--backlog", "64",
             "--body-wait", "1"});
  EXPECT_EQ(all.Command, THeadlessCommand::Run);
  EXPECT_EQ(all.Options.Port, 0);
  EXPECT_TRUE(all.Options.TextGiven);
  // The lone LF gains a CR, while the CR LF that was there is not doubled.
  EXPECT_EQ(all.Options.Text, u"a\r\nb\r\nc");  // line breaks as the window gives them
  EXPECT_EQ(all.Options.Status, 404);
  // Blanks after the colon, here a tab and a space, shrink to one space. The blank at the end of
  // the value stays.
  EXPECT_EQ(all.Options.Headers, (std::vector<IdString>{u"X-One: 1", u"X-Two: two "}));
  EXPECT_EQ(all.Options.DelayMs, 250);
  EXPECT_TRUE(all.Options.Quiet);
  // Timeouts are typed in seconds and kept in milliseconds, so 3 becomes 3000. The delay and the
  // body wait are typed in milliseconds already and stay 250 and 1.
  EXPECT_EQ(all.Options.ReadTimeoutMs, 3000);
  EXPECT_EQ(all.Options.MaxConnections, 2);
  EXPECT_EQ(all.Options.MaxBody, 1000);
  EXPECT_EQ(all.Options.Backlog, 64);
  EXPECT_EQ(all.Options.BodyWaitMs, 1);
  // A limit of 0 is accepted and stays apart from the -1 of no limit given.
  EXPECT_EQ(Parse({"--headless", "--max-body", "0"}).Options.MaxBody, 0);
  const THeadlessOptions kept =
      Parse({"--headless", "--keep-alive", "--keep-alive-timeout", "75", "--max-requests=3",
             "--fault", "close-after:2", "--fault", "idle-reset:40", "--fault", "truncate:9"})
          .Options;
  EXPECT_TRUE(kept.KeepAlive);
  EXPECT_EQ(kept.KeepAliveTimeoutMs, 75000);
  EXPECT_EQ(kept.MaxRequests, 3);
  // A fault holds its kind and two numbers. The second is 0 unless a range was given, and the list
  // keeps the order of the command line.
  EXPECT_EQ(kept.Faults, (std::vector<TFault>{{fkCloseAfter, 2, 0}, {fkIdleReset, 40, 0},
                                              {fkTruncate, 9, 0}}));
  // An HTTP/2 connection is kept by nature: its idle time and faults need no --keep-alive.
  const THeadlessOptions h2 =
      Parse({"--headless", "--http2", "--h2-max-streams", "2147483647", "--keep-alive-timeout",
             "2", "--fault", "idle-close:5", "--fault", "goaway:CANCEL"})
          .Options;
  EXPECT_TRUE(h2.HTTP2);
  EXPECT_FALSE(h2.KeepAlive);
  // 2147483647 is 2^31 - 1, the highest count accepted; one more is refused in the test of bad
  // arguments.
  EXPECT_EQ(h2.H2MaxStreams, 2147483647u);
  EXPECT_TRUE(h2.KeepAliveTimeoutGiven);
  EXPECT_EQ(h2.KeepAliveTimeoutMs, 2000);
  // An error code may be given by name: CANCEL is stored as 8, its number in HTTP/2.
  EXPECT_EQ(h2.Faults, (std::vector<TFault>{{fkIdleClose, 5, 0}, {fkGoAway, 8, 0}}));
  const THeadlessOptions files =
      Parse({"--headless", "--tls-port", "8443", "--tls-cert", "c.pem", "--tls-key=k.pem"}).Options;
  EXPECT_EQ(files.TLSPort, 8443);
  EXPECT_EQ(files.TLSCertFile, "c.pem");
  EXPECT_EQ(files.TLSKeyFile, "k.pem");
  // A certificate comes either from a pair of files, as above, or is made at start. Only the
  // second way accepts a file to write it to. Port 0 is kept as given and does not fall back to
  // -1.
  const THeadlessOptions made =
      Parse({"--headless", "--tls-port=0", "--tls-self-signed", "--tls-cert-out", "o.pem"}).Options;
  EXPECT_EQ(made.TLSPort, 0);
  EXPECT_TRUE(made.TLSSelfSigned);
  EXPECT_EQ(made.TLSCertOut, "o.pem");

  const THeadlessOptions doubled =
      Parse({"--headless", "--journal", "-", "--journal-body-limit=0", "--echo", "--fault",
             "reset", "--fault=garbage", "--fault", "delay:5-10", "--fault-rate", "0.25",
             "--seed", "18446744073709551615", "--allow-control"})
          .Options;
  // The dash is stored as typed; the parser does not turn it into anything else.
  EXPECT_EQ(doubled.Journal, "-");
  EXPECT_EQ(doubled.JournalBodyLimit, 0);
  EXPECT_TRUE(doubled.Echo);
  // Reset takes no argument and keeps zeros, garbage without a count gets 64, and delay:5-10 fills
  // both numbers with the ends of its range.
  EXPECT_EQ(doubled.Faults, (std::vector<TFault>{{fkReset, 0, 0}, {fkGarbage, 64, 0},
                                                 {fkDelay, 5, 10}}));
  EXPECT_EQ(doubled.FaultRate, 0.25);
  // This is 2^64 - 1, the largest seed an unsigned 64-bit number can hold, so it must be parsed
  // without passing through a signed or floating type.
  EXPECT_EQ(doubled.Seed, 18446744073709551615u);
  EXPECT_TRUE(doubled.AllowControl);
  // Both ends of the range are allowed, and the digit before the point may be left out. Only
  // acceptance is checked here, not the value read.
  for (const char* share : {"0", "1", ".5", "1.0", "0.000001"})
    EXPECT_NO_THROW(Parse({"--headless", "--fault", "close", "--fault-rate", share})) << share;
  // Comparing with 0 fails on an empty seed, so this proves that a typed 0 counts as given. It
  // also shows that --allow-control is enough to permit a seed without any fault.
  EXPECT_EQ(Parse({"--headless", "--allow-control", "--seed", "0"}).Options.Seed, 0u);

  // Arguments are UTF-8 and the text is UTF-16, so the two bytes become one unit.
  EXPECT_EQ(Parse({"--headless", "--text", "\xC3\xA4"}).Options.Text, u"\u00E4");  // UTF-8
  EXPECT_EQ(Parse({"--headless", "--text", ""}).Options.Text, u"");
  // An empty text is still a given text; TextGiven tells it from no --text at all.
  EXPECT_TRUE(Parse({"--headless", "--text", ""}).Options.TextGiven);
  EXPECT_EQ(Parse({"--headless", "--text-file", "/x"}).Options.TextFile, "/x");
  // Help needs no --headless. It also wins over version when both are present, even as the later
  // argument, as the last line here shows.
  EXPECT_EQ(Parse({"--help"}).Command, THeadlessCommand::Help);
  EXPECT_EQ(Parse({"--headless", "--version"}).Command, THeadlessCommand::Version);
  EXPECT_EQ(Parse({"--version", "--help"}).Command, THeadlessCommand::Help);
}

TEST(HeadlessArguments, BadArgumentsSayWhatIsWrong) {
  struct TCase {
    std::vector<std::string> Args;
    // A piece the message must contain. The rest of the wording is free to change without touching
    // the table.
    const char* Said;
  };
  // Limits are tried just outside their range, such as 65536 for a port or 16777217 for garbage.
  // Numbers must be plain digits from start to end, so "80x", "+5", " 5-10" and "1e-1" are
  // refused. Options that depend on others are judged on the final set: --tls-port 8080 clashes
  // with the default port although no --port was typed, and --text with --text-file fails in
  // either order. Fault kinds are case-sensitive, and a bare colon, as in "hang:", already counts
  // as an argument. A control byte is shown escaped in the message.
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
      {{"--headless", "--tls-port", "8443"}, "--tls-port wants a certificate"},
      {{"--headless", "--tls-port", "70000", "--tls-self-signed"}, "from 0 to 65535"},
      {{"--headless", "--tls-self-signed"}, "needs --tls-port"},
      {{"--headless", "--tls-port", "1", "--tls-cert", "c"}, "go together"},
      {{"--headless", "--tls-port", "1", "--tls-key", "k"}, "go together"},
      {{"--headless", "--tls-port", "1", "--tls-cert", "c", "--tls-key", "k",
        "--tls-self-signed"},
       "not both"},
      {{"--headless", "--tls-port", "1", "--tls-cert", "c", "--tls-key", "k", "--tls-cert-out",
        "o"},
       "--tls-cert-out"},
      {{"--headless", "--tls-port", "8080", "--tls-self-signed"}, "differ from --port"},
      {{"--headless", "--tls-port", "1", "--tls-cert", ""}, "--tls-cert wants a file name"},
      {{"--headless", "--tls-port", "1", "--tls-self-signed=yes"}, "takes no value"},
      {{"--headless", "--quiet=yes"}, "takes no value"},
      {{"--headless", "--journal"}, "--journal wants a value"},
      {{"--headless", "--journal", ""}, "--journal wants a file name"},
      {{"--headless", "--journal", "a", "--journal", "b"}, "--journal once"},
      {{"--headless", "--journal-body-limit", "10"}, "needs --journal"},
      {{"--headless", "--journal", "-", "--journal-body-limit", "-1"}, "--journal-body-limit"},
      {{"--headless", "--journal", "-", "--journal-body-limit", "1073741825"}, "from 0 to"},
      {{"--headless", "--echo=1"}, "takes no value"},
      {{"--headless", "--allow-control=yes"}, "takes no value"},
      {{"--headless", "--fault"}, "--fault wants a value"},
      {{"--headless", "--fault", ""}, "KIND one of"},
      {{"--headless", "--fault", "explode"}, "not 'explode'"},
      {{"--headless", "--fault", "RESET"}, "KIND one of"},
      {{"--headless", "--fault", "reset:1"}, "reset takes no argument"},
      {{"--headless", "--fault", "hang:"}, "takes no argument"},
      {{"--headless", "--fault", "malformed-chunk:3"}, "takes no argument"},
      {{"--headless", "--fault", "garbage:0"}, "garbage wants a byte count"},
      {{"--headless", "--fault", "garbage:"}, "garbage wants"},
      {{"--headless", "--fault", "garbage:16777217"}, "from 1 to 16777216"},
      {{"--headless", "--fault", "truncate"}, "truncate wants a byte count"},
      {{"--headless", "--fault", "truncate:-1"}, "truncate wants"},
      {{"--headless", "--fault", "truncate:1k"}, "truncate wants"},
      {{"--headless", "--fault", "slow"}, "slow wants bytes per second"},
      {{"--headless", "--fault", "slow:0"}, "slow wants"},
      {{"--headless", "--fault", "slow:+5"}, "slow wants"},
      {{"--headless", "--fault", "delay"}, "delay wants milliseconds"},
      {{"--headless", "--fault", "delay:10-5"}, "MIN <= MAX"},
      {{"--headless", "--fault", "delay:-5"}, "delay wants"},
      {{"--headless", "--fault", "delay:5-"}, "delay wants"},
      {{"--headless", "--fault", "delay:1-3600001"}, "delay wants"},
      {{"--headless", "--fault", "delay: 5-10"}, "delay wants"},
      {{"--headless", "--fault", "garbage:\x01"}, "\\x01"},
      {{"--headless", "--fault-rate", "0.5"}, "--fault-rate needs --fault"},
      {{"--headless", "--fault", "close", "--fault-rate", "1.5"}, "from 0 to 1"},
      {{"--headless", "--fault", "close", "--fault-rate", "-0.1"}, "from 0 to 1"},
      {{"--headless", "--fault", "close", "--fault-rate", "1e-1"}, "from 0 to 1"},
      {{"--headless", "--fault", "close", "--fault-rate", "nan"}, "from 0 to 1"},
      {{"--headless", "--fault", "close", "--fault-rate", ""}, "from 0 to 1"},
      {{"--headless", "--fault", "close", "--fault-rate", "0.5x"}, "from 0 to 1"},
      {{"--headless", "--seed", "1"}, "--seed needs --fault or --allow-control"},
      {{"--headless", "--fault", "close", "--seed", "-1"}, "--seed wants"},
      {{"--headless", "--fault", "close", "--seed", "18446744073709551616"}, "--seed wants"},
      {{"--headless", "--fault", "close", "--seed", "0x10"}, "--seed wants"},
      {{"--headless", "--keep-alive=1"}, "takes no value"},
      {{"--headless", "--keep-alive-timeout", "5"}, "--keep-alive-timeout needs --keep-alive"},
      {{"--headless", "--keep-alive", "--keep-alive-timeout", "0"}, "from 1 to 86400"},
      {{"--headless", "--keep-alive", "--keep-alive-timeout", "0.5"}, "--keep-alive-timeout"},
      {{"--headless", "--max-requests", "5"}, "--max-requests needs --keep-alive"},
      {{"--headless", "--keep-alive", "--max-requests", "0"}, "from 1 to 1000000000"},
      {{"--headless", "--fault", "close-after:1"}, "--fault close-after:1 needs --keep-alive"},
      {{"--headless", "--fault", "reset", "--fault", "idle-close:5"},
       "--fault idle-close:5 needs --keep-alive"},
      {{"--headless", "--keep-alive", "--fault", "close-after:0"}, "close-after wants"},
      {{"--headless", "--keep-alive", "--fault", "idle-reset"}, "idle-reset wants milliseconds"},
      {{"--headless", "--http2=1"}, "takes no value"},
      {{"--headless", "--h2-max-streams", "10"}, "--h2-max-streams needs --http2"},
      {{"--headless", "--http2", "--h2-max-streams", "0"}, "from 1 to 2147483647"},
      {{"--headless", "--http2", "--h2-max-streams", "2147483648"}, "from 1 to 2147483647"},
      {{"--headless", "--fault", "idle-reset:5"}, "idle-reset:5 needs --keep-alive or --http2"},
      {{"--headless", "--fault", "rst-stream:BOGUS"}, "rst-stream wants an HTTP/2 error code"},
      {{"--headless", "--bogus"}, "unknown argument '--bogus'"},
      {{"--headless", "stray"}, "unknown argument 'stray'"},
  };
  for (const TCase& c : cases) {
    std::string joined;
    // The brackets keep an empty argument visible in the trace: a port without digits shows as
    // [--headless][--port][].
    for (const std::string& a : c.Args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    try {
      Parse(c.Args);
      // Reached only when Parse returned normally. An exception of another type is not caught
      // below; it leaves the loop and fails the test, so the later cases do not run.
      ADD_FAILURE() << "accepted";
    } catch (const EHeadlessUsage& e) {
      // The whole message is printed on a mismatch, since the table holds only a piece of it.
      EXPECT_NE(std::string(e.what()).find(c.Said), std::string::npos) << e.what();
    }
  }
}

TEST(HeadlessArguments, UsageNamesEveryOption) {
  // The program's name is passed in by the caller, while HeadlessVersion below takes no argument.
  const std::string usage = HeadlessUsage("quolentest");
  // The list is kept by hand, so a new option is checked only after it is added here. The three
  // names without dashes are not options, but the usage text has to mention them too.
  for (const char* option : {"--headless", "--port", "--text", "--text-file", "--status",
                             "--header", "--delay", "--quiet", "--read-timeout",
                             "--max-connections", "--max-body", "--backlog", "--body-wait",
                             "--keep-alive", "--keep-alive-timeout", "--max-requests", "--journal",
                             "--journal-body-limit", "--echo", "--fault", "--fault-rate",
                             "--seed", "--allow-control", "Quolen-Status", "Quolen-Delay",
                             "Quolen-Fault", "--tls-port", "--tls-cert", "--tls-key",
                             "--tls-self-signed", "--tls-cert-out", "--help", "--version"})
    EXPECT_NE(usage.find(option), std::string::npos) << option;
  // Searching backwards from position 0 can match only at the start, so this asks whether the text
  // begins with the name. The space after it keeps a longer name from passing.
  EXPECT_EQ(HeadlessVersion().rfind("quolentest ", 0), 0u);
}

}  // namespace
}  // namespace quolen
