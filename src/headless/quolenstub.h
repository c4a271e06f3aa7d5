// One stub mapping in the widely spoken JSON format of mock servers: a request pattern (method,
// URL, headers, query, cookies, form, credentials, body) and the response it gets (status,
// headers, body, delays, a fault), with priority, scenario and metadata. A mapping is parsed
// strictly (an unknown or ill-typed field is refused with its JSON pointer), is immutable once
// made, and is written back in the shape the admin API lists it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "headless/quolenfaults.h"
#include "headless/quolenstubmatch.h"

namespace quolen {

struct TRequestRecord;

// A request as the stubs see it, made once per request: headers and cookies as UTF-8 text (the
// head's bytes read as ISO-8859-1), query and form values percent-decoded. Body refers to bytes
// that must outlive the view (the record's body).
struct TStubRequest {
  using TPairs = std::vector<std::pair<std::string, std::string>>;
  std::string Method;  // as received, case and all
  std::string Url;     // the raw target: path and query, percent-encoding as it came
  std::string Path;    // the target up to "?"
  TPairs Query;
  TPairs Headers;
  TPairs Cookies;
  TPairs Form;  // only for a body of type application/x-www-form-urlencoded
  std::string_view Body;

  static TStubRequest FromRecord(const TRequestRecord& record);
  // The values of a header (name without regard to case), of a query parameter, cookie or form
  // field (names as they are), in order.
  std::vector<std::string> HeaderValues(std::string_view name) const;
  static std::vector<std::string> Values(const TPairs& pairs, std::string_view name);
};

enum class TStubUrlKind : std::uint8_t { Any, Url, UrlPath, UrlPattern, UrlPathPattern };

struct TStubNamedMatcher {
  std::string Name;
  TStubValueMatcher Matcher;
};

// The request part of a mapping (also what the admin API counts and finds requests by).
struct TStubRequestPattern {
  std::string Method = "ANY";  // a token compared with case; ANY and GET_OR_HEAD as named
  TStubUrlKind UrlKind = TStubUrlKind::Any;
  std::string Url;  // the value of url, urlPath, urlPattern or urlPathPattern
  std::shared_ptr<const TStubRegex> UrlRegex;
  std::vector<TStubNamedMatcher> Headers;
  std::vector<TStubNamedMatcher> Query;
  std::vector<TStubNamedMatcher> Cookies;
  std::vector<TStubNamedMatcher> Form;
  std::optional<std::pair<std::string, std::string>> BasicAuth;  // user name and password
  std::vector<TStubValueMatcher> Body;
  TStubJson Source;  // as given

  // Raises EStubInvalid with the pointer of what is wrong (pointer names json itself).
  static TStubRequestPattern Parse(const TStubJson& json, const std::string& pointer);

  bool Matches(const TStubRequest& request) const;
  bool MatchesMethod(std::string_view method) const;
  bool MatchesUrl(const TStubRequest& request) const;
  bool MatchesBasicAuth(const TStubRequest& request) const;
  // The Authorization value basicAuthCredentials stands for ("Basic dTpw").
  std::string BasicAuthValue() const;
  // Whether method and URL are exact, so that an index by method and path can find it.
  bool Indexable() const;
  // The path an exact URL names (url without its query, or urlPath).
  std::string IndexPath() const;

