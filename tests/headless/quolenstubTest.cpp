// Stub mappings: every matcher and request field against requests, the rules of the whole-value
// regular expression, repeated headers and parameters, JSON numbers, JSONPath, priority and its
// tie, scenarios (also under concurrent requests), the refusals of a mapping with their JSON
// pointers, and the report of an unmatched request.
#include "headless/quolenstub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "headless/quolenrequestrecord.h"
#include "headless/quolenstubnearmiss.h"
#include "headless/quolenstubtable.h"
#include "headless/quolenstubtext.h"

namespace quolen {
namespace {

// One request as a table row writes it. The rows fill it by position, so the order of the fields
// is part of their meaning: method, target, headers, body. Moving a field would shift the values
// of every row that is written without field names.
struct TAsk {
  std::string Method = "GET";
  std::string Target = "/";
  TRecordHeaders Headers;
  std::string Body;
};

// Turns the short form into the record that requests are built from. Only these five fields are
// set, and the rest keep the defaults of a new record.
TRequestRecord Record(const TAsk& ask) {
  TRequestRecord record;
  record.Method = ask.Method;
  record.Target = ask.Target;
  record.Headers = ask.Headers;
  record.Body = ask.Body;
  // The size is taken from the body itself, so the two cannot disagree. It counts bytes, not
  // letters: the four bytes J, C3, B5, e give 4 though they show as three letters. The cast is
  // there because size() is unsigned.
  record.BodyBytes = static_cast<std::int64_t>(ask.Body.size());
  return record;
}

// A refused mapping leaves here as an EStubInvalid exception. The refusal test catches it; in the
// other tests it would end the test as a failure, so a mistyped mapping cannot pass as one that
// just does not match.
TStubMappingPtr Mapping(const std::string& json) { return TStubMapping::ParseText(json); }

// Tests one request pattern on its own. The pattern is wrapped as the request part of a mapping,
// so {"method":"GET"} becomes {"request":{"method":"GET"}}, and is then asked directly. No table
// is involved, so neither priority nor a scenario can affect the answer.
bool RequestMatches(const std::string& requestPattern, const TAsk& ask) {
  const TStubMappingPtr mapping = Mapping(R"({"request":)" + requestPattern + "}");
  // The record has a name of its own so that it outlives the request built from it, whatever that
  // request keeps of the record.
  const TRequestRecord record = Record(ask);
  return mapping->Request().Matches(TStubRequest::FromRecord(record));
}

// Each row pairs a pattern with a request and the answer wanted. Many rules are pinned by two rows
// that differ in one detail: urlPattern "/q.*" takes "/q?x=1" while "/q" does not, since the
// expression must cover the whole value. "/a|/ab" must take "/ab" for the same reason: the first
// alternative leaves a letter over, so the second has to be tried.
TEST(StubMatching, EveryFieldAndMatcherAgainstRequests) {
  struct TCase {
    const char* Name;
    // Only the request part of a mapping, as JSON. Rows with a JSONPath function such as
    // "$.a.size()" use R"J( and )J" as their delimiters, because the characters )" inside the JSON
    // would end a plain raw string early.
    const char* Pattern;
    // Bytes outside ASCII are written as escapes and the literal is split after them: "\xE4" "b"
    // is two bytes, while "\xE4b" would read the b as a further hex digit. A body with a zero byte
    // needs the std::string constructor with a length, or it would end at that zero.
    TAsk Ask;
    // The wanted answer for the whole pattern. For repeated values one that passes is enough, even
    // with a negative matcher: doesNotContain "b" holds for the headers X: xyz and X: abc because
    // xyz passes. Body patterns work the other way, and each one in the list must pass.
    bool Matches;
  };
  // The shared request with no headers, no query and no body. It stands for "missing" in the rows
  // that use it with a header, query or body matcher, where equalTo fails, while absent,
  // doesNotContain, doesNotMatch and not pass.
  const TAsk get{"GET", "/a", {}, ""};
  // JSON numbers are compared by value, not by spelling: 1e2 equals 100 and 1e-1 equals 0.1, but 1
  // is neither 1.0000000001 nor "1". The row with 20 digits asks for more precision than a double
  // has. A JSONPath sub-matcher sees text instead: 1.50 is read as "1.5" and 1e2 as "100.0", so
  // there the form of the number matters. A list is tried element by element for equalTo, but
  // equalToJson gets the list as a whole.
  const TCase cases[] = {
      // Method: a token compared with case; ANY and GET_OR_HEAD.
      {"no fields match anything", "{}", {"DELETE", "/x?y", {}, ""}, true},
      {"method equal", R"({"method":"GET"})", get, true},
      {"method other", R"({"method":"POST"})", get, false},
      {"method compared with case", R"({"method":"get"})", get, false},
      {"ANY takes HEAD", R"({"method":"ANY"})", {"HEAD", "/", {}, ""}, true},
      {"any token", R"({"method":"FOO"})", {"FOO", "/", {}, ""}, true},
      {"GET_OR_HEAD takes HEAD", R"({"method":"GET_OR_HEAD"})", {"HEAD", "/", {}, ""}, true},
      {"GET_OR_HEAD not POST", R"({"method":"GET_OR_HEAD"})", {"POST", "/", {}, ""}, false},
      // URLs: raw, query in url only, whole-value regular expressions.
      {"url with its query", R"({"url":"/q?a=1&b=2"})", {"GET", "/q?a=1&b=2", {}, ""}, true},
      {"url: query order counts", R"({"url":"/q?a=1&b=2"})", {"GET", "/q?b=2&a=1", {}, ""}, false},
      {"url: no extra query", R"({"url":"/q"})", {"GET", "/q?x=1", {}, ""}, false},
      {"url is raw", R"({"url":"/enc%20x"})", {"GET", "/enc%20x", {}, ""}, true},
      {"url is not decoded", R"({"url":"/enc x"})", {"GET", "/enc%20x", {}, ""}, false},
      {"urlPath ignores the query", R"({"urlPath":"/q"})", {"GET", "/q?x=1", {}, ""}, true},
      {"urlPath: slash counts", R"({"urlPath":"/q"})", {"GET", "/q/", {}, ""}, false},
      {"urlPath: with case", R"({"urlPath":"/q"})", {"GET", "/Q", {}, ""}, false},
      {"urlPath: parameters count", R"({"urlPath":"/q"})", {"GET", "/q;x=1", {}, ""}, false},
      {"urlPattern whole", R"({"urlPattern":"/q.*"})", {"GET", "/q?x=1", {}, ""}, true},
      {"urlPattern not a part", R"({"urlPattern":"/q"})", {"GET", "/q?x=1", {}, ""}, false},
      {"urlPathPattern not a part", R"({"urlPathPattern":"it"})", {"GET", "/items", {}, ""}, false},
      {"urlPathPattern whole", R"({"urlPathPattern":"/it[a-z]+"})", {"GET", "/items?z", {}, ""}, true},
      {"alternatives tried to the end", R"({"urlPathPattern":"/a|/ab"})",
       {"GET", "/ab", {}, ""}, true},
      {"url wins over urlPath", R"({"urlPath":"/b","url":"/a"})", get, true},
      {"urlPath wins over urlPathPattern", R"({"urlPathPattern":"/a","urlPath":"/b"})", get, false},
      // Headers: names without case, values with; any one of repeated values; no splitting.
      {"header equalTo", R"({"headers":{"x-test":{"equalTo":"v"}}})",
       {"GET", "/", {{"X-Test", "v"}}, ""}, true},
      {"header value with case", R"({"headers":{"X-Test":{"equalTo":"V"}}})",
       {"GET", "/", {{"X-Test", "v"}}, ""}, false},
      {"equalTo caseInsensitive", R"({"headers":{"X":{"equalTo":"ÄB","caseInsensitive":true}}})",
       {"GET", "/", {{"X", "\xE4" "b"}}, ""}, true},
      {"caseInsensitive only for equalTo", R"({"headers":{"X":{"contains":"B","caseInsensitive":true}}})",
       {"GET", "/", {{"X", "abc"}}, ""}, false},
      {"contains", R"({"headers":{"X":{"contains":"b"}}})", {"GET", "/", {{"X", "abc"}}, ""}, true},
      {"doesNotContain", R"({"headers":{"X":{"doesNotContain":"b"}}})",
       {"GET", "/", {{"X", "abc"}}, ""}, false},
      {"one repeated value passes a negative matcher",
       R"({"headers":{"X":{"doesNotContain":"b"}}})",
       {"GET", "/", {{"X", "xyz"}, {"X", "abc"}}, ""}, true},
      {"a joined value is one value", R"({"headers":{"X":{"equalTo":"abc"}}})",
       {"GET", "/", {{"X", "zzz, abc"}}, ""}, false},
      {"second repeated value", R"({"headers":{"X":{"equalTo":"abc"}}})",
       {"GET", "/", {{"X", "zzz"}, {"x", "abc"}}, ""}, true},
      {"matches is whole", R"({"headers":{"X":{"matches":"b"}}})", {"GET", "/", {{"X", "abc"}}, ""}, false},
      {"matches with dot over line ends", R"({"bodyPatterns":[{"matches":"a.b"}]})",
       {"POST", "/", {}, "a\nb"}, true},
      {"matches with inline flags", R"({"headers":{"X":{"matches":"(?i)ABC"}}})",
       {"GET", "/", {{"X", "abc"}}, ""}, true},
      {"matches letters of any script", R"({"bodyPatterns":[{"matches":"\\p{L}+"}]})",
       {"POST", "/", {}, "J\xC3\xB5" "e"}, true},
      {"doesNotMatch", R"({"headers":{"X":{"doesNotMatch":"a.*"}}})", {"GET", "/", {{"X", "abc"}}, ""}, false},
      {"missing header fails equalTo", R"({"headers":{"X":{"equalTo":"a"}}})", get, false},
      {"missing header passes doesNotContain", R"({"headers":{"X":{"doesNotContain":"a"}}})", get, true},
      {"missing header passes doesNotMatch", R"({"headers":{"X":{"doesNotMatch":"a"}}})", get, true},
      {"absent", R"({"headers":{"X":{"absent":true}}})", get, true},
      {"absent: false is absent too", R"({"headers":{"X":{"absent":false}}})", get, true},
      {"absent fails on an empty header", R"({"headers":{"X":{"absent":true}}})",
       {"GET", "/", {{"X", ""}}, ""}, false},
      {"anything when missing", R"({"headers":{"X":{"anything":""}}})", get, true},
      {"the first operator counts", R"({"headers":{"X":{"contains":"b","equalTo":"a"}}})",
       {"GET", "/", {{"X", "abc"}}, ""}, true},
      {"or with absent", R"({"headers":{"X":{"or":[{"equalTo":"a"},{"absent":true}]}}})", get, true},
      {"and of two", R"({"headers":{"X":{"and":[{"contains":"a"},{"contains":"c"}]}}})",
       {"GET", "/", {{"X", "abc"}}, ""}, true},
      {"and fails on one", R"({"headers":{"X":{"and":[{"contains":"a"},{"contains":"d"}]}}})",
       {"GET", "/", {{"X", "abc"}}, ""}, false},
      {"not", R"({"headers":{"X":{"not":{"equalTo":"a"}}}})", {"GET", "/", {{"X", "a"}}, ""}, false},
      {"not passes when missing", R"({"headers":{"X":{"not":{"equalTo":"a"}}}})", get, true},
      // Query: decoded, names with case, repeated values, hasExactly and includes.
      {"query decoded", R"({"queryParameters":{"q":{"equalTo":"a b+c"}}})",
       {"GET", "/?q=a+b%2Bc", {}, ""}, true},
      {"query name with case", R"({"queryParameters":{"Q":{"equalTo":"1"}}})",
       {"GET", "/?q=1", {}, ""}, false},
      {"query without a value", R"({"queryParameters":{"f":{"equalTo":""}}})",
       {"GET", "/?f", {}, ""}, true},
      {"query comma is one value", R"({"queryParameters":{"id":{"equalTo":"1,2"}}})",
       {"GET", "/?id=1,2", {}, ""}, true},
      {"query any repeated value", R"({"queryParameters":{"id":{"equalTo":"2"}}})",
       {"GET", "/?id=1&id=2", {}, ""}, true},
      {"hasExactly in any order", R"({"queryParameters":{"id":{"hasExactly":[{"equalTo":"1"},{"equalTo":"2"}]}}})",
       {"GET", "/?id=2&id=1", {}, ""}, true},
      {"hasExactly: each its own value", R"({"queryParameters":{"id":{"hasExactly":[{"equalTo":"1"},{"equalTo":"2"}]}}})",
       {"GET", "/?id=1&id=1", {}, ""}, false},
      {"hasExactly: no extra value", R"({"queryParameters":{"id":{"hasExactly":[{"equalTo":"1"},{"equalTo":"2"}]}}})",
       {"GET", "/?id=1&id=2&id=3", {}, ""}, false},
      {"includes allows extras", R"({"queryParameters":{"id":{"includes":[{"equalTo":"1"}]}}})",
       {"GET", "/?id=3&id=1", {}, ""}, true},
      {"includes fails when missing", R"({"queryParameters":{"id":{"includes":[{"absent":true}]}}})",
       get, false},
      // Cookies, forms, credentials.
      {"cookie from any Cookie line", R"({"cookies":{"b":{"equalTo":"2"}}})",
       {"GET", "/", {{"Cookie", "a=1"}, {"Cookie", "x=0; b=2"}}, ""}, true},
      {"cookie quotes removed", R"({"cookies":{"sid":{"equalTo":"42"}}})",
       {"GET", "/", {{"Cookie", "sid=\"42\""}}, ""}, true},
      {"cookie name with case", R"({"cookies":{"SID":{"equalTo":"42"}}})",
       {"GET", "/", {{"Cookie", "sid=42"}}, ""}, false},
      {"form field decoded", R"({"formParameters":{"n":{"equalTo":"J õ"}}})",
       {"POST", "/", {{"Content-Type", "application/x-www-form-urlencoded"}}, "n=J+%C3%B5"}, true},
      {"form only from a form body", R"({"formParameters":{"n":{"equalTo":"1"}}})",
       {"POST", "/?n=1", {{"Content-Type", "application/json"}}, "n=1"}, false},
      {"basic credentials", R"({"basicAuthCredentials":{"username":"u","password":"p"}})",
       {"GET", "/", {{"Authorization", "basic dTpw"}}, ""}, true},
      {"basic credentials wrong", R"({"basicAuthCredentials":{"username":"u","password":"q"}})",
       {"GET", "/", {{"Authorization", "Basic dTpw"}}, ""}, false},
      {"credentials replace an Authorization matcher",
       R"({"headers":{"Authorization":{"equalTo":"x"}},"basicAuthCredentials":{"username":"u","password":"p"}})",
       {"GET", "/", {{"Authorization", "Basic dTpw"}}, ""}, true},
      // Bodies: an empty body is none; JSON by value; JSONPath; bytes.
      {"empty body fails equalTo \"\"", R"({"bodyPatterns":[{"equalTo":""}]})", get, false},
      {"empty body fails matches .*", R"({"bodyPatterns":[{"matches":".*"}]})", get, false},
      {"empty body passes absent", R"({"bodyPatterns":[{"absent":true}]})", get, true},
      {"every body pattern must pass", R"({"bodyPatterns":[{"contains":"a"},{"contains":"z"}]})",
       {"POST", "/", {}, "abc"}, false},
      {"json numbers by value", R"({"bodyPatterns":[{"equalToJson":{"a":1,"b":0.1,"c":100}}]})",
       {"POST", "/", {}, R"({"c":1e2,"b":1e-1,"a":1.0})"}, true},
      {"json 20 digits", R"({"bodyPatterns":[{"equalToJson":"{\"a\":12345678901234567890}"}]})",
       {"POST", "/", {}, R"({"a":12345678901234567890.0})"}, true},
      {"json 1 is not 1.0000000001", R"({"bodyPatterns":[{"equalToJson":{"a":1}}]})",
       {"POST", "/", {}, R"({"a":1.0000000001})"}, false},
      {"json 1 is not \"1\"", R"({"bodyPatterns":[{"equalToJson":{"a":1}}]})",
       {"POST", "/", {}, R"({"a":"1"})"}, false},
      {"json null is not missing", R"({"bodyPatterns":[{"equalToJson":{"a":null}}]})",
       {"POST", "/", {}, "{}"}, false},
      {"json array order counts", R"({"bodyPatterns":[{"equalToJson":[1,2]}]})",
       {"POST", "/", {}, "[2,1]"}, false},
      {"ignoreArrayOrder", R"({"bodyPatterns":[{"equalToJson":[1,2],"ignoreArrayOrder":true}]})",
       {"POST", "/", {}, "[2,1]"}, true},
      {"ignoreArrayOrder keeps counts", R"({"bodyPatterns":[{"equalToJson":[1,2],"ignoreArrayOrder":true}]})",
       {"POST", "/", {}, "[2,1,1]"}, false},
      {"ignoreExtraElements at the end", R"({"bodyPatterns":[{"equalToJson":{"a":[1,2]},"ignoreExtraElements":true}]})",
       {"POST", "/", {}, R"({"a":[1,2,3],"b":{"c":1}})"}, true},
      {"ignoreExtraElements not before", R"({"bodyPatterns":[{"equalToJson":[1,2],"ignoreExtraElements":true}]})",
       {"POST", "/", {}, "[3,1,2]"}, false},
      {"json placeholders", R"({"bodyPatterns":[{"equalToJson":{"a":"${json-unit.any-string}","b":"${json-unit.ignore}"}}]})",
       {"POST", "/", {}, R"({"a":"x","b":[1]})"}, true},
      {"not JSON is no match", R"({"bodyPatterns":[{"equalToJson":{}}]})", {"POST", "/", {}, "{"}, false},
      {"binaryEqualTo", R"({"bodyPatterns":[{"binaryEqualTo":"AP8="}]})",
       {"POST", "/", {}, std::string("\0\xFF", 2)}, true},
      {"jsonpath member", R"({"bodyPatterns":[{"matchesJsonPath":"$.a.b"}]})",
       {"POST", "/", {}, R"({"a":{"b":0}})"}, true},
      {"jsonpath null fails", R"({"bodyPatterns":[{"matchesJsonPath":"$.a"}]})",
       {"POST", "/", {}, R"({"a":null})"}, false},
      {"jsonpath empty list fails", R"({"bodyPatterns":[{"matchesJsonPath":"$.a"}]})",
       {"POST", "/", {}, R"({"a":[]})"}, false},
      {"jsonpath on a list's member fails", R"({"bodyPatterns":[{"matchesJsonPath":"$.name"}]})",
       {"POST", "/", {}, R"([{"name":1}])"}, false},
      {"jsonpath quoted member", R"({"bodyPatterns":[{"matchesJsonPath":"$['we ird']"}]})",
       {"POST", "/", {}, R"({"we ird":1})"}, true},
      {"jsonpath scan", R"({"bodyPatterns":[{"matchesJsonPath":"$..id"}]})",
       {"POST", "/", {}, R"({"a":[{"b":{"id":3}}]})"}, true},
      {"jsonpath scan finds none", R"({"bodyPatterns":[{"matchesJsonPath":"$..id"}]})",
       {"POST", "/", {}, R"({"a":[{"b":{"x":3}}]})"}, false},
      {"jsonpath last by slice", R"({"bodyPatterns":[{"matchesJsonPath":{"expression":"$.a[-1:]","equalTo":"3"}}]})",
       {"POST", "/", {}, R"({"a":[1,2,3]})"}, true},
      {"jsonpath index", R"({"bodyPatterns":[{"matchesJsonPath":{"expression":"$.a[0]","equalTo":"1"}}]})",
       {"POST", "/", {}, R"({"a":[1,2,3]})"}, true},
      {"jsonpath filter equal", R"({"bodyPatterns":[{"matchesJsonPath":"$.t[?(@.n == 'R')]"}]})",
       {"POST", "/", {}, R"({"t":[{"n":"Q"},{"n":"R"}]})"}, true},
      {"jsonpath filter on one object", R"({"bodyPatterns":[{"matchesJsonPath":"$.things[?(@.name=='R')]"}]})",
       {"POST", "/", {}, R"({"things":{"name":"R"}})"}, true},
      {"jsonpath filter regex with flag", R"({"bodyPatterns":[{"matchesJsonPath":"$.t[?(@.n =~ /r.*/i)]"}]})",
       {"POST", "/", {}, R"({"t":[{"n":"Rob"}]})"}, true},
      {"jsonpath filter comparison", R"({"bodyPatterns":[{"matchesJsonPath":"$.a[?(@ > 2)]"}]})",
       {"POST", "/", {}, R"({"a":[1,2]})"}, false},
      {"jsonpath filter and, in", R"({"bodyPatterns":[{"matchesJsonPath":"$.t[?(@.a in [1,2] && @.b)]"}]})",
       {"POST", "/", {}, R"({"t":[{"a":2,"b":true}]})"}, true},
      {"jsonpath filter exists", R"({"bodyPatterns":[{"matchesJsonPath":"$.t[?(@.x)]"}]})",
       {"POST", "/", {}, R"({"t":[{"y":1}]})"}, false},
      {"jsonpath size()", R"J({"bodyPatterns":[{"matchesJsonPath":{"expression":"$.a.size()","equalTo":"3"}}]})J",
       {"POST", "/", {}, R"({"a":[1,2,3]})"}, true},
      {"jsonpath length() of text", R"J({"bodyPatterns":[{"matchesJsonPath":{"expression":"$.a.length()","equalTo":"2"}}]})J",
       {"POST", "/", {}, R"({"a":"xy"})"}, true},
      {"jsonpath sub-matcher number text", R"({"bodyPatterns":[{"matchesJsonPath":{"expression":"$.p","equalTo":"1.5"}}]})",
       {"POST", "/", {}, R"({"p":1.50})"}, true},
      {"jsonpath sub-matcher 1e2 is 100.0", R"({"bodyPatterns":[{"matchesJsonPath":{"expression":"$.p","equalTo":"100.0"}}]})",
       {"POST", "/", {}, R"({"p":1e2})"}, true},
      {"jsonpath sub-matcher per element", R"({"bodyPatterns":[{"matchesJsonPath":{"expression":"$.a[*]","equalTo":"2"}}]})",
       {"POST", "/", {}, R"({"a":[1,2]})"}, true},
      {"jsonpath sub-matcher object element", R"({"bodyPatterns":[{"matchesJsonPath":{"expression":"$.a","equalTo":"{i=1}"}}]})",
       {"POST", "/", {}, R"({"a":[{"i":1}]})"}, true},
      {"jsonpath sub-matcher equalToJson sees the list", R"({"bodyPatterns":[{"matchesJsonPath":{"expression":"$.a","equalToJson":[1,2]}}]})",
       {"POST", "/", {}, R"({"a":[1,2]})"}, true},
      {"jsonpath absent when missing", R"({"bodyPatterns":[{"matchesJsonPath":{"expression":"$.z","absent":true}}]})",
       {"POST", "/", {}, R"({"a":1})"}, true},
      {"jsonpath doesNotContain fails when missing", R"({"bodyPatterns":[{"matchesJsonPath":{"expression":"$.z","doesNotContain":"x"}}]})",
       {"POST", "/", {}, R"({"a":1})"}, false},
  };
  for (const TCase& c : cases) {
    // The rows share one loop, so the name is added to the message of a failing row. The trace
    // ends with the loop body and does not leak into the next row.
    SCOPED_TRACE(c.Name);
    // EXPECT and not ASSERT, so that one failing row does not hide the ones after it. The pattern
    // is printed too, as the name alone does not show which JSON was used.
    EXPECT_EQ(RequestMatches(c.Pattern, c.Ask), c.Matches) << c.Pattern;
  }
}

