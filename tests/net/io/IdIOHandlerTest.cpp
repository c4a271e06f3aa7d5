#include "net/io/IdIOHandler.h"

#include <algorithm>
#include <cctype>
#include <future>

#include "IOHandlerFixture.h"
#include "net/io/IdIntercept.h"
#include "protocols/IdStream.h"

namespace quolen {
namespace {

using testing_io::Bytes;
using testing_io::IOHandlerTest;
using testing_io::Text;

std::string Utf8(const IdString& text) { return ToUtf8(text); }

// ---------------------------------------------------------------------------------------------
// Defaults and the class registry

TEST_F(IOHandlerTest, DefaultsAfterPreparation) {
  // A fresh handler is made here instead of using IO, because these values hold before a
  // connection is opened: Binding is still null, yet the input buffer already exists and is empty.
  auto io = MakeComponent<TIdIOHandlerStack>();
  EXPECT_FALSE(io->LargeStream());
  EXPECT_FALSE(io->ClosedGracefully());
  EXPECT_FALSE(io->Opened());
  EXPECT_EQ(io->ConnectTimeout(), 0);
  EXPECT_EQ(io->MaxCapturedLines(), -1);
  EXPECT_EQ(io->MaxLineAction(), maException);
  EXPECT_EQ(io->MaxLineLength(), 16384);
  EXPECT_EQ(io->ReadTimeout(), -1);
  EXPECT_EQ(io->RecvBufferSize(), 32768);
  EXPECT_EQ(io->SendBufferSize(), 32768);
  EXPECT_EQ(io->WriteBufferThreshold(), 0);
  EXPECT_FALSE(io->WriteBufferingActive());
  EXPECT_EQ(io->DefStringEncoding(), SharedEncoding(encASCII));
  // A null encoding does not leave the handler without one; it selects ASCII again, so callers of
  // DefStringEncoding need no null check.
  io->SetDefStringEncoding(nullptr);
  EXPECT_EQ(io->DefStringEncoding(), SharedEncoding(encASCII));
  ASSERT_NE(io->InputBuffer(), nullptr);
  EXPECT_EQ(io->InputBuffer()->Size(), 0);
  EXPECT_TRUE(io->UseNagle());
  EXPECT_EQ(io->ReuseSocket(), rsOSDependent);
  EXPECT_EQ(io->IPVersion(), Id_IPv4);
  EXPECT_EQ(io->Binding(), nullptr);
  EXPECT_FALSE(io->Connected());
}

// A concrete handler class with class info of its own, whose parent is the stack handler's class.
// That parent chain lets it answer a request for the abstract TIdIOHandlerSocket once it is
// registered.
class TUnregisteredHandler : public TIdIOHandlerStack {
 public:
  using TIdIOHandlerStack::TIdIOHandlerStack;
  static TIdIOHandlerClass ClassType() {
    // The static local gives every call the same address, so class types can be compared as
    // pointers.
    static const TIdIOHandlerClassInfo info{u"TUnregisteredHandler", TIdIOHandlerStack::ClassType(),
                                            &Make};
    return &info;
  }

