/*
 * Turns the headless server's command line into options and writes the usage and version texts,
 * mostly from one table. GOptions holds a row per option with its spelling, its help and its
 * callbacks. ParseHeadlessArguments finds the row, runs its Check against what was read so far,
 * gets the value and hands it to Read, which writes into a THeadlessParse. Rules that join several
 * options are checked after the walk, so the order of the arguments does not matter to them. A bad
 * argument leaves as an EHeadlessUsage with the text for the user. HeadlessUsage goes through the
 * same rows, so a new row is parsed and documented together.
 */
#include "headless/quolenoptions.h"

#include <charconv>
#include <string_view>

#include "protocols/IdText.h"

#ifndef QUOLEN_VERSION
// A build that sets this must give a quoted string, because HeadlessVersion appends it to a
// std::string.
#define QUOLEN_VERSION "0"
#endif

namespace quolen {

// The working state of one ParseHeadlessArguments call. Read callbacks write to it and Check
// callbacks see it as const. It goes away when an exception leaves the call, so half-read options
// do not reach the caller.
struct THeadlessParse {
  explicit THeadlessParse(const THeadlessRules& rules) : Rules(rules) {}
  // A reference, so the caller's rules must outlive the parse. The --text row uses them for its
  // line breaks.
  const THeadlessRules& Rules;
  THeadlessArguments Result;
  // What the checks after the walk look at: an option's presence rather than its value.
  bool Headless = false;
  bool Help = false;
  bool Version = false;
  // Needed because "--fault-rate 1" stores the same number as the default its help tells, so the
  // value alone cannot show that the option was given. The flags below serve the same purpose.
  bool RateGiven = false;
  bool BodyLimitGiven = false;
  bool MaxEntriesGiven = false;
  bool KeepAliveTimeoutGiven = false;
  bool MaxStreamsGiven = false;
};

namespace {

// A whole decimal number within [low, high], or EHeadlessUsage naming the option.
long long ParseNumber(const std::string& option, const std::string& text, long long low,
                      long long high) {
  long long value = 0;
  const char* end = text.data() + text.size();
  // from_chars skips no blanks, takes no plus sign and ignores the locale. "80x" stops before the
  // x, so stop differs from end. A number too large for long long sets error and leaves value at
  // 0, which could lie inside the range, so error has to be tested as well.
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end || value < low || value > high)
    throw EHeadlessUsage(option + " wants a whole number from " + std::to_string(low) + " to " +
                         std::to_string(high) + ", not '" + text + "'");
  return value;
}

// A share from 0 to 1 in decimal notation ("0.25", "1", ".5").
double ParseShare(const std::string& option, const std::string& text) {
  // Starts outside the accepted range, so a text that yields no number cannot pass as a share of
  // 0.
  double value = -1;
  const char* end = text.data() + text.size();
  // Keeps out words that from_chars would accept: "nan" would pass both range tests below, since
  // its comparisons are false. It also bars a minus sign and an exponent, so "-0" and "1e-1" are
  // refused.
  const bool digitsOnly = text.find_first_not_of("0123456789.") == std::string::npos;
  // The character test alone lets "." and "0.2.5" through. The first has no digit and sets error;
  // the second stops at its second point, short of end.
  const auto [stop, error] = std::from_chars(text.data(), end, value, std::chars_format::fixed);
  if (text.empty() || !digitsOnly || error != std::errc() || stop != end || value < 0 ||
      value > 1)
    throw EHeadlessUsage(option + " wants a share from 0 to 1 such as 0.25, not '" + text + "'");
  return value;
}

// Apart from ParseNumber because a seed uses the whole unsigned 64-bit range, while long long ends
// at 9223372036854775807. A number above 18446744073709551615 is refused through error rather than
// wrapped round.
std::uint64_t ParseSeed(const std::string& option, const std::string& text) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || text[0] == '-' || error != std::errc() || stop != end)
    throw EHeadlessUsage(option + " wants a whole number from 0 to 18446744073709551615, not '" +
                         text + "'");
  return value;
}

