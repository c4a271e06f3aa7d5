#include "headless/quolenfaults.h"

#include <charconv>

#include "headless/quolenrequestlog.h"
#include "headless/quolenrequestrecord.h"

namespace quolen {

namespace {

constexpr std::int64_t kMaxTruncate = std::int64_t{1} << 50;
constexpr std::int64_t kMaxRate = 1000000000;

// A value as it may be shown in a message: printable ASCII stays, other bytes become \xNN, so a
// message stays one line whatever the client sent.
std::string Shown(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string result;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
      result += c;
    } else {
      result += "\\x";
      result += kHex[byte >> 4];
      result += kHex[byte & 0xF];
    }
  }
  return result;
}

std::string Range(long long low, long long high) {
  return "from " + std::to_string(low) + " to " + std::to_string(high);
}

const char* const kKinds =
    "reset, close, hang, garbage[:N], truncate:N, malformed-chunk, slow:BYTES_PER_S, "
    "delay:MIN-MAX, close-after:N, idle-close:MS, idle-reset:MS, rst-stream[:CODE], "
    "goaway[:CODE], stall or no-window";

// The error codes of RFC 9113, section 7, in the order of their numbers.
constexpr std::string_view kH2ErrorCodes[] = {
    "NO_ERROR",      "PROTOCOL_ERROR",    "INTERNAL_ERROR",      "FLOW_CONTROL_ERROR",
    "SETTINGS_TIMEOUT", "STREAM_CLOSED",  "FRAME_SIZE_ERROR",    "REFUSED_STREAM",
    "CANCEL",        "COMPRESSION_ERROR", "CONNECT_ERROR",       "ENHANCE_YOUR_CALM",
    "INADEQUATE_SECURITY", "HTTP_1_1_REQUIRED"};

}  // namespace

std::optional<std::uint32_t> ParseH2ErrorCode(std::string_view text) {
  for (std::uint32_t code = 0; code < std::size(kH2ErrorCodes); ++code)
    if (text == kH2ErrorCodes[code]) return code;
  const auto number = ParseWholeNumber(text, 0, 0xFFFFFFFFll);
  if (!number) return std::nullopt;
  return static_cast<std::uint32_t>(*number);
}

std::string H2ErrorCodeText(std::uint32_t code) {
  return code < std::size(kH2ErrorCodes) ? std::string(kH2ErrorCodes[code]) : std::to_string(code);
}

std::optional<long long> ParseWholeNumber(std::string_view text, long long low, long long high) {
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  long long value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || stop != end || value < low || value > high) return std::nullopt;
  return value;
}

