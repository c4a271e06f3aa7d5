#include "headless/quolenheadless.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "errors/IdException.h"
#include "headless/quolenheadlessserver.h"
#include "headless/quolenreplyfile.h"
#include "headless/quolenrequestlog.h"
#include "http/IdHTTPServer.h"
#include "net/server/IdServerIOHandlerTLS.h"
#include "net/stack/IdStack.h"
#include "protocols/IdText.h"

#ifndef QUOLEN_VERSION
#define QUOLEN_VERSION "0"
#endif

namespace quolen {

namespace {

// A whole decimal number within [low, high], or EHeadlessUsage naming the option.
long long ParseNumber(const std::string& option, const std::string& text, long long low,
                      long long high) {
  long long value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end || value < low || value > high)
    throw EHeadlessUsage(option + " wants a whole number from " + std::to_string(low) + " to " +
                         std::to_string(high) + ", not '" + text + "'");
  return value;
}

// A share from 0 to 1 in decimal notation ("0.25", "1", ".5").
double ParseShare(const std::string& option, const std::string& text) {
  double value = -1;
  const char* end = text.data() + text.size();
  const bool digitsOnly = text.find_first_not_of("0123456789.") == std::string::npos;
  const auto [stop, error] = std::from_chars(text.data(), end, value, std::chars_format::fixed);
  if (text.empty() || !digitsOnly || error != std::errc() || stop != end || value < 0 ||
      value > 1)
    throw EHeadlessUsage(option + " wants a share from 0 to 1 such as 0.25, not '" + text + "'");
  return value;
}

std::uint64_t ParseSeed(const std::string& option, const std::string& text) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || text[0] == '-' || error != std::errc() || stop != end)
    throw EHeadlessUsage(option + " wants a whole number from 0 to 18446744073709551615, not '" +
                         text + "'");
  return value;
}

bool IsTokenChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// "Name: value" with a token as the name and printable ASCII (and tabs) as the value, so that a
// header given here cannot end the header block or add lines of its own.
IdString ParseHeader(const std::string& text) {
  const std::size_t colon = text.find(':');
  const std::string name = text.substr(0, colon);
  bool nameOk = colon != std::string::npos && !name.empty();
  for (const char c : name) nameOk = nameOk && IsTokenChar(c);
  if (!nameOk)
    throw EHeadlessUsage("--header wants 'Name: value' with a name of letters, digits and " +
                         std::string("!#$%&'*+-.^_`|~, not '") + text + "'");
  std::size_t start = colon + 1;
  while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) ++start;
  const std::string value = text.substr(start);
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte >= 0x7F)
      throw EHeadlessUsage("--header values are printable ASCII; '" + name +
                           "' has a control or non-ASCII character");
  }
  return FromUtf8(name + ": " + value);
}

// The TLS options make sense only together: a port and one source of a certificate.
void CheckTLSOptions(const THeadlessOptions& o) {
  const bool files = !o.TLSCertFile.empty() || !o.TLSKeyFile.empty();
  if (files && (o.TLSCertFile.empty() || o.TLSKeyFile.empty()))
    throw EHeadlessUsage("--tls-cert and --tls-key go together");
  if (files && o.TLSSelfSigned)
    throw EHeadlessUsage("give --tls-cert and --tls-key, or --tls-self-signed, not both");
  if (!o.TLSCertOut.empty() && !o.TLSSelfSigned)
    throw EHeadlessUsage("--tls-cert-out writes the certificate of --tls-self-signed");
  if (o.TLSPort < 0 && (files || o.TLSSelfSigned))
    throw EHeadlessUsage("a TLS certificate needs --tls-port");
  if (o.TLSPort >= 0 && !files && !o.TLSSelfSigned)
    throw EHeadlessUsage(
        "--tls-port wants a certificate: --tls-cert FILE --tls-key FILE, or --tls-self-signed");
  if (o.TLSPort > 0 && o.TLSPort == o.Port)
    throw EHeadlessUsage("--tls-port must differ from --port");
}

}  // namespace