// The characters HTTP allows in a header name. The ranges are spelled out instead of calling
// isalnum, so the locale has no say and bytes above 0x7F are refused.
bool IsTokenChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// "Name: value" with a token as the name and printable ASCII (and tabs) as the value, so that a
// header given here cannot end the header block or add lines of its own.
IdString ParseHeader(const std::string& text) {
  // The first colon divides the text, so "X-Time: 10:30" gives the name "X-Time" and keeps "10:30"
  // whole. Without a colon the whole text becomes the name, and nameOk starts as false.
  const std::size_t colon = text.find(':');
  const std::string name = text.substr(0, colon);
  bool nameOk = colon != std::string::npos && !name.empty();
  for (const char c : name) nameOk = nameOk && IsTokenChar(c);
  // Must come before colon + 1 is used: with no colon that sum would wrap to 0 and the name would
  // be read as the value.
  if (!nameOk)
    throw EHeadlessUsage("--header wants 'Name: value' with a name of letters, digits and " +
                         std::string("!#$%&'*+-.^_`|~, not '") + text + "'");
  // Blanks after the colon are dropped and one is put back at the end, so "A:b" and "A:   b" both
  // become "A: b". Blanks at the end of the value stay, and an empty value is accepted.
  std::size_t start = colon + 1;
  while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) ++start;
  const std::string value = text.substr(start);
  for (const char c : value) {
    // The cast gives bytes from 0x80 up their own number even where char is signed. CR and LF fall
    // below 0x20, which is what keeps the header on one line; DEL is 0x7F and is refused too.
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte >= 0x7F)
      throw EHeadlessUsage("--header values are printable ASCII; '" + name +
                           "' has a control or non-ASCII character");
  }
  // Name and value are plain ASCII by now, so the decoding has no malformed UTF-8 to deal with.
  return FromUtf8(name + ": " + value);
}

// A file name, which an empty value is not.
std::string FileName(const std::string& option, const std::string& text) {
  // Refusing an empty name also lets the later checks read an empty TextFile, Stubs or TLS file
  // name as "not given".
  if (text.empty()) throw EHeadlessUsage(option + " wants a file name");
  return text;
}

// Shared by the --text and --text-file rows. It runs before the Read of the option at hand, so it
// looks at earlier ones: in "--text a --text-file f" the second option is refused, and so is a
// second --text.
void CheckTextOnce(const THeadlessParse& p) {
  if (!p.Result.Options.TextFile.empty() || p.Result.Options.TextGiven)
    throw EHeadlessUsage("give the reply text once, with --text or --text-file");
}

// The TLS options make sense only together: a port and one source of a certificate.
void CheckTLSOptions(const THeadlessOptions& o) {
  // True when either file is named. Once the next check has passed, it means that both are.
  const bool files = !o.TLSCertFile.empty() || !o.TLSKeyFile.empty();
  if (files && (o.TLSCertFile.empty() || o.TLSKeyFile.empty()))
    throw EHeadlessUsage("--tls-cert and --tls-key go together");
  if (files && o.TLSSelfSigned)
    throw EHeadlessUsage("give --tls-cert and --tls-key, or --tls-self-signed, not both");
  if (!o.TLSCertOut.empty() && !o.TLSSelfSigned)
    throw EHeadlessUsage("--tls-cert-out writes the certificate of --tls-self-signed");
  // A negative port stands for "no --tls-port". Port 0 counts as given, so it needs a certificate
  // like any other.
  if (o.TLSPort < 0 && (files || o.TLSSelfSigned))
    throw EHeadlessUsage("a TLS certificate needs --tls-port");
  if (o.TLSPort >= 0 && !files && !o.TLSSelfSigned)
    throw EHeadlessUsage(
        "--tls-port wants a certificate: --tls-cert FILE --tls-key FILE, or --tls-self-signed");
  // Port 0 is left out because it asks for a free port: "--port 0 --tls-port 0" passes, while
  // "--port 8443 --tls-port 8443" does not.
  if (o.TLSPort > 0 && o.TLSPort == o.Port)
    throw EHeadlessUsage("--tls-port must differ from --port");
}

using TArg = const std::string&;
using enum THeadlessSection;

