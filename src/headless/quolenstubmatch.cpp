/*
 * Decides whether a text, a list of values or a JSON document satisfies a stub's match operations,
 * and how far a value is from an expected one. TStubValueMatcher::Parse turns one JSON object into
 * a tree of matchers, compiling regular expressions and JSONPath expressions on the way, and
 * raises EStubInvalid with a pointer to the refused spot. The matching methods then walk that tree
 * without changing it. A JSONPath runs as parsed steps over pointers into the document; its result
 * is judged as it stands or passed, mostly as text, to one sub-matcher. Matching shares no state
 * between threads: the PCRE2 match block is per thread.
 */
#include "headless/quolenstubmatch.h"

// Has to come before pcre2.h, which reads it to map the generic names to the library for 8-bit
// code units; subjects and patterns here are byte strings.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "headless/quolenstubtext.h"

namespace quolen {

// Joins both parts for what(), such as "/equalTo: wants ...", or the detail alone when the pointer
// is empty. The base class is built before the members, so it reads both strings before they are
// moved from.
EStubInvalid::EStubInvalid(std::string pointer, std::string detail)
    : std::runtime_error((pointer.empty() ? std::string() : pointer + ": ") + detail),
      FPointer(std::move(pointer)),
      FDetail(std::move(detail)) {}

// Appends one key to a JSON Pointer, escaping the two characters that have a meaning there: the
// key "a/b~c" adds "/a~1b~0c". Working character by character keeps a "~" that was just written
// from being escaped again.
std::string StubPointer(const std::string& pointer, std::string_view key) {
  std::string result = pointer + "/";
  for (const char c : key) {
    if (c == '~')
      result += "~0";
    else if (c == '/')
      result += "~1";
    else
      result += c;
  }
  return result;
}

// An index is digits only, so it needs no escaping.
std::string StubPointer(const std::string& pointer, std::size_t index) {
  return pointer + "/" + std::to_string(index);
}

// ---------------------------------------------------------------------------------------------
// Regular expressions

namespace {

// One match block per thread: a match allocates nothing.
struct TMatchBlock {
  // One offset pair is enough because the position of a match and its groups are never read.
  TMatchBlock() : Data(pcre2_match_data_create(1, nullptr)) {}
  ~TMatchBlock() { pcre2_match_data_free(Data); }
  // The block owns Data; a copy would free the same memory twice.
  TMatchBlock(const TMatchBlock&) = delete;
  TMatchBlock& operator=(const TMatchBlock&) = delete;
  pcre2_match_data* Data;
};

std::string PcreMessage(int code) {
  PCRE2_UCHAR buffer[256];
  // A negative result means that the library has no text for the code or that the buffer is too
  // short; the bare number is reported then.
  if (pcre2_get_error_message(code, buffer, sizeof buffer) < 0) return "error " + std::to_string(code);
  return reinterpret_cast<const char*>(buffer);
}

}  // namespace

// Compiles once, so that a bad pattern is reported with its pointer instead of at the first match.
// DOTALL lets "." cross line ends, which ".*" needs on a value of several lines, and
// MATCH_INVALID_UTF lets a subject with broken UTF-8 be searched instead of failing with an error.
std::shared_ptr<const TStubRegex> TStubRegex::Compile(const std::string& pattern,
                                                      const std::string& pointer, bool caseless) {
  // Whole-value matching is the pattern anchored at both ends, so that alternatives and
  // backtracking are tried until one reaches the end ("a|ab" matches "ab").
  const std::uint32_t options = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | PCRE2_DOTALL |
                                PCRE2_ANCHORED | PCRE2_ENDANCHORED |
                                (caseless ? PCRE2_CASELESS : 0u);
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   options, &error, &offset, nullptr);
  if (code == nullptr)
    throw EStubInvalid(pointer, "the regular expression '" + pattern + "' does not compile: " +
                                    PcreMessage(error) + " at offset " + std::to_string(offset));
  // Without JIT (a library built without it) the interpreter matches the same.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  // The new object takes over the compiled code; its destructor frees it.
  return std::shared_ptr<const TStubRegex>(new TStubRegex(pattern, code));
}

TStubRegex::~TStubRegex() { pcre2_code_free(FCode); }

// Whole-value test: "b" does not match "abc", since the anchors were set in Compile. The compiled
// code is only read, so several threads may use one TStubRegex, each with its own block.
bool TStubRegex::Matches(std::string_view subject) const {
  thread_local TMatchBlock block;
  const int result = pcre2_match(FCode, reinterpret_cast<PCRE2_SPTR>(subject.data()),
                                 subject.size(), 0, 0, block.Data, nullptr);
  // Zero counts as a match as well: PCRE2 returns it when the pattern has more groups than the
  // single offset pair can hold. Negative results, "no match" and errors alike, count as not
  // matched.
  return result >= 0;
}

// ---------------------------------------------------------------------------------------------
// Text helpers

double StubTextDistance(std::string_view a, std::string_view b) {
  // Long values are compared by their starts: the figure ranks stubs, it need not be exact.
  constexpr std::size_t kMost = 512;
  // Cuts by bytes. It bounds the work below to 512 by 512 cells, and makes two values that differ
  // only after that point come out as 0.
  a = a.substr(0, kMost);
  b = b.substr(0, kMost);
  const std::size_t longer = std::max(a.size(), b.size());
  // Two empty texts are equal; returning here also avoids a division by zero.
  if (longer == 0) return 0;
  // Edit distance with a single row: row[j] is the cost of turning the part of a read so far into
  // the first j bytes of b. It starts with a empty, where j insertions are needed.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // Keeps the cell up and to the left, which row[j] would otherwise have overwritten by the time
    // the next column needs it.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      // The cheapest of dropping a byte of a, adding a byte of b, and keeping or replacing one.
      // "abc" against "abd" ends at 1, so the result is 1/3.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  // Dividing by the longer length keeps the figure between 0 (equal) and 1 (nothing in common), so
  // distances of short and long values can be compared.
  return static_cast<double>(row[b.size()]) / static_cast<double>(longer);
}

// Writes a double the way Java's Double.toString lays it out: plain decimals from 0.001 up to but
// not including 10000000, otherwise one digit, a fraction and "E" with the exponent. There is at
// least one digit after the point in either form.
std::string StubDoubleText(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  // Zero is handled apart because its magnitude lies below the plain range and would come out as
  // "0.0E0"; signbit is needed since -0.0 == 0.
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  char buffer[64];
  // Without a precision to_chars gives the shortest digits that read back as the same double. The
  // scientific form always has an "e", which the split below relies on: 1234.5 becomes
  // "1.2345e+03".
  const auto [end, error] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (error != std::errc()) return "0.0";
  std::string text(buffer, end);
  std::string sign;
  if (text[0] == '-') {
    sign = "-";
    text.erase(0, 1);
  }
  const std::size_t e = text.find('e');
  std::string digits = text.substr(0, e);
  // With the point removed the digits stand alone, and the exponent says where the point goes:
  // "12345" with 3 for 1234.5.
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  const int exponent = std::stoi(text.substr(e + 1));
  const double magnitude = std::fabs(value);
  if (magnitude >= 1e-3 && magnitude < 1e7) {
    std::string whole;
    std::string fraction;
    if (exponent >= 0) {
      // The whole part has exponent + 1 digits. 1234.5 splits into "1234" and "5"; 100 has the
      // single digit "1" with exponent 2, is padded to "100" and gets the fraction "0" below.
      const std::size_t point = static_cast<std::size_t>(exponent) + 1;
      if (digits.size() < point) digits.append(point - digits.size(), '0');
      whole = digits.substr(0, point);
      fraction = digits.substr(point);
    } else {
      whole = "0";
      // The zeros between the point and the first digit: 0.0012 has the digits "12" and exponent
      // -3, so two zeros go in front and the result is "0.0012".
      fraction = std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    }
    if (fraction.empty()) fraction = "0";
    return sign + whole + "." + fraction;
  }
  // A single digit still gets a fraction: 1e7 gives "1.0E7", and 1.5e-5 gives "1.5E-5".
  const std::string rest = digits.size() > 1 ? digits.substr(1) : "0";
  return sign + digits.substr(0, 1) + "." + rest + "E" + std::to_string(exponent);
}

