/*
 * Wraps an nghttp2 server session and keeps a map from stream id to the request and reply state of
 * that stream. Receive pushes client bytes into the library, which calls back into TCallbacks;
 * those fill the stream and tell the owner, all before Receive returns. SubmitReply and Release
 * only change state and queue work, and bytes come out when Send is called. Send runs callbacks
 * too: ReadBody supplies the body and FrameSent notices the end of a reply. A failure reported by
 * the library sets FFailed, after which Receive and Send refuse to go on.
 */
#include "headless/quolenh2session.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "headless/quolenfaults.h"

namespace quolen {

// The functions given to the C library. Their user pointer is the TH2Session passed at
// construction, and being nested lets them reach its private members. Returning 0 tells the
// library to carry on.
struct TH2Session::TCallbacks {
  static TH2Session& Self(void* user) { return *static_cast<TH2Session*>(user); }

  static int BeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    // Trailers arrive as HEADERS of another category, so they must not open the stream anew and
    // wipe its request.
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST)
      Self(user).Open(frame->hd.stream_id);
    return 0;
  }

  static int Header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                    std::size_t nameLength, const std::uint8_t* value, std::size_t valueLength,
                    std::uint8_t, void* user) {
    // Trailer fields are not kept: nothing here reads them.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    if (TH2Stream* stream = Self(user).Find(frame->hd.stream_id))
      stream->Head.emplace_back(std::string(reinterpret_cast<const char*>(name), nameLength),
                                std::string(reinterpret_cast<const char*>(value), valueLength));
    return 0;
  }

  static int FrameReceived(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    TH2Session& self = Self(user);
    TH2Stream* stream = self.Find(frame->hd.stream_id);
    // Frames of the connection itself, such as SETTINGS, carry stream id 0, which is never in the
    // map.
    if (stream == nullptr) return 0;
    const bool ends = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      stream->HeadDone = true;
      stream->ClientEnded = ends;
      // A body announced beyond the limit is refused before any of it is read.
      for (const auto& [name, value] : stream->Head)
        if (name == "content-length" && self.FSettings.MaxBody >= 0) {
          const auto length = ParseWholeNumber(value, 0, INT64_MAX);
          if (length && *length > self.FSettings.MaxBody) stream->BodyTooLarge = true;
        }
      // The owner hears of the head before any DATA of the stream is taken, so a NoWindow set here
      // holds from the first body byte.
      self.FOwner.StreamHead(*stream);
      if (ends || stream->BodyTooLarge) self.Complete(*stream);
    } else if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) && ends) {
      // Reached by the last DATA frame or by trailers. A refused body that ends here was already
      // reported, and Complete ignores the second call.
      stream->ClientEnded = true;
      self.Complete(*stream);
    }
    return 0;
  }

  static int DataChunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                       std::size_t length, void* user) {
    TH2Session& self = Self(user);
    TH2Stream* stream = self.Find(id);
    if (stream != nullptr) {
      stream->BodyBytes += static_cast<std::int64_t>(length);
      if (!stream->BodyTooLarge) {
        stream->Body.append(reinterpret_cast<const char*>(data), length);
        // The chunk is added first and checked after, so a body of exactly MaxBody passes. With
        // MaxBody 10, chunks of 8 and 5 bytes make 13: the body is dropped and the owner is told
        // at once, while BodyBytes goes on counting.
        if (self.FSettings.MaxBody >= 0 && stream->BodyBytes > self.FSettings.MaxBody) {
          stream->BodyTooLarge = true;
          stream->Body.clear();
          stream->Body.shrink_to_fit();
          self.Complete(*stream);
        }
      }
    }
    // Done for dropped bodies and unknown streams too: automatic window updates are off, so bytes
    // not given back would shrink the connection's window until every stream stalled.
    self.Consume(stream, id, length);
    return 0;
  }

  static int StreamClosed(nghttp2_session*, std::int32_t id, std::uint32_t errorCode, void* user) {
    TH2Session& self = Self(user);
    const auto found = self.FStreams.find(id);
    if (found == self.FStreams.end()) return 0;
    // Taken out of the map before the owner is called, so Find no longer gives it, yet the object
    // lives until this function returns.
    std::unique_ptr<TH2Stream> stream = std::move(found->second);
    self.FStreams.erase(found);
    self.FOwner.StreamClosed(*stream, errorCode);
    return 0;
  }

  static int FrameSent(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    TH2Session& self = Self(user);
    // A GOAWAY with an error that the owner did not ask for is the library's answer to a
    // connection error. Only the first one is kept.
    if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.error_code != NGHTTP2_NO_ERROR &&
        !self.FOwnGoAway && self.FError.empty())
      self.FError = "GOAWAY " + H2ErrorCodeText(frame->goaway.error_code);
    TH2Stream* stream = self.Find(frame->hd.stream_id);
    if (stream == nullptr) return 0;
    // A frame header is 9 bytes, so a DATA frame with 100 bytes of payload adds 109.
    stream->BytesSent += 9 + static_cast<std::int64_t>(frame->hd.length);
    const bool ends = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (ends && stream->Replied &&
        (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA)) {
      stream->ReplyDone = true;
      // A client still sending a body the reply no longer needs (a refused one) is asked to
      // stop without an error (RFC 9113, section 8.1).
      const std::int32_t id = stream->Id;
      // Read before the owner is called, so the decision does not depend on what it does with the
      // stream.
      const bool sending = !stream->ClientEnded;
      self.FOwner.StreamReplied(*stream);
      if (sending)
        nghttp2_submit_rst_stream(self.FSession, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR);
    }
    return 0;
  }

  static int Failed(nghttp2_session*, int, const char* message, std::size_t length, void* user) {
    TH2Session& self = Self(user);
    self.FLastError.assign(message, length);
    return 0;
  }

  // Hands out the bytes between Offset and Released. With a 10-byte body and 4 released, the first
  // call gives 4 and the next defers until Release resumes the stream. The end is tested against
  // the whole body, not the released part; an empty body with Ends finishes at once, and without
  // Ends the stream keeps deferring after its last byte.
  static ssize_t ReadBody(nghttp2_session*, std::int32_t id, std::uint8_t* buffer,
                          std::size_t length, std::uint32_t* flags, nghttp2_data_source*,
                          void* user) {
    TH2Stream* stream = Self(user).Find(id);
    // This error makes the library reset the one stream; the session lives on.
    if (stream == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    const std::size_t count = std::min(length, stream->Released - stream->Offset);
    if (count > 0) std::memcpy(buffer, stream->ReplyBody.data() + stream->Offset, count);
    stream->Offset += count;
    if (stream->Ends && stream->Offset == stream->ReplyBody.size()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(count);
    }
    if (count == 0) return NGHTTP2_ERR_DEFERRED;
    return static_cast<ssize_t>(count);
  }
};