THeadlessArguments ParseHeadlessArguments(const std::vector<std::string>& args,
                                          const THeadlessRules& rules) {
  THeadlessArguments result;
  bool headless = false;
  bool help = false;
  bool version = false;
  bool rateGiven = false;
  bool bodyLimitGiven = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string option = args[i];
    std::string value;
    bool inlineValue = false;
    if (option.rfind("--", 0) == 0) {
      const std::size_t equals = option.find('=');
      if (equals != std::string::npos) {
        value = option.substr(equals + 1);
        option.resize(equals);
        inlineValue = true;
      }
    }
    const auto takeValue = [&]() -> std::string {
      if (inlineValue) return value;
      if (i + 1 >= args.size()) throw EHeadlessUsage(option + " wants a value");
      return args[++i];
    };
    const auto noValue = [&] {
      if (inlineValue) throw EHeadlessUsage(option + " takes no value");
    };
    THeadlessOptions& o = result.Options;
    if (option == "--headless") {
      noValue();
      headless = true;
    } else if (option == "--help" || option == "-h") {
      noValue();
      help = true;
    } else if (option == "--version") {
      noValue();
      version = true;
    } else if (option == "--quiet" || option == "-q") {
      noValue();
      o.Quiet = true;
    } else if (option == "--port") {
      o.Port = static_cast<std::uint16_t>(ParseNumber(option, takeValue(), 0, 65535));
    } else if (option == "--text") {
      if (!o.TextFile.empty() || o.TextGiven)
        throw EHeadlessUsage("give the reply text once, with --text or --text-file");
      o.Text = rules.LineBreaks(FromUtf8(takeValue()));
      o.TextGiven = true;
    } else if (option == "--text-file") {
      if (!o.TextFile.empty() || o.TextGiven)
        throw EHeadlessUsage("give the reply text once, with --text or --text-file");
      o.TextFile = takeValue();
      if (o.TextFile.empty()) throw EHeadlessUsage("--text-file wants a file name");
    } else if (option == "--status") {
      o.Status = static_cast<int>(ParseNumber(option, takeValue(), 100, 999));
    } else if (option == "--header") {
      o.Headers.push_back(ParseHeader(takeValue()));
    } else if (option == "--delay") {
      o.DelayMs = static_cast<int>(ParseNumber(option, takeValue(), 0, 3600000));
    } else if (option == "--read-timeout") {
      o.ReadTimeoutMs = static_cast<int>(ParseNumber(option, takeValue(), 1, 86400)) * 1000;
    } else if (option == "--max-connections") {
      o.MaxConnections = static_cast<int>(ParseNumber(option, takeValue(), 1, 1000000));
    } else if (option == "--max-body") {
      o.MaxBody = ParseNumber(option, takeValue(), 0, std::int64_t{1} << 50);
    } else if (option == "--backlog") {
      o.Backlog = static_cast<int>(ParseNumber(option, takeValue(), 1, 65535));
    } else if (option == "--body-wait") {
      o.BodyWaitMs = static_cast<int>(ParseNumber(option, takeValue(), 0, 60000));
    } else if (option == "--journal") {
      if (!o.Journal.empty()) throw EHeadlessUsage("give --journal once");
      o.Journal = takeValue();
      if (o.Journal.empty())
        throw EHeadlessUsage("--journal wants a file name, or - for standard output");
    } else if (option == "--journal-body-limit") {
      o.JournalBodyLimit = ParseNumber(option, takeValue(), 0, std::int64_t{1} << 30);
      bodyLimitGiven = true;
    } else if (option == "--echo") {
      noValue();
      o.Echo = true;
    } else if (option == "--fault") {
      std::string why;
      const std::optional<TFault> fault = ParseFault(takeValue(), why);
      if (!fault) throw EHeadlessUsage("--fault " + why);
      o.Faults.push_back(*fault);
    } else if (option == "--fault-rate") {
      o.FaultRate = ParseShare(option, takeValue());
      rateGiven = true;
    } else if (option == "--seed") {
      o.Seed = ParseSeed(option, takeValue());
    } else if (option == "--allow-control") {
      noValue();
      o.AllowControl = true;
    } else if (option == "--tls-port") {
      o.TLSPort = static_cast<int>(ParseNumber(option, takeValue(), 0, 65535));
    } else if (option == "--tls-cert") {
      o.TLSCertFile = takeValue();
      if (o.TLSCertFile.empty()) throw EHeadlessUsage("--tls-cert wants a file name");
    } else if (option == "--tls-key") {
      o.TLSKeyFile = takeValue();
      if (o.TLSKeyFile.empty()) throw EHeadlessUsage("--tls-key wants a file name");
    } else if (option == "--tls-self-signed") {
      noValue();
      o.TLSSelfSigned = true;
    } else if (option == "--tls-cert-out") {
      o.TLSCertOut = takeValue();
      if (o.TLSCertOut.empty()) throw EHeadlessUsage("--tls-cert-out wants a file name");
    } else {
      throw EHeadlessUsage("unknown argument '" + args[i] + "'");
    }
  }
  CheckTLSOptions(result.Options);
  const THeadlessOptions& o = result.Options;
  if (rateGiven && o.Faults.empty()) throw EHeadlessUsage("--fault-rate needs --fault");
  if (o.Seed && o.Faults.empty() && !o.AllowControl)
    throw EHeadlessUsage("--seed needs --fault or --allow-control");
  if (bodyLimitGiven && o.Journal.empty())
    throw EHeadlessUsage("--journal-body-limit needs --journal");
  if (help) {
    result.Command = THeadlessCommand::Help;
  } else if (version) {
    result.Command = THeadlessCommand::Version;
  } else if (!headless) {
    throw EHeadlessUsage("the server runs without its window only with --headless");
  }
  return result;
}

