// The socket I/O handler that runs TLS (OpenSSL) over its socket. In pass-through it is the
// stack handler; once pass-through is switched off it is the server's side of a TLS session:
// everything above it (lines, the write buffer, streams, the request loop) reads and writes
// plain bytes, which travel encrypted.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>

#include "net/io/IdIOHandlerSecure.h"
#include "net/io/IdTLSContext.h"

struct ssl_st;

namespace quolen {

class TIdIOHandlerTLS : public TIdIOHandlerSecure {
 public:
  using TIdIOHandlerSecure::TIdIOHandlerSecure;
  ~TIdIOHandlerTLS() override;

  static TIdIOHandlerClass ClassType();

  // The server settings the session is made from; held shared.
  const std::shared_ptr<TIdTLSContext>& Context() const { return FContext; }
  void SetContext(std::shared_ptr<TIdTLSContext> value) { FContext = std::move(value); }

  // Switching pass-through off runs the server's side of the handshake on the calling thread:
  // it waits for the client for at most ReadTimeout in all (-1 and 0: no limit). A failure
  // (bad client bytes, a protocol the server does not speak, the client's end or reset, the
  // time-out) closes the handler and raises EIdTLSHandshakeFailed once with the reason; no
  // settings raise EIdTLSError. Switching it on again sends plain bytes from then on.
  void SetPassThrough(bool value) override;
  // The session is set up.
  bool SessionActive() const { return FSSL != nullptr && FHandshakeDone; }
  // The protocol the session runs ("TLSv1.3"), empty without one.
  std::string SessionProtocol() const;
  // The application protocol agreed by ALPN ("http/1.1"), empty when none was.
  std::string SessionALPN() const;
  // The session was resumed from an earlier connection's.
  bool SessionResumed() const;

  // A fresh, plain handler: any session is dropped.
  void Open() override;
  // On the connection's own thread a set-up session first says goodbye (a closing alert,
  // whose failure is ignored); from another thread only the socket is closed.
  void Close() override;
  // Waits for decrypted bytes (or the session's end), not merely for bytes on the socket.
  bool Readable(int milliseconds = IdTimeoutUseDefault) override;

 protected:
  int ReceiveChunk(TIdByteArray& buffer) override;
  bool ReceiveFirst(int timeout) override;
  bool ReceiveChunkNoWait(TIdByteArray& buffer, int& count) override;
  int SendChunk(const TIdByteArray& buffer, int offset, int count) override;

  // The transport of the encrypted bytes: the socket, unless a subclass supplies another.
  // Up to length bytes that have arrived, without waiting: the count, 0 at the peer's end, -1
  // when nothing is waiting. Errors raise.
  virtual int TransportReceive(std::uint8_t* data, int length);
  // All of the bytes, waiting as long as it takes; errors raise.
  virtual void TransportSend(const std::uint8_t* data, int length);
  // Waits up to timeout milliseconds (IdTimeoutForever: no limit) for bytes or the end to
  // arrive; false after the time-out.
  virtual bool TransportWait(int timeout);
  // Whether the calling thread is the one that uses the transport (only it may touch the
  // session); for the socket, the thread that last received or sent on it.
  virtual bool SessionOnCallingThread() const;

 private:
  friend struct TIdTLSTransportBio;

  enum class TStep { Done, WantRead, Ended };
  // What an SSL call's result means; a failure raises (the transport's own error when it
  // failed, else EIdTLSError with the reason) and marks the session broken.
  TStep CheckStep(int result);
  void StartSession();
  [[noreturn]] void HandshakeFailed(const IdString& reason);
  void FreeSession();
  // Milliseconds left until deadline (IdTimeoutForever without one), at least 0.
  static int Remaining(bool bounded, std::uint32_t start, int limit);

  std::shared_ptr<TIdTLSContext> FContext;
  ssl_st* FSSL = nullptr;
  bool FHandshakeDone = false;
  // A fatal error or the closing alert was met: no more TLS calls but freeing.
  bool FBroken = false;
  // The session ended in order (the client's closing alert or end).
  bool FEnded = false;
  // An error met while Readable looked ahead, raised by the receive that follows.
  std::exception_ptr FReadFailure;
  // An error of the transport inside a TLS call, raised once the call has returned.
  std::exception_ptr FTransportFailure;
};

}  // namespace quolen