namespace {

// Compact JSON. The replace handler puts a substitute character where a string holds invalid
// UTF-8; the default handler would throw, and this is called while matching and while building
// error messages.
std::string Dumped(const TStubJson& json) {
  return json.dump(-1, ' ', false, TStubJson::error_handler_t::replace);
}

// Puts each object member on a line of its own but keeps list elements on one line, so {"a":[1,2]}
// becomes "{", then an indented "a" : [ 1, 2 ], then "}". The caller has already written whatever
// precedes the value, so no indent goes in front of the opening brace.
void PrettyInto(const TStubJson& json, int depth, std::string& out) {
  const std::string indent(static_cast<std::size_t>(depth) * 2, ' ');
  if (json.is_object()) {
    if (json.empty()) {
      out += "{ }";
      return;
    }
    out += "{\n";
    bool first = true;
    for (const auto& [key, value] : json.items()) {
      if (!first) out += ",\n";
      first = false;
      out += indent + "  " + Dumped(TStubJson(key)) + " : ";
      PrettyInto(value, depth + 1, out);
    }
    out += "\n" + indent + "}";
  } else if (json.is_array()) {
    if (json.empty()) {
      out += "[ ]";
      return;
    }
    out += "[ ";
    bool first = true;
    for (const TStubJson& value : json) {
      if (!first) out += ", ";
      first = false;
      // Depth stays the same inside a list, because a list starts no new line; an object in it is
      // indented as if it stood in the list's place.
      PrettyInto(value, depth, out);
    }
    out += " ]";
  } else {
    out += Dumped(json);
  }
}

// A value as the peer's runtime prints it: a path's result that a sub-matcher tests as text.
std::string ScalarText(const TStubJson& json) {
  if (json.is_string()) return json.get<std::string>();
  if (json.is_number_float()) return StubDoubleText(json.get<double>());
  return Dumped(json);
}

// An object or list inside a list, as the peer's map and list types print themselves.
std::string RuntimeText(const TStubJson& json) {
  if (json.is_object()) {
    std::string text = "{";
    bool first = true;
    for (const auto& [key, value] : json.items()) {
      if (!first) text += ", ";
      first = false;
      text += key + "=" + RuntimeText(value);
    }
    return text + "}";
  }
  if (json.is_array()) {
    std::string text = "[";
    bool first = true;
    for (const TStubJson& value : json) {
      if (!first) text += ", ";
      first = false;
      text += RuntimeText(value);
    }
    return text + "]";
  }
  return ScalarText(json);
}

}  // namespace

std::string StubPrettyJson(const TStubJson& json) {
  std::string out;
  PrettyInto(json, 0, out);
  return out;
}

// ---------------------------------------------------------------------------------------------
// JSON equality

namespace {

long double NumberOf(const TStubJson& json) {
  // Asked first because is_number_integer() is true for unsigned numbers too; read as int64, a
  // value above its range would turn negative.
  if (json.is_number_unsigned()) return static_cast<long double>(json.get<std::uint64_t>());
  if (json.is_number_integer()) return static_cast<long double>(json.get<std::int64_t>());
  return static_cast<long double>(json.get<double>());
}

bool JsonEqual(const TStubJson& expected, const TStubJson& actual, bool order, bool extra);

// Each expected element has an actual element of its own, in any order (a small search: mock
// bodies are small).
bool AssignElements(const TStubJson& expected, const TStubJson& actual, std::size_t at,
                    std::vector<bool>& used, bool order, bool extra) {
  if (at == expected.size()) return true;
  for (std::size_t k = 0; k < actual.size(); ++k) {
    if (used[k] || !JsonEqual(expected[at], actual[k], order, extra)) continue;
    used[k] = true;
    if (AssignElements(expected, actual, at + 1, used, order, extra)) return true;
    used[k] = false;
  }
  return false;
}

// order and extra mean that array order is ignored and that additional members or elements are
// allowed. Both are handed down unchanged to each nested level. The two sides are not
// interchangeable: placeholders and the allowance for extras apply to expected only.
bool JsonEqual(const TStubJson& expected, const TStubJson& actual, bool order, bool extra) {
  if (expected.is_string()) {
    const std::string& text = expected.get_ref<const std::string&>();
    // Accepts whatever value is there, null included, but a value has to be there: a missing
    // object key fails before this test is reached.
    if (text == "${json-unit.ignore}") return true;
    if (text == "${json-unit.any-string}") return actual.is_string();
    if (text == "${json-unit.any-number}") return actual.is_number();
    if (text == "${json-unit.any-boolean}") return actual.is_boolean();
  }
  // Has to come before the type comparison, since signed, unsigned and floating numbers are
  // distinct types: 1 and 1.0 would otherwise differ.
  if (expected.is_number() && actual.is_number()) {
    // Whole numbers exactly; with a fraction on either side, as doubles (a 20-digit whole
    // number equals itself written with ".0").
    if (expected.is_number_float() || actual.is_number_float())
      return static_cast<double>(NumberOf(expected)) == static_cast<double>(NumberOf(actual));
    return NumberOf(expected) == NumberOf(actual);
  }
  if (expected.type() != actual.type()) return false;
  if (expected.is_object()) {
    // Keys are unique, so equal sizes together with each expected key being found mean that both
    // sides have the same keys.
    if (!extra && expected.size() != actual.size()) return false;
    for (const auto& [key, value] : expected.items()) {
      const auto found = actual.find(key);
      if (found == actual.end() || !JsonEqual(value, *found, order, extra)) return false;
    }
    return true;
  }
  if (expected.is_array()) {
    // With extras allowed actual may be longer, but it can never be shorter than expected.
    if (extra ? actual.size() < expected.size() : actual.size() != expected.size()) return false;
    if (order) {
      std::vector<bool> used(actual.size(), false);
      return AssignElements(expected, actual, 0, used, order, extra);
    }
    // In order, element i is compared with element i, so extra elements may only follow: [1,2]
    // accepts [1,2,3] but not [0,1,2].
    for (std::size_t i = 0; i < expected.size(); ++i)
      if (!JsonEqual(expected[i], actual[i], order, extra)) return false;
    return true;
  }
  // What remains is two values of the same type that are neither numbers nor containers, such as
  // strings, booleans or nulls.
  return expected == actual;
}

}  // namespace

bool StubJsonEqual(const TStubJson& expected, const TStubJson& actual, bool ignoreArrayOrder,
                   bool ignoreExtraElements) {
  return JsonEqual(expected, actual, ignoreArrayOrder, ignoreExtraElements);
}

// ---------------------------------------------------------------------------------------------
// JSONPath

