/*
 * Checks the sending side of the same handler: each test writes through IO and compares the bytes
 * that reach the client, often together with Sends, which lists the size of each chunk handed to
 * the socket. Sends shows how data was cut or collected, which the received bytes alone cannot
 * tell. Receive takes an expected number of bytes, and Pending then shows that no more followed.
 * Where a write may be larger than the socket buffers, a second thread reads at the same time,
 * since the write would otherwise wait forever.
 */
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>

#include "IOHandlerFixture.h"
#include "protocols/IdStream.h"

namespace quolen {
namespace {

using testing_io::Bytes;
using testing_io::IOHandlerTest;
using testing_io::Text;

// A stream that claims a size and reads zeros, or nothing at all.
class TClaimingStream : public TIdStream {
 public:
  // The size is only a number, so gigabytes can be claimed without memory or a file behind them.
  TClaimingStream(std::int64_t size, bool delivers) : FSize(size), FDelivers(delivers) {}
  std::int64_t Read(void* buffer, std::int64_t count) override {
    // Reports the end of data at once although Size still promises more, as a source would that
    // was cut short.
    if (!FDelivers) return 0;
    const std::int64_t n = std::min(count, FSize - FPosition);
    std::memset(buffer, 0, static_cast<std::size_t>(n));
    FPosition += n;
    return n;
  }
  std::int64_t Write(const void*, std::int64_t) override { return 0; }
  std::int64_t Seek(std::int64_t offset, TIdSeekOrigin origin) override {
    // The position follows the claimed size, so seeking to the end with offset 0 answers FSize
    // even when nothing can be read.
    if (origin == TIdSeekOrigin::soBeginning) FPosition = offset;
    if (origin == TIdSeekOrigin::soCurrent) FPosition += offset;
    if (origin == TIdSeekOrigin::soEnd) FPosition = FSize + offset;
    return FPosition;
  }
  void SetSize(std::int64_t size) override { FSize = size; }
  std::int64_t Size() override { return FSize; }

