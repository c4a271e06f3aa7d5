/*
 * Checks how faults are read from text and written back, how a plan draws them from a seed, and
 * how request headers pick a status, a delay or a fault for one reply. ParseFault turns text into
 * a TFault, whose two numbers mean different things for different kinds, and FaultText turns it
 * back. A TFaultPlan holds a list of faults, a rate and a seed. For a request, RandomFor(n) makes
 * the generator that Choose then draws from; ChooseForConnection(n) needs only the number. The
 * tests share no state.
 */
#include "headless/quolenfaults.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace quolen {
namespace {

TEST(Faults, EveryKindIsReadAndWrittenBackAlike) {
  struct TCase {
    const char* Text;
    TFault Fault;
    // Differs from Text where a default is filled in or a code has a name: "garbage" comes back as
    // "garbage:64", "delay:30" as the range "delay:30-30" and "rst-stream:0" as
    // "rst-stream:NO_ERROR". Code 14 has no name here, so "goaway:14" keeps its number.
    const char* Written;
  };
  const TCase cases[] = {
      {"reset", {fkReset, 0, 0}, "reset"},
      {"close", {fkClose, 0, 0}, "close"},
      {"hang", {fkHang, 0, 0}, "hang"},
      {"garbage", {fkGarbage, 64, 0}, "garbage:64"},
      {"garbage:1", {fkGarbage, 1, 0}, "garbage:1"},
      {"garbage:16777216", {fkGarbage, 16777216, 0}, "garbage:16777216"},
      {"truncate:0", {fkTruncate, 0, 0}, "truncate:0"},
      {"truncate:100", {fkTruncate, 100, 0}, "truncate:100"},
      {"malformed-chunk", {fkMalformedChunk, 0, 0}, "malformed-chunk"},
      {"slow:1", {fkSlow, 1, 0}, "slow:1"},
      {"delay:0-0", {fkDelay, 0, 0}, "delay:0-0"},
      {"delay:10-250", {fkDelay, 10, 250}, "delay:10-250"},
      {"delay:30", {fkDelay, 30, 30}, "delay:30-30"},
      {"close-after:1", {fkCloseAfter, 1, 0}, "close-after:1"},
      {"close-after:1000000000", {fkCloseAfter, 1000000000, 0}, "close-after:1000000000"},
      {"idle-close:0", {fkIdleClose, 0, 0}, "idle-close:0"},
      {"idle-reset:3600000", {fkIdleReset, 3600000, 0}, "idle-reset:3600000"},
      {"rst-stream", {fkRstStream, 2, 0}, "rst-stream:INTERNAL_ERROR"},
      {"rst-stream:CANCEL", {fkRstStream, 8, 0}, "rst-stream:CANCEL"},
      {"rst-stream:0", {fkRstStream, 0, 0}, "rst-stream:NO_ERROR"},
      {"rst-stream:HTTP_1_1_REQUIRED", {fkRstStream, 13, 0}, "rst-stream:HTTP_1_1_REQUIRED"},
      {"rst-stream:4294967295", {fkRstStream, 4294967295, 0}, "rst-stream:4294967295"},
      {"goaway", {fkGoAway, 0, 0}, "goaway:NO_ERROR"},
      {"goaway:ENHANCE_YOUR_CALM", {fkGoAway, 11, 0}, "goaway:ENHANCE_YOUR_CALM"},
      {"goaway:14", {fkGoAway, 14, 0}, "goaway:14"},
      {"stall", {fkStall, 0, 0}, "stall"},
      {"no-window", {fkNoWindow, 0, 0}, "no-window"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    std::string error;
    const std::optional<TFault> fault = ParseFault(c.Text, error);
    // Stops the test on a failed parse, since the checks below dereference the optional.
    ASSERT_TRUE(fault) << error;
    EXPECT_EQ(*fault, c.Fault);
    EXPECT_EQ(FaultText(*fault), c.Written);
    // The written form must parse to the same fault even where it differs from the text first
    // given. Comparing optionals makes a failed second parse a mismatch, not a bad dereference.
    EXPECT_EQ(ParseFault(FaultText(*fault), error), fault);
  }
}

TEST(Faults, TheGeneratorIsFixedByItsSeedAndUniform) {
  // splitmix64's published first outputs for seed 0: the sequence is the same everywhere.
  TFaultRandom zero(0);
  EXPECT_EQ(zero.Next(), 0xE220A8397B1DCDAFu);
  EXPECT_EQ(zero.Next(), 0x6E789E6AA1B965F4u);
  // The fixed seed gives the same draws on every run, so the tolerances below cannot fail by
  // chance now and then.
  TFaultRandom random(7);
  std::map<std::uint64_t, int> counts;
  for (int i = 0; i < 60000; ++i) ++counts[random.Below(3)];
  // Below(3) may give 0, 1 and 2 only: a value out of range would add a fourth key, one never
  // drawn would leave two.
  ASSERT_EQ(counts.size(), 3u);
  // 60000 draws over three values is 20000 each; the standard deviation is about 115, so 1000
  // leaves ample room yet still shows a real bias.
  for (const auto& [value, count] : counts) EXPECT_NEAR(count, 20000, 1000) << value;
  for (int i = 0; i < 1000; ++i) {
    const std::int64_t between = random.Between(5, 7);
    EXPECT_GE(between, 5);
    EXPECT_LE(between, 7);
    const double unit = random.Unit();
    EXPECT_GE(unit, 0.0);
    EXPECT_LT(unit, 1.0);
  }
  // Both ends belong to the range, so equal ends are valid and leave one possible value.
  EXPECT_EQ(random.Between(9, 9), 9);
}

// The choices of request n depend on the seed and n alone, so a run repeats when the requests
// come in the same order, whichever connection or thread serves them.
TEST(Faults, APlanRepeatsItsChoicesForTheSameSeedAndRequestNumbers) {
  const std::vector<TFault> faults = {{fkReset, 0, 0}, {fkClose, 0, 0}, {fkGarbage, 8, 0}};
  const TFaultPlan plan(faults, 0.5, 1);
  // Lists the choices for requests from up to but not including to, "-" standing for no fault.
  // Each request gets a new generator, so nothing carries over from the one before.
  const auto sequence = [](const TFaultPlan& p, std::uint64_t from, std::uint64_t to) {
    std::vector<std::string> chosen;
    for (std::uint64_t n = from; n < to; ++n) {
      TFaultRandom random = p.RandomFor(n);
      const std::optional<TFault> fault = p.Choose(random);
      chosen.push_back(fault ? FaultText(*fault) : "-");
    }
    return chosen;
  };
  const std::vector<std::string> first = sequence(plan, 0, 400);
  EXPECT_EQ(sequence(TFaultPlan(faults, 0.5, 1), 0, 400), first);
  // Asked out of order, request 300 gets the same as in order.
  EXPECT_EQ(sequence(plan, 300, 301)[0], first[300]);
  EXPECT_NE(sequence(TFaultPlan(faults, 0.5, 2), 0, 400), first);
  std::map<std::string, int> counts;
  for (const std::string& c : first) ++counts[c];
  // A rate of 0.5 leaves about 200 of 400 requests without a fault. The other 200 fall to three
  // kinds, about 67 each if shared evenly, hence the floor of 40 below.
  EXPECT_NEAR(counts["-"], 200, 40);
  for (const char* kind : {"reset", "close", "garbage:8"}) EXPECT_GT(counts[kind], 40) << kind;

  for (const double rate : {0.0, 1.0}) {
    const std::vector<std::string> all = sequence(TFaultPlan(faults, rate, 1), 0, 200);
    // The set folds duplicates, so the count is 1 if some request went without a fault and 0 if
    // every one got a fault.
    EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).count("-"), rate == 0.0 ? 1u : 0u);
  }
  TFaultRandom random = TFaultPlan().RandomFor(0);
  EXPECT_FALSE(TFaultPlan().Choose(random));
}

