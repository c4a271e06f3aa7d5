/*
 * Measures how far a request is from a stub and lays the closest stub out beside the request as a
 * two-column text report. The ranking scores the table's mappings with StubDistance, a weighted
 * mean in which 0 means that all weighed parts agree, and sorts them in StubNearMisses.
 * StubUnmatchedReport takes the first of these and hands it with its scenario's state to
 * StubDiffReport, which collects TRow entries through AddRows and prints them with RowText.
 * Ranking and report both ask the stub's own matchers, and both treat an empty body as a missing
 * one.
 */
#include "headless/quolenstubnearmiss.h"

#include <algorithm>

#include "headless/quolenrequestlog.h"

namespace quolen {

namespace {

// A part for which the stub asks nothing has no distances and counts as 0, full agreement; the
// early return also avoids dividing by zero.
double Mean(const std::vector<double>& parts) {
  if (parts.empty()) return 0;
  double sum = 0;
  for (const double part : parts) sum += part;
  return sum / static_cast<double>(parts.size());
}

// A name that the request lacks still yields one entry, since its matcher is then given whatever
// Values finds for it, and the mean is taken over matchers, not over values.
double NamedDistance(const std::vector<TStubNamedMatcher>& matchers,
                     const TStubRequest::TPairs& pairs) {
  std::vector<double> parts;
  for (const TStubNamedMatcher& named : matchers)
    parts.push_back(named.Matcher.Distance(TStubRequest::Values(pairs, named.Name)));
  return Mean(parts);
}

// Plain URLs are graded by edit distance, so "/abc" against "/abd" gives 1/4 = 0.25. The pattern
// kinds have no such measure and are all or nothing.
double UrlDistance(const TStubRequestPattern& pattern, const TStubRequest& request) {
  switch (pattern.UrlKind) {
    case TStubUrlKind::Any:
      return 0;
    case TStubUrlKind::Url:
      return StubTextDistance(pattern.Url, request.Url);
    case TStubUrlKind::UrlPath:
      return StubTextDistance(pattern.Url, request.Path);
    default:
      return pattern.MatchesUrl(request) ? 0 : 1;
  }
}

// An empty body becomes an empty list, which Distance reads as a missing value, rather than one
// value that is the empty text.
std::vector<std::string> BodyValues(const TStubRequest& request) {
  if (request.Body.empty()) return {};
  return {std::string(request.Body)};
}

}  // namespace

// With the URL equal and the method wrong the result is 3/39, about 0.077; with both right and the
// sole header matcher at distance 1 it is 1/46, about 0.022. The second stub ranks closer.
double StubDistance(const TStubRequestPattern& pattern, const TStubRequest& request,
                    const std::optional<std::string>& requiredState, const std::string& state) {
  // Weights as the peer ranks near misses: scheme 3, host 10, port 10 and client 3 (which no
  // stub here names, so they always agree), URL 10 and method 3; when those two agree, the
  // other parts join with a weight of 1 each.
  double weighted = 0;
  // 3 + 10 + 10 + 3 for the parts that always agree: they add to the divisor and nothing to the
  // distance.
  double weights = 26;
  const double url = UrlDistance(pattern, request);
  const double method = pattern.MatchesMethod(request.Method) ? 0 : 1;
  weighted += 10 * url + 3 * method;
  weights += 13;
  // The finer parts are weighed only for a stub whose URL and method both fit; otherwise the
  // divisor stays at 39 and differences in headers or body don't show in the score.
  if (url == 0 && method == 0) {
    std::vector<double> headers;
    for (const TStubNamedMatcher& named : pattern.Headers)
      headers.push_back(named.Matcher.Distance(request.HeaderValues(named.Name)));
    if (pattern.BasicAuth) headers.push_back(pattern.MatchesBasicAuth(request) ? 0 : 1);
    std::vector<double> body;
    for (const TStubValueMatcher& matcher : pattern.Body) body.push_back(matcher.Distance(BodyValues(request)));
    // Each group is averaged before it is added, so one failing header of two adds 0.5, and a stub
    // with many headers weighs no more than a stub with one.
    weighted += Mean(headers) + NamedDistance(pattern.Query, request.Query) +
                NamedDistance(pattern.Form, request.Form) +
                NamedDistance(pattern.Cookies, request.Cookies) + Mean(body);
    weights += 7;  // path parameters and multipart parts agree: this server has neither
    // A required state that agrees still raises the divisor, from 46 to 47, so it brings an
    // otherwise imperfect stub slightly closer.
    if (requiredState) {
      weighted += state == *requiredState ? 0 : 1;
      weights += 1;
    }
  }
  return weighted / weights;
}

double StubDistance(const TStubTable& table, const TStubMapping& mapping,
                    const TStubRequest& request) {
  // The state matters only when the mapping both has a scenario and requires a state of it;
  // otherwise neither is passed on to the weighing.
  const std::shared_ptr<TStubScenario> scenario = table.ScenarioOf(mapping);
  if (!scenario || !mapping.RequiredScenarioState()) return StubDistance(mapping.Request(), request);
  return StubDistance(mapping.Request(), request, mapping.RequiredScenarioState(),
                      scenario->State());
}

std::vector<TStubNearMiss> StubNearMisses(const TStubTable& table, const TStubRequest& request,
                                          std::size_t count) {
  std::vector<TStubNearMiss> misses;
  for (const TStubMappingPtr& mapping : table.Ranked())
    misses.push_back({mapping, StubDistance(table, *mapping, request)});
  // The sort must be stable: stubs at equal distance keep the order in which Ranked() gave them.
  std::stable_sort(misses.begin(), misses.end(),
                   [](const TStubNearMiss& a, const TStubNearMiss& b) {
                     return a.Distance < b.Distance;
                   });
  // Only ever shrinks: resizing to a larger count would append entries that have no stub.
  if (misses.size() > count) misses.resize(count);
  return misses;
}

// ---------------------------------------------------------------------------------------------
// The report

namespace {

// The width equals the heading row of StubDiffReport: three bars and two fields of 58, 3 + 116 =
// 119. Change these numbers together, or the rules and bars no longer line up.
constexpr std::size_t kWidth = 119;
constexpr std::size_t kLeft = 59;   // the left column and its padding, before "|"
constexpr std::size_t kRight = 52;  // the right text's padding before a mark
constexpr std::size_t kWrap = 57;   // values wider than this continue on the next row

// A row with all three texts empty serves as a spacer; it prints as the blank left column and its
// bar.
struct TRow {
  std::string Left;
  std::string Right;
  std::string Message;  // empty: the part agrees
};

// Characters, not bytes, count for the columns.
std::size_t Width(std::string_view text) {
  std::size_t width = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so a two-byte letter such as
  // "é" counts as one.
  for (const char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++width;
  return width;
}

// Text already as wide as the column is returned whole, never cut. A right text of 53 to 57
// characters therefore pushes its mark further right.
std::string Padded(std::string text, std::size_t width) {
  const std::size_t has = Width(text);
  if (has < width) text.append(width - has, ' ');
  return text;
}

// The text's lines, each cut into pieces of at most kWrap characters.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  for (;;) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    std::string_view line = std::string_view(text).substr(at, end - at);
    // The body runs at least once so that an empty line, or an empty text, still gives one row. A
    // line of 120 characters gives pieces of 57, 57 and 6.
    do {
      std::size_t cut = 0;
      std::size_t width = 0;
      // A step takes one byte and then any continuation bytes after it, so a character is not
      // split between rows and each piece of a non-empty line makes progress, even on malformed
      // UTF-8.
      while (cut < line.size() && width < kWrap) {
        ++cut;
        while (cut < line.size() && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) ++cut;
        ++width;
      }
      lines.emplace_back(line.substr(0, cut));
      line.remove_prefix(cut);
    } while (!line.empty());
    if (end >= text.size()) break;
    at = end + 1;
  }
  return lines;
}

// The shorter side is filled up with empty cells, and the message stands on the first row only:
// two lines on the left and three on the right make three rows with one mark.
void AddRows(std::vector<TRow>& rows, const std::string& left, const std::string& right,
             const std::string& message) {
  const std::vector<std::string> lefts = Lines(left);
  const std::vector<std::string> rights = right.empty() ? std::vector<std::string>{""} : Lines(right);
  for (std::size_t i = 0; i < std::max(lefts.size(), rights.size()); ++i)
    rows.push_back({i < lefts.size() ? lefts[i] : "", i < rights.size() ? rights[i] : "",
                    i == 0 ? message : ""});
}

std::string RowText(const TRow& row) {
  std::string line = Padded(row.Left, kLeft) + "|";
  if (!row.Right.empty()) {
    line += " ";
    line += row.Message.empty() ? row.Right : Padded(row.Right, kRight);
  } else if (!row.Message.empty()) {
    // Stands in for the blank and the padded right text, so that the mark starts in the same
    // column, after 59 + 1 + 53 = 113 characters, as on a row with a short right text.
    line.append(kRight + 1, ' ');
  }
  if (!row.Message.empty()) line += "<<<<< " + row.Message;
  return line + "\n";
}

// equalTo is written as a plain assignment with the caller's sign; other operators are named in
// brackets, since the expected text alone would not tell how it is compared.
std::string MatcherText(const std::string& name, const TStubValueMatcher& matcher,
                        const char* equalsSign) {
  if (matcher.Op() == TStubMatchOp::EqualTo) return name + equalsSign + matcher.ExpectedText();
  return name + " [" + matcher.OperatorName() + "] " + matcher.ExpectedText();
}

std::string Joined(const std::vector<std::string>& values, const char* between) {
  std::string text;
  for (const std::string& value : values) {
    if (!text.empty()) text += between;
    text += value;
  }
  return text;
}

// A body as the right column shows it: JSON pretty, other text as it is.
std::string BodyText(std::string_view body) {
  // With exceptions turned off, a body that is not JSON comes back as a discarded value. A bare
  // number or string is valid JSON but not structured, and stays as it was sent.
  const TStubJson json = TStubJson::parse(body, nullptr, false);
  if (!json.is_discarded() && json.is_structured()) return StubPrettyJson(json);
  return std::string(body);
}

}  // namespace