namespace {

// Declared ahead because the types nest in a circle: a step may hold a filter, a filter holds
// operands, and an operand may hold a path with steps.
struct TFilter;

enum class TStepKind : std::uint8_t { Name, Wildcard, Index, Slice, Filter };

// One selector of a path. Kind says which of the other fields count: Names for Name, Indexes for
// Index, From, To and Step for Slice, Filter for Filter. Kind starts as Name, which ParsePath
// relies on when it only adds a name.
struct TPathStep {
  TStepKind Kind = TStepKind::Name;
  bool Scan = false;  // "..": the selector applies to the value and everything below it
  std::vector<std::string> Names;
  std::vector<long long> Indexes;
  // An empty bound differs from 0: it means the start or the end of the list.
  std::optional<long long> From, To;
  long long Step = 1;
  std::shared_ptr<TFilter> Filter;
};

enum class TPathFunction : std::uint8_t { None, Length };

struct TPath {
  bool FromRoot = true;  // "$"; otherwise "@", the value a filter tests
  std::vector<TPathStep> Steps;
  TPathFunction Function = TPathFunction::None;
  // Whether the path can lead to one value at most. "$.a[0]" is definite; "$..a", "$.*", "$[0,1]"
  // and "$['a','b']" are not, even when they happen to find a single value. Callers use this to
  // choose between the value itself and a list of values.
  bool Definite() const {
    for (const TPathStep& step : Steps)
      if (step.Scan || step.Kind == TStepKind::Wildcard || step.Kind == TStepKind::Slice ||
          step.Kind == TStepKind::Filter || step.Names.size() > 1 || step.Indexes.size() > 1)
        return false;
    return true;
  }
};

// Holds a path, a regular expression or a literal. Path is looked at first; Literal is null unless
// the parser has set it.
struct TOperand {
  std::optional<TPath> Path;
  TStubJson Literal;
  std::shared_ptr<const TStubRegex> Regex;
};

enum class TFilterKind : std::uint8_t { Or, And, Not, Exists, Compare };

// A node of a filter expression. Or and And have two Parts and Not has one; Exists uses Left
// alone, Compare uses Left, Op and Right.
struct TFilter {
  TFilterKind Kind = TFilterKind::Exists;
  std::string Op;  // ==, !=, <, <=, >, >=, =~, in, nin
  std::vector<std::shared_ptr<TFilter>> Parts;
  TOperand Left, Right;
};

// Recursive descent over the expression with a single position, FAt, that moves forward except
// where ParseInteger gives back what it could not use. ParsePath and the filter methods call each
// other, since a filter contains paths and a path contains filters. Errors leave through Fail, so
// no method returns a half-built result.
class TPathParser {
 public:
  TPathParser(const std::string& text, const std::string& pointer)
      : FText(text), FPointer(pointer) {}

  TPath ParseWhole() {
    SkipBlanks();
    TPath path = ParsePath();
    SkipBlanks();
    // ParsePath stops at the first character it has no use for. Inside a filter that is normal,
    // but here it has to be the end of the text.
    if (FAt != FText.size()) Fail("unexpected '" + std::string(1, FText[FAt]) + "'");
    return path;
  }

 private:
  [[noreturn]] void Fail(const std::string& why) const {
    throw EStubInvalid(FPointer, "the JSONPath expression '" + FText + "' is not supported: " +
                                     why + " at offset " + std::to_string(FAt));
  }
  bool AtEnd() const { return FAt >= FText.size(); }
  // Gives NUL past the end, so callers can test for a character without checking the length first.
  char Peek(std::size_t ahead = 0) const {
    return FAt + ahead < FText.size() ? FText[FAt + ahead] : '\0';
  }
  void SkipBlanks() {
    while (!AtEnd() && (FText[FAt] == ' ' || FText[FAt] == '\t')) ++FAt;
  }
  // Moves on only if the whole token is there. Blanks are not skipped, so "$ .a" is not read as
  // one path; callers skip them where they are allowed.
  bool Take(std::string_view token) {
    if (FText.compare(FAt, token.size(), token) != 0) return false;
    FAt += token.size();
    return true;
  }
  void Expect(std::string_view token) {
    SkipBlanks();
    if (!Take(token)) Fail("'" + std::string(token) + "' expected");
  }

  // Bytes from 0x80 up are accepted so that names in UTF-8 can be written without quotes. "-"
  // belongs to a name too: "@.a-b" is the single member "a-b".
  static bool IsNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-' || c == '$' || (static_cast<unsigned char>(c) >= 0x80);
  }

  TPath ParsePath() {
    TPath path;
    if (Take("$")) {
      path.FromRoot = true;
    } else if (Take("@")) {
      path.FromRoot = false;
    } else {
      Fail("a path starts with $ or @");
    }
    for (;;) {
      // A function ends the path: in "$.a.length().b" the rest, ".b", is left unread and
      // ParseWhole refuses it.
      if (path.Function != TPathFunction::None) break;
      // Tested before the single ".", which would otherwise take the first of the two dots and
      // then miss a name.
      if (Take("..")) {
        TPathStep step;
        step.Scan = true;
        if (Peek() == '[') {
          ++FAt;
          ParseBracket(step);
        } else if (Take("*")) {
          step.Kind = TStepKind::Wildcard;
        } else {
          step.Names.push_back(ParseName());
        }
        path.Steps.push_back(std::move(step));
      } else if (Peek() == '.') {
        ++FAt;
        TPathStep step;
        if (Take("*")) {
          step.Kind = TStepKind::Wildcard;
          path.Steps.push_back(std::move(step));
          continue;
        }
        const std::string name = ParseName();
        // Only the parenthesis makes a function of it; "$.length" is the member called length.
        if (Peek() == '(') {
          ++FAt;
          Expect(")");
          if (name == "length" || name == "size")
            path.Function = TPathFunction::Length;
          else
            Fail("the function " + name + "() is not supported (only length() and size())");
          continue;
        }
        step.Names.push_back(name);
        path.Steps.push_back(std::move(step));
      } else if (Peek() == '[') {
        ++FAt;
        TPathStep step;
        ParseBracket(step);
        path.Steps.push_back(std::move(step));
      } else {
        break;
      }
    }
    return path;
  }

  std::string ParseName() {
    const std::size_t start = FAt;
    while (!AtEnd() && IsNameChar(FText[FAt])) ++FAt;
    if (FAt == start) Fail("a name expected");
    return FText.substr(start, FAt - start);
  }

  // Starts on the opening quote and ends after the closing one. A backslash is dropped and the
  // character after it kept as it is, so 'it\'s' gives it's.
  std::string ParseQuoted() {
    const char quote = FText[FAt++];
    std::string text;
    while (!AtEnd() && FText[FAt] != quote) {
      if (FText[FAt] == '\\' && FAt + 1 < FText.size()) ++FAt;
      text += FText[FAt++];
    }
    if (AtEnd()) Fail("an unterminated string");
    ++FAt;
    return text;
  }

  // Returns nothing, with FAt back at the start of the number, when there are no digits; that lets
  // "[:2]" have an open start. Digits that do not fit a long long are an error, not an absent
  // number.
  std::optional<long long> ParseInteger() {
    SkipBlanks();
    const std::size_t start = FAt;
    if (Peek() == '-') ++FAt;
    while (!AtEnd() && FText[FAt] >= '0' && FText[FAt] <= '9') ++FAt;
    if (FAt == start || (FAt == start + 1 && FText[start] == '-')) {
      FAt = start;
      return std::nullopt;
    }
    long long value = 0;
    const auto [end, error] = std::from_chars(FText.data() + start, FText.data() + FAt, value);
    if (error != std::errc()) Fail("a number out of range");
    return value;
  }

