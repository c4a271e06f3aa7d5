// Checks shared by the fuzz targets that run the request loop: a failed check aborts (which
// the fuzzer reports), and the server's output must be whole replies, one after the other.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace quolen {

#define Check(condition) CheckAt((condition), #condition, __LINE__)
inline void CheckAt(bool condition, const char* text, int line) {
  if (condition) return;
  std::fprintf(stderr, "check failed at line %d: %s\n", line, text);
  std::abort();
}

inline bool StartsWith(const std::string& text, std::size_t at, const char* prefix) {
  return text.compare(at, std::string(prefix).size(), prefix) == 0;
}

// The header names the server writes.
inline bool KnownHeaderLine(const std::string& line) {
  static const char* const names[] = {"Connection: ",  "Content-Type: ", "Content-Length: ",
                                      "Location: ",    "Set-Cookie: ",   "Server: "};
  for (const char* name : names)
    if (StartsWith(line, 0, name)) return true;
  return false;
}

// Walks the replies of the output: each a status line, header lines of the names the server
// writes (a text from the request can never start a header of its own), an empty line and
// exactly Content-Length bytes of body; aborts on anything that is not one.
inline void CheckReplies(const std::string& out) {
  std::size_t at = 0;
  while (at < out.size()) {
    const std::size_t end = out.find("\r\n\r\n", at);
    Check(end != std::string::npos);
    const std::string block = out.substr(at, end - at + 2);
    std::size_t lineStart = 0;
    std::int64_t length = -1;
    bool first = true;
    bool interim = false;
    while (lineStart < block.size()) {
      const std::size_t lineEnd = block.find("\r\n", lineStart);
      const std::string line = block.substr(lineStart, lineEnd - lineStart);
      Check(line.find('\r') == std::string::npos && line.find('\n') == std::string::npos);
      if (first) {
        // The interim reply starts with the client's own version text.
        interim = line.size() >= 13 && line.compare(line.size() - 13, 13, " 100 Continue") == 0;
        Check(interim || StartsWith(line, 0, "HTTP/1.1 "));
        first = false;
      } else {
        Check(!interim);
        Check(KnownHeaderLine(line));
        if (StartsWith(line, 0, "Content-Length: "))
          length = std::stoll(line.substr(std::string("Content-Length: ").size()));
      }
      lineStart = lineEnd + 2;
    }
    at = end + 4;
    if (interim) continue;
    Check(length >= 0);
    Check(out.size() - at >= static_cast<std::size_t>(length));
    at += static_cast<std::size_t>(length);
  }
}

}  // namespace quolen
