// The secure socket I/O handlers' common ground: a handler that can run an encrypted session
// over its socket, or pass the bytes through as they are. The HTTP server switches pass-through
// per port when a connection starts; ServeFile asks whether a handler is a secure one.
#pragma once

#include "errors/IdException.h"
#include "net/io/IdIOHandlerStack.h"

namespace quolen {

// Secure sessions: settings that cannot be used (a certificate or key that does not read or
// match), or a session that failed after it was set up (a record that does not decrypt, an
// alert from the peer).
QUOLEN_DECLARE_EXCEPTION(EIdTLSError, EIdException);
// The secure session could not be set up with the peer; the message says why, in one line.
QUOLEN_DECLARE_EXCEPTION(EIdTLSHandshakeFailed, EIdTLSError);
// The TLS library (OpenSSL, loaded at the first TLS context) cannot be loaded or lacks a
// function; the message names its file.
QUOLEN_DECLARE_EXCEPTION(EIdTLSLibraryUnavailable, EIdTLSError);

class TIdIOHandlerSecure : public TIdIOHandlerStack {
 public:
  using TIdIOHandlerStack::TIdIOHandlerStack;

  static TIdIOHandlerClass ClassType();

  // While true (the start) the handler is a plain socket handler. Switching it off starts the
  // secure session on the calling thread; a failure raises EIdTLSHandshakeFailed and leaves the
  // handler closed.
  bool PassThrough() const { return FPassThrough; }
  virtual void SetPassThrough(bool value) { FPassThrough = value; }

  // The file's bytes must go through the session: the kernel's whole-file send only in
  // pass-through.
  std::int64_t WriteFile(const IdString& file, bool enableTransferFile = false) override;

 protected:
  bool FPassThrough = true;
};

}  // namespace quolen
