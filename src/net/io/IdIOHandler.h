// The buffered, source-independent reader and writer of one connection: lines, counted blocks,
// integers, text and streams over an abstract byte source, with time-outs, line-length limits,
// detection of a peer that has closed, and write buffering. The socket handlers supply the source.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>

#include "net/io/IdBuffer.h"
#include "net/stack/IdComponent.h"
#include "protocols/IdGlobal.h"
#include "protocols/IdPackedText.h"

namespace quolen {

class TIdConnectionIntercept;
class TIdIOHandler;
class TIdStream;

enum TIdMaxLineAction : std::uint8_t { maException, maSplit };

// A class reference for I/O handlers: the class's name, its base class and how to make one.
struct TIdIOHandlerClassInfo {
  const char16_t* Name;
  const TIdIOHandlerClassInfo* Base;
  // Null for an abstract class.
  TIdIOHandler* (*Make)(TComponent* owner);

  bool InheritsFrom(const TIdIOHandlerClassInfo* base) const;
  // A new handler of the class (freed by the owner when one is given); an abstract class
  // raises EAbstractError.
  TIdIOHandler* Create(TComponent* owner = nullptr) const;
};
using TIdIOHandlerClass = const TIdIOHandlerClassInfo*;

// Where Capture stores its lines: a string list, a list of packed lines (a header block, one byte
// a character) or a stream (a null one is refused).
using TIdCaptureTarget =
    std::variant<std::vector<IdString>*, TIdStream*, std::vector<TIdPackedText>*>;

// Defaults of a new handler.
inline constexpr std::int32_t IdMaxLineLengthDefault = 16384;
inline constexpr std::int32_t IdDefRecvBufferSize = 32768;
inline constexpr std::int32_t IdDefSendBufferSize = 32768;

// One handler is used by one thread at a time (its connection's), except that another thread
// may Close it (server shutdown): Close only touches the opened flag, the write buffer (under its
// own lock) and the source's own thread-safe close.
//
// Time-outs are milliseconds; 0 does not wait; IdTimeoutUseDefault (-1) uses ReadTimeout, where
// -1 and 0 mean no limit; IdTimeoutForever (-2) waits without limit.
//
// Text operations use the encoding passed, else DefStringEncoding, else 7-bit ASCII.
class TIdIOHandler : public TIdComponent {
 public:
  explicit TIdIOHandler(const TIdCreation& creation) : TIdComponent(creation) {}
  // Closes (the base close only: a subclass closes its source in its own destructor).
  ~TIdIOHandler() override;

  static TIdIOHandlerClass ClassType();

  // --- Process-wide registry of handler classes. The stack handler (IdIOHandlerStack) makes
  // itself the default class at start-up.
  static void RegisterIOHandler(TIdIOHandlerClass handlerClass);
  // Makes the class the default and registers it.
  static void SetDefaultClass(TIdIOHandlerClass handlerClass);
  static TIdIOHandlerClass DefaultClass();
  static TIdIOHandler* MakeDefaultIOHandler(TComponent* owner = nullptr);
  // A handler of the most recently registered class that is baseType or derives from it; raises
  // EIdException "No IOHandler of type %s is installed." when there is none.
  static TIdIOHandler* MakeIOHandler(TIdIOHandlerClass baseType, TComponent* owner = nullptr);

