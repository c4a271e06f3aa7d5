// The Range header of a request, read into ranges and written back: nothing may crash or grow
// faster than the input, and every range that can be written reads back as the same numbers.
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "FuzzText.h"
#include "http/IdHTTPHeaderInfo.h"

using namespace quolen;

namespace {

struct Numbers {
  std::int64_t Start, End, Suffix;
  bool operator==(const Numbers&) const = default;
};

// Names the failed condition before aborting, so that a crash report says which rule broke.
#define Check(condition) CheckAt((condition), #condition, __LINE__)
void CheckAt(bool condition, const char* text, int line) {
  if (condition) return;
  std::fprintf(stderr, "check failed at line %d: %s\n", line, text);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const IdString text = FuzzText(data, size);

  TIdEntityRanges ranges;
  ranges.SetText(text);
  Check(ranges.UpdateCount() == 0);
  Check(!ranges.Units().empty());
  // One range per piece between commas, at most.
  Check(static_cast<std::size_t>(ranges.Count()) <= text.size() / 2 + 1);
  const IdString written = ranges.Text();
  // A one-digit position becomes at most "n-", and "bytes=" may be added.
  Check(written.size() <= 3 * text.size() + 8);

  // What each range reads back as when written: a start (and an end of 0 or more), or a suffix
  // alone; a range with only an end writes "-1-n", which reads as nothing, and so does a range
  // without numbers.
  std::vector<Numbers> expected;
  for (int i = 0; i < ranges.Count(); ++i) {
    const TIdEntityRange& range = ranges.Items(i);
    const Numbers n{range.StartPos(), range.EndPos(), range.SuffixLength()};
    Check(n.Start >= -2147483648LL && n.Start <= 2147483647LL);
    if (n.Start >= 0) {
      expected.push_back({n.Start, n.End >= 0 ? n.End : -1, -1});
    } else if (n.End < 0 && n.Suffix >= 0) {
      expected.push_back({-1, -1, n.Suffix});
    }
  }

  TIdEntityRanges again;
  again.SetText(written);
  std::vector<Numbers> read;
  for (int i = 0; i < again.Count(); ++i) {
    const TIdEntityRange& range = again.Items(i);
    const Numbers n{range.StartPos(), range.EndPos(), range.SuffixLength()};
    if (!range.Text().empty()) read.push_back(n);
  }
  Check(read == expected);
  if (!expected.empty()) Check(again.Units() == ranges.Units());
  // Written once more, the text no longer changes.
  TIdEntityRanges third;
  third.SetText(again.Text());
  Check(third.Text() == again.Text());

  // Each piece on its own, as a single range.
  TIdEntityRange single;
  single.SetText(text);
  (void)single.Text();
  return 0;
}