// Faults of connections and of requests are chosen apart: each from its own kinds, connection
// n's from the seed and n alone, with the same rate.
TEST(Faults, ConnectionsChooseTheirFaultsApartFromRequests) {
  // Two kinds that only requests draw (reset, truncate) and two that only connections draw
  // (close-after, idle-close).
  const std::vector<TFault> faults = {{fkReset, 0, 0}, {fkCloseAfter, 2, 0},
                                      {fkIdleClose, 50, 0}, {fkTruncate, 5, 0}};
  const TFaultPlan plan(faults, 0.5, 1);
  EXPECT_TRUE(plan.HasConnectionFaults());
  EXPECT_FALSE(TFaultPlan({{fkReset, 0, 0}}, 1, 1).HasConnectionFaults());
  TFaultRandom any(1);
  // Even at rate 1 a request gets nothing when the plan holds only a connection's kind.
  EXPECT_FALSE(TFaultPlan({{fkIdleReset, 1, 0}}, 1, 1).Choose(any));
  const auto connections = [](const TFaultPlan& p) {
    std::vector<std::string> chosen;
    for (std::uint64_t n = 1; n <= 400; ++n) {
      const std::optional<TFault> fault = p.ChooseForConnection(n);
      chosen.push_back(fault ? FaultText(*fault) : "-");
    }
    return chosen;
  };
  const std::vector<std::string> first = connections(plan);
  EXPECT_EQ(connections(TFaultPlan(faults, 0.5, 1)), first);
  EXPECT_NE(connections(TFaultPlan(faults, 0.5, 2)), first);
  std::map<std::string, int> counts;
  for (const std::string& c : first) ++counts[c];
  // "-" and the two connection kinds; a request's kind drawn here would be a fourth key. This
  // comes before the lookups below because operator[] adds a missing key.
  EXPECT_EQ(counts.size(), 3u);
  EXPECT_NEAR(counts["-"], 200, 40);
  EXPECT_GT(counts["close-after:2"], 40);
  EXPECT_GT(counts["idle-close:50"], 40);
  std::map<std::string, int> requests;
  for (std::uint64_t n = 0; n < 400; ++n) {
    TFaultRandom random = plan.RandomFor(n);
    const std::optional<TFault> fault = plan.Choose(random);
    ++requests[fault ? FaultText(*fault) : "-"];
  }
  EXPECT_EQ(requests.size(), 3u);
  EXPECT_GT(requests["reset"], 40);
  EXPECT_GT(requests["truncate:5"], 40);
  EXPECT_FALSE(TFaultPlan(faults, 0, 1).ChooseForConnection(1));
}