  // As the admin API lists it: the URL field kept, method (ANY when absent), then the rest as
  // given.
  TStubJson ToJson() const;
};

enum class TStubBodyKind : std::uint8_t { None, Bytes, File };

struct TStubDelay {
  enum class TKind : std::uint8_t { None, Fixed, Uniform, Lognormal };
  TKind Kind = TKind::None;
  double Milliseconds = 0;  // fixed
  std::int64_t Lower = 0, Upper = 0;  // uniform, both ends included
  double Median = 0, Sigma = 0;       // lognormal
  std::optional<double> MaxValue;
  // A sample from the request's generator, in milliseconds.
  std::int64_t Draw(TFaultRandom& random) const;
};

// The response part of a mapping.
struct TStubResponse {
  int Status = 200;
  std::optional<std::string> StatusMessage;
  // In the order given, names that differ only in case merged under the first spelling.
  std::vector<std::pair<std::string, std::vector<std::string>>> Headers;
  TStubBodyKind BodyKind = TStubBodyKind::None;
  std::string Body;          // the bytes of body, jsonBody or base64Body
  std::string BodyFileName;  // relative to the files folder, checked to stay inside it
  std::optional<std::int64_t> FixedDelayMs;
  TStubDelay Distribution;
  std::optional<int> DribbleChunks;  // chunkedDribbleDelay
  std::int64_t DribbleMs = 0;
  std::optional<TFault> Fault;
  std::string FaultName;  // as given
  TStubJson Source;

  static TStubResponse Parse(const TStubJson& json, const std::string& pointer);
  bool HasHeader(std::string_view name) const;
  TStubJson ToJson() const;
};

// The peer's four fault names mapped onto this server's faults by their effect on the wire:
// CONNECTION_RESET_BY_PEER is reset, EMPTY_RESPONSE close, MALFORMED_RESPONSE_CHUNK
// malformed-chunk, RANDOM_DATA_THEN_CLOSE garbage:36; any other value is read as --fault reads
// it, so every kind this server has is a stub's too. Nothing, with why in error, for a value
// that is neither.
std::optional<TFault> ParseStubFault(const std::string& name, std::string& error);

class TStubMapping {
 public:
  // Raises EStubInvalid with the pointer (below pointer) of what is wrong. A mapping without id
  // or uuid gets a new random one.
  static std::shared_ptr<const TStubMapping> Parse(const TStubJson& json,
                                                   const std::string& pointer = "");
  // JSON text, its syntax errors refused with the pointer "" and the parser's message.
  static std::shared_ptr<const TStubMapping> ParseText(std::string_view text);

  const std::string& Id() const { return FId; }
  bool IdGiven() const { return FIdGiven; }
  const std::optional<std::string>& Name() const { return FName; }
  // 1 is high; absent counts as 5.
  long long Priority() const { return FPriority.value_or(5); }
  const std::optional<long long>& GivenPriority() const { return FPriority; }
  const std::optional<bool>& Persistent() const { return FPersistent; }
  // Empty when the mapping takes part in no scenario; the required and new states count only
  // with a scenario name.
  const std::string& ScenarioName() const { return FScenarioName; }
  const std::optional<std::string>& RequiredScenarioState() const { return FRequiredState; }
  const std::optional<std::string>& NewScenarioState() const { return FNewState; }
  // As given; null when none was.
  const TStubJson& Metadata() const { return FMetadata; }
  const TStubRequestPattern& Request() const { return FRequest; }
  const TStubResponse& Response() const { return FResponse; }

  // As the admin API lists it: id, name, request, response, uuid, then persistent, priority,
  // the scenario fields and metadata when given.
  TStubJson ToJson() const;
  // The same mapping under another id (a replacement keeps the id in its address).
  std::shared_ptr<const TStubMapping> WithId(std::string id) const;

 private:
  TStubMapping() = default;
  std::string FId;
  bool FIdGiven = false;
  std::optional<std::string> FName;
  std::optional<long long> FPriority;
  std::optional<bool> FPersistent;
  std::string FScenarioName;
  std::optional<std::string> FRequiredState;
  std::optional<std::string> FNewState;
  std::optional<std::string> FGivenRequiredState;  // as written, echoed even without a scenario
  std::optional<std::string> FGivenNewState;
  TStubJson FMetadata;
  TStubRequestPattern FRequest;
  TStubResponse FResponse;
};

using TStubMappingPtr = std::shared_ptr<const TStubMapping>;

}  // namespace quolen