// The order is the usage's; the list in --help takes the sections in their own order.
constexpr THeadlessOption GOptions[] = {
    {.Long = "--headless",
     .Synopsis = "--headless",
     .Help = "serve without a window on the IPv4 and IPv6 any-address",
     .Read = [](THeadlessParse& p, TArg, TArg) { p.Headless = true; }},
    {.Long = "--port",
     .Value = "N",
     .Help = "port to listen on (default 8080; 0 picks a free one)",
     .Read =
         [](THeadlessParse& p, TArg option, TArg value) {
           // The range is what makes the cast to 16 bits lossless; a wider one would wrap, 65536
           // becoming 0.
           p.Result.Options.Port = static_cast<std::uint16_t>(ParseNumber(option, value, 0, 65535));
         }},
    {.Long = "--text",
     .Value = "TEXT",
     .Synopsis = "[--text TEXT |",
     .Help = "reply text (default: the window's initial text)",
     .Check = CheckTextOnce,
     .Read =
         [](THeadlessParse& p, TArg, TArg value) {
           // The bytes are decoded first, as LineBreaks works on the decoded text and not on
           // UTF-8.
           p.Result.Options.Text = p.Rules.LineBreaks(FromUtf8(value));
           // Set apart from the text because --text '' is a valid choice of an empty reply, which
           // Text alone could not tell from no option.
           p.Result.Options.TextGiven = true;
         }},
    {.Long = "--text-file",
     .Value = "FILE",
     .Synopsis = "--text-file FILE]",
     .Help = "reply text from a UTF-8 file, read again when it changes\n"
             "(a regular file of at most 8 MiB)",
     .Check = CheckTextOnce,
     .Read =
         [](THeadlessParse& p, TArg option, TArg value) {
           p.Result.Options.TextFile = FileName(option, value);
         }},
    {.Long = "--status",
     .Value = "CODE",
     .Help = "status of replies to GET, HEAD and POST (default 200); with\n"
             "1xx, 204 and 304 they have no body and no length",
     .Read =
         [](THeadlessParse& p, TArg option, TArg value) {
           // Takes any three-digit code, whether or not it is a registered one.
           p.Result.Options.Status = static_cast<int>(ParseNumber(option, value, 100, 999));
         }},
    {.Long = "--header",
     .Value = "'Name: value'",
     .HelpValue = "'N: v'",
     .Repeats = true,
     .Help = "add a header line to those replies (repeatable); one naming\n"
             "Content-Type, Content-Length or Connection replaces the\n"
             "reply's own",
     .Read =
         [](THeadlessParse& p, TArg, TArg value) {
           // Appended, so repeated headers keep their order from the command line, and two of the
           // same name are both kept.
           p.Result.Options.Headers.push_back(ParseHeader(value));
         }},
    {.Long = "--delay",
     .Value = "MS",
     .Help = "wait MS milliseconds before answering them",
     .Read =
         [](THeadlessParse& p, TArg option, TArg value) {
           p.Result.Options.DelayMs = static_cast<int>(ParseNumber(option, value, 0, 3600000));
         }},
    {.Long = "--quiet",
     .Short = "-q",
     .Help = "no listening line and no line per request on stdout;\n"
             "stderr still tells errors, dropped lines and the seed",
     .Read = [](THeadlessParse& p, TArg, TArg) { p.Result.Options.Quiet = true; }},
    {.Long = "--read-timeout",
     .Value = "SECONDS",
     .HelpValue = "S",
     .Help = "drop a connection silent for S seconds while a request is\n"
             "read, or whose request head is not whole S seconds after\n"
             "its first byte (logged on stderr); a TLS handshake gets S\n"
             "seconds too (10 without it); default: wait without limit",
     .Read =
         [](THeadlessParse& p, TArg option, TArg value) {
           // Seconds become milliseconds here. The upper bound of 86400, one day, gives 86400000,
           // which still fits a 32-bit int; raising it past 2147483 would overflow.
           p.Result.Options.ReadTimeoutMs =
               static_cast<int>(ParseNumber(option, value, 1, 86400)) * 1000;
         }},
    {.Long = "--max-connections",
     .Value = "N",
     .Help = "close connections beyond N at once; default: no limit",
     .Read =
         [](THeadlessParse& p, TArg option, TArg value) {
           p.Result.Options.MaxConnections =
               static_cast<int>(ParseNumber(option, value, 1, 1000000));
         }},
    {.Long = "--max-body",
     .Value = "BYTES",
     .Help = "answer 413 to a body larger than BYTES, then read and drop\n"
             "the rest while it comes (at most 1 GiB, 30 s), so that a\n"
             "client sending all first gets it; default: no limit",
     .Read =
         [](THeadlessParse& p, TArg option, TArg value) {
           // The 1 is made 64 bits wide before the shift, since shifting a 32-bit int by 50 is
           // undefined. The bound is 1125899906842624.
           p.Result.Options.MaxBody = ParseNumber(option, value, 0, std::int64_t{1} << 50);
         }},
    {.Long = "--backlog",
     .Value = "N",
     .Help = "listen queue of each binding (default 511; the window: 15)",
     .Read =
         [](THeadlessParse& p, TArg option, TArg value) {
           p.Result.Options.Backlog = static_cast<int>(ParseNumber(option, value, 1, 65535));
         }},
    {.Long = "--body-wait",
     .Value = "MS",
     .Help = "after a request with neither Content-Length nor chunks,\n"
             "wait MS ms for body bytes and answer 411 if any come (a\n"
             "pipelined request counts); the window waits 1 ms. Default 0:\n"
             "no wait, such a request has no body and the next is served",
     .Read =
         [](THeadlessParse& p, TArg option, TArg value) {
           p.Result.Options.BodyWaitMs = static_cast<int>(ParseNumber(option, value, 0, 60000));
         }},
    {.Long = "--keep-alive",
     .Help = "keep connections for more requests as RFC 9112 says: 1.1\n"
             "unless a request or reply says close, 1.0 only when asked;\n"
             "pipelined requests are answered in order. Default: closed\n"
             "after every reply, as the window does",
     .Read = [](THeadlessParse& p, TArg, TArg) { p.Result.Options.KeepAlive = true; }},
    {.Long = "--keep-alive-timeout",
     .Value = "SECONDS",
     .HelpValue = "S",
     .Help = "close a kept connection idle for S seconds between\n"
             "requests, quietly (default 5); with --http2 also an HTTP/2\n"
             "connection without an open stream (GOAWAY), which stays\n"
             "without it",
     .Read =
         [](THeadlessParse& p, TArg option, TArg value) {
           p.Result.Options.KeepAliveTimeoutMs =
               static_cast<int>(ParseNumber(option, value, 1, 86400)) * 1000;
           // Told twice: this flag is for the check after the walk, the one in Options travels to
           // the caller. The help says why the caller needs it: an idle HTTP/2 connection is
           // closed only when the option was given.
           p.KeepAliveTimeoutGiven = true;
           p.Result.Options.KeepAliveTimeoutGiven = true;
         }},
    {.Long = "--max-requests",
     .Value = "N",
     .Help = "serve at most N requests per kept connection: the Nth reply\n"
             "says Connection: close; default: no limit",
     .Read =
         [](THeadlessParse& p, TArg option, TArg value) {
           p.Result.Options.MaxRequests =
               static_cast<int>(ParseNumber(option, value, 1, 1000000000));
         }},
    {.Long = "--http2",
     .Help = "speak HTTP/2 too: ALPN h2 before http/1.1 on --tls-port, and\n"
             "on the plain port by prior knowledge (the client preface)\n"
             "or by Upgrade: h2c; default: HTTP/1.x only",
     .Read = [](THeadlessParse& p, TArg, TArg) { p.Result.Options.HTTP2 = true; }},
    {.Long = "--h2-max-streams",
     .Value = "N",
     .Help = "streams an HTTP/2 client may open at once (its\n"
             "SETTINGS_MAX_CONCURRENT_STREAMS; default 100)",
     .Read =
         [](THeadlessParse& p, TArg option, TArg value) {
           // The bound is 2^31 - 1, so the cast to an unsigned 32-bit number loses nothing.
           p.Result.Options.H2MaxStreams =
               static_cast<std::uint32_t>(ParseNumber(option, value, 1, 2147483647));
           p.MaxStreamsGiven = true;
         }},
    {.Long = "--journal",
     .Value = "FILE",
     .Section = Testing,
     .Help = "one JSON line per request (method, target, headers, body,\n"
             "status, reply bytes, fault, ...) to FILE, emptied first,\n"
             "mode 0600; a FIFO waits for its reader; - writes them to\n"
             "stdout in place of the log lines",
     .Check =
         [](const THeadlessParse& p) {
           // An empty name can stand for "not yet given" because Read below refuses an empty
           // value.
           if (!p.Result.Options.Journal.empty()) throw EHeadlessUsage("give --journal once");
         },
     .Read =
         [](THeadlessParse& p, TArg, TArg value) {
           if (value.empty())
             throw EHeadlessUsage("--journal wants a file name, or - for standard output");
           // The lone "-" is stored as it is, so whoever opens the journal has to tell it from a
           // file name.
           p.Result.Options.Journal = value;
         }},
    {.Long = "--journal-body-limit",
     .Value = "BYTES",
     .Section = Testing,
     .Help = "body bytes kept per request, in the journal and by the\n"
             "admin API (default 65536)",
     .Read =
         [](THeadlessParse& p, TArg option, TArg value) {
           p.Result.Options.JournalBodyLimit = ParseNumber(option, value, 0, std::int64_t{1} << 30);
           p.BodyLimitGiven = true;
         }},
    {.Long = "--echo",
     .Section = Testing,
     .Help = "reply to every method with the request as JSON",
     .Read = [](THeadlessParse& p, TArg, TArg) { p.Result.Options.Echo = true; }},
    {.Long = "--fault",
     .Value = "KIND[:ARG]",
     .Section = Testing,
     .Repeats = true,
     .Help = "misbehave on purpose (repeatable; one is chosen per request):\n"
             "reset, close, hang, garbage[:N] (default 64), truncate:N,\n"
             "malformed-chunk, slow:BYTES_PER_S, delay:MIN-MAX (ms); on\n"
             "HTTP/2 streams rst-stream[:CODE], goaway[:CODE], stall,\n"
             "no-window; and with --keep-alive or --http2, one per\n"
             "connection: close-after:N (replies), idle-close:MS,\n"
             "idle-reset:MS",
     .Read =
         [](THeadlessParse& p, TArg, TArg value) {
           std::string why;
           // ParseFault explains a refusal in why, which is put after the option's name to make
           // the message.
           const std::optional<TFault> fault = ParseFault(value, why);
           if (!fault) throw EHeadlessUsage("--fault " + why);
           // Each --fault adds to the list. Whether a fault suits the connection options is
           // checked after the walk, as --keep-alive or --http2 may still follow.
           p.Result.Options.Faults.push_back(*fault);
         }},
    {.Long = "--fault-rate",
     .Value = "P",
     .Section = Testing,
     .Help = "share of requests that get a fault, 0 to 1 (default 1)",
     .Read =
         [](THeadlessParse& p, TArg option, TArg value) {
           p.Result.Options.FaultRate = ParseShare(option, value);
           p.RateGiven = true;
         }},
    {.Long = "--seed",
     .Value = "N",
     .Section = Testing,
     .Help = "seed of the fault choices and the stubs' random delays; the\n"
             "same seed and order of requests repeat them (default:\n"
             "drawn, told on stderr)",
     .Read =
         [](THeadlessParse& p, TArg option, TArg value) {
           p.Result.Options.Seed = ParseSeed(option, value);
         }},
    {.Long = "--allow-control",
     .Section = Testing,
     .Help = "let a request choose with the headers Quolen-Status,\n"
             "Quolen-Delay and Quolen-Fault (same syntax); bad values\n"
             "get 400 with one line saying what is wrong",
     .Read = [](THeadlessParse& p, TArg, TArg) { p.Result.Options.AllowControl = true; }},
    {.Long = "--stubs",
     .Value = "DIR",
     .Section = Testing,
     .Help = "answer by the stub mappings in DIR/mappings/*.json (bodies\n"
             "from DIR/__files): a request no stub matches gets 404 with\n"
             "the closest stub, or the reply text when one is given",
     .Check =
         [](const THeadlessParse& p) {
           // Works as for --journal: FileName refuses an empty directory name, so an empty Stubs
           // means that none was given.
           if (!p.Result.Options.Stubs.empty()) throw EHeadlessUsage("give --stubs once");
         },
     .Read =
         [](THeadlessParse& p, TArg option, TArg value) {
           p.Result.Options.Stubs = FileName(option, value);
         }},
    {.Long = "--admin",
     .Section = Testing,
     .Help = "serve the admin API under /__admin (stubs added, replaced and\n"
             "removed, the requests journaled in memory, scenarios, reset,\n"
             "shutdown), to loopback clients only; also on --tls-port",
     .Read = [](THeadlessParse& p, TArg, TArg) { p.Result.Options.Admin = true; }},
    {.Long = "--admin-remote",
     .Section = Testing,
     .Help = "answer admin requests from other hosts too (the server\n"
             "listens on every interface)",
     .Read = [](THeadlessParse& p, TArg, TArg) { p.Result.Options.AdminRemote = true; }},
    {.Long = "--max-journal-entries",
     .Value = "N",
     .Section = Testing,
     .Help = "requests the admin API keeps, the oldest dropped first\n"
             "(default 100000; bodies cut to --journal-body-limit)",
     .Read =
         [](THeadlessParse& p, TArg option, TArg value) {
           p.Result.Options.MaxJournalEntries = ParseNumber(option, value, 0, 100000000);
           p.MaxEntriesGiven = true;
         }},
    {.Long = "--tls-port",
     .Value = "N",
     .Synopsis = "\n[--tls-port N",
     .Section = HTTPS,
     .Help = "also serve HTTPS on port N (TLS 1.2 and 1.3), beside --port",
     .Read =
         [](THeadlessParse& p, TArg option, TArg value) {
           // Kept as an int rather than 16 bits, since CheckTLSOptions reads a negative port as no
           // HTTPS.
           p.Result.Options.TLSPort = static_cast<int>(ParseNumber(option, value, 0, 65535));
         }},
    {.Long = "--tls-cert",
     .Value = "FILE",
     .Synopsis = "(--tls-cert FILE",
     .Section = HTTPS,
     .Help = "the certificate (PEM, chain after it) for --tls-port",
     .Read =
         [](THeadlessParse& p, TArg option, TArg value) {
           p.Result.Options.TLSCertFile = FileName(option, value);
         }},
    {.Long = "--tls-key",
     .Value = "FILE",
     .Synopsis = "--tls-key FILE |",
     .Section = HTTPS,
     .Help = "its private key (PEM, not encrypted); both regular files\n"
             "of at most 1 MiB",
     .Read =
         [](THeadlessParse& p, TArg option, TArg value) {
           p.Result.Options.TLSKeyFile = FileName(option, value);
         }},
    {.Long = "--tls-self-signed",
     .Synopsis = "\n--tls-self-signed",
     .Section = HTTPS,
     .Help = "make a key and a certificate for localhost, 127.0.0.1 and ::1\n"
             "at start (ECDSA P-256, valid for 7 days)",
     .Read = [](THeadlessParse& p, TArg, TArg) { p.Result.Options.TLSSelfSigned = true; }},
    {.Long = "--tls-cert-out",
     .Value = "FILE",
     .Synopsis = "[--tls-cert-out FILE])]",
     .Section = HTTPS,
     .Help = "write that certificate to FILE, for clients to trust",
     .Read =
         [](THeadlessParse& p, TArg option, TArg value) {
           p.Result.Options.TLSCertOut = FileName(option, value);
         }},
    {.Long = "--help",
     .Short = "-h",
     .Section = Command,
     .Read = [](THeadlessParse& p, TArg, TArg) { p.Help = true; }},
    {.Long = "--version",
     .Section = Command,
     .Read = [](THeadlessParse& p, TArg, TArg) { p.Version = true; }},
};