// Which stub answers: candidates are those that match; the lowest priority number wins, and of
// equal priority the newest; a stub without priority counts as 5.
TEST(StubTable, PriorityThenTheNewestWins) {
  // A row lists whole mappings and the name of the one that must answer. Mappings without a
  // request part match everything, so in those rows priority and age alone decide.
  struct TCase {
    const char* Name;
    std::vector<const char*> Stubs;  // oldest first
    const char* Winner;              // the name of the stub that answers; "" for none
  };
  // Where priorities differ, most rows let the older stub win, so that age cannot give the right
  // answer by luck: p4 has 4 against the 5 of the newer stub without priority, and the stub
  // without priority beats the newer one with 6. The two rows that mix exact URLs and patterns
  // have equal priority, so the newer stub wins whichever kind it is.
  const TCase cases[] = {
      {"the newest of equal priority", {R"({"name":"old"})", R"({"name":"new"})"}, "new"},
      {"a lower number wins though older",
       {R"({"name":"high","priority":1})", R"({"name":"new","priority":2})"}, "high"},
      {"none counts as 5", {R"({"name":"p4","priority":4})", R"({"name":"none"})"}, "p4"},
      {"none beats 6", {R"({"name":"none"})", R"({"name":"p6","priority":6})"}, "none"},
      {"a numeric string", {R"({"name":"s","priority":"2"})", R"({"name":"n","priority":3})"}, "s"},
      {"0 and negative", {R"({"name":"zero","priority":0})", R"({"name":"neg","priority":-1})"}, "neg"},
      {"exact and pattern stubs ranked together",
       {R"({"name":"exact","request":{"method":"GET","url":"/a"}})",
        R"({"name":"pattern","request":{"urlPattern":"/.*"}})"},
       "pattern"},
      {"an exact stub newer than a pattern",
       {R"({"name":"pattern","request":{"urlPattern":"/.*"}})",
        R"({"name":"exact","request":{"method":"GET","urlPath":"/a"}})"},
       "exact"},
      {"only those that match", {R"({"name":"a","request":{"method":"GET","url":"/a"}})",
                                 R"({"name":"b","request":{"method":"GET","url":"/b"}})"}, "a"},
      {"none matches", {R"({"name":"b","request":{"method":"GET","url":"/b"}})"}, ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TStubTable::TMappings mappings;
    // The position in the list is the age: what is pushed last counts as the newest. Reversing
    // this loop would turn round the rows with equal priority.
    for (const char* stub : c.Stubs) mappings.push_back(Mapping(stub));
    const auto table = TStubTable::Make(mappings);
    // The same request for each row, so the paths in the rows are chosen around /a: a stub for /b
    // is one that does not match.
    const TRequestRecord record = Record({"GET", "/a", {}, ""});
    const TStubMappingPtr winner = table->Serve(TStubRequest::FromRecord(record));
    // No winner gives an empty string, which is what the rows write for none. A winner without a
    // name would give "?", so that it cannot be mistaken for no answer at all.
    EXPECT_EQ(winner ? winner->Name().value_or("?") : "", c.Winner);
  }
}

// With a thousand stubs on distinct paths, the index leaves a request the one stub of its path
// (and those it cannot hold): the same winner as a walk over all of them by rank.
TEST(StubTable, TheIndexFindsWhatAWalkByRankFinds) {
  TStubTable::TMappings mappings;
  // The paths run from /p/0 to /p/999, one stub each, with no priority given. Each stub is tied to
  // a single path by url, so a request for one path can concern at most one of these thousand.
  for (int i = 0; i < 1000; ++i)
    mappings.push_back(Mapping(R"({"name":"s)" + std::to_string(i) +
                               R"(","request":{"method":"GET","url":"/p/)" + std::to_string(i) +
                               R"("}})"));
  // Shares the path of s7 and its priority but is newer, so it must win GET /p/7. It also takes
  // POST /p/7, which s7 refuses, so two stubs under one path have to be told apart.
  mappings.push_back(Mapping(R"({"name":"any","request":{"method":"ANY","urlPath":"/p/7"}})"));
  // A pattern covers many paths and cannot be filed under one of them. It matches every /p/
  // request here, but its 9 loses to the default of 5, so it answers only where the exact stubs do
  // not: /p/1000, which has no stub, and /p/5?x=1, whose query the url "/p/5" does not allow.
  mappings.push_back(Mapping(R"({"name":"low","priority":9,"request":{"urlPattern":"/p/.*"}})"));
  // One stub for two methods on one path: HEAD /h must find it, and POST /h must find nothing.
  mappings.push_back(Mapping(R"({"name":"head","request":{"method":"GET_OR_HEAD","urlPath":"/h"}})"));
  const auto table = TStubTable::Make(mappings);
  // The first and the last of the thousand, a path shared by two stubs with two methods, two
  // targets that only the pattern takes, and the pair on /h. The last of them ends with no stub in
  // either search.
  for (const auto& [target, method] : std::vector<std::pair<std::string, std::string>>{
           {"/p/0", "GET"}, {"/p/999", "GET"}, {"/p/7", "GET"}, {"/p/7", "POST"},
           {"/p/1000", "GET"}, {"/p/5?x=1", "GET"}, {"/h", "HEAD"}, {"/h", "POST"}}) {
    SCOPED_TRACE(method + " " + target);
    const TRequestRecord record = Record({method, target, {}, ""});
    const TStubRequest request = TStubRequest::FromRecord(record);
    // Stays null when nothing matches. The comparison below then wants null from the index too, so
    // a miss is checked as well as a hit.
    TStubMappingPtr walked;
    // The walk goes through the mappings in the order in which they take precedence, so the first
    // that matches is the right answer by definition. It uses no index, which makes it a fair
    // measure for the lookup.
    for (const TStubMappingPtr& mapping : table->Ranked())
      if (mapping->Request().Matches(request)) {
        walked = mapping;
        // Without stopping here, a later match of lower rank, such as the pattern stub, would
        // replace the right one.
        break;
      }
    // Compares pointers, so it must be the very same mapping and not just one with an equal name.
    EXPECT_EQ(table->Match(request), walked);
  }
}