std::string HeadlessUsage(const std::string& program) {
  return "Usage: " + program +
         " --headless [--port N] [--text TEXT | --text-file FILE]\n"
         "           [--status CODE] [--header 'Name: value']... [--delay MS] [--quiet]\n"
         "           [--read-timeout SECONDS] [--max-connections N] [--max-body BYTES]\n"
         "           [--backlog N] [--body-wait MS] [--journal FILE]\n"
         "           [--journal-body-limit BYTES] [--echo] [--fault KIND[:ARG]]...\n"
         "           [--fault-rate P] [--seed N] [--allow-control]\n"
         "           [--tls-port N (--tls-cert FILE --tls-key FILE |\n"
         "           --tls-self-signed [--tls-cert-out FILE])]\n"
         "       " + program + " --help | --version\n"
         "Without arguments the program opens its window, loaded from its module\n"
         "(exit 127 when that cannot be loaded).\n"
         "\n"
         "  --headless         serve without a window on the IPv4 and IPv6 any-address\n"
         "  --port N           port to listen on (default 8080; 0 picks a free one)\n"
         "  --text TEXT        reply text (default: the window's initial text)\n"
         "  --text-file FILE   reply text from a UTF-8 file, read again when it changes\n"
         "                     (a regular file of at most 8 MiB)\n"
         "  --status CODE      status of replies to GET, HEAD and POST (default 200); with\n"
         "                     1xx, 204 and 304 they have no body and no length\n"
         "  --header 'N: v'    add a header line to those replies (repeatable); one naming\n"
         "                     Content-Type, Content-Length or Connection replaces the\n"
         "                     reply's own\n"
         "  --delay MS         wait MS milliseconds before answering them\n"
         "  --quiet            no listening line and no line per request on stdout;\n"
         "                     stderr still tells errors, dropped lines and the seed\n"
         "  --read-timeout S   drop a connection silent for S seconds while a request is\n"
         "                     read, or whose request head is not whole S seconds after\n"
         "                     its first byte (logged on stderr); a TLS handshake gets S\n"
         "                     seconds too (10 without it); default: wait without limit\n"
         "  --max-connections N  close connections beyond N at once; default: no limit\n"
         "  --max-body BYTES   answer 413 to a body larger than BYTES, then read and drop\n"
         "                     the rest while it comes (at most 1 GiB, 30 s), so that a\n"
         "                     client sending all first gets it; default: no limit\n"
         "  --backlog N        listen queue of each binding (default 511; the window: 15)\n"
         "  --body-wait MS     after a request with neither Content-Length nor chunks,\n"
         "                     wait MS ms for body bytes and answer 411 if any come (a\n"
         "                     pipelined request counts); the window waits 1 ms. Default 0:\n"
         "                     no wait, such a request has no body and the next is served\n"
         "HTTPS:\n"
         "  --tls-port N       also serve HTTPS on port N (TLS 1.2 and 1.3), beside --port\n"
         "  --tls-cert FILE    the certificate (PEM, chain after it) for --tls-port\n"
         "  --tls-key FILE     its private key (PEM, not encrypted); both regular files\n"
         "                     of at most 1 MiB\n"
         "  --tls-self-signed  make a key and a certificate for localhost, 127.0.0.1 and ::1\n"
         "                     at start (ECDSA P-256, valid for 7 days)\n"
         "  --tls-cert-out FILE  write that certificate to FILE, for clients to trust\n"
         "Testing clients (see the README's \"Testing clients\"):\n"
         "  --journal FILE     one JSON line per request (method, target, headers, body,\n"
         "                     status, reply bytes, fault, ...) to FILE, emptied first,\n"
         "                     mode 0600; a FIFO waits for its reader; - writes them to\n"
         "                     stdout in place of the log lines\n"
         "  --journal-body-limit BYTES  body bytes kept per request (default 65536)\n"
         "  --echo             reply to every method with the request as JSON\n"
         "  --fault KIND[:ARG] misbehave on purpose (repeatable; one is chosen per request):\n"
         "                     reset, close, hang, garbage[:N] (default 64), truncate:N,\n"
         "                     malformed-chunk, slow:BYTES_PER_S, delay:MIN-MAX (ms)\n"
         "  --fault-rate P     share of requests that get a fault, 0 to 1 (default 1)\n"
         "  --seed N           seed of the fault choices; the same seed and order of\n"
         "                     requests repeat them (default: drawn, told on stderr)\n"
         "  --allow-control    let a request choose with the headers Quolen-Status,\n"
         "                     Quolen-Delay and Quolen-Fault (same syntax); bad values\n"
         "                     get 400 with one line saying what is wrong\n"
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
         "exits 1; a bad argument (a file that cannot be used included) exits 2.\n";
}

