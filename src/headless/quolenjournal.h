// What the headless mode tells about a request in JSON: one line per request for the journal
// (--journal), and the echo reply's body (--echo). Every byte a client can send comes out as
// valid JSON, and the bytes can be had back:
// - method, target, version, header names and values: the head is read byte by byte, so each
//   byte becomes the character of the same number (ISO-8859-1); a reader gets the bytes back
//   by encoding the text as ISO-8859-1 (Python: text.encode("latin-1"));
// - bodies: as text when they are valid UTF-8, else base64 with "bodyEncoding": "base64".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "headless/quolenrequestrecord.h"
#include "protocols/IdBytes.h"

namespace quolen {

class TStubMapping;

// What became of one request: its record and the outcome the journal line tells.
struct TJournalEntry {
  TRequestRecord Request;
  std::uint64_t Connection = 0;           // its connection's number, from 1
  std::uint64_t RequestOnConnection = 0;  // its number among that connection's requests, from 1
  std::int32_t Stream = 0;                // its HTTP/2 stream; 0 over HTTP/1.x
  std::optional<int> Status;  // none when no reply was built (a fault that sends none)
  std::int64_t ReplyBytes = 0;  // bytes sent for the request: heads and body
  double Ms = 0;
  std::string Fault;        // empty: none
  bool ClientGone = false;  // the client left before the reply was complete
  // A table of stubs was asked: the line names the stub that matched (its id), or null.
  bool StubsConsulted = false;
  std::string Stub;
  std::shared_ptr<const TStubMapping> StubMapping;  // the stub itself, for the admin's journal
};

// Bytes as ISO-8859-1 text, in UTF-8.
std::string HeadFieldText(std::string_view bytes);
// The length of the longest start of bytes that is valid UTF-8 (no overlong forms, surrogates
// or code points above U+10FFFF).
std::size_t ValidUtf8Length(std::string_view bytes);

// The journal line of a request (no line break): time, peer, connection, requestOnConnection,
// stream (HTTP/2 only), scheme, method, target, version, headers,
// body (at most bodyLimit bytes; bodyBytes the whole count and bodyTruncated), status,
// replyBytes, ms, stub when stubs were asked, and fault and clientGone when they apply. A body cut inside a UTF-8
// character is cut before it and stays text.
std::string JournalLine(const TJournalEntry& entry, std::size_t bodyLimit);

// The echo reply's body, indented JSON ending in a line break: method, url, args (the query),
// form (an urlencoded body), headers (an object; repeated names joined by ", "), body, origin.
// args and form are percent-decoded and read as UTF-8 (U+FFFD for bytes that are not); request
// must hold the whole body. local ("host:port") stands in for a missing Host header in url.
std::string EchoJson(const TRequestRecord& request, std::string_view local);
// As EchoJson, with the body given apart (request.Body is not read) and the result made once at
// its size: a large body is not copied on the way, and its form fields are indexed in a few
// bytes each rather than held as objects.
TIdByteArray EchoJsonBytes(const TRequestRecord& request, std::string_view body,
                           std::string_view local);

}  // namespace quolen
