// A received header block is read line by line and every header value is unfolded; a response
// folds values back. Neither may crash, read past a line or take more than linear time, and a
// value folded and read back must keep every character but the blanks that folding moves.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "http/IdHeaderList.h"

using namespace quolen;

namespace {

// Folding may break a value at blanks, tabs and commas; names without them are kept whole.
bool FoldsAsOnePiece(const IdString& name) {
  if (name.empty()) return false;
  for (char16_t c : name) {
    if (c <= u' ' || c == u',') return false;
  }
  return true;
}

IdString WithoutBlanks(const IdString& text) {
  IdString result;
  for (char16_t c : text) {
    if (c > u' ') result += c;
  }
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the fold column, small ones included.
  const int foldLength = data[0] % 90;
  IdString text;
  text.reserve(size - 1);
  for (std::size_t i = 1; i < size; ++i) text.push_back(static_cast<char16_t>(data[i]));

  TIdHeaderList list(QuoteHTTP);
  list.SetText(text);
  std::vector<IdString> entries;
  list.ConvertToStdValues(entries);

  struct Header {
    IdString Name;
    IdString Value;
  };
  std::vector<Header> headers;
  for (int index = 0; index < list.Count();) {
    IdString name = list.NameAt(index);
    IdString value = list.ReadValueAt(index);
    headers.push_back({std::move(name), std::move(value)});
  }
  if (headers.size() != entries.size()) std::abort();

  // Lookups by name agree with a walk over the headers (a few names: each lookup walks all).
  for (std::size_t i = 0; i < headers.size() && i < 8; ++i) {
    const IdString& name = headers[i].Name;
    std::vector<IdString> values;
    list.Extract(name, &values);
    if (!name.empty() && name[0] != u' ' && name[0] != u'\t') {
      if (values.empty() || values.front() != list.HeaderValue(name)) std::abort();
    }
  }

  // Fold every header back.
  TIdHeaderList folded(QuoteHTTP);
  folded.SetFoldLength(foldLength);
  bool comparable = true;
  std::vector<Header> added;
  for (const Header& header : headers) {
    if (header.Name.empty() || header.Value.empty()) continue;
    comparable = comparable && FoldsAsOnePiece(header.Name);
    folded.AddValue(header.Name, header.Value);
    added.push_back(header);
  }
  for (int i = 1; i < folded.Count(); ++i) {
    const IdString& line = folded.Strings(i);
    if (line.empty()) std::abort();
  }
  if (comparable) {
    std::size_t next = 0;
    for (int index = 0; index < folded.Count(); ++next) {
      if (next >= added.size()) std::abort();
      const IdString name = folded.NameAt(index);
      const IdString value = folded.ReadValueAt(index);
      if (name != added[next].Name) std::abort();
      if (WithoutBlanks(value) != WithoutBlanks(added[next].Value)) std::abort();
    }
    if (next != added.size()) std::abort();
  }

  // Writing the block and reading it again gives the same lines.
  TIdHeaderList again(QuoteHTTP);
  again.SetText(folded.Text());
  if (again.Lines() != folded.Lines()) std::abort();

  // Replacing, parameters and removal on a few names.
  for (std::size_t i = 0; i < headers.size() && i < 4; ++i) {
    const IdString& name = headers[i].Name;
    list.SetHeaderParam(name, u"charset", u"utf 8");
    list.SetHeaderValue(name, headers[i].Value + u", more");
    list.SetHeaderValue(name, IdString());
  }
  return 0;
}
