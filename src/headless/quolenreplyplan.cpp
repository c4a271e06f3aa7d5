/*
 * Builds a reply plan by letting successive stages write into one TReplyPlan, so a field holds
 * what the last stage to set it left there. The defaults seed the generator first, because the
 * fault choice draws from it. The control headers come last and so outrank both the options and
 * the configured resolvers; when they are refused, the plan built so far is thrown away whole.
 */
#include "headless/quolenreplyplan.h"

#include <utility>

#include "headless/quolenoptions.h"
#include "headless/quolenreplyfile.h"
#include "protocols/IdText.h"

namespace quolen {

std::shared_ptr<const THeadlessConfig> MakeHeadlessConfig(const THeadlessOptions& options,
                                                          TReplyTextFile* textFile,
                                                          std::uint64_t seed) {
  auto config = std::make_shared<THeadlessConfig>();
  config->Status = options.Status;
  config->Headers = options.Headers;
  config->DelayMs = options.DelayMs;
  config->Text = options.Text;
  // Only the raw pointer is kept, so the text file object must outlive the configuration.
  config->TextFile = textFile;
  config->Echo = options.Echo;
  config->Faults = TFaultPlan(options.Faults, options.FaultRate, seed);
  config->AllowControl = options.AllowControl;
  return config;
}

void ResolveDefaults(const THeadlessConfig& config, const TReplyRequest& request,
                     TReplyPlan& plan) {
  plan.Random = config.Faults.RandomFor(request.Sequence);
  // Drawn before the method check below, so a request with another method can get a fault too.
  plan.Fault = config.Faults.Choose(plan.Random);
  // Other methods keep the window's empty 200 unless something else changes their reply.
  if (request.OtherMethod && !config.Echo) return;
  plan.Status = config.Status;
  plan.Headers = config.Headers;
  plan.DelayMs = config.DelayMs;
  if (config.Echo) {
    plan.Body = TReplyBodyKind::Echo;
  } else {
    plan.Body = TReplyBodyKind::Text;
    plan.Text = config.TextFile != nullptr ? config.TextFile->Current() : config.Text;
  }
}

void ResolveControl(const THeadlessConfig& config, const TReplyRequest& request,
                    TReplyPlan& plan) {
  if (!config.AllowControl) return;
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& [name, value] : request.Record.Headers)
    if (value) headers.emplace_back(name, *value);
  TControlRequest control;
  std::string error;
  const bool parsed = ParseControlHeaders(headers, control, error);
  if (parsed && request.OverHTTP2 && control.Fault && control.Fault->Kind == fkMalformedChunk) {
    error = std::string(ControlFaultHeader) +
            ": malformed-chunk has no meaning over HTTP/2, which frames no chunks";
  }
  if (!error.empty()) {
    // Starting from a fresh plan drops the delay, fault and headers gathered so far, so the
    // refusal goes out without them.
    TReplyPlan refusal;
    refusal.Status = 400;
    refusal.ContentType = u"text/plain";
    refusal.Body = TReplyBodyKind::Text;
    refusal.Text = FromUtf8(error) + u"\r\n";
    plan = std::move(refusal);
    return;
  }
  if (control.Fault) {
    plan.Fault = control.Fault;
    plan.Random = config.Faults.RandomFor(request.Sequence);
  }
  // The body and headers stay as they were: a plan of 200 with text, given a control status of
  // 503, still carries that text.
  if (control.Status) plan.Status = *control.Status;
  if (control.DelayMs) plan.DelayMs = *control.DelayMs;
}

TReplyPlan ResolveReply(const THeadlessConfig& config, const TReplyRequest& request) {
  TReplyPlan plan;
  ResolveDefaults(config, request, plan);
  for (const auto& resolver : config.Resolvers) resolver->Resolve(config, request, plan);
  ResolveControl(config, request, plan);
  return plan;
}

}  // namespace quolen
