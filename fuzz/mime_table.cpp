// Served file names come from request targets, and tables may be loaded from lists of lines:
// a lookup must always answer, and a table saved and loaded again must stay the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "protocols/IdMimeTable.h"

using namespace quolen;

namespace {

TIdMimeTable& BuiltInTable() {
  static TIdMimeTable* table = [] {
    auto* t = new TIdMimeTable(false);
    t->SetLoadTypesFromOS(false);
    t->BuildCache();
    return t;
  }();
  return *table;
}

std::vector<IdString> Saved(const TIdMimeTable& table) {
  std::vector<IdString> lines;
  table.SaveToStrings(lines);
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const IdString text = FromUtf8(std::string_view(reinterpret_cast<const char*>(data), size));

  TIdMimeTable& builtIn = BuiltInTable();
  const IdString type = builtIn.GetFileMIMEType(text);
  if (type.empty()) std::abort();
  if (type != u"application/octet-stream" && builtIn.GetDefaultFileExt(type).empty()) std::abort();
  (void)builtIn.GetDefaultFileExt(text);

  std::vector<IdString> lines;
  IdString rest = text;
  while (!rest.empty()) lines.push_back(CutToken(rest, u"\n"));
  TIdMimeTable first(false);
  first.OnBuildCache = [](TIdMimeTable&) {};
  first.LoadFromStrings(lines);
  const std::vector<IdString> saved = Saved(first);
  TIdMimeTable second(false);
  second.OnBuildCache = [](TIdMimeTable&) {};
  second.LoadFromStrings(saved);
  if (Saved(second) != saved) std::abort();
  for (const IdString& line : saved) {
    const std::size_t at = line.find(u'=');
    if (at == IdString::npos || line[0] != u'.') std::abort();
    // An extension is found by a file name that ends with it, unless it holds a character
    // that ends the extension of a name.
    const IdString ext = line.substr(0, at);
    if (ext.find_first_of(u"./\\:", 1) != IdString::npos) continue;
    if (second.GetFileMIMEType(u"f" + ext) != line.substr(at + 1)) std::abort();
  }
  return 0;
}