  // --- Properties
  virtual IdString Destination() const { return FDestination; }
  virtual void SetDestination(const IdString& value) { FDestination = value; }
  const IdString& Host() const { return FHost; }
  virtual void SetHost(const IdString& value) { FHost = value; }
  std::int32_t Port() const { return FPort; }
  virtual void SetPort(std::int32_t value) { FPort = value; }
  TIdConnectionIntercept* Intercept() const { return FIntercept; }
  // Referenced, not owned; forgotten when it is destroyed.
  virtual void SetIntercept(TIdConnectionIntercept* value);
  std::int32_t MaxLineLength() const { return FMaxLineLength; }
  void SetMaxLineLength(std::int32_t value) { FMaxLineLength = value; }
  TIdMaxLineAction MaxLineAction() const { return FMaxLineAction; }
  void SetMaxLineAction(TIdMaxLineAction value) { FMaxLineAction = value; }
  std::int32_t RecvBufferSize() const { return FRecvBufferSize; }
  void SetRecvBufferSize(std::int32_t value) { FRecvBufferSize = value; }
  std::int32_t SendBufferSize() const { return FSendBufferSize; }
  void SetSendBufferSize(std::int32_t value) { FSendBufferSize = value; }
  std::int32_t ConnectTimeout() const { return FConnectTimeout; }
  void SetConnectTimeout(std::int32_t value) { FConnectTimeout = value; }
  bool ClosedGracefully() const { return FClosedGracefully; }
  // The peer ended its sending in order; what is written still reaches it.
  bool InputEnded() const { return FInputEnded; }
  TIdBuffer* InputBuffer() const { return FInputBuffer.get(); }
  bool LargeStream() const { return FLargeStream; }
  void SetLargeStream(bool value) { FLargeStream = value; }
  std::int32_t MaxCapturedLines() const { return FMaxCapturedLines; }
  void SetMaxCapturedLines(std::int32_t value) { FMaxCapturedLines = value; }
  bool Opened() const { return FOpened; }
  std::int32_t ReadTimeout() const { return FReadTimeOut; }
  void SetReadTimeout(std::int32_t value) { FReadTimeOut = value; }
  // A bound on the whole time the reads that follow may wait, in milliseconds counted from the
  // first byte that arrives after it is set (from now when bytes are already buffered): every
  // wait for the source is cut at it, and a wait cut short ends as that read's time-out does.
  // Silence before that first byte is ReadTimeout's alone. 0 or less removes it (the default).
  std::int32_t ReadDeadline() const { return FReadDeadline; }
  void SetReadDeadline(std::int32_t milliseconds);
  // The last wait that timed out was cut short by the read deadline.
  bool ReadDeadlinePassed() const { return FReadDeadlinePassed; }
  bool ReadLnSplit() const { return FReadLnSplit; }
  bool ReadLnTimedout() const { return FReadLnTimedOut; }
  std::int32_t WriteBufferThreshold() const { return FWriteBufferThreshold; }
  IIdTextEncoding* DefStringEncoding() const { return FDefStringEncoding; }
  // Not owned; null stores the shared ASCII encoding.
  void SetDefStringEncoding(IIdTextEncoding* value);

  // --- Life
  // Opened, flags cleared, both buffers emptied (write buffering stays on when it was).
  virtual void Open();
  // Not opened; the write buffer is emptied; the input buffer keeps its bytes.
  virtual void Close();
  // Marks the connection as ended in order; nothing else.
  virtual void CloseGracefully() { FClosedGracefully = true; }
  // Called once after a server accepted a connection into this handler.
  virtual void AfterAccept() {}

  // --- State
  // Opened, and not (ended in order with nothing left to read).
  virtual bool Connected();
  bool InputBufferIsEmpty() const { return !FInputBuffer || FInputBuffer->Size() == 0; }
  // Whether bytes arrived within the time-out (filling the input buffer); false when not
  // connected.
  virtual bool CheckForDataOnSource(int timeout = 0);
  // Whether the source has data, an orderly end or an error to read within the time.
  virtual bool Readable(int milliseconds = IdTimeoutUseDefault);
  // Notices a closed connection; with raiseIfDisconnected raises EIdConnClosedGracefully when it
  // is closed and (ignoreBuffer or the input buffer is empty).
  virtual void CheckForDisconnect(bool raiseIfDisconnected = true, bool ignoreBuffer = false) = 0;