  // After "[": up to and with the "]".
  void ParseBracket(TPathStep& step) {
    SkipBlanks();
    if (Take("*")) {
      step.Kind = TStepKind::Wildcard;
    } else if (Take("?(")) {
      step.Kind = TStepKind::Filter;
      step.Filter = ParseOr();
      Expect(")");
    } else if (Peek() == '\'' || Peek() == '"') {
      step.Kind = TStepKind::Name;
      for (;;) {
        SkipBlanks();
        if (Peek() != '\'' && Peek() != '"') Fail("a quoted name expected");
        step.Names.push_back(ParseQuoted());
        SkipBlanks();
        if (!Take(",")) break;
      }
    } else {
      const std::optional<long long> first = ParseInteger();
      SkipBlanks();
      if (Peek() == ':') {
        step.Kind = TStepKind::Slice;
        step.From = first;
        ++FAt;
        step.To = ParseInteger();
        SkipBlanks();
        if (Take(":")) {
          const std::optional<long long> by = ParseInteger();
          // Select walks a slice by adding the step until it reaches the end; with 0 or less it
          // would not get there.
          if (by && *by <= 0) Fail("a slice step must be positive");
          step.Step = by.value_or(1);
        }
      } else {
        if (!first) Fail("an index, a slice, a quoted name, * or a filter expected");
        step.Kind = TStepKind::Index;
        step.Indexes.push_back(*first);
        SkipBlanks();
        while (Take(",")) {
          const std::optional<long long> next = ParseInteger();
          if (!next) Fail("an index expected");
          step.Indexes.push_back(*next);
          SkipBlanks();
        }
      }
    }
    Expect("]");
  }

  // Joins terms from the left and leaves "&&" to ParseAnd, which therefore binds tighter: a || b
  // && c becomes Or(a, And(b, c)).
  std::shared_ptr<TFilter> ParseOr() {
    std::shared_ptr<TFilter> left = ParseAnd();
    for (;;) {
      SkipBlanks();
      if (!Take("||")) return left;
      auto both = std::make_shared<TFilter>();
      both->Kind = TFilterKind::Or;
      both->Parts = {left, ParseAnd()};
      left = both;
    }
  }

  std::shared_ptr<TFilter> ParseAnd() {
    std::shared_ptr<TFilter> left = ParseUnary();
    for (;;) {
      SkipBlanks();
      if (!Take("&&")) return left;
      auto both = std::make_shared<TFilter>();
      both->Kind = TFilterKind::And;
      both->Parts = {left, ParseUnary()};
      left = both;
    }
  }

  std::shared_ptr<TFilter> ParseUnary() {
    SkipBlanks();
    // "!" covers the whole comparison after it, as ParseUnary is called again: "!@.a == 1" is the
    // negation of "@.a == 1".
    if (Peek() == '!' && Peek(1) != '=') {
      ++FAt;
      auto negation = std::make_shared<TFilter>();
      negation->Kind = TFilterKind::Not;
      negation->Parts = {ParseUnary()};
      return negation;
    }
    if (Peek() == '(') {
      ++FAt;
      std::shared_ptr<TFilter> inner = ParseOr();
      Expect(")");
      return inner;
    }
    auto filter = std::make_shared<TFilter>();
    filter->Left = ParseOperand();
    SkipBlanks();
    // The first token that fits wins, so "<=" and ">=" stand before "<" and ">"; otherwise "="
    // would be left in front of the right operand. The blank in "nin " and "in " is required in
    // the text and cut off before Op is used.
    for (const char* op : {"==", "!=", "<=", ">=", "=~", "<", ">", "nin ", "in "}) {
      if (!Take(op)) continue;
      filter->Kind = TFilterKind::Compare;
      filter->Op = op;
      if (filter->Op.back() == ' ') filter->Op.pop_back();
      // A "/" starts a regular expression only after "=~"; elsewhere it is refused as an operand.
      filter->Right = ParseOperand(filter->Op == "=~");
      return filter;
    }
    // An operand on its own is a test for existence, which makes sense for a path only.
    if (!filter->Left.Path) Fail("a comparison expected after a literal");
    filter->Kind = TFilterKind::Exists;
    return filter;
  }

  TOperand ParseOperand(bool regex = false) {
    SkipBlanks();
    TOperand operand;
    const char c = Peek();
    if (c == '@' || c == '$') {
      operand.Path = ParsePath();
    } else if (c == '\'' || c == '"') {
      operand.Literal = ParseQuoted();
    } else if (c == '/' && regex) {
      ++FAt;
      std::string pattern;
      while (!AtEnd() && FText[FAt] != '/') {
        // Only the escape of the closing mark is undone: /a\/b/ gives the pattern a/b, while \d
        // keeps its backslash for PCRE2.
        if (FText[FAt] == '\\' && FAt + 1 < FText.size() && FText[FAt + 1] == '/') ++FAt;
        pattern += FText[FAt++];
      }
      if (AtEnd()) Fail("an unterminated regular expression");
      ++FAt;
      bool caseless = false;
      while (!AtEnd() && FText[FAt] >= 'a' && FText[FAt] <= 'z') {
        if (FText[FAt] != 'i') Fail("only the flag i is supported");
        caseless = true;
        ++FAt;
      }
      // Compile anchors both ends, so /ab/ holds for "ab" but not for "cab".
      operand.Regex = TStubRegex::Compile(pattern, FPointer, caseless);
    } else if (c == '[') {
      ++FAt;
      operand.Literal = TStubJson::array();
      SkipBlanks();
      if (!Take("]")) {
        for (;;) {
          TOperand item = ParseOperand();
          // Paths are refused because the list is stored as a finished JSON value, with nothing
          // left to evaluate later. A list inside a list is a literal and passes.
          if (item.Path || item.Regex) Fail("a list holds literals only");
          operand.Literal.push_back(item.Literal);
          SkipBlanks();
          if (Take("]")) break;
          Expect(",");
        }
      }
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      const std::size_t start = FAt;
      ++FAt;
      while (!AtEnd() && std::strchr("0123456789.eE+-", FText[FAt]) != nullptr) ++FAt;
      // The loop above collects characters loosely and the JSON parser judges them: "1-2" or "-"
      // comes back discarded and not as an exception, and is reported with its offset.
      operand.Literal = TStubJson::parse(FText.substr(start, FAt - start), nullptr, false);
      if (operand.Literal.is_discarded()) Fail("a bad number");
    } else if (Take("true")) {
      operand.Literal = true;
    } else if (Take("false")) {
      operand.Literal = false;
    } else if (Take("null")) {
      operand.Literal = nullptr;
    } else {
      Fail("a path, a literal or a regular expression expected");
    }
    return operand;
  }

  // References, not copies: both strings have to live until parsing is done.
  const std::string& FText;
  const std::string& FPointer;
  std::size_t FAt = 0;
};

using TValues = std::vector<const TStubJson*>;

// Lists the value itself first and then everything below it, parents before children. The value is
// included so that "$..a" also finds a member a of the root. The pointers lead into the document,
// which has to stay unchanged while they are in use.
void Descendants(const TStubJson& value, TValues& out) {
  out.push_back(&value);
  if (value.is_structured())
    for (const TStubJson& child : value) Descendants(child, out);
}

