// The HTTP/2 session in memory, against nghttp2's own client: the frames a client receives for
// each reply, flow control, the refusal of a large body, the faults' frames and the upgrade.
#include "headless/quolenh2session.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <vector>

#include "H2TestClient.h"

namespace quolen {
namespace {

// Copies what the session reports into maps keyed by stream id, so a test can check it once the
// exchange is over. The two hooks are optional: an empty std::function is tested before it is
// called, and a request without a hook simply gets no reply.
class TTestOwner : public TH2Session::TOwner {
 public:
  std::function<void(TH2Stream&)> OnHead;
  std::function<void(TH2Stream&)> OnRequest;
  std::vector<std::int32_t> Requests;
  std::map<std::int32_t, TH2Fields> Heads;
  std::map<std::int32_t, std::string> Bodies;
  std::map<std::int32_t, bool> TooLarge;
  // The code each stream was closed with. A missing key means it was never closed, so tests ask
  // count() instead of using [], which would insert an entry.
  std::map<std::int32_t, std::uint32_t> Closed;

  void StreamHead(TH2Stream& stream) override {
    Heads[stream.Id] = stream.Head;
    if (OnHead) OnHead(stream);
  }
  void StreamRequest(TH2Stream& stream) override {
    // The request is recorded before the hook runs, so the record is complete even when the hook
    // replies or resets the stream at once.
    Requests.push_back(stream.Id);
    Bodies[stream.Id] = stream.Body;
    TooLarge[stream.Id] = stream.BodyTooLarge;
    if (OnRequest) OnRequest(stream);
  }
  void StreamClosed(TH2Stream& stream, std::uint32_t code) override { Closed[stream.Id] = code; }
};

// Bytes back and forth until neither side has any to send.
void Exchange(TH2TestClient& client, TH2Session& session) {
  // A round in which both sides are silent is the only normal end. The bound turns two sides that
  // keep answering each other into a test failure instead of a hang.
  for (int round = 0; round < 10000; ++round) {
    const std::string up = client.Output();
    // What Receive returns is dropped here, so a test that expects a broken connection has to look
    // at Alive or Error itself. Send below is still called when the client had nothing, since a
    // test may have submitted a reply between two exchanges.
    if (!up.empty()) session.Receive(reinterpret_cast<const std::uint8_t*>(up.data()), up.size());
    std::string down;
    session.Send(down);
    client.Input(down);
    if (up.empty() && down.empty()) return;
  }
  ADD_FAILURE() << "the exchange did not settle";
}

// The session is declared last and so destroyed first, while the owner it was built with still
// exists.
struct SessionTest : ::testing::Test {
  TTestOwner Owner;
  TH2TestClient Client;
  TH2Session::TSettings Settings;
  std::unique_ptr<TH2Session> Session;

  // Separate from construction so that a test can change Settings first; values set after this
  // call may not reach the session.
  void Start() { Session = std::make_unique<TH2Session>(Owner, Settings); }
  // The owner replies to every request at once with this.
  void ReplyWith(int status, TH2Fields fields, bool hasBody, std::string body) {
    // The values are captured by copy because the hook runs later, inside Exchange, when the
    // arguments of ReplyWith are gone. Session is read through this at that time. The last two
    // arguments are how many bytes of the body to send and whether to end the stream after them;
    // here that is all of it, then the end.
    Owner.OnRequest = [this, status, fields, hasBody, body](TH2Stream& stream) {
      Session->SubmitReply(stream, status, fields, hasBody, body, body.size(), true);
    };
  }
};

TEST_F(SessionTest, AReplyIsHeadersWithItsStatusAndFieldsThenDataWithTheExactBody) {
  Settings.MaxConcurrentStreams = 7;
  Start();
  ReplyWith(200, {{"content-type", "text/plain"}, {"x-one", "1"}}, true, "Hello\r\n");
  const std::int32_t id = Client.Request("GET", "/x?y", {{"accept", "*/*"}});
  Exchange(Client, *Session);

  // The limit of 7 travels in the session's SETTINGS frame, so the client knows it only after an
  // exchange.
  EXPECT_EQ(nghttp2_session_get_remote_settings(Client.Session(),
                                                NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS),
            7u);
  EXPECT_EQ(Owner.Heads[id], (TH2Fields{{":method", "GET"},
                                        {":path", "/x?y"},
                                        {":scheme", "http"},
                                        {":authority", "a"},
                                        {"accept", "*/*"}}));
  const TH2TestReply& reply = Client.Reply(id);
  EXPECT_EQ(reply.Fields,
            (TH2TestFields{{":status", "200"}, {"content-type", "text/plain"}, {"x-one", "1"}}));
  EXPECT_EQ(reply.Body, "Hello\r\n");
  const auto headers = Client.FramesOf(NGHTTP2_HEADERS, id);
  const auto data = Client.FramesOf(NGHTTP2_DATA, id);
  ASSERT_EQ(headers.size(), 1u);
  // With a body to follow, HEADERS must leave the stream open. The end flag then sits on the DATA
  // frame with the body, 5 letters plus CR and LF making 7 bytes, and not on an empty frame after
  // it.
  EXPECT_EQ(headers[0].Flags & NGHTTP2_FLAG_END_STREAM, 0);
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0].Length, 7u);
  EXPECT_NE(data[0].Flags & NGHTTP2_FLAG_END_STREAM, 0);
  EXPECT_EQ(Owner.Closed.count(id), 1u);
  EXPECT_TRUE(Session->Alive());
}

