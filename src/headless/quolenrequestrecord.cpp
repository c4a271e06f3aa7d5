/*
 * Copies one finished request out of the request loop's objects into a plain record that can be
 * read without them. The raw command line and the header lines are split into text fields, and the
 * body is moved out when its stream is the string-backed one defined here, or else read through
 * the stream interface. That stream keeps one string and one position, which all its operations
 * share.
 */
#include "headless/quolenrequestrecord.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "headless/quolenrequestlog.h"
#include "http/IdHTTPRequestInfo.h"
#include "net/stack/IdSocketHandle.h"
#include "protocols/IdPackedText.h"
#include "protocols/IdText.h"

namespace quolen {

namespace {

// The text's code units as bytes; the head is read with the 8-bit encoding, so each unit is one
// byte as received.
std::string UnitBytes(std::u16string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (const char16_t unit : text) bytes += unit <= 0xFF ? static_cast<char>(unit) : '?';
  return bytes;
}

// Narrow packed text holds each unit as one byte already.
std::string UnitBytes(std::string_view units) { return std::string(units); }

// The stream's bytes, its position kept.
std::string StreamBytes(TIdStream& stream) {
  const std::int64_t position = stream.Position();
  std::string bytes(static_cast<std::size_t>(stream.Size()), '\0');
  stream.SetPosition(0);
  std::int64_t done = 0;
  while (done < static_cast<std::int64_t>(bytes.size())) {
    const std::int64_t n =
        stream.Read(bytes.data() + done, static_cast<std::int64_t>(bytes.size()) - done);
    // A read may give fewer bytes than asked, hence the loop; one that gives none ends it, and the
    // resize below drops the unfilled rest.
    if (n <= 0) break;
    done += n;
  }
  bytes.resize(static_cast<std::size_t>(done));
  stream.SetPosition(position);
  return bytes;
}

}  // namespace

// A line without a colon is passed over even if its text equals the name. The pointer leads into
// Headers and holds only while they are unchanged.
const std::string* TRequestRecord::Header(std::string_view name) const {
  for (const auto& [headerName, value] : Headers)
    if (value && EqualsNoCase(headerName, name)) return &*value;
  return nullptr;
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

TRecordHeaders HeaderPairs(const std::vector<std::string>& lines) {
  const auto trim = [](std::string_view text) { return std::string(TrimBlanks(text)); };
  TRecordHeaders pairs;
  for (const std::string& line : lines) {
    // A continuation with no header before it falls through and is stored as a line of its own.
    const bool continuation = !line.empty() && (line[0] == ' ' || line[0] == '\t');
    if (continuation && !pairs.empty()) {
      std::optional<std::string>& value = pairs.back().second;
      const std::string more = trim(line);
      // A line without a colon gets a value once it is continued. The joining blank is left out
      // when either side is empty, so "X-A:" followed by " b" gives "b".
      if (!value) value.emplace();
      if (!value->empty() && !more.empty()) *value += ' ';
      *value += more;
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos)
      pairs.emplace_back(line, std::nullopt);
    else
      pairs.emplace_back(line.substr(0, colon), trim(std::string_view(line).substr(colon + 1)));
  }
  return pairs;
}

std::int64_t TRequestBodyStream::Read(void* buffer, std::int64_t count) {
  // A position past the end makes the difference negative, which counts as 0 bytes.
  const std::int64_t n = std::max<std::int64_t>(0, std::min(count, Size() - FPosition));
  if (n > 0) {
    std::memcpy(buffer, FBytes.data() + FPosition, static_cast<std::size_t>(n));
    FPosition += n;
  }
  return n;
}

std::int64_t TRequestBodyStream::Write(const void* buffer, std::int64_t count) {
  if (count <= 0) return 0;
  const std::int64_t end = FPosition + count;
  // Writing past the end grows the string first: 2 bytes written at position 5 of a 3-byte string
  // make it 7 long, with zeros in bytes 3 and 4.
  if (end > Size()) FBytes.resize(static_cast<std::size_t>(end));
  std::memcpy(FBytes.data() + FPosition, buffer, static_cast<std::size_t>(count));
  FPosition = end;
  return count;
}

std::int64_t TRequestBodyStream::Seek(std::int64_t offset, TIdSeekOrigin origin) {
  std::int64_t base = 0;
  if (origin == TIdSeekOrigin::soCurrent) base = FPosition;
  if (origin == TIdSeekOrigin::soEnd) base = Size();
  // Only the lower bound is enforced, so the position may stand past the end.
  FPosition = std::max<std::int64_t>(0, base + offset);
  return FPosition;
}

void TRequestBodyStream::SetSize(std::int64_t size) {
  FBytes.resize(static_cast<std::size_t>(std::max<std::int64_t>(0, size)));
  FPosition = std::min(FPosition, Size());
}

std::string TRequestBodyStream::TakeBytes() {
  FPosition = 0;
  std::string bytes = std::move(FBytes);
  // A moved-from string has an unspecified value; clearing it makes sure that Size() is 0.
  FBytes.clear();
  return bytes;
}

TRequestRecord RecordRequest(TIdHTTPRequestInfo& request, const TIdSocketHandle* binding,
                             bool tls, std::int64_t unixMs) {
  TRequestRecord record;
  record.UnixMs = unixMs;
  record.Peer = ToUtf8(request.RemoteIP());
  if (binding != nullptr) {
    record.PeerPort = binding->PeerPort();
    record.Local = BindingText(*binding, true);
  }
  if (tls) record.Scheme = "https";
  // Split as the request loop splits the line: the version after the last blank, the method
  // before the first, the target between them.
  const std::string line = UnitBytes(request.RawHTTPCommand());
  const std::size_t first = line.find(' ');
  const std::size_t last = line.rfind(' ');
  if (first == std::string::npos) {
    record.Method = line;
  } else {
    record.Method = line.substr(0, first);
    // With a single blank first equals last and the length would wrap round, so the target stays
    // empty. "GET /a b HTTP/1.1" has blanks at 3, 6 and 8, which gives the 4 characters "/a b".
    if (last > first) record.Target = line.substr(first + 1, last - first - 1);
    record.Version = line.substr(last + 1);
  }
  record.Command = UnitBytes(request.Command());
  std::vector<std::string> lines;
  lines.reserve(request.RawHeaders().PackedLines().size());
  for (const TIdPackedText& headerLine : request.RawHeaders().PackedLines())
    lines.push_back(headerLine.Visit([](auto units) { return UnitBytes(units); }));
  record.Headers = HeaderPairs(lines);
  if (std::unique_ptr<TIdStream> body = request.TakePostStream()) {
    auto* own = dynamic_cast<TRequestBodyStream*>(body.get());
    record.Body = own != nullptr ? own->TakeBytes() : StreamBytes(*body);
    record.BodyBytes = static_cast<std::int64_t>(record.Body.size());
  }
  return record;
}

std::string BindingText(const TIdSocketHandle& binding, bool local) {
  const std::string ip = CompactAddress(ToUtf8(local ? binding.IP() : binding.PeerIP()));
  // A colon within the address marks IPv6; the brackets keep its colons apart from the one before
  // the port.
  const std::string host = ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;
  return host + ":" + std::to_string(local ? binding.Port() : binding.PeerPort());
}

}  // namespace quolen
