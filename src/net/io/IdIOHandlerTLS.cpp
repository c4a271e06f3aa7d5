/*
 * Runs an OpenSSL server session between the handler's plain bytes and its socket. SSL_read_ex and
 * SSL_write_ex call back through a custom BIO into TransportReceive and TransportSend, and
 * CheckStep sorts the outcome into done, more input wanted, ended or an exception. The BIO does
 * not block for input, so the loops here do the waiting, through TransportWait. The session, its
 * flags and two kept exceptions are shared without a lock, so one thread must use them. OpenSSL's
 * error queue is cleared before each handshake, read, peek or write, because SSL_get_error also
 * consults it.
 */
#include "net/io/IdIOHandlerTLS.h"

#include <cstring>

#include "errors/IdResourceStrings.h"
#include "net/io/IdTLSLibrary.h"
#include "protocols/IdNumbers.h"
#include "protocols/IdTicks.h"

namespace quolen {

namespace {

TIdIOHandler* MakeTLSHandler(TComponent* owner) { return CreateComponent<TIdIOHandlerTLS>(owner); }

// An error's message in one line, for a reason inside another message.
IdString OneLineReason(const std::exception_ptr& failure) {
  // Rethrowing is the way to reach the type behind an exception_ptr. Carriage returns are dropped
  // and line feeds become spaces, so "a\r\nb" gives "a b".
  IdString text;
  try {
    std::rethrow_exception(failure);
  } catch (const Exception& error) {
    text = error.Message();
  } catch (const std::exception& error) {
    text = FromUtf8(error.what());
  } catch (...) {
    text = SUnknownException;
  }
  IdString line;
  for (const char16_t c : text) {
    if (c == u'\r') continue;
    line += c == u'\n' ? u' ' : c;
  }
  return line;
}

// Empties the caller's member before throwing, so a kept failure is raised once and not again by
// the next call; the local copy keeps the exception alive meanwhile.
[[noreturn]] void RethrowAndClear(std::exception_ptr& failure) {
  std::exception_ptr taken = std::move(failure);
  failure = nullptr;
  std::rethrow_exception(taken);
}

}  // namespace

// The library reads and writes the encrypted bytes through the handler's transport. Errors of
// the transport cannot travel through the library's C frames: they are kept and raised once
// the library call has returned. The library is loaded before any of this runs (a session needs
// a context).
struct TIdTLSTransportBio {
  // One method table serves every session and is built on first use; what differs between handlers
  // travels in the BIO's data pointer.
  static BIO_METHOD* Method() {
    static BIO_METHOD* const method = [] {
      const TIdTLSLibrary& tls = GTLSLibrary();
      BIO_METHOD* made =
          tls.BIO_meth_new(tls.BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quolen transport");
      tls.BIO_meth_set_read(made, Read);
      tls.BIO_meth_set_write(made, Write);
      tls.BIO_meth_set_ctrl(made, Control);
      tls.BIO_meth_set_create(made, Create);
      return made;
    }();
    return method;
  }

  static int Create(BIO* bio) {
    // OpenSSL refuses to read or write through a BIO that is not marked initialised.
    GTLSLibrary().BIO_set_init(bio, 1);
    return 1;
  }

  // BIO_clear_retry_flags and BIO_set_retry_read, macros of OpenSSL's headers.
  static void ClearRetry(BIO* bio) {
    // A retry flag left from an earlier call would make SSL_get_error report a real failure as a
    // mere wish for more input.
    GTLSLibrary().BIO_clear_flags(bio, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY);
  }
  static void SetRetryRead(BIO* bio) {
    // This flag is what turns a -1 from Read into SSL_ERROR_WANT_READ, the signal for the callers
    // to wait and try again.
    GTLSLibrary().BIO_set_flags(bio, BIO_FLAGS_READ | BIO_FLAGS_SHOULD_RETRY);
  }

  // Maps the transport's answers to the BIO's: a positive count is data, 0 is the peer's end, -1
  // with the retry flag means nothing has arrived yet, and -1 without it means the transport
  // raised an error, kept in FTransportFailure.
  static int Read(BIO* bio, char* out, int length) {
    ClearRetry(bio);
    auto* handler = static_cast<TIdIOHandlerTLS*>(GTLSLibrary().BIO_get_data(bio));
    if (handler == nullptr || length <= 0) return 0;
    try {
      const int count = handler->TransportReceive(reinterpret_cast<std::uint8_t*>(out), length);
      if (count < 0) {
        SetRetryRead(bio);
        return -1;
      }
      return count;
    } catch (...) {
      handler->FTransportFailure = std::current_exception();
      return -1;
    }
  }

  // TransportSend takes all the bytes or raises, so a write never asks for a retry. That is why
  // the loops below wait for input and have no case for SSL_ERROR_WANT_WRITE.
  static int Write(BIO* bio, const char* data, int length) {
    ClearRetry(bio);
    auto* handler = static_cast<TIdIOHandlerTLS*>(GTLSLibrary().BIO_get_data(bio));
    if (handler == nullptr) return -1;
    try {
      handler->TransportSend(reinterpret_cast<const std::uint8_t*>(data), length);
      return length;
    } catch (...) {
      handler->FTransportFailure = std::current_exception();
      return -1;
    }
  }

  // The handshake flushes its BIO and stops if that fails; nothing is buffered here, so a flush
  // has succeeded already. Other commands answer 0, unsupported.
  static long Control(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }
};

TIdIOHandlerClass TIdIOHandlerTLS::ClassType() {
  static const TIdIOHandlerClassInfo info{u"TIdIOHandlerTLS", TIdIOHandlerSecure::ClassType(),
                                          &MakeTLSHandler};
  return &info;
}

TIdIOHandlerTLS::~TIdIOHandlerTLS() { FreeSession(); }

// Resets the flags and kept errors along with the session: a leftover FEnded would make the next
// session's first receive report the end at once.
void TIdIOHandlerTLS::FreeSession() {
  if (FSSL != nullptr) GTLSLibrary().SSL_free(FSSL);  // frees the transport BIO with it
  FSSL = nullptr;
  FHandshakeDone = false;
  FBroken = false;
  FEnded = false;
  FReadFailure = nullptr;
  FTransportFailure = nullptr;
}

std::string TIdIOHandlerTLS::SessionProtocol() const {
  return SessionActive() ? std::string(GTLSLibrary().SSL_get_version(FSSL)) : std::string();
}

std::string TIdIOHandlerTLS::SessionALPN() const {
  if (!SessionActive()) return std::string();
  const unsigned char* data = nullptr;
  unsigned int length = 0;
  // The name comes without a terminating zero, so its length must be used; the length is 0 when no
  // protocol was agreed.
  GTLSLibrary().SSL_get0_alpn_selected(FSSL, &data, &length);
  return std::string(reinterpret_cast<const char*>(data), length);
}

bool TIdIOHandlerTLS::SessionResumed() const {
  return SessionActive() && GTLSLibrary().SSL_session_reused(FSSL) == 1;
}

void TIdIOHandlerTLS::Open() {
  FreeSession();
  TIdIOHandlerSecure::Open();
}

// Setting the same value again does nothing, so a repeated false cannot start a second handshake
// on a running session. Switching back on leaves FSSL allocated; the read and write methods go
// round it by testing FPassThrough first.
void TIdIOHandlerTLS::SetPassThrough(bool value) {
  if (value == FPassThrough) return;
  FPassThrough = value;
  if (!value) StartSession();
}

int TIdIOHandlerTLS::Remaining(bool bounded, std::uint32_t start, int limit) {
  if (!bounded) return IdTimeoutForever;
  const std::uint32_t spent = TicksBetween(start, CurrentTicks());
  // With a limit of 5000, 1200 ms spent leave 3800, and 5000 or more leave 0. Comparing before
  // subtracting keeps the result from going negative, which would read as no limit.
  return spent >= static_cast<std::uint32_t>(limit) ? 0 : limit - static_cast<int>(spent);
}

void TIdIOHandlerTLS::StartSession() {
  if (!FContext) EIdTLSError::Toss(RSTLSNoSettings);
  FreeSession();
  const TIdTLSLibrary& tls = GTLSLibrary();
  tls.ERR_clear_error();
  FSSL = tls.SSL_new(FContext->Handle());
  BIO* bio = FSSL != nullptr ? tls.BIO_new(TIdTLSTransportBio::Method()) : nullptr;
  // Reached when either SSL_new or BIO_new failed; an SSL object made before the failure stays in
  // FSSL until FreeSession.
  if (bio == nullptr) HandshakeFailed(TakeTLSErrorReason());
  // The handler must be attached before the handshake starts, since Read takes a missing one for
  // the end of the stream.
  tls.BIO_set_data(bio, this);
  tls.SSL_set_bio(FSSL, bio, bio);
  tls.SSL_set_accept_state(FSSL);
  // The whole handshake gets ReadTimeout, so that a client sending a byte now and then cannot
  // hold it for longer.
  const bool bounded = FReadTimeOut > 0;
  const std::uint32_t start = bounded ? CurrentTicks() : 0;
  for (;;) {
    tls.ERR_clear_error();
    const int result = tls.SSL_do_handshake(FSSL);
    if (result == 1) break;
    const int error = tls.SSL_get_error(FSSL, result);
    // Looked at before the library's code, which shows only that a read or write failed, while the
    // kept exception holds the cause.
    if (FTransportFailure) HandshakeFailed(OneLineReason(FTransportFailure));
    if (error != SSL_ERROR_WANT_READ) {
      const IdString reason = error == SSL_ERROR_SSL ? TakeTLSErrorReason() : IdString();
      HandshakeFailed(reason.empty() ? IdString(RSTLSPeerClosed) : reason);
    }
    // Measured from the one start, not from the last bytes: with a limit of 10000 and bytes
    // arriving after 4000 and 9000 ms, the next waits get 6000 and then 1000.
    const int left = Remaining(bounded, start, FReadTimeOut);
    bool arrived = false;
    try {
      arrived = left != 0 && TransportWait(left);
    } catch (...) {
      HandshakeFailed(OneLineReason(std::current_exception()));
    }
    if (!arrived) HandshakeFailed(RSReadTimeout);
  }
  tls.ERR_clear_error();
  FHandshakeDone = true;
}

// Callers pass the reason as text already made, so clearing FTransportFailure here loses nothing.
// The base Close is called directly, which leaves out the closing alert of a set-up session.
void TIdIOHandlerTLS::HandshakeFailed(const IdString& reason) {
  FBroken = true;
  FTransportFailure = nullptr;
  GTLSLibrary().ERR_clear_error();
  // The client gets what was sent (an alert) and then the end, not a reset: what it sent
  // beyond what was read is dropped, without waiting for more.
  SetInputComplete(true);
  try {
    TIdIOHandlerSecure::Close();
  } catch (...) {
    // The failure of the handshake is the one to report.
  }
  EIdTLSHandshakeFailed::Toss(FormatInvariant(RSTLSHandshakeFailed, reason));
}

// Must follow its SSL call at once on the same thread, as SSL_get_error needs that call's result
// and error queue. A transport failure outranks the library's code, but a call that succeeded
// still counts as done.
TIdIOHandlerTLS::TStep TIdIOHandlerTLS::CheckStep(int result) {
  const int error = GTLSLibrary().SSL_get_error(FSSL, result);
  if (error == SSL_ERROR_NONE) return TStep::Done;
  if (FTransportFailure) {
    FBroken = true;
    GTLSLibrary().ERR_clear_error();
    RethrowAndClear(FTransportFailure);
  }
  switch (error) {
    case SSL_ERROR_WANT_READ:
      return TStep::WantRead;
    case SSL_ERROR_ZERO_RETURN:
      // FBroken stays false: the client has only finished sending, so SendChunk can still deliver
      // a reply and Close can still send its alert. With the option set in TIdTLSContext::Make, an
      // end without the alert arrives here too.
      FEnded = true;
      return TStep::Ended;
    case SSL_ERROR_SYSCALL: {
      // The transport's end without an error of its own.
      const IdString reason = TakeTLSErrorReason();
      FBroken = true;
      FEnded = true;
      if (reason.empty()) return TStep::Ended;
      EIdTLSError::Toss(FormatInvariant(RSTLSSessionFailed, reason));
    }
    default: {
      FBroken = true;
      IdString reason = TakeTLSErrorReason();
      // Without a text in the queue the bare error code fills the message, so that it does not end
      // in nothing.
      if (reason.empty()) reason = IntToText(error);
      EIdTLSError::Toss(FormatInvariant(RSTLSSessionFailed, reason));
    }
  }
}

void TIdIOHandlerTLS::Close() {
  // Only the thread that uses the session may touch it; the test comes first so that another
  // thread reads nothing of the session's state.
  if (SessionOnCallingThread() && !FPassThrough && FSSL != nullptr && FHandshakeDone &&
      !FBroken) {
    // Set before the alert goes out, so that a second Close sends no other one and a later
    // SendChunk raises instead of writing after it.
    FBroken = true;
    const TIdTLSLibrary& tls = GTLSLibrary();
    tls.ERR_clear_error();
    // Called once: it sends the alert and does not wait for the client's.
    tls.SSL_shutdown(FSSL);
    tls.ERR_clear_error();
    FTransportFailure = nullptr;
  }
  TIdIOHandlerSecure::Close();
}

bool TIdIOHandlerTLS::Readable(int milliseconds) {
  if (FPassThrough || FSSL == nullptr) return TIdIOHandlerSecure::Readable(milliseconds);
  if (!HasSource()) EIdConnClosedGracefully::Toss(RSConnectionClosedGracefully);
  // An end or a kept error counts as readable, so that the caller goes on to the receive, which
  // reports it.
  if (FEnded || FReadFailure) return true;
  if (milliseconds == IdTimeoutUseDefault) milliseconds = IdTimeoutForever;
  const bool bounded = milliseconds >= 0;
  const std::uint32_t start = bounded ? CurrentTicks() : 0;
  // Bytes the library holds may already make a record; otherwise wait for the socket first.
  const TIdTLSLibrary& tls = GTLSLibrary();
  bool needInput = tls.SSL_has_pending(FSSL) != 1;
  for (;;) {
    if (needInput && !TransportWait(Remaining(bounded, start, milliseconds))) return false;
    unsigned char next = 0;
    std::size_t got = 0;
    tls.ERR_clear_error();
    // Peeking decrypts a record but leaves its bytes in the library for the receive that follows.
    // Bytes on the socket alone prove little, as they may be part of a record or hold no
    // application data.
    const int result = tls.SSL_peek_ex(FSSL, &next, 1, &got);
    try {
      if (CheckStep(result) != TStep::WantRead) return true;
    } catch (...) {
      // Kept rather than thrown: the receive methods raise it, so a failure shows up where the
      // data was expected.
      FReadFailure = std::current_exception();
      return true;
    }
    // Part of a record: wait for the rest, within the time.
    needInput = true;
    // With a time-out of 0 this allows one look at the socket and one peek, then gives up.
    if (bounded && Remaining(bounded, start, milliseconds) == 0) return false;
  }
}

bool TIdIOHandlerTLS::ReceiveFirst(int timeout) {
  if (FPassThrough || FSSL == nullptr) return TIdIOHandlerSecure::ReceiveFirst(timeout);
  // Bytes the library already holds no longer show on the socket, so waiting there first could
  // stall although data is at hand.
  return timeout == 0 || FEnded || FReadFailure || GTLSLibrary().SSL_has_pending(FSSL) == 1;
}

// True with a count of 0 is the end of the session; false means no whole record has arrived, and
// count is then left untouched.
bool TIdIOHandlerTLS::ReceiveChunkNoWait(TIdByteArray& buffer, int& count) {
  if (FPassThrough || FSSL == nullptr)
    return TIdIOHandlerSecure::ReceiveChunkNoWait(buffer, count);
  if (FReadFailure) RethrowAndClear(FReadFailure);
  if (FEnded) {
    count = 0;
    return true;
  }
  std::size_t got = 0;
  const TIdTLSLibrary& tls = GTLSLibrary();
  tls.ERR_clear_error();
  const int result = tls.SSL_read_ex(FSSL, buffer.data(), buffer.size(), &got);
  switch (CheckStep(result)) {
    case TStep::Done:
      count = static_cast<int>(got);
      return true;
    case TStep::WantRead:
      return false;
    case TStep::Ended:
      break;
  }
  count = 0;
  return true;
}

int TIdIOHandlerTLS::ReceiveChunk(TIdByteArray& buffer) {
  if (FPassThrough || FSSL == nullptr) return TIdIOHandlerSecure::ReceiveChunk(buffer);
  if (FReadFailure) RethrowAndClear(FReadFailure);
  if (FEnded) return 0;
  const TIdTLSLibrary& tls = GTLSLibrary();
  for (;;) {
    std::size_t got = 0;
    tls.ERR_clear_error();
    const int result = tls.SSL_read_ex(FSSL, buffer.data(), buffer.size(), &got);
    switch (CheckStep(result)) {
      case TStep::Done:
        return static_cast<int>(got);
      case TStep::Ended:
        return 0;
      case TStep::WantRead:
        // A record may come in several pieces, so the loop waits and reads again until plain
        // bytes, the end or an error comes out.
        if (!TransportWait(IdTimeoutForever)) EIdReadTimeout::Toss(RSReadTimeout);
        break;
    }
  }
}

int TIdIOHandlerTLS::SendChunk(const TIdByteArray& buffer, int offset, int count) {
  if (FPassThrough || FSSL == nullptr) return TIdIOHandlerSecure::SendChunk(buffer, offset, count);
  if (count <= 0) return 0;
  // Tests FBroken and not FEnded, so a client that has finished sending still gets its reply.
  if (FBroken) EIdConnClosedGracefully::Toss(RSConnectionClosedGracefully);
  const TIdTLSLibrary& tls = GTLSLibrary();
  for (;;) {
    std::size_t written = 0;
    tls.ERR_clear_error();
    const int result =
        tls.SSL_write_ex(FSSL, buffer.data() + offset, static_cast<std::size_t>(count), &written);
    switch (CheckStep(result)) {
      case TStep::Done:
        return static_cast<int>(written);
      case TStep::Ended:
        EIdConnClosedGracefully::Toss(RSConnectionClosedGracefully);
      case TStep::WantRead:
        // A write can need input from the client first. The loop then repeats it with the same
        // pointer and count, as OpenSSL requires of a retried write.
        if (!TransportWait(IdTimeoutForever)) EIdReadTimeout::Toss(RSReadTimeout);
        break;
    }
  }
}

bool TIdIOHandlerTLS::SessionOnCallingThread() const {
  // Without a binding the answer is false, and Close then skips the alert.
  return FBinding != nullptr && FBinding->UsedByCallingThread();
}

int TIdIOHandlerTLS::TransportReceive(std::uint8_t* data, int length) {
  if (!BindingAllocated()) return 0;
  try {
    return FBinding->ReceiveNoWait(data, static_cast<std::size_t>(length));
  } catch (const EIdConnClosedGracefully&) {
    return 0;  // closed by another thread meanwhile
  }
}

void TIdIOHandlerTLS::TransportSend(const std::uint8_t* data, int length) {
  if (FBinding == nullptr) EIdConnClosedGracefully::Toss(RSConnectionClosedGracefully);
  const TIdByteArray bytes(data, data + length);
  int offset = 0;
  while (offset < length) {
    const int sent = FBinding->Send(bytes, offset, length - offset);
    // The system may take fewer bytes than offered: of 1000 it may take 600, and the next turn
    // sends 400 from offset 600. A count of 0 must raise, or the loop would never end.
    if (sent <= 0) EIdConnClosedGracefully::Toss(RSConnectionClosedGracefully);
    offset += sent;
  }
}

bool TIdIOHandlerTLS::TransportWait(int timeout) {
  if (!BindingAllocated()) return true;  // the receive that follows meets the end
  try {
    return FBinding->Readable(timeout);
  } catch (const EIdConnClosedGracefully&) {
    // Returning false would be reported as a time-out; true sends the caller on to
    // TransportReceive, which answers 0 for a closed socket.
    return true;
  }
}

}  // namespace quolen
