// The base handler's line reading over every split of its input, and the in-memory handler
// that the protocol tests build on.
#include <gtest/gtest.h>

#include "MemoryIOHandler.h"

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

}  // namespace
}  // namespace quolen
