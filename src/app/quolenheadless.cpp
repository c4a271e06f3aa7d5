/*
 * Runs the HTTP server without a window: it turns command-line arguments into options, serves
 * until a stop signal comes, and gives back the exit status of the process. RunHeadless parses
 * first, then blocks the stop signals, then makes the reply file, the logs and the server, and
 * last waits in sigwait. The server object keeps a reference to the options and plain pointers to
 * the file and the logs, so these must outlive it. Requests run on connection threads, which share
 * the options read-only and one stop flag under a lock. Shutdown goes in a fixed order: end the
 * delays, deactivate, destroy the server, flush the logs.
 */
#include "app/quolenheadless.h"

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>

#include "app/quolenlogic.h"
#include "app/quolenreplyfile.h"
#include "app/quolenrequestlog.h"
#include "errors/IdException.h"
#include "http/IdHTTPServer.h"
#include "protocols/IdText.h"

#ifndef QUOLEN_VERSION
// Stands in when the build defines no version, so --version then prints "quolentest 0".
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
  // Comparing stop with end refuses trailing text: for "80x" from_chars reads 80 and stops at the
  // x. It takes a leading minus, but neither a plus sign nor leading blanks, and a number too
  // large for long long comes back as an error, so value is compared with the limits only after a
  // clean read.
  if (text.empty() || error != std::errc() || stop != end || value < low || value > high)
    throw EHeadlessUsage(option + " wants a whole number from " + std::to_string(low) + " to " +
                         std::to_string(high) + ", not '" + text + "'");
  return value;
}

// Plain range comparisons keep the answer independent of the locale. Blank, colon, CR and LF are
// not in the set, so "Name : v" is refused for the blank before its colon.
bool IsTokenChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// "Name: value" with a token as the name and printable ASCII (and tabs) as the value, so that a
// header given here cannot end the header block or add lines of its own.
IdString ParseHeader(const std::string& text) {
  const std::size_t colon = text.find(':');
  // Without a colon, substr takes the whole text as the name; nameOk is false then, and the throw
  // below comes before colon + 1 is used.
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
    // Where char is signed, a byte such as 0xC3 would be negative; the cast makes it 195, which
    // the upper test catches.
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte >= 0x7F)
      throw EHeadlessUsage("--header values are printable ASCII; '" + name +
                           "' has a control or non-ASCII character");
  }
  return FromUtf8(name + ": " + value);
}

}  // namespace

// Goes through the arguments once from left to right and throws EHeadlessUsage at the first bad
// one. A repeated option overwrites the earlier value, except that --header adds up and the reply
// text may be given only once. Which command runs is settled after the loop, so a bad argument is
// reported even beside --help.
THeadlessArguments ParseHeadlessArguments(const std::vector<std::string>& args) {
  THeadlessArguments result;
  bool headless = false;
  bool help = false;
  bool version = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string option = args[i];
    std::string value;
    bool inlineValue = false;
    // Only long options are split at "=". "-q=1" stays whole, matches no option and ends as an
    // unknown argument.
    if (option.rfind("--", 0) == 0) {
      const std::size_t equals = option.find('=');
      // The first "=" ends the name and later ones belong to the value: "--header=X: a=b" gives
      // the option "--header" and the value "X: a=b".
      if (equals != std::string::npos) {
        value = option.substr(equals + 1);
        option.resize(equals);
        inlineValue = true;
      }
    }
    // Must be called once at most per option, because without an inline value it moves i on to the
    // next argument. That argument is taken whatever it looks like: "--text --quiet" makes
    // "--quiet" the reply text.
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
      // The range given to ParseNumber makes the narrowing cast lossless; the same holds for the
      // casts to int below.
      o.Port = static_cast<std::uint16_t>(ParseNumber(option, takeValue(), 0, 65535));
    } else if (option == "--text") {
      if (!o.TextFile.empty() || o.TextGiven)
        throw EHeadlessUsage("give the reply text once, with --text or --text-file");
      o.Text = ToCrLfLineBreaks(FromUtf8(takeValue()));
      // A flag of its own is needed because "--text=" is a valid, empty reply; an empty Text alone
      // could not be told from no option at all.
      o.TextGiven = true;
    } else if (option == "--text-file") {
      if (!o.TextFile.empty() || o.TextGiven)
        throw EHeadlessUsage("give the reply text once, with --text or --text-file");
      o.TextFile = takeValue();
      // An empty name is refused because an empty TextFile means elsewhere that no file was given.
      if (o.TextFile.empty()) throw EHeadlessUsage("--text-file wants a file name");
    } else if (option == "--status") {
      o.Status = static_cast<int>(ParseNumber(option, takeValue(), 100, 999));
    } else if (option == "--header") {
      o.Headers.push_back(ParseHeader(takeValue()));
    } else if (option == "--delay") {
      o.DelayMs = static_cast<int>(ParseNumber(option, takeValue(), 0, 3600000));
    } else if (option == "--read-timeout") {
      // Seconds become milliseconds here. The largest value, 86400, gives 86,400,000, which still
      // fits a 32-bit int.
      o.ReadTimeoutMs = static_cast<int>(ParseNumber(option, takeValue(), 1, 86400)) * 1000;
    } else if (option == "--max-connections") {
      o.MaxConnections = static_cast<int>(ParseNumber(option, takeValue(), 1, 1000000));
    } else if (option == "--max-body") {
      o.MaxBody = ParseNumber(option, takeValue(), 0, std::int64_t{1} << 50);
    } else if (option == "--backlog") {
      o.Backlog = static_cast<int>(ParseNumber(option, takeValue(), 1, 65535));
    } else if (option == "--body-wait") {
      o.BodyWaitMs = static_cast<int>(ParseNumber(option, takeValue(), 0, 60000));
    } else {
      throw EHeadlessUsage("unknown argument '" + args[i] + "'");
    }
  }
  // Help wins over version, and both work without --headless. With neither, Command keeps its
  // initial value, which RunHeadless takes as the order to serve.
  if (help) {
    result.Command = THeadlessCommand::Help;
  } else if (version) {
    result.Command = THeadlessCommand::Version;
  } else if (!headless) {
    throw EHeadlessUsage("the server runs without its window only with --headless");
  }
  return result;
}

