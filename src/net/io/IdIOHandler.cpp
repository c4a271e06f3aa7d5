// The I/O handler's life, state, class registry and reading side; the writing side is in
// IdIOHandlerWrite.cpp.
#include "net/io/IdIOHandler.h"

#include <algorithm>
#include <limits>

#include "core/IdThreadSafe.h"
#include "errors/IdException.h"
#include "errors/IdResourceStrings.h"
#include "net/io/IdIntercept.h"
#include "net/stack/IdStack.h"
#include "protocols/IdStream.h"

namespace quolen {

// ---------------------------------------------------------------------------------------------
// Class references and the registry

bool TIdIOHandlerClassInfo::InheritsFrom(const TIdIOHandlerClassInfo* base) const {
  // The walk starts at this class itself, so a class counts as inheriting from itself. A null base
  // is not matched, because the loop ends before it could compare one.
  for (const TIdIOHandlerClassInfo* c = this; c != nullptr; c = c->Base)
    if (c == base) return true;
  return false;
}

TIdIOHandler* TIdIOHandlerClassInfo::Create(TComponent* owner) const {
  // A class reference without a factory stands for an abstract class: TIdIOHandler's own reference
  // has none, so asking it for an instance raises here instead of calling through a null pointer.
  if (Make == nullptr) EAbstractError::Toss(SAbstractError);
  return Make(owner);
}

namespace {

// Empty until a handler module registers itself at start-up (the stack handler makes itself
// the default).
struct TRegistry {
  // Guards both the list and the default. It is not recursive, so a function that holds it must
  // not call another one that takes it.
  std::mutex Lock;
  // Kept in order of first registration, without duplicates. MakeIOHandler searches it from the
  // back, so the order decides which class wins.
  std::vector<TIdIOHandlerClass> Classes;
  TIdIOHandlerClass Default = nullptr;
};

// The registry is built on the first call, so a module that registers itself during static
// initialisation finds it ready, whichever source file is initialised first.
TRegistry& Registry() {
  static TRegistry registry;
  return registry;
}

// The caller must hold the registry's lock. Registering a class again leaves it at its old place,
// so repetition does not raise its precedence in MakeIOHandler.
void AddClass(TRegistry& registry, TIdIOHandlerClass handlerClass) {
  if (std::find(registry.Classes.begin(), registry.Classes.end(), handlerClass) ==
      registry.Classes.end())
    registry.Classes.push_back(handlerClass);
}

}  // namespace

// The address of this one static object is the identity of the class: InheritsFrom and the
// registry compare pointers, not names.
TIdIOHandlerClass TIdIOHandler::ClassType() {
  static const TIdIOHandlerClassInfo info{u"TIdIOHandler", nullptr, nullptr};
  return &info;
}

void TIdIOHandler::RegisterIOHandler(TIdIOHandlerClass handlerClass) {
  TRegistry& registry = Registry();
  std::lock_guard<std::mutex> guard(registry.Lock);
  AddClass(registry, handlerClass);
}

// Sets the default and registers the class under one lock, so no other thread can see a default
// that is missing from the list.
void TIdIOHandler::SetDefaultClass(TIdIOHandlerClass handlerClass) {
  TRegistry& registry = Registry();
  std::lock_guard<std::mutex> guard(registry.Lock);
  registry.Default = handlerClass;
  AddClass(registry, handlerClass);
}

TIdIOHandlerClass TIdIOHandler::DefaultClass() {
  TRegistry& registry = Registry();
  std::lock_guard<std::mutex> guard(registry.Lock);
  return registry.Default;
}

// DefaultClass has released the lock by the time the factory runs, so a constructor that uses the
// registry does not deadlock.
TIdIOHandler* TIdIOHandler::MakeDefaultIOHandler(TComponent* owner) {
  const TIdIOHandlerClass handlerClass = DefaultClass();
  if (handlerClass == nullptr)
    EIdException::Toss(FormatInvariant(RSIOHandlerTypeNotInstalled, ClassType()->Name));
  return handlerClass->Create(owner);
}

// Picks the most recently registered class that is or derives from baseType. With A registered
// first and then B derived from A, a request for A makes a B.
TIdIOHandler* TIdIOHandler::MakeIOHandler(TIdIOHandlerClass baseType, TComponent* owner) {
  TIdIOHandlerClass found = nullptr;
  {
    // The lock covers the search alone; Create runs after this scope has ended, since the factory
    // is code of the handler class and may come back to the registry.
    TRegistry& registry = Registry();
    std::lock_guard<std::mutex> guard(registry.Lock);
    for (auto it = registry.Classes.rbegin(); it != registry.Classes.rend(); ++it) {
      if ((*it)->InheritsFrom(baseType)) {
        found = *it;
        break;
      }
    }
  }
  if (found == nullptr)
    EIdException::Toss(FormatInvariant(RSIOHandlerTypeNotInstalled, baseType->Name));
  return found->Create(owner);
}

// ---------------------------------------------------------------------------------------------
// Life and state

TIdIOHandler::~TIdIOHandler() {
  // The derived parts are already gone here, so this closes just the base state. A derived handler
  // has to release its own source in its own destructor.
  try {
    TIdIOHandler::Close();
  } catch (...) {
    // A failing intercept must not stop the destruction.
  }
}

// Until this has run there is no input buffer, which is why Open, Connected and
// CheckForDataOnSource test for it. The callback may capture this because the handler owns the
// buffer. TIdBuffer::Clear does not raise the callback, so bytes dropped that way are not reported
// as work.
void TIdIOHandler::PrepareComponent() {
  TIdComponent::PrepareComponent();
  FDefStringEncoding = SharedEncoding(encASCII);
  // Read progress is reported as bytes are consumed from the input buffer.
  FInputBuffer = std::make_unique<TIdBuffer>(
      TIdBufferBytesRemoved([this](TIdBuffer*, std::int32_t bytes) { DoWork(wmRead, bytes); }));
}

void TIdIOHandler::Notification(TComponent* component, TOperation operation) {
  TIdComponent::Notification(component, operation);
  // The intercept is not owned. When it is destroyed elsewhere the pointer has to be dropped here,
  // or Close and FillInputBuffer would call into a dead object.
  if (operation == opRemove && component == FIntercept) FIntercept = nullptr;
}

// The old intercept's notification is withdrawn before the new one is requested, so that exactly
// the current intercept is watched. Setting the same one again changes nothing.
void TIdIOHandler::SetIntercept(TIdConnectionIntercept* value) {
  if (value == FIntercept) return;
  if (FIntercept != nullptr) RemoveFreeNotification(FIntercept);
  FIntercept = value;
  if (value != nullptr) FreeNotification(value);
}

void TIdIOHandler::SetDefStringEncoding(IIdTextEncoding* value) {
  FDefStringEncoding = value != nullptr ? value : SharedEncoding(encASCII);
}

// The encoding given for the call wins, then the handler's default, then ASCII, so the result can
// be used without a null test.
IIdTextEncoding* TIdIOHandler::TextEncoding(IIdTextEncoding* byteEncoding) const {
  if (byteEncoding != nullptr) return byteEncoding;
  if (FDefStringEncoding != nullptr) return FDefStringEncoding;
  return SharedEncoding(encASCII);
}

void TIdIOHandler::SetReadDeadline(std::int32_t milliseconds) {
  FReadDeadline = milliseconds > 0 ? milliseconds : 0;
  FReadDeadlinePassed = false;
  FReadDeadlineRunning = FReadDeadline > 0 && !InputBufferIsEmpty();
  FReadDeadlineStart = FReadDeadlineRunning ? CurrentTicks() : 0;
}

void TIdIOHandler::Open() {
  FOpened = false;
  FClosedGracefully = false;
  FInputEnded = false;
  WriteBufferClear();
  if (FInputBuffer) FInputBuffer->Clear();
  // A deadline set stays set, and runs again from the new connection's first byte.
  FReadDeadlineRunning = false;
  FReadDeadlinePassed = false;
  FOpened = true;
}

// The intercept is told first, while the handler still counts as open. If it raises, the state is
// closed all the same and the exception passed on. The input buffer is left alone, so bytes that
// arrived before the close can still be read.
void TIdIOHandler::Close() {
  try {
    if (FIntercept != nullptr) FIntercept->Disconnect();
  } catch (...) {
    FOpened = false;
    WriteBufferClear();
    throw;
  }
  FOpened = false;
  WriteBufferClear();
}

// After the peer's orderly end the handler still counts as connected while unread bytes remain:
// with 10 bytes buffered this gives true, and false once they are consumed. After Close it is
// false whatever the buffer holds.
bool TIdIOHandler::Connected() {
  CheckForDisconnect(false, false);
  return FOpened && !((FClosedGracefully || !FInputBuffer) && InputBufferIsEmpty());
}

bool TIdIOHandler::CheckForDataOnSource(int timeout) {
  if (!FInputBuffer) return false;
  // The size is noted before Connected, whose check may itself bring bytes in. Such bytes answer
  // the question without a further wait; bytes that were held before the call do not count.
  const std::int32_t before = FInputBuffer->Size();
  if (!Connected()) return false;
  if (FInputBuffer->Size() > before) return true;
  return FillInputBuffer(false, timeout, false) > 0;
}

bool TIdIOHandler::Readable(int milliseconds) {
  (void)milliseconds;
  // A handler that does not override this looks like one whose wait has run out, so
  // FillInputBuffer reports a time-out.
  return false;
}

bool TIdIOHandler::ReceiveFirst(int timeout) {
  (void)timeout;
  // False sends FillInputBuffer straight to Readable and ReceiveChunk. A handler that answers true
  // here must also provide ReceiveChunkNoWait, whose base form raises.
  return false;
}

bool TIdIOHandler::ReceiveChunkNoWait(TIdByteArray& buffer, int& count) {
  (void)buffer;
  (void)count;
  EAbstractError::Toss(SAbstractError);
}

namespace {

// The calling thread's receive block, kept from one fill to the next: asking for and clearing
// RecvBufferSize bytes for every fill cost more than the receive into them. A fill that has to
// wait frees it first, so a thread waiting on an idle connection holds none; a system thread
// that parks between connections keeps it for the next one.
thread_local TIdByteArray tRecvBlock;
thread_local bool tRecvBlockTaken = false;

// The longest wait before which a fill keeps the block.
constexpr int ShortWaitMs = 5;

// Larger blocks (a RecvBufferSize raised far beyond the default) are not kept between fills.
constexpr std::size_t MaxKeptRecvBlock = 2 * static_cast<std::size_t>(IdDefRecvBufferSize);

// One fill's use of the thread's block; a fill nested in another (an intercept or a receive
// that reads through another handler) gets one of its own.
class TRecvBlockUse {
 public:
  TRecvBlockUse() = default;
  TRecvBlockUse(const TRecvBlockUse&) = delete;
  TRecvBlockUse& operator=(const TRecvBlockUse&) = delete;
  ~TRecvBlockUse() {
    if (FBytes == &tRecvBlock && tRecvBlock.size() > MaxKeptRecvBlock)
      TIdByteArray().swap(tRecvBlock);
    Leave();
  }