TEST_F(SessionTest, AReplyWithoutBodyIsOneHeadersFrameThatEndsTheStream) {
  Start();
  // With hasBody false the end flag moves to HEADERS, as there is no DATA frame left to carry it.
  ReplyWith(204, {{"x-none", "0"}}, false, "");
  const std::int32_t id = Client.Request("HEAD", "/");
  Exchange(Client, *Session);
  const auto headers = Client.FramesOf(NGHTTP2_HEADERS, id);
  ASSERT_EQ(headers.size(), 1u);
  EXPECT_NE(headers[0].Flags & NGHTTP2_FLAG_END_STREAM, 0);
  EXPECT_TRUE(Client.FramesOf(NGHTTP2_DATA, id).empty());
  EXPECT_EQ(Client.Reply(id).Field(":status"), "204");
}

// A reply waits for its owner without holding the others: stream 3's goes out first.
TEST_F(SessionTest, StreamsAreAnsweredInTheOrderTheirRepliesAreReady) {
  Start();
  // The stream is kept by pointer beyond the callback, so this relies on the session keeping an
  // unanswered stream at the same address.
  std::vector<TH2Stream*> held;
  Owner.OnRequest = [&](TH2Stream& stream) {
    if (stream.Id == 1) {
      held.push_back(&stream);
      return;
    }
    Session->SubmitReply(stream, 200, {}, true, "three", 5, true);
  };
  // A client's streams take odd ids in rising order, so these are 1 and 3, and the hook's test for
  // 1 holds back the first.
  const std::int32_t first = Client.Request("GET", "/slow");
  const std::int32_t second = Client.Request("GET", "/fast");
  // This returns although stream 1 is unanswered, because a waiting stream gives neither side
  // anything to send.
  Exchange(Client, *Session);
  EXPECT_TRUE(Client.Reply(second).Ended);
  EXPECT_FALSE(Client.Reply(first).Ended);
  ASSERT_EQ(held.size(), 1u);
  Session->SubmitReply(*held[0], 200, {}, true, "one", 3, true);
  Exchange(Client, *Session);
  EXPECT_EQ(Client.Reply(first).Body, "one");
  EXPECT_EQ(Client.Reply(second).Body, "three");
}

// A body beyond the first window arrives whole: the window is given back as it is taken.
TEST_F(SessionTest, ABodyLargerThanTheWindowArrivesWhole) {
  Start();
  ReplyWith(200, {}, true, "ok");
  // The protocol's default window is 65535 bytes, for the stream and for the connection alike.
  // 200000 bytes are more than three times that, so the upload needs both windows topped up on the
  // way. Updates for the connection are counted under stream 0.
  const std::string body(200000, 'b');
  const std::int32_t id = Client.Request("POST", "/up", {}, true, body);
  Exchange(Client, *Session);
  EXPECT_EQ(Owner.Bodies[id], body);
  EXPECT_FALSE(Client.FramesOf(NGHTTP2_WINDOW_UPDATE, id).empty());
  EXPECT_FALSE(Client.FramesOf(NGHTTP2_WINDOW_UPDATE, 0).empty());
  EXPECT_EQ(Client.Reply(id).Body, "ok");
}