// The defaults in this text are written out by hand, not taken from THeadlessOptions or the
// parser, so a change there has to be repeated here.
std::string HeadlessUsage(const std::string& program) {
  return "Usage: " + program +
         " --headless [--port N] [--text TEXT | --text-file FILE]\n"
         "           [--status CODE] [--header 'Name: value']... [--delay MS] [--quiet]\n"
         "           [--read-timeout SECONDS] [--max-connections N] [--max-body BYTES]\n"
         "           [--backlog N] [--body-wait MS]\n"
         "       " + program + " --help | --version\n"
         "Without arguments the program opens its window.\n"
         "\n"
         "  --headless         serve without a window on the IPv4 and IPv6 any-address\n"
         "  --port N           port to listen on (default 8080; 0 picks a free one)\n"
         "  --text TEXT        reply text (default: the window's initial text)\n"
         "  --text-file FILE   reply text from a UTF-8 file, read again when it changes\n"
         "  --status CODE      status of replies to GET, HEAD and POST (default 200)\n"
         "  --header 'N: v'    add a header line to those replies (repeatable)\n"
         "  --delay MS         wait MS milliseconds before answering them\n"
         "  --quiet            no listening line and no line per request on stdout\n"
         "  --read-timeout S   drop a connection silent for S seconds while a request is\n"
         "                     read (logged on stderr); default: wait without limit\n"
         "  --max-connections N  close connections beyond N at once; default: no limit\n"
         "  --max-body BYTES   answer 413 to a body larger than BYTES; default: no limit\n"
         "  --backlog N        listen queue of each binding (default 511; the window: 15)\n"
         "  --body-wait MS     after a request with neither Content-Length nor chunks,\n"
         "                     wait MS ms for body bytes and answer 411 if any come (a\n"
         "                     pipelined request counts); the window waits 1 ms. Default 0:\n"
         "                     no wait, such a request has no body and the next is served\n"
         "Unlike the window, requests with an Authorization scheme other than Basic\n"
         "(Bearer, Digest, ...) are answered: the credentials are not checked.\n"
         "Ctrl-C or SIGTERM stops the server and exits 0; a port that cannot be bound\n"
         "exits 1; a bad argument exits 2.\n";
}

std::string HeadlessVersion() { return std::string("quolentest ") + QUOLEN_VERSION + "\n"; }