// Matches the whole name, long or short, so "--head" does not stand for --headless. The caller
// must have cut off "=value" before. The pointer leads into the constant table and stays valid;
// null means an unknown option.
const THeadlessOption* FindOption(const std::string& name) {
  for (const THeadlessOption& row : GOptions)
    if (name == row.Long || (row.Short && name == row.Short)) return &row;
  return nullptr;
}

}  // namespace

// A view of the table itself, without a copy; it stays valid for the life of the program.
std::span<const THeadlessOption> HeadlessOptionTable() { return GOptions; }

// Reads args from the first entry, so the program's own name must not be among them. Options that
// have no Check may be repeated: those with a single value keep the last, so "--port 1 --port 2"
// gives 2, while headers and faults pile up.
THeadlessArguments ParseHeadlessArguments(const std::vector<std::string>& args,
                                          const THeadlessRules& rules) {
  THeadlessParse parse{rules};
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string option = args[i];
    std::string value;
    bool inlineValue = false;
    // Only long options are split. "-q=1" is looked up whole and refused as unknown.
    if (option.rfind("--", 0) == 0) {
      // The first equals sign divides, so "--header=X: a=b" gives the value "X: a=b".
      const std::size_t equals = option.find('=');
      if (equals != std::string::npos) {
        value = option.substr(equals + 1);
        option.resize(equals);
        // Recorded apart from value because "--text=" gives an empty value on purpose and must not
        // take the next argument as its text.
        inlineValue = true;
      }
    }
    const THeadlessOption* row = FindOption(option);
    if (!row) throw EHeadlessUsage("unknown argument '" + args[i] + "'");
    // Runs before the value is looked for, so a second --journal at the end of the line is told
    // "once" rather than that it wants a value.
    if (row->Check) row->Check(parse);
    if (!row->Value) {
      // Also refuses "--quiet=", where the value is empty but was given.
      if (inlineValue) throw EHeadlessUsage(option + " takes no value");
    } else if (!inlineValue) {
      if (i + 1 >= args.size()) throw EHeadlessUsage(option + " wants a value");
      // Takes the next argument as it stands, even one that starts with dashes: "--text --quiet"
      // makes the text "--quiet". Moving i on keeps the loop from reading the value as an option.
      value = args[++i];
    }
    row->Read(parse, option, value);
  }
  THeadlessArguments& result = parse.Result;
  CheckTLSOptions(result.Options);
  const THeadlessOptions& o = result.Options;
  if (parse.RateGiven && o.Faults.empty()) throw EHeadlessUsage("--fault-rate needs --fault");
  // One of the four is enough. By their help texts --allow-control lets a request ask for a fault
  // and --admin adds stubs at run time, so a seed has a use without --fault or --stubs.
  if (o.Seed && o.Faults.empty() && !o.AllowControl && o.Stubs.empty() && !o.Admin)
    throw EHeadlessUsage("--seed needs --fault or --allow-control (or --stubs, --admin)");
  if (parse.BodyLimitGiven && o.Journal.empty() && !o.Admin)
    throw EHeadlessUsage("--journal-body-limit needs --journal or --admin");
  if (o.AdminRemote && !o.Admin) throw EHeadlessUsage("--admin-remote needs --admin");
  if (parse.MaxEntriesGiven && !o.Admin)
    throw EHeadlessUsage("--max-journal-entries needs --admin");
  if (!o.KeepAlive) {
    // An HTTP/2 connection is kept by nature: its idle time and faults need no --keep-alive.
    if (parse.KeepAliveTimeoutGiven && !o.HTTP2)
      throw EHeadlessUsage("--keep-alive-timeout needs --keep-alive or --http2");
    // The smallest number the option accepts is 1, so a positive value shows that it was given and
    // no flag is needed.
    if (o.MaxRequests > 0) throw EHeadlessUsage("--max-requests needs --keep-alive");
    // A single connection fault among several is enough to refuse the line, and FaultText names
    // that one in the message.
    for (const TFault& fault : o.Faults)
      if (IsConnectionFault(fault.Kind) && !o.HTTP2)
        throw EHeadlessUsage("--fault " + FaultText(fault) + " needs --keep-alive or --http2");
  }
  // Stands outside the block above because --keep-alive does not bring HTTP/2 streams with it.
  if (parse.MaxStreamsGiven && !o.HTTP2) throw EHeadlessUsage("--h2-max-streams needs --http2");
  // Decided last, so "--help" beside an unknown or conflicting option still throws. Help wins over
  // version, and neither needs --headless.
  if (parse.Help) {
    result.Command = THeadlessCommand::Help;
  } else if (parse.Version) {
    result.Command = THeadlessCommand::Version;
  } else if (!parse.Headless) {
    throw EHeadlessUsage("the server runs without its window only with --headless");
  }
  // result refers to a member of parse, so the caller gets a copy.
  return result;
}