// A scenario's state decides before priority; it moves on at the match; it survives a new table
// that still has stubs in the scenario, and is gone with the last of them.
TEST(StubTable, ScenariosStepAndSurviveATableSwap) {
  // Its 9 is worse than the 1 of B, yet it must answer first: in the state Started, B is no
  // candidate. Serving it moves the scenario to "two".
  const TStubMappingPtr first = Mapping(
      R"({"name":"A","scenarioName":"s","requiredScenarioState":"Started","newScenarioState":"two","priority":9,"request":{"url":"/s"}})");
  // Names no new state, so the scenario stays at "two" once it is there and B keeps answering.
  const TStubMappingPtr second = Mapping(
      R"({"name":"B","scenarioName":"s","requiredScenarioState":"two","priority":1,"request":{"url":"/s"}})");
  // Asks for no state and so fits /s at any time, but its 20 ranks it behind A and B. It belongs
  // to the scenario all the same and is counted among its mappings below.
  const TStubMappingPtr any = Mapping(R"({"name":"C","scenarioName":"s","priority":20,"request":{"url":"/s"}})");
  // Asks for a state but names no scenario that could hold one. It is also the only stub here
  // outside the scenario "s", which makes it useful further down for a table in which that
  // scenario has no stubs.
  const TStubMappingPtr stateless = Mapping(
      R"({"name":"D","requiredScenarioState":"nope","priority":30,"request":{"url":"/d"}})");
  auto table = TStubTable::Make({first, second, any, stateless});
  const TRequestRecord record = Record({"GET", "/s", {}, ""});
  const TStubRequest request = TStubRequest::FromRecord(record);
  // Serves the request once and gives the name of the answering stub, or an empty string. Each
  // call is a real step of the scenario, so the number and order of the calls below matter. The
  // table is captured by reference, so after table is assigned anew the same lambda asks the new
  // one.
  const auto served = [&] {
    const TStubMappingPtr stub = table->Serve(request);
    return stub ? *stub->Name() : std::string();
  };
  // Starts at Started: A answers and moves the state to "two". The second call gets B, and the
  // third gets B again because B does not move the state on.
  EXPECT_EQ(served(), "A");
  EXPECT_EQ(served(), "B");
  EXPECT_EQ(served(), "B");
  // A state without a scenario is no condition.
  const TRequestRecord other = Record({"GET", "/d", {}, ""});
  // The request for /d is answered although nothing was ever in the state "nope". The comparison
  // is by pointer, so it must be D itself.
  EXPECT_EQ(table->Serve(TStubRequest::FromRecord(other)), stateless);

  // Builds a new table from the old one plus a stub for another URL in the same scenario. The
  // state reached so far has to come along: with a fresh start, the next request for /s would get
  // A instead of B.
  table = table->With(Mapping(R"({"scenarioName":"s","request":{"url":"/t"}})"));
  EXPECT_EQ(table->Scenario("s")->State(), "two");
  EXPECT_EQ(served(), "B");
  const std::vector<TStubScenarioInfo> infos = table->Scenarios();
  // D names no scenario, so only "s" is listed. ASSERT is needed here because the lines below read
  // the first element.
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].State, "two");
  // The states are gathered from the stubs, both those required and those moved to. "two" is named
  // by A as its new state and by B as its required one, but is listed once.
  EXPECT_EQ(infos[0].PossibleStates, (std::vector<std::string>{"Started", "two"}));
  // A, B, C and the stub just added for /t. D is not among them.
  EXPECT_EQ(infos[0].Mappings.size(), 4u);

  // Puts the scenario back to Started, so A answers once more. That answer moves the state to
  // "two" again, which is what the next step relies on.
  table->ResetScenarios();
  EXPECT_EQ(served(), "A");
  // Gone with its last stub: it starts afresh when it comes back.
  auto empty = TStubTable::Make({stateless}, table.get());
  // The table given as the second argument of Make is the one whose scenario states are carried
  // over. The state was "two" there, but no stub of the new table belongs to "s", so the scenario
  // is not kept.
  EXPECT_EQ(empty->Scenario("s"), nullptr);
  // The stubs come back by way of the table that had lost the scenario. Had "two" been remembered
  // anywhere, B would answer here; A shows that the state is Started again.
  table = TStubTable::Make({first, second}, empty.get());
  EXPECT_EQ(served(), "A");
}