bool FilterHolds(const TFilter& filter, const TStubJson& current, const TStubJson& root);

// Adds what one step selects from one value. A value of the wrong kind, a missing name or an index
// out of range adds nothing and is no error.
void Select(const TPathStep& step, const TStubJson& value, const TStubJson& root, TValues& out) {
  switch (step.Kind) {
    case TStepKind::Name:
      if (value.is_object())
        for (const std::string& name : step.Names) {
          const auto found = value.find(name);
          if (found != value.end()) out.push_back(&*found);
        }
      break;
    case TStepKind::Wildcard:
      if (value.is_structured())
        for (const TStubJson& child : value) out.push_back(&child);
      break;
    case TStepKind::Index:
      if (value.is_array())
        for (long long index : step.Indexes) {
          const auto size = static_cast<long long>(value.size());
          // Negative indexes count from the end: -1 in a list of three becomes 2, while -4 becomes
          // -1 and is dropped.
          if (index < 0) index += size;
          if (index >= 0 && index < size) out.push_back(&value[static_cast<std::size_t>(index)]);
        }
      break;
    case TStepKind::Slice:
      if (value.is_array()) {
        const auto size = static_cast<long long>(value.size());
        const auto place = [size](long long at) {
          if (at < 0) at += size;
          // Bounds beyond the list are pulled to its edges. With five elements "[-2:]" runs from 3
          // to 5 and gives elements 3 and 4; with three, "[1:10]" gives elements 1 and 2. A start
          // at or after the end gives nothing.
          return std::clamp<long long>(at, 0, size);
        };
        const long long from = place(step.From.value_or(0));
        const long long to = place(step.To.value_or(size));
        for (long long at = from; at < to; at += step.Step)
          out.push_back(&value[static_cast<std::size_t>(at)]);
      }
      break;
    case TStepKind::Filter:
      // A filter tests each element of a list, and a single object as itself.
      if (value.is_array()) {
        for (const TStubJson& child : value)
          if (FilterHolds(*step.Filter, child, root)) out.push_back(&child);
      } else if (value.is_object() && FilterHolds(*step.Filter, value, root)) {
        out.push_back(&value);
      }
      break;
  }
}

// The path's values; a length() at the end is computed into computed, which the values then
// point into.
TValues EvaluatePath(const TPath& path, const TStubJson& current, const TStubJson& root,
                     std::vector<std::unique_ptr<TStubJson>>& computed) {
  TValues values{path.FromRoot ? &root : &current};
  for (const TPathStep& step : path.Steps) {
    TValues next;
    for (const TStubJson* value : values) {
      if (step.Scan) {
        TValues below;
        // For "$..[?(@.a)]" on {"x":[{"a":1}]} the list x yields its element; visiting that
        // element again as an object of its own would report it twice. The starting value is still
        // tested itself, having had no list to test it.
        Descendants(*value, below);
        // A filter under a scan tests the lists it meets, not every value twice.
        for (const TStubJson* each : below)
          if (step.Kind != TStepKind::Filter || each->is_array() || each == value)
            Select(step, *each, root, next);
      } else {
        Select(step, *value, root, next);
      }
    }
    values = std::move(next);
  }
  // A string counts its bytes, a list its elements and an object its members. Numbers, booleans
  // and null have no length and drop out of the result.
  if (path.Function == TPathFunction::Length) {
    TValues lengths;
    for (const TStubJson* value : values) {
      std::size_t length = 0;
      if (value->is_string())
        length = value->get_ref<const std::string&>().size();
      else if (value->is_structured())
        length = value->size();
      else
        continue;
      // Each number is allocated on its own, so the pointers taken from computed stay valid when
      // the vector grows.
      computed.push_back(std::make_unique<TStubJson>(length));
      lengths.push_back(computed.back().get());
    }
    values = std::move(lengths);
  }
  return values;
}

// An operand's value: a definite path's one value, an indefinite path's values as a list.
std::optional<TStubJson> OperandValue(const TOperand& operand, const TStubJson& current,
                                      const TStubJson& root) {
  // No value at all means that a definite path found nothing. That differs from a JSON null found
  // in the document, and FilterHolds treats the two differently.
  if (!operand.Path) return operand.Literal;
  std::vector<std::unique_ptr<TStubJson>> computed;
  const TValues values = EvaluatePath(*operand.Path, current, root, computed);
  if (operand.Path->Definite()) {
    if (values.empty()) return std::nullopt;
    // Copied out, since a length lives in computed, which ends with this function.
    return *values.front();
  }
  TStubJson list = TStubJson::array();
  for (const TStubJson* value : values) list.push_back(*value);
  return list;
}

// Compares two values that both exist. When the right side of in or nin is not a list nothing is
// found, so in fails and nin holds.
bool Compare(const std::string& op, const TStubJson& left, const TStubJson& right) {
  if (op == "in" || op == "nin") {
    bool found = false;
    if (right.is_array())
      for (const TStubJson& item : right) found = found || StubJsonEqual(item, left, false, false);
    return op == "in" ? found : !found;
  }
  // The right side is passed as the expected one, so the placeholders of JsonEqual work when they
  // are written there.
  if (op == "==") return StubJsonEqual(right, left, false, false);
  if (op == "!=") return !StubJsonEqual(right, left, false, false);
  int order = 0;
  if (left.is_number() && right.is_number()) {
    const long double a = NumberOf(left);
    const long double b = NumberOf(right);
    order = a < b ? -1 : a > b ? 1 : 0;
  } else if (left.is_string() && right.is_string()) {
    order = left.get_ref<const std::string&>().compare(right.get_ref<const std::string&>());
  } else {
    // Values of different kinds have no order: for "1" and 2 both < and >= are false. Strings are
    // ordered byte by byte.
    return false;
  }
  if (op == "<") return order < 0;
  if (op == "<=") return order <= 0;
  if (op == ">") return order > 0;
  return order >= 0;
}

bool FilterHolds(const TFilter& filter, const TStubJson& current, const TStubJson& root) {
  switch (filter.Kind) {
    case TFilterKind::Or:
      return FilterHolds(*filter.Parts[0], current, root) ||
             FilterHolds(*filter.Parts[1], current, root);
    case TFilterKind::And:
      return FilterHolds(*filter.Parts[0], current, root) &&
             FilterHolds(*filter.Parts[1], current, root);
    case TFilterKind::Not:
      return !FilterHolds(*filter.Parts[0], current, root);
    case TFilterKind::Exists: {
      const std::optional<TStubJson> value = OperandValue(filter.Left, current, root);
      // A member that is null does exist. An indefinite path gives a list even when it finds
      // nothing, so its empty list means absent, while a definite path that leads to an empty list
      // holds.
      return value && !(value->is_array() && value->empty() && !filter.Left.Path->Definite());
    }
    case TFilterKind::Compare: {
      const std::optional<TStubJson> left = OperandValue(filter.Left, current, root);
      // With nothing on the left only the negative operators hold: "@.a != 1" is true for an
      // object without a, and "@.a < 1" is false.
      if (!left) return filter.Op == "!=" || filter.Op == "nin";
      // Decided before the right side is evaluated, as a regular expression is not a JSON value. A
      // left side that is no string does not match.
      if (filter.Op == "=~")
        return left->is_string() && filter.Right.Regex != nullptr &&
               filter.Right.Regex->Matches(left->get_ref<const std::string&>());
      const std::optional<TStubJson> right = OperandValue(filter.Right, current, root);
      if (!right) return filter.Op == "!=";
      return Compare(filter.Op, *left, *right);
    }
  }
  return false;
}

}  // namespace

