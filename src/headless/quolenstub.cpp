/*
 * Turns JSON stub mappings into checked, immutable objects, tests requests against them and writes
 * them back as JSON. Parsing goes from the mapping down to its request pattern and its response,
 * and whatever it refuses is thrown as EStubInvalid with a JSON pointer to the place. For
 * matching, a recorded request is first broken up into path, query, cookies and form pairs, which
 * the pattern then checks part by part. Pattern and response keep their source JSON beside the
 * parsed values, so that writing a mapping out gives its matchers and bodies as they were given.
 */
#include "headless/quolenstub.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "headless/quolenrequestlog.h"
#include "headless/quolenrequestrecord.h"
#include "headless/quolenstubfiles.h"
#include "headless/quolenstubtext.h"

namespace quolen {

namespace {

// The text is compact, on one line. Bytes that are not valid UTF-8 are replaced; with the
// library's default handler they would throw a JSON exception, in the middle of building an error
// message for instance.
std::string Dumped(const TStubJson& json) {
  return json.dump(-1, ' ', false, TStubJson::error_handler_t::replace);
}

[[noreturn]] void Unknown(const std::string& pointer, const std::string& key, const char* where) {
  throw EStubInvalid(StubPointer(pointer, key), "unknown field " + key + " in " + where);
}

// The result refers into value, so it lives no longer than the JSON it came from.
const std::string& StringAt(const TStubJson& value, const std::string& pointer, const char* what) {
  if (!value.is_string())
    throw EStubInvalid(pointer, std::string(what) + " wants a string, not " + Dumped(value));
  return value.get_ref<const std::string&>();
}

const TStubJson& ObjectAt(const TStubJson& value, const std::string& pointer, const char* what) {
  if (!value.is_object())
    throw EStubInvalid(pointer, std::string(what) + " wants an object, not " + Dumped(value));
  return value;
}

// A whole number within [low, high]; a number with a fraction is cut to its whole part, as the
// peer reads it (200.5 is 200).
long long WholeAt(const TStubJson& value, const std::string& pointer, const char* what,
                  long long low, long long high, bool numericString = false) {
  long long number = 0;
  bool ok = false;
  if (value.is_number_integer()) {
    // An unsigned number above INT64_MAX is cut to it before the cast. 18446744073709551615 would
    // otherwise turn into -1 and could pass a range that allows negative numbers.
    number = value.is_number_unsigned()
                 ? static_cast<long long>(std::min<std::uint64_t>(value.get<std::uint64_t>(),
                                                                  INT64_MAX))
                 : value.get<std::int64_t>();
    ok = true;
  } else if (value.is_number_float()) {
    const double d = value.get<double>();
    // Casting a double that does not fit the integer type is undefined, so infinities and
    // magnitudes from 9e18 up are refused before the cast.
    ok = std::isfinite(d) && std::fabs(d) < 9e18;
    if (ok) number = static_cast<long long>(d);
  } else if (numericString && value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    std::size_t used = 0;
    try {
      number = std::stoll(text, &used);
      // stoll stops at the first character it cannot use, so "5x" gives 5 with used at 1;
      // comparing with the size refuses it. An empty text makes stoll throw and ends in the catch.
      ok = used == text.size() && !text.empty();
    } catch (const std::exception&) {
      ok = false;
    }
  }
  if (!ok)
    throw EStubInvalid(pointer, std::string(what) + " wants a whole number, not " + Dumped(value));
  // The range is tested after the fraction is cut: with 100 to 999, 999.9 passes as 999 and 99.9
  // fails as 99.
  if (number < low || number > high)
    throw EStubInvalid(pointer, std::string(what) + " wants a number from " + std::to_string(low) +
                                    " to " + std::to_string(high) + ", not " + Dumped(value));
  return number;
}

double NumberAt(const TStubJson& value, const std::string& pointer, const char* what) {
  if (!value.is_number() || !std::isfinite(value.get<double>()))
    throw EStubInvalid(pointer, std::string(what) + " wants a number, not " + Dumped(value));
  return value.get<double>();
}

// These are the characters HTTP allows in a token. Method and header names are held to it, so
// neither can contain a blank, a colon, a line end or a byte outside ASCII.
bool IsToken(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                    std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Each member's name is what the request is searched for, and its value is the matcher. The place
// is handed on to the matcher's parser, and the pointer grows by the name so that an error leads
// to the exact member.
std::vector<TStubNamedMatcher> NamedMatchers(const TStubJson& json, const std::string& pointer,
                                             const char* what, TStubMatchPlace place) {
  ObjectAt(json, pointer, what);
  std::vector<TStubNamedMatcher> matchers;
  for (const auto& [name, value] : json.items())
    matchers.push_back(
        {name, TStubValueMatcher::Parse(value, StubPointer(pointer, name), place)});
  return matchers;
}

// All matchers must pass, so an empty list matches any request. A name the request lacks gives an
// empty list of values, and the matcher itself decides what absence means.
bool NamedMatch(const std::vector<TStubNamedMatcher>& matchers, const TStubRequest::TPairs& pairs) {
  for (const TStubNamedMatcher& named : matchers)
    if (!named.Matcher.MatchesValues(TStubRequest::Values(pairs, named.Name))) return false;
  return true;
}

// Request fields of the peer's format that this server does not have.
constexpr const char* kUnsupportedRequestFields[] = {
    "urlPathTemplate", "pathParameters", "scheme", "host", "port", "clientIp",
    "multipartPatterns", "customMatcher"};

bool Listed(const auto& list, std::string_view key) {
  // The key is a string_view, so this compares characters and not the addresses of the literals.
  return std::find_if(std::begin(list), std::end(list),
                      [&](const char* item) { return key == item; }) != std::end(list);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The request

TStubRequest TStubRequest::FromRecord(const TRequestRecord& record) {
  TStubRequest request;
  request.Method = record.Method;
  request.Url = record.Target;
  const std::size_t question = request.Url.find('?');
  // Without a '?' the find gives npos and the path is the whole target. For "/a?x=1#top" Path is
  // "/a" and the query is "x=1", while Url keeps the full text for patterns that compare it whole.
  request.Path = request.Url.substr(0, question);
  if (question != std::string::npos) {
    std::string_view query = std::string_view(request.Url).substr(question + 1);
    query = query.substr(0, query.find('#'));
    request.Query = StubFormPairs(query);
  }
  bool form = false;
  for (const auto& [name, value] : record.Headers) {
    // A header line that had no colon has no value to match and is left out.
    if (!value) continue;
    // Header and cookie texts go through StubLatin1Text, while Url, Path and Body keep the
    // record's bytes unchanged.
    request.Headers.emplace_back(StubLatin1Text(name), StubLatin1Text(*value));
    if (EqualsNoCase(name, "Cookie")) {
      std::string_view rest = *value;
      // Several Cookie headers add to one list. The value a=1; b="x y"; ; c gives a with 1, b with
      // x y, and c with an empty value; the blank piece between the semicolons is skipped.
      while (!rest.empty()) {
        const std::size_t semicolon = rest.find(';');
        std::string_view piece = rest.substr(0, semicolon);
        rest = semicolon == std::string_view::npos ? std::string_view() : rest.substr(semicolon + 1);
        while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
        while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
        if (piece.empty()) continue;
        const std::size_t equals = piece.find('=');
        std::string_view cookieValue =
            equals == std::string_view::npos ? std::string_view() : piece.substr(equals + 1);
        // The size test keeps a value that is one lone quote from being taken as both the opening
        // and the closing one.
        if (cookieValue.size() >= 2 && cookieValue.front() == '"' && cookieValue.back() == '"')
          cookieValue = cookieValue.substr(1, cookieValue.size() - 2);
        request.Cookies.emplace_back(StubLatin1Text(piece.substr(0, equals)),
                                     StubLatin1Text(cookieValue));
      }
    } else if (EqualsNoCase(name, "Content-Type")) {
      // Parameters such as "; charset=UTF-8" are cut off, since only the media type decides
      // whether the body is a form. If the header is repeated, the last one counts.
      std::string_view media = std::string_view(*value).substr(0, value->find(';'));
      while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
      form = EqualsNoCase(media, "application/x-www-form-urlencoded");
    }
  }
  request.Body = record.Body;
  // This waits until all headers are seen. For any other media type Form stays empty, so
  // formParameters matchers find no values.
  if (form) request.Form = StubFormPairs(request.Body);
  return request;
}

// Header names are compared without regard to case, unlike the exact comparison in Values for
// query, cookie and form names. Repeated headers give their values in the order received.
std::vector<std::string> TStubRequest::HeaderValues(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [headerName, value] : Headers)
    if (EqualsNoCase(headerName, name)) values.push_back(value);
  return values;
}

std::vector<std::string> TStubRequest::Values(const TPairs& pairs, std::string_view name) {
  std::vector<std::string> values;
  for (const auto& [pairName, value] : pairs)
    if (pairName == name) values.push_back(value);
  return values;
}

// ---------------------------------------------------------------------------------------------
// The request pattern

TStubRequestPattern TStubRequestPattern::Parse(const TStubJson& json, const std::string& pointer) {
  ObjectAt(json, pointer, "request");
  TStubRequestPattern pattern;
  // The whole source is kept because ToJson writes the matchers from it rather than from their
  // parsed form.
  pattern.Source = json;
  // When several URL fields are given one is kept, in this order, as the peer keeps it.
  static constexpr std::pair<const char*, TStubUrlKind> kUrls[] = {
      {"url", TStubUrlKind::Url},
      {"urlPattern", TStubUrlKind::UrlPattern},
      {"urlPath", TStubUrlKind::UrlPath},
      {"urlPathPattern", TStubUrlKind::UrlPathPattern}};
  for (const auto& [key, value] : json.items()) {
    const std::string at = StubPointer(pointer, key);
    if (key == "method") {
      pattern.Method = StringAt(value, at, "method");
      if (!IsToken(pattern.Method))
        throw EStubInvalid(at, "method wants a method name, not " + Dumped(value));
    } else if (key == "url" || key == "urlPath" || key == "urlPattern" || key == "urlPathPattern") {
      // Each URL field is checked to be a string even if another one is kept, so the
      // get<std::string>() after this loop cannot fail. The choice between them is made there,
      // independent of the order of keys in the JSON.
      StringAt(value, at, key.c_str());
    } else if (key == "headers") {
      pattern.Headers = NamedMatchers(value, at, "headers", TStubMatchPlace::Header);
    } else if (key == "queryParameters") {
      pattern.Query = NamedMatchers(value, at, "queryParameters", TStubMatchPlace::Query);
    } else if (key == "cookies") {
      pattern.Cookies = NamedMatchers(value, at, "cookies", TStubMatchPlace::Cookie);
    } else if (key == "formParameters") {
      pattern.Form = NamedMatchers(value, at, "formParameters", TStubMatchPlace::Form);
    } else if (key == "basicAuthCredentials") {
      ObjectAt(value, at, "basicAuthCredentials");
      // Either part may be missing and is then an empty string; any other field is refused.
      std::pair<std::string, std::string> credentials;
      for (const auto& [field, part] : value.items()) {
        if (field == "username")
          credentials.first = StringAt(part, StubPointer(at, field), "username");
        else if (field == "password")
          credentials.second = StringAt(part, StubPointer(at, field), "password");
        else
          Unknown(at, field, "basicAuthCredentials");
      }
      pattern.BasicAuth = credentials;
    } else if (key == "bodyPatterns") {
      if (!value.is_array())
        throw EStubInvalid(at, "bodyPatterns wants a list of matchers, not " + Dumped(value));
      for (std::size_t i = 0; i < value.size(); ++i)
        pattern.Body.push_back(
            TStubValueMatcher::Parse(value[i], StubPointer(at, i), TStubMatchPlace::Body));
    } else if (Listed(kUnsupportedRequestFields, key)) {
      // A field known to the format but not served here gets its own message, so that the user can
      // tell it from a misspelt name.
      throw EStubInvalid(at, key + " is not supported by this server");
    } else {
      Unknown(pointer, key, "request");
    }
  }
  // The first field found ends the search: with both "url" and "urlPathPattern" given, "url" is
  // kept and no regular expression is compiled.
  for (const auto& [key, kind] : kUrls) {
    const auto found = json.find(key);
    if (found == json.end()) continue;
    pattern.UrlKind = kind;
    pattern.Url = found->get<std::string>();
    // UrlRegex is set for exactly these two kinds, and MatchesUrl dereferences it for them without
    // a test. A new kind with a pattern has to be added in both places.
    if (kind == TStubUrlKind::UrlPattern || kind == TStubUrlKind::UrlPathPattern)
      pattern.UrlRegex = TStubRegex::Compile(pattern.Url, StubPointer(pointer, key));
    break;
  }
  // Credentials take the place of a header matcher of Authorization.
  if (pattern.BasicAuth)
    std::erase_if(pattern.Headers, [](const TStubNamedMatcher& named) {
      // Done after the loop over the keys, because "headers" and "basicAuthCredentials" may come
      // in either order. Source still holds the dropped matcher, so ToJson writes it out again.
      return EqualsNoCase(named.Name, "Authorization");
    });
  return pattern;
}

// "ANY" and "GET_OR_HEAD" are special words in the pattern and not methods. The comparison is
// exact, so a pattern with "get" does not match a GET request.
bool TStubRequestPattern::MatchesMethod(std::string_view method) const {
  if (Method == "ANY") return true;
  if (Method == "GET_OR_HEAD") return method == "GET" || method == "HEAD";
  return method == Method;
}

bool TStubRequestPattern::MatchesUrl(const TStubRequest& request) const {
  switch (UrlKind) {
    case TStubUrlKind::Any:
      return true;
    case TStubUrlKind::Url:
      // The query takes part as plain text, so "/a?x=1&y=2" does not match a request for
      // "/a?y=2&x=1". The two path kinds ignore the query.
      return request.Url == Url;
    case TStubUrlKind::UrlPath:
      return request.Path == Url;
    case TStubUrlKind::UrlPattern:
      return UrlRegex->Matches(request.Url);
    case TStubUrlKind::UrlPathPattern:
      return UrlRegex->Matches(request.Path);
  }
  return false;
}

std::string TStubRequestPattern::BasicAuthValue() const {
  return BasicAuth ? "Basic " + StubBase64Encode(BasicAuth->first + ":" + BasicAuth->second)
                   : std::string();
}

bool TStubRequestPattern::MatchesBasicAuth(const TStubRequest& request) const {
  if (!BasicAuth) return true;
  // "Basic " is 6 characters long. The early return above is needed here: without credentials
  // BasicAuthValue is empty, and substr(6) on an empty string throws.
  const std::string expected = BasicAuthValue().substr(6);
  // The scheme word is compared without regard to case, but the encoded credentials exactly, since
  // case carries meaning in base64. One fitting Authorization header among several is enough.
  for (const std::string& value : request.HeaderValues("Authorization"))
    if (value.size() > 6 && EqualsNoCase(value.substr(0, 6), "Basic ") &&
        value.substr(6) == expected)
      return true;
  return false;
}

// Every part has to pass, and the first that fails ends the test. Method and URL come first, so
// most of the work on headers and body is spared for a request meant for another stub.
bool TStubRequestPattern::Matches(const TStubRequest& request) const {
  if (!MatchesMethod(request.Method) || !MatchesUrl(request)) return false;
  for (const TStubNamedMatcher& named : Headers)
    if (!named.Matcher.MatchesValues(request.HeaderValues(named.Name))) return false;
  if (!MatchesBasicAuth(request)) return false;
  if (!NamedMatch(Query, request.Query) || !NamedMatch(Cookies, request.Cookies) ||
      !NamedMatch(Form, request.Form))
    return false;
  // All body matchers must accept the same body; they are not alternatives.
  for (const TStubValueMatcher& matcher : Body) {
    // An empty body counts as none.
    const bool passes =
        request.Body.empty() ? matcher.MatchesMissing() : matcher.Matches(request.Body);
    if (!passes) return false;
  }
  return true;
}

// True when the pattern spells out its path literally and its method is not "ANY". "GET_OR_HEAD"
// counts as indexable although it stands for two methods.
bool TStubRequestPattern::Indexable() const {
  return (UrlKind == TStubUrlKind::Url || UrlKind == TStubUrlKind::UrlPath) && Method != "ANY";
}

// Cuts a url at its '?' just as FromRecord cuts the target, so for an indexable pattern the result
// equals the Path of every request it matches: "/a?x=1" gives "/a". For the pattern kinds it would
// be the text of the expression, so Indexable has to be asked first.
std::string TStubRequestPattern::IndexPath() const {
  return UrlKind == TStubUrlKind::Url ? Url.substr(0, Url.find('?')) : Url;
}

TStubJson TStubRequestPattern::ToJson() const {
  TStubJson json = TStubJson::object();
  // Indexed by the value of TStubUrlKind, so this order must follow the enumerators. It is not the
  // order of precedence that Parse uses.
  static constexpr const char* kUrlKeys[] = {"", "url", "urlPath", "urlPattern", "urlPathPattern"};
  if (UrlKind != TStubUrlKind::Any) json[kUrlKeys[static_cast<int>(UrlKind)]] = Url;
  // The method is written even if the source did not give one, and of several URL fields only the
  // kept one is written.
  json["method"] = Method;
  for (const char* key : {"headers", "queryParameters", "formParameters", "cookies",
                          "bodyPatterns", "basicAuthCredentials"}) {
    const auto found = Source.find(key);
    if (found != Source.end()) json[key] = *found;
  }
  return json;
}

// ---------------------------------------------------------------------------------------------
// The response

std::int64_t TStubDelay::Draw(TFaultRandom& random) const {
  switch (Kind) {
    case TKind::None:
      return 0;
    case TKind::Fixed:
      return static_cast<std::int64_t>(std::llround(Milliseconds));
    case TKind::Uniform:
      // Parse has made sure that Lower is not above Upper.
      return random.Between(Lower, Upper);
    case TKind::Lognormal: {
      // A standard normal sample by Box and Muller, from the seeded generator.
      const auto sample = [&] {
        // Taking the number from 1 keeps u above 0, where the logarithm would be infinite. Each
        // sample uses two numbers, u before v, so swapping these lines changes the delays that a
        // given seed produces.
        const double u = 1.0 - random.Unit();  // (0, 1]
        const double v = random.Unit();
        const double z = std::sqrt(-2.0 * std::log(u)) * std::cos(2.0 * std::numbers::pi * v);
        // Median is the middle of the distribution and Sigma its spread: with a median of 100 and
        // a sigma of 0.5, z = 0 gives 100 and z = 1 gives 165. A sigma of 0 gives the median each
        // time.
        return static_cast<double>(std::llround(Median * std::exp(Sigma * z)));
      };
      double drawn = sample();
      if (MaxValue) {
        // Drawn again up to ten times, then cut, as the peer bounds it.
        for (int tries = 0; drawn > *MaxValue && tries < 10; ++tries) drawn = sample();
        drawn = std::min(drawn, *MaxValue);
      }
      // The cast drops any fraction a maxValue brought in, and the clamp keeps the result within 0
      // and MaxDelayMs even if no maxValue was given.
      return std::clamp<std::int64_t>(static_cast<std::int64_t>(drawn), 0, MaxDelayMs);
    }
  }
  return 0;
}

// The four names of the stub format are tried first, and any other text goes to ParseFault, so a
// mapping can also use this server's own fault syntax. error is written only when the result is
// empty.
std::optional<TFault> ParseStubFault(const std::string& name, std::string& error) {
  TFault fault;
  if (name == "CONNECTION_RESET_BY_PEER") {
    fault.Kind = fkReset;
  } else if (name == "EMPTY_RESPONSE") {
    fault.Kind = fkClose;
  } else if (name == "MALFORMED_RESPONSE_CHUNK") {
    fault.Kind = fkMalformedChunk;
  } else if (name == "RANDOM_DATA_THEN_CLOSE") {
    fault.Kind = fkGarbage;
    fault.Arg = 36;
  } else {
    std::string why;
    std::optional<TFault> own = ParseFault(name, why);
    if (!own)
      error = "fault wants CONNECTION_RESET_BY_PEER, EMPTY_RESPONSE, MALFORMED_RESPONSE_CHUNK, "
              "RANDOM_DATA_THEN_CLOSE or a fault of this server: " + why;
    return own;
  }
  return fault;
}

// Works in two passes: the first checks every member and stores the simple ones, the second
// chooses the body. A body field that is not chosen must therefore still be valid.
TStubResponse TStubResponse::Parse(const TStubJson& json, const std::string& pointer) {
  ObjectAt(json, pointer, "response");
  TStubResponse response;
  response.Source = json;
  for (const auto& [key, value] : json.items()) {
    const std::string at = StubPointer(pointer, key);
    if (key == "status") {
      response.Status = static_cast<int>(WholeAt(value, at, "status", 100, 999));
    } else if (key == "statusMessage") {
      const std::string& message = StringAt(value, at, "statusMessage");
      // HTTP ends the status line at a line end, so one inside the message would cut it short and
      // turn the rest into header text. Header values are checked below for the same reason.
      if (message.find_first_of("\r\n") != std::string::npos)
        throw EStubInvalid(at, "statusMessage may not hold a line end");
      response.StatusMessage = message;
    } else if (key == "headers") {
      ObjectAt(value, at, "headers");
      for (const auto& header : value.items()) {
        const std::string& name = header.key();
        const TStubJson& values = header.value();
        const std::string headerAt = StubPointer(at, name);
        if (!IsToken(name)) throw EStubInvalid(headerAt, "'" + name + "' is no header name");
        std::vector<std::string> texts;
        // A header takes one string or a list of them; a list gives one entry with several values.
        if (values.is_array()) {
          for (std::size_t i = 0; i < values.size(); ++i)
            texts.push_back(StringAt(values[i], StubPointer(headerAt, i), "a header value"));
        } else {
          texts.push_back(StringAt(values, headerAt, "a header value"));
        }
        for (const std::string& text : texts)
          if (text.find_first_of("\r\n") != std::string::npos)
            throw EStubInvalid(headerAt, "a header value may not hold a line end");
        // Names that differ only in case are one header in HTTP, so their values are gathered
        // under the spelling met first: "X-A": "1" and "x-a": ["2", "3"] become X-A with 1, 2 and
        // 3.
        const auto same = std::find_if(response.Headers.begin(), response.Headers.end(),
                                       [&](const auto& each) { return EqualsNoCase(each.first, name); });
        if (same == response.Headers.end())
          response.Headers.emplace_back(name, std::move(texts));
        else
          same->second.insert(same->second.end(), texts.begin(), texts.end());
      }
    } else if (key == "body") {
      // Only the type is checked here; the text is taken after the loop, once it is known which
      // body field counts.
      StringAt(value, at, "body");
    } else if (key == "jsonBody") {
    } else if (key == "base64Body") {
      // This trial decoding is what allows the second pass to dereference the result of
      // StubBase64Decode without a test.
      if (!StubBase64Decode(StringAt(value, at, "base64Body")))
        throw EStubInvalid(at, "base64Body is not valid base64");
    } else if (key == "bodyFileName") {
      const std::string& name = StringAt(value, at, "bodyFileName");
      std::string why;
      // Only the name is judged here, and the reason comes from the check itself; the file is not
      // opened while parsing.
      if (!IsConfinedStubFileName(name, why)) throw EStubInvalid(at, why);
    } else if (key == "fixedDelayMilliseconds") {
      response.FixedDelayMs = WholeAt(value, at, "fixedDelayMilliseconds", 0, MaxDelayMs);
    } else if (key == "delayDistribution") {
      ObjectAt(value, at, "delayDistribution");
      // The type is looked up ahead of the other fields because it decides which of them are
      // allowed, wherever it stands in the object.
      const auto type = value.find("type");
      if (type == value.end())
        throw EStubInvalid(StubPointer(at, "type"), "delayDistribution wants a type");
      const std::string& kind = StringAt(*type, StubPointer(at, "type"), "type");
      TStubDelay& delay = response.Distribution;
      const char* allowed[4] = {"type", nullptr, nullptr, nullptr};
      if (kind == "fixed") {
        delay.Kind = TStubDelay::TKind::Fixed;
        allowed[1] = "milliseconds";
      } else if (kind == "uniform") {
        delay.Kind = TStubDelay::TKind::Uniform;
        allowed[1] = "lower";
        allowed[2] = "upper";
      } else if (kind == "lognormal") {
        delay.Kind = TStubDelay::TKind::Lognormal;
        allowed[1] = "median";
        allowed[2] = "sigma";
        allowed[3] = "maxValue";
      } else {
        throw EStubInvalid(StubPointer(at, "type"),
                           "delayDistribution's type is fixed, uniform or lognormal, not " +
                               Dumped(*type));
      }
      for (const auto& entry : value.items()) {
        const std::string& field = entry.key();
        const TStubJson& number = entry.value();
        const std::string fieldAt = StubPointer(at, field);
        // Unused slots of allowed stay null and have to be skipped before the comparison, since
        // comparing a string with a null pointer is undefined. A field of another type, such as
        // "sigma" in a uniform delay, is refused as unknown.
        if (std::find_if(std::begin(allowed), std::end(allowed), [&](const char* name) {
              return name != nullptr && field == name;
            }) == std::end(allowed))
          Unknown(at, field, ("a " + kind + " delayDistribution").c_str());
        if (field == "milliseconds") delay.Milliseconds = static_cast<double>(WholeAt(number, fieldAt, "milliseconds", 0, MaxDelayMs));
        if (field == "lower") delay.Lower = WholeAt(number, fieldAt, "lower", 0, MaxDelayMs);
        if (field == "upper") delay.Upper = WholeAt(number, fieldAt, "upper", 0, MaxDelayMs);
        if (field == "median") delay.Median = NumberAt(number, fieldAt, "median");
        if (field == "sigma") delay.Sigma = NumberAt(number, fieldAt, "sigma");
        if (field == "maxValue") delay.MaxValue = NumberAt(number, fieldAt, "maxValue");
      }
      // The bounds are compared after the loop, when both fields have been read; a field left out
      // takes part with its default from TStubDelay.
      if (delay.Kind == TStubDelay::TKind::Uniform && delay.Lower > delay.Upper)
        throw EStubInvalid(at, "delayDistribution's lower is above its upper");
      if (delay.Kind == TStubDelay::TKind::Lognormal &&
          (delay.Median < 0 || delay.Sigma < 0 || delay.Median > MaxDelayMs))
        throw EStubInvalid(at, "delayDistribution wants a median from 0 to " +
                                   std::to_string(MaxDelayMs) + " and a sigma of 0 or more");
    } else if (key == "chunkedDribbleDelay") {
      ObjectAt(value, at, "chunkedDribbleDelay");
      // Flags record that each field was present, since a totalDuration of 0 is valid and could
      // not be told from a missing one by its value.
      bool chunks = false;
      bool total = false;
      for (const auto& [field, number] : value.items()) {
        const std::string fieldAt = StubPointer(at, field);
        if (field == "numberOfChunks") {
          response.DribbleChunks =
              static_cast<int>(WholeAt(number, fieldAt, "numberOfChunks", 1, 1000000));
          chunks = true;
        } else if (field == "totalDuration") {
          response.DribbleMs = WholeAt(number, fieldAt, "totalDuration", 0, MaxDelayMs);
          total = true;
        } else {
          Unknown(at, field, "chunkedDribbleDelay");
        }
      }
      if (!chunks || !total)
        throw EStubInvalid(at, "chunkedDribbleDelay wants numberOfChunks and totalDuration");
    } else if (key == "fault") {
      // The name is kept as written beside the fault parsed from it.
      response.FaultName = StringAt(value, at, "fault");
      std::string why;
      response.Fault = ParseStubFault(response.FaultName, why);
      if (!response.Fault) throw EStubInvalid(at, why);
    } else if (key == "transformers" || key == "transformerParameters") {
      // Refused at load time, so that a stub relying on templating or proxying does not load and
      // then answer with something else.
      throw EStubInvalid(at, "response templating (" + key + ") is not supported by this server");
    } else if (key == "proxyBaseUrl" || key == "proxyUrlPrefixToRemove" ||
               key == "additionalProxyRequestHeaders" || key == "removeProxyRequestHeaders") {
      throw EStubInvalid(at, "proxying (" + key + ") is not supported by this server");
    } else {
      Unknown(pointer, key, "response");
    }
  }
  // One body is sent: body before jsonBody before base64Body before bodyFileName.
  if (const auto body = json.find("body"); body != json.end()) {
    response.BodyKind = TStubBodyKind::Bytes;
    response.Body = body->get<std::string>();
  } else if (const auto jsonBody = json.find("jsonBody"); jsonBody != json.end()) {
    response.BodyKind = TStubBodyKind::Bytes;
    // The JSON is serialised anew and not sent as it was written: {"a": 1} goes out as {"a":1}.
    response.Body = Dumped(*jsonBody);
  } else if (const auto base64 = json.find("base64Body"); base64 != json.end()) {
    response.BodyKind = TStubBodyKind::Bytes;
    response.Body = *StubBase64Decode(base64->get<std::string>());
  } else if (const auto file = json.find("bodyFileName"); file != json.end()) {
    response.BodyKind = TStubBodyKind::File;
    response.BodyFileName = file->get<std::string>();
  }
  return response;
}

bool TStubResponse::HasHeader(std::string_view name) const {
  return std::any_of(Headers.begin(), Headers.end(),
                     [&](const auto& header) { return EqualsNoCase(header.first, name); });
}

TStubJson TStubResponse::ToJson() const {
  TStubJson json = TStubJson::object();
  json["status"] = Status;
  // A given body wins over jsonBody and base64Body, so those two are left out. bodyFileName is
  // still written, which changes nothing when the result is parsed again, as body comes first
  // there too.
  const bool body = Source.contains("body");
  for (const char* key : {"statusMessage", "body", "jsonBody", "base64Body", "bodyFileName",
                          "headers", "fixedDelayMilliseconds", "delayDistribution",
                          "chunkedDribbleDelay", "fault"}) {
    const std::string_view name = key;
    if (body && (name == "jsonBody" || name == "base64Body")) continue;
    const auto found = Source.find(key);
    if (found != Source.end()) json[key] = *found;
  }
  return json;
}

// ---------------------------------------------------------------------------------------------
// The mapping

std::shared_ptr<const TStubMapping> TStubMapping::Parse(const TStubJson& json,
                                                        const std::string& pointer) {
  // The pointer of the top level is empty, so "/" is reported in its place.
  if (!json.is_object())
    throw EStubInvalid(pointer.empty() ? "/" : pointer,
                       "a mapping is a JSON object, not " + std::string(json.type_name()));
  std::shared_ptr<TStubMapping> mapping(new TStubMapping());
  std::optional<std::string> scenario;
  // Both start as empty objects, so a mapping without a request or response is parsed as if it had
  // given {} and takes the defaults.
  TStubJson request = TStubJson::object();
  TStubJson response = TStubJson::object();
  for (const auto& [key, value] : json.items()) {
    const std::string at = StubPointer(pointer, key);
    if (key == "id" || key == "uuid") {
      // Both name the one id; the later of the two counts.
      const std::string& id = StringAt(value, at, key.c_str());
      if (!IsStubUuid(id))
        throw EStubInvalid(at, "UUID has to be represented by standard 36-char representation");
      mapping->FId = id;
      mapping->FIdGiven = true;
    } else if (key == "name") {
      mapping->FName = StringAt(value, at, "name");
    } else if (key == "priority") {
      // This is the one field whose number may also come as a string, so "5" is read as 5.
      mapping->FPriority = WholeAt(value, at, "priority", INT32_MIN, INT32_MAX, true);
    } else if (key == "persistent") {
      if (!value.is_boolean()) throw EStubInvalid(at, "persistent wants true or false");
      mapping->FPersistent = value.get<bool>();
    } else if (key == "scenarioName") {
      scenario = StringAt(value, at, "scenarioName");
    } else if (key == "requiredScenarioState") {
      mapping->FGivenRequiredState = StringAt(value, at, "requiredScenarioState");
    } else if (key == "newScenarioState") {
      mapping->FGivenNewState = StringAt(value, at, "newScenarioState");
    } else if (key == "metadata") {
      mapping->FMetadata = ObjectAt(value, at, "metadata");
    } else if (key == "request") {
      // Only copied here and parsed after the loop, so an error among the mapping's own fields is
      // reported before one inside the request or response.
      request = value;
    } else if (key == "response") {
      response = value;
    } else if (key == "insertionIndex") {
      // Written by the peer into the files it saves; the order here is the load order.
      WholeAt(value, at, "insertionIndex", INT64_MIN, INT64_MAX);
    } else if (key == "postServeActions" || key == "serveEventListeners") {
      throw EStubInvalid(at, key + " (webhooks and listeners) is not supported by this server");
    } else {
      Unknown(pointer, key, "a mapping");
    }
  }
  mapping->FRequest = TStubRequestPattern::Parse(request, StubPointer(pointer, "request"));
  mapping->FResponse = TStubResponse::Parse(response, StubPointer(pointer, "response"));
  // A generated id leaves FIdGiven false, which keeps it distinguishable from one that the mapping
  // named.
  if (!mapping->FIdGiven) mapping->FId = StubRandomUuid();
  // A state without a scenario is no condition.
  if (scenario) {
    // The states are held twice: the given ones are what ToJson writes back, while these stay
    // unset when no scenario was named.
    mapping->FScenarioName = *scenario;
    mapping->FRequiredState = mapping->FGivenRequiredState;
    mapping->FNewState = mapping->FGivenNewState;
  }
  return mapping;
}

std::shared_ptr<const TStubMapping> TStubMapping::ParseText(std::string_view text) {
  TStubJson json;
  // Syntax errors are turned into EStubInvalid, so that a caller has one exception type for bad
  // text and bad content. Parse runs outside the try block, and its errors pass through with their
  // own pointers.
  try {
    json = TStubJson::parse(text);
  } catch (const TStubJson::exception& e) {
    throw EStubInvalid("", text.empty() ? "No content to map due to end-of-input" : e.what());
  }
  return Parse(json);
}

TStubJson TStubMapping::ToJson() const {
  TStubJson json = TStubJson::object();
  // The one id is written as both "id" and "uuid", the two names that Parse accepts for it.
  // Optional fields are written only when they were given.
  json["id"] = FId;
  if (FName) json["name"] = *FName;
  json["request"] = FRequest.ToJson();
  json["response"] = FResponse.ToJson();
  json["uuid"] = FId;
  if (FPersistent) json["persistent"] = *FPersistent;
  if (FPriority) json["priority"] = *FPriority;
  if (!FScenarioName.empty()) json["scenarioName"] = FScenarioName;
  // Written even without a scenario name, so a state that has no effect still survives being saved
  // and loaded.
  if (FGivenRequiredState) json["requiredScenarioState"] = *FGivenRequiredState;
  if (FGivenNewState) json["newScenarioState"] = *FGivenNewState;
  if (!FMetadata.is_null()) json["metadata"] = FMetadata;
  return json;
}

// Mappings are shared as const, so a new id means a new object, and holders of the old one see no
// change. The id is taken as it is, without the UUID check of Parse, and marked as given.
std::shared_ptr<const TStubMapping> TStubMapping::WithId(std::string id) const {
  auto copy = std::shared_ptr<TStubMapping>(new TStubMapping(*this));
  copy->FId = std::move(id);
  copy->FIdGiven = true;
  return copy;
}

}  // namespace quolen