 private:
  static TIdIOHandler* Make(TComponent* owner) {
    return CreateComponent<TUnregisteredHandler>(owner);
  }
};

TEST_F(IOHandlerTest, RegistryMakesTheDefaultAndTheMostRecentMatchingClass) {
  EXPECT_EQ(TIdIOHandler::DefaultClass(), TIdIOHandlerStack::ClassType());
  std::unique_ptr<TIdIOHandler> made(TIdIOHandler::MakeDefaultIOHandler());
  EXPECT_NE(dynamic_cast<TIdIOHandlerStack*>(made.get()), nullptr);
  made.reset(TIdIOHandler::MakeIOHandler(TIdIOHandlerSocket::ClassType()));
  EXPECT_NE(dynamic_cast<TIdIOHandlerStack*>(made.get()), nullptr);

  try {
    // This check has to run before the registration below, after which the same request would no
    // longer be refused.
    TIdIOHandler::MakeIOHandler(TUnregisteredHandler::ClassType());
    FAIL() << "an unregistered class was made";
  } catch (const EIdException& e) {
    EXPECT_EQ(e.Message(), u"No IOHandler of type TUnregisteredHandler is installed.");
  }
  TIdIOHandler::RegisterIOHandler(TUnregisteredHandler::ClassType());
  TIdIOHandler::RegisterIOHandler(TUnregisteredHandler::ClassType());  // once only
  // The request that gave a plain TIdIOHandlerStack above now gives the newer class, since the
  // latest matching registration wins.
  made.reset(TIdIOHandler::MakeIOHandler(TIdIOHandlerSocket::ClassType()));
  EXPECT_NE(dynamic_cast<TUnregisteredHandler*>(made.get()), nullptr);
  // The default stays what it was; an abstract class cannot be made.
  EXPECT_EQ(TIdIOHandler::DefaultClass(), TIdIOHandlerStack::ClassType());
  EXPECT_THROW(TIdIOHandlerSocket::ClassType()->Create(), EAbstractError);
}

// ---------------------------------------------------------------------------------------------
// Lines

TEST_F(IOHandlerTest, LineEndsAndTerminators) {
  // One input and the lines that successive reads must return from it. Lines has one entry per
  // ReadLn call, so {"", ""} means two calls that each return an empty line.
  struct TCase {
    const char* Input;
    const char16_t* Terminator;  // empty: the default line feed
    std::vector<std::string> Lines;
  };
  const TCase cases[] = {
      {"abc\r\n", u"", {"abc"}},
      {"abc\n", u"", {"abc"}},
      {"a\rb\n", u"", {"a\rb"}},
      {"\r\n\n", u"", {"", ""}},
      {"abc\r\r\n", u"", {"abc\r"}},
      {"one\r\ntwo\nthree\r\n", u"\n", {"one", "two", "three"}},
      // An explicit CR LF is the whole terminator; no further byte is dropped.
      {"abc\r\n", u"\r\n", {"abc"}},
      {"abc\r\r\nx\ny\r\n", u"\r\n", {"abc\r", "x\ny"}},
      {"a.b..c..", u"..", {"a.b", "c"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Input);
    Send(c.Input);
    for (const std::string& expected : c.Lines) {
      // An empty Terminator picks the overload without arguments. A line feed passed explicitly
      // behaves alike and also drops one carriage return before it, so "one\r\n" reads "one". Only
      // one is dropped: "abc\r\r\n" reads "abc\r".
      const IdString line = c.Terminator[0] == 0 ? IO->ReadLn() : IO->ReadLn(c.Terminator);
      EXPECT_EQ(Utf8(line), expected);
    }
    // The terminator must be consumed along with the line; a byte left here would spoil the next
    // case.
    EXPECT_EQ(IO->InputBuffer()->Size(), 0);
  }
}

TEST_F(IOHandlerTest, TerminatorsAcrossReceiveBoundariesAreFound) {
  // Small receives cut lines and terminators at every place; the resumed search must still find
  // a terminator that straddles two receives and drop a carriage return received earlier.
  const std::string input = "first line\r\nsecond\r\n\r\nlast one here\r\n";
  for (const char16_t* terminator : {u"\n", u"\r\n"}) {
    // The input is 37 bytes long, with the last CR at offset 35 and its LF at 36. Sizes 1, 2, 3,
    // 4, 6 and 9 divide 36 and can therefore end a receive exactly between the two, while the
    // other sizes cut inside the text.
    for (int size = 1; size <= 9; ++size) {
      SCOPED_TRACE(size);
      IO->SetRecvBufferSize(size);
      Send(input);
      EXPECT_EQ(Utf8(IO->ReadLn(terminator)), "first line");
      EXPECT_EQ(Utf8(IO->ReadLn(terminator)), "second");
      EXPECT_EQ(Utf8(IO->ReadLn(terminator)), "");
      EXPECT_EQ(Utf8(IO->ReadLn(terminator)), "last one here");
      EXPECT_EQ(IO->InputBuffer()->Size(), 0);
    }
  }
}

TEST_F(IOHandlerTest, OneReceiveServesManyLines) {
  std::string block;
  for (int i = 0; i < 200; ++i) block += "Header-" + std::to_string(i) + ": value\r\n";
  Send(block);
  for (int i = 0; i < 200; ++i)
    ASSERT_EQ(Utf8(IO->ReadLn()), "Header-" + std::to_string(i) + ": value");
  // The block is 3690 bytes, far below the receive buffer of 32768. Lines already in the input
  // buffer must be served from there without going back to the socket.
  EXPECT_EQ(IO->Receives, 1);
}

TEST_F(IOHandlerTest, LineLengthLimit) {
  struct TCase {
    TIdMaxLineAction Action;
    int Length;
    bool Raises;
  };
  // 16384 is the default maximum, so each action is tried at the limit and one past it. 40000
  // makes a line that needs more than two pieces.
  const TCase cases[] = {
      {maException, 16384, false}, {maException, 16385, true}, {maSplit, 16384, false},
      {maSplit, 16385, false},     {maSplit, 40000, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Length);
    IO->SetMaxLineAction(c.Action);
    const std::string line(static_cast<std::size_t>(c.Length), 'x');
    Send(line + "\n");
    if (c.Raises) {
      try {
        IO->ReadLn();
        FAIL() << "no error";
      } catch (const EIdReadLnMaxLineLengthExceeded& e) {
        EXPECT_EQ(e.Message(), u"Max line length exceeded.");
      }
      // Nothing was taken: the line is still there for whoever handles the error.
      EXPECT_GE(IO->InputBuffer()->Size(), 16385);
      // One more than the length, to take the line feed as well. Discard also waits for any part
      // of the line that had not been received when the error was raised.
      IO->Discard(c.Length + 1);
      continue;
    }
    std::string read;
    int pieces = 0;
    // The flag comes back both through the argument and through ReadLnSplit() without arguments,
    // and the two must agree. It is true while more of the same line follows, so the loop ends
    // with the piece that reached the line feed.
    do {
      bool split = false;
      read += Utf8(IO->ReadLnSplit(split));
      EXPECT_EQ(split, IO->ReadLnSplit());
      ++pieces;
    } while (IO->ReadLnSplit());
    EXPECT_EQ(read, line);
    // This rounds the division up: 16384 gives 1 piece, 16385 gives 2, and 40000 gives 3, namely
    // 16384 + 16384 + 7232.
    EXPECT_EQ(pieces, (c.Length + 16383) / 16384);
    EXPECT_EQ(IO->MaxLineAction(), c.Action);  // ReadLnSplit restores it
    EXPECT_EQ(IO->InputBuffer()->Size(), 0);
  }
}

TEST_F(IOHandlerTest, OverLongLineIsRefusedWithoutWaitingForItsEnd) {
  // No line feed comes: the limit is known to be exceeded as soon as more than the maximum has
  // arrived, so ReadLn must not wait for the rest (such a wait would end in EIdReadTimeout).
  IO->SetReadTimeout(10000);
  IO->SetMaxLineLength(100);
  // With receives of 64 bytes the totals are 64 and then 128, the first one above 100. The
  // remaining 72 of the 200 bytes are still with the socket when ReadLn raises.
  IO->SetRecvBufferSize(64);
  Send(std::string(200, 'y'));
  EXPECT_THROW(IO->ReadLn(), EIdReadLnMaxLineLengthExceeded);
  // It stopped with the receive that passed the limit.
  EXPECT_EQ(IO->Receives, 2);
  EXPECT_EQ(IO->InputBuffer()->Size(), 128);
  IO->SetMaxLineAction(maSplit);
  // The failed read kept its bytes, so the same line can be read again after switching to maSplit.
  // The first 100 characters come back flagged as a piece, and the Discard below takes the other
  // 100.
  EXPECT_EQ(Utf8(IO->ReadLn()), std::string(100, 'y'));
  EXPECT_TRUE(IO->ReadLnSplit());
  IO->Discard(100);
  // A line of exactly the maximum followed by CR LF is too long: the CR counts.
  IO->SetMaxLineAction(maException);
  Send(std::string(100, 'z') + "\r\n");
  EXPECT_THROW(IO->ReadLn(), EIdReadLnMaxLineLengthExceeded);
  IO->Discard(102);
  // 99 characters and the CR make exactly 100, which is still allowed. The CR is then dropped from
  // the result.
  Send(std::string(99, 'z') + "\r\n");
  EXPECT_EQ(Utf8(IO->ReadLn()), std::string(99, 'z'));
  // 0 means no limit.
  IO->SetMaxLineLength(0);
  Send(std::string(300, 'w') + "\n");
  EXPECT_EQ(IO->ReadLn().size(), 300u);
  EXPECT_FALSE(IO->ReadLnSplit());
}

TEST_F(IOHandlerTest, TimeOuts) {
  // With a default time-out and a positive ReadTimeout, silence raises.
  IO->SetReadTimeout(50);
  try {
    IO->ReadLn();
    FAIL() << "no time-out";
  } catch (const EIdReadTimeout& e) {
    EXPECT_EQ(e.Message(), u"Read timed out.");
  }
  // With an explicit time-out the result is empty and flagged; what did arrive stays.
  IO->SetReadTimeout(-1);
  Send("par");
  // An explicit time-out changes how silence is reported: no exception, but an empty result with
  // ReadLnTimedout set. Since an empty line also reads as empty, callers must look at the flag to
  // tell the two apart.
  EXPECT_EQ(IO->ReadLn(u"\n", 50), u"");
  EXPECT_TRUE(IO->ReadLnTimedout());
  EXPECT_EQ(IO->InputBuffer()->Size(), 3);
  Send("tial\r\n");
  // The three bytes kept from the timed-out read join the new ones, so an interrupted line is
  // completed instead of being lost. A successful read also clears the flag.
  EXPECT_EQ(IO->ReadLn(u"\n", 5000), u"partial");
  EXPECT_FALSE(IO->ReadLnTimedout());
  // A time-out of 0 does not wait.
  EXPECT_EQ(IO->ReadLn(u"\n", 0), u"");
  EXPECT_TRUE(IO->ReadLnTimedout());
  // ReadBytes and ReadLnWait raise on their default time-out too.
  IO->SetReadTimeout(50);
  TIdByteArray bytes;
  EXPECT_THROW(IO->ReadBytes(bytes, 1), EIdReadTimeout);
  EXPECT_THROW(IO->ReadLnWait(), EIdReadTimeout);
}

TEST_F(IOHandlerTest, ReadTimeoutMinusOneAndZeroWaitWithoutLimit) {
  for (int readTimeout : {-1, 0}) {
    SCOPED_TRACE(readTimeout);
    IO->SetReadTimeout(readTimeout);
    // The reading thread hands over its id so that the test can see it block. Sending before that
    // would let ReadLn find the data at once and prove nothing about waiting.
    std::promise<pid_t> tid;
    auto line = std::async(std::launch::async, [&] {
      tid.set_value(testing_io::ThreadId());
      return IO->ReadLn();
    });
    // Only when the reader is really asleep in the call is the line sent; this replaces a fixed
    // delay that could be too short.
    ASSERT_TRUE(WaitUntilBlocked(tid.get_future().get()));
    Send("late\n");
    ASSERT_EQ(line.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(line.get(), u"late");
  }
}

// A read deadline bounds the whole wait of the reads after it, from the first byte that arrives
// (at once when bytes wait already); the silence before that byte is ReadTimeout's alone.
TEST_F(IOHandlerTest, AReadDeadlineRunsFromTheFirstByteAndCutsEveryWait) {
  // No silence limit: before its first byte the read waits, however long.
  IO->SetReadTimeout(-1);
  IO->SetReadDeadline(100);
  std::promise<pid_t> tid;
  auto line = std::async(std::launch::async, [&] {
    tid.set_value(testing_io::ThreadId());
    return IO->ReadLn();
  });
  ASSERT_TRUE(WaitUntilBlocked(tid.get_future().get()));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(line.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // The first byte starts it: the line is not whole in time.
  Send("par");
  ASSERT_EQ(line.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_THROW(line.get(), EIdReadTimeout);
  EXPECT_TRUE(IO->ReadDeadlinePassed());
  EXPECT_EQ(IO->InputBuffer()->Size(), 3);

  // Bytes waiting: it runs at once, and an explicit time-out is cut as well.
  IO->SetReadDeadline(50);
  EXPECT_FALSE(IO->ReadDeadlinePassed());
  EXPECT_EQ(IO->ReadLn(u"\n", 60000), u"");
  EXPECT_TRUE(IO->ReadLnTimedout());
  EXPECT_TRUE(IO->ReadDeadlinePassed());

  // A shorter silence limit ends the wait as its own time-out.
  IO->SetReadTimeout(50);
  IO->SetReadDeadline(60000);
  EXPECT_THROW(IO->ReadLn(), EIdReadTimeout);
  EXPECT_FALSE(IO->ReadDeadlinePassed());

  // Removed, it bounds nothing: the line is read whole.
  IO->SetReadTimeout(10000);
  IO->SetReadDeadline(0);
  Send("tial\n");
  EXPECT_EQ(IO->ReadLn(), u"partial");
}

TEST_F(IOHandlerTest, PeerClosingMidLineLeavesTheBytesAndReportsOnce) {
  Send("abc");
  CloseClient();
  try {
    IO->ReadLn();
    FAIL() << "no error";
  } catch (const EIdConnClosedGracefully& e) {
    EXPECT_EQ(e.Message(), u"Connection Closed Gracefully.");
  }
  EXPECT_TRUE(IO->ClosedGracefully());
  EXPECT_TRUE(IO->Connected());  // three bytes are still to be read
  EXPECT_EQ(IO->InputBuffer()->Size(), 3);
  // Asking again raises again and still takes nothing, so the three bytes remain available to a
  // read that does not need a line end.
  EXPECT_THROW(IO->ReadLn(), EIdConnClosedGracefully);
  EXPECT_EQ(IO->ReadString(3), u"abc");
  // Connected was true only for the sake of the unread bytes. Once ReadString has emptied the
  // buffer, the close that was already noticed decides.
  EXPECT_FALSE(IO->Connected());
  EXPECT_THROW(IO->ReadLn(), EIdConnClosedGracefully);
  EXPECT_TRUE(IO->Binding()->HandleAllocated());  // open for a reply until closed
  // Three reads raised because of the close, but the status event must be sent only the first time
  // it is noticed.
  EXPECT_EQ(DisconnectedReports(), 1);
  EXPECT_EQ(Statuses.front().second, u"Disconnected.");
}

TEST_F(IOHandlerTest, PeerResetRaisesTheResetError) {
  ResetClient();
  try {
    IO->ReadLn();
    FAIL() << "no error";
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(e.LastError(), ECONNRESET);
    // 104 is the Linux value of ECONNRESET, so this text is tied to that platform.
    EXPECT_EQ(e.Message(), u"Socket Error # 104\r\nConnection reset by peer.");
  }
  // A reset leaves the socket open until the handler is closed.
  EXPECT_TRUE(IO->Binding()->HandleAllocated());
  IO->Close();
  EXPECT_FALSE(IO->Binding()->HandleAllocated());
}

TEST_F(IOHandlerTest, ReadLnWaitRfcAndStrings) {
  Send(" \t\r\n\r\n  word  \r\n");
  // Lines are trimmed before they are tested for emptiness: " \t" and the empty line are both
  // skipped, and "word" is returned without its surrounding blanks.
  EXPECT_EQ(IO->ReadLnWait(), u"word");
  Send("\r\n\r\nx\r\n");
  // Two attempts use up exactly the two empty lines. Zero attempts must raise without reading
  // anything, which the ReadLn after them proves by still finding "x".
  EXPECT_THROW(IO->ReadLnWait(2), EIdReadLnWaitMaxAttemptsExceeded);
  EXPECT_THROW(IO->ReadLnWait(0), EIdReadLnWaitMaxAttemptsExceeded);
  EXPECT_EQ(IO->ReadLn(), u"x");

  Send("..dot\r\n.x\r\nplain\r\n.\r\n");
  // Starts as true to show that ReadLnRFC clears it for an ordinary line and does not merely leave
  // it alone.
  bool end = true;
  // One leading dot is removed from a longer line, so "..dot" gives ".dot" and ".x" gives "x".
  // Only a line that is a single dot sets the end flag, and that line is returned as it is.
  EXPECT_EQ(IO->ReadLnRFC(end), u".dot");
  EXPECT_FALSE(end);
  EXPECT_EQ(IO->ReadLnRFC(end), u"x");
  EXPECT_EQ(IO->ReadLnRFC(end), u"plain");
  EXPECT_EQ(IO->ReadLnRFC(end), u".");
  EXPECT_TRUE(end);

  Send(std::string("\0\0\0\2", 4) + "one\r\ntwo\r\nthree\r\n");
  std::vector<IdString> lines;
  // Without a count the first four bytes are read as one, here 2. The next call names its count of
  // 1, reads no prefix, and appends to the list instead of replacing it.
  IO->ReadStrings(lines);
  IO->ReadStrings(lines, 1);
  EXPECT_EQ(lines, (std::vector<IdString>{u"one", u"two", u"three"}));
}

TEST_F(IOHandlerTest, CaptureStopsAtTheDelimiter) {
  Send("Host: a\r\nAccept: */*\r\n\r\nbody");
  std::vector<IdString> headers;
  // A value that no capture can give, so that the 2 checked below must have been written by
  // Capture.
  std::int32_t count = -1;
  // The empty line is the delimiter here. It is consumed but neither stored nor counted, leaving
  // just the four bytes of "body".
  IO->Capture(headers, count, u"", false);
  EXPECT_EQ(headers, (std::vector<IdString>{u"Host: a", u"Accept: */*"}));
  EXPECT_EQ(count, 2);
  EXPECT_EQ(IO->InputBuffer()->Size(), 4);
  IO->InputBuffer()->Clear();

  // The forms without a delimiter end at "." and undo dot-stuffing.
  Send("..leading\r\nplain\r\n.\r\n");
  std::vector<IdString> dotted;
  IO->Capture(dotted);
  EXPECT_EQ(dotted, (std::vector<IdString>{u".leading", u"plain"}));

  Send("a\r\n..b\r\nEND\r\n");
  TIdMemoryStream stream;
  // A delimiter of one's own still undoes dot-stuffing in this form, so "..b" is stored as ".b".
  // The stream gets CR LF after every line and nothing for the delimiter.
  IO->Capture(stream, u"END");
  EXPECT_EQ(Text(stream.Bytes()), "a\r\n.b\r\n");
}

TEST_F(IOHandlerTest, CaptureLineLimit) {
  struct TCase {
    int Max;
    int Lines;
    bool Raises;
  };
  // The limit lets one line more through than its value: with 2, three lines pass and a fourth
  // raises with three already stored. 0 turns the limit off, so 50 lines pass.
  const TCase cases[] = {{2, 2, false}, {2, 3, false}, {2, 4, true}, {0, 50, false}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Max << "/" << c.Lines);
    IO->SetMaxCapturedLines(c.Max);
    std::string block;
    for (int i = 0; i < c.Lines; ++i) block += "line\r\n";
    Send(block + "\r\n");
    std::vector<IdString> lines;
    if (c.Raises) {
      try {
        IO->Capture(lines, u"", false);
        FAIL() << "no error";
      } catch (const EIdMaxCaptureLineExceeded& e) {
        EXPECT_EQ(e.Message(), u"Maximum number of line allowed exceeded");
      }
      EXPECT_EQ(static_cast<int>(lines.size()), c.Max + 1);
      // Reads on to the empty line that closes the block, because the failed capture left the rest
      // of it unread and the next case would begin with it.
      while (!IO->ReadLn().empty()) {
      }
    } else {
      IO->Capture(lines, u"", false);
      EXPECT_EQ(static_cast<int>(lines.size()), c.Lines);
    }
  }
}

TEST_F(IOHandlerTest, CaptureIntoPackedLinesReadsWhatTheListCaptureReads) {
  // ASCII by default (a byte above 127 reads "?"), CR LF or LF alone, a lone CR kept.
  const std::string block = "Host: a\r\nX: caf\xC3\xA9\r\nLF: only\n..dot\r\nmid\rcr\r\n\r\nrest";
  // The list capture is the reference. Both forms get the same block with dot handling off and on,
  // and must agree on line ends, on "..dot" and on the lone CR.
  for (const bool dots : {false, true}) {
    SCOPED_TRACE(dots);
    Send(block);
    std::vector<IdString> list;
    IO->Capture(list, u"", dots);
    // Removes "rest", which follows the delimiter and would otherwise be joined to the block sent
    // next.
    IO->InputBuffer()->Clear();
    Send(block);
    std::vector<TIdPackedText> packed;
    IO->Capture(packed, u"", dots);
    EXPECT_EQ(IO->InputBuffer()->Size(), 4);
    IO->InputBuffer()->Clear();
    ASSERT_EQ(packed.size(), list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(packed[i].Text(), list[i]);
      EXPECT_TRUE(packed[i].IsNarrow());
    }
  }
  // In UTF-8 a line with a character above U+00FF is held wide, one up to it narrow.
  Send("a: \xD0\x96\r\nb: \xC3\xA9\r\n\r\n");
  std::vector<TIdPackedText> utf8;
  IO->Capture(utf8, u"", false, SharedEncoding(encUTF8));
  ASSERT_EQ(utf8.size(), 2u);
  EXPECT_EQ(utf8[0].Text(), u"a: \u0416");
  EXPECT_FALSE(utf8[0].IsNarrow());
  EXPECT_EQ(utf8[1].Text(), u"b: \u00e9");
  EXPECT_TRUE(utf8[1].IsNarrow());
  // The line limit holds as it does for a list.
  IO->SetMaxCapturedLines(2);
  Send("1\r\n2\r\n3\r\n4\r\n\r\n");
  std::vector<TIdPackedText> limited;
  EXPECT_THROW(IO->Capture(limited, u"", false), EIdMaxCaptureLineExceeded);
  EXPECT_EQ(limited.size(), 3u);
}

TEST_F(IOHandlerTest, CaptureRefusesAMissingDestination) {
  // The cast selects the stream overload, as a bare null pointer could not. A missing destination
  // must give an exception before a line is read.
  EXPECT_THROW(IO->CaptureLines(static_cast<TIdStream*>(nullptr), nullptr, u"", false, nullptr),
               EIdObjectTypeNotSupported);
}

// ---------------------------------------------------------------------------------------------
// Blocks and values

TEST_F(IOHandlerTest, ReadBytesAndValues) {
  // The lengths are given explicitly because the data holds zero bytes, at which a plain literal
  // would end. The values are in network order: 01 02 is 0x0102, ff fe is -2 and 00 00 01 00 is
  // 256.
  Send(std::string("\x01\x02\xff\xfe\x00\x00\x01\x00\xff\xff\xff\xfe", 12) +
       std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8) + "zq\x07");
  EXPECT_EQ(IO->ReadWord(), 0x0102);
  EXPECT_EQ(IO->ReadSmallInt(), -2);
  EXPECT_EQ(IO->ReadLongWord(), 256u);
  EXPECT_EQ(IO->ReadLongInt(), -2);
  EXPECT_EQ(IO->ReadInt64(), 0x0102030405060708);
  EXPECT_EQ(IO->ReadChar(), u'z');
  EXPECT_EQ(IO->ReadString(1), u"q");
  EXPECT_EQ(IO->ReadByte(), 7);
  // Everything sent has been taken by now, so a zero length must return at once instead of waiting
  // for data.
  EXPECT_EQ(IO->ReadString(0), u"");

  Send(std::string("\x01\x02", 2));
  EXPECT_EQ(IO->ReadWord(false), 0x0201);  // as stored on this little-endian host

  TIdByteArray target = Bytes("XYZW");
  Send("ab");
  IO->ReadBytes(target, 2, false);  // written at the start, never shortened
  EXPECT_EQ(Text(target), "abZW");
  Send("cd");
  // By default the bytes are appended: the four already in the array stay and it grows to six.
  IO->ReadBytes(target, 2);
  EXPECT_EQ(Text(target), "abZWcd");
  Send("rest");
  TIdByteArray all;
  // A count of -1 means whatever is there, not a fixed amount, so nothing has to be known about
  // the length beforehand.
  IO->ReadBytes(all, -1);
  EXPECT_EQ(Text(all), "rest");
}

TEST_F(IOHandlerTest, ReadBytesAgainstAnEarlyClose) {
  Send("1234");
  CloseClient();
  TIdByteArray bytes;
  // ReadBytes gives all or nothing. With 4 of 10 bytes received, the array stays empty and the
  // four remain in the input buffer, where InputBufferAsString can still fetch them.
  EXPECT_THROW(IO->ReadBytes(bytes, 10), EIdConnClosedGracefully);
  EXPECT_TRUE(bytes.empty());
  EXPECT_EQ(IO->InputBuffer()->Size(), 4);
  EXPECT_EQ(IO->InputBufferAsString(), u"1234");
}

TEST_F(IOHandlerTest, ReadStreamWithCountsAndPrefixes) {
  struct TCase {
    bool Large;
    std::string Prefix;
  };
  const TCase cases[] = {{false, std::string("\0\0\0\3", 4)},
                         {true, std::string("\0\0\0\0\0\0\0\3", 8)}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Large);
    // Decides the width of the size prefix that ReadStream expects: four bytes when off, eight
    // when on. Both sides of a connection must agree on it.
    IO->SetLargeStream(c.Large);
    Send(c.Prefix + "abc");
    TIdMemoryStream stream;
    IO->ReadStream(stream);
    EXPECT_EQ(Text(stream.Bytes()), "abc");
    EXPECT_EQ(stream.Position(), 3);
  }
  // An explicit count, appended at the stream's position; more than one block.
  IO->SetRecvBufferSize(1000);
  std::string big;
  for (int i = 0; i < 5000; ++i) big += static_cast<char>('a' + i % 26);
  Send(big + "tail");
  TIdMemoryStream stream(Bytes("head"));
  // The position at the end of "head" makes the new bytes follow it; at 0 they would overwrite it.
  // The count is explicit, so no prefix is read although LargeStream is still on.
  stream.SetPosition(4);
  IO->ReadStream(stream, 5000);
  EXPECT_EQ(Text(stream.Bytes()), "head" + big);
  EXPECT_EQ(IO->ReadString(4), u"tail");
}

TEST_F(IOHandlerTest, ReadStreamAgainstAnEarlyClose) {
  // Mid-block: the announced size never arrives.
  Send(std::string("\0\0\0\x0a", 4) + "1234");
  CloseClient();
  TIdMemoryStream stream;
  EXPECT_THROW(IO->ReadStream(stream), EIdConnClosedGracefully);
  // What did arrive went into the stream, whose size was cut back to it.
  EXPECT_EQ(Text(stream.Bytes()), "1234");
  EXPECT_EQ(IO->InputBuffer()->Size(), 0);
}

// A memory stream that remembers the largest size it was ever asked to take.
class SizeWatchingStream : public TIdMemoryStream {
 public:
  std::int64_t Largest = 0;
  // Both ways in which a stream can grow are watched: an explicit SetSize here, and a Write beyond
  // the current end below.
  void SetSize(std::int64_t size) override {
    Largest = std::max(Largest, size);
    TIdMemoryStream::SetSize(size);
  }
  std::int64_t Write(const void* buffer, std::int64_t count) override {
    const std::int64_t written = TIdMemoryStream::Write(buffer, count);
    Largest = std::max(Largest, Size());
    return written;
  }
};

TEST_F(IOHandlerTest, ReadStreamGrowsWithWhatArrivesNotWithTheClaim) {
  // A terabyte announced, ten bytes sent: the stream never holds more than what came.
  IO->SetLargeStream(true);
  // The third of eight bytes is 1, which makes the announced size 2 to the power of 40. Reserving
  // that much up front would show up in Largest.
  Send(std::string("\0\0\x01\0\0\0\0\0", 8) + "0123456789");
  CloseClient();
  SizeWatchingStream stream;
  EXPECT_THROW(IO->ReadStream(stream), EIdConnClosedGracefully);
  EXPECT_EQ(Text(stream.Bytes()), "0123456789");
  EXPECT_EQ(stream.Largest, 10);
}

TEST_F(IOHandlerTest, ReadStreamUntilDisconnect) {
  std::string body(100000, 'b');
  body += "end";
  // The body may not fit in the socket buffers, in which case Send waits until someone reads. It
  // therefore runs in its own thread while this one reads.
  auto writer = std::async(std::launch::async, [&] {
    Send(body);
    CloseClient();
  });
  TIdMemoryStream stream;
  std::vector<std::int64_t> begins;
  std::int64_t worked = 0;
  int ends = 0;
  IO->OnWorkBegin = [&](TIdComponent*, TWorkMode, std::int64_t max) { begins.push_back(max); };
  IO->OnWork = [&](TIdComponent*, TWorkMode mode, std::int64_t count) {
    if (mode == wmRead) worked = count;
  };
  IO->OnWorkEnd = [&](TIdComponent*, TWorkMode) { ++ends; };
  // With no size and reading until disconnect, the peer's close is the normal end and raises
  // nothing. The total is unknown at the start, so OnWorkBegin reports 0, and OnWork then passes
  // the running total.
  IO->ReadStream(stream, -1, true);
  writer.get();
  EXPECT_EQ(stream.Size(), static_cast<std::int64_t>(body.size()));
  EXPECT_EQ(Text(stream.Bytes()), body);
  EXPECT_EQ(begins, std::vector<std::int64_t>{0});
  EXPECT_EQ(worked, static_cast<std::int64_t>(body.size()));
  EXPECT_EQ(ends, 1);
}

TEST_F(IOHandlerTest, DiscardWaitForAndAllData) {
  Send("0123456789abc");
  IO->Discard(10);
  EXPECT_EQ(IO->ReadString(3), u"abc");

  struct TCase {
    bool Remove;
    bool Inclusive;
    const char16_t* Result;
    const char16_t* Left;
  };
  const TCase cases[] = {
      {true, false, u"key", u"rest"},
      {true, true, u"key::", u"rest"},
      {false, false, u"key", u"::rest"},
      {false, true, u"key::", u"::rest"},
  };
  for (const TCase& c : cases) {
    IO->InputBuffer()->Clear();
    Send("key::rest");
    // Remove takes the terminator out of the input and Inclusive adds it to the result; the two
    // are independent. With both off, "key" is returned and "::rest" stays.
    EXPECT_EQ(IO->WaitFor(u"::", c.Remove, c.Inclusive), c.Result);
    // Reads up to and including the "t" that ends the input, which shows exactly what the first
    // call left behind.
    EXPECT_EQ(IO->WaitFor(u"t", true, true), IdString(c.Left));
  }

  Send("partial");
  auto writer = std::async(std::launch::async, [&] {
    Send(std::string(70000, 'q'));
    CloseClient();
  });
  // AllData collects until the peer closes, so the result joins the 7 bytes sent earlier with the
  // 70000 from the thread.
  const IdString all = IO->AllData();
  writer.get();
  EXPECT_EQ(all.size(), 7u + 70000u);
  EXPECT_EQ(all.substr(0, 7), u"partial");
  EXPECT_EQ(IO->AllData(), u"");  // no longer connected
}

TEST_F(IOHandlerTest, DiscardAllEndsQuietlyAtThePeersClose) {
  Send("leftover");
  auto writer = std::async(std::launch::async, [&] {
    Send(std::string(50000, 'd'));
    CloseClient();
  });
  IO->DiscardAll();
  writer.get();
  EXPECT_EQ(IO->InputBuffer()->Size(), 0);
  EXPECT_FALSE(IO->Connected());
  // Discard against a close owes bytes: that is an error.
  EXPECT_THROW(IO->Discard(1), EIdConnClosedGracefully);
}

TEST_F(IOHandlerTest, CheckForDataOnSourceAndConnected) {
  EXPECT_FALSE(IO->CheckForDataOnSource(0));
  EXPECT_TRUE(IO->Connected());
  Send("x");
  // A true result means that bytes were moved into the input buffer, not just that the socket is
  // readable; the size checked next shows it.
  EXPECT_TRUE(IO->CheckForDataOnSource(5000));
  EXPECT_EQ(IO->InputBuffer()->Size(), 1);
  CloseClient();
  EXPECT_FALSE(IO->CheckForDataOnSource(5000));  // sees the close, which brings no bytes
  EXPECT_TRUE(IO->ClosedGracefully());
  EXPECT_TRUE(IO->Connected());  // the byte is still unread
  IO->InputBuffer()->Clear();
  EXPECT_FALSE(IO->Connected());
  EXPECT_FALSE(IO->CheckForDataOnSource(0));
}

TEST_F(IOHandlerTest, InputLnEditsAndEchoes) {
  Send("ab\bc\td\x1b\r\n");
  // The backspace removes "b", the tab is filled with spaces from column 2 to column 8, and the
  // escape character is dropped.
  EXPECT_EQ(IO->InputLn(u"", true, 8), u"ac      d");
  // The echo rubs out a character by stepping back, writing a space and stepping back again. The
  // 15 bytes are 6 up to "c", 6 spaces, "d" and CR LF.
  EXPECT_EQ(Receive(15), "ab\b \bc      d\r\n");
  Send("secret\n");
  // With a mask, each typed character is echoed as "*" while the result keeps the real text. The
  // line end is echoed unmasked.
  EXPECT_EQ(IO->InputLn(u"*", true), u"secret");
  EXPECT_EQ(Receive(8), "******\r\n");
  // Characters past the maximum are dropped; a tab width of 0 keeps the tab.
  Send("abcdef\tg\n");
  EXPECT_EQ(IO->InputLn(u"", false, 0, 3), u"abcd");
  Send("a\tb\n");
  EXPECT_EQ(IO->InputLn(u"", false, 0), u"a\tb");
  EXPECT_EQ(Pending(), "");
}

TEST_F(IOHandlerTest, OpenEmptiesAndCloseKeepsTheInput) {
  Send("kept");
  // Moves the bytes from the socket into the input buffer before the close, since only what is
  // buffered can survive it.
  ASSERT_TRUE(IO->CheckForDataOnSource(5000));
  IO->WriteBufferOpen();
  IO->Write(u"dropped");
  IO->Close();
  EXPECT_FALSE(IO->Opened());
  EXPECT_EQ(IO->InputBufferAsString(), u"kept");
  // Close empties the write buffer but leaves buffering on.
  EXPECT_TRUE(IO->WriteBufferingActive());
  // Puts a byte into the buffer so that Open has something to empty.
  IO->InputBuffer()->Write(Bytes("x"));
  IO->Open();
  EXPECT_TRUE(IO->Opened());
  EXPECT_EQ(IO->InputBuffer()->Size(), 0);
  IO->WriteBufferCancel();
  EXPECT_EQ(Pending(), "");
}

// Upper-cases what is received and wraps what is sent in brackets.
class TTestIntercept : public TIdConnectionIntercept {
 public:
  using TIdConnectionIntercept::TIdConnectionIntercept;
  int Disconnects = 0;
  void Disconnect() override { ++Disconnects; }
  // Changes the received bytes in place before they are used, so the line returned by ReadLn
  // already shows the effect.
  void Receive(TIdByteArray& buffer) override {
    for (auto& b : buffer) b = static_cast<std::uint8_t>(std::toupper(b));
  }
  void Send(TIdByteArray& buffer) override {
    // Each block that passes through gets its own pair of brackets, so "[out]" also shows that the
    // text was passed as one block.
    buffer.insert(buffer.begin(), '[');
    buffer.push_back(']');
  }
};

TEST_F(IOHandlerTest, InterceptSeesEveryByte) {
  auto intercept = MakeComponent<TTestIntercept>();
  IO->SetIntercept(intercept.get());
  Send("hello\n");
  EXPECT_EQ(IO->ReadLn(), u"HELLO");
  IO->Write(u"out");
  EXPECT_EQ(Receive(5), "[out]");
  // Destroys the intercept while the handler still refers to it. The handler must drop its
  // pointer, or the Write below would call into a dead object.
  intercept.reset();  // a destroyed intercept is forgotten
  EXPECT_EQ(IO->Intercept(), nullptr);
  IO->Write(u"raw");
  EXPECT_EQ(Receive(3), "raw");
}

}  // namespace
}  // namespace quolen
