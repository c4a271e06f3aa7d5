// The I/O handler's writing side: bytes, text, values, line lists, streams and files, sent at
// once or collected in the write buffer.
#include <algorithm>
#include <limits>

#include "errors/IdException.h"
#include "errors/IdResourceStrings.h"
#include "net/io/IdIOHandler.h"
#include "net/io/IdIntercept.h"
#include "net/stack/IdStack.h"
#include "protocols/IdGlobalProtocols.h"
#include "protocols/IdStream.h"

namespace quolen {

// ---------------------------------------------------------------------------------------------
// Bytes

void TIdIOHandler::Write(const TIdByteArray& buffer, std::int32_t length, std::int32_t offset) {
  const int count = ClampedLength(buffer, length, offset);
  if (count < 1) return;
  // The flag carries the decision out of the locked block. FWriteBufferLock is not recursive, and
  // WriteBufferSize and WriteBufferFlush lock it again, so sending and flushing have to wait until
  // the guard is gone.
  bool buffered = false;
  {
    std::lock_guard<std::mutex> guard(FWriteBufferLock);
    if (FWriteBuffer) {
      FWriteBuffer->Write(buffer, count, offset);
      buffered = true;
    }
  }
  if (!buffered) {
    WriteDirect(buffer, count, offset);
    return;
  }
  // With a threshold of 0 or less the buffer grows until it is flushed or closed. Otherwise blocks
  // of the threshold's size go out while enough is held: at a threshold of 1000 with 2500 bytes
  // collected, two blocks of 1000 are sent and 500 stay.
  if (FWriteBufferThreshold > 0)
    while (WriteBufferSize() >= FWriteBufferThreshold) WriteBufferFlush(FWriteBufferThreshold);
}

// Sends past the write buffer and returns once the source has taken all the bytes. The unbuffered
// Write and WriteBufferFlush both end here, so the intercept and the work count see bytes when
// they are sent, not when they are collected.
void TIdIOHandler::WriteDirect(const TIdByteArray& buffer, std::int32_t length,
                               std::int32_t offset) {
  // A peer that has only ended its sending (an orderly end of input) may still be waiting for
  // the reply: the connection counts as ended for writing only when the source is gone or a
  // send failed.
  const auto writable = [this] { return FInputEnded && HasSource(); };
  if (!writable()) CheckForDisconnect(true, true);
  const TIdByteArray* bytes = &buffer;
  TIdByteArray filtered;
  int position = offset;
  int end = offset + ClampedLength(buffer, length, offset);
  // The intercept works on a copy, since it may change the bytes and their number and the caller's
  // array must stay as it was. The copy starts at 0, so position and end are set anew, and the
  // work count follows the filtered bytes.
  if (FIntercept != nullptr) {
    filtered = SubBytes(buffer, length, offset);
    FIntercept->Send(filtered);
    bytes = &filtered;
    position = 0;
    end = static_cast<int>(filtered.size());
  }
  while (position < end) {
    // The system may take fewer bytes than offered; offer the rest again.
    int sent = SendChunk(*bytes, position, end - position);
    // A source reports failures by raising; a negative count is taken as a peer that is gone.
    if (sent <= 0) {
      sent = 0;
      // Without this, a connection whose input had ended would still pass writable() and skip the
      // check below, and the loop would offer the same bytes again.
      FInputEnded = false;
      FClosedGracefully = true;
    }
    if (!writable()) CheckForDisconnect(true, false);
    DoWork(wmWrite, sent);
    position += sent;
  }
}

// ---------------------------------------------------------------------------------------------
// Text and values

void TIdIOHandler::Write(const IdString& out, IIdTextEncoding* byteEncoding) {
  if (out.empty()) return;
  Write(TextToBytes(out, TextEncoding(byteEncoding)));
}

void TIdIOHandler::WriteLn(const IdString& out, IIdTextEncoding* byteEncoding) {
  Write(out + u"\r\n", byteEncoding);
}

void TIdIOHandler::WriteLn(IIdTextEncoding* byteEncoding) { WriteLn(IdString(), byteEncoding); }

// Doubles a leading dot, so that a text line cannot be taken for the lone dot that ends the text:
// ".end" goes out as "..end".
void TIdIOHandler::WriteLnRFC(const IdString& out, IIdTextEncoding* byteEncoding) {
  if (!out.empty() && out[0] == u'.')
    WriteLn(u"." + out, byteEncoding);
  else
    WriteLn(out, byteEncoding);
}

void TIdIOHandler::WriteRFCStrings(const std::vector<IdString>& lines, bool writeTerminator,
                                   IIdTextEncoding* byteEncoding) {
  for (const IdString& line : lines) WriteLnRFC(line, byteEncoding);
  // WriteLn, because WriteLnRFC would double this dot and the text would have no end mark.
  if (writeTerminator) WriteLn(u".", byteEncoding);
}

void TIdIOHandler::Write(std::uint8_t value) { Write(TIdByteArray{value}); }

void TIdIOHandler::Write(char16_t value, IIdTextEncoding* byteEncoding) {
  Write(CharToBytes(value, TextEncoding(byteEncoding)));
}

// With convert the bytes go out in network order, 0x1234 as 12 34 whatever the host's byte order;
// without it the host's order is kept. The signed overload casts to this one, which keeps the
// bits: -2 is sent as 0xFFFE.
void TIdIOHandler::Write(std::uint16_t value, bool convert) {
  Write(ToBytes(convert ? GSocketStack()->HostToNetwork(value) : value));
}

void TIdIOHandler::Write(std::int16_t value, bool convert) {
  Write(static_cast<std::uint16_t>(value), convert);
}

void TIdIOHandler::Write(std::uint32_t value, bool convert) {
  Write(ToBytes(convert ? GSocketStack()->HostToNetwork(value) : value));
}

void TIdIOHandler::Write(std::int32_t value, bool convert) {
  Write(static_cast<std::uint32_t>(value), convert);
}

void TIdIOHandler::Write(std::int64_t value, bool convert) {
  const auto bits = static_cast<std::uint64_t>(value);
  Write(ToBytes(convert ? GSocketStack()->HostToNetwork(bits) : bits));
}

void TIdIOHandler::Write(const std::vector<IdString>& lines, bool writeLinesCount,
                         IIdTextEncoding* byteEncoding) {
  // Lines join a buffer the caller has already opened and leave it open; opening it again would
  // clear what the caller has collected. Otherwise this call collects in a buffer of its own.
  const bool ownBuffering = !WriteBufferingActive();
  if (ownBuffering) WriteBufferOpen();
  try {
    if (writeLinesCount) Write(static_cast<std::int32_t>(lines.size()));
    for (const IdString& line : lines) WriteLn(line, byteEncoding);
    if (ownBuffering) WriteBufferClose();
  } catch (...) {
    if (ownBuffering) WriteBufferCancel();
    throw;
  }
}

// ---------------------------------------------------------------------------------------------
// Streams and files

void TIdIOHandler::Write(TIdStream& stream, std::int64_t size, bool writeByteCount) {
  // A negative size stands for what remains of the stream, 0 for the whole stream from its start,
  // and a positive size for that many bytes from the current position. A caller whose computed
  // size happens to be 0 therefore sends everything.
  if (size < 0) {
    size = StreamRemainingLength(stream, -1);
  } else if (size == 0) {
    stream.SetPosition(0);
    size = stream.Size();
  }
  if (size > std::numeric_limits<std::int32_t>::max() && !FLargeStream)
    EIdIOHandlerRequiresLargeStream::Toss(RSRequiresLargeStream);
  if (writeByteCount) {
    if (FLargeStream)
      Write(size);
    else
      Write(static_cast<std::int32_t>(size));
  }
  BeginWork(wmWrite, size);
  try {
    TIdByteArray block;
    // A read may give less than wanted, so size falls by what was got. With FSendBufferSize at
    // 32768 and full reads, 70000 bytes go as 32768, 32768 and 4464. A stream that ends early
    // raises.
    while (size > 0) {
      const std::int64_t wanted = std::min<std::int64_t>(size, FSendBufferSize);
      const std::int64_t got = ReadBytesFromStream(stream, block, 0, wanted);
      if (got < 1) EIdNoDataToRead::Toss(RSNoDataToRead);
      Write(block, static_cast<std::int32_t>(got));
      size -= got;
    }
  } catch (...) {
    EndWork(wmWrite);
    throw;
  }
  EndWork(wmWrite);
}

std::int64_t TIdIOHandler::WriteFile(const IdString& file, bool enableTransferFile) {
  (void)enableTransferFile;
  if (FileSizeOf(file) < 0) EIdFileNotFound::Toss(FormatInvariant(RSFileNotFound, file));
  TIdReadFileExclusiveStream stream(file);
  Write(stream, 0, false);
  return stream.Size();
}

// ---------------------------------------------------------------------------------------------
// Write buffering

bool TIdIOHandler::WriteBufferingActive() const {
  std::lock_guard<std::mutex> guard(FWriteBufferLock);
  return FWriteBuffer != nullptr;
}

std::int32_t TIdIOHandler::WriteBufferSize() const {
  std::lock_guard<std::mutex> guard(FWriteBufferLock);
  return FWriteBuffer ? FWriteBuffer->Size() : 0;
}

bool TIdIOHandler::TakeFromWriteBuffer(TIdByteArray& bytes, std::int32_t byteCount) {
  std::lock_guard<std::mutex> guard(FWriteBufferLock);
  if (!FWriteBuffer || FWriteBuffer->Size() == 0) return false;
  FWriteBuffer->ExtractToBytes(bytes, byteCount);
  return true;
}

// A buffer that is already open is emptied without being sent.
void TIdIOHandler::WriteBufferOpen(std::int32_t threshold) {
  {
    std::lock_guard<std::mutex> guard(FWriteBufferLock);
    if (FWriteBuffer)
      FWriteBuffer->Clear();
    else
      FWriteBuffer = std::make_unique<TIdBuffer>();
  }
  FWriteBufferThreshold = threshold;
}

// The bytes leave the buffer before they are sent, so a failed send does not put them back.
void TIdIOHandler::WriteBufferFlush(std::int32_t byteCount) {
  TIdByteArray bytes;
  // Sent without the lock: no lock is held while the connection writes to the network.
  if (TakeFromWriteBuffer(bytes, byteCount)) WriteDirect(bytes);
}

// Sends what is left and drops the buffer even when that fails, so that later writes go out
// directly instead of collecting behind a broken send.
void TIdIOHandler::WriteBufferClose() {
  try {
    WriteBufferFlush(-1);
  } catch (...) {
    std::lock_guard<std::mutex> guard(FWriteBufferLock);
    FWriteBuffer.reset();
    throw;
  }
  std::lock_guard<std::mutex> guard(FWriteBufferLock);
  FWriteBuffer.reset();
}

void TIdIOHandler::WriteBufferClear() {
  std::lock_guard<std::mutex> guard(FWriteBufferLock);
  if (FWriteBuffer) FWriteBuffer->Clear();
}

// Clearing first leaves the flush in WriteBufferClose nothing to take, so the buffer goes without
// a byte being sent.
void TIdIOHandler::WriteBufferCancel() {
  WriteBufferClear();
  WriteBufferClose();
}

}  // namespace quolen
