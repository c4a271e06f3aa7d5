// A directory of stubs as the peer lays it out: DIR/mappings/**/*.json (one mapping, or
// {"mappings": [...]}, per file) and DIR/__files, which bodyFileName is relative to. Files are
// taken in a fixed order (their paths below mappings/ sorted byte for byte), and a body file is
// read so that no name or link leads out of __files.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "headless/quolenstub.h"
#include "protocols/IdGlobalProtocols.h"

namespace quolen {

// A stub directory that cannot be served: what() names the file, the mapping (its index in the
// file and its id, when it has one) and what is wrong.
class EStubLoad : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TStubFileSet {
  std::vector<TStubMappingPtr> Mappings;  // in load order: each newer than the one before
  std::string FilesDirectory;             // DIR/__files
};

// Raises EStubLoad. A directory without mappings/ has no stubs; one that is no directory is
// refused.
TStubFileSet LoadStubDirectory(const std::string& directory);

// Whether name, as text, names a file inside the files folder: not empty, relative, without a
// ".." part or a NUL byte. False with why.
bool IsConfinedStubFileName(const std::string& name, std::string& why);
// Whether root/name, links followed, stays inside root (a name that does not exist yet does);
// false with why.
bool StaysInsideStubFiles(const std::string& root, const std::string& name, std::string& why);

// Reads root/name whole, at most maxBytes, resolving every part of the name beneath root: a
// link that leads out of it (or a "..") fails with EXDEV rather than being followed.
TRegularFileRead ReadStubFile(const std::string& root, const std::string& name,
                              std::size_t maxBytes, std::string& bytes, int& error);

}  // namespace quolen
