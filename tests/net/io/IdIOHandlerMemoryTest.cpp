// The base handler's line reading over every split of its input, and the in-memory handler
// that the protocol tests build on.
#include <gtest/gtest.h>

#include <algorithm>

#include "MemoryIOHandler.h"
#include "net/io/IdIntercept.h"

namespace quolen {
namespace {

std::unique_ptr<TIdIOHandlerMemory> OpenedHandler() {
  auto handler = MakeComponent<TIdIOHandlerMemory>();
  handler->Open();
  return handler;
}

TEST(IdIOHandlerMemory, LinesReadTheSameAtEverySplit) {
  const std::string input = "GET / HTTP/1.1\r\nHost: a\r\n\r\nrest";
  // Both ends are included, so one piece may be empty. A cut at 15 falls between "\r" and "\n" and
  // must not yield an extra empty line.
  for (std::size_t cut = 0; cut <= input.size(); ++cut) {
    SCOPED_TRACE(cut);
    auto handler = OpenedHandler();
    handler->SetInput({input.substr(0, cut), input.substr(cut)});
    EXPECT_EQ(handler->ReadLn(), u"GET / HTTP/1.1");
    EXPECT_EQ(handler->ReadLn(), u"Host: a");
    EXPECT_EQ(handler->ReadLn(), u"");
    TIdByteArray rest;
    handler->ReadBytes(rest, 4);
    EXPECT_EQ(std::string(rest.begin(), rest.end()), "rest");
    // With the input used up, the handler by default acts like a peer that has closed.
    EXPECT_THROW(handler->ReadLn(), EIdConnClosedGracefully);
  }
}

TEST(IdIOHandlerMemory, ASilentPeerTimesOutAndAnInjectedFailureRaises) {
  auto handler = OpenedHandler();
  // Passing false keeps the peer connected but silent, so the unfinished line ends in a timeout
  // instead of a close.
  handler->SetInput({"half a li"}, false);
  EXPECT_THROW(handler->ReadLn(), EIdReadTimeout);

  handler = OpenedHandler();
  handler->Write(IdString(u"one"));
  // The operations done so far are the allowance, so the very next one fails.
  handler->FailAfter(handler->Operations(), EPIPE);
  try {
    handler->Write(IdString(u"two"));
    FAIL() << "the injected failure did not raise";
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(e.LastError(), EPIPE);
  }
  // The failed write must leave no part of its text in the output.
  EXPECT_EQ(handler->Output(), "one");
}


// Receives without waiting first, as a socket handler does, and notes for each receive whether
// the block it was handed had been cleared for it. The part of the block a receive leaves
// unused is marked, so that bytes beyond the count cannot pass unseen. With a wait before the
// n-th receive, the n-th look without waiting finds nothing.
class TReceiveFirstHandler : public TIdIOHandlerMemory {
 public:
  using TIdIOHandlerMemory::TIdIOHandlerMemory;
  std::vector<bool> FCleared;
  int FWaitBefore = -1;

 protected:
  bool ReceiveFirst(int) override { return true; }
  bool ReceiveChunkNoWait(TIdByteArray& buffer, int& count) override {
    if (static_cast<int>(FCleared.size()) == FWaitBefore && !FWaited) {
      FWaited = true;
      return false;
    }
    count = ReceiveChunk(buffer);
    return true;
  }
  int ReceiveChunk(TIdByteArray& buffer) override {
    FCleared.push_back(
        std::all_of(buffer.begin(), buffer.end(), [](std::uint8_t b) { return b == 0; }));
    const int count = TIdIOHandlerMemory::ReceiveChunk(buffer);
    std::fill(buffer.begin() + std::max(count, 0), buffer.end(), std::uint8_t{'#'});
    return count;
  }

 private:
  bool FWaited = false;
};

// Doubles every byte received.
class TDoublingIntercept : public TIdConnectionIntercept {
 public:
  using TIdConnectionIntercept::TIdConnectionIntercept;
  void Receive(TIdByteArray& buffer) override {
    TIdByteArray doubled;
    for (const std::uint8_t b : buffer) doubled.insert(doubled.end(), 2, b);
    buffer.swap(doubled);
  }
};

// A fill receives into the block the fill before it used, without clearing it again, and takes
// only the bytes received; a fill that has to wait gives its block up first (an idle
// connection holds none), so the receive after the wait gets a new one.
TEST(IdIOHandlerMemory, FillsReuseTheReceiveBlockUntilOneWaits) {
  struct TCase {
    const char* name;
    bool intercept;
    int waitBefore;
    std::string expected;
    bool secondCleared;
  };
  const TCase cases[] = {
      {"plain", false, -1, "abcdz", false},
      {"through an intercept", true, -1, "aabbccddzz", false},
      {"a wait before the second", false, 1, "abcdz", true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto handler = MakeComponent<TReceiveFirstHandler>();
    auto intercept = MakeComponent<TDoublingIntercept>();
    if (c.intercept) handler->SetIntercept(intercept.get());
    handler->FWaitBefore = c.waitBefore;
    handler->Open();
    handler->SetInput({"abcd", "z"});
    TIdByteArray bytes;
    handler->ReadBytes(bytes, static_cast<std::int32_t>(c.expected.size()));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.expected);
    // Nothing but the bytes received came in: the marks beyond them did not.
    EXPECT_THROW(handler->ReadLn(), EIdConnClosedGracefully);
    // The first receive may find the block of an earlier handler on this thread.
    ASSERT_GE(handler->FCleared.size(), 2u);
    EXPECT_EQ(handler->FCleared[1], c.secondCleared);
    handler->SetIntercept(nullptr);
  }
}

}  // namespace
}  // namespace quolen
