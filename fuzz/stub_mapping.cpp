// A stub mapping and a request matched against it: the mapping's JSON is parsed strictly (a
// refusal names its field by a JSON pointer), a mapping taken writes back to JSON that reads
// as the same mapping, and matching, the distance and the report of an unmatched request never
// crash, the distance staying within [0, 1].
//
// Input: the mapping's JSON, a NUL byte, then the request: "METHOD TARGET", header lines
// "Name: value", an empty line, the body.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "headless/quolenrequestrecord.h"
#include "headless/quolenstub.h"
#include "headless/quolenstubnearmiss.h"
#include "headless/quolenstubtable.h"

using namespace quolen;

namespace {

#define Check(condition) CheckAt((condition), #condition, __LINE__)
void CheckAt(bool condition, const char* text, int line) {
  if (condition) return;
  std::fprintf(stderr, "check failed at line %d: %s\n", line, text);
  std::abort();
}

TRequestRecord RequestOf(std::string_view text) {
  TRequestRecord record;
  const std::size_t lineEnd = std::min(text.find('\n'), text.size());
  const std::string_view line = text.substr(0, lineEnd);
  const std::size_t blank = line.find(' ');
  record.Method = std::string(line.substr(0, blank));
  record.Target = blank == std::string_view::npos ? "/" : std::string(line.substr(blank + 1));
  std::size_t at = lineEnd + 1;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view header = text.substr(at, end - at);
    at = end + 1;
    if (header.empty()) break;
    const std::size_t colon = header.find(':');
    if (colon == std::string_view::npos)
      record.Headers.emplace_back(std::string(header), std::nullopt);
    else
      record.Headers.emplace_back(std::string(header.substr(0, colon)),
                                  std::string(header.substr(colon + 1)));
  }
  if (at < text.size()) record.Body = std::string(text.substr(at));
  record.BodyBytes = static_cast<std::int64_t>(record.Body.size());
  return record;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string_view json = input.substr(0, nul);
  TStubMappingPtr mapping;
  try {
    mapping = TStubMapping::ParseText(json);
  } catch (const EStubInvalid& e) {
    Check(!e.Detail().empty());
    Check(e.Pointer().empty() || e.Pointer()[0] == '/');
    return 0;
  }
  // Written back, it reads as the same mapping.
  const TStubJson written = mapping->ToJson();
  TStubMappingPtr again;
  try {
    again = TStubMapping::Parse(written);
  } catch (const EStubInvalid& e) {
    std::fprintf(stderr, "written back, refused: %s\n%s\n", e.what(), written.dump().c_str());
    Check(false);
  }
  Check(again->ToJson() == written);

  const TRequestRecord record =
      RequestOf(nul == std::string_view::npos ? std::string_view("GET /") : input.substr(nul + 1));
  const TStubRequest request = TStubRequest::FromRecord(record);
  const bool matches = mapping->Request().Matches(request);
  const double distance = StubDistance(mapping->Request(), request);
  Check(distance >= 0 && distance <= 1);
  if (matches) Check(distance == 0);
  const auto table = TStubTable::Make({mapping});
  const TStubMappingPtr served = table->Serve(request);
  if (served) Check(served == mapping);
  if (!served) Check(!StubUnmatchedReport(*table, request).empty());
  return 0;
}
