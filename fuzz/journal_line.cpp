// A request as the journal and the echo write it: every byte a client can send, in any field,
// must come out as one line of valid JSON from which the bytes can be had back.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/IdCoderMIME.h"
#include "headless/quolenjournal.h"
#include "protocols/IdText.h"

using namespace quolen;

namespace {

#define Check(condition) CheckAt((condition), #condition, __LINE__)
void CheckAt(bool condition, const char* text, int line) {
  if (condition) return;
  std::fprintf(stderr, "check failed at line %d: %s\n", line, text);
  std::abort();
}

std::string Latin1Bytes(const nlohmann::json& text) {
  std::string bytes;
  for (const char16_t unit : FromUtf8(text.get<std::string>())) {
    Check(unit <= 0xFF);
    bytes += static_cast<char>(unit);
  }
  return bytes;
}

}  // namespace

// Layout: a limit byte, a separator byte, then method, target, version, body and header names
// and values, separated by the separator.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t limit = data[0];
  const char separator = static_cast<char>(data[1]);
  std::vector<std::string> parts(1);
  for (std::size_t i = 2; i < size; ++i) {
    if (static_cast<char>(data[i]) == separator)
      parts.emplace_back();
    else
      parts.back() += static_cast<char>(data[i]);
  }
  parts.resize(std::max<std::size_t>(parts.size(), 4));
  TJournalEntry entry;
  entry.Request.Peer = "127.0.0.1";
  entry.Request.Method = parts[0];
  entry.Request.Target = parts[1];
  entry.Request.Version = parts[2];
  entry.Request.Body = parts[3];
  entry.Request.BodyBytes = static_cast<std::int64_t>(parts[3].size());
  for (std::size_t i = 4; i < parts.size(); i += 2)
    entry.Request.Headers.emplace_back(
        parts[i], i + 1 < parts.size() ? std::optional<std::string>(parts[i + 1]) : std::nullopt);

  const std::string line = JournalLine(entry, limit);
  Check(line.find('\n') == std::string::npos);
  const nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
  Check(!parsed.is_discarded());
  Check(Latin1Bytes(parsed.at("method")) == entry.Request.Method);
  Check(Latin1Bytes(parsed.at("target")) == entry.Request.Target);
  Check(Latin1Bytes(parsed.at("version")) == entry.Request.Version);
  Check(parsed.at("headers").size() == entry.Request.Headers.size());
  for (std::size_t i = 0; i < entry.Request.Headers.size(); ++i) {
    const auto& [name, value] = entry.Request.Headers[i];
    Check(Latin1Bytes(parsed.at("headers")[i][0]) == name);
    Check(value ? Latin1Bytes(parsed.at("headers")[i][1]) == *value
                : parsed.at("headers")[i][1].is_null());
  }
  // The body: the limit's bytes, or as text at most three bytes fewer (a character cut).
  const std::string kept = entry.Request.Body.substr(0, limit);
  const std::string body = parsed.at("body").get<std::string>();
  if (parsed.contains("bodyEncoding")) {
    TIdByteArray bytes;
    TIdDecoderMIME::DecodeBytes(FromUtf8(body), bytes);
    Check(std::string(bytes.begin(), bytes.end()) == kept);
  } else {
    Check(kept.compare(0, body.size(), body) == 0 && kept.size() - body.size() <= 3);
    Check(body.size() == kept.size() || parsed.at("bodyTruncated").get<bool>());
  }
  Check(parsed.at("bodyTruncated").get<bool>() == (kept.size() < entry.Request.Body.size()));

  const nlohmann::json echo = nlohmann::json::parse(EchoJson(entry.Request, "h:1"), nullptr, false);
  Check(!echo.is_discarded());
  Check(Latin1Bytes(echo.at("method")) == entry.Request.Method);
  return 0;
}