 private:
  std::int64_t FSize;
  std::int64_t FPosition = 0;
  bool FDelivers;
};

// A temporary file with the given content, removed with the object.
class TTempFile {
 public:
  explicit TTempFile(const std::string& content) {
    // This must be a writable array: mkstemp replaces the six X in place, and FName is therefore
    // copied only after the call.
    char name[] = "/tmp/quolen-iohandler-XXXXXX";
    const int fd = mkstemp(name);
    FName = name;
    std::size_t done = 0;
    while (done < content.size()) {
      // A write may take only part of the data, so the loop goes on from the bytes already done.
      const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
  ~TTempFile() { std::remove(FName.c_str()); }
  IdString Name() const { return FromUtf8(FName); }

 private:
  std::string FName;
};

TEST_F(IOHandlerTest, TextAndValuesOnTheWire) {
  struct TCase {
    const char* Name;
    std::function<void(TIdIOHandler&)> Write;
    std::string Expected;
  };
  // The type of the argument picks the overload and with it the width on the wire, hence the
  // braces with explicit types. Integers go out in network order unless conversion is turned off:
  // 0x0102 gives 01 02, or 02 01. For byte ranges the length comes before the offset: 3 and 4 give
  // "456", while length 10 from offset 2 of four bytes is cut to "23".
  const TCase cases[] = {
      {"WriteLn of 15 characters", [](TIdIOHandler& io) { io.WriteLn(u"GET / HTTP/1.0."); },
       "GET / HTTP/1.0.\r\n"},
      {"WriteLn alone", [](TIdIOHandler& io) { io.WriteLn(); }, "\r\n"},
      {"non-ASCII in ASCII", [](TIdIOHandler& io) { io.Write(u"\u00e9t\u00e9"); }, "?t?"},
      {"UTF-8", [](TIdIOHandler& io) { io.Write(u"\u00e9", SharedEncoding(encUTF8)); }, "\xc3\xa9"},
      {"byte", [](TIdIOHandler& io) { io.Write(std::uint8_t{7}); }, "\x07"},
      {"character", [](TIdIOHandler& io) { io.Write(u'A'); }, "A"},
      {"word", [](TIdIOHandler& io) { io.Write(std::uint16_t{0x0102}); }, "\x01\x02"},
      {"word unconverted", [](TIdIOHandler& io) { io.Write(std::uint16_t{0x0102}, false); },
       "\x02\x01"},
      {"small int", [](TIdIOHandler& io) { io.Write(std::int16_t{-2}); }, "\xff\xfe"},
      {"long word", [](TIdIOHandler& io) { io.Write(std::uint32_t{1}); },
       std::string("\0\0\0\1", 4)},
      {"long int", [](TIdIOHandler& io) { io.Write(std::int32_t{-2}); }, "\xff\xff\xff\xfe"},
      {"int64", [](TIdIOHandler& io) { io.Write(std::int64_t{0x0102030405060708}); },
       "\x01\x02\x03\x04\x05\x06\x07\x08"},
      {"RFC line", [](TIdIOHandler& io) { io.WriteLnRFC(u".x"); }, "..x\r\n"},
      {"RFC strings",
       [](TIdIOHandler& io) {
         io.WriteRFCStrings({u".a", u"b"});
       },
       "..a\r\nb\r\n.\r\n"},
      {"lines with count",
       [](TIdIOHandler& io) {
         io.Write(std::vector<IdString>{u"a", u"b"}, true);
       },
       std::string("\0\0\0\2a\r\nb\r\n", 10)},
      {"byte range", [](TIdIOHandler& io) { io.Write(Bytes("0123456789"), 3, 4); }, "456"},
      {"byte range clamped", [](TIdIOHandler& io) { io.Write(Bytes("0123"), 10, 2); }, "23"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    c.Write(*IO);
    EXPECT_EQ(Receive(c.Expected.size()), c.Expected);
    EXPECT_EQ(Pending(), "");
  }
}

// A peer that ended its sending and waits for the answer gets it: the end of its input is not
// the end of the connection. Reads still see the end.
TEST_F(IOHandlerTest, APeerThatEndedItsSendingStillGetsWhatIsWritten) {
  Send("question\n");
  ShutdownClientSending();
  // Both reads come before the writes, so the handler has already noticed the end of input when it
  // is asked to send.
  EXPECT_EQ(IO->ReadLn(), u"question");
  EXPECT_THROW(IO->ReadLn(), EIdConnClosedGracefully);
  EXPECT_FALSE(IO->Connected());
  IO->Write(u"answer");
  IO->WriteLn(u" and more");
  IO->Close();
  EXPECT_EQ(ReceiveAll(), "answer and more\r\n");
}

TEST_F(IOHandlerTest, WritesToAConnectionKnownClosed) {
  // Marked as ended (not by the peer's end of input): nothing more goes out.
  IO->CloseGracefully();
  EXPECT_THROW(IO->ReadLn(), EIdConnClosedGracefully);
  // The empty text sends nothing and does not even test the connection.
  IO->Write(u"");
  IO->Write(TIdByteArray{});
  try {
    IO->Write(u"x");
    FAIL() << "no error";
  } catch (const EIdConnClosedGracefully& e) {
    EXPECT_EQ(e.Message(), u"Connection Closed Gracefully.");
  }
  EXPECT_THROW(IO->WriteLn(), EIdConnClosedGracefully);
  // WriteDirect tests the connection even for an empty array, unlike the Write calls above, which
  // return before that test.
  EXPECT_THROW(IO->WriteDirect(TIdByteArray{}), EIdConnClosedGracefully);
  EXPECT_TRUE(IO->Sends.empty());
}

TEST_F(IOHandlerTest, WriteAfterThePeerHasGoneRaisesWithoutASignal) {
  // Either the peer's reset or its plain close: the sends fail with a socket error, and the
  // process gets no SIGPIPE (it would end this test program).
  for (bool reset : {true, false}) {
    SCOPED_TRACE(reset);
    // Each pass breaks the connection, so the next one needs a new one. Calling the fixture's own
    // steps provides it within a single test.
    TearDown();
    SetUp();
    if (reset)
      ResetClient();
    else
      CloseClient();
    int errorNumber = 0;
    // The system may accept the first writes before it learns that the peer is gone, so the test
    // repeats them until one fails. The error is ECONNRESET or EPIPE depending on how far the
    // close has been noticed.
    for (int i = 0; i < 1000 && errorNumber == 0; ++i) {
      try {
        IO->Write(u"payload");
      } catch (const EIdSocketError& e) {
        errorNumber = e.LastError();
      }
    }
    EXPECT_TRUE(errorNumber == ECONNRESET || errorNumber == EPIPE) << errorNumber;
  }
}

TEST_F(IOHandlerTest, WriteBufferThresholdSendsPiecesOfExactlyTheThreshold) {
  IO->WriteBufferOpen(4);
  EXPECT_TRUE(IO->WriteBufferingActive());
  EXPECT_EQ(IO->WriteBufferThreshold(), 4);
  // Ten bytes with a threshold of 4 send two pieces at once and hold back the last 2, which leave
  // only when the buffer is closed.
  IO->Write(Bytes("0123456789"));
  EXPECT_EQ(IO->Sends, (std::vector<int>{4, 4}));
  EXPECT_EQ(Receive(8), "01234567");
  EXPECT_EQ(Pending(), "");
  IO->WriteBufferClose();
  EXPECT_FALSE(IO->WriteBufferingActive());
  EXPECT_EQ(IO->Sends, (std::vector<int>{4, 4, 2}));
  EXPECT_EQ(Receive(2), "89");
}

TEST_F(IOHandlerTest, HeaderBlockLeavesInOneSend) {
  // Opened without a threshold, the buffer sends nothing on its own however much is collected, so
  // all twelve lines wait for WriteBufferClose.
  IO->WriteBufferOpen();
  std::string expected = "HTTP/1.1 200 OK\r\n";
  IO->WriteLn(u"HTTP/1.1 200 OK");
  for (int i = 0; i < 10; ++i) {
    const std::string line = "X-Header-" + std::to_string(i) + ": value";
    IO->WriteLn(FromUtf8(line));
    expected += line + "\r\n";
  }
  IO->WriteLn();
  expected += "\r\n";
  EXPECT_TRUE(IO->Sends.empty());
  IO->WriteBufferClose();
  EXPECT_EQ(IO->Sends, std::vector<int>{static_cast<int>(expected.size())});
  EXPECT_EQ(Receive(expected.size()), expected);
}

TEST_F(IOHandlerTest, WriteBufferCancelClearAndFlush) {
  IO->WriteBufferOpen();
  IO->Write(u"never sent");
  // Cancel throws the collected text away and ends buffering, so the next Write goes straight out.
  // WriteBufferClear further down only throws the text away.
  IO->WriteBufferCancel();
  EXPECT_FALSE(IO->WriteBufferingActive());
  EXPECT_TRUE(IO->Sends.empty());
  IO->Write(u"direct");
  EXPECT_EQ(Receive(6), "direct");

  IO->WriteBufferOpen();
  IO->Write(u"dropped");
  IO->WriteBufferClear();
  EXPECT_TRUE(IO->WriteBufferingActive());
  IO->Write(u"abcdef");
  // Sends just the first two bytes and keeps "cdef" collected.
  IO->WriteBufferFlush(2);
  EXPECT_EQ(Receive(2), "ab");
  // More is asked for than the four bytes at hand. The call raises without losing them, as the
  // full flush after it shows.
  EXPECT_THROW(IO->WriteBufferFlush(10), EIdNotEnoughDataInBuffer);
  IO->WriteBufferFlush();
  EXPECT_EQ(Receive(4), "cdef");
  EXPECT_TRUE(IO->WriteBufferingActive());
  // Opening again empties what is collected.
  IO->Write(u"gone");
  IO->WriteBufferOpen(-1);
  IO->WriteBufferClose();
  EXPECT_EQ(Pending(), "");
}

TEST_F(IOHandlerTest, LineListIsCollectedIntoOneSendUnlessBufferingWasOn) {
  // With buffering off, the list is collected for the duration of this call and sent as one piece
  // of 17 bytes, after which buffering is off again.
  IO->Write(std::vector<IdString>{u"one", u"two", u"three"});
  EXPECT_EQ(IO->Sends.size(), 1u);
  EXPECT_FALSE(IO->WriteBufferingActive());
  EXPECT_EQ(Receive(17), "one\r\ntwo\r\nthree\r\n");

  IO->WriteBufferOpen();
  // A buffer opened by the caller must not be closed by this call, or the caller's data would
  // leave too early. The number of sends therefore stays at 1 until WriteBufferClose.
  IO->Write(std::vector<IdString>{u"kept"});
  EXPECT_TRUE(IO->WriteBufferingActive());
  EXPECT_EQ(IO->Sends.size(), 1u);
  IO->WriteBufferClose();
  EXPECT_EQ(Receive(6), "kept\r\n");
}

TEST_F(IOHandlerTest, StreamsWithSizesAndPrefixes) {
  struct TCase {
    const char* Name;
    std::int64_t Position;
    std::int64_t Size;
    bool Large;
    bool WriteByteCount;
    std::string Expected;
  };
  // Size has three meanings. 0 rewinds and sends the whole stream, so position 2 still gives
  // "abc". A negative size sends from the position to the end. A positive one sends that many
  // bytes from the position, and the count written in front is that number, not the stream's size.
  const TCase cases[] = {
      {"3 bytes with a 32-bit count", 0, 0, false, true, std::string("\0\0\0\3abc", 7)},
      {"3 bytes with a 64-bit count", 0, 0, true, true, std::string("\0\0\0\0\0\0\0\3abc", 11)},
      {"size 0 starts from the beginning", 2, 0, false, false, "abc"},
      {"negative size takes the rest", 1, -1, false, false, "bc"},
      {"positive size from the position", 1, 1, false, true, std::string("\0\0\0\1b", 5)},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TIdMemoryStream stream(Bytes("abc"));
    stream.SetPosition(c.Position);
    IO->SetLargeStream(c.Large);
    IO->Write(stream, c.Size, c.WriteByteCount);
    EXPECT_EQ(Receive(c.Expected.size()), c.Expected);
    EXPECT_EQ(Pending(), "");
  }
}

TEST_F(IOHandlerTest, StreamErrors) {
  // Larger than 2147483647, the highest value a signed 32-bit count can hold. The refusal must
  // come before a single byte is sent.
  TClaimingStream huge(3000000000LL, true);
  try {
    IO->Write(huge);
    FAIL() << "no error";
  } catch (const EIdIOHandlerRequiresLargeStream& e) {
    EXPECT_EQ(e.Message(), u"Set LargeStream to True to send streams greater than 2GB");
  }
  // Ten bytes are promised and none delivered. A copy loop that only counted down the rest would
  // never end, so an empty read has to raise.
  TClaimingStream empty(10, false);
  try {
    IO->Write(empty);
    FAIL() << "no error";
  } catch (const EIdNoDataToRead& e) {
    EXPECT_EQ(e.Message(), u"No data to read.");
  }
  EXPECT_TRUE(IO->Sends.empty());
}

TEST_F(IOHandlerTest, PartialSendsAreOfferedAgainUntilAllIsTaken) {
  // Lets each send take at most three bytes, as a full socket might. The handler must offer the
  // rest again from the right place: 3, 3, 3 and 1.
  IO->MaxSend = 3;
  std::int64_t written = 0;
  IO->OnWork = [&](TIdComponent*, TWorkMode mode, std::int64_t count) {
    if (mode == wmWrite) written = count;
  };
  TIdMemoryStream stream(Bytes("0123456789"));
  IO->Write(stream);
  EXPECT_EQ(IO->Sends, (std::vector<int>{3, 3, 3, 1}));
  EXPECT_EQ(written, 10);
  EXPECT_EQ(Receive(10), "0123456789");
}

TEST_F(IOHandlerTest, LargeStreamGoesOutInSendBufferBlocks) {
  std::string body;
  for (int i = 0; i < 200000; ++i) body += static_cast<char>('a' + i % 23);
  auto reader = std::async(std::launch::async, [&] { return Receive(body.size()); });
  TIdMemoryStream stream(Bytes(body));
  IO->Write(stream);
  EXPECT_EQ(reader.get(), body);
  // 200000 / 32768 is a little over 6, so at least seven sends are needed.
  ASSERT_GE(IO->Sends.size(), 7u);  // 200000 / 32768 blocks, each possibly taken in parts
  for (int sent : IO->Sends) EXPECT_LE(sent, 32768);
}

TEST_F(IOHandlerTest, WriteFile) {
  std::string content;
  for (int i = 0; i < 300000; ++i) content += static_cast<char>('0' + i % 10);
  TTempFile file(content);
  struct TCase {
    bool Transfer;
    bool Buffering;
    bool ThroughSendChunk;
  };
  // Only the first case lets the system transfer the file directly, and it leaves no entry in
  // Sends. With buffering on, the request for a transfer is overridden, since a direct transfer
  // would overtake text still collected.
  const TCase cases[] = {{true, false, false}, {false, false, true}, {true, true, true}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Transfer << c.Buffering);
    // Sends keeps growing across writes, so it is emptied for the check at the end of this case to
    // speak of this case alone.
    IO->Sends.clear();
    auto reader = std::async(std::launch::async, [&] { return Receive(content.size()); });
    if (c.Buffering) IO->WriteBufferOpen();
    EXPECT_EQ(IO->WriteFile(file.Name(), c.Transfer), static_cast<std::int64_t>(content.size()));
    // This has to come before the reader's result is awaited, because the reader needs bytes that
    // may still be held in the buffer.
    if (c.Buffering) IO->WriteBufferClose();
    EXPECT_EQ(reader.get(), content);
    EXPECT_EQ(!IO->Sends.empty(), c.ThroughSendChunk);
  }
}

TEST_F(IOHandlerTest, WriteFileOfAMissingFile) {
  const IdString missing = u"/nonexistent-dir/missing.txt";
  // The socket handler answers 0 and sends nothing (a served file that vanished gets an empty
  // body); the stream path of the base class raises.
  EXPECT_EQ(IO->WriteFile(missing, true), 0);
  EXPECT_EQ(IO->WriteFile(missing, false), 0);
  try {
    // The qualified name bypasses the virtual call and runs the base class's own version on the
    // same object.
    IO->TIdIOHandler::WriteFile(missing);
    FAIL() << "no error";
  } catch (const EIdFileNotFound& e) {
    EXPECT_EQ(e.Message(), u"File \"/nonexistent-dir/missing.txt\" not found");
  }
  EXPECT_TRUE(IO->Sends.empty());
  EXPECT_EQ(Pending(), "");
}

TEST_F(IOHandlerTest, WholeFileSendToAGonePeerGivesZeroWithoutASignal) {
  TTempFile file(std::string(4 * 1024 * 1024, 'f'));
  ResetClient();
  // The first send may still be taken by the system before the reset is noticed; a later one
  // fails, quietly.
  std::int64_t result = -1;
  // The result starts at -1 so that the loop runs at least once and a final 0 can only come from
  // WriteFile.
  for (int i = 0; i < 5 && result != 0; ++i) result = IO->WriteFile(file.Name(), true);
  EXPECT_EQ(result, 0);
}

}  // namespace
}  // namespace quolen
