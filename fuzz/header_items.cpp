// Header values with parameters come from clients (Content-Type, Content-Disposition): splitting,
// quoting and rebuilding them must not crash or take more than linear time, and a value quoted
// for a rule must read back unchanged under that rule.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "protocols/IdHeaderItems.h"

using namespace quolen;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto quoteType = static_cast<TIdHeaderQuotingType>(data[0] % 4);
  IdString value;
  value.reserve(size - 1);
  for (std::size_t i = 1; i < size; ++i) value.push_back(static_cast<char16_t>(data[i]));

  (void)HeaderMainItem(value);
  (void)IsMediaType(value, u"text");
  (void)IsMediaType(value, u"text/html");
  (void)MediaTypeFits(value, value);

  std::vector<IdString> entries;
  SplitSubItems(value, entries, quoteType);
  for (const IdString& entry : entries) {
    const std::size_t equals = entry.find(u'=');
    if (equals == 0 || equals == IdString::npos || equals + 1 == entry.size()) std::abort();
  }

  // The first entry's value is what taking its parameter gives back.
  if (!entries.empty()) {
    const IdString& first = entries.front();
    const IdString name = first.substr(0, first.find(u'='));
    IdString oldValue;
    (void)TakeSubItem(value, name, oldValue, quoteType);
    if (oldValue != first.substr(first.find(u'=') + 1)) std::abort();
    (void)SetSubItem(value, name, u"x y", quoteType, oldValue);
  }

  // Any value, quoted as needed, splits back into itself.
  for (std::size_t i = 0; i < entries.size() && i < 8; ++i) {
    const IdString itemValue = entries[i].substr(entries[i].find(u'=') + 1);
    std::vector<IdString> again;
    SplitSubItems(u"a/b; n=" + QuoteIfNeeded(itemValue, quoteType), again, quoteType);
    if (again.size() != 1 || again[0] != u"n=" + itemValue) std::abort();
  }
  if (!value.empty()) {
    std::vector<IdString> again;
    SplitSubItems(u"a/b; n=" + QuoteIfNeeded(value, quoteType), again, quoteType);
    if (again.size() != 1 || again[0] != u"n=" + value) std::abort();
  }
  return 0;
}
