// The headless mode's faults on purpose: what a client may be made to see instead of (or while
// getting) the reply, how a fault is written on the command line and in a control header, the
// reproducible choice of a fault per request, and the control headers a request may carry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quolen {

enum TFaultKind : std::uint8_t {
  fkReset,           // the request is read, then the connection is reset, no byte sent
  fkClose,           // read, then closed in order with no byte sent
  fkHang,            // read, then nothing until the client goes away or the server stops
  fkGarbage,         // Arg random bytes instead of a reply, then closed
  fkTruncate,        // the first Arg bytes of the real reply, then closed
  fkMalformedChunk,  // a chunked head, then a chunk whose size line is not a number, then closed
  fkSlow,            // the real reply at Arg bytes per second
  fkDelay,           // a uniform random wait of Arg to ArgMax milliseconds before the reply
  // Faults of a kept connection rather than of one request:
  fkCloseAfter,  // after the Arg-th reply (which says keep-alive), closed in order
  fkIdleClose,   // closed in order Arg milliseconds after a reply, when no request came
  fkIdleReset,   // the same with a reset
  // Faults of an HTTP/2 stream (over HTTP/1.x: reset, close, the head then nothing, hang):
  fkRstStream,  // the request is read, then RST_STREAM with the error code Arg
  fkGoAway,     // GOAWAY with the error code Arg naming the streams before this one, then closed
  fkStall,      // the reply's HEADERS, then no DATA ever
  fkNoWindow    // no WINDOW_UPDATE for the request's body: an uploading client stalls
};

// Whether the fault acts on the connection (chosen once for it) rather than on a request.
inline bool IsConnectionFault(TFaultKind kind) {
  return kind == fkCloseAfter || kind == fkIdleClose || kind == fkIdleReset;
}

struct TFault {
  TFaultKind Kind = fkReset;
  std::int64_t Arg = 0;
  std::int64_t ArgMax = 0;
  bool operator==(const TFault&) const = default;
};

inline constexpr std::int64_t MaxGarbageBytes = 16 << 20;
inline constexpr std::int64_t MaxDelayMs = 3600000;
inline constexpr std::int64_t MaxCloseAfter = 1000000000;

// An HTTP/2 error code (RFC 9113, section 7) by its name ("CANCEL") or as a whole number.
std::optional<std::uint32_t> ParseH2ErrorCode(std::string_view text);
// Its name, or the number when it has none.
std::string H2ErrorCodeText(std::uint32_t code);

// A whole decimal number within [low, high]: digits only, no sign, no blanks.
std::optional<long long> ParseWholeNumber(std::string_view text, long long low, long long high);

// "KIND[:ARG]" as --fault and Quolen-Fault take it. On failure gives nothing and says why in
// error (one line, without the name of the option or header).
std::optional<TFault> ParseFault(std::string_view text, std::string& error);
// The fault as ParseFault reads it back ("garbage:64", "delay:10-20", "reset").
std::string FaultText(const TFault& fault);

// A small generator whose sequence is fixed by its seed on every platform and library (the
// standard distributions are not), so that a seed gives the same choices everywhere.
class TFaultRandom {
 public:
  explicit TFaultRandom(std::uint64_t seed) : FState(seed) {}
  std::uint64_t Next();
  // Uniform in [0, count); 0 for a count of 0.
  std::uint64_t Below(std::uint64_t count);
  // Uniform in [low, high].
  std::int64_t Between(std::int64_t low, std::int64_t high);
  // Uniform in [0, 1).
  double Unit();

 private:
  std::uint64_t FState;
};

// Which fault each request gets. Every request has a number, in the order the requests reach
// the reply handler; its choice, and every random number its fault draws (a delay, garbage
// bytes), come from a generator seeded by the seed and that number alone. So a run with the
// same seed and the same order of requests repeats its faults exactly, and no lock is taken:
// requests of different connections never share a generator. The faults of connections are
// chosen apart, once per connection, from a generator seeded by the seed and the connection's
// number (from 1, in the order of acceptance), with the same rate.
class TFaultPlan {
 public:
  TFaultPlan() = default;
  // The faults of both kinds, in one list; each kind is chosen from its own.
  TFaultPlan(std::vector<TFault> faults, double rate, std::uint64_t seed);

  bool Empty() const { return FFaults.empty() && FConnectionFaults.empty(); }
  bool HasConnectionFaults() const { return !FConnectionFaults.empty(); }
  std::uint64_t Seed() const { return FSeed; }
  // The generator of request number sequence.
  TFaultRandom RandomFor(std::uint64_t sequence) const;
  // Draws from the request's generator whether it gets a fault (with probability rate) and
  // which one of the request faults (each equally likely).
  std::optional<TFault> Choose(TFaultRandom& random) const;
  // The fault of connection number connection, as Choose draws it among the connection faults
  // from that connection's generator.
  std::optional<TFault> ChooseForConnection(std::uint64_t connection) const;

 private:
  std::vector<TFault> FFaults;
  std::vector<TFault> FConnectionFaults;
  double FRate = 1.0;
  std::uint64_t FSeed = 0;
};

// What a request asks for itself with Quolen-Status, Quolen-Delay and Quolen-Fault.
struct TControlRequest {
  std::optional<int> Status;
  std::optional<int> DelayMs;
  std::optional<TFault> Fault;
};

inline constexpr std::string_view ControlStatusHeader = "Quolen-Status";
inline constexpr std::string_view ControlDelayHeader = "Quolen-Delay";
inline constexpr std::string_view ControlFaultHeader = "Quolen-Fault";

// Reads the control headers from a request's headers (name and value as received; other
// headers are passed over). Names are matched without regard to case and values trimmed of
// blanks; each header may come once. False, with one line saying what is wrong in error, for a
// bad or repeated value; bytes of the value that are not printable ASCII appear there as \xNN.
bool ParseControlHeaders(const std::vector<std::pair<std::string, std::string>>& headers,
                         TControlRequest& control, std::string& error);

}  // namespace quolen