  // --- Reading lines
  // A line ended by line feed (a carriage return before it is dropped), default time-out.
  IdString ReadLn(IIdTextEncoding* byteEncoding = nullptr);
  IdString ReadLn(const IdString& terminator, IIdTextEncoding* byteEncoding = nullptr);
  // The full form. An empty terminator is line feed; maxLineLength -1 uses MaxLineLength (0
  // and below there: no limit). A line longer than the maximum raises
  // EIdReadLnMaxLineLengthExceeded (maException) or comes in pieces of the maximum (maSplit,
  // ReadLnSplit true); the test happens as soon as the buffer shows the line is too long, so an
  // over-long line is never read further than needed. With an explicit time-out an expired wait
  // returns the empty text with ReadLnTimedout true; with IdTimeoutUseDefault and a positive
  // ReadTimeout it raises EIdReadTimeout.
  virtual IdString ReadLn(const IdString& terminator, int timeout, int maxLineLength = -1,
                          IIdTextEncoding* byteEncoding = nullptr);
  // ReadLn with MaxLineAction maSplit for this one call.
  IdString ReadLnSplit(bool& wasSplit, const IdString& terminator = u"\n",
                       int timeout = IdTimeoutUseDefault, int maxLineLength = -1,
                       IIdTextEncoding* byteEncoding = nullptr);
  // The first line that is not empty once trimmed, within failCount lines.
  virtual IdString ReadLnWait(int failCount = 2147483647, IIdTextEncoding* byteEncoding = nullptr);
  // A line; msgEnd when it equals delim, else one leading "." is removed.
  IdString ReadLnRFC(bool& msgEnd, IIdTextEncoding* byteEncoding = nullptr);
  IdString ReadLnRFC(bool& msgEnd, const IdString& lineTerminator, const IdString& delim = u".",
                     IIdTextEncoding* byteEncoding = nullptr);
  // readLinesCount lines (a negative count is first read as a network-order 32-bit integer).
  void ReadStrings(std::vector<IdString>& dest, int readLinesCount = -1,
                   IIdTextEncoding* byteEncoding = nullptr);
  // Lines up to (not including) the delimiter line, into a list or as CR LF lines into a stream.
  // Without a delimiter: "." with dot transparency. More than MaxCapturedLines + 1 lines raise
  // EIdMaxCaptureLineExceeded.
  void Capture(std::vector<IdString>& dest, IIdTextEncoding* byteEncoding = nullptr);
  void Capture(std::vector<IdString>& dest, const IdString& delim, bool usesDotTransparency = true,
               IIdTextEncoding* byteEncoding = nullptr);
  void Capture(std::vector<IdString>& dest, std::int32_t& lineCount, const IdString& delim = u".",
               bool usesDotTransparency = true, IIdTextEncoding* byteEncoding = nullptr);
  // Into packed lines: each line read as ReadLn reads it (line feed, default time-out and
  // maximum), straight into one byte a character where the encoding allows it.
  void Capture(std::vector<TIdPackedText>& dest, const IdString& delim,
               bool usesDotTransparency = true, IIdTextEncoding* byteEncoding = nullptr);
  void Capture(TIdStream& dest, IIdTextEncoding* byteEncoding = nullptr);
  void Capture(TIdStream& dest, const IdString& delim, bool usesDotTransparency = true,
               IIdTextEncoding* byteEncoding = nullptr);
  void Capture(TIdStream& dest, std::int32_t& lineCount, const IdString& delim = u".",
               bool usesDotTransparency = true, IIdTextEncoding* byteEncoding = nullptr);
  // Line entry for an interactive terminal peer (backspace, tab, echo); maxLineLength -1 uses
  // MaxLineLength.
  virtual IdString InputLn(const IdString& mask = IdString(), bool echo = true, int tabWidth = 8,
                           int maxLineLength = -1, IIdTextEncoding* byteEncoding = nullptr);

  // --- Reading blocks and values
  // Exactly byteCount bytes (appended to buffer, or written at its start); a negative count
  // takes whatever one fill brings; a peer that closes before the count arrived raises
  // EIdConnClosedGracefully and leaves what arrived in the input buffer.
  virtual void ReadBytes(TIdByteArray& buffer, std::int32_t byteCount, bool append = true);
  IdString ReadString(std::int32_t byteCount, IIdTextEncoding* byteEncoding = nullptr);
  char16_t ReadChar(IIdTextEncoding* byteEncoding = nullptr);
  std::uint8_t ReadByte();
  // From network byte order when convert is set, else as stored on the host.
  std::uint16_t ReadWord(bool convert = true);
  std::int16_t ReadSmallInt(bool convert = true);
  std::uint32_t ReadLongWord(bool convert = true);
  std::int32_t ReadLongInt(bool convert = true);
  std::int64_t ReadInt64(bool convert = true);
  // byteCount bytes into the stream; -1 without readUntilDisconnect reads a size prefix first
  // (64-bit with LargeStream, else 32-bit, network order); a negative count reads until the peer
  // closes. The stream grows as the bytes arrive; it is never sized ahead to the count.
  virtual void ReadStream(TIdStream& stream, std::int64_t byteCount = -1,
                          bool readUntilDisconnect = false);
  void Discard(std::int64_t byteCount);
  // Reads and drops everything until the peer closes.
  void DiscardAll();
  // Everything until the peer closes, as text; errors end it quietly.
  virtual IdString AllData(IIdTextEncoding* byteEncoding = nullptr);
  // The text before the first occurrence of text, reading until it appears.
  IdString WaitFor(const IdString& text, bool removeFromBuffer = true, bool inclusive = false,
                   IIdTextEncoding* byteEncoding = nullptr, int timeout = IdTimeoutUseDefault);
  IdString InputBufferAsString(IIdTextEncoding* byteEncoding = nullptr);
  void InputBufferToStream(TIdStream& stream, std::int32_t byteCount = -1);