// Of requests that find the state a stub requires at the same moment, only one moves it on:
// each round, exactly one of the concurrent requests gets the first state's reply.
TEST(StubTable, AStateChangeIsTakenByOneOfConcurrentRequests) {
  // A and B want different states of one scenario and have the same URL and priority. At any
  // moment just one of them fits, so the reply tells which state the request found.
  const auto table = TStubTable::Make(
      {Mapping(R"({"name":"A","scenarioName":"s","requiredScenarioState":"Started","newScenarioState":"s2","request":{"url":"/r"}})"),
       Mapping(R"({"name":"B","scenarioName":"s","requiredScenarioState":"s2","request":{"url":"/r"}})")});
  const TRequestRecord record = Record({"GET", "/r", {}, ""});
  const TStubRequest request = TStubRequest::FromRecord(record);
  // Eight requests per round: one must get A and the other seven B. The many rounds give the
  // threads many chances to meet at the change of state.
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  // Raised by all threads at once, hence atomic. It holds the count of a single round and is set
  // back to 0 when that round is recorded.
  std::atomic<int> firsts{0};
  // A request that finds the state already moved on must go on to B and not come back empty. This
  // counter catches that case, which the count of A replies would not show.
  std::atomic<int> unanswered{0};
  // The barriers keep the threads in step, round by round. The completion function has nothing to
  // do, but std::barrier requires that calling it does not throw, hence the noexcept.
  std::barrier start(kThreads, [&]() noexcept {});
  std::barrier end(kThreads, [&]() noexcept {});
  // Plain integers are enough: only thread 0 writes them, and the main thread reads them after all
  // threads have been joined.
  std::vector<int> perRound(kRounds, 0);
  std::vector<std::thread> threads;
  // The thread number is captured by value, because the loop goes on changing it while the threads
  // already run. The rest is captured by reference, which holds as the threads are joined before
  // those variables go away.
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        // The reset comes before thread 0 arrives at the barrier. The others cannot pass without
        // it, so no request of this round is served before the state is Started again.
        if (t == 0) table->ResetScenarios();
        // Lets the eight threads go together, so that their requests reach the table as close in
        // time as possible.
        start.arrive_and_wait();
        const TStubMappingPtr stub = table->Serve(request);
        if (!stub) ++unanswered;
        // The check for null must come first, as the name is read through the pointer.
        if (stub && *stub->Name() == "A") ++firsts;
        // Nobody passes until all eight requests of the round have been served, so the count is
        // complete when thread 0 reads it next.
        end.arrive_and_wait();
        if (t == 0) {
          // Reads the count and clears it in one step, so each round is counted by itself.
          perRound[round] = firsts.exchange(0);
        }
        // The start barrier is used a second time in the round. Thread 0 arrives only after
        // storing its count, so no thread begins the next round before that. Every thread must
        // arrive equally often at each barrier: one that left the loop early would leave the
        // others waiting for good.
        start.arrive_and_wait();
      }
    });
  // Must come before the checks: perRound is not atomic, and a std::thread destroyed while still
  // joinable ends the program.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(unanswered.load(), 0);
  // Checked round by round and not as a sum, since a round with two A replies and one with none
  // would add up to the right total.
  for (int round = 0; round < kRounds; ++round) EXPECT_EQ(perRound[round], 1) << "round " << round;
}