namespace {

// Writes the whole text with plain write calls, going on after a partial write or an interrupting
// signal. On another error, or when nothing was written, it gives up silently, so callers cannot
// tell whether the text arrived.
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

// The window's server with the reply handler of the command line, and a log line for every
// request that was answered.
class THeadlessServer : public TIdHTTPServer {
 public:
  // Options are kept by reference and the other arguments as pointers that are not owned. A null
  // textFile means the fixed text is served; a null log or errors means those lines are not
  // written.
  THeadlessServer(const TIdCreation& creation, const THeadlessOptions& options,
                  TReplyTextFile* textFile, TRequestLog* log, TRequestLog* errors)
      : TIdHTTPServer(creation),
        FOptions(options),
        FTextFile(textFile),
        FLog(log),
        FErrors(errors) {
    OnCommandGet = [this](TIdContext*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo* response) {
      CommandGet(*response);
    };
    // A test server must not drop an API client's request for carrying a token: every scheme
    // is taken as it is, unchecked; Basic is still decoded into user name and password.
    OnParseAuthentication = [](TIdContext*, const IdString& authType, const IdString&,
                               IdString&, IdString&, bool& handled) {
      handled = !EqualsText(authType, u"Basic");
    };
    SetMaxConnections(options.MaxConnections);
    SetListenQueue(options.Backlog);
    SetMaximumContentLength(options.MaxBody);
    SetBodyWaitTime(options.BodyWaitMs);
  }

  // Ends the waits of --delay at once, so that stopping is prompt.
  void StopDelays() {
    {
      // The flag is set under the lock so that a handler between testing it and falling asleep
      // cannot miss the notification. It is never cleared, so a delay that begins later ends at
      // once too.
      std::lock_guard lock(FDelayLock);
      FStopping = true;
    }
    FDelayEnd.notify_all();
  }

 protected:
  void FireConnect(TIdContext* context) override {
    // The limit is set before the base class does its part of the connect, so reads made there
    // fall under it as well. Zero leaves the handler's own setting alone.
    if (FOptions.ReadTimeoutMs > 0)
      if (TIdIOHandler* io = context->Connection()->IOHandler())
        io->SetReadTimeout(FOptions.ReadTimeoutMs);
    TIdHTTPServer::FireConnect(context);
  }

  // A client silent for --read-timeout is dropped (the loop has disconnected it) and logged.
  bool ExecuteContext(TIdContext* context) override {
    try {
      return TIdHTTPServer::ExecuteContext(context);
    } catch (const EIdReadTimeout&) {
      // Null with --quiet, in which case the connection still ends but no line is written.
      if (FErrors != nullptr) {
        TIdSocketHandle* binding = context->Binding();
        const std::string peer =
            binding != nullptr ? CompactAddress(ToUtf8(binding->PeerIP())) : std::string("-");
        FErrors->Add(UtcTimeText(UnixMillisecondsNow()) + " " + peer +
                     " read timed out after " + std::to_string(FOptions.ReadTimeoutMs / 1000) +
                     " s; connection closed");
      }
      return false;
    }
  }

  bool FireHeadersAvailable(TIdContext* context, const IdString& uri,
                            TIdHeaderList& headers) override {
    // Each connection has its thread and serves one request at a time.
    RequestStart = std::chrono::steady_clock::now();
    return TIdHTTPServer::FireHeadersAvailable(context, uri, headers);
  }

  void FireRequestDone(TIdContext* context, TIdHTTPRequestInfo* request,
                       TIdHTTPResponseInfo* response) override {
    // The base class goes first, so its work counts in the time taken. The clock started when the
    // headers were available, so a --delay is included as well.
    TIdHTTPServer::FireRequestDone(context, request, response);
    if (FLog == nullptr) return;
    const double took =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - RequestStart)
            .count();
    // The target as it stood in the request line: between the first and the last blank.
    const std::string line = ToUtf8(request->RawHTTPCommand());
    // For "GET /a b HTTP/1.1" the blanks first and last are at 3 and 8, which gives the target "/a
    // b". With one blank or none the target is logged as empty.
    const std::size_t first = line.find(' ');
    const std::size_t last = line.rfind(' ');
    const std::string target =
        first != std::string::npos && last > first ? line.substr(first + 1, last - first - 1) : "";
    FLog->Add(RequestLogLine(
        UnixMillisecondsNow(), CompactAddress(ToUtf8(request->RemoteIP())), ToUtf8(request->Command()), target,
        ToUtf8(request->Version()), response->ResponseNo(),
        response->ContentLength() < 0 ? 0 : response->ContentLength(), took));
  }

