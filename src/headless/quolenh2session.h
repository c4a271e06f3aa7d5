// One HTTP/2 connection's protocol in memory, on libnghttp2: bytes received go in, the bytes the
// protocol wants sent come out, and the owner hears of each stream's request (its head, then
// head and body) and of each stream's end. The owner answers with a reply whose body goes out
// as far as the owner releases it, so that a delay, a dribble or a stall of one stream is the
// owner's timer, never a wait. No socket and no thread: the connection's thread drives it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct nghttp2_session;

namespace quolen {

// Header fields in order, as name and value bytes.
using TH2Fields = std::vector<std::pair<std::string, std::string>>;

// One stream: its request as it arrives, and its reply's body as the owner releases it.
struct TH2Stream {
  std::int32_t Id = 0;
  TH2Fields Head;              // the request's fields, pseudo-header fields first, as received
  std::string Body;            // the request's body (none once it passed the limit)
  std::int64_t BodyBytes = 0;  // the body's bytes received
  bool HeadDone = false;       // the head is whole
  bool ClientEnded = false;    // the client ended its side (END_STREAM)
  bool RequestDone = false;    // head and body are whole (or the body was refused)
  bool BodyTooLarge = false;   // the body passed the session's limit: it is dropped
  bool NoWindow = false;       // its body gets no flow-control window back
  // The reply: its body's bytes, how many of them may go out now, how many did. With Ends the
  // stream ends once every byte has gone; without it the body stays open after the released
  // bytes (a cut reply, a stall).
  bool Replied = false;
  std::string ReplyBody;
  std::size_t Released = 0;
  std::size_t Offset = 0;
  bool Ends = true;
  bool ReplyDone = false;      // its last frame went out
  std::int64_t BytesSent = 0;  // frame bytes sent on it, frame headers included
};

class TH2Session {
 public:
  class TOwner {
   public:
    virtual ~TOwner() = default;
    // The request head of the stream is whole; the owner may set NoWindow.
    virtual void StreamHead(TH2Stream& stream) { (void)stream; }
    // Head and body are whole, or the body was refused (BodyTooLarge).
    virtual void StreamRequest(TH2Stream& stream) = 0;
    // The reply's last byte went out (the stream may stay open for the client's side).
    virtual void StreamReplied(TH2Stream& stream) { (void)stream; }
    // The stream is closed (errorCode is the RST_STREAM's, or 0); it is freed after this.
    virtual void StreamClosed(TH2Stream& stream, std::uint32_t errorCode) {
      (void)stream;
      (void)errorCode;
    }
  };

  struct TSettings {
    std::uint32_t MaxConcurrentStreams = 100;
    std::int64_t MaxBody = -1;  // a request body beyond it is refused; below 0: no limit
  };

  // A server's session; its SETTINGS are the first bytes Send gives.
  TH2Session(TOwner& owner, const TSettings& settings);
  ~TH2Session();
  TH2Session(const TH2Session&) = delete;
  TH2Session& operator=(const TH2Session&) = delete;

  // The HTTP/1.1 request that asked for the upgrade becomes stream 1, half closed by the
  // client: settings is the HTTP2-Settings header's payload (decoded), head whether it was a
  // HEAD request. False when the settings do not read. The stream is given back, its request
  // to be filled in by the caller.
  TH2Stream* Upgrade(const std::string& settings, bool head);

  // Feeds bytes the client sent. False once the session has failed (the client broke the
  // protocol: the GOAWAY it gets is among what Send gives); Error() says why.
  bool Receive(const std::uint8_t* data, std::size_t size);
  // Appends what the session has to send; false once it failed.
  bool Send(std::string& out);
  // Whether the session still reads or writes (false once it ended, a GOAWAY both ways).
  bool Alive() const;
  // Why the session failed or the client got a connection error ("GOAWAY PROTOCOL_ERROR:
  // ..."); empty when it did not.
  std::string Error() const;

  // The reply of a stream: status, fields (names in lower case), and body; hasBody false sends
  // HEADERS that end the stream. released bytes of the body may go out now; ends: the stream
  // ends after the whole body.
  void SubmitReply(TH2Stream& stream, int status, const TH2Fields& fields, bool hasBody,
                   std::string body, std::size_t released, bool ends);
  // More of the reply's body may go out (up to released bytes of it).
  void Release(TH2Stream& stream, std::size_t released);
  void ResetStream(std::int32_t stream, std::uint32_t errorCode);
  // GOAWAY naming lastStream as the last one processed.
  void GoAway(std::uint32_t errorCode, std::int32_t lastStream);
  // The highest stream the client opened.
  std::int32_t LastClientStream() const;
  TH2Stream* Find(std::int32_t id);
  std::size_t OpenStreams() const { return FStreams.size(); }
  // Whether an output frame is waiting (Send would give bytes).
  bool WantsWrite() const;

  // For the session's callbacks.
  struct TCallbacks;

 private:
  TH2Stream& Open(std::int32_t id);
  // The stream's request is whole: the owner hears of it once.
  void Complete(TH2Stream& stream);
  // Gives the window of length bytes received back: the connection's always, the stream's
  // unless it gets none.
  void Consume(TH2Stream* stream, std::int32_t id, std::size_t length);

  TOwner& FOwner;
  TSettings FSettings;
  nghttp2_session* FSession = nullptr;
  std::map<std::int32_t, std::unique_ptr<TH2Stream>> FStreams;
  std::string FError;
  std::string FLastError;  // the library's last word on what went wrong
  bool FFailed = false;
  bool FOwnGoAway = false;  // a GOAWAY the owner asked for
};

}  // namespace quolen