// A mapping that cannot be served is refused with the JSON pointer of the field and what is
// wrong with it.
TEST(StubMapping, RefusalsNameTheFieldAndWhatIsWrong) {
  // Pointer is compared in full, but Said needs only to occur somewhere in the message, so the
  // wording around it may change without breaking the row.
  struct TCase {
    const char* Json;
    const char* Pointer;
    const char* Said;
  };
  // The pointer leads to the deepest field that is to blame, with list elements by index, as in
  // /request/bodyPatterns/0/equalToJson. If the fault lies between fields or in a missing one, it
  // names the object around them: lower 5 with upper 1 is reported at /response/delayDistribution,
  // and a missing totalDuration at /response/chunkedDribbleDelay. An unknown distribution type has
  // a field of its own and is reported there.
  const TCase cases[] = {
      {R"({"zzz":1})", "/zzz", "unknown field zzz"},
      {R"({"request":{"unknownField":1}})", "/request/unknownField", "unknown field"},
      {R"({"response":{"foo":1}})", "/response/foo", "unknown field"},
      {R"({"request":{"headers":{"A":{"foo":"1"}}}})", "/request/headers/A/foo", "unknown field foo"},
      {R"({"request":{"headers":{"A":{}}}})", "/request/headers/A", "is not a valid match operation"},
      {R"({"request":{"headers":{"A":"x"}}})", "/request/headers/A", "is not a valid match operation"},
      {R"({"request":{"headers":{"A":{"binaryEqualTo":"AA=="}}}})", "/request/headers/A/binaryEqualTo",
       "bodyPatterns only"},
      {R"({"request":{"headers":{"A":{"matches":"(a"}}}})", "/request/headers/A/matches", "does not compile"},
      {R"({"request":{"urlPattern":"[a"}})", "/request/urlPattern", "does not compile"},
      {R"({"request":{"method":5}})", "/request/method", "wants a string"},
      {R"({"request":{"bodyPatterns":{"equalTo":"a"}}})", "/request/bodyPatterns", "a list"},
      {R"({"request":{"bodyPatterns":[{"equalToJson":"{a"}]}})", "/request/bodyPatterns/0/equalToJson",
       "wants JSON"},
      {R"J({"request":{"bodyPatterns":[{"matchesJsonPath":"$.a.keys()"}]}})J",
       "/request/bodyPatterns/0/matchesJsonPath", "keys() is not supported"},
      {R"({"request":{"bodyPatterns":[{"matchesJsonPath":"a.b"}]}})",
       "/request/bodyPatterns/0/matchesJsonPath", "starts with $"},
      {R"({"request":{"bodyPatterns":[{"equalToXml":"<a/>"}]}})", "/request/bodyPatterns/0/equalToXml",
       "not supported"},
      {R"({"request":{"urlPathTemplate":"/a/{b}"}})", "/request/urlPathTemplate", "not supported"},
      {R"({"response":{"status":"abc"}})", "/response/status", "whole number"},
      {R"({"response":{"headers":{"X":5}}})", "/response/headers/X", "wants a string"},
      {R"({"response":{"base64Body":"***"}})", "/response/base64Body", "not valid base64"},
      {R"({"response":{"fault":"NOPE"}})", "/response/fault", "CONNECTION_RESET_BY_PEER"},
      {R"({"response":{"fault":"slow:0"}})", "/response/fault", "slow wants bytes per second"},
      {R"({"response":{"transformers":["response-template"]}})", "/response/transformers",
       "templating"},
      {R"({"response":{"proxyBaseUrl":"http://x"}})", "/response/proxyBaseUrl", "proxying"},
      {R"({"response":{"delayDistribution":{"type":"pareto"}}})", "/response/delayDistribution/type",
       "fixed, uniform or lognormal"},
      {R"({"response":{"delayDistribution":{"type":"uniform","lower":5,"upper":1}}})",
       "/response/delayDistribution", "lower is above"},
      {R"({"response":{"chunkedDribbleDelay":{"numberOfChunks":2}}})", "/response/chunkedDribbleDelay",
       "totalDuration"},
      {R"({"response":{"bodyFileName":"../x"}})", "/response/bodyFileName", "may not leave"},
      {R"({"response":{"bodyFileName":"/etc/passwd"}})", "/response/bodyFileName", "not absolute"},
      {R"({"id":"xyz"})", "/id", "36-char"},
      {R"({"postServeActions":[]})", "/postServeActions", "not supported"},
      {R"({"metadata":[1]})", "/metadata", "wants an object"},
      {R"([])", "/", "a JSON object"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Json);
    try {
      // The result is dropped on purpose, since only the exception matters. Getting past this line
      // means that the mapping was accepted, which ADD_FAILURE records without stopping the other
      // rows.
      Mapping(c.Json);
      ADD_FAILURE() << "accepted";
    } catch (const EStubInvalid& e) {
      // The pointer is an interface of its own, so it has to be exact. The detail is printed when
      // its check fails, because the row shows only a part of it.
      EXPECT_EQ(e.Pointer(), c.Pointer);
      EXPECT_NE(e.Detail().find(c.Said), std::string::npos) << e.Detail();
    }
  }
  // Text that breaks off is not JSON at all, so there is no field to point to and the pointer is
  // empty. This differs from the row with [] above, which parses but is not an object and is
  // reported at "/".
  try {
    TStubMapping::ParseText("{\"request\":");
    ADD_FAILURE() << "accepted";
  } catch (const EStubInvalid& e) {
    EXPECT_EQ(e.Pointer(), "");
    EXPECT_NE(e.Detail().find("parse error"), std::string::npos) << e.Detail();
  }
}

// What a mapping is written back as: the listing's shape with its defaults, ids equal, the
// kept URL field, and metadata as given; the later of id and uuid counts.
TEST(StubMapping, WrittenBackInTheListingsShape) {
  const std::string id = "11111111-2222-3333-4444-555555555555";
  // Three choices in one mapping: id stands after uuid and so wins, url is kept over urlPath, and
  // body is kept over jsonBody. The fields that lose must not show up in the text written back.
  const TStubMappingPtr mapping = Mapping(
      R"({"uuid":"00000000-0000-0000-0000-000000000000","id":")" + id +
      R"(","metadata":{"z":1,"a":[true]},"name":"n","request":{"urlPath":"/b","url":"/a"},)"
      R"("response":{"body":"x","jsonBody":{"a":1}},"priority":3,"scenarioName":"s","newScenarioState":"t"})");
  EXPECT_EQ(mapping->Id(), id);
  // Compared as text, so the order of the fields counts as well as their values. The method ANY
  // and the status 200 were not given and are filled in. The id appears under both names, and
  // metadata keeps z before a, as it was written and not sorted.
  EXPECT_EQ(mapping->ToJson().dump(),
            R"({"id":")" + id + R"(","name":"n","request":{"url":"/a","method":"ANY"},)"
            R"("response":{"status":200,"body":"x"},"uuid":")" + id +
            R"(","priority":3,"scenarioName":"s","newScenarioState":"t","metadata":{"z":1,"a":[true]}})");
  // An empty object is a valid mapping. It shows what is supplied when nothing is given: an id in
  // the form of a UUID and a response with status 200.
  const TStubMappingPtr bare = Mapping("{}");
  EXPECT_TRUE(IsStubUuid(bare->Id()));
  // Two mappings parsed from the same text must get different ids, so the id cannot be a constant
  // or be worked out from the content.
  EXPECT_NE(bare->Id(), Mapping("{}")->Id());
  EXPECT_EQ(bare->ToJson().at("response"), TStubJson::parse(R"({"status":200})"));
}