  // --- Writing (IdIOHandlerWrite.cpp)
  // length bytes (-1: to the end) from offset; into the write buffer while buffering is on
  // (flushing pieces of exactly WriteBufferThreshold while it holds that many), else directly.
  virtual void Write(const TIdByteArray& buffer, std::int32_t length = -1, std::int32_t offset = 0);
  // Nothing for the empty text.
  virtual void Write(const IdString& out, IIdTextEncoding* byteEncoding = nullptr);
  void Write(std::uint8_t value);
  void Write(char16_t value, IIdTextEncoding* byteEncoding = nullptr);
  // In network byte order when convert is set, else as stored on the host.
  void Write(std::uint16_t value, bool convert = true);
  void Write(std::int16_t value, bool convert = true);
  void Write(std::uint32_t value, bool convert = true);
  void Write(std::int32_t value, bool convert = true);
  void Write(std::int64_t value, bool convert = true);
  // Every line with CR LF, optionally after the count (32-bit, network order), collected and
  // sent in one piece unless buffering was already on.
  virtual void Write(const std::vector<IdString>& lines, bool writeLinesCount = false,
                     IIdTextEncoding* byteEncoding = nullptr);
  // size bytes of the stream from its position (negative: to its end; 0: the whole stream from
  // its start), in blocks of SendBufferSize, optionally after a size prefix (64-bit with
  // LargeStream, else 32-bit, network order).
  virtual void Write(TIdStream& stream, std::int64_t size = 0, bool writeByteCount = false);
  // The text and CR LF.
  virtual void WriteLn(const IdString& out, IIdTextEncoding* byteEncoding = nullptr);
  void WriteLn(IIdTextEncoding* byteEncoding = nullptr);
  // As WriteLn; a text starting with "." gets one more in front.
  virtual void WriteLnRFC(const IdString& out = IdString(),
                          IIdTextEncoding* byteEncoding = nullptr);
  void WriteRFCStrings(const std::vector<IdString>& lines, bool writeTerminator = true,
                       IIdTextEncoding* byteEncoding = nullptr);
  // Sends the whole file; returns its size. A missing file raises EIdFileNotFound.
  virtual std::int64_t WriteFile(const IdString& file, bool enableTransferFile = false);
  // Sends bypassing the write buffer, looping over partial sends; raises
  // EIdConnClosedGracefully first when the connection is known to be closed.
  void WriteDirect(const TIdByteArray& buffer, std::int32_t length = -1, std::int32_t offset = 0);

  // --- Write buffering
  bool WriteBufferingActive() const;
  // Starts collecting output (or empties what is collected); threshold > 0 flushes
  // automatically in pieces of that size.
  virtual void WriteBufferOpen(std::int32_t threshold);
  void WriteBufferOpen() { WriteBufferOpen(-1); }
  // Sends byteCount collected bytes (-1: all); buffering stays on.
  virtual void WriteBufferFlush(std::int32_t byteCount);
  void WriteBufferFlush() { WriteBufferFlush(-1); }
  // Flushes everything, then (also when that fails) stops buffering.
  virtual void WriteBufferClose();
  virtual void WriteBufferClear();
  // Drops what is collected and stops buffering.
  virtual void WriteBufferCancel();

 protected:
  void PrepareComponent() override;
  void Notification(TComponent* component, TOperation operation) override;

