// One request as the headless mode received it, copied once when its head and body have been
// read: the log line, the journal line, the echo reply and the resolvers of its reply all read
// this one record, and none of them goes back to the request loop's objects.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "protocols/IdStream.h"

namespace quolen {

class TIdHTTPRequestInfo;
class TIdSocketHandle;

// In order and spelling received, continuation lines joined to their header by one blank. A
// line without a colon has no value.
using TRecordHeaders = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Text fields hold the bytes as they came, one char a byte: the head is read with the 8-bit
// encoding, so each code unit is one byte as received.
struct TRequestRecord {
  std::int64_t UnixMs = 0;  // when its head had been read
  std::string Peer;         // the client's address
  std::uint16_t PeerPort = 0;
  std::string Local;            // the binding that accepted it, "host:port" ("[::1]:8080")
  std::string Scheme = "http";  // "https" for a request that came over TLS
  std::string Method;           // as received
  std::string Target;
  std::string Version;
  std::string Command;  // the method the server acted on: upper case, an override applied
  TRecordHeaders Headers;
  // The body: all of it as the server kept it (a form the journal and the echo do not show is
  // freed before the reply, and is empty here), or as many first bytes as were kept.
  std::string Body;
  std::int64_t BodyBytes = 0;  // the whole body's size

  // The value of the first header of that name (without regard to case); null without one.
  const std::string* Header(std::string_view name) const;
};

// The text without the blanks and tabs around it, as a header value is read.
std::string_view TrimBlanks(std::string_view text);

// A header block's lines (as received, one char a byte) as name and value pairs: the name is
// the text before the first colon, the value the rest without the blanks around it; a line
// that begins with a blank or tab continues the header before it.
TRecordHeaders HeaderPairs(const std::vector<std::string>& lines);

// The request's body as one string of bytes, which a record takes over rather than copies (the
// request loop writes the body into the request's stream).
class TRequestBodyStream : public TIdStream {
 public:
  std::int64_t Read(void* buffer, std::int64_t count) override;
  std::int64_t Write(const void* buffer, std::int64_t count) override;
  std::int64_t Seek(std::int64_t offset, TIdSeekOrigin origin) override;
  void SetSize(std::int64_t size) override;
  std::int64_t Size() override { return static_cast<std::int64_t>(FBytes.size()); }
  // The bytes, leaving the stream empty.
  std::string TakeBytes();

 private:
  std::string FBytes;
  std::int64_t FPosition = 0;
};

// The record of a request read whole (or refused): binding is the connection's socket (may be
// null), tls whether it came over TLS, unixMs when its head had been read. The body is taken
// from the request: after this the request has none.
TRequestRecord RecordRequest(TIdHTTPRequestInfo& request, const TIdSocketHandle* binding,
                             bool tls, std::int64_t unixMs);

// A binding's local ("host:port") or peer address as text, IPv6 in brackets and shortest form.
std::string BindingText(const TIdSocketHandle& binding, bool local);

}  // namespace quolen
