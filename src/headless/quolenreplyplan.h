// What one request gets, decided in one place: the request is resolved into a plan, a plain
// value, which resolvers fill in order (the options' defaults, then the configuration's own
// resolvers such as a table of stubs, then the request's control headers), each seeing what
// those before it decided. The executor then carries the plan out.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "errors/IdExceptionCore.h"
#include "headless/quolenconfig.h"
#include "headless/quolenfaults.h"
#include "headless/quolenrequestrecord.h"

namespace quolen {

class TStubMapping;

enum class TReplyBodyKind : std::uint8_t {
  None,   // no content (the window's reply to other methods)
  Text,   // Text, written in the reply's charset (ISO-8859-1)
  Bytes,  // Bytes as they are
  File,   // the bytes of the file named by File, read when the reply is made
  Echo    // the request as JSON
};

struct TReplyPlan {
  int Status = 200;
  IdString Reason;       // empty: the status's own
  IdString ContentType;  // empty: the reply's own
  bool NoContentType = false;  // no Content-Type line at all (a stub's reply that gives none)
  // Header lines added to the reply; one naming Content-Type, Content-Length or Connection
  // takes the place of the reply's own line.
  std::vector<IdString> Headers;
  TReplyBodyKind Body = TReplyBodyKind::None;
  IdString Text;
  std::string Bytes;
  std::string File;
  // When set, File is relative to FileRoot and is read without a name or link leading out.
  bool FileBeneath = false;
  std::string FileRoot;
  std::int64_t DelayMs = 0;
  // The body sent in DribbleChunks chunks over DribbleMs, a pause before each; 0: at once.
  int DribbleChunks = 0;
  std::int64_t DribbleMs = 0;
  std::optional<TFault> Fault;
  // The request's own generator: what its fault draws (a delay, garbage bytes) comes from it.
  TFaultRandom Random{0};
  // A table of stubs was asked (the journal then names the stub), and the stub that matched.
  bool StubsConsulted = false;
  std::shared_ptr<const TStubMapping> Stub;
};

// What a resolver sees of a request.
struct TReplyRequest {
  // Its record; empty unless the configuration reads requests or a log or journal wants it.
  const TRequestRecord& Record;
  bool OtherMethod;        // neither GET, HEAD nor POST
  std::uint64_t Sequence;  // its number among the requests resolved, for the fault choice
  bool OverHTTP2 = false;  // it came on an HTTP/2 stream
};

class TReplyResolver {
 public:
  virtual ~TReplyResolver() = default;
  // Changes what the plan says for the request. Called from any connection's thread at once.
  virtual void Resolve(const THeadlessConfig& config, const TReplyRequest& request,
                       TReplyPlan& plan) const = 0;
};

// The options' defaults: GET, HEAD and POST (and every method with the echo) get the status,
// headers, delay and text or echo; other methods the window's empty 200. A fault is drawn from
// the request's generator.
void ResolveDefaults(const THeadlessConfig& config, const TReplyRequest& request,
                     TReplyPlan& plan);
// The control headers, when allowed: a status, a delay and a fault the request names take the
// place of the plan's (a fault named draws from a fresh generator of the request, as if nothing
// had been drawn); a bad or repeated value makes the plan a 400 saying what is wrong, as does
// a fault that HTTP/2 has no meaning for (malformed-chunk) on an HTTP/2 stream.
void ResolveControl(const THeadlessConfig& config, const TReplyRequest& request,
                    TReplyPlan& plan);

// The plan of the request: every resolver in order.
TReplyPlan ResolveReply(const THeadlessConfig& config, const TReplyRequest& request);

}  // namespace quolen