// Keeps the parsed form, and with it all the path types above, inside this source file.
struct TStubJsonPath::TNode {
  TPath Path;
};

// Defined after TNode because destroying the node needs its complete type.
TStubJsonPath::~TStubJsonPath() = default;

std::shared_ptr<const TStubJsonPath> TStubJsonPath::Parse(const std::string& expression,
                                                          const std::string& pointer) {
  std::shared_ptr<TStubJsonPath> path(new TStubJsonPath());
  path->FExpression = expression;
  path->FRoot = std::make_unique<TNode>();
  // The parser refers to the stored copy of the expression and is gone at the end of this
  // statement.
  path->FRoot->Path = TPathParser(path->FExpression, pointer).ParseWhole();
  // "@" parses as the start of a path, but outside a filter there is no current value for it to
  // name.
  if (!path->FRoot->Path.FromRoot)
    throw EStubInvalid(pointer, "the JSONPath expression '" + expression + "' must start with $");
  return path;
}

// Copies the values, so the result outlives both the document and any computed length. Definite
// goes along because one found value has to be told from a list of one.
TStubJsonPath::TResult TStubJsonPath::Evaluate(const TStubJson& document) const {
  TResult result;
  result.Definite = FRoot->Path.Definite();
  std::vector<std::unique_ptr<TStubJson>> computed;
  for (const TStubJson* value : EvaluatePath(FRoot->Path, document, document, computed))
    result.Values.push_back(*value);
  return result;
}

// ---------------------------------------------------------------------------------------------
// Value matchers

namespace {

struct TOperatorName {
  const char* Name;
  TStubMatchOp Op;
};

// Read in both directions: Parse looks up the operator by name, OperatorName the name by operator.
// An operator without an entry is refused as an unknown field. A new one also needs its case in
// Parse and Matches, and in MatchesMissing if a missing value satisfies it.
constexpr TOperatorName kOperators[] = {
    {"equalTo", TStubMatchOp::EqualTo},
    {"contains", TStubMatchOp::Contains},
    {"doesNotContain", TStubMatchOp::DoesNotContain},
    {"matches", TStubMatchOp::Matches},
    {"doesNotMatch", TStubMatchOp::DoesNotMatch},
    {"absent", TStubMatchOp::Absent},
    {"anything", TStubMatchOp::Anything},
    {"equalToJson", TStubMatchOp::EqualToJson},
    {"matchesJsonPath", TStubMatchOp::MatchesJsonPath},
    {"binaryEqualTo", TStubMatchOp::BinaryEqualTo},
    {"and", TStubMatchOp::And},
    {"or", TStubMatchOp::Or},
    {"not", TStubMatchOp::Not},
    {"hasExactly", TStubMatchOp::HasExactly},
    {"includes", TStubMatchOp::Includes},
};

// Operators of the peer's format that this server does not have: refused by name rather than
// as unknown.
constexpr const char* kUnsupportedOperators[] = {
    "matchesJsonSchema", "equalToXml",      "matchesXPath",       "before",
    "after",             "equalToDateTime", "equalToNumber",      "greaterThanNumber",
    "greaterThanEqualNumber", "lessThanNumber", "lessThanEqualNumber", "matchesPathTemplate",
    "caseInsensitiveEqualTo"};

// Accepted beside any operator, though only equalTo looks at the first, and equalToJson at the
// other two.
constexpr const char* kOptions[] = {"caseInsensitive", "ignoreArrayOrder", "ignoreExtraElements"};

std::optional<TStubMatchOp> OperatorOf(std::string_view key) {
  for (const TOperatorName& entry : kOperators)
    if (key == entry.Name) return entry.Op;
  return std::nullopt;
}

// The text of a value that stands for a text: a string as it is, a number or a boolean as JSON
// writes it.
std::string ValueText(const TStubJson& value, const std::string& pointer, const char* what) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number() || value.is_boolean()) return Dumped(value);
  throw EStubInvalid(pointer, std::string(what) + " wants a string, not " + Dumped(value));
}

bool OptionFlag(const TStubJson& value, const std::string& pointer) {
  if (!value.is_boolean()) throw EStubInvalid(pointer, "wants true or false, not " + Dumped(value));
  return value.get<bool>();
}

bool ContainsText(std::string_view value, std::string_view part) {
  return value.find(part) != std::string_view::npos;
}

bool EqualNoCaseUtf8(std::string_view a, std::string_view b) {
  return StubLowerCase(a) == StubLowerCase(b);
}

}  // namespace

// Builds the matcher without going through Parse, and gives it the JSON that Parse would have
// received, so FSource is set here too.
TStubValueMatcher TStubValueMatcher::EqualTo(std::string expected, bool caseInsensitive) {
  TStubValueMatcher matcher;
  matcher.FOp = TStubMatchOp::EqualTo;
  matcher.FExpected = std::move(expected);
  matcher.FCaseInsensitive = caseInsensitive;
  TStubJson source = {{"equalTo", matcher.FExpected}};
  if (caseInsensitive) source["caseInsensitive"] = true;
  matcher.FSource = std::make_shared<const TStubJson>(std::move(source));
  return matcher;
}

