/*
 * Exercises the stream helpers on memory streams and the file streams on real files in a temporary
 * directory. The helper tests set a position, offset and count, then check the bytes moved, the
 * return value and the position left behind. The file tests create a file, work on it through a
 * stream, usually in an inner block so that the stream is closed first, and then look at the file
 * independently. Locking is probed through separate descriptors, which stand in for other
 * processes.
 */
#include "protocols/IdStream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "TempDirFixture.h"

namespace quolen {
namespace {

TIdByteArray Bytes(const std::string& text) { return TIdByteArray(text.begin(), text.end()); }

std::string Text(const TIdByteArray& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(IdStreamHelpers, RemainingLengthIsCappedAndNeverNegative) {
  TIdMemoryStream stream(Bytes("0123456789"));
  // A request of -1 asks for everything that is left. At position 12 of 10 bytes the difference is
  // -2, which has to come out as 0.
  struct Case {
    std::int64_t position, requested, expected;
  } cases[] = {{0, -1, 10}, {3, -1, 7},  {3, 4, 4},   {3, 7, 7}, {3, 8, 7},
               {3, 0, 0},   {10, -1, 0}, {12, -1, 0}, {12, 5, 0}};
  for (const Case& c : cases) {
    stream.SetPosition(c.position);
    EXPECT_EQ(StreamRemainingLength(stream, c.requested), c.expected)
        << "position " << c.position << " requested " << c.requested;
  }
}

// Claims more bytes than the text conversions count in an int, holding none of them.
class HugeStream : public TIdStream {
 public:
  // Counts calls instead of supplying data, so that a refusal made beforehand can be told from a
  // read that merely came up empty.
  std::int64_t Read(void*, std::int64_t) override {
    ++reads;
    return 0;
  }
  std::int64_t Write(const void*, std::int64_t) override { return 0; }
  std::int64_t Seek(std::int64_t offset, TIdSeekOrigin origin) override {
    if (origin == TIdSeekOrigin::soBeginning) position = offset;
    if (origin == TIdSeekOrigin::soCurrent) position += offset;
    if (origin == TIdSeekOrigin::soEnd) position = Size() + offset;
    return position;
  }
  void SetSize(std::int64_t) override {}
  // 3 << 30 is 3221225472, above the 2147483647 that a 32-bit int can hold. The 64-bit operand
  // keeps the shift itself from overflowing.
  std::int64_t Size() override { return std::int64_t{3} << 30; }
  std::int64_t position = 0;
  int reads = 0;
};

TEST(IdStreamHelpers, TextLongerThanOneDecodingIsRefusedBeforeReading) {
  HugeStream stream;
  EXPECT_THROW(ReadTextFromStream(stream), EReadError);
  EXPECT_THROW(ReadCharsetTextFromStream(stream, u"utf-8"), EReadError);
  EXPECT_THROW(ReadPackedCharsetTextFromStream(stream, u"ISO-8859-1"), EReadError);
  EXPECT_EQ(stream.reads, 0);
  // A refused call must also leave the stream where the caller had it.
  EXPECT_EQ(stream.position, 0);
  // A part that fits is read as usual.
  EXPECT_EQ(ReadTextFromStream(stream, 16), u"");
  // The limit goes by the bytes asked for, not by the size of the stream: a request for 16 gets
  // through, and the single Read returning 0 ends it with an empty text.
  EXPECT_EQ(stream.reads, 1);
}

TEST(IdStreamHelpers, ReadBytesGrowsTheArrayButNeverShrinksIt) {
  struct Case {
    std::string initial;
    std::int64_t position, offset, count;
    std::int64_t read;
    // Where the expected bytes begin with zeros, the length 6 is given explicitly, because a
    // literal read as a C string would stop at the first zero and be empty.
    std::string result;
  } cases[] = {
      // Reads the rest of the stream into an empty array at offset 2 (the gap is zero).
      {"", 1, 2, -1, 4, std::string("\0\0bcde", 6)},
      // A longer array keeps its length and its bytes outside the range.
      {"XXXXXXXXXX", 0, 2, 3, 3, "XXabcXXXXX"},
      // More than remains: only what remains, and the array grows only by that.
      {"XX", 3, 1, 10, 2, "Xde"},
      // Zero count: nothing read, the array untouched.
      {"XX", 0, 5, 0, 0, "XX"},
      // At the end of the stream nothing is read and the array stays as it was.
      {"XX", 5, 4, -1, 0, "XX"},
  };
  for (const Case& c : cases) {
    TIdMemoryStream stream(Bytes("abcde"));
    stream.SetPosition(c.position);
    TIdByteArray bytes = Bytes(c.initial);
    EXPECT_EQ(TIdStreamHelperVCL::ReadBytes(stream, bytes, c.offset, c.count), c.read)
        << c.initial << " offset " << c.offset << " count " << c.count;
    EXPECT_EQ(Text(bytes), c.result) << c.initial << " offset " << c.offset;
    // The position moves by what was read, not by what was asked for: from 3, a request for 10
    // gets 2 bytes and ends at 5.
    EXPECT_EQ(stream.Position(), c.position + c.read);
  }
}

TEST(IdStreamHelpers, WriteWritesTheClampedRange) {
  // A count of -1 means up to the end of the source, and a larger one is cut to that: offset 2
  // with count 10 in 6 bytes writes 4. An offset past the end writes nothing and is no error.
  struct Case {
    std::string source;
    std::int64_t offset, count;
    std::string written;
  } cases[] = {{"abcdef", 0, -1, "abcdef"}, {"abcdef", 2, -1, "cdef"},
               {"abcdef", 2, 3, "cde"},     {"abcdef", 2, 10, "cdef"},
               {"abcdef", 6, -1, ""},       {"abcdef", 9, 2, ""},
               {"abcdef", 1, 0, ""},        {"", 0, -1, ""}};
  for (const Case& c : cases) {
    TIdMemoryStream stream;
    const std::int64_t n = TIdStreamHelperVCL::Write(stream, Bytes(c.source), c.offset, c.count);
    EXPECT_EQ(n, static_cast<std::int64_t>(c.written.size())) << c.offset << "/" << c.count;
    EXPECT_EQ(Text(stream.Bytes()), c.written) << c.offset << "/" << c.count;
  }
}

TEST(IdStreamHelpers, FreeFunctionsPassIndexAndCountInTheirOwnOrder) {
  TIdMemoryStream out;
  // Here the count comes before the index: 3 bytes from index 1 give "bcd", while the reverse
  // reading would give only "d".
  WriteBytesToStream(out, Bytes("abcdef"), 3, 1);
  WriteBytesToStream(out, Bytes("XY"));
  EXPECT_EQ(Text(out.Bytes()), "bcdXY");

  EXPECT_EQ(TIdStreamHelperVCL::Seek(out, 1, TIdSeekOrigin::soBeginning), 1);
  EXPECT_EQ(TIdStreamHelperVCL::Seek(out, -1, TIdSeekOrigin::soEnd), 4);
  EXPECT_EQ(TIdStreamHelperVCL::Seek(out, -2, TIdSeekOrigin::soCurrent), 2);
  TIdByteArray in = Bytes("....");
  // Here the index comes before the count, unlike in the write above: 2 bytes taken from stream
  // position 2 land at index 1 of the array.
  EXPECT_EQ(ReadBytesFromStream(out, in, 1, 2), 2);
  EXPECT_EQ(Text(in), ".dX.");
}

class IdFileStreamTest : public TTempDirTest {
 protected:
  void MakeFile(const char* name, const std::string& content) const {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the test goes on to open it.
    std::ofstream(Path(name), std::ios::binary) << content;
  }
  std::string Content(const char* name) const {
    std::ifstream in(Path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Tries an open-file-description lock of the given kind on a fresh descriptor of the file,
  // as a cooperating writer (or reader) in another process would.
  bool CanLock(const char* name, short type) const {
    const int fd = ::open(Path(name).c_str(), O_RDWR | O_CLOEXEC);
    // ASSERT_GE cannot be used here, because it returns without a value and this function returns
    // a bool.
    EXPECT_GE(fd, 0);
    // Zeroing matters: start 0 and length 0 cover the whole file however long it grows, and
    // open-file-description locks require l_pid to be 0.
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    // Such a lock belongs to the open file, not to the process, so it conflicts with a stream in
    // this same process, which an ordinary F_SETLK lock would not. The call does not wait, and
    // closing the descriptor drops any lock it gained.
    const bool locked = ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
    ::close(fd);
    return locked;
  }
};

TEST_F(IdFileStreamTest, CreateTruncatesAndWritesReadReadsBack) {
  MakeFile("a.bin", "old content that is longer");
  {
    TIdFileStream out(Name(Path("a.bin")), TIdFileMode::fmCreate);
    EXPECT_EQ(out.Size(), 0);
    EXPECT_EQ(TIdStreamHelperVCL::Write(out, Bytes("hello world"), 0), 11);
    EXPECT_EQ(out.Position(), 11);
    // Created for reading too.
    out.SetPosition(6);
    TIdByteArray back;
    EXPECT_EQ(TIdStreamHelperVCL::ReadBytes(out, back, 0), 5);
    EXPECT_EQ(Text(back), "world");
  }
  EXPECT_EQ(Content("a.bin"), "hello world");

  TIdFileStream in(Name(Path("a.bin")), TIdFileMode::fmOpenRead);
  EXPECT_EQ(in.Size(), 11);
  // 11 bytes less 5 is position 6, where "world" begins.
  EXPECT_EQ(in.Seek(-5, TIdSeekOrigin::soEnd), 6);
  TIdByteArray bytes;
  EXPECT_EQ(ReadBytesFromStream(in, bytes, 0, -1), 5);
  EXPECT_EQ(Text(bytes), "world");
  char c;
  EXPECT_EQ(in.Read(&c, 1), 0);  // at the end
  EXPECT_THROW(in.Write("x", 1), EWriteError);
  EXPECT_EQ(Content("a.bin"), "hello world");
}

TEST_F(IdFileStreamTest, ReadWriteKeepsContentAndOverwritesInPlace) {
  MakeFile("b.txt", "abcdefgh");
  {
    TIdFileStream stream(Name(Path("b.txt")), TIdFileMode::fmOpenReadWrite);
    EXPECT_EQ(stream.Size(), 8);
    stream.Seek(2, TIdSeekOrigin::soBeginning);
    stream.Seek(1, TIdSeekOrigin::soCurrent);
    // The seeks add up to position 3, so "abcdefgh" becomes "abcXYfgh" and the position is 5.
    // Cutting to 6 and then to 4 leaves "abcX".
    WriteBytesToStream(stream, Bytes("XY"));
    EXPECT_EQ(stream.Position(), 5);
    stream.SetSize(6);
    EXPECT_EQ(stream.Size(), 6);
    EXPECT_EQ(stream.Position(), 5);
    stream.SetSize(4);  // a position past the new end moves back to it
    EXPECT_EQ(stream.Position(), 4);
    EXPECT_THROW(stream.Seek(-1, TIdSeekOrigin::soBeginning), EStreamError);
  }
  EXPECT_EQ(Content("b.txt"), "abcX");
}

TEST_F(IdFileStreamTest, FailuresToOpenNameTheFileAndTheCause) {
  const std::string missing = Path("missing.txt");
  // Opening a directory for reading succeeds at the system level on Linux, so the last case holds
  // only if the stream checks for a directory itself.
  struct Case {
    TIdFileMode mode;
    std::string path, cause;
  } cases[] = {{TIdFileMode::fmOpenRead, missing, "No such file or directory"},
               {TIdFileMode::fmOpenReadWrite, missing, "No such file or directory"},
               {TIdFileMode::fmCreate, Path("no-dir/x.txt"), "No such file or directory"},
               {TIdFileMode::fmOpenReadWrite, FDir.string(), "Is a directory"},
               {TIdFileMode::fmOpenRead, FDir.string(), "Is a directory"}};
  for (const Case& c : cases) {
    try {
      TIdFileStream stream(Name(c.path), c.mode);
      ADD_FAILURE() << "opened " << c.path;
    } catch (const EFOpenError& e) {
      EXPECT_EQ(Utf16ToUtf8(e.Message()), "Cannot open file \"" + c.path + "\". " + c.cause);
    }
  }
  // Opening for reading and writing must fail on a missing file, not create it.
  EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST_F(IdFileStreamTest, NamesAreUtf8OnDiskAndHandlesCloseOnExec) {
  const std::string path = Path("k\xC3\xA4ivita.txt");  // "käivita" in UTF-8
  IdString name = Name(Path(""));
  // The letter is added as one UTF-16 unit, so the file is found under the two bytes C3 A4 only if
  // the stream converts the name to UTF-8.
  name += u"k\u00E4ivita.txt";
  TIdFileStream out(name, TIdFileMode::fmCreate);
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(out.FileName(), name);
  EXPECT_NE(::fcntl(out.Handle(), F_GETFD) & FD_CLOEXEC, 0);
  TIdReadFileExclusiveStream in(name);
  EXPECT_NE(::fcntl(in.Handle(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST_F(IdFileStreamTest, ExclusiveReadDeniesWriteLocksOnlyWhileOpen) {
  MakeFile("c.txt", "shared");
  {
    TIdReadFileExclusiveStream stream(Name(Path("c.txt")));
    EXPECT_FALSE(CanLock("c.txt", F_WRLCK));
    // Readers are not hindered, exclusive ones included.
    EXPECT_TRUE(CanLock("c.txt", F_RDLCK));
    TIdReadFileExclusiveStream second(Name(Path("c.txt")));
    TIdByteArray bytes;
    EXPECT_EQ(TIdStreamHelperVCL::ReadBytes(stream, bytes, 0), 6);
    EXPECT_EQ(Text(bytes), "shared");
  }
  // Both exclusive streams are closed by now. Either one left open would still hold its shared
  // lock and make this fail.
  EXPECT_TRUE(CanLock("c.txt", F_WRLCK));
}

TEST_F(IdFileStreamTest, ExclusiveReadOfAWriteLockedFileFailsToOpen) {
  MakeFile("d.txt", "busy");
  const int writer = ::open(Path("d.txt").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(writer, F_OFD_SETLK, &lock), 0);
  // The writer's descriptor is in this same process, yet its lock still counts against the stream
  // because it belongs to the open file.
  EXPECT_THROW(TIdReadFileExclusiveStream(Name(Path("d.txt"))), EFOpenError);
  // A plain reader does not care about locks.
  EXPECT_NO_THROW(TIdFileStream(Name(Path("d.txt")), TIdFileMode::fmOpenRead));
  ::close(writer);
  // Closing the writer released its lock, so the same open now succeeds.
  EXPECT_NO_THROW(TIdReadFileExclusiveStream(Name(Path("d.txt"))));
}

}  // namespace
}  // namespace quolen