  // The block, size bytes long; its bytes are whatever an earlier receive left there.
  TIdByteArray& Get(std::size_t size) {
    if (FBytes == nullptr) {
      if (tRecvBlockTaken) {
        FBytes = &FOwn;
      } else {
        tRecvBlockTaken = true;
        FBytes = &tRecvBlock;
      }
    }
    if (FBytes->size() != size) FBytes->resize(size);
    return *FBytes;
  }
  // The block as the last receive left it (a receive may have resized it).
  TIdByteArray& Bytes() { return FBytes != nullptr ? *FBytes : FOwn; }
  // Before a wait, which may be long: the thread's block goes too, unless a fill further up
  // the stack is using it.
  void Free() {
    if (FBytes != nullptr) {
      TIdByteArray().swap(*FBytes);
    } else if (!tRecvBlockTaken) {
      TIdByteArray().swap(tRecvBlock);
    }
    Leave();
  }

 private:
  void Leave() {
    if (FBytes == &tRecvBlock) tRecvBlockTaken = false;
    FBytes = nullptr;
  }

  TIdByteArray* FBytes = nullptr;
  TIdByteArray FOwn;
};

}  // namespace

int TIdIOHandler::FillInputBuffer(bool raiseIfDisconnected, int timeout, bool raiseOnTimeout) {
  if (timeout == IdTimeoutUseDefault) {
    timeout = FReadTimeOut;
    if (timeout == IdTimeoutUseDefault || timeout == 0) timeout = IdTimeoutForever;
  }
  CheckForDisconnect(raiseIfDisconnected, false);
  if (!HasSource()) {
    if (raiseIfDisconnected) EIdException::Toss(RSNotConnected);
    return 0;
  }
  // After the peer's orderly end nothing more can arrive: no receive is needed to learn it.
  if (FInputEnded) return 0;
  for (;;) {
    int count = 0;
    int added = 0;
    TRecvBlockUse block;
    // A running deadline cuts the wait; one cut to the very time a time-out would end it also
    // counts as the deadline's, so that equal bounds always give the same answer.
    int wait = timeout;
    bool cut = false;
    if (FReadDeadlineRunning) {
      const std::uint32_t spent = TicksBetween(FReadDeadlineStart, CurrentTicks());
      const int left = spent >= static_cast<std::uint32_t>(FReadDeadline)
                           ? 0
                           : FReadDeadline - static_cast<int>(spent);
      if (wait < 0 || wait >= left) {
        wait = left;
        cut = true;
      }
    }
    // What has arrived already needs no wait (and no call to wait): the wait comes only when a
    // receive that does not wait finds nothing. A wait of 0 ms would then only say it again.
    bool received = false;
    const auto blockSize = static_cast<std::size_t>(FRecvBufferSize);
    if (FOpened && HasSource() && ReceiveFirst(wait)) {
      received = ReceiveChunkNoWait(block.Get(blockSize), count);
      if (!received) {
        count = 0;
        if (wait == 0) {
          FReadDeadlinePassed = cut;
          if (raiseOnTimeout) EIdReadTimeout::Toss(RSReadTimeout);
          return -1;
        }
      }
    }
    if (!received) {
      // An idle connection waits here, possibly for long: not with a receive buffer held. A
      // wait of a few milliseconds (the window's wait for a body) keeps it.
      if (wait < 0 || wait > ShortWaitMs) block.Free();
      if (!Readable(wait)) {
        FReadDeadlinePassed = cut;
        if (raiseOnTimeout) EIdReadTimeout::Toss(RSReadTimeout);
        return -1;
      }
      if (!FOpened) {
        if (raiseIfDisconnected) EIdNotConnected::Toss(RSNotConnected);
      } else if (!HasSource()) {
        if (raiseIfDisconnected) EIdClosedSocket::Toss(RSStatusDisconnected);
      } else {
        count = ReceiveChunk(block.Get(blockSize));
        received = true;
      }
    }
    // A receive that gave 0 bytes is the peer's orderly end of sending.
    const bool receivedNothing = received && count == 0;
    if (count > 0) {
      // Only the block's first count bytes are this receive's. An intercept, which may change
      // them, gets them in an array of their own.
      TIdByteArray& bytes = block.Bytes();
      const int got = std::min(count, static_cast<int>(bytes.size()));
      if (FIntercept != nullptr) {
        TIdByteArray changed(bytes.begin(), bytes.begin() + got);
        FIntercept->Receive(changed);
        added = static_cast<int>(changed.size());
        FInputBuffer->Write(changed);
      } else {
        added = got;
        FInputBuffer->Write(bytes, got);
      }
      // The brief look a thread may take before its first wait (see BeforeWait) is for a
      // connection's first bytes; a later wait, for a body say, lets go at once.
      TakeBeforeWaitGrace();
      if (added > 0 && FReadDeadline > 0 && !FReadDeadlineRunning) {
        FReadDeadlineRunning = true;
        FReadDeadlineStart = CurrentTicks();
      }
    }
    if (count < 0) {
      const int error = FilterReceiveError(count);
      FClosedGracefully = true;
      Close();
      if (InputBufferIsEmpty() && raiseIfDisconnected) RaiseReceiveError(error);
    } else if (count == 0) {
      FClosedGracefully = true;
      if (receivedNothing) FInputEnded = true;
    }
    CheckForDisconnect(raiseIfDisconnected, false);
    // An orderly end leaves the source open for writing, but there is nothing more to receive.
    if (added != 0 || count == 0 || !HasSource()) return added;
  }
}

// ---------------------------------------------------------------------------------------------
// Reading lines

IdString TIdIOHandler::ReadLn(IIdTextEncoding* byteEncoding) {
  return ReadLn(u"\n", IdTimeoutUseDefault, -1, byteEncoding);
}

IdString TIdIOHandler::ReadLn(const IdString& terminator, IIdTextEncoding* byteEncoding) {
  return ReadLn(terminator, IdTimeoutUseDefault, -1, byteEncoding);
}

// Takes the line and its terminator out in two steps, so the terminator is consumed but not
// decoded. A time-out gives an empty string just as an empty line does; FReadLnTimedOut tells them
// apart.
IdString TIdIOHandler::ReadLn(const IdString& terminator, int timeout, int maxLineLength,
                              IIdTextEncoding* byteEncoding) {
  IIdTextEncoding* enc = TextEncoding(byteEncoding);
  int dropped = 0;
  const int length = WaitForLine(terminator, timeout, maxLineLength, enc, dropped);
  if (length < 0) return IdString();
  IdString line = FInputBuffer->ExtractToString(length, enc);
  if (dropped > 0) FInputBuffer->Remove(dropped);
  return line;
}

TIdPackedText TIdIOHandler::ReadLnPacked(IIdTextEncoding* byteEncoding) {
  IIdTextEncoding* enc = TextEncoding(byteEncoding);
  int dropped = 0;
  const int length = WaitForLine(u"\n", IdTimeoutUseDefault, -1, enc, dropped);
  if (length < 0) return {};
  TIdPackedText line = FInputBuffer->ExtractToPackedText(length, enc);
  if (dropped > 0) FInputBuffer->Remove(dropped);
  return line;
}

// Finds the next line without consuming it: returns its length in bytes and sets dropped to the
// terminator bytes that follow, both of which the caller removes. Returns -1 on a time-out, with
// the bytes received so far left in the buffer.
int TIdIOHandler::WaitForLine(const IdString& terminator, int timeout, int maxLineLength,
                              IIdTextEncoding* enc, int& dropped) {
  dropped = 0;
  // A negative maximum takes the handler's setting; 0 after that means no limit.
  if (maxLineLength < 0) maxLineLength = FMaxLineLength;
  // An empty terminator stands for a line feed. Only in this mode is a carriage return before the
  // terminator stripped as well.
  const bool lineFeed = terminator.empty() || terminator == u"\n";
  // The common case, a line feed in ASCII, needs no encoding on every call.
  static const TIdByteArray asciiLineFeed{10};
  const bool asciiFast = lineFeed && enc == SharedEncoding(encASCII);
  TIdByteArray encoded;
  if (!asciiFast) encoded = TextToBytes(lineFeed ? IdString(u"\n") : terminator, enc);
  const TIdByteArray& term = asciiFast ? asciiLineFeed : encoded;
  const int termLength = static_cast<int>(term.size());
  // Reset on each call, so the flags describe the latest line.
  FReadLnSplit = false;
  FReadLnTimedOut = false;
  // Bytes before searchPos have been searched already (but for a terminator that may start in
  // the last termLength - 1 of them), so no byte is searched twice.
  int searchPos = 0;
  // Only an explicit time-out needs the start time.
  const std::uint32_t start = timeout >= 0 ? CurrentTicks() : 0;
  for (;;) {
    int found = -1;
    const int size = FInputBuffer->Size();
    if (size > 0) {
      // IndexOf raises when the start lies at the end of the held bytes. With a one-byte
      // terminator searchPos equals size after a search, so a round that added nothing must skip
      // the call.
      if (searchPos < size) found = FInputBuffer->IndexOf(term, searchPos);
      // With 10 bytes held and a two-byte terminator the next search starts at 9, because the last
      // byte may be its first half.
      searchPos = std::max(0, size - termLength + 1);
    }
    // With a maximum of 5 and a one-byte terminator, 5 bytes without one are still fine, since it
    // may arrive at index 5. With 6 bytes, 6 - 1 >= 5 holds and the line is too long.
    if (maxLineLength > 0) {
      // A terminator beyond the maximum, or none anywhere a terminator could start within it:
      // the line is too long, and waiting for more bytes cannot change that.
      const bool tooLong =
          found > maxLineLength || (found < 0 && size - termLength >= maxLineLength);
      if (tooLong) {
        if (FMaxLineAction == maException)
          EIdReadLnMaxLineLengthExceeded::Toss(RSReadLnMaxLineLengthExceeded);
        // dropped is still 0 here, so the caller takes exactly maxLineLength bytes and the rest of
        // the line begins the next read.
        FReadLnSplit = true;
        return maxLineLength;
      }
    }
    if (found < 0) {
      CheckForDisconnect(true, true);
      // With the default time-out, expiry raises inside the call; an explicit one comes back as -1
      // and is reported through FReadLnTimedOut.
      const int result = FillInputBuffer(true, timeout, timeout == IdTimeoutUseDefault);
      FReadLnTimedOut = result == -1;
      // Each fill may wait for the full time-out, so the total is measured from the start as well;
      // otherwise a peer sending a byte now and then could hold the call indefinitely.
      if (!FReadLnTimedOut && timeout >= 0 &&
          TicksBetween(start, CurrentTicks()) >= static_cast<std::uint32_t>(timeout))
        FReadLnTimedOut = true;
      if (FReadLnTimedOut) return -1;
      continue;
    }
    int lineLength = found;
    dropped = termLength;
    // For "abc", CR, LF the line feed is found at 4 and byte 3 is 13, so the line is 3 long and 2
    // bytes are dropped. The test for found > 0 keeps PeekByte from being asked for index -1,
    // which raises.
    if (lineFeed && found > 0 && FInputBuffer->PeekByte(found - 1) == 13) {
      --lineLength;
      ++dropped;
    }
    return lineLength;
  }
}

IdString TIdIOHandler::ReadLnSplit(bool& wasSplit, const IdString& terminator, int timeout,
                                   int maxLineLength, IIdTextEncoding* byteEncoding) {
  // The split mode is switched on for this one read and the previous action restored on both ways
  // out. wasSplit is written only if the read succeeds.
  const TIdMaxLineAction saved = FMaxLineAction;
  FMaxLineAction = maSplit;
  IdString line;
  try {
    line = ReadLn(terminator, timeout, maxLineLength, byteEncoding);
  } catch (...) {
    FMaxLineAction = saved;
    throw;
  }
  FMaxLineAction = saved;
  wasSplit = FReadLnSplit;
  return line;
}

IdString TIdIOHandler::ReadLnWait(int failCount, IIdTextEncoding* byteEncoding) {
  // Lines that are blank after trimming use up attempts: with a failCount of 3, three blank lines
  // raise, and so does a failCount of 0 without any read.
  for (int attempt = 0; attempt < failCount; ++attempt) {
    IdString line = Trim(ReadLn(byteEncoding));
    if (!line.empty()) return line;
    if (FReadLnTimedOut) EIdReadTimeout::Toss(RSReadTimeout);
  }
  EIdReadLnWaitMaxAttemptsExceeded::Toss(RSReadLnWaitMaxAttemptsExceeded);
}

IdString TIdIOHandler::ReadLnRFC(bool& msgEnd, IIdTextEncoding* byteEncoding) {
  return ReadLnRFC(msgEnd, u"\n", u".", byteEncoding);
}

IdString TIdIOHandler::ReadLnRFC(bool& msgEnd, const IdString& lineTerminator,
                                 const IdString& delim, IIdTextEncoding* byteEncoding) {
  IdString line = ReadLn(lineTerminator, byteEncoding);
  // The end mark is tested before the dot is removed, so a transmitted ".." becomes "." without
  // ending the message. Any single leading dot goes, so ".x" gives "x", whereas CaptureLines
  // removes one only from lines that start with two.
  msgEnd = line == delim;
  if (!msgEnd && !line.empty() && line[0] == u'.') line.erase(0, 1);
  return line;
}

void TIdIOHandler::ReadStrings(std::vector<IdString>& dest, int readLinesCount,
                               IIdTextEncoding* byteEncoding) {
  // A negative count means that the sender put the number of lines in front, as a four-byte
  // integer. Lines are appended to what dest already holds.
  if (readLinesCount < 0) readLinesCount = ReadLongInt();
  for (int i = 0; i < readLinesCount; ++i) dest.push_back(ReadLn(byteEncoding));
}

// The Capture overloads just choose the target, the delimiter and whether lines are counted;
// CaptureLines does the work. Those without a delimiter end at a line holding a single dot and
// undo doubled dots.
void TIdIOHandler::Capture(std::vector<IdString>& dest, IIdTextEncoding* byteEncoding) {
  CaptureLines(&dest, nullptr, u".", true, byteEncoding);
}

void TIdIOHandler::Capture(std::vector<IdString>& dest, const IdString& delim,
                           bool usesDotTransparency, IIdTextEncoding* byteEncoding) {
  CaptureLines(&dest, nullptr, delim, usesDotTransparency, byteEncoding);
}

void TIdIOHandler::Capture(std::vector<IdString>& dest, std::int32_t& lineCount,
                           const IdString& delim, bool usesDotTransparency,
                           IIdTextEncoding* byteEncoding) {
  CaptureLines(&dest, &lineCount, delim, usesDotTransparency, byteEncoding);
}

void TIdIOHandler::Capture(std::vector<TIdPackedText>& dest, const IdString& delim,
                           bool usesDotTransparency, IIdTextEncoding* byteEncoding) {
  CaptureLines(&dest, nullptr, delim, usesDotTransparency, byteEncoding);
}

void TIdIOHandler::Capture(TIdStream& dest, IIdTextEncoding* byteEncoding) {
  CaptureLines(&dest, nullptr, u".", true, byteEncoding);
}

void TIdIOHandler::Capture(TIdStream& dest, const IdString& delim, bool usesDotTransparency,
                           IIdTextEncoding* byteEncoding) {
  CaptureLines(&dest, nullptr, delim, usesDotTransparency, byteEncoding);
}

void TIdIOHandler::Capture(TIdStream& dest, std::int32_t& lineCount, const IdString& delim,
                           bool usesDotTransparency, IIdTextEncoding* byteEncoding) {
  CaptureLines(&dest, &lineCount, delim, usesDotTransparency, byteEncoding);
}

void TIdIOHandler::CaptureLines(TIdCaptureTarget dest, std::int32_t* lineCount,
                                const IdString& delim, bool usesDotTransparency,
                                IIdTextEncoding* byteEncoding) {
  // Set before anything can fail, so the caller never sees a leftover value.
  if (lineCount != nullptr) *lineCount = 0;
  IIdTextEncoding* enc = TextEncoding(byteEncoding);
  std::vector<IdString>* list = nullptr;
  std::vector<TIdPackedText>* packed = nullptr;
  TIdStream* stream = nullptr;
  // The variant holds one alternative, so at most one of the three pointers is set. A null target
  // is refused before BeginWork, when there is no work to end.
  if (auto* l = std::get_if<std::vector<IdString>*>(&dest)) list = *l;
  if (auto* p = std::get_if<std::vector<TIdPackedText>*>(&dest)) packed = *p;
  if (auto* s = std::get_if<TIdStream*>(&dest)) stream = *s;
  if (list == nullptr && packed == nullptr && stream == nullptr)
    EIdObjectTypeNotSupported::Toss(RSObjectTypeNotSupported);
  // The total is unknown in advance, hence 0.
  BeginWork(wmRead, 0);
  try {
    std::int32_t count = 0;
    // Counts a line about to be stored; raises past the limit.
    auto countLine = [&] {
      if (FMaxCapturedLines > 0 && count > FMaxCapturedLines)
        EIdMaxCaptureLineExceeded::Toss(RSMaximumNumberOfCaptureLineExceeded);
      ++count;
      // Updated line by line, so the caller has the count even if the capture ends in an
      // exception.
      if (lineCount != nullptr) *lineCount = count;
    };
    for (;;) {
      if (packed != nullptr) {
        // A header block is kept one byte a character: its lines never exist as wide text.
        TIdPackedText line = ReadLnPacked(enc);
        // Compared before counting and before dots are undone: the end line is not counted or
        // stored, and a stuffed ".." cannot be mistaken for it.
        if (line == delim) break;
        countLine();
        if (usesDotTransparency && line.Length() >= 2 && line.At(0) == u'.' && line.At(1) == u'.')
          line = line.Substr(1);
        packed->push_back(std::move(line));
        continue;
      }
      IdString line = ReadLn(enc);
      if (line == delim) break;
      countLine();
      // "..a" is stored as ".a", while ".a" stays as it is.
      if (usesDotTransparency && line.size() >= 2 && line[0] == u'.' && line[1] == u'.')
        line.erase(0, 1);
      if (list != nullptr) {
        list->push_back(std::move(line));
      } else {
        // The stream gets CR LF after each line, whichever line end arrived.
        WriteTextToStream(*stream, line + u"\r\n", -1, enc);
      }
    }
  } catch (...) {
    // BeginWork needs its EndWork on the failing path too, before the exception goes on.
    EndWork(wmRead);
    throw;
  }
  EndWork(wmRead);
}

IdString TIdIOHandler::InputLn(const IdString& mask, bool echo, int tabWidth, int maxLineLength,
                               IIdTextEncoding* byteEncoding) {
  IIdTextEncoding* enc = TextEncoding(byteEncoding);
  if (maxLineLength < 0) maxLineLength = FMaxLineLength;
  IdString line;
  // A mask replaces the whole text it is given, so the blanks of one tab are echoed as a single
  // mask.
  auto echoText = [&](const IdString& text) {
    if (echo) Write(mask.empty() ? text : mask, enc);
  };
  for (;;) {
    const char16_t c = ReadChar(enc);
    if (c == 10) break;
    // A carriage return is skipped and the line feed ends the line, so CR LF and a bare LF both
    // end it once.
    if (c == 13 || c == 27) continue;
    // Handled before the length test, so an overlong line can still be shortened. The echo steps
    // back, overwrites the character with a blank and steps back again.
    if (c == 8) {
      if (!line.empty()) {
        line.pop_back();
        if (echo) Write(IdString(u"\b \b"), enc);
      }
      continue;
    }
    // Excess characters are read and discarded without echo; the loop has to go on to the line
    // feed, or they would begin the next line.
    if (maxLineLength > 0 && static_cast<int>(line.size()) > maxLineLength) continue;
    if (c == 9 && tabWidth > 0) {
      // Fills up to the next tab stop: with a width of 8, a line of 5 characters gets 3 blanks and
      // a line of 8 gets 8.
      const IdString blanks(static_cast<std::size_t>(tabWidth - line.size() % tabWidth), u' ');
      line += blanks;
      echoText(blanks);
    } else {
      line += c;
      echoText(IdString(1, c));
    }
  }
  if (echo) WriteLn(enc);
  while (!line.empty() && (line.back() == 13 || line.back() == 10)) line.pop_back();
  return line;
}

// ---------------------------------------------------------------------------------------------
// Reading blocks and values

void TIdIOHandler::ReadBytes(TIdByteArray& buffer, std::int32_t byteCount, bool append) {
  // A positive count waits until that many bytes are held and takes them in one piece, so a
  // failure leaves the partial bytes in the buffer, which ReadStream relies on. A count of 0 does
  // nothing.
  if (byteCount > 0) {
    while (FInputBuffer->Size() < byteCount) {
      const int result = FillInputBuffer(false, IdTimeoutUseDefault, true);
      // Once the input has ended the fill returns 0 at once; without this check the loop would
      // spin instead of raising.
      if (result <= 0 || FInputBuffer->Size() < byteCount) CheckForDisconnect(true, true);
    }
    FInputBuffer->ExtractToBytes(buffer, byteCount, append);
  } else if (byteCount < 0) {
    // A negative count makes one attempt to receive, tolerates a time-out, and then takes whatever
    // is held.
    FillInputBuffer(false, FReadTimeOut, false);
    CheckForDisconnect(true, true);
    FInputBuffer->ExtractToBytes(buffer, -1, append);
  }
}

IdString TIdIOHandler::ReadString(std::int32_t byteCount, IIdTextEncoding* byteEncoding) {
  if (byteCount <= 0) return IdString();
  TIdByteArray bytes;
  ReadBytes(bytes, byteCount, false);
  return BytesToText(bytes, TextEncoding(byteEncoding));
}

char16_t TIdIOHandler::ReadChar(IIdTextEncoding* byteEncoding) {
  IIdTextEncoding* enc = TextEncoding(byteEncoding);
  // Bytes are taken one at a time until they decode to a character, so nothing after it is
  // consumed. The limit keeps bytes that do not decode from being gathered without end; the result
  // is then a null character.
  const int maxBytes = std::max(1, enc->GetMaxByteCount(2));
  TIdByteArray bytes;
  for (int i = 0; i < maxBytes; ++i) {
    ReadBytes(bytes, 1, true);
    if (enc->GetCharCount(bytes) >= 1) {
      const IdString text = enc->GetString(bytes);
      return text.empty() ? u'\0' : text[0];
    }
  }
  return u'\0';
}

std::uint8_t TIdIOHandler::ReadByte() {
  TIdByteArray bytes;
  ReadBytes(bytes, 1, false);
  return bytes[0];
}

std::uint16_t TIdIOHandler::ReadWord(bool convert) {
  TIdByteArray bytes;
  ReadBytes(bytes, 2, false);
  const std::uint16_t value = BytesToUInt16(bytes);
  // With convert set, the bytes 01 02 give 258 on any host. Without it the value keeps the byte
  // order in which it was sent.
  return convert ? GSocketStack()->NetworkToHost(value) : value;
}

std::int16_t TIdIOHandler::ReadSmallInt(bool convert) {
  // The same 16 bits read as signed: 65535 becomes -1.
  return static_cast<std::int16_t>(ReadWord(convert));
}

std::uint32_t TIdIOHandler::ReadLongWord(bool convert) {
  TIdByteArray bytes;
  ReadBytes(bytes, 4, false);
  const std::uint32_t value = BytesToUInt32(bytes);
  return convert ? GSocketStack()->NetworkToHost(value) : value;
}

std::int32_t TIdIOHandler::ReadLongInt(bool convert) {
  return static_cast<std::int32_t>(ReadLongWord(convert));
}

std::int64_t TIdIOHandler::ReadInt64(bool convert) {
  TIdByteArray bytes;
  ReadBytes(bytes, 8, false);
  const std::uint64_t value = static_cast<std::uint64_t>(BytesToInt64(bytes));
  return static_cast<std::int64_t>(convert ? GSocketStack()->NetworkToHost(value) : value);
}

void TIdIOHandler::ReadStream(TIdStream& stream, std::int64_t byteCount, bool readUntilDisconnect) {
  std::int64_t count = byteCount;
  // Without a given size the sender puts the length in front, in 8 bytes for large streams and
  // otherwise in 4.
  if (byteCount == -1 && !readUntilDisconnect) count = FLargeStream ? ReadInt64() : ReadLongInt();
  if (count >= 0) {
    const std::int64_t position = stream.Position();
    // Written as a subtraction because position + count could itself overflow.
    if (position > std::numeric_limits<std::int64_t>::max() - count)
      EIdIOHandlerStreamDataTooLarge::Toss(RSDataTooLarge);
    // The count is the peer's claim, not what it sends: the stream grows as bytes arrive, so a
    // claim of a terabyte followed by ten bytes costs ten bytes.
  }
  // A negative count, including one that came as the length in front, reads until the connection
  // ends. With readUntilDisconnect a known count is an upper bound, and an earlier end is normal.
  const bool untilEnd = count < 0;
  const bool endIsNormal = untilEnd || readUntilDisconnect;
  BeginWork(wmRead, untilEnd ? 0 : count);
  try {
    // First what has already arrived.
    if (untilEnd) {
      FInputBuffer->ExtractToStream(stream, -1);
    } else {
      const std::int32_t held =
          static_cast<std::int32_t>(std::min<std::int64_t>(count, FInputBuffer->Size()));
      if (held > 0) FInputBuffer->ExtractToStream(stream, held);
      count -= held;
    }
    TIdByteArray block;
    while (untilEnd || count > 0) {
      const std::int32_t blockSize = static_cast<std::int32_t>(
          untilEnd ? FRecvBufferSize : std::min<std::int64_t>(count, FRecvBufferSize));
      try {
        // ReadBytes without append does not shorten its array, so a full-sized block would keep
        // old bytes behind a shorter last one. An empty array also lets the input buffer hand over
        // its storage without copying.
        block.clear();
        ReadBytes(block, blockSize, false);
      } catch (const EIdConnClosedGracefully&) {
        // ReadBytes raised with less than a block held. If 100 bytes came before the peer closed,
        // they are still in the input buffer and are written here, before the end is judged normal
        // or an error.
        FInputBuffer->ExtractToStream(stream, std::min(FInputBuffer->Size(), blockSize));
        if (endIsNormal) break;
        throw;
      } catch (...) {
        // On a time-out or other failure, too, the stream receives the bytes that did arrive.
        FInputBuffer->ExtractToStream(stream, std::min(FInputBuffer->Size(), blockSize));
        throw;
      }
      WriteBytesToStream(stream, block, blockSize);
      if (!untilEnd) count -= blockSize;
    }
  } catch (...) {
    EndWork(wmRead);
    if (stream.Position() < stream.Size()) stream.SetSize(stream.Position());
    throw;
  }
  EndWork(wmRead);
  // If the stream held older, longer content, what lies beyond the new data is cut off. The
  // failing path does the same.
  if (stream.Position() < stream.Size()) stream.SetSize(stream.Position());
}

void TIdIOHandler::Discard(std::int64_t byteCount) {
  if (byteCount <= 0) return;
  BeginWork(wmRead, byteCount);
  try {
    while (byteCount > 0) {
      const std::int32_t held =
          static_cast<std::int32_t>(std::min<std::int64_t>(byteCount, FInputBuffer->Size()));
      if (held > 0) {
        // Remove, unlike Clear, reports the bytes as read progress, which matches the total given
        // to BeginWork.
        FInputBuffer->Remove(held);
        byteCount -= held;
      }
      if (byteCount > 0 && FillInputBuffer(false, IdTimeoutUseDefault, true) <= 0)
        CheckForDisconnect(true, true);
    }
  } catch (...) {
    EndWork(wmRead);
    throw;
  }
  EndWork(wmRead);
}

void TIdIOHandler::DiscardAll() {
  BeginWork(wmRead, 0);
  try {
    FInputBuffer->Clear();
    // The loop has no exit of its own: the peer's orderly close arrives as an exception and is the
    // normal end, while a time-out or error is passed on.
    for (;;) {
      if (FillInputBuffer(false, IdTimeoutUseDefault, true) > 0)
        FInputBuffer->Remove(FInputBuffer->Size());
      else
        CheckForDisconnect(true, true);
    }
  } catch (const EIdConnClosedGracefully&) {
    FInputBuffer->Clear();
  } catch (...) {
    FInputBuffer->Clear();
    EndWork(wmRead);
    throw;
  }
  EndWork(wmRead);
}

IdString TIdIOHandler::AllData(IIdTextEncoding* byteEncoding) {
  if (!Connected()) return IdString();
  BeginWork(wmRead, 0);
  try {
    // A silence of 250 ms gives -1, which is not 0, so the loop goes on; it ends when a fill
    // returns 0 or raises.
    while (FillInputBuffer(false, 250, false) != 0) {
    }
  } catch (const std::exception&) {
    // What arrived before the failure is still returned.
  }
  EndWork(wmRead);
  return InputBufferAsString(byteEncoding);
}

IdString TIdIOHandler::WaitFor(const IdString& text, bool removeFromBuffer, bool inclusive,
                               IIdTextEncoding* byteEncoding, int timeout) {
  IIdTextEncoding* enc = TextEncoding(byteEncoding);
  const TIdByteArray pattern = TextToBytes(text, enc);
  const int patternLength = static_cast<int>(pattern.size());
  int searchPos = 0;
  int found = -1;
  for (;;) {
    const int size = FInputBuffer->Size();
    // The same guards as in WaitForLine: no search from the end of the held bytes, and a restart
    // early enough to catch a pattern split between two receives.
    if (size > 0 && searchPos < size) {
      found = FInputBuffer->IndexOf(pattern, searchPos);
      if (found >= 0) break;
      searchPos = std::max(0, size - patternLength + 1);
    }
    // Time-out and disconnection both raise, so the loop is left only with a match or an
    // exception. The time-out applies to each fill, not to the whole wait.
    FillInputBuffer(true, timeout, true);
  }
  if (removeFromBuffer && inclusive)
    return FInputBuffer->ExtractToString(found + patternLength, enc);
  // The text before the match is consumed in either case; removeFromBuffer decides only about the
  // match. With "ab--c" and "--", leaving it unset leaves "--c" buffered, and inclusive then adds
  // a copy of the pattern to the result.
  IdString result = FInputBuffer->ExtractToString(found, enc);
  if (removeFromBuffer) FInputBuffer->Remove(patternLength);
  if (inclusive) result += text;
  return result;
}

IdString TIdIOHandler::InputBufferAsString(IIdTextEncoding* byteEncoding) {
  // Despite reading like a query, this empties the input buffer.
  return FInputBuffer->ExtractToString(-1, TextEncoding(byteEncoding));
}

void TIdIOHandler::InputBufferToStream(TIdStream& stream, std::int32_t byteCount) {
  FInputBuffer->ExtractToStream(stream, byteCount);
}

}  // namespace quolen