namespace {

// The usage's lines are filled to 80 columns as for the installed name, so that they break at the
// same places whatever path the program was started by; the lines after the first are indented.
constexpr std::size_t kUsageWidth = 80;
constexpr std::size_t kUsageIndent = 11;
// The list's text column; a longer name and value keep two blanks before their text.
constexpr std::size_t kHelpColumn = 21;

// A row's own Synopsis is taken word for word and may hold unbalanced brackets: the "[" before
// --tls-port is closed by the "])]" after --tls-cert-out. The rows of such a group must therefore
// stay together and in order. A line break in front asks HeadlessUsage for a new line.
std::string SynopsisItem(const THeadlessOption& row) {
  if (row.Synopsis) return row.Synopsis;
  std::string item = std::string("[") + row.Long;
  if (row.Value) item.append(" ").append(row.Value);
  item += "]";
  if (row.Repeats) item += "...";
  return item;
}

// Pads the name and value to the text column: "  --port N" has 10 characters and gets 11 blanks. "
// --keep-alive-timeout S" has 24, past the column, so its first line of text begins after 26.
std::string HelpLines(const THeadlessOption& row) {
  std::string line = std::string("  ") + row.Long;
  if (row.Value) line.append(" ").append(row.HelpValue ? row.HelpValue : row.Value);
  line.append(line.size() < kHelpColumn ? kHelpColumn - line.size() : 2, ' ');
  // The rows for --help and --version have no Help, and a string_view must not be made from null.
  for (const char c : std::string_view(row.Help ? row.Help : "")) {
    line += c;
    // Later lines of the help start at the text column even when a long name pushed the first one
    // further right.
    if (c == '\n') line.append(kHelpColumn, ' ');
  }
  return line + "\n";
}

}  // namespace

