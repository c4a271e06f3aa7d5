// One HTTP/2 connection of the headless server, run on its connection's thread as every
// connection runs: one loop waits on the socket for at most the time to the nearest timer of
// any stream, feeds what arrives to the session (quolenh2session.h), writes what the session
// makes, and carries out each stream's plan. A delay, a dribble or a hang of one stream is a
// timer or a state of that stream, so the others go on meanwhile.
#pragma once

#include <string>
#include <string_view>

#include "headless/quolenconnection.h"
#include "headless/quolenrequestrecord.h"

namespace quolen {

class THeadlessServer;

// The first bytes of every HTTP/2 connection from the client (RFC 9113, section 3.4).
inline constexpr std::string_view H2ClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// The HTTP/1.1 request that asked for h2c: stream 1's request, as served so far (its record
// and numbers), and its HTTP2-Settings, decoded.
struct TH2Upgrade {
  TServedRequest Served;
  std::string Settings;
};

// Whether the request asks for h2c: Upgrade names h2c, Connection names Upgrade and
// HTTP2-Settings, and one HTTP2-Settings header holds base64url SETTINGS (decoded into
// settings).
bool AsksForH2c(const TRequestRecord& record, std::string& settings);

// Serves the connection as HTTP/2 until it ends, then closes it in order; upgrade (or null) is
// the request that asked for h2c, answered as stream 1. Gives false, as a request loop that
// ended does.
bool ServeHTTP2(THeadlessServer& server, THeadlessConnection& connection, TH2Upgrade* upgrade);

}  // namespace quolen
