// A stand-in for the window's module in the program's tests: it says which file was loaded (its
// own path, from the loader) and what it was given, and ends at once, so no display is needed.
// Built without its entry as well, for a module that does not fit the program.
#include <dlfcn.h>

#include <cstdio>

#ifndef QUOLEN_FAKE_WITHOUT_ENTRY
extern "C" int QuolenRunWindow(int argc, char** argv) {
  Dl_info info{};
  dladdr(reinterpret_cast<void*>(&QuolenRunWindow), &info);
  std::printf("loaded %s argc %d argv0 %s\n", info.dli_fname != nullptr ? info.dli_fname : "?",
              argc, argc > 0 ? argv[0] : "-");
  return 42;
}
#else
extern "C" int QuolenSomethingElse() { return 0; }
#endif
