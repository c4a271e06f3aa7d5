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

#include "errors/IdExceptionCore.h"
#include "headless/quolenfaults.h"

namespace quolen {

// The window's rules that the headless mode applies, so that its defaults are byte for byte the
// window's reply. They belong to the window; the program hands them over.
struct THeadlessRules {
  IdString InitialText;  // the reply text of a freshly started window, its line break as CR LF
  std::function<IdString(const IdString&)> LineBreaks;    // the text box's line breaks
  std::function<IdString(const IdString&)> ErrorBoxText;  // a message as the error box shows it
};

struct THeadlessOptions {
  std::uint16_t Port = 8080;
  bool TextGiven = false;
  IdString Text;         // --text, line breaks as CR LF
  std::string TextFile;  // --text-file
  int Status = 200;
  std::vector<IdString> Headers;  // --header, "Name: value"
  int DelayMs = 0;
  bool Quiet = false;
  int ReadTimeoutMs = -1;          // --read-timeout (seconds); -1: none, as the window
  int MaxConnections = 0;          // --max-connections; 0: no limit
  std::int64_t MaxBody = -1;       // --max-body; -1: no limit
  int Backlog = 511;               // --backlog; the window keeps the described 15
  int BodyWaitMs = 0;              // --body-wait; 0: off (the window waits 1 ms)
  std::string Journal;             // --journal FILE, "-" for standard output; empty: none
  std::int64_t JournalBodyLimit = 65536;  // --journal-body-limit
  bool Echo = false;               // --echo
  std::vector<TFault> Faults;      // --fault, one chosen per request
  double FaultRate = 1.0;          // --fault-rate
  std::optional<std::uint64_t> Seed;  // --seed; none: a random seed, told on stderr
  bool AllowControl = false;       // --allow-control
  int TLSPort = -1;                // --tls-port; -1: no TLS
  std::string TLSCertFile;         // --tls-cert (PEM)
  std::string TLSKeyFile;          // --tls-key (PEM)
  bool TLSSelfSigned = false;      // --tls-self-signed
  std::string TLSCertOut;          // --tls-cert-out: where the self-signed certificate goes
};

enum class THeadlessCommand { Run, Help, Version };

struct THeadlessArguments {
  THeadlessCommand Command = THeadlessCommand::Run;
  THeadlessOptions Options;
};

// A command line that cannot be carried out; what() says what is wrong.
class EHeadlessUsage : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads the arguments after the program name; --text gets the rules' line breaks. Raises
// EHeadlessUsage.
THeadlessArguments ParseHeadlessArguments(const std::vector<std::string>& args,
                                          const THeadlessRules& rules);

std::string HeadlessUsage(const std::string& program);
std::string HeadlessVersion();

// Runs the program for the given arguments (after the program name) and gives its exit code:
// 0 after Ctrl-C or SIGTERM (or for --help, --version), 1 when the port cannot be bound, 2 for
// a bad argument (a TLS certificate or key that cannot be used included).
int RunHeadless(const std::string& program, const std::vector<std::string>& args,
                const THeadlessRules& rules);

}  // namespace quolen