// Works in two passes: the first sorts the keys into operators, options and refused names, the
// second reads the value of the chosen operator. The options are thus known whatever their
// position. The later methods use FRegex, FJson, FPath and FChildren[0] without checking them,
// relying on what is set here for each operator.
TStubValueMatcher TStubValueMatcher::Parse(const TStubJson& json, const std::string& pointer,
                                           TStubMatchPlace place) {
  if (!json.is_object() || json.empty())
    throw EStubInvalid(pointer, Dumped(json) + " is not a valid match operation");
  TStubValueMatcher matcher;
  matcher.FSource = std::make_shared<const TStubJson>(json);
  std::optional<std::string> opKey;
  for (const auto& item : json.items()) {
    // Named apart: a lambda cannot take a structured binding in every compiler yet.
    const std::string& key = item.key();
    const TStubJson& value = item.value();
    const std::string at = StubPointer(pointer, key);
    if (OperatorOf(key)) {
      // First in the order in which TStubJson iterates. The value of a further operator is not
      // looked at.
      if (!opKey) opKey = key;  // the first operator counts, as the peer reads it
      continue;
    }
    if (std::find_if(std::begin(kOptions), std::end(kOptions),
                     [&](const char* option) { return key == option; }) != std::end(kOptions)) {
      const bool flag = OptionFlag(value, at);
      if (key == "caseInsensitive") matcher.FCaseInsensitive = flag;
      if (key == "ignoreArrayOrder") matcher.FIgnoreArrayOrder = flag;
      if (key == "ignoreExtraElements") matcher.FIgnoreExtraElements = flag;
      continue;
    }
    if (std::find_if(std::begin(kUnsupportedOperators), std::end(kUnsupportedOperators),
                     [&](const char* name) { return key == name; }) !=
        std::end(kUnsupportedOperators))
      throw EStubInvalid(at, "the matcher " + key + " is not supported by this server");
    throw EStubInvalid(at, "unknown field " + key + " in a matcher");
  }
  // Reached when there are options only, as in {"caseInsensitive": true}.
  if (!opKey) throw EStubInvalid(pointer, Dumped(json) + " is not a valid match operation");
  const std::string at = StubPointer(pointer, *opKey);
  const TStubJson& value = json.at(*opKey);
  matcher.FOp = *OperatorOf(*opKey);
  // Reads nested matchers, from a list or from a single object, with pointers such as /and/0 for
  // their errors. The place is handed down, so the limits on binaryEqualTo, hasExactly and
  // includes hold at any depth.
  const auto children = [&](bool many) {
    if (many) {
      if (!value.is_array() || value.empty())
        throw EStubInvalid(at, *opKey + " wants a list of matchers");
      for (std::size_t i = 0; i < value.size(); ++i)
        matcher.FChildren.push_back(Parse(value[i], StubPointer(at, i), place));
    } else {
      matcher.FChildren.push_back(Parse(value, at, place));
    }
  };
  switch (matcher.FOp) {
    case TStubMatchOp::EqualTo:
    case TStubMatchOp::Contains:
    case TStubMatchOp::DoesNotContain:
      matcher.FExpected = ValueText(value, at, opKey->c_str());
      break;
    case TStubMatchOp::Matches:
    case TStubMatchOp::DoesNotMatch:
      matcher.FExpected = ValueText(value, at, opKey->c_str());
      matcher.FRegex = TStubRegex::Compile(matcher.FExpected, at);
      break;
    case TStubMatchOp::Absent:
    case TStubMatchOp::Anything:
      break;
    case TStubMatchOp::EqualToJson: {
      TStubJson expected = value;
      // A string is taken as JSON text: "{\"a\":1}" expects an object. To expect a JSON string,
      // the text needs quotes of its own, as in "\"abc\"".
      if (value.is_string()) {
        expected = TStubJson::parse(value.get<std::string>(), nullptr, false);
        if (expected.is_discarded())
          throw EStubInvalid(at, "equalToJson wants JSON, and " + Dumped(value) + " is none");
      }
      matcher.FJson = std::make_shared<const TStubJson>(std::move(expected));
      break;
    }
    case TStubMatchOp::MatchesJsonPath:
      if (value.is_string()) {
        matcher.FPath = TStubJsonPath::Parse(value.get<std::string>(), at);
      } else if (value.is_object()) {
        const auto expression = value.find("expression");
        if (expression == value.end() || !expression->is_string())
          throw EStubInvalid(StubPointer(at, "expression"),
                             "matchesJsonPath wants an expression string");
        matcher.FPath =
            TStubJsonPath::Parse(expression->get<std::string>(), StubPointer(at, "expression"));
        // What stands beside the expression is a matcher for its result:
        // {"expression":"$.a","contains":"x"} leaves {"contains":"x"}. It is parsed as Body
        // whatever the outer place, so hasExactly and includes are refused there.
        TStubJson rest = value;
        rest.erase("expression");
        if (!rest.empty()) matcher.FChildren.push_back(Parse(rest, at, TStubMatchPlace::Body));
      } else {
        throw EStubInvalid(at, "matchesJsonPath wants a string or an object with an expression");
      }
      break;
    case TStubMatchOp::BinaryEqualTo: {
      if (place != TStubMatchPlace::Body)
        throw EStubInvalid(at, "binaryEqualTo is allowed in bodyPatterns only");
      if (!value.is_string()) throw EStubInvalid(at, "binaryEqualTo wants base64 text");
      // FExpected holds the decoded bytes for comparing; ExpectedText encodes them again for
      // display.
      const std::optional<std::string> bytes = StubBase64Decode(value.get<std::string>());
      if (!bytes) throw EStubInvalid(at, "binaryEqualTo wants base64 text, and this is none");
      matcher.FExpected = *bytes;
      break;
    }
    case TStubMatchOp::And:
    case TStubMatchOp::Or:
      children(true);
      break;
    case TStubMatchOp::Not:
      children(false);
      break;
    case TStubMatchOp::HasExactly:
    case TStubMatchOp::Includes:
      // Both need a place where one name may have several values; a body or metadata is a single
      // one.
      if (place == TStubMatchPlace::Body || place == TStubMatchPlace::Metadata)
        throw EStubInvalid(at, *opKey + " is for query parameters, headers, cookies and forms");
      children(true);
      break;
  }
  return matcher;
}

// Tests one value that is present; for a missing one there is MatchesMissing, which is why Absent
// is false here. An empty text still counts as present.
bool TStubValueMatcher::Matches(std::string_view value) const {
  switch (FOp) {
    case TStubMatchOp::EqualTo:
      return FCaseInsensitive ? EqualNoCaseUtf8(value, FExpected) : value == FExpected;
    case TStubMatchOp::Contains:
      return ContainsText(value, FExpected);
    case TStubMatchOp::DoesNotContain:
      return !ContainsText(value, FExpected);
    case TStubMatchOp::Matches:
      return FRegex->Matches(value);
    case TStubMatchOp::DoesNotMatch:
      return !FRegex->Matches(value);
    case TStubMatchOp::Absent:
      return false;
    case TStubMatchOp::Anything:
      return true;
    case TStubMatchOp::EqualToJson: {
      const TStubJson actual = TStubJson::parse(value, nullptr, false);
      // Text that is not JSON does not match, so a not around equalToJson accepts it.
      return !actual.is_discarded() &&
             StubJsonEqual(*FJson, actual, FIgnoreArrayOrder, FIgnoreExtraElements);
    }
    case TStubMatchOp::MatchesJsonPath:
      return MatchesJsonPath(value);
    case TStubMatchOp::BinaryEqualTo:
      return value == FExpected;
    case TStubMatchOp::And:
      return std::all_of(FChildren.begin(), FChildren.end(),
                         [&](const TStubValueMatcher& child) { return child.Matches(value); });
    case TStubMatchOp::Or:
      return std::any_of(FChildren.begin(), FChildren.end(),
                         [&](const TStubValueMatcher& child) { return child.Matches(value); });
    case TStubMatchOp::Not:
      return !FChildren[0].Matches(value);
    case TStubMatchOp::HasExactly:
    case TStubMatchOp::Includes:
      // A single value is treated as a list of one: hasExactly with two matchers fails on the
      // count, while includes passes if the value satisfies both.
      return MatchesValues({std::string(value)});
  }
  return false;
}

// The answer when no value was sent. Operators that rule something out hold, those that need
// content do not. Negation works on this answer, so not around equalTo holds for a missing value
// and not around absent does not.
bool TStubValueMatcher::MatchesMissing() const {
  switch (FOp) {
    case TStubMatchOp::DoesNotContain:
    case TStubMatchOp::DoesNotMatch:
    case TStubMatchOp::Absent:
    case TStubMatchOp::Anything:
      return true;
    case TStubMatchOp::And:
      return std::all_of(FChildren.begin(), FChildren.end(),
                         [](const TStubValueMatcher& child) { return child.MatchesMissing(); });
    case TStubMatchOp::Or:
      return std::any_of(FChildren.begin(), FChildren.end(),
                         [](const TStubValueMatcher& child) { return child.MatchesMissing(); });
    case TStubMatchOp::Not:
      return !FChildren[0].MatchesMissing();
    default:
      return false;
  }
}

