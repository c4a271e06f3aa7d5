// An HTTP/2 client for the tests, on nghttp2's own client side: it sends requests (a body
// through the library's flow control) and records every frame it receives, the replies'
// fields and bodies, resets and GOAWAY, so that a test can say what went over the wire. Its
// bytes go through memory (Output, Input) or a socket (Pump).
#pragma once

#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace quolen {

using TH2TestFields = std::vector<std::pair<std::string, std::string>>;

struct TH2TestFrame {
  std::uint8_t Type = 0;
  std::uint8_t Flags = 0;
  std::int32_t Stream = 0;
  std::size_t Length = 0;
  std::uint32_t ErrorCode = 0;       // RST_STREAM, GOAWAY
  std::int32_t LastStream = 0;       // GOAWAY
  std::int32_t WindowIncrement = 0;  // WINDOW_UPDATE
};

struct TH2TestReply {
  TH2TestFields Fields;  // :status first
  std::string Body;
  bool Ended = false;  // END_STREAM came
  bool Reset = false;  // RST_STREAM came (or the stream closed with an error)
  std::uint32_t ResetCode = 0;
  bool Closed = false;
  std::string Field(const std::string& name) const {
    for (const auto& [n, v] : Fields)
      if (n == name) return v;
    return "\x01none";
  }
};