  // Receives up to buffer.size() bytes into buffer; the count, 0 for an orderly end.
  virtual int ReceiveChunk(TIdByteArray& buffer) = 0;
  // Whether a fill about to wait up to timeout milliseconds for the source should first try
  // ReceiveChunkNoWait, and wait only when that finds nothing. The base never does.
  virtual bool ReceiveFirst(int timeout);
  // As ReceiveChunk, but without waiting: false when nothing is waiting, else true with the
  // count as ReceiveChunk gives it. Called only when ReceiveFirst says so; the base raises the
  // abstract-call error.
  virtual bool ReceiveChunkNoWait(TIdByteArray& buffer, int& count);
  // Sends count bytes of buffer from offset; the count taken, which may be fewer. Failures are
  // raised.
  virtual int SendChunk(const TIdByteArray& buffer, int offset, int count) = 0;
  virtual bool HasSource() const = 0;
  // Given a negative receive result: the error number when it ends the connection in order,
  // otherwise raises.
  virtual int FilterReceiveError(int result) = 0;
  [[noreturn]] virtual void RaiseReceiveError(int error) = 0;

  // Receives once (up to RecvBufferSize bytes) into the input buffer; the count added, 0 for an
  // orderly end or no source, -1 for a time-out (raised instead with raiseOnTimeout).
  int FillInputBuffer(bool raiseIfDisconnected = true, int timeout = IdTimeoutUseDefault,
                      bool raiseOnTimeout = true);
  // ReadLn's wait for a line: the number of bytes the line takes (or, for an over-long line
  // with maSplit, the first maxLineLength), and in dropped the bytes of the terminator (and CR)
  // after it; -1 when the wait timed out without raising.
  int WaitForLine(const IdString& terminator, int timeout, int maxLineLength,
                  IIdTextEncoding* enc, int& dropped);
  // ReadLn with the default terminator, time-out and maximum, as packed text.
  TIdPackedText ReadLnPacked(IIdTextEncoding* byteEncoding);
  virtual void CaptureLines(TIdCaptureTarget dest, std::int32_t* lineCount, const IdString& delim,
                            bool usesDotTransparency, IIdTextEncoding* byteEncoding);
  // The encoding passed, else DefStringEncoding, else ASCII.
  IIdTextEncoding* TextEncoding(IIdTextEncoding* byteEncoding) const;

  bool FLargeStream = false;
  std::atomic<bool> FClosedGracefully{false};
  // The end was the peer's orderly end of input (it shut down its sending side): reads see a
  // closed connection, but the source stays open for writing until the handler is closed.
  std::atomic<bool> FInputEnded{false};
  std::int32_t FConnectTimeout = 0;
  IdString FDestination;
  IdString FHost;
  std::unique_ptr<TIdBuffer> FInputBuffer;
  TIdConnectionIntercept* FIntercept = nullptr;
  std::int32_t FMaxCapturedLines = -1;
  TIdMaxLineAction FMaxLineAction = maException;
  std::int32_t FMaxLineLength = IdMaxLineLengthDefault;
  std::atomic<bool> FOpened{false};
  std::int32_t FPort = 0;
  bool FReadLnSplit = false;
  bool FReadLnTimedOut = false;
  std::int32_t FReadTimeOut = IdTimeoutUseDefault;
  std::int32_t FReadDeadline = 0;
  bool FReadDeadlineRunning = false;
  std::uint32_t FReadDeadlineStart = 0;
  bool FReadDeadlinePassed = false;
  std::int32_t FRecvBufferSize = IdDefRecvBufferSize;
  std::int32_t FSendBufferSize = IdDefSendBufferSize;
  std::int32_t FWriteBufferThreshold = 0;
  IIdTextEncoding* FDefStringEncoding = nullptr;

 private:
  // Takes up to byteCount (-1: all) collected bytes; false when there were none.
  bool TakeFromWriteBuffer(TIdByteArray& bytes, std::int32_t byteCount);
  std::int32_t WriteBufferSize() const;

  // Guards FWriteBuffer: Close may empty it from another thread while the owner writes.
  mutable std::mutex FWriteBufferLock;
  std::unique_ptr<TIdBuffer> FWriteBuffer;
};

}  // namespace quolen