// Fills the synopsis by counting columns, then adds the commands, the option list and the closing
// notes. program goes into the text unmeasured, so a long path makes the first line wider but
// moves no break.
std::string HeadlessUsage(const std::string& program) {
  std::string text = "Usage: " + program;
  // Starts at 17. The first four items bring it to 28, 39, 54 and 72; "[--status CODE]" would end
  // at 88, past 80, and so opens a new line.
  std::size_t column = std::string_view("Usage: quolentest").size();
  for (const THeadlessOption& row : GOptions) {
    if (row.Section == Command) continue;
    std::string item = SynopsisItem(row);
    const bool lineOfItsOwn = !item.empty() && item.front() == '\n';
    // The break is only a mark. It is removed here because the newline and the indent are written
    // below, and left in it would be counted as a column.
    if (lineOfItsOwn) item.erase(0, 1);
    // The 1 is the blank before the item; a line may fill the 80 columns exactly.
    if (lineOfItsOwn || column + 1 + item.size() > kUsageWidth) {
      text.append("\n").append(kUsageIndent, ' ');
      column = kUsageIndent;
    } else {
      text += " ";
      ++column;
    }
    text += item;
    column += item.size();
  }
  // Seven blanks, the width of "Usage: ", put the second form of the command under the first.
  text += "\n       " + program;
  const char* between = " ";
  for (const THeadlessOption& row : GOptions)
    if (row.Section == Command) {
      text.append(between).append(row.Long);
      // The first command follows a plain blank and later ones a bar, giving "--help | --version".
      between = " | ";
    }
  text +=
      "\n"
      "Without arguments the program opens its window, loaded from its module\n"
      "(exit 127 when that cannot be loaded).\n"
      "\n";
  // Fixes the order of the sections apart from the table, where the HTTPS rows come after the
  // testing ones. A new section has to be named here or its options do not show in the list;
  // Command is left out since the usage lines cover it.
  for (const auto& [section, title] :
       {std::pair{General, ""}, std::pair{HTTPS, "HTTPS:\n"},
        std::pair{Testing, "Testing clients (see the README's \"Testing clients\"):\n"}}) {
    text += title;
    for (const THeadlessOption& row : GOptions)
      if (row.Section == section) text += HelpLines(row);
  }
  return text +
         "Unlike the window, requests with an Authorization scheme other than Basic\n"
         "(Bearer, Digest, ...) are answered: the credentials are not checked; HEAD\n"
         "replies have the head of the GET reply and no body; and framing is read as\n"
         "RFC 9112 asks: a Content-Length that is not one decimal number, a\n"
         "Transfer-Encoding that does not end in chunked or stands beside a length, a\n"
         "bad header name, a bad chunk get 400 (501 for a coding before chunked) and a\n"
         "close.\n"
         "Lines a reader does not take in time (4 MiB waiting) are dropped, not waited\n"
         "for, and counted on stderr at most once a second.\n"
         "Ctrl-C or SIGTERM stops the server and exits 0; a port that cannot be bound\n"
         "exits 1; a bad argument (a file that cannot be used included) exits 2;\n"
         "--tls-port loads OpenSSL (libssl.so.3), and exits 127 when it cannot.\n";
}

std::string HeadlessVersion() { return std::string("quolentest ") + QUOLEN_VERSION + "\n"; }

}  // namespace quolen