std::string StubDiffReport(const TStubMapping& mapping, const TStubRequest& request,
                           const std::string& state) {
  const TStubRequestPattern& pattern = mapping.Request();
  std::vector<TRow> rows;
  // A part without rows adds nothing, not even its spacer, so a stub that has no cookies, say,
  // leaves no gap in the report.
  const auto block = [&rows](std::vector<TRow> part) {
    if (part.empty()) return;
    rows.push_back({});
    rows.insert(rows.end(), part.begin(), part.end());
  };
  rows.push_back({});
  if (mapping.Name()) {
    AddRows(rows, *mapping.Name(), "", "");
    rows.push_back({});
  }
  AddRows(rows, pattern.Method, request.Method,
          pattern.MatchesMethod(request.Method) ? "" : "HTTP method does not match");
  std::string url;
  switch (pattern.UrlKind) {
    case TStubUrlKind::Any:
      url = "[regex] .*";
      break;
    case TStubUrlKind::Url:
      url = pattern.Url;
      break;
    case TStubUrlKind::UrlPath:
      url = "[path] " + pattern.Url;
      break;
    case TStubUrlKind::UrlPattern:
      url = "[regex] " + pattern.Url;
      break;
    case TStubUrlKind::UrlPathPattern:
      url = "[path regex] " + pattern.Url;
      break;
  }
  // The right column shows request.Url for all kinds, also for those where the path is what
  // UrlDistance compares; the verdict comes from MatchesUrl.
  AddRows(rows, url, request.Url, pattern.MatchesUrl(request) ? "" : "URL does not match");

  std::vector<TRow> headers;
  for (const TStubNamedMatcher& named : pattern.Headers) {
    const std::vector<std::string> values = request.HeaderValues(named.Name);
    const bool passes = named.Matcher.MatchesValues(values);
    const std::string left = named.Matcher.Op() == TStubMatchOp::EqualTo
                                 ? named.Name + ": " + named.Matcher.ExpectedText()
                                 : named.Name + " [" + named.Matcher.OperatorName() + "] : " +
                                       named.Matcher.ExpectedText();
    AddRows(headers, left, values.empty() ? "" : named.Name + ": " + Joined(values, ", "),
            passes ? "" : values.empty() ? "Header is not present" : "Header does not match");
  }
  // Basic credentials are kept apart from the pattern's headers but join the same block, shown as
  // the Authorization header they are expected in.
  if (pattern.BasicAuth) {
    const std::vector<std::string> values = request.HeaderValues("Authorization");
    AddRows(headers, "Authorization [prefix] : " + pattern.BasicAuthValue(),
            values.empty() ? "" : "Authorization: " + Joined(values, ", "),
            pattern.MatchesBasicAuth(request) ? ""
            : values.empty()                  ? "Header is not present"
                                              : "Header does not match");
  }
  block(std::move(headers));

  // Repeated values go on lines of their own, which AddRows splits again: a query "a" with the
  // values 1 and 2 shows "a: 1" above "a: 2", with a single mark for the matcher.
  const auto named = [](const std::vector<TStubNamedMatcher>& matchers,
                        const TStubRequest::TPairs& pairs, const char* title, const char* sign,
                        const char* shown, const char* part) {
    std::vector<TRow> part_rows;
    for (const TStubNamedMatcher& each : matchers) {
      const std::vector<std::string> values = TStubRequest::Values(pairs, each.Name);
      const bool passes = each.Matcher.MatchesValues(values);
      std::string right;
      for (const std::string& value : values)
        right += (right.empty() ? "" : "\n") + each.Name + shown + value;
      AddRows(part_rows, std::string(title) + MatcherText(each.Name, each.Matcher, sign), right,
              passes ? ""
              : values.empty() ? std::string(part) + " is not present"
                               : std::string(part) + " does not match");
    }
    return part_rows;
  };
  block(named(pattern.Query, request.Query, "Query: ", " = ", ": ", "Query"));
  block(named(pattern.Cookies, request.Cookies, "Cookie: ", "=", "=", "Cookie"));
  block(named(pattern.Form, request.Form, "Form: ", " = ", ": ", "Form"));

  std::vector<TRow> body;
  for (const TStubValueMatcher& matcher : pattern.Body) {
    const bool passes =
        request.Body.empty() ? matcher.MatchesMissing() : matcher.Matches(request.Body);
    std::string left;
    if (matcher.Op() == TStubMatchOp::MatchesJsonPath) {
      left = matcher.ExpectedText();
      const TStubJson& source = matcher.Source().at("matchesJsonPath");
      // The object form carries a sub-matcher beside the path: {"expression": "$.a", "equalTo":
      // "x"} is shown as "$.a [equalTo] x". The plain string form has just the path.
      if (source.is_object())
        for (const auto& [key, value] : source.items())
          if (key != "expression")
            left += " [" + key + "] " +
                    (value.is_string() ? value.get<std::string>() : value.dump());
    } else {
      left = "[" + matcher.OperatorName() + "]\n" + matcher.ExpectedText();
    }
    // The right column starts beside the operator, the body's lines beside the expected ones.
    const std::string right = request.Body.empty() ? "" : BodyText(request.Body);
    // The added line end leaves the first right cell empty, so a mark there relies on RowText's
    // padding for an empty right text.
    AddRows(body, left,
            matcher.Op() == TStubMatchOp::MatchesJsonPath || right.empty() ? right : "\n" + right,
            passes ? "" : "Body does not match");
  }
  block(std::move(body));

  // These rows go straight into rows, without block, and so follow the part before them with no
  // spacer.
  if (!mapping.ScenarioName().empty() && mapping.RequiredScenarioState()) {
    const std::string& required = *mapping.RequiredScenarioState();
    AddRows(rows, "[Scenario '" + mapping.ScenarioName() + "' state: " + required + "]",
            "[Scenario '" + mapping.ScenarioName() + "' state: " + state + "]",
            state == required ? "" : "Scenario does not match");
  }
  rows.push_back({});

  std::string text = "\n";
  const std::string indent(47, ' ');
  text += indent + "Request was not matched\n" + indent + std::string(23, '=') + "\n\n";
  const std::string rule(kWidth, '-');
  text += rule + "\n|" + Padded(" Closest stub", 58) + "|" + Padded(" Request", 58) + "|\n" +
          rule + "\n";
  for (const TRow& row : rows) text += RowText(row);
  return text + rule + "\n";
}

// The empty table must be dealt with first, because front() needs at least one near miss. A stub
// without a scenario gets the Started state, which StubDiffReport shows only if the mapping names
// a scenario and requires a state.
std::string StubUnmatchedReport(const TStubTable& table, const TStubRequest& request) {
  if (table.Empty()) return NoStubsText;
  const std::vector<TStubNearMiss> closest = StubNearMisses(table, request, 1);
  const std::shared_ptr<TStubScenario> scenario = table.ScenarioOf(*closest.front().Stub);
  return StubDiffReport(*closest.front().Stub, request,
                        scenario ? scenario->State() : std::string(TStubScenario::Started));
}

}  // namespace quolen
