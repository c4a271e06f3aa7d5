#include "app/quolenheadless.h"

#include <charconv>

#include "app/quolenlogic.h"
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

}  // namespace

THeadlessArguments ParseHeadlessArguments(const std::vector<std::string>& args) {
  THeadlessArguments result;
  bool headless = false;
  bool help = false;
  bool version = false;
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
      o.Text = ToCrLfLineBreaks(FromUtf8(takeValue()));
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
    } else {
      throw EHeadlessUsage("unknown argument '" + args[i] + "'");
    }
  }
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
         "Ctrl-C or SIGTERM stops the server and exits 0; a port that cannot be bound\n"
         "exits 1; a bad argument exits 2.\n";
}

std::string HeadlessVersion() { return std::string("quolentest ") + QUOLEN_VERSION + "\n"; }

}  // namespace quolen