// The response part: one body (body before jsonBody before base64Body), jsonBody compact with
// numbers as written, repeated header names merged, the peer's faults mapped onto ours, and our
// own fault kinds accepted as they are.
TEST(StubMapping, ResponsesReadAsTheyAreSent) {
  // 1.0 must not become 1, and é must stay as it is instead of turning into an escape: the body is
  // sent with these very characters, and a client may compare them.
  EXPECT_EQ(Mapping(R"({"response":{"jsonBody":{"a":[1,2],"b":"é","c":1.0}}})")->Response().Body,
            R"({"a":[1,2],"b":"é","c":1.0})");
  // base64Body stands first in the text, but jsonBody is used. The kind of the body decides, not
  // its position, unlike id and uuid, where the later one counts.
  EXPECT_EQ(Mapping(R"({"response":{"base64Body":"aGk=","jsonBody":1}})")->Response().Body, "1");
  EXPECT_EQ(Mapping(R"({"response":{"base64Body":"aGk="}})")->Response().Body, "hi");
  // The mapping is held in a variable because the response taken from it is read over several
  // lines. X-A and x-a are one header, and a value may be a single string or a list.
  const TStubMappingPtr merged =
      Mapping(R"({"response":{"headers":{"X-A":"1","x-a":["2","3"],"Y":"4"}}})");
  const TStubResponse& headers = merged->Response();
  ASSERT_EQ(headers.Headers.size(), 2u);
  // The spelling seen first is kept. The values follow in the order of the text, first the single
  // "1" and then the list, while Y stays a header of its own and makes the second entry.
  EXPECT_EQ(headers.Headers[0].first, "X-A");
  EXPECT_EQ(headers.Headers[0].second, (std::vector<std::string>{"1", "2", "3"}));
  // A number with a fraction is accepted and brought to a whole one, whereas the text "abc" is
  // refused in the test above.
  EXPECT_EQ(Mapping(R"({"response":{"status":200.5}})")->Response().Status, 200);
  // On the left the name in the mapping, on the right what FaultText writes for the fault it was
  // read as. The names in capitals change on the way; the last three are already in our own form
  // and must come back unchanged.
  const std::pair<const char*, const char*> faults[] = {
      {"CONNECTION_RESET_BY_PEER", "reset"},
      {"EMPTY_RESPONSE", "close"},
      {"MALFORMED_RESPONSE_CHUNK", "malformed-chunk"},
      {"RANDOM_DATA_THEN_CLOSE", "garbage:36"},
      {"slow:1000", "slow:1000"},
      {"delay:10-20", "delay:10-20"},
      {"hang", "hang"}};
  for (const auto& [name, ours] : faults) {
    SCOPED_TRACE(name);
    const TStubMappingPtr mapping =
        Mapping(std::string(R"({"response":{"fault":")") + name + "\"}}");
    const TStubResponse& response = mapping->Response();
    // The fault is optional and is read on the next line, so an empty one must stop the test here.
    // ASSERT leaves the whole test, not just this row.
    ASSERT_TRUE(response.Fault);
    EXPECT_EQ(FaultText(*response.Fault), ours);
  }
}