TEST(ControlHeaders, GoodValuesAreTakenAndBadOnesSayWhatIsWrong) {
  using THeaders = std::vector<std::pair<std::string, std::string>>;
  TControlRequest control;
  std::string error;
  // Header names match in any case, blanks around a value are dropped, and other headers such as
  // Host are passed over.
  ASSERT_TRUE(ParseControlHeaders({{"Host", "a"}, {"quolen-status", " 503 "},
                                   {"QUOLEN-DELAY", "25"}, {"Quolen-Fault", "truncate:10"}},
                                  control, error))
      << error;
  EXPECT_EQ(control.Status, 503);
  EXPECT_EQ(control.DelayMs, 25);
  EXPECT_EQ(control.Fault, (TFault{fkTruncate, 10, 0}));
  ASSERT_TRUE(ParseControlHeaders({{"X-Quolen-Status", "x"}}, control, error));
  // The same control still held 503, 25 and truncate:10 from the call before, so this also shows
  // that parsing clears old values.
  EXPECT_FALSE(control.Status || control.DelayMs || control.Fault);

  struct TCase {
    THeaders Headers;
    // A part of the message, not the whole, so a row may give only the words that matter to it.
    const char* Said;
  };
  // Several rows sit just past a limit: 99, 3600001, and 4294967296, one more than the largest
  // code accepted. Error code names, unlike header names, are case-sensitive, so "cancel" is
  // refused.
  const TCase cases[] = {
      {{{"Quolen-Status", "99"}}, "Quolen-Status wants a whole number from 100 to 999, not '99'"},
      {{{"Quolen-Status", ""}}, "not ''"},
      {{{"Quolen-Status", "2OO"}}, "not '2OO'"},
      {{{"Quolen-Delay", "-1"}}, "Quolen-Delay wants milliseconds from 0 to 3600000, not '-1'"},
      {{{"Quolen-Delay", "3600001"}}, "Quolen-Delay wants"},
      {{{"Quolen-Fault", "boom"}}, "Quolen-Fault: wants KIND[:ARG]"},
      {{{"Quolen-Fault", "slow:0"}}, "Quolen-Fault: slow wants bytes per second"},
      {{{"Quolen-Fault", "close-after:0"}},
       "Quolen-Fault: close-after wants a number of replies (close-after:N) from 1 to"},
      {{{"Quolen-Fault", "close-after"}}, "close-after wants a number of replies"},
      {{{"Quolen-Fault", "idle-close:-1"}},
       "Quolen-Fault: idle-close wants milliseconds (idle-close:MS) from 0 to 3600000"},
      {{{"Quolen-Fault", "idle-reset:soon"}}, "idle-reset wants milliseconds (idle-reset:MS)"},
      {{{"Quolen-Fault", "rst-stream:cancel"}},
       "Quolen-Fault: rst-stream wants an HTTP/2 error code (rst-stream:CODE) such as CANCEL"},
      {{{"Quolen-Fault", "goaway:4294967296"}}, "goaway wants an HTTP/2 error code"},
      {{{"Quolen-Fault", "goaway:"}}, "goaway wants an HTTP/2 error code"},
      {{{"Quolen-Fault", "stall:1"}}, "stall takes no argument"},
      {{{"Quolen-Fault", "no-window:1"}}, "no-window takes no argument"},
      {{{"Quolen-Status", "200"}, {"quolen-status", "201"}}, "quolen-status may be given once"},
      // A value from the network comes back escaped, on one line.
      {{{"Quolen-Fault", "\x01\xFF\"\\"}}, "not '\\x01\\xff\"\\x5c'"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Said);
    // Otherwise a message left by the previous row could satisfy this one.
    error.clear();
    EXPECT_FALSE(ParseControlHeaders(c.Headers, control, error));
    EXPECT_NE(error.find(c.Said), std::string::npos) << error;
    EXPECT_EQ(error.find_first_of("\r\n"), std::string::npos);
  }
}

}  // namespace
}  // namespace quolen