// Judges all the values of one name together. hasExactly pairs matchers and values one to one,
// includes wants each matcher satisfied by some value, and the other operators need a single
// passing value.
bool TStubValueMatcher::MatchesValues(const std::vector<std::string>& values) const {
  if (FOp == TStubMatchOp::HasExactly) {
    if (values.size() != FChildren.size()) return false;
    // Each matcher needs a value of its own, in any order.
    std::vector<bool> used(values.size(), false);
    // Undoes a choice that leads nowhere. With the matchers contains "a" and equalTo "a" and the
    // values "a" and "ab", contains first takes "a", equalTo finds nothing, and contains moves on
    // to "ab". The lambda is passed to itself because it cannot call itself by name.
    const auto assign = [&](auto&& self, std::size_t at) -> bool {
      if (at == FChildren.size()) return true;
      for (std::size_t k = 0; k < values.size(); ++k) {
        if (used[k] || !FChildren[at].Matches(values[k])) continue;
        used[k] = true;
        if (self(self, at + 1)) return true;
        used[k] = false;
      }
      return false;
    };
    return assign(assign, 0);
  }
  if (FOp == TStubMatchOp::Includes) {
    // One value may serve several matchers, and values that none of them wants are ignored.
    if (values.empty()) return false;
    return std::all_of(FChildren.begin(), FChildren.end(), [&](const TStubValueMatcher& child) {
      return std::any_of(values.begin(), values.end(),
                         [&](const std::string& value) { return child.Matches(value); });
    });
  }
  if (values.empty()) return MatchesMissing();
  // Applies to negative operators as well: doesNotContain "x" holds for the values "x" and "y",
  // since "y" passes.
  return std::any_of(values.begin(), values.end(),
                     [&](const std::string& value) { return Matches(value); });
}

// 0 is a match and 1 the farthest. Only equalTo has anything in between: expecting "abc" and
// getting "abd" gives 1/3, and of several values the nearest counts.
double TStubValueMatcher::Distance(const std::vector<std::string>& values) const {
  if (MatchesValues(values)) return 0;
  if (FOp != TStubMatchOp::EqualTo || values.empty()) return 1;
  double best = 1;
  // The figure can come out as 0 for values that do not match, such as two that differ only after
  // their first 512 bytes; the lower limit below keeps them behind a real match.
  for (const std::string& value : values)
    best = std::min(best, FCaseInsensitive
                              ? StubTextDistance(StubLowerCase(FExpected), StubLowerCase(value))
                              : StubTextDistance(FExpected, value));
  // A near value is still no match: never as close as one that matches.
  return std::max(best, 1e-9);
}

// The counterpart of Matches for JSON that is already parsed, which saves writing it out and
// parsing it again for the two JSON operators. The others see text: a string's own content, or
// compact JSON for the rest.
bool TStubValueMatcher::MatchesDocument(const TStubJson& document) const {
  switch (FOp) {
    case TStubMatchOp::EqualToJson:
      return StubJsonEqual(*FJson, document, FIgnoreArrayOrder, FIgnoreExtraElements);
    case TStubMatchOp::MatchesJsonPath:
      return MatchesPathResult(FPath->Evaluate(document));
    case TStubMatchOp::And:
      return std::all_of(FChildren.begin(), FChildren.end(), [&](const TStubValueMatcher& child) {
        return child.MatchesDocument(document);
      });
    case TStubMatchOp::Or:
      return std::any_of(FChildren.begin(), FChildren.end(), [&](const TStubValueMatcher& child) {
        return child.MatchesDocument(document);
      });
    case TStubMatchOp::Not:
      return !FChildren[0].MatchesDocument(document);
    default:
      return Matches(document.is_string() ? document.get<std::string>() : Dumped(document));
  }
}

bool TStubValueMatcher::MatchesJsonPath(std::string_view value) const {
  const TStubJson document = TStubJson::parse(value, nullptr, false);
  // Fails before the path is looked at, so even an absent sub-matcher does not hold for text that
  // is no JSON.
  if (document.is_discarded()) return false;
  return MatchesPathResult(FPath->Evaluate(document));
}

bool TStubValueMatcher::MatchesPathResult(const TStubJsonPath::TResult& result) const {
  // The path's value: a definite path's one value (a list stays a list), an indefinite path's
  // values as a list.
  std::optional<TStubJson> found;
  if (result.Definite) {
    // found stays empty when a definite path leads nowhere; a JSON null in the document does set
    // it.
    if (!result.Values.empty()) found = result.Values.front();
  } else {
    found = TStubJson(result.Values);
  }
  // Without a sub-matcher the path only has to find something. false, 0 and "" count as found.
  if (FChildren.empty()) {
    // Passes on a value that is not null and not an empty list or object.
    return found && !found->is_null() && !(found->is_structured() && found->empty());
  }
  const TStubValueMatcher& sub = FChildren[0];
  // An indefinite path without hits gives an empty list, so that has to count as missing too; so
  // does an empty list found by a definite path.
  const bool missing = !found || (found->is_array() && found->empty());
  if (sub.FOp == TStubMatchOp::Absent) return missing;
  if (!found) return false;
  // Compares the result as a whole, before lists are taken apart and null is refused below. An
  // indefinite path gives a list even for one hit: if "$..a" finds 1, the expected JSON is [1].
  if (sub.FOp == TStubMatchOp::EqualToJson)
    return StubJsonEqual(*sub.FJson, *found, sub.FIgnoreArrayOrder, sub.FIgnoreExtraElements);
  if (found->is_array()) {
    // Element by element: one passing element is enough.
    for (const TStubJson& element : *found) {
      // Null elements satisfy no sub-matcher, not even a negative one.
      if (element.is_null()) continue;
      // Objects and lists inside a list are tested in the runtime's form, {"a":1} as "{a=1}",
      // unlike an object found on its own, which is tested as indented JSON below.
      if (sub.Matches(element.is_structured() ? RuntimeText(element) : ScalarText(element)))
        return true;
    }
    return false;
  }
  if (found->is_null()) return false;
  return sub.Matches(found->is_object() ? StubPrettyJson(*found) : ScalarText(*found));
}

std::string TStubValueMatcher::OperatorName() const {
  for (const TOperatorName& entry : kOperators)
    if (entry.Op == FOp) return entry.Name;
  return "?";
}

// A readable form of what is expected. Nested matchers are written with their operators and joined
// by OR for or, by AND for the rest: {"and":[{"contains":"a"},{"matches":"b+"}]} gives "contains a
// AND matches b+". No brackets are added, so deeper nesting cannot be read back from the text.
std::string TStubValueMatcher::ExpectedText() const {
  switch (FOp) {
    case TStubMatchOp::EqualToJson:
      return StubPrettyJson(*FJson);
    case TStubMatchOp::MatchesJsonPath:
      return FPath->Expression();
    case TStubMatchOp::BinaryEqualTo:
      return StubBase64Encode(FExpected);
    case TStubMatchOp::Absent:
      return "(absent)";
    case TStubMatchOp::Anything:
      return "(anything)";
    case TStubMatchOp::And:
    case TStubMatchOp::Or:
    case TStubMatchOp::Not:
    case TStubMatchOp::HasExactly:
    case TStubMatchOp::Includes: {
      std::string text;
      for (const TStubValueMatcher& child : FChildren) {
        if (!text.empty()) text += FOp == TStubMatchOp::Or ? " OR " : " AND ";
        text += child.OperatorName() + " " + child.ExpectedText();
      }
      return text;
    }
    default:
      return FExpected;
  }
}

}  // namespace quolen