class TH2TestClient {
 public:
  // initialWindow: the window the client gives the server's streams (SETTINGS).
  explicit TH2TestClient(std::uint32_t initialWindow = 65535) {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, FrameReceived);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, Header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, DataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, StreamClosed);
    nghttp2_session_client_new(&FSession, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    const nghttp2_settings_entry entries[] = {
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, initialWindow}};
    nghttp2_submit_settings(FSession, NGHTTP2_FLAG_NONE, entries, 1);
  }
  ~TH2TestClient() { nghttp2_session_del(FSession); }
  TH2TestClient(const TH2TestClient&) = delete;
  TH2TestClient& operator=(const TH2TestClient&) = delete;

  // A request: :method, :path, then the fields; a body (which may be empty) with hasBody.
  std::int32_t Request(const std::string& method, const std::string& path,
                       const TH2TestFields& fields = {}, bool hasBody = false,
                       std::string body = std::string(), const std::string& authority = "a") {
    TH2TestFields all = {
        {":method", method}, {":path", path}, {":scheme", "http"}, {":authority", authority}};
    all.insert(all.end(), fields.begin(), fields.end());
    std::vector<nghttp2_nv> head;
    for (const auto& [name, value] : all)
      head.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                      value.size(), NGHTTP2_NV_FLAG_NONE});
    nghttp2_data_provider provider{};
    provider.read_callback = ReadBody;
    const std::int32_t id = nghttp2_submit_request(FSession, nullptr, head.data(), head.size(),
                                                   hasBody ? &provider : nullptr, nullptr);
    if (hasBody) FBodies[id] = {std::move(body), 0};
    return id;
  }
  // HEADERS that promise a body, which never comes.
  std::int32_t RequestWithoutEnd(const std::string& method, const std::string& path) {
    const std::int32_t id = Request(method, path, {}, true);
    FBodies[id].second = kHeld;
    return id;
  }
  void Reset(std::int32_t stream, std::uint32_t code) {
    nghttp2_submit_rst_stream(FSession, NGHTTP2_FLAG_NONE, stream, code);
  }
  // The stream 1 of an upgrade: its reply is awaited as any other.
  void Upgraded(const std::string& settings, bool head) {
    nghttp2_session_upgrade2(FSession, reinterpret_cast<const std::uint8_t*>(settings.data()),
                             settings.size(), head ? 1 : 0, nullptr);
  }
  // The SETTINGS payload an upgrade sends in HTTP2-Settings (before encoding).
  static std::string UpgradeSettings() {
    const nghttp2_settings_entry entries[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
    std::uint8_t payload[64];
    const ssize_t size = nghttp2_pack_settings_payload(payload, sizeof payload, entries, 1);
    return std::string(reinterpret_cast<const char*>(payload), static_cast<std::size_t>(size));
  }

  // What the client has to send (its preface first).
  std::string Output() {
    std::string out;
    for (;;) {
      const std::uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(FSession, &data);
      if (n <= 0) return out;
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
  }
  // Bytes from the server; false when the library refuses them (a connection error).
  bool Input(const std::string& bytes) {
    if (bytes.empty()) return true;
    const ssize_t n = nghttp2_session_mem_recv(
        FSession, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    if (n < 0) FFailed = true;
    return n >= 0;
  }

  // Over a socket (or a TLS session on it): sends what is due and reads until done() or the
  // server's end or the bound; whether done() came true.
  bool Pump(int fd, const std::function<bool()>& done,
            std::chrono::milliseconds bound = std::chrono::seconds(20), SSL* tls = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      const std::string out = Output();
      if (!out.empty() && !SendAll(fd, tls, out)) FEnded = true;
      if (done()) return true;
      if (FEnded || FFailed) return false;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) return false;
      if (tls == nullptr || SSL_pending(tls) == 0) {
        pollfd wait{fd, POLLIN, 0};
        if (poll(&wait, 1, static_cast<int>(std::min<long>(left, 50))) <= 0) continue;
      }
      char buffer[65536];
      ssize_t n = 0;
      if (tls != nullptr) {
        std::size_t got = 0;
        n = SSL_read_ex(tls, buffer, sizeof buffer, &got) == 1 ? static_cast<ssize_t>(got) : -1;
      } else {
        n = read(fd, buffer, sizeof buffer);
      }
      if (n <= 0) {
        if (n < 0) FReadError = tls != nullptr ? -1 : errno;
        FEnded = true;
        continue;
      }
      Input(std::string(buffer, static_cast<std::size_t>(n)));
    }
  }

  // Sends a PING and waits for its answer: the server has then taken every frame before it.
  bool Sync(int fd, SSL* tls = nullptr) {
    const std::size_t pings = FramesOf(NGHTTP2_PING).size();
    nghttp2_submit_ping(FSession, NGHTTP2_FLAG_NONE, nullptr);
    return Pump(
        fd, [&] { return FramesOf(NGHTTP2_PING).size() > pings; }, std::chrono::seconds(20), tls);
  }

  bool Ended() const { return FEnded; }  // the server ended the connection (or a read failed)
  int ReadError() const { return FReadError; }  // errno of the read that failed; 0: an orderly end
  bool Failed() const { return FFailed; }
  const std::vector<TH2TestFrame>& Frames() const { return FFrames; }
  std::map<std::int32_t, TH2TestReply>& Replies() { return FReplies; }
  TH2TestReply& Reply(std::int32_t stream) { return FReplies[stream]; }
  bool Done(std::int32_t stream) {
    const TH2TestReply& reply = FReplies[stream];
    return reply.Closed || reply.Reset;
  }
  // The frames of a type (on a stream, or any with -1).
  std::vector<TH2TestFrame> FramesOf(std::uint8_t type, std::int32_t stream = -1) const {
    std::vector<TH2TestFrame> found;
    for (const TH2TestFrame& frame : FFrames)
      if (frame.Type == type && (stream < 0 || frame.Stream == stream)) found.push_back(frame);
    return found;
  }
  nghttp2_session* Session() const { return FSession; }

 private:
  static TH2TestClient& Self(void* user) { return *static_cast<TH2TestClient*>(user); }

  static bool SendAll(int fd, SSL* tls, const std::string& out) {
    std::size_t at = 0;
    while (at < out.size()) {
      ssize_t n = 0;
      if (tls != nullptr) {
        std::size_t written = 0;
        n = SSL_write_ex(tls, out.data() + at, out.size() - at, &written) == 1
                ? static_cast<ssize_t>(written)
                : -1;
      } else {
        n = send(fd, out.data() + at, out.size() - at, MSG_NOSIGNAL);
      }
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
    }
    return true;
  }

  static int FrameReceived(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    TH2TestFrame seen;
    seen.Type = frame->hd.type;
    seen.Flags = frame->hd.flags;
    seen.Stream = frame->hd.stream_id;
    seen.Length = frame->hd.length;
    if (frame->hd.type == NGHTTP2_RST_STREAM) {
      seen.ErrorCode = frame->rst_stream.error_code;
      TH2TestReply& reply = Self(user).FReplies[frame->hd.stream_id];
      reply.Reset = true;
      reply.ResetCode = frame->rst_stream.error_code;
    }
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      seen.ErrorCode = frame->goaway.error_code;
      seen.LastStream = frame->goaway.last_stream_id;
    }
    if (frame->hd.type == NGHTTP2_WINDOW_UPDATE)
      seen.WindowIncrement = frame->window_update.window_size_increment;
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0)
      Self(user).FReplies[frame->hd.stream_id].Ended = true;
    Self(user).FFrames.push_back(seen);
    return 0;
  }
  static int Header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                    std::size_t nameLength, const std::uint8_t* value, std::size_t valueLength,
                    std::uint8_t, void* user) {
    Self(user).FReplies[frame->hd.stream_id].Fields.emplace_back(
        std::string(reinterpret_cast<const char*>(name), nameLength),
        std::string(reinterpret_cast<const char*>(value), valueLength));
    return 0;
  }
  static int DataChunk(nghttp2_session*, std::uint8_t, std::int32_t stream,
                       const std::uint8_t* data, std::size_t length, void* user) {
    Self(user).FReplies[stream].Body.append(reinterpret_cast<const char*>(data), length);
    return 0;
  }
  static int StreamClosed(nghttp2_session*, std::int32_t stream, std::uint32_t code, void* user) {
    TH2TestReply& reply = Self(user).FReplies[stream];
    reply.Closed = true;
    if (code != 0 && !reply.Reset) {
      reply.Reset = true;
      reply.ResetCode = code;
    }
    return 0;
  }
  static ssize_t ReadBody(nghttp2_session*, std::int32_t stream, std::uint8_t* buffer,
                          std::size_t length, std::uint32_t* flags, nghttp2_data_source*,
                          void* user) {
    auto& [body, offset] = Self(user).FBodies[stream];
    if (offset == kHeld) return NGHTTP2_ERR_DEFERRED;
    const std::size_t count = std::min(length, body.size() - offset);
    std::memcpy(buffer, body.data() + offset, count);
    offset += count;
    if (offset == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(count);
  }

  static constexpr std::size_t kHeld = static_cast<std::size_t>(-1);
  nghttp2_session* FSession = nullptr;
  std::map<std::int32_t, std::pair<std::string, std::size_t>> FBodies;
  std::map<std::int32_t, TH2TestReply> FReplies;
  std::vector<TH2TestFrame> FFrames;
  bool FEnded = false;
  bool FFailed = false;
  int FReadError = 0;
};

}  // namespace quolen
