// What a request's plan says: the options' defaults, the configuration's resolvers, then the
// control headers, each over what came before.
#include "headless/quolenreplyplan.h"

#include <gtest/gtest.h>

#include <string>

#include "headless/quolenoptions.h"
#include "protocols/IdText.h"

namespace quolen {
namespace {

TFault Fault(const std::string& text) {
  std::string error;
  const std::optional<TFault> fault = ParseFault(text, error);
  EXPECT_TRUE(fault) << error;
  return fault.value_or(TFault());
}

THeadlessConfig Config() {
  THeadlessConfig config;
  config.Status = 201;
  config.Headers = {u"X-One: 1"};
  config.DelayMs = 5;
  config.Text = u"text\r\n";
  return config;
}

TRequestRecord WithHeaders(TRecordHeaders headers) {
  TRequestRecord record;
  record.Headers = std::move(headers);
  return record;
}

TEST(ReplyPlan, EachStepDecidesOverTheOnesBefore) {
  struct TCase {
    const char* Name;
    bool Echo;
    bool AllowControl;
    bool OtherMethod;
    TRecordHeaders Headers;
    int Status;
    TReplyBodyKind Body;
    std::size_t HeaderLines;
    std::int64_t DelayMs;
    std::optional<TFaultKind> Fault;
  };
  const TCase cases[] = {
      {"GET gets the options' reply", false, false, false, {}, 201, TReplyBodyKind::Text, 1, 5,
       std::nullopt},
      {"another method the window's empty 200", false, false, true, {}, 200,
       TReplyBodyKind::None, 0, 0, std::nullopt},
      {"with the echo every method carries it", true, false, true, {}, 201,
       TReplyBodyKind::Echo, 1, 5, std::nullopt},
      {"control headers are headers unless allowed", false, false, false,
       {{"Quolen-Status", "503"}}, 201, TReplyBodyKind::Text, 1, 5, std::nullopt},
      {"an allowed status, delay and fault win", false, true, false,
       {{"quolen-status", "503"}, {"Quolen-Delay", "0"}, {"Quolen-Fault", "reset"}}, 503,
       TReplyBodyKind::Text, 1, 0, fkReset},
      {"and apply to another method too", false, true, true,
       {{"Quolen-Status", "404"}, {"Quolen-Delay", "7"}}, 404, TReplyBodyKind::None, 0, 7,
       std::nullopt},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    THeadlessConfig config = Config();
    config.Echo = c.Echo;
    config.AllowControl = c.AllowControl;
    const TRequestRecord record = WithHeaders(c.Headers);
    const TReplyPlan plan = ResolveReply(config, TReplyRequest{record, c.OtherMethod, 3});
    EXPECT_EQ(plan.Status, c.Status);
    EXPECT_EQ(plan.Body, c.Body);
    if (c.Body == TReplyBodyKind::Text) {
      EXPECT_EQ(plan.Text, u"text\r\n");
    }
    EXPECT_EQ(plan.Headers.size(), c.HeaderLines);
    EXPECT_EQ(plan.DelayMs, c.DelayMs);
    EXPECT_EQ(plan.Fault ? std::optional<TFaultKind>(plan.Fault->Kind) : std::nullopt, c.Fault);
  }
}

// A bad control value leaves nothing of the plan but a 400 saying what is wrong: no fault, no
// delay and none of the options' headers.
TEST(ReplyPlan, ABadControlValueMakesThePlanA400) {
  THeadlessConfig config = Config();
  config.AllowControl = true;
  config.Faults = TFaultPlan({Fault("reset")}, 1.0, 1);
  const TRequestRecord record =
      WithHeaders({{"Quolen-Status", "200"}, {"Quolen-Status", "201"}});
  const TReplyPlan plan = ResolveReply(config, TReplyRequest{record, false, 0});
  EXPECT_EQ(plan.Status, 400);
  EXPECT_EQ(plan.ContentType, u"text/plain");
  EXPECT_EQ(plan.Body, TReplyBodyKind::Text);
  EXPECT_EQ(plan.Text.substr(0, 13), u"Quolen-Status");
  EXPECT_EQ(plan.Text.substr(plan.Text.size() - 2), u"\r\n");
  EXPECT_FALSE(plan.Fault);
  EXPECT_EQ(plan.DelayMs, 0);
  EXPECT_TRUE(plan.Headers.empty());
}

// What a fault draws (a delay's length, garbage bytes) comes from the request's generator after
// the fault's choice; a fault the request names draws from a fresh one, as if no choice had been
// made: a seed repeats both.
TEST(ReplyPlan, AFaultDrawsFromItsRequestsGenerator) {
  THeadlessConfig config = Config();
  config.AllowControl = true;
  config.Faults = TFaultPlan({Fault("delay:1-1000000"), Fault("garbage")}, 1.0, 42);
  for (const std::uint64_t sequence : {0u, 1u, 7u}) {
    SCOPED_TRACE(sequence);
    TFaultRandom chosen = config.Faults.RandomFor(sequence);
    const std::optional<TFault> fault = config.Faults.Choose(chosen);
    const TRequestRecord plain;
    TReplyPlan plan = ResolveReply(config, TReplyRequest{plain, false, sequence});
    ASSERT_EQ(plan.Fault, fault);
    EXPECT_EQ(plan.Random.Next(), chosen.Next());

    const TRequestRecord naming = WithHeaders({{"Quolen-Fault", "delay:1-1000000"}});
    plan = ResolveReply(config, TReplyRequest{naming, false, sequence});
    TFaultRandom fresh = config.Faults.RandomFor(sequence);
    EXPECT_EQ(plan.Random.Next(), fresh.Next());
  }
}

// Resolvers of the configuration (a table of stubs) see the defaults' plan and change it; the
// control headers still have the last word.
TEST(ReplyPlan, TheConfigurationsResolversComeBetweenTheDefaultsAndTheControlHeaders) {
  class TTeapot : public TReplyResolver {
   public:
    void Resolve(const THeadlessConfig&, const TReplyRequest& request,
                 TReplyPlan& plan) const override {
      Seen = plan.Status;
      if (request.Record.Target != "/teapot") return;
      plan.Status = 418;
      plan.Body = TReplyBodyKind::Bytes;
      plan.Bytes = std::string("\0\xFF", 2);
    }
    mutable int Seen = 0;
  };
  auto teapot = std::make_shared<TTeapot>();
  THeadlessConfig config = Config();
  config.AllowControl = true;
  config.Resolvers = {teapot};
  TRequestRecord record;
  record.Target = "/teapot";
  TReplyPlan plan = ResolveReply(config, TReplyRequest{record, false, 0});
  EXPECT_EQ(teapot->Seen, 201);
  EXPECT_EQ(plan.Status, 418);
  EXPECT_EQ(plan.Body, TReplyBodyKind::Bytes);
  EXPECT_EQ(plan.Bytes, std::string("\0\xFF", 2));
  record.Headers = {{"Quolen-Status", "500"}};
  plan = ResolveReply(config, TReplyRequest{record, false, 0});
  EXPECT_EQ(plan.Status, 500);
  EXPECT_EQ(plan.Body, TReplyBodyKind::Bytes);
  record.Target = "/";
  EXPECT_EQ(ResolveReply(config, TReplyRequest{record, false, 0}).Body, TReplyBodyKind::Text);
}

}  // namespace
}  // namespace quolen