// A stream without window stalls its upload; the other stream's body goes on, since the
// connection's window is given back for both.
TEST_F(SessionTest, AStreamWithoutWindowStallsWhileAnotherGetsItsWindowUpdates) {
  Start();
  // The flag is set at the head, before the body has been taken, so that no window is given back
  // for stream 1 from its first byte on.
  Owner.OnHead = [](TH2Stream& stream) { stream.NoWindow = stream.Id == 1; };
  ReplyWith(200, {}, true, "ok");
  // With the default window of 65535 the stalled stream can send only part of its 100000 bytes.
  // Those bytes also use up the connection's window, which both streams share, so the second body
  // could not finish if they were not given back there.
  const std::string body(100000, 'u');
  const std::int32_t stalled = Client.Request("POST", "/a", {}, true, body);
  const std::int32_t going = Client.Request("POST", "/b", {}, true, body);
  Exchange(Client, *Session);
  EXPECT_TRUE(Client.FramesOf(NGHTTP2_WINDOW_UPDATE, stalled).empty());
  EXPECT_FALSE(Client.FramesOf(NGHTTP2_WINDOW_UPDATE, going).empty());
  EXPECT_FALSE(Client.FramesOf(NGHTTP2_WINDOW_UPDATE, 0).empty());
  EXPECT_EQ(Owner.Bodies[going], body);
  // StreamRequest comes only once a body is complete, so the stalled stream is not listed and the
  // hook never answers it.
  EXPECT_EQ(Owner.Requests, std::vector<std::int32_t>{going});
  EXPECT_FALSE(Client.Reply(stalled).Ended);
}

TEST_F(SessionTest, ABodyBeyondTheLimitIsRefusedByItsLengthOrByWhatArrives) {
  Settings.MaxBody = 10;
  Start();
  // The hook answers 413 to every request, even the one within the limit. The status therefore
  // says nothing about refusal; TooLarge and Bodies do.
  ReplyWith(413, {}, true, "too large");
  struct TCase {
    const char* Name;
    TH2TestFields Fields;
    std::size_t Size;
    bool Refused;
  };
  // A length of 100000 can be refused from the head alone, while 100 bytes without a length are
  // found out only as they arrive. Exactly 10 bytes pass, so the limit is inclusive.
  const TCase cases[] = {
      {"announced", {{"content-length", "100000"}}, 100000, true},
      {"unannounced", {}, 100, true},
      {"at the limit", {{"content-length", "10"}}, 10, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::int32_t id = Client.Request("POST", "/", c.Fields, true, std::string(c.Size, 'x'));
    Exchange(Client, *Session);
    EXPECT_EQ(Owner.TooLarge[id], c.Refused);
    // A refused body is handed over empty, not cut to its first 10 bytes.
    EXPECT_EQ(Owner.Bodies[id], c.Refused ? "" : std::string(c.Size, 'x'));
    EXPECT_EQ(Client.Reply(id).Field(":status"), "413");
  }
  // Refused at its head, the announced body (beyond the first window) was still coming: the
  // client is told to stop without an error.
  const auto resets = Client.FramesOf(NGHTTP2_RST_STREAM, 1);
  ASSERT_EQ(resets.size(), 1u);
  // Code 0 is NO_ERROR. The reply is complete, and the reset only stops the rest of the upload.
  EXPECT_EQ(resets[0].ErrorCode, 0u);
}

TEST_F(SessionTest, TheFaultsFramesAreWhatTheClientReceives) {
  Start();
  const std::int32_t reset = Client.Request("GET", "/reset");
  const std::int32_t stalled = Client.Request("GET", "/stall");
  const std::int32_t cut = Client.Request("GET", "/cut");
  // The hook can compare with ids assigned above because the requests only wait in the client
  // until Exchange carries them over.
  Owner.OnRequest = [&](TH2Stream& stream) {
    if (stream.Id == reset) Session->ResetStream(stream.Id, NGHTTP2_CANCEL);
    // Sending 0 bytes without an end gives the headers and then silence. The next line lets 4 of
    // 10 bytes through, so the client holds "0123" on a stream that stays open.
    if (stream.Id == stalled) Session->SubmitReply(stream, 200, {}, true, "never", 0, false);
    if (stream.Id == cut) Session->SubmitReply(stream, 200, {}, true, "0123456789", 4, false);
  };
  Exchange(Client, *Session);
  ASSERT_EQ(Client.FramesOf(NGHTTP2_RST_STREAM, reset).size(), 1u);
  EXPECT_EQ(Client.FramesOf(NGHTTP2_RST_STREAM, reset)[0].ErrorCode, NGHTTP2_CANCEL);
  // HEADERS that do not end the stream, and no DATA ever.
  ASSERT_EQ(Client.FramesOf(NGHTTP2_HEADERS, stalled).size(), 1u);
  EXPECT_EQ(Client.FramesOf(NGHTTP2_HEADERS, stalled)[0].Flags & NGHTTP2_FLAG_END_STREAM, 0);
  EXPECT_TRUE(Client.FramesOf(NGHTTP2_DATA, stalled).empty());
  EXPECT_EQ(Client.Reply(cut).Body, "0123");
  EXPECT_FALSE(Client.Reply(cut).Ended);

  // The last stream named is the first request's, id 1, although 3 and 5 were already open. The
  // client must receive the id and the code just as they were passed in.
  Session->GoAway(NGHTTP2_ENHANCE_YOUR_CALM, reset);
  Exchange(Client, *Session);
  const auto goaway = Client.FramesOf(NGHTTP2_GOAWAY);
  ASSERT_EQ(goaway.size(), 1u);
  EXPECT_EQ(goaway[0].LastStream, reset);
  EXPECT_EQ(goaway[0].ErrorCode, NGHTTP2_ENHANCE_YOUR_CALM);
  EXPECT_TRUE(Session->Error().empty());  // its own GOAWAY is no failure
}

TEST_F(SessionTest, TheUpgradedRequestIsStreamOne) {
  Start();
  const std::string settings = TH2TestClient::UpgradeSettings();
  // Stream 1 stands for the request that came before the switch to HTTP/2. It is already complete,
  // so the test replies to the returned stream itself instead of waiting for StreamRequest.
  TH2Stream* stream = Session->Upgrade(settings, false);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream->Id, 1);
  EXPECT_TRUE(stream->RequestDone);
  // The client is given the same settings, so that both sides agree on stream 1 before any frame
  // is exchanged.
  Client.Upgraded(settings, false);
  Session->SubmitReply(*stream, 200, {{"x-up", "1"}}, true, "upgraded", 8, true);
  Exchange(Client, *Session);
  EXPECT_EQ(Client.Reply(1).Field("x-up"), "1");
  EXPECT_EQ(Client.Reply(1).Body, "upgraded");
  EXPECT_TRUE(Client.Reply(1).Ended);
  // An entry in a SETTINGS payload takes six bytes, two for the id and four for the value, so five
  // bytes cannot be a whole list.
  EXPECT_EQ(Session->Upgrade("12345", false), nullptr);  // not whole settings
}

