// An HTTP/2 server session fed arbitrary client bytes after the preface, in memory: nothing may
// crash or leak, whatever the frames say; a failed session takes no more bytes and keeps
// saying why. The first byte chooses how the owner answers (at once, by halves of its body,
// by a reset, with a body limit) and how the bytes are split into reads.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "FuzzReplies.h"
#include "headless/quolenh2connection.h"
#include "headless/quolenh2session.h"

using namespace quolen;

namespace {

class TOwner : public TH2Session::TOwner {
 public:
  TOwner(std::uint8_t flags) : FFlags(flags) {}
  TH2Session* Session = nullptr;
  std::vector<std::int32_t> Held;

  void StreamHead(TH2Stream& stream) override {
    Check(stream.HeadDone);
    stream.NoWindow = (FFlags & 0x08) != 0 && stream.Id % 4 == 1;
  }
  void StreamRequest(TH2Stream& stream) override {
    Check(stream.RequestDone);
    if ((FFlags & 0x02) != 0 && stream.Id % 3 == 0) {
      Session->ResetStream(stream.Id, 8);
      return;
    }
    const std::string body = stream.BodyTooLarge ? "too large" : stream.Body + "!";
    const bool halves = (FFlags & 0x01) != 0;
    Session->SubmitReply(stream, stream.BodyTooLarge ? 413 : 200, {{"x-fuzz", "1"}}, true, body,
                         halves ? body.size() / 2 : body.size(), true);
    if (halves) Held.push_back(stream.Id);
  }
  void StreamClosed(TH2Stream& stream, std::uint32_t) override { Check(stream.Id > 0); }

 private:
  const std::uint8_t FFlags;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  TOwner owner(flags);
  TH2Session::TSettings settings;
  settings.MaxConcurrentStreams = 1 + (flags >> 4);
  if ((flags & 0x04) != 0) settings.MaxBody = 16;
  TH2Session session(owner, settings);
  owner.Session = &session;
  std::string out;
  Check(session.Send(out));
  std::string input(H2ClientPreface);
  input.append(reinterpret_cast<const char*>(data + 1), size - 1);
  // Reads of a few sizes, so that frames split anywhere.
  const std::size_t piece = 1 + (flags >> 5) * 7;
  bool failed = false;
  for (std::size_t at = 0; at < input.size(); at += piece) {
    const std::size_t count = std::min(piece, input.size() - at);
    const bool taken =
        session.Receive(reinterpret_cast<const std::uint8_t*>(input.data() + at), count);
    if (failed) Check(!taken);
    failed = failed || !taken;
    if (failed) Check(!session.Error().empty());
    out.clear();
    session.Send(out);
    // The rest of the held bodies may go now.
    for (const std::int32_t id : owner.Held)
      if (TH2Stream* stream = session.Find(id)) session.Release(*stream, stream->ReplyBody.size());
    owner.Held.clear();
  }
  out.clear();
  session.Send(out);
  session.GoAway(0, session.LastClientStream());
  session.Send(out);
  return 0;
}