std::optional<TFault> ParseFault(std::string_view text, std::string& error) {
  const std::size_t colon = text.find(':');
  const std::string_view kind = text.substr(0, colon);
  const bool hasArg = colon != std::string_view::npos;
  const std::string_view arg = hasArg ? text.substr(colon + 1) : std::string_view();
  const auto wants = [&](const char* what) {
    error = std::string(kind) + " wants " + what + ", not '" + Shown(text) + "'";
    return std::nullopt;
  };
  TFault fault;
  if (kind == "reset" || kind == "close" || kind == "hang" || kind == "malformed-chunk" ||
      kind == "stall" || kind == "no-window") {
    if (hasArg) {
      error = std::string(kind) + " takes no argument, not '" + Shown(text) + "'";
      return std::nullopt;
    }
    fault.Kind = kind == "reset"             ? fkReset
                 : kind == "close"           ? fkClose
                 : kind == "hang"            ? fkHang
                 : kind == "malformed-chunk" ? fkMalformedChunk
                 : kind == "stall"           ? fkStall
                                             : fkNoWindow;
    return fault;
  }
  if (kind == "rst-stream" || kind == "goaway") {
    const bool reset = kind == "rst-stream";
    fault.Kind = reset ? fkRstStream : fkGoAway;
    fault.Arg = reset ? 2 : 0;  // INTERNAL_ERROR, NO_ERROR
    if (!hasArg) return fault;
    const auto code = ParseH2ErrorCode(arg);
    if (!code)
      return wants(("an HTTP/2 error code (" + std::string(kind) +
                    ":CODE) such as CANCEL or a number from 0 to 4294967295")
                       .c_str());
    fault.Arg = *code;
    return fault;
  }
  if (kind == "garbage") {
    fault.Kind = fkGarbage;
    fault.Arg = 64;
    if (!hasArg) return fault;
    const auto count = ParseWholeNumber(arg, 1, MaxGarbageBytes);
    if (!count) return wants(("a byte count (garbage:N) " + Range(1, MaxGarbageBytes)).c_str());
    fault.Arg = *count;
    return fault;
  }
  if (kind == "truncate") {
    const auto count = hasArg ? ParseWholeNumber(arg, 0, kMaxTruncate) : std::nullopt;
    if (!count) return wants(("a byte count (truncate:N) " + Range(0, kMaxTruncate)).c_str());
    fault.Kind = fkTruncate;
    fault.Arg = *count;
    return fault;
  }
  if (kind == "slow") {
    const auto rate = hasArg ? ParseWholeNumber(arg, 1, kMaxRate) : std::nullopt;
    if (!rate) return wants(("bytes per second (slow:BYTES_PER_S) " + Range(1, kMaxRate)).c_str());
    fault.Kind = fkSlow;
    fault.Arg = *rate;
    return fault;
  }
  if (kind == "delay") {
    // MIN-MAX, or one number for a fixed wait.
    const std::size_t dash = arg.find('-');
    const auto least = hasArg ? ParseWholeNumber(arg.substr(0, dash), 0, MaxDelayMs) : std::nullopt;
    const auto most = dash == std::string_view::npos ? least
                                                     : ParseWholeNumber(arg.substr(dash + 1), 0,
                                                                        MaxDelayMs);
    if (!least || !most || *least > *most)
      return wants(("milliseconds (delay:MIN-MAX) with MIN <= MAX, " + Range(0, MaxDelayMs))
                       .c_str());
    fault.Kind = fkDelay;
    fault.Arg = *least;
    fault.ArgMax = *most;
    return fault;
  }
  if (kind == "close-after") {
    const auto count = hasArg ? ParseWholeNumber(arg, 1, MaxCloseAfter) : std::nullopt;
    if (!count)
      return wants(("a number of replies (close-after:N) " + Range(1, MaxCloseAfter)).c_str());
    fault.Kind = fkCloseAfter;
    fault.Arg = *count;
    return fault;
  }
  if (kind == "idle-close" || kind == "idle-reset") {
    const auto wait = hasArg ? ParseWholeNumber(arg, 0, MaxDelayMs) : std::nullopt;
    if (!wait)
      return wants(("milliseconds (" + std::string(kind) + ":MS) " + Range(0, MaxDelayMs)).c_str());
    fault.Kind = kind == "idle-close" ? fkIdleClose : fkIdleReset;
    fault.Arg = *wait;
    return fault;
  }
  error = "wants KIND[:ARG] with KIND one of " + std::string(kKinds) + ", not '" + Shown(text) +
          "'";
  return std::nullopt;
}

std::string FaultText(const TFault& fault) {
  switch (fault.Kind) {
    case fkReset:
      return "reset";
    case fkClose:
      return "close";
    case fkHang:
      return "hang";
    case fkGarbage:
      return "garbage:" + std::to_string(fault.Arg);
    case fkTruncate:
      return "truncate:" + std::to_string(fault.Arg);
    case fkMalformedChunk:
      return "malformed-chunk";
    case fkSlow:
      return "slow:" + std::to_string(fault.Arg);
    case fkDelay:
      return "delay:" + std::to_string(fault.Arg) + "-" + std::to_string(fault.ArgMax);
    case fkCloseAfter:
      return "close-after:" + std::to_string(fault.Arg);
    case fkIdleClose:
      return "idle-close:" + std::to_string(fault.Arg);
    case fkIdleReset:
      return "idle-reset:" + std::to_string(fault.Arg);
    case fkRstStream:
      return "rst-stream:" + H2ErrorCodeText(static_cast<std::uint32_t>(fault.Arg));
    case fkGoAway:
      return "goaway:" + H2ErrorCodeText(static_cast<std::uint32_t>(fault.Arg));
    case fkStall:
      return "stall";
    case fkNoWindow:
      return "no-window";
  }
  return "?";
}