// Delays draw from the request's generator: the same seed gives the same delays; uniform stays
// within its ends, lognormal within its cap.
TEST(StubMapping, DelaysDrawFromTheSeededGenerator) {
  // The distribution is copied out, so it can still be used after the mapping, which lives only
  // within this statement, is gone.
  const TStubDelay uniform =
      Mapping(R"({"response":{"delayDistribution":{"type":"uniform","lower":10,"upper":20}}})")
          ->Response()
          .Distribution;
  const TStubDelay lognormal =
      Mapping(R"({"response":{"delayDistribution":{"type":"lognormal","median":100,"sigma":2,"maxValue":300}}})")
          ->Response()
          .Distribution;
  // Becomes true once a lognormal draw differs from the median. Without it, a generator that
  // always gave 100 would pass every other check in the loop.
  bool spread = false;
  for (std::uint64_t seed = 0; seed < 200; ++seed) {
    // Two generators with the same seed, used side by side. Each draw from one has its twin from
    // the other, so both remain at the same point of their sequences for the second distribution
    // as well.
    TFaultRandom a(seed);
    TFaultRandom b(seed);
    const std::int64_t drawn = uniform.Draw(a);
    EXPECT_EQ(drawn, uniform.Draw(b));
    // Both ends belong to the range: 10 and 20 are allowed results.
    EXPECT_GE(drawn, 10);
    EXPECT_LE(drawn, 20);
    const std::int64_t log = lognormal.Draw(a);
    // Drawn after the uniform value from both generators, so this also shows that the first draw
    // used up the same amount of each. Swapping the draws for only one of them would break the
    // comparison.
    EXPECT_EQ(log, lognormal.Draw(b));
    EXPECT_GE(log, 0);
    // With a median of 100 and a sigma of 2, many draws of the bare distribution would lie above
    // 300, so the cap is really put to use here.
    EXPECT_LE(log, 300);
    spread = spread || log != 100;
  }
  EXPECT_TRUE(spread);
}