 private:
  // The window's handler sets the reply text; the options add status, headers and a delay.
  void CommandGet(TIdHTTPResponseInfo& response) {
    // The wait releases the lock, so delayed requests on several connections run side by side.
    // When stopping cuts the wait short, the reply is still filled in.
    if (FOptions.DelayMs > 0) {
      std::unique_lock lock(FDelayLock);
      FDelayEnd.wait_for(lock, std::chrono::milliseconds(FOptions.DelayMs),
                         [this] { return FStopping; });
    }
    if (FOptions.Status != 200) response.SetResponseNo(FOptions.Status);
    for (const IdString& header : FOptions.Headers) response.CustomHeaders().Add(header);
    response.SetContentText(FTextFile != nullptr ? FTextFile->Current() : FOptions.Text);
  }

  static thread_local std::chrono::steady_clock::time_point RequestStart;

  const THeadlessOptions& FOptions;
  TReplyTextFile* FTextFile;
  TRequestLog* FLog;
  TRequestLog* FErrors;
  std::mutex FDelayLock;
  std::condition_variable FDelayEnd;
  bool FStopping = false;
};

thread_local std::chrono::steady_clock::time_point THeadlessServer::RequestStart;

std::string BindingText(const TIdSocketHandle& binding) {
  const std::string ip = CompactAddress(ToUtf8(binding.IP()));
  const std::string host = ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;
  return host + ":" + std::to_string(binding.Port());
}

}  // namespace

// Returns 0 after help, version or a stop signal, 1 when the server cannot start, and 2 for bad
// arguments or a reply file that cannot be set up.
int RunHeadless(const std::string& program, const std::vector<std::string>& args) {
  THeadlessArguments arguments;
  try {
    arguments = ParseHeadlessArguments(args);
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
  // Tests TextGiven and not Text, so an empty reply asked for with "--text=" stays empty. With
  // --text-file this text is set too, but CommandGet prefers the file.
  if (!options.TextGiven) options.Text = IdString(InitialReplyLine) + u"\r\n";

  // Ctrl-C and SIGTERM are taken by the main thread alone, in sigwait below; every thread made
  // from here on inherits the blocked set. A log reader that went away must not end the server.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // With the signal ignored, writing to a closed pipe fails with an error instead, on which
  // WriteAll simply returns.
  signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<TReplyTextFile> textFile;
  if (!options.TextFile.empty()) {
    try {
      textFile = std::make_unique<TReplyTextFile>(options.TextFile);
    } catch (const std::exception& e) {
      WriteAll(2, program + ": " + e.what() + "\n\n" + HeadlessUsage(program));
      return 2;
    }
    textFile->OnError = [&program](const std::string& line) {
      WriteAll(2, program + ": " + line + "\n");
    };
  }
  // Declared before the server, like textFile, so that on an early return the server is destroyed
  // first and its pointers stay valid until then. With --quiet both stay empty.
  std::optional<TRequestLog> log;
  std::optional<TRequestLog> errors;
  if (!options.Quiet) {
    log.emplace(1);
    errors.emplace(2);
  }

  auto server = MakeComponent<THeadlessServer>(options, textFile.get(), log ? &*log : nullptr,
                                               errors ? &*errors : nullptr);
  server->SetName(u"IdHTTPServer1");
  try {
    // The port has to be set before activation, which opens the listening sockets.
    server->SetDefaultPort(options.Port);
    server->SetActive(true);
  } catch (const Exception& e) {
    // What the window's error box would show.
    WriteAll(2, ToUtf8(ErrorBoxText(e.Message())) + "\n");
    return 1;
  } catch (const std::exception& e) {
    WriteAll(2, ToUtf8(ErrorBoxText(FromUtf8(e.what()))) + "\n");
    return 1;
  }
  // The line is built from the bindings and not from options.Port, which with --port 0 would not
  // tell the port.
  if (log) {
    std::string line = "Listening on";
    for (int i = 0; i < server->Bindings()->Count(); ++i)
      line += " " + BindingText(*server->Bindings()->Items(i));
    log->Add(line);
  }

  int received = 0;
  // sigwait returns 0 once it has taken a signal and an error number otherwise, hence the loop.
  // Which of the two signals came makes no difference.
  while (sigwait(&stopSignals, &received) != 0) {
  }
  // Has to come before deactivation: a handler may be inside a --delay of up to an hour, and its
  // thread would hold up the stop.
  server->StopDelays();
  server->SetActive(false);
  // With the server gone, no request can add a line any more, so the flushes below cover
  // everything that was logged.
  server.reset();
  // A log reader that stopped reading (a paused terminal, a stuck pipe) must not keep the
  // program from ending: its writer would never return, so the process ends without it.
  if ((log && !log->Flush(std::chrono::seconds(2))) ||
      (errors && !errors->Flush(std::chrono::seconds(2))))
    _exit(0);
  return 0;
}

}  // namespace quolen