TH2Session::TH2Session(TOwner& owner, const TSettings& settings)
    : FOwner(owner), FSettings(settings) {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, TCallbacks::BeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, TCallbacks::Header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, TCallbacks::FrameReceived);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, TCallbacks::DataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, TCallbacks::StreamClosed);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, TCallbacks::FrameSent);
  nghttp2_session_callbacks_set_error_callback2(callbacks, TCallbacks::Failed);
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  // The window of a request body is given back as the body is taken, so that a stream can be
  // kept without it (no-window) while the others go on.
  nghttp2_option_set_no_auto_window_update(option, 1);
  // The library keeps this pointer for its callbacks, so the object must stay at its address. It
  // copies the callbacks and options, which is why both can be freed right after.
  nghttp2_session_server_new2(&FSession, callbacks, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  const nghttp2_settings_entry entries[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, settings.MaxConcurrentStreams}};
  nghttp2_submit_settings(FSession, NGHTTP2_FLAG_NONE, entries, std::size(entries));
}

TH2Session::~TH2Session() { nghttp2_session_del(FSession); }

TH2Stream& TH2Session::Open(std::int32_t id) {
  auto stream = std::make_unique<TH2Stream>();
  stream->Id = id;
  TH2Stream& opened = *stream;
  // The map holds pointers, so references to a stream stay valid while others are added or
  // removed.
  FStreams[id] = std::move(stream);
  return opened;
}

TH2Stream* TH2Session::Find(std::int32_t id) {
  const auto found = FStreams.find(id);
  return found != FStreams.end() ? found->second.get() : nullptr;
}

void TH2Session::Complete(TH2Stream& stream) {
  if (stream.RequestDone) return;
  // Set before the call, so the owner hears of a request once even if its body is refused first
  // and ended later.
  stream.RequestDone = true;
  FOwner.StreamRequest(stream);
}

void TH2Session::Consume(TH2Stream* stream, std::int32_t id, std::size_t length) {
  if (stream != nullptr && stream->NoWindow)
    nghttp2_session_consume_connection(FSession, length);
  else
    nghttp2_session_consume(FSession, id, length);
}