// The report of an unmatched request, as the peer lays it out: the closest stub beside the
// request, the differing parts marked.
TEST(StubNearMiss, TheReportShowsTheClosestStubBesideTheRequest) {
  // Neither stub matches the request. The second agrees in method and path and differs in header,
  // query and body, while the first has another method and another URL. That makes "Create item"
  // the closest one and the only one in the report.
  const auto table = TStubTable::Make(
      {Mapping(R"({"name":"Other","request":{"method":"GET","url":"/elsewhere"}})"),
       Mapping(R"({"name":"Create item","request":{"method":"POST","urlPath":"/items",)"
               R"("headers":{"Content-Type":{"contains":"json"}},"queryParameters":{"q":{"equalTo":"1"}},)"
               R"("bodyPatterns":[{"equalToJson":{"a":1,"b":[1,2]}}]}})")});
  // Three differences on purpose: text/plain does not contain json, q is 2 and not 1, and the
  // member a is 2 and not 1. The path agrees, since urlPath ignores the query, so its line must
  // carry no mark.
  const TRequestRecord record =
      Record({"POST", "/items?q=2", {{"Content-Type", "text/plain"}}, R"({"a":2,"b":[1,2]})"});
  const std::string dashes(119, '-');
  // The whole report is compared, with its padding, so a change of a column's width shows up here.
  // Both bodies are laid out the same way whatever their form was, which puts equal lines side by
  // side. The mark for the body stands on the line of its matcher and not on the line of the
  // member that differs.
  const std::string expected =
      "\n"
      "                                               Request was not matched\n"
      "                                               =======================\n"
      "\n" + dashes + "\n"
      "| Closest stub                                             | Request                                                  |\n" +
      dashes + "\n"
      "                                                           |\n"
      "Create item                                                |\n"
      "                                                           |\n"
      "POST                                                       | POST\n"
      "[path] /items                                              | /items?q=2\n"
      "                                                           |\n"
      "Content-Type [contains] : json                             | Content-Type: text/plain                            <<<<< Header does not match\n"
      "                                                           |\n"
      "Query: q = 1                                               | q: 2                                                <<<<< Query does not match\n"
      "                                                           |\n"
      "[equalToJson]                                              |                                                     <<<<< Body does not match\n"
      "{                                                          | {\n"
      "  \"a\" : 1,                                                 |   \"a\" : 2,\n"
      "  \"b\" : [ 1, 2 ]                                           |   \"b\" : [ 1, 2 ]\n"
      "}                                                          | }\n"
      "                                                           |\n" +
      dashes + "\n";
  EXPECT_EQ(StubUnmatchedReport(*table, TStubRequest::FromRecord(record)), expected);
  // With no stubs there is nothing to set beside the request, so a fixed text takes the place of
  // the table.
  EXPECT_EQ(StubUnmatchedReport(*TStubTable::Make({}), TStubRequest::FromRecord(record)),
            NoStubsText);
}

// Near misses rank by a distance that grows with what differs: a URL one letter off is nearer
// than another URL, a method alone is nearer than a URL, and an exact match is 0.
TEST(StubNearMiss, TheClosestStubsComeFirst) {
  // The stub "far" is the oldest and the best comes second, so the order wanted is neither the
  // order of adding nor its reverse.
  const auto table = TStubTable::Make(
      {Mapping(R"({"name":"far","request":{"method":"GET","url":"/something/else"}})"),
       Mapping(R"({"name":"near","request":{"method":"GET","url":"/nm/a"}})"),
       Mapping(R"({"name":"method","request":{"method":"PUT","url":"/nm/ax"}})")});
  const TRequestRecord record = Record({"GET", "/nm/ax", {}, ""});
  // The last argument limits the list to the two closest of the three stubs, so "far" must be
  // dropped.
  const std::vector<TStubNearMiss> misses =
      StubNearMisses(*table, TStubRequest::FromRecord(record), 2);
  // Stops the test if the list is shorter, since both elements are read below.
  ASSERT_EQ(misses.size(), 2u);
  EXPECT_EQ(*misses[0].Stub->Name(), "near");
  // "/nm/a" lacks one letter of the six in "/nm/ax", which gives 1/6. Then 10 × 1/6 / 39 is about
  // 0.0427. The small tolerance allows for rounding in the divisions.
  EXPECT_NEAR(misses[0].Distance, 10.0 * (1.0 / 6.0) / 39.0, 1e-9);
  // Here the URL is equal and only PUT differs from GET. It ranks behind the URL with a missing
  // letter, so one wrong letter counts for less than a wrong method.
  EXPECT_EQ(*misses[1].Stub->Name(), "method");
  // Compared without a tolerance: a pattern that matches must give exactly 0 and not just a small
  // number. The mapping names no method, and that adds nothing to the distance.
  EXPECT_EQ(StubDistance(Mapping(R"({"request":{"url":"/nm/ax"}})")->Request(),
                         TStubRequest::FromRecord(record)),
            0);
}

}  // namespace
}  // namespace quolen