std::string HeadlessVersion() { return std::string("quolentest ") + QUOLEN_VERSION + "\n"; }

namespace {

void WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;
    }
  }
}

std::string BindingText(const TIdSocketHandle& binding) {
  const std::string ip = CompactAddress(ToUtf8(binding.IP()));
  const std::string host = ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;
  return host + ":" + std::to_string(binding.Port());
}

// Writes the self-signed certificate for clients to trust; raises with the reason.
void WriteCertificate(const std::string& fileName, const std::string& pem) {
  // Written after the stop signals are taken: a FIFO without a reader is refused rather than
  // waited for (the open would block, and only SIGKILL would end it).
  const int fd = ::open(fileName.c_str(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644);
  if (fd < 0)
    throw std::runtime_error("cannot write the certificate to '" + fileName +
                             "': " + std::strerror(errno));
  const int status = ::fcntl(fd, F_GETFL);
  if (status >= 0) ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
  WriteAll(fd, pem);
  ::close(fd);
}

}  // namespace

int RunHeadless(const std::string& program, const std::vector<std::string>& args,
                const THeadlessRules& rules) {
  THeadlessArguments arguments;
  try {
    arguments = ParseHeadlessArguments(args, rules);
  } catch (const EHeadlessUsage& e) {
    WriteAll(2, program + ": " + e.what() + "\n\n" + HeadlessUsage(program));
    return 2;
  }
  if (arguments.Command == THeadlessCommand::Help) {
    WriteAll(1, HeadlessUsage(program));
    return 0;
  }
  if (arguments.Command == THeadlessCommand::Version) {
    WriteAll(1, HeadlessVersion());
    return 0;
  }
  THeadlessOptions& options = arguments.Options;
  if (!options.TextGiven) options.Text = rules.InitialText;

  // A reader of stderr or of a log that went away must not end the server (nor this start).
  signal(SIGPIPE, SIG_IGN);
  // Every file is opened before the stop signals are taken: what is read whole is a regular
  // file that cannot block, and a journal FIFO without a reader waits for one while Ctrl-C and
  // SIGTERM still end the program.
  std::unique_ptr<TReplyTextFile> textFile;
  if (!options.TextFile.empty()) {
    try {
      textFile = std::make_unique<TReplyTextFile>(options.TextFile, rules.LineBreaks);
    } catch (const std::exception& e) {
      WriteAll(2, program + ": " + e.what() + "\n\n" + HeadlessUsage(program));
      return 2;
    }
  }
  // The journal on standard output takes the place of the log lines there.
  const bool journalOnStdout = options.Journal == "-";
  int journalFd = -1;
  if (!options.Journal.empty()) {
    std::string reason;
    const auto waiting = [&] {
      WriteAll(2, program + ": waiting for a reader of the journal " + options.Journal + "\n");
    };
    journalFd = journalOnStdout ? 1 : OpenLogFile(options.Journal, waiting, reason);
    if (journalFd < 0) {
      WriteAll(2, program + ": cannot write the journal " + options.Journal + ": " + reason +
                      "\n\n" + HeadlessUsage(program));
      return 2;
    }
  }

  // Ctrl-C and SIGTERM are taken by the main thread alone, in sigwait below; every thread made
  // from here on inherits the blocked set.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  // Errors go to stderr also with --quiet, which is about standard output. The errors' log tells
  // the lines every log had to drop (its own too).
  std::optional<TRequestLog> errors;
  errors.emplace(2, std::size_t{4} << 20, "error lines");
  errors->TellDropsOf(*errors);
  std::optional<TRequestLog> journal;
  if (journalFd >= 0) {
    journal.emplace(journalFd, std::size_t{4} << 20, "journal lines");
    errors->TellDropsOf(*journal);
  }
  std::optional<TRequestLog> log;
  if (!options.Quiet && !journalOnStdout) {
    log.emplace(1);
    errors->TellDropsOf(*log);
  }
  if (textFile)
    textFile->OnError = [&program, &errors](const std::string& line) {
      errors->Add(program + ": " + line);
    };

  auto server = MakeComponent<THeadlessServer>(options, textFile.get(), log ? &*log : nullptr,
                                               &*errors, journal ? &*journal : nullptr);
  server->SetName(u"IdHTTPServer1");
  if (options.TLSPort >= 0) {
    // A certificate or key that cannot serve is a bad argument: found before anything listens.
    auto* tls = CreateComponent<TIdServerIOHandlerTLS>(server.get());
    try {
      if (options.TLSSelfSigned) {
        const TIdTLSCredentials made =
            MakeSelfSignedCredentials({"localhost", "127.0.0.1", "::1"}, 7);
        tls->SetCertificatePEM(made.Certificate);
        tls->SetPrivateKeyPEM(made.PrivateKey);
        if (!options.TLSCertOut.empty()) WriteCertificate(options.TLSCertOut, made.Certificate);
      } else {
        tls->SetCertificateFile(options.TLSCertFile);
        tls->SetPrivateKeyFile(options.TLSKeyFile);
      }
      tls->Init();
    } catch (const std::exception& e) {
      WriteAll(2, program + ": " + e.what() + "\n");
      return 2;
    }
    server->SetIOHandler(tls);
    // Two bindings per family, the plain ones first: --port, then --tls-port.
    const bool ipv6 = GSocketStack()->SupportsIPv6();
    for (const int port : {static_cast<int>(options.Port), options.TLSPort}) {
      for (int family = 0; family < (ipv6 ? 2 : 1); ++family) {
        TIdSocketHandle* binding = server->Bindings()->Add();
        binding->SetIPVersion(family == 0 ? Id_IPv4 : Id_IPv6);
        binding->SetPort(static_cast<std::uint16_t>(port));
      }
    }
    if (options.TLSPort > 0)
      for (auto& port : server->TLSPorts) port = static_cast<std::uint16_t>(options.TLSPort);
  }
  try {
    server->SetDefaultPort(options.Port);
    server->SetActive(true);
  } catch (const Exception& e) {
    // What the window's error box would show.
    WriteAll(2, ToUtf8(rules.ErrorBoxText(e.Message())) + "\n");
    return 1;
  } catch (const std::exception& e) {
    WriteAll(2, ToUtf8(rules.ErrorBoxText(FromUtf8(e.what()))) + "\n");
    return 1;
  }
  // The TLS bindings are the second half, IPv4 then IPv6 as TLSPorts has them; with
  // --tls-port 0 each got a port of its own.
  const int plainBindings =
      options.TLSPort >= 0 ? server->Bindings()->Count() / 2 : server->Bindings()->Count();
  for (int i = plainBindings; i < server->Bindings()->Count(); ++i)
    server->TLSPorts[i - plainBindings] = server->Bindings()->Items(i)->Port();
  // The listening line belongs to standard output: with the journal there, it goes to stderr,
  // and --quiet leaves it out.
  if (TRequestLog* said = log ? &*log : !options.Quiet ? &*errors : nullptr) {
    std::string line = "Listening on";
    for (int i = 0; i < server->Bindings()->Count(); ++i) {
      if (i == plainBindings) line += ", https on";
      // Appended rather than " " + text: g++ 12 takes that for an overlapping copy (-Wrestrict).
      line.append(" ").append(BindingText(*server->Bindings()->Items(i)));
    }
    said->Add(line);
  }
  // Without it a run with faults could not be repeated.
  if ((!options.Faults.empty() || options.AllowControl) && !options.Seed)
    errors->Add("Faults drawn with seed " + std::to_string(server->FaultSeed()) +
                " (--seed repeats them)");

  int received = 0;
  while (sigwait(&stopSignals, &received) != 0) {
  }
  server->SetActive(false);
  server.reset();
  // A log reader that stopped reading (a paused terminal, a stuck pipe) must not keep the
  // program from ending: its writer would never return, so the process ends without it. The
  // logs share two seconds; the drops not told yet are told before the errors' log is flushed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  const auto flushed = [&](std::optional<TRequestLog>& which) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return !which || which->Flush(std::max(left, std::chrono::milliseconds(100)));
  };
  bool whole = flushed(journal);
  whole = flushed(log) && whole;
  errors->TellDropsNow();
  whole = flushed(errors) && whole;
  if (!whole) _exit(0);
  journal.reset();
  if (journalFd > 1) ::close(journalFd);
  return 0;
}

}  // namespace quolen
