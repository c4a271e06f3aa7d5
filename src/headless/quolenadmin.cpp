/*
 * Answers HTTP requests under the admin prefix, which read and edit the stub mappings, the request
 * journal and the scenarios. Answer checks the client and splits the target, then Route picks a
 * handler by path and method; an EStubInvalid thrown while input is read comes back to Answer and
 * becomes a 422 reply. A stub table is replaced, not edited: a handler derives a new one from the
 * current one and installs it in a copied configuration, holding FChange from the read to the
 * install so that concurrent edits are not lost. Listings take no such lock and work on the table
 * they fetched.
 */
#include "headless/quolenadmin.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <optional>
#include <utility>

#include "headless/quolenheadlessserver.h"
#include "headless/quolenjournal.h"
#include "headless/quolenrequestlog.h"
#include "headless/quolenstubfiles.h"
#include "headless/quolenstubnearmiss.h"
#include "headless/quolenstubtext.h"

namespace quolen {

namespace {

// IsAdminTarget tests for this prefix and Answer cuts it off by its length, so Route sees
// "/__admin/mappings/x" as "/mappings/x".
constexpr std::string_view kAdmin = "/__admin";

// ---------------------------------------------------------------------------------------------
// Replies

TReplyPlan JsonReply(int status, const TStubJson& json) {
  TReplyPlan plan;
  plan.Status = status;
  // The type is written out in Headers below, so the plan's own one is switched off.
  plan.NoContentType = true;
  plan.Headers = {u"Content-Type: application/json", u"Vary: Origin"};
  plan.Body = TReplyBodyKind::Bytes;
  plan.Bytes = StubPrettyJson(json);
  return plan;
}

// Starts with neither body nor Content-Type; a caller with more to say fills in Headers or Bytes
// afterwards, as the 302 and 403 replies do.
TReplyPlan EmptyReply(int status) {
  TReplyPlan plan;
  plan.Status = status;
  plan.NoContentType = true;
  plan.Body = TReplyBodyKind::Bytes;
  return plan;
}

// Even a single error goes into a list: {"errors": [error]}. array() is spelled out because the
// library decides by content whether plain braces mean an array or an object.
TStubJson Errors(TStubJson error) {
  TStubJson json = TStubJson::object();
  json["errors"] = TStubJson::array({std::move(error)});
  return json;
}

// A body that is not a usable mapping, pattern or matcher: the field named by its pointer.
TReplyPlan InvalidReply(const EStubInvalid& e) {
  TStubJson error = TStubJson::object();
  error["code"] = 10;
  TStubJson source = TStubJson::object();
  // A syntax error has an empty pointer because no field can be named for it; "source" is then
  // still sent, as an empty object.
  if (!e.Pointer().empty()) source["pointer"] = e.Pointer();
  error["source"] = source;
  error["title"] = "Error parsing JSON";
  error["detail"] = e.Detail();
  return JsonReply(422, Errors(std::move(error)));
}

// The short form of an error, without source or detail. The title has to say everything, so
// callers build it from the offending value or the caught message.
TReplyPlan TitledError(int status, int code, const std::string& title) {
  TStubJson error = TStubJson::object();
  error["code"] = code;
  error["title"] = title;
  return JsonReply(status, Errors(std::move(error)));
}

// The body of a successful reply that has nothing to report: "{}" rather than no bytes, so that a
// client can still parse it.
TStubJson EmptyObject() { return TStubJson::object(); }

// The body as JSON; an empty one or a syntax error raises EStubInvalid as the peer words it.
TStubJson ParseBody(const std::string& body) {
  // Tested before the parser runs, so that a missing body gets its own wording and the pointer
  // "/", while syntax errors have no pointer.
  if (body.empty()) throw EStubInvalid("/", "No content to map due to end-of-input");
  try {
    return TStubJson::parse(body);
  } catch (const TStubJson::exception& e) {
    // Answer catches EStubInvalid only, so a parser exception has to change its type here to
    // become a 422 reply.
    throw EStubInvalid("", e.what());
  }
}

// ---------------------------------------------------------------------------------------------
// Text

// Bytes as UTF-8 text, each byte of a sequence that is not valid UTF-8 as U+FFFD.
std::string LossyUtf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  while (!bytes.empty()) {
    // Each round copies the valid run at the front and then swaps one bad byte, so the rest always
    // shrinks and the loop ends. "ab", byte FF, "c" becomes "ab", U+FFFD, "c". A run of length 0
    // just means that the bad byte comes first.
    const std::size_t valid = ValidUtf8Length(bytes);
    text.append(bytes.substr(0, valid));
    bytes.remove_prefix(valid);
    if (!bytes.empty()) {
      text += "\xEF\xBF\xBD";
      bytes.remove_prefix(1);
    }
  }
  return text;
}

// Decodes in a single pass, so decoded text is not decoded again: "%2541" gives "%41". A '%'
// without two hex digits after it is copied as it stands, and '+' stays '+', since this serves
// path segments and not form data.
std::string PercentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      // Both characters are known to be hex digits, so stoi cannot throw. The index then skips
      // them, and the loop's own step skips the '%'.
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The value of a query parameter of the admin request (decoded), if given.
std::optional<std::string> QueryValue(const std::string& query, std::string_view name) {
  // The first of several parameters with the same name counts. A parameter given with an empty
  // value is present, which differs from one that is absent.
  for (const auto& [key, value] : StubFormPairs(query))
    if (key == name) return value;
  return std::nullopt;
}

// A whole number of at least 0, or nothing.
std::optional<std::size_t> Count(const std::string& text) {
  // The cap of 12 digits keeps stoull within 64 bits, so it cannot throw for overflow. Signs,
  // spaces and trailing letters are refused too: "-1" and "12x" both give nothing.
  if (text.empty() || text.size() > 12) return std::nullopt;
  for (const char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  return static_cast<std::size_t>(std::stoull(text));
}

// Reads count decimal digits starting at the index at. A failure only ever clears ok and nothing
// here sets it, so a caller can share one flag over many calls and test it once at the end. The
// index is checked against the length first, so text that is too short fails instead of being read
// past its end.
int Digits(std::string_view text, std::size_t at, std::size_t count, bool& ok) {
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (i >= text.size() || text[i] < '0' || text[i] > '9') {
      ok = false;
      return 0;
    }
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// An ISO-8601 time with its zone ("2026-01-02T23:27:21Z", "…21.600+00:00") in Unix
// milliseconds; nothing for anything else (a date alone has no time).
std::optional<std::int64_t> IsoMilliseconds(std::string_view text) {
  bool ok = true;
  std::tm parts{};
  // std::tm counts years from 1900 and months from 0, hence the two subtractions; the day of the
  // month counts from 1 and stays as read.
  parts.tm_year = Digits(text, 0, 4, ok) - 1900;
  parts.tm_mon = Digits(text, 5, 2, ok) - 1;
  parts.tm_mday = Digits(text, 8, 2, ok);
  parts.tm_hour = Digits(text, 11, 2, ok);
  parts.tm_min = Digits(text, 14, 2, ok);
  parts.tm_sec = Digits(text, 17, 2, ok);
  // The length has to be tested before the separators are indexed. At least 20 characters are
  // needed because the date and time fill 0 to 18 and a zone or a fraction must follow at 19.
  if (!ok || text.size() < 20 || text[4] != '-' || text[7] != '-' ||
      (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':')
    return std::nullopt;
  std::size_t at = 19;
  std::int64_t millis = 0;
  if (text[at] == '.') {
    // The first digit is worth 100 ms, the next 10, then 1, and from the fourth on the scale is 0.
    // So ".6" is 600 ms, ".678" is 678 ms and ".6789" is cut to 678 ms as well.
    int scale = 100;
    ++at;
    const std::size_t first = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      millis += (text[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    // A dot without digits, as in "21.Z", is not a time.
    if (at == first) return std::nullopt;
  }
  // Seconds by which the zone is ahead of UTC. The first branch below is empty on purpose: 'Z' as
  // the last character means an offset of 0. A numeric zone must be exactly six characters at the
  // end, such as "+01:00"; text without a zone is refused.
  std::int64_t offset = 0;
  if (at < text.size() && (text[at] == 'Z' || text[at] == 'z') && at + 1 == text.size()) {
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-') && at + 6 == text.size() &&
             text[at + 3] == ':') {
    const int hours = Digits(text, at + 1, 2, ok);
    const int minutes = Digits(text, at + 4, 2, ok);
    if (!ok) return std::nullopt;
    // "-02:30" gives (2 * 60 + 30) * 60 = 9000, then the sign makes it -9000.
    offset = (hours * 60 + minutes) * 60 * (text[at] == '+' ? 1 : -1);
  } else {
    return std::nullopt;
  }
  // timegm reads the fields as UTC, where mktime would apply the time zone of the process. The
  // offset is then taken away: 23:27:21.600+01:00 becomes 22:27:21 UTC, times 1000, plus 600.
  const std::time_t seconds = timegm(&parts);
  return (static_cast<std::int64_t>(seconds) - offset) * 1000 + millis;
}

// ---------------------------------------------------------------------------------------------
// Journal entries as JSON

TStubJson Values(const std::vector<std::string>& values) {
  // One value is written as a bare string and several as an array, so a reader of the JSON has to
  // expect both. No values at all give an empty array.
  if (values.size() == 1) return values.front();
  return TStubJson(values);
}

// Groups repeated names into one item and keeps their values in order: "a=1&b=2&a=3" gives "a" the
// values ["1", "3"] and "b" the values ["2"]. Unlike header values, a single one stays in an
// array.
TStubJson KeyValues(const TStubRequest::TPairs& pairs) {
  TStubJson json = TStubJson::object();
  for (const auto& [name, value] : pairs) {
    // Indexing with a new name inserts a null, which is how the next line tells a first occurrence
    // from a repeated one.
    TStubJson& item = json[name];
    if (item.is_null()) item = {{"key", name}, {"values", TStubJson::array()}};
    item["values"].push_back(value);
  }
  return json;
}

// A missing header and one with an empty value both give "", which is enough for callers that only
// want a fallback.
std::string HeaderOf(const TRequestRecord& request, std::string_view name) {
  const std::string* value = request.Header(name);
  return value != nullptr ? HeadFieldText(*value) : std::string();
}

// Header names are compared without regard to case, but JSON keys are not, so the values are
// collected in a list first. "Accept: a" followed by "accept: b" becomes "Accept": ["a", "b"],
// under the spelling that came first.
TStubJson HeadersJson(const TRequestRecord& request) {
  std::vector<std::pair<std::string, std::vector<std::string>>> headers;
  for (const auto& [name, value] : request.Headers) {
    // An entry without a value is left out of the list altogether, rather than shown as empty
    // text.
    if (!value) continue;
    const std::string text = HeadFieldText(name);
    auto found = std::find_if(headers.begin(), headers.end(),
                              [&](const auto& each) { return EqualsNoCase(each.first, text); });
    if (found == headers.end()) {
      headers.push_back({text, {}});
      // push_back may move the elements and so invalidates found; it is taken anew before it is
      // used below.
      found = headers.end() - 1;
    }
    found->second.push_back(HeadFieldText(*value));
  }
  TStubJson json = TStubJson::object();
  for (const auto& [name, values] : headers) json[name] = Values(values);
  return json;
}

// Builds the headers from the stub's definition, not from a record of what was sent. The two
// Matched-Stub fields are set last, so they replace configured headers of exactly the same name.
TStubJson ReplyHeadersJson(const TStubMapping& stub) {
  TStubJson json = TStubJson::object();
  for (const auto& [name, values] : stub.Response().Headers) json[name] = Values(values);
  json["Matched-Stub-Id"] = stub.Id();
  if (stub.Name()) json["Matched-Stub-Name"] = *stub.Name();
  return json;
}

// The made-up mapping the peer lists for a request no stub answered.
TStubJson UnmatchedMapping() {
  // Drawn once and used twice, because "id" and "uuid" must name the same mapping.
  const std::string id = StubRandomUuid();
  TStubJson json = TStubJson::object();
  json["id"] = id;
  json["request"] = {{"method", "ANY"}};
  json["response"] = {{"status", 404}, {"fromConfiguredStub", false}};
  json["uuid"] = id;
  return json;
}

// A logged request of an admin request's body ({"url", "method", "headers", "body"}), as a
// record the stubs can be matched against. Raises EStubInvalid.
TRequestRecord RecordOfJson(const TStubJson& json) {
  if (!json.is_object()) throw EStubInvalid("/", "a logged request is a JSON object");
  TRequestRecord record;
  record.Method = "GET";
  // Unknown keys are passed over, so an entry copied from the journal's own JSON can be sent back
  // as it is. "body" and "bodyAsBase64" both write Body; if both are given, the one visited later
  // stands.
  for (const auto& [key, value] : json.items()) {
    const std::string at = StubPointer("", key);
    if (key == "url" || key == "method") {
      if (!value.is_string()) throw EStubInvalid(at, key + " wants a string");
      (key == "url" ? record.Target : record.Method) = value.get<std::string>();
    } else if (key == "headers") {
      if (!value.is_object()) throw EStubInvalid(at, "headers wants an object");
      for (const auto& [name, values] : value.items()) {
        // A single value is wrapped so that one loop serves both forms. Each element becomes a
        // header entry of its own with the same name, which is also how HeadersJson expects
        // repeated headers.
        const TStubJson list = values.is_array() ? values : TStubJson::array({values});
        for (const TStubJson& each : list) {
          if (!each.is_string()) throw EStubInvalid(StubPointer(at, name), "a header value is a string");
          record.Headers.emplace_back(name, each.get<std::string>());
        }
      }
    } else if (key == "body") {
      if (!value.is_string()) throw EStubInvalid(at, "body wants a string");
      record.Body = value.get<std::string>();
    } else if (key == "bodyAsBase64") {
      if (!value.is_string()) throw EStubInvalid(at, "bodyAsBase64 wants a string");
      const std::optional<std::string> bytes = StubBase64Decode(value.get<std::string>());
      if (!bytes) throw EStubInvalid(at, "bodyAsBase64 is not base64");
      record.Body = *bytes;
    }
    // The rest of a logged request (its dates, its parsed parts) follows from these.
  }
  // The defaults are settled after the loop because the keys may come in any order: an absent or
  // empty url counts as "/", and the size is that of the final body.
  record.Target = record.Target.empty() ? "/" : record.Target;
  record.BodyBytes = static_cast<std::int64_t>(record.Body.size());
  return record;
}

// Here other is the key for whatever the request was compared with: "stubMapping" when stubs were
// ranked, "requestPattern" when logged requests were. The two lists in the result are always
// empty; only the distance carries information.
TStubJson NearMissJson(TStubJson request, const char* other, TStubJson pattern, double distance) {
  TStubJson json = TStubJson::object();
  json["request"] = std::move(request);
  json[other] = std::move(pattern);
  json["matchResult"] = {{"subEvents", TStubJson::array()},
                         {"diffDescriptions", TStubJson::array()},
                         {"distance", distance}};
  return json;
}

}  // namespace

TStubJson StubLoggedRequestJson(const TRequestRecord& request) {
  const TStubRequest view = TStubRequest::FromRecord(request);
  const std::string hostHeader = HeaderOf(request, "Host");
  const std::string local = HeadFieldText(request.Local);
  // Without a Host header the local address of the connection stands in, so that absoluteUrl still
  // has an authority.
  const std::string authority = hostHeader.empty() ? local : hostHeader;
  // The last colon is the one before the port, even if the address is IPv6 and has colons of its
  // own.
  const std::size_t portColon = local.rfind(':');
  const std::string localPort = portColon == std::string::npos ? "" : local.substr(portColon + 1);
  std::string host = authority;
  // Takes the port off the host in two forms: "[::1]:80" becomes "[::1]", and "name:80" becomes
  // "name". Text with several colons and no bracket is taken for a bare IPv6 address and kept
  // whole.
  if (!host.empty() && host.front() == '[') {
    host = host.substr(0, host.find(']') + 1);
  } else if (host.find(':') != std::string::npos && host.find(':') == host.rfind(':')) {
    host = host.substr(0, host.find(':'));
  }
  TStubJson cookies = TStubJson::object();
  for (const auto& [name, value] : view.Cookies) cookies[name] = value;
  TStubJson json = TStubJson::object();
  json["url"] = HeadFieldText(request.Target);
  json["absoluteUrl"] = request.Scheme + "://" + authority + HeadFieldText(request.Target);
  json["method"] = HeadFieldText(request.Method);
  json["clientIp"] = CompactAddress(request.Peer);
  json["headers"] = HeadersJson(request);
  json["cookies"] = cookies;
  json["browserProxyRequest"] = false;
  json["loggedDate"] = request.UnixMs;
  // The base64 form keeps each byte of the body, while the text form next to it replaces invalid
  // UTF-8 and cannot be turned back.
  json["bodyAsBase64"] = StubBase64Encode(request.Body);
  json["body"] = LossyUtf8(request.Body);
  json["protocol"] = HeadFieldText(request.Version);
  json["scheme"] = request.Scheme;
  json["host"] = host;
  // The port is that of the local address, not the one in the Host header: "Host: name:9000" on a
  // connection to local port 8080 is shown as host "name" and port 8080. -1 stands for an unknown
  // port.
  json["port"] = localPort.empty() ? -1 : std::stoi(localPort);
  json["loggedDateString"] = UtcTimeText(request.UnixMs);
  json["queryParams"] = KeyValues(view.Query);
  json["formParams"] = KeyValues(view.Form);
  return json;
}

// The reply part is put together from the stub that answered, because the entry itself holds only
// status, fault and duration. For an unmatched request the definition and the mapping are made up,
// and headers are left out.
TStubJson StubJournalEntryJson(const TRequestJournalEntry& entry) {
  TStubJson json = TStubJson::object();
  json["id"] = entry.Id;
  json["request"] = StubLoggedRequestJson(entry.Request);
  TStubJson response = TStubJson::object();
  // An entry without a status shows 0 here, while the made-up definition for an unmatched request
  // falls back to 404.
  response["status"] = entry.Status.value_or(0);
  std::string body;
  if (entry.Stub) {
    json["responseDefinition"] = entry.Stub->Response().ToJson();
    response["headers"] = ReplyHeadersJson(*entry.Stub);
    // Only a body held as bytes in the definition can be shown; with other kinds both body fields
    // stay empty.
    if (entry.Stub->Response().BodyKind == TStubBodyKind::Bytes) body = entry.Stub->Response().Body;
  } else {
    json["responseDefinition"] = {{"status", entry.Status.value_or(404)},
                                  {"fromConfiguredStub", false}};
  }
  response["bodyAsBase64"] = StubBase64Encode(body);
  response["body"] = LossyUtf8(body);
  if (!entry.Fault.empty()) response["fault"] = entry.Fault;
  json["response"] = std::move(response);
  json["wasMatched"] = entry.Stub != nullptr;
  // Adding one half before the cut rounds to the nearest millisecond: 12.6 becomes 13 and 12.4
  // becomes 12.
  const auto total = static_cast<std::int64_t>(entry.Ms + 0.5);
  const std::int64_t added = entry.Stub ? entry.Stub->Response().FixedDelayMs.value_or(0) : 0;
  json["timing"] = {{"addedDelay", added},
                    {"processTime", 0},
                    {"responseSendTime", 0},
                    {"serveTime", total},
                    {"totalTime", total}};
  json["subEvents"] = TStubJson::array();
  json["stubMapping"] = entry.Stub ? entry.Stub->ToJson() : UnmatchedMapping();
  return json;
}

// ---------------------------------------------------------------------------------------------
// The admin

TStubAdmin::TStubAdmin(THeadlessServer& server, TRequestJournal& journal,
                       TStubAdminSettings settings)
    : FServer(server), FJournal(journal), FSettings(std::move(settings)) {}

// The prefix must end the target or be followed by '/' or '?', so "/__admin?x=1" belongs to the
// admin but "/__administrator" is left to the stubs. The third check can index that character
// because a target of just the prefix has already been accepted.
bool TStubAdmin::IsAdminTarget(std::string_view target) {
  if (target.substr(0, kAdmin.size()) != kAdmin) return false;
  return target.size() == kAdmin.size() || target[kAdmin.size()] == '/' ||
         target[kAdmin.size()] == '?';
}

bool TStubAdmin::IsLoopback(std::string_view address) {
  const std::string compact = CompactAddress(address);
  std::string_view a = compact;
  // An IPv4 client on an IPv6 socket appears as an IPv4-mapped address; without the "::ffff:" the
  // test for "127." works on it too.
  if (a.substr(0, 7) == "::ffff:") a.remove_prefix(7);
  return a.substr(0, 4) == "127." || a == "::1";
}

// Returns the first stub resolver of the current configuration, or null if there is none. The
// shared pointer keeps it usable even when another request installs a new configuration meanwhile.
std::shared_ptr<const TStubResolver> TStubAdmin::Resolver() const {
  const std::shared_ptr<const THeadlessConfig> config = FServer.Configuration();
  for (const auto& resolver : config->Resolvers)
    if (auto stubs = std::dynamic_pointer_cast<const TStubResolver>(resolver)) return stubs;
  return nullptr;
}

std::shared_ptr<const TStubTable> TStubAdmin::Table() const {
  const std::shared_ptr<const TStubResolver> resolver = Resolver();
  // Without a resolver the callers get an empty table instead of null, so none of them has to test
  // for it. That table is not part of the configuration until Install puts it there.
  return resolver ? resolver->Table() : TStubTable::Make({});
}

// Callers hold FChange, since the table passed in was usually derived from the current one. The
// configuration is copied and set as a whole, so the one in use is not altered under requests that
// are reading it.
void TStubAdmin::Install(std::shared_ptr<const TStubTable> table) {
  auto config = std::make_shared<THeadlessConfig>(*FServer.Configuration());
  bool placed = false;
  for (auto& resolver : config->Resolvers) {
    if (auto stubs = std::dynamic_pointer_cast<const TStubResolver>(resolver)) {
      // The resolver is replaced by a new one with the new table; its serving settings are carried
      // over, or a table change would drop them.
      resolver = std::make_shared<TStubResolver>(table, stubs->Serving());
      placed = true;
    }
  }
  // The first stubs of a server that had no stub resolver: it is added at the end, behind the
  // resolvers already there, with default settings.
  if (!placed) config->Resolvers.push_back(std::make_shared<TStubResolver>(table, TStubServing{}));
  FServer.SetConfiguration(std::move(config));
}

// Expects a target that IsAdminTarget accepted, because the prefix is cut off without another
// look. The shutdown flag is cleared first, so it is true on return only if Route set it; stopping
// the server is left to the caller.
TReplyPlan TStubAdmin::Answer(const TRequestRecord& request, bool& shutdown) {
  shutdown = false;
  if (!FSettings.Remote && !IsLoopback(request.Peer)) {
    TReplyPlan plan = EmptyReply(403);
    plan.Headers = {u"Content-Type: text/plain"};
    plan.Bytes = "The admin API answers loopback clients only (--admin-remote opens it).\n";
    return plan;
  }
  const std::string& target = request.Target;
  const std::size_t question = target.find('?');
  // Without a '?' question is npos, and the difference is still far beyond the length, so substr
  // runs to the end of the target.
  const std::string path = target.substr(kAdmin.size(), question - kAdmin.size());
  const std::string query = question == std::string::npos ? "" : target.substr(question + 1);
  try {
    return Route(request.Method, path, query, request, shutdown);
  } catch (const EStubInvalid& e) {
    return InvalidReply(e);
  }
}

TReplyPlan TStubAdmin::Route(const std::string& method, const std::string& path,
                             const std::string& query, const TRequestRecord& request,
                             bool& shutdown) {
  if (path.empty() && method == "GET") {
    TReplyPlan plan = EmptyReply(302);
    plan.Headers = {u"Location: /__admin/"};
    return plan;
  }
  // As the peer has it: a trailing slash names no route.
  if (!path.empty() && path.back() == '/') return EmptyReply(404);
  // Matches whole path segments: "/mappings" and "/mappings/x" pass, "/mappingsx" does not. On
  // success rest is either empty or begins with '/', and the handlers rely on that when they drop
  // its first character.
  const auto under = [&](std::string_view prefix, std::string& rest) {
    if (path.compare(0, prefix.size(), prefix) != 0) return false;
    if (path.size() != prefix.size() && path[prefix.size()] != '/') return false;
    rest = path.substr(prefix.size());
    return true;
  };
  std::string rest;
  if (under("/mappings", rest)) return Mappings(method, rest, query, request);
  if (under("/requests", rest)) return Requests(method, rest, query, request);
  if (under("/scenarios", rest)) return Scenarios(method, rest, request);
  if (under("/near-misses", rest) && method == "POST") return NearMisses(rest, request);
  if (path == "/reset" && method == "POST") return Reset();
  if (path == "/shutdown" && method == "POST") {
    shutdown = true;
    return EmptyReply(200);
  }
  if (path == "/health" && method == "GET") {
    TStubJson json = TStubJson::object();
    json["status"] = "healthy";
    json["message"] = "Quolen test is ok";
    json["version"] = QUOLEN_VERSION;
    // The steady clock is not moved by changes to the system time, so the uptime cannot jump or
    // run backwards; the timestamp below needs the wall clock.
    json["uptimeInSeconds"] = std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::steady_clock::now() - FStarted)
                                  .count();
    json["timestamp"] = UtcTimeText(UnixMillisecondsNow());
    return JsonReply(200, json);
  }
  if (path == "/version" && method == "GET") return JsonReply(200, {{"version", QUOLEN_VERSION}});
  return EmptyReply(404);
}

TReplyPlan TStubAdmin::Reset() {
  // Held while the directory is read as well, so an edit cannot slip in between and be overwritten
  // by the reloaded set. A failed load returns before Install and Clear, which leaves the journal
  // untouched too.
  const std::lock_guard lock(FChange);
  std::vector<TStubMappingPtr> mappings;
  if (!FSettings.StubsDirectory.empty()) {
    try {
      mappings = LoadStubDirectory(FSettings.StubsDirectory).Mappings;
    } catch (const std::exception& e) {
      // The stubs in use stay as they were: a half-loaded set would serve neither.
      return TitledError(500, 10, e.what());
    }
  }
  // Every scenario back to Started: the new table takes no state from the old one.
  Install(TStubTable::Make(std::move(mappings)));
  FJournal.Clear();
  return EmptyReply(200);
}

TReplyPlan TStubAdmin::Mappings(const std::string& method, const std::string& rest,
                                const std::string& query, const TRequestRecord& request) {
  if (rest.empty()) {
    if (method == "GET") {
      const TStubTable::TMappings ranked = Table()->Ranked();
      // An offset that is missing or not a number counts as 0, and such a limit as no limit;
      // neither is an error here. With 10 stubs, offset=2 and limit=3 list positions 2, 3 and 4,
      // while "total" stays 10.
      const std::size_t offset =
          std::min(ranked.size(), Count(QueryValue(query, "offset").value_or("")).value_or(0));
      const std::size_t limit = Count(QueryValue(query, "limit").value_or("")).value_or(ranked.size());
      TStubJson list = TStubJson::array();
      for (std::size_t i = offset; i < ranked.size() && i - offset < limit; ++i)
        list.push_back(ranked[i]->ToJson());
      return JsonReply(200, {{"mappings", std::move(list)}, {"meta", {{"total", ranked.size()}}}});
    }
    if (method == "POST") {
      // Parsed before the lock is taken: bad input ends here with nothing changed, and other edits
      // do not wait for the parsing.
      const TStubMappingPtr mapping = TStubMapping::Parse(ParseBody(request.Body));
      const std::lock_guard lock(FChange);
      const std::shared_ptr<const TStubTable> table = Table();
      // Test and install happen under one lock, or two requests with the same id could both pass
      // the test.
      if (table->Find(mapping->Id())) {
        TStubJson error = TStubJson::object();
        error["code"] = 109;
        error["title"] = "Duplicate stub mapping ID";
        error["detail"] = "ID of the provided stub mapping '" + mapping->Id() +
                          "' is already taken by another stub mapping";
        return JsonReply(422, Errors(std::move(error)));
      }
      Install(table->With(mapping));
      return JsonReply(201, mapping->ToJson());
    }
    if (method == "DELETE") {
      // Only the stubs in memory: the files they came from stay as they are.
      const std::lock_guard lock(FChange);
      // The temporary from Table() lives until the end of the whole statement, so the raw pointer
      // stays valid while Make uses it.
      Install(TStubTable::Make({}, Table().get()));
      return JsonReply(200, EmptyObject());
    }
    return EmptyReply(404);
  }
  if (rest == "/reset" && method == "POST") return Reset();
  if (rest == "/import" && method == "POST") {
    const TStubJson body = ParseBody(request.Body);
    if (!body.is_object()) throw EStubInvalid("/", "an import is a JSON object");
    // contains has to come first: on a constant object, operator[] must not be used with a key
    // that is missing.
    if (!body.contains("mappings") || !body["mappings"].is_array())
      throw EStubInvalid("/mappings", "an import wants the array mappings");
    bool overwrite = true;
    bool deleteOthers = false;
    for (const auto& [key, value] : body.items()) {
      if (key == "mappings") continue;
      if (key != "importOptions" || !value.is_object())
        throw EStubInvalid(StubPointer("", key), "Unrecognized field \"" + key + "\"");
      for (const auto& [option, setting] : value.items()) {
        const std::string at = StubPointer("/importOptions", option);
        // An option of the right name but with a wrong type or value falls through to the throw as
        // well, so a misspelt policy is refused and not taken for the default.
        if (option == "duplicatePolicy" && setting.is_string() &&
            (setting == "OVERWRITE" || setting == "IGNORE"))
          overwrite = setting == "OVERWRITE";
        else if (option == "deleteAllNotInImport" && setting.is_boolean())
          deleteOthers = setting.get<bool>();
        else
          throw EStubInvalid(at, "not a valid import option");
      }
    }
    // All mappings are parsed before the lock and before any change, so one bad entry refuses the
    // whole import. The pointer names it by index, as in "/mappings/2".
    std::vector<TStubMappingPtr> mappings;
    const TStubJson& list = body["mappings"];
    for (std::size_t i = 0; i < list.size(); ++i)
      mappings.push_back(TStubMapping::Parse(list[i], StubPointer("/mappings", i)));
    const std::lock_guard lock(FChange);
    std::shared_ptr<const TStubTable> table = Table();
    // Starting from an empty table, "IGNORE" has no old stub to keep: an id known before the
    // import gets its imported version.
    if (deleteOthers) table = TStubTable::Make({}, table.get());
    // The last first, so that the first is the newest.
    for (auto each = mappings.rbegin(); each != mappings.rend(); ++each) {
      // The policy also decides between entries of the import itself. For [A1, B, A2] with A1 and
      // A2 sharing an id, A2 goes in first; then A1 replaces it under OVERWRITE, but is dropped
      // under IGNORE.
      if (table->Find((*each)->Id())) {
        if (overwrite) table = table->Replacing((*each)->Id(), *each);
      } else {
        table = table->With(*each);
      }
    }
    Install(table);
    return EmptyReply(200);
  }
  if ((rest == "/find-by-metadata" || rest == "/remove-by-metadata") && method == "POST") {
    const TStubValueMatcher matcher =
        TStubValueMatcher::Parse(ParseBody(request.Body), "", TStubMatchPlace::Metadata);
    const auto picked = [&](const TStubMapping& mapping) {
      // A mapping without metadata is not picked, even by a matcher that would accept a missing
      // value.
      return !mapping.Metadata().is_null() && matcher.MatchesDocument(mapping.Metadata());
    };
    if (rest == "/find-by-metadata") {
      TStubJson list = TStubJson::array();
      for (const TStubMappingPtr& mapping : Table()->Ranked())
        if (picked(*mapping)) list.push_back(mapping->ToJson());
      // Read before list is moved into the reply, which would leave it without its elements.
      const std::size_t total = list.size();
      return JsonReply(200, {{"mappings", std::move(list)}, {"meta", {{"total", total}}}});
    }
    const std::lock_guard lock(FChange);
    std::shared_ptr<const TStubTable> table = Table();
    for (const TStubMappingPtr& mapping : table->Mappings())
      if (picked(*mapping)) table = table->Without(mapping->Id());
    Install(table);
    return JsonReply(200, EmptyObject());
  }
  // /mappings/{id}
  const std::string id = rest.substr(1);
  if (id.find('/') != std::string::npos) return EmptyReply(404);
  if (!IsStubUuid(id)) return TitledError(400, 10, id + " is not a valid UUID");
  if (method == "GET") {
    const TStubMappingPtr mapping = Table()->Find(id);
    return mapping ? JsonReply(200, mapping->ToJson()) : EmptyReply(404);
  }
  if (method == "PUT") {
    // The id in the address counts, whatever the body says.
    const TStubMappingPtr mapping = TStubMapping::Parse(ParseBody(request.Body))->WithId(id);
    const std::lock_guard lock(FChange);
    const std::shared_ptr<const TStubTable> table = Table()->Replacing(id, mapping);
    // Null means that no stub has this id: PUT changes existing stubs only and does not create
    // one.
    if (!table) return EmptyReply(404);
    Install(table);
    return JsonReply(200, mapping->ToJson());
  }
  if (method == "DELETE") {
    const std::lock_guard lock(FChange);
    const std::shared_ptr<const TStubTable> table = Table()->Without(id);
    if (!table) return EmptyReply(404);
    Install(table);
    return JsonReply(200, EmptyObject());
  }
  return EmptyReply(404);
}

TReplyPlan TStubAdmin::Requests(const std::string& method, const std::string& rest,
                                const std::string& query, const TRequestRecord& request) {
  const auto bareList = [](const std::vector<TRequestJournalEntryPtr>& entries) {
    TStubJson list = TStubJson::array();
    for (const TRequestJournalEntryPtr& entry : entries)
      list.push_back(StubLoggedRequestJson(entry->Request));
    return TStubJson{{"requests", std::move(list)}, {"requestJournalDisabled", false}};
  };
  // A pattern is parsed when this is called, which each route does before it touches the journal,
  // so an invalid one neither counts nor removes anything.
  const auto pattern = [&] { return TStubRequestPattern::Parse(ParseBody(request.Body), ""); };
  if (rest.empty()) {
    if (method == "DELETE") {
      FJournal.Clear();
      return JsonReply(200, EmptyObject());
    }
    if (method != "GET") return EmptyReply(404);
    std::vector<TRequestJournalEntryPtr> entries = FJournal.Entries();
    const std::optional<std::string> unmatched = QueryValue(query, "unmatched");
    const std::optional<std::string> stub = QueryValue(query, "matchingStub");
    // Both filters may be given together; then nothing is left, since an entry without a stub
    // fails matchingStub and one with a stub fails unmatched.
    if (unmatched == "true" || stub) {
      std::erase_if(entries, [&](const TRequestJournalEntryPtr& entry) {
        if (unmatched == "true" && entry->Stub) return true;
        return stub && (!entry->Stub || entry->Stub->Id() != *stub);
      });
    }
    // Counted after the stub filters but before since and limit. Of 10 entries with 6 unmatched,
    // unmatched=true and limit=2 list 2 and report a total of 6.
    const std::size_t total = entries.size();
    if (const std::optional<std::string> since = QueryValue(query, "since")) {
      const std::optional<std::int64_t> at = IsoMilliseconds(*since);
      if (!at) {
        TStubJson error = TStubJson::object();
        error["code"] = 10;
        error["source"] = {{"pointer", "since"}};
        error["title"] = *since + " is not a valid ISO8601 date";
        return JsonReply(400, Errors(std::move(error)));
      }
      std::erase_if(entries, [&](const TRequestJournalEntryPtr& entry) {
        // An entry logged at exactly that millisecond is dropped too, so a client can pass the
        // time of the last entry it saw and not get it again.
        return entry->Request.UnixMs <= *at;
      });
    }
    if (const std::optional<std::string> limitText = QueryValue(query, "limit")) {
      const std::optional<std::size_t> limit = Count(*limitText);
      // Stricter than the listing of mappings, where a bad limit is ignored.
      if (!limit) return TitledError(400, 10, *limitText + " is not a valid limit");
      if (entries.size() > *limit) entries.resize(*limit);
    }
    TStubJson list = TStubJson::array();
    for (const TRequestJournalEntryPtr& entry : entries) list.push_back(StubJournalEntryJson(*entry));
    return JsonReply(200, {{"requests", std::move(list)},
                           {"meta", {{"total", total}}},
                           {"requestJournalDisabled", false}});
  }
  if (rest == "/count" && method == "POST") {
    const TStubRequestPattern wanted = pattern();
    std::size_t count = 0;
    for (const TRequestJournalEntryPtr& entry : FJournal.Entries())
      if (wanted.Matches(TStubRequest::FromRecord(entry->Request))) ++count;
    return JsonReply(200, {{"count", count}, {"requestJournalDisabled", false}});
  }
  if (rest == "/find" && method == "POST") {
    const TStubRequestPattern wanted = pattern();
    std::vector<TRequestJournalEntryPtr> entries = FJournal.Entries();
    std::erase_if(entries, [&](const TRequestJournalEntryPtr& entry) {
      return !wanted.Matches(TStubRequest::FromRecord(entry->Request));
    });
    return JsonReply(200, bareList(entries));
  }
  if (rest == "/remove" && method == "POST") {
    const TStubRequestPattern wanted = pattern();
    TStubJson list = TStubJson::array();
    // RemoveIf hands back the entries it took out, so the reply lists exactly those, without a
    // separate search that other requests could get between.
    for (const TRequestJournalEntryPtr& entry :
         FJournal.RemoveIf([&](const TRequestJournalEntry& entry) {
           return wanted.Matches(TStubRequest::FromRecord(entry.Request));
         }))
      list.push_back(StubJournalEntryJson(*entry));
    return JsonReply(200, {{"serveEvents", std::move(list)}});
  }
  if ((rest == "/unmatched" || rest == "/unmatched/near-misses") && method == "GET") {
    std::vector<TRequestJournalEntryPtr> entries = FJournal.Entries();
    std::erase_if(entries, [](const TRequestJournalEntryPtr& entry) { return entry->Stub != nullptr; });
    if (rest == "/unmatched") return JsonReply(200, bareList(entries));
    const std::shared_ptr<const TStubTable> table = Table();
    TStubJson list = TStubJson::array();
    for (const TRequestJournalEntryPtr& entry : entries) {
      const TStubRequest view = TStubRequest::FromRecord(entry->Request);
      // Built once per request and copied into each of its near misses, of which there are up to
      // three.
      const TStubJson logged = StubLoggedRequestJson(entry->Request);
      for (const TStubNearMiss& miss : StubNearMisses(*table, view, 3))
        list.push_back(NearMissJson(logged, "stubMapping", miss.Stub->ToJson(), miss.Distance));
    }
    return JsonReply(200, {{"nearMisses", std::move(list)}});
  }
  // /requests/{id}
  const std::string id = rest.substr(1);
  if (id.find('/') != std::string::npos) return EmptyReply(404);
  if (method == "GET") {
    if (!IsStubUuid(id)) return TitledError(400, 10, id + " is not a valid UUID");
    const TRequestJournalEntryPtr entry = FJournal.Find(id);
    return entry ? JsonReply(200, StubJournalEntryJson(*entry)) : EmptyReply(404);
  }
  if (method == "DELETE") {
    if (!IsStubUuid(id)) return TitledError(400, 10, id + " is not a valid UUID");
    // An unknown id is no error: the reply is 200 whether or not an entry was removed, while GET
    // answers 404.
    FJournal.RemoveIf([&](const TRequestJournalEntry& entry) { return entry.Id == id; });
    return JsonReply(200, EmptyObject());
  }
  return EmptyReply(404);
}

TReplyPlan TStubAdmin::NearMisses(const std::string& rest, const TRequestRecord& request) {
  // Parsed before the route is looked at, so an unusable body gets 422 even on a path that would
  // be 404.
  const TStubJson body = ParseBody(request.Body);
  TStubJson list = TStubJson::array();
  if (rest == "/request") {
    const TRequestRecord record = RecordOfJson(body);
    for (const TStubNearMiss& miss :
         StubNearMisses(*Table(), TStubRequest::FromRecord(record), 3))
      list.push_back(NearMissJson(body, "stubMapping", miss.Stub->ToJson(), miss.Distance));
    return JsonReply(200, {{"nearMisses", std::move(list)}});
  }
  if (rest == "/request-pattern") {
    const TStubRequestPattern pattern = TStubRequestPattern::Parse(body, "");
    // The distances are worked out once up front, so the sort compares plain numbers. Being
    // stable, it leaves equals in journal order: 0.4, 0.1, 0.4, 0.2 keeps 0.1, 0.2 and the first
    // 0.4.
    std::vector<std::pair<double, TRequestJournalEntryPtr>> ranked;
    for (const TRequestJournalEntryPtr& entry : FJournal.Entries())
      ranked.emplace_back(StubDistance(pattern, TStubRequest::FromRecord(entry->Request)), entry);
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    if (ranked.size() > 3) ranked.resize(3);
    for (const auto& [distance, entry] : ranked)
      list.push_back(NearMissJson(StubLoggedRequestJson(entry->Request), "requestPattern",
                                  pattern.ToJson(), distance));
    return JsonReply(200, {{"nearMisses", std::move(list)}});
  }
  return EmptyReply(404);
}

TReplyPlan TStubAdmin::Scenarios(const std::string& method, const std::string& rest,
                                 const TRequestRecord& request) {
  if (rest.empty() && method == "GET") {
    TStubJson list = TStubJson::array();
    for (const TStubScenarioInfo& info : Table()->Scenarios()) {
      TStubJson mappings = TStubJson::array();
      for (const TStubMappingPtr& mapping : info.Mappings) mappings.push_back(mapping->ToJson());
      list.push_back({{"id", info.Name},
                      {"name", info.Name},
                      {"state", info.State},
                      {"possibleStates", info.PossibleStates},
                      {"mappings", std::move(mappings)}});
    }
    return JsonReply(200, {{"scenarios", std::move(list)}});
  }
  if (rest == "/reset" && method == "POST") {
    // Scenario state is changed within the table in use, so nothing is installed and FChange is
    // not taken.
    Table()->ResetScenarios();
    return JsonReply(200, EmptyObject());
  }
  const std::string suffix = "/state";
  // The length test demands at least one character for the name. For "/x/state" the size is 8, and
  // 8 - 6 - 1 = 1 character from index 1 gives "x"; "//state" has size 7 and falls through to 404.
  if (method == "PUT" && rest.size() > suffix.size() + 1 &&
      rest.compare(rest.size() - suffix.size(), suffix.size(), suffix) == 0) {
    const std::string name = PercentDecoded(rest.substr(1, rest.size() - suffix.size() - 1));
    // Looked for after decoding, so a slash written as "%2F" is refused just like a plain one.
    if (name.find('/') != std::string::npos) return EmptyReply(404);
    const std::shared_ptr<const TStubTable> table = Table();
    const std::shared_ptr<TStubScenario> scenario = table->Scenario(name);
    if (!scenario) return TitledError(404, 404, "Scenario " + name + " does not exist");
    // No body means back to the start state. This has to come before ParseBody, which refuses an
    // empty body.
    if (request.Body.empty()) {
      scenario->SetState(TStubScenario::Started);
      return JsonReply(200, EmptyObject());
    }
    const TStubJson body = ParseBody(request.Body);
    const TStubJson* state = body.is_object() && body.contains("state") ? &body["state"] : nullptr;
    // Taken from the same table as the scenario, so the states checked belong to the one that is
    // changed. A state outside this list gives 422 and leaves the scenario alone; one that is
    // missing or not a string is reported as "null".
    std::vector<std::string> possible;
    for (const TStubScenarioInfo& info : table->Scenarios())
      if (info.Name == name) possible = info.PossibleStates;
    if (state == nullptr || !state->is_string() ||
        std::find(possible.begin(), possible.end(), state->get<std::string>()) == possible.end())
      return TitledError(422, 11,
                         "Scenario " + name + " does not support state " +
                             (state != nullptr && state->is_string() ? state->get<std::string>()
                                                                     : std::string("null")));
    scenario->SetState(state->get<std::string>());
    return JsonReply(200, EmptyObject());
  }
  return EmptyReply(404);
}

}  // namespace quolen
