// What a stub's request part is made of: regular expressions (PCRE2, compiled once, matching the
// whole value), value matchers (equalTo, contains, matches, equalToJson, matchesJsonPath, and,
// or, ...) and the small JSONPath evaluator that matchesJsonPath needs. Each is parsed strictly
// from the mapping's JSON: what is unknown or of the wrong type is refused with the JSON pointer
// of the field, so that a loader and an admin API can say where a mapping is wrong.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct pcre2_real_code_8;

namespace quolen {

// Mappings keep their keys in document order: the first operator of a matcher counts, and
// metadata is written back as it was given.
using TStubJson = nlohmann::ordered_json;

// A mapping, or a part of one, that cannot be used. Pointer is the JSON pointer of the field
// ("/request/headers/X-A"; "" for the whole document), Detail what is wrong with it.
class EStubInvalid : public std::runtime_error {
 public:
  EStubInvalid(std::string pointer, std::string detail);
  const std::string& Pointer() const { return FPointer; }
  const std::string& Detail() const { return FDetail; }

 private:
  std::string FPointer;
  std::string FDetail;
};

// A JSON pointer one step further: "/request" + "headers" ("~" and "/" escaped).
std::string StubPointer(const std::string& pointer, std::string_view key);
std::string StubPointer(const std::string& pointer, std::size_t index);

// A regular expression that must match the whole value, with "." matching line ends too.
// Compiled once (JIT where the library has it); matching is safe from any thread.
class TStubRegex {
 public:
  // Raises EStubInvalid at pointer for a pattern that does not compile.
  static std::shared_ptr<const TStubRegex> Compile(const std::string& pattern,
                                                   const std::string& pointer,
                                                   bool caseless = false);
  ~TStubRegex();
  TStubRegex(const TStubRegex&) = delete;
  TStubRegex& operator=(const TStubRegex&) = delete;

  bool Matches(std::string_view subject) const;
  const std::string& Pattern() const { return FPattern; }

 private:
  TStubRegex(std::string pattern, pcre2_real_code_8* code) : FPattern(std::move(pattern)), FCode(code) {}
  std::string FPattern;
  pcre2_real_code_8* FCode;
};

// The subset of JSONPath that matchesJsonPath supports: $, .name, ['name'], .., [n], [a:b],
// [*], .*, [a,b], filters [?(...)] with @ and $ paths, ==, !=, <, <=, >, >=, =~ /re/flags,
// in, nin, &&, ||, !, parentheses, and length()/size() at a path's end. Anything else is
// refused when the expression is parsed.
class TStubJsonPath {
 public:
  // Raises EStubInvalid at pointer.
  static std::shared_ptr<const TStubJsonPath> Parse(const std::string& expression,
                                                    const std::string& pointer);
  ~TStubJsonPath();

  struct TResult {
    bool Definite = true;  // one value or none, no wildcard, scan, slice or filter on the way
    std::vector<TStubJson> Values;
  };
  TResult Evaluate(const TStubJson& document) const;
  const std::string& Expression() const { return FExpression; }

  struct TNode;  // the parsed expression

 private:
  TStubJsonPath() = default;
  std::string FExpression;
  std::unique_ptr<TNode> FRoot;
};

enum class TStubMatchOp : std::uint8_t {
  EqualTo,
  Contains,
  DoesNotContain,
  Matches,
  DoesNotMatch,
  Absent,
  Anything,
  EqualToJson,
  MatchesJsonPath,
  BinaryEqualTo,
  And,
  Or,
  Not,
  HasExactly,
  Includes
};

// Where a matcher stands: binaryEqualTo is for bodies only, hasExactly and includes for the
// attributes that may repeat.
enum class TStubMatchPlace : std::uint8_t { Header, Query, Cookie, Form, Body, Metadata };

// One value matcher of a stub, immutable once parsed.
class TStubValueMatcher {
 public:
  // Raises EStubInvalid at pointer (or below it).
  static TStubValueMatcher Parse(const TStubJson& json, const std::string& pointer,
                                 TStubMatchPlace place);
  // equalTo of a text, as basicAuthCredentials makes one.
  static TStubValueMatcher EqualTo(std::string expected, bool caseInsensitive);

  // A value that is present (UTF-8 text, or bytes for a body).
  bool Matches(std::string_view value) const;
  // The attribute missing: absent, anything, not and the negative ones pass.
  bool MatchesMissing() const;
  // Every value an attribute has (none: missing); one passing value is enough, for the
  // negative operators too, but hasExactly and includes look at them all.
  bool MatchesValues(const std::vector<std::string>& values) const;
  // How far the values are from passing, 0 (passes) to 1, for the closest stub of a request.
  double Distance(const std::vector<std::string>& values) const;
  // A JSON document as a whole (a stub's metadata): the JSON matchers read it as it is, the
  // others its text.
  bool MatchesDocument(const TStubJson& document) const;

  TStubMatchOp Op() const { return FOp; }
  // The operator's name as mappings write it ("equalTo").
  std::string OperatorName() const;
  // The expected value as text (the pattern, the JSON, the path).
  std::string ExpectedText() const;
  bool CaseInsensitive() const { return FCaseInsensitive; }
  // The matcher as it was given.
  const TStubJson& Source() const { return *FSource; }

 private:
  bool MatchesJsonPath(std::string_view value) const;
  bool MatchesPathResult(const TStubJsonPath::TResult& result) const;

  TStubMatchOp FOp = TStubMatchOp::Anything;
  std::string FExpected;  // the text, the bytes of binaryEqualTo
  bool FCaseInsensitive = false;
  bool FIgnoreArrayOrder = false;
  bool FIgnoreExtraElements = false;
  std::shared_ptr<const TStubRegex> FRegex;
  std::shared_ptr<const TStubJson> FJson;  // equalToJson's expected document
  std::shared_ptr<const TStubJsonPath> FPath;
  // and, or, hasExactly, includes: the parts; not, and matchesJsonPath with a sub-matcher: one.
  std::vector<TStubValueMatcher> FChildren;
  std::shared_ptr<const TStubJson> FSource;
};

// Whether actual equals expected as JSON: numbers by value (1 = 1.0 = 1e0), objects without
// regard to key order; with ignoreArrayOrder arrays as multisets, with ignoreExtraElements extra
// keys anywhere and extra array elements at the end allowed. "${json-unit.ignore}",
// "${json-unit.any-string}", "${json-unit.any-number}" and "${json-unit.any-boolean}" in
// expected stand for any value of that kind.
bool StubJsonEqual(const TStubJson& expected, const TStubJson& actual, bool ignoreArrayOrder,
                   bool ignoreExtraElements);

// JSON as the near-miss report and a path's sub-matcher show it: two blanks of indent per
// level, " : " after a key, arrays on one line ("[ 1, 2 ]").
std::string StubPrettyJson(const TStubJson& json);

// A number as the peer's runtime prints a double ("1.5", "1.0", "100.0", "1.0E7").
std::string StubDoubleText(double value);

// The edit distance of a and b divided by the longer length: 0 equal, 1 nothing in common.
double StubTextDistance(std::string_view a, std::string_view b);

}  // namespace quolen
