// The program without its window, for terminals, scripts and CI: the same server component,
// settings and reply handler, driven by command-line arguments. Started without arguments the
// program is the window; everything here happens only when arguments are given.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "headless/quolenoptions.h"

namespace quolen {

// The exit code when TLS is asked for and OpenSSL's library cannot be loaded: the shell's
// "cannot run", as for a window module that cannot be loaded.
inline constexpr int HeadlessTLSLibraryExitCode = 127;

// Runs the program for the given arguments (after the program name) and gives its exit code:
// 0 after Ctrl-C or SIGTERM (or for --help, --version), 1 when the port cannot be bound, 2 for
// a bad argument (a TLS certificate or key that cannot be used included),
// HeadlessTLSLibraryExitCode when --tls-port is given and the TLS library cannot be loaded.
int RunHeadless(const std::string& program, const std::vector<std::string>& args,
                const THeadlessRules& rules);

}  // namespace quolen
