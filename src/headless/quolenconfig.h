// What the headless mode's requests get, as one immutable object: made whole (from the command
// line's options today; from an admin request or a reloaded file later), then only read. The
// server holds the one in use behind an atomically swapped shared pointer: a request keeps the
// configuration it began with to its end, and a replacement takes effect from the next request
// on, without a lock on the request path.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "errors/IdExceptionCore.h"
#include "headless/quolenfaults.h"

namespace quolen {

class TReplyResolver;
class TReplyTextFile;
struct THeadlessOptions;

struct THeadlessConfig {
  // What replies to GET, HEAD and POST carry (and every method's reply with Echo).
  int Status = 200;
  std::vector<IdString> Headers;  // "Name: value"
  int DelayMs = 0;
  IdString Text;                      // the reply text, line breaks as CR LF
  TReplyTextFile* TextFile = nullptr;  // when set, the text comes from it (not owned)
  bool Echo = false;  // every method gets its request as JSON
  TFaultPlan Faults;  // one chosen per request, with its rate and seed
  bool AllowControl = false;  // the control headers choose for their request
  // Run after the defaults and before the control headers (a table of stubs, say), in order.
  std::vector<std::shared_ptr<const TReplyResolver>> Resolvers;

  // Whether methods other than GET, HEAD and POST get anything but the window's empty 200.
  bool AnswersOtherMethods() const {
    return Echo || !Faults.Empty() || AllowControl || !Resolvers.empty();
  }
  // Whether a reply is decided from the request's record (headers, body, target).
  bool ReadsRequests() const { return Echo || AllowControl || !Resolvers.empty(); }
};

// The configuration of the options: their text (or textFile, which must outlive every request
// that uses the result), status, headers, delay, echo, faults with the given seed, and control.
std::shared_ptr<const THeadlessConfig> MakeHeadlessConfig(const THeadlessOptions& options,
                                                          TReplyTextFile* textFile,
                                                          std::uint64_t seed);

}  // namespace quolen
