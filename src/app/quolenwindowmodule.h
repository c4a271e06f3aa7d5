// The window as a module: a shared object beside the program that carries the window's code and
// pulls in Qt. The program loads it only when the window is to be shown, so that the headless
// mode maps no GUI library and runs none of their initialisers. No Qt here.
#pragma once

#include <string>
#include <vector>

// The module's one entry, a plain C function: makes the application object from the program's
// arguments, shows the window, runs its event loop until it is closed, and returns the program's
// exit code. The component library the window drives is the program's own (the program exports
// its symbols and the module binds to them), so that one copy of the library and its state exists.
extern "C" int QuolenRunWindow(int argc, char** argv);

namespace quolen {

using TWindowEntry = int (*)(int argc, char** argv);
inline constexpr const char* WindowEntryName = "QuolenRunWindow";

// The exit code when the module cannot be loaded or has no entry: the shell's "cannot run",
// apart from the window's own 0 and the headless mode's 1 and 2.
inline constexpr int WindowModuleExitCode = 127;

// The module's file name, and the folder it is installed in relative to the program's folder
// ("../lib/x86_64-linux-gnu/quolentest" on Debian).
extern const char* const WindowModuleFile;
extern const char* const WindowModuleFolder;

// Where the module of the program file `programFile` (an absolute path with links resolved) may
// be, in the order they are tried: beside it (the build tree), then the installed place relative
// to it (WindowModuleFolder). Both follow from the program's own file alone, so nothing the
// caller sets (the working folder, LD_LIBRARY_PATH, argv[0]) chooses the code that is loaded.
std::vector<std::string> WindowModulePaths(const std::string& programFile);

// The window's module as the program runs it: finds the program's own file through
// /proc/self/exe, loads the first of its module paths that exists (else the last, for the
// message), and runs its entry with argc and argv. When it cannot, writes one line naming the
// path and the loader's reason to stderr, prefixed by `program`, and returns
// WindowModuleExitCode.
int RunWindowModule(const std::string& program, int argc, char** argv);

}  // namespace quolen