TH2Stream* TH2Session::Upgrade(const std::string& settings, bool head) {
  if (nghttp2_session_upgrade2(FSession, reinterpret_cast<const std::uint8_t*>(settings.data()),
                               settings.size(), head ? 1 : 0, nullptr) != 0)
    return nullptr;
  // The library opens stream 1 itself without calling BeginHeaders, so it is added here. Its
  // request is already whole, so neither StreamHead nor StreamRequest is called for it.
  TH2Stream& stream = Open(1);
  stream.HeadDone = true;
  stream.ClientEnded = true;
  stream.RequestDone = true;
  return &stream;
}

bool TH2Session::Receive(const std::uint8_t* data, std::size_t size) {
  if (FFailed) return false;
  const ssize_t taken = nghttp2_session_mem_recv(FSession, data, size);
  if (taken < 0) {
    FFailed = true;
    if (FError.empty()) FError = nghttp2_strerror(static_cast<int>(taken));
    return false;
  }
  return true;
}

bool TH2Session::Send(std::string& out) {
  if (FFailed) return false;
  for (;;) {
    const std::uint8_t* data = nullptr;
    const ssize_t count = nghttp2_session_mem_send(FSession, &data);
    if (count < 0) {
      FFailed = true;
      if (FError.empty()) FError = nghttp2_strerror(static_cast<int>(count));
      return false;
    }
    if (count == 0) return true;
    // The library's buffer is valid only until its next call, so it is copied each round. Bytes
    // appended before a failure stay in out.
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(count));
  }
}

bool TH2Session::Alive() const {
  return !FFailed &&
         (nghttp2_session_want_read(FSession) != 0 || nghttp2_session_want_write(FSession) != 0);
}

std::string TH2Session::Error() const {
  // The library's message alone is no failure; it is only added as detail to a recorded error.
  if (FError.empty()) return std::string();
  return FLastError.empty() ? FError : FError + ": " + FLastError;
}

bool TH2Session::WantsWrite() const { return nghttp2_session_want_write(FSession) != 0; }

void TH2Session::SubmitReply(TH2Stream& stream, int status, const TH2Fields& fields, bool hasBody,
                             std::string body, std::size_t released, bool ends) {
  stream.Replied = true;
  stream.ReplyBody = std::move(body);
  // Keeps Offset <= Released <= body size, on which the unsigned subtraction in ReadBody relies.
  stream.Released = std::min(released, stream.ReplyBody.size());
  stream.Offset = 0;
  stream.Ends = ends;
  const std::string statusText = std::to_string(status);
  std::vector<nghttp2_nv> head;
  head.reserve(fields.size() + 1);
  const auto add = [&head](std::string_view name, std::string_view value) {
    // Without the no-copy flags the library copies names and values, so they need to live only
    // until the submit call returns. The casts are there because its struct takes non-const
    // pointers.
    head.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE});
  };
  // Pseudo-header fields must come before the regular ones.
  add(":status", statusText);
  for (const auto& [name, value] : fields) add(name, value);
  nghttp2_data_provider provider{};
  provider.read_callback = TCallbacks::ReadBody;
  nghttp2_submit_response(FSession, stream.Id, head.data(), head.size(),
                          hasBody ? &provider : nullptr);
}

void TH2Session::Release(TH2Stream& stream, std::size_t released) {
  // The limit never moves back: with a 10-byte body and 6 released, asking for 4 keeps 6 and
  // asking for 99 gives 10.
  stream.Released = std::min(std::max(released, stream.Released), stream.ReplyBody.size());
  // A deferred stream is not asked for data again until it is resumed.
  nghttp2_session_resume_data(FSession, stream.Id);
}

void TH2Session::ResetStream(std::int32_t stream, std::uint32_t errorCode) {
  // Only queued: the stream stays in the map until Send puts the frame out and StreamClosed runs.
  nghttp2_submit_rst_stream(FSession, NGHTTP2_FLAG_NONE, stream, errorCode);
}

void TH2Session::GoAway(std::uint32_t errorCode, std::int32_t lastStream) {
  // Keeps FrameSent from recording this GOAWAY as an error. It is not cleared again, so later ones
  // are not recorded either.
  FOwnGoAway = true;
  nghttp2_submit_goaway(FSession, NGHTTP2_FLAG_NONE, lastStream, errorCode, nullptr, 0);
}

std::int32_t TH2Session::LastClientStream() const {
  return nghttp2_session_get_last_proc_stream_id(FSession);
}

}  // namespace quolen
