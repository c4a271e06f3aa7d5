#include "net/io/IdTLSLibrary.h"

#include <dlfcn.h>

#include "errors/IdResourceStrings.h"
#include "protocols/IdNumbers.h"

namespace quolen {

#define QUOLEN_TEXT(x) #x
#define QUOLEN_NUMBER_TEXT(x) QUOLEN_TEXT(x)
const char* const TLSLibraryFile = "libssl.so." QUOLEN_NUMBER_TEXT(OPENSSL_SHLIB_VERSION);
#undef QUOLEN_NUMBER_TEXT
#undef QUOLEN_TEXT

namespace {

[[noreturn]] void TossUnavailable(const std::string& file, const IdString& reason) {
  EIdTLSLibraryUnavailable::Toss(FormatInvariant(RSTLSLibraryUnavailable, FromUtf8(file), reason));
}

}  // namespace

TIdTLSLibrary LoadTLSLibrary(const std::string& file) {
  // Bound at once, so that a library that does not fit fails here rather than in a connection.
  // Kept to the process's end: connection threads may still be in it while the process exits.
  void* library = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (library == nullptr) {
    const char* why = dlerror();
    std::string reason = why != nullptr ? why : "not loaded";
    // The loader's reason mostly starts with the name, which the message gives already.
    if (reason.rfind(file + ": ", 0) == 0) reason.erase(0, file.size() + 2);
    TossUnavailable(file, FromUtf8(reason));
  }
  TIdTLSLibrary table;
  // A handle's look-up also searches the libraries it needs: libcrypto's functions are found.
#define QUOLEN_TLS_RESOLVE(name)                                              \
  table.name = reinterpret_cast<decltype(table.name)>(dlsym(library, #name)); \
  if (table.name == nullptr)                                                  \
    TossUnavailable(file, FormatInvariant(RSTLSLibraryNoFunction, IdString(u"" #name)));
  QUOLEN_TLS_FUNCTIONS(QUOLEN_TLS_RESOLVE)
#undef QUOLEN_TLS_RESOLVE
  return table;
}

const TIdTLSLibrary& GTLSLibrary() {
  // A static whose initialisation raises is initialised again by the next call.
  static const TIdTLSLibrary table = LoadTLSLibrary(TLSLibraryFile);
  return table;
}

}  // namespace quolen