TEST_F(SessionTest, AClientThatBreaksTheProtocolGetsAConnectionError) {
  Start();
  Client.Request("GET", "/");
  // The client's own opening bytes go first, so that the bad frame is what breaks the connection
  // and not a missing preface. The frame's size of 10 is given explicitly because its zero bytes
  // would otherwise end the string.
  std::string bytes = Client.Output();
  // A DATA frame on stream 0, which no DATA frame may have.
  bytes += std::string("\x00\x00\x01\x00\x00\x00\x00\x00\x00x", 10);
  Session->Receive(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  std::string out;
  // The session still has a GOAWAY to deliver after the error, so Send is called once more before
  // the connection counts as dead.
  Session->Send(out);
  Client.Input(out);
  const auto goaway = Client.FramesOf(NGHTTP2_GOAWAY);
  ASSERT_EQ(goaway.size(), 1u);
  EXPECT_EQ(goaway[0].ErrorCode, NGHTTP2_PROTOCOL_ERROR);
  EXPECT_FALSE(Session->Alive());
  EXPECT_NE(Session->Error().find("GOAWAY PROTOCOL_ERROR"), std::string::npos) << Session->Error();

  // Bytes that are no preface at all end it at once.
  TH2Session other(Owner, Settings);
  // A new session is used because the first has ended. An HTTP/2 client must open with a fixed
  // preface starting with "PRI", so a plain HTTP/1.1 request is already wrong at its first byte.
  const std::string notPreface = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  EXPECT_FALSE(
      other.Receive(reinterpret_cast<const std::uint8_t*>(notPreface.data()), notPreface.size()));
  EXPECT_FALSE(other.Error().empty());
}

}  // namespace
}  // namespace quolen
