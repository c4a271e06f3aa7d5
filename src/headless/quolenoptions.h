// The headless mode's command line. Its options are one table, which the parser walks, --help is
// written from, and the tests hold the manual page and the README against, so that a new option
// is one row and none of them can leave it out.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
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
  bool KeepAlive = false;          // --keep-alive; off: closed after every reply, as the window
  int KeepAliveTimeoutMs = 5000;   // --keep-alive-timeout (seconds)
  int MaxRequests = 0;             // --max-requests per connection; 0: no limit
  bool KeepAliveTimeoutGiven = false;  // --keep-alive-timeout was given (an h2 idle time-out)
  bool HTTP2 = false;              // --http2: h2 by ALPN, h2c by prior knowledge and upgrade
  std::uint32_t H2MaxStreams = 100;  // --h2-max-streams: SETTINGS_MAX_CONCURRENT_STREAMS
  std::string Journal;             // --journal FILE, "-" for standard output; empty: none
  std::int64_t JournalBodyLimit = 65536;  // --journal-body-limit
  bool Echo = false;               // --echo
  std::vector<TFault> Faults;      // --fault, one chosen per request
  double FaultRate = 1.0;          // --fault-rate
  std::optional<std::uint64_t> Seed;  // --seed; none: a random seed, told on stderr
  bool AllowControl = false;       // --allow-control
  std::string Stubs;               // --stubs DIR: the stub mappings' directory; empty: none
  bool Admin = false;              // --admin: the admin API under /__admin
  bool AdminRemote = false;        // --admin-remote: ... for peers outside loopback too
  std::int64_t MaxJournalEntries = 100000;  // --max-journal-entries: the admin's journal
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

// Where an option is told in --help: in the list (without a title, under "HTTPS:", under
// "Testing clients ..."), or, for what the program does in place of serving, on the usage's
// last line only.
enum class THeadlessSection { General, HTTPS, Testing, Command };

// What the readers fill while the arguments are walked (defined with the parser).
struct THeadlessParse;

// One option of the command line.
struct THeadlessOption {
  const char* Long = nullptr;   // "--port"
  const char* Short = nullptr;  // "-q"; nullptr: none
  // The value's name ("N", "FILE"), in the usage and the manual page; nullptr: the option takes
  // no value.
  const char* Value = nullptr;
  const char* HelpValue = nullptr;  // the value's name in the list's narrow column; nullptr: Value
  // Its part of the usage when that is not "[--name VALUE]": options that go together or
  // exclude each other share brackets. A leading line break starts a line of the usage.
  const char* Synopsis = nullptr;
  THeadlessSection Section = THeadlessSection::General;
  bool Repeats = false;        // may be given more than once ("..." in the usage)
  const char* Help = nullptr;  // its lines in the list, wrapped as shown, '\n' between them
  // Refuses the option before its value is taken, where it cannot stand (given twice), so that
  // the message says so rather than that a value is missing; nullptr: no such check.
  void (*Check)(const THeadlessParse& parse) = nullptr;
  // Reads the option (as it was typed) and its value (empty for one that takes none) into the
  // options; raises EHeadlessUsage.
  void (*Read)(THeadlessParse& parse, const std::string& option,
               const std::string& value) = nullptr;
};

// Every option, in the order of the usage.
std::span<const THeadlessOption> HeadlessOptionTable();

// Reads the arguments after the program name by the table; --text gets the rules' line breaks.
// Raises EHeadlessUsage.
THeadlessArguments ParseHeadlessArguments(const std::vector<std::string>& args,
                                          const THeadlessRules& rules);

std::string HeadlessUsage(const std::string& program);
std::string HeadlessVersion();

}  // namespace quolen