// splitmix64: a full-period 64-bit sequence, good enough to scatter choices and bytes.
std::uint64_t TFaultRandom::Next() {
  std::uint64_t z = (FState += 0x9E3779B97F4A7C15u);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
  return z ^ (z >> 31);
}

std::uint64_t TFaultRandom::Below(std::uint64_t count) {
  if (count == 0) return 0;
  // Rejection keeps every value equally likely.
  const std::uint64_t limit = UINT64_MAX - UINT64_MAX % count;
  std::uint64_t value;
  do {
    value = Next();
  } while (value >= limit);
  return value % count;
}

std::int64_t TFaultRandom::Between(std::int64_t low, std::int64_t high) {
  if (high <= low) return low;
  return low + static_cast<std::int64_t>(Below(static_cast<std::uint64_t>(high - low) + 1));
}

double TFaultRandom::Unit() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }

TFaultPlan::TFaultPlan(std::vector<TFault> faults, double rate, std::uint64_t seed)
    : FRate(rate), FSeed(seed) {
  for (const TFault& fault : faults)
    (IsConnectionFault(fault.Kind) ? FConnectionFaults : FFaults).push_back(fault);
}

TFaultRandom TFaultPlan::RandomFor(std::uint64_t sequence) const {
  // Seeds of neighbouring numbers are scattered first, so requests 1 and 2 are unrelated.
  TFaultRandom scatter(FSeed ^ (sequence * 0xD1B54A32D192ED03u));
  return TFaultRandom(scatter.Next());
}

namespace {

std::optional<TFault> ChooseAmong(const std::vector<TFault>& faults, double rate,
                                  TFaultRandom& random) {
  if (faults.empty()) return std::nullopt;
  // Both numbers are drawn whatever the outcome, so a rate does not change later draws.
  const double draw = random.Unit();
  const std::uint64_t index = random.Below(faults.size());
  if (!(draw < rate)) return std::nullopt;
  return faults[index];
}

}  // namespace

std::optional<TFault> TFaultPlan::Choose(TFaultRandom& random) const {
  return ChooseAmong(FFaults, FRate, random);
}

std::optional<TFault> TFaultPlan::ChooseForConnection(std::uint64_t connection) const {
  // Scattered as the requests' seeds are, with a constant of its own, so that connection n and
  // request n draw unrelated numbers.
  TFaultRandom scatter(FSeed ^ (connection * 0x9E3779B97F4A7C15u) ^ 0x243F6A8885A308D3u);
  TFaultRandom random(scatter.Next());
  return ChooseAmong(FConnectionFaults, FRate, random);
}

bool ParseControlHeaders(const std::vector<std::pair<std::string, std::string>>& headers,
                         TControlRequest& control, std::string& error) {
  control = TControlRequest();
  bool seenStatus = false;
  bool seenDelay = false;
  bool seenFault = false;
  for (const auto& [name, rawValue] : headers) {
    const std::string_view value = TrimBlanks(rawValue);
    bool* seen = EqualsNoCase(name, ControlStatusHeader)  ? &seenStatus
                 : EqualsNoCase(name, ControlDelayHeader) ? &seenDelay
                 : EqualsNoCase(name, ControlFaultHeader) ? &seenFault
                                                          : nullptr;
    if (seen == nullptr) continue;
    if (*seen) {
      error = Shown(name) + " may be given once";
      return false;
    }
    *seen = true;
    if (seen == &seenStatus) {
      const auto status = ParseWholeNumber(value, 100, 999);
      if (!status) {
        error = std::string(ControlStatusHeader) + " wants a whole number " + Range(100, 999) +
                ", not '" + Shown(value) + "'";
        return false;
      }
      control.Status = static_cast<int>(*status);
    } else if (seen == &seenDelay) {
      const auto delay = ParseWholeNumber(value, 0, MaxDelayMs);
      if (!delay) {
        error = std::string(ControlDelayHeader) + " wants milliseconds " + Range(0, MaxDelayMs) +
                ", not '" + Shown(value) + "'";
        return false;
      }
      control.DelayMs = static_cast<int>(*delay);
    } else {
      std::string why;
      control.Fault = ParseFault(value, why);
      if (!control.Fault) {
        error = std::string(ControlFaultHeader) + ": " + why;
        return false;
      }
    }
  }
  return true;
}

}  // namespace quolen
