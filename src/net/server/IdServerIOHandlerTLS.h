// The server's I/O handler for TLS: every accepted connection gets a TIdIOHandlerTLS (in
// pass-through until the server switches it off), sharing one TLS context made from the
// certificate and private key set here.
#pragma once

#include <memory>
#include <string>

#include "net/io/IdTLSContext.h"
#include "net/server/IdServerIOHandlerStack.h"

namespace quolen {

class TIdServerIOHandlerTLS : public TIdServerIOHandlerStack {
 public:
  explicit TIdServerIOHandlerTLS(const TIdCreation& creation)
      : TIdServerIOHandlerStack(creation) {}

  // The certificate (PEM, optionally followed by its chain) and the private key (PEM,
  // unencrypted), as text or as files; text given wins over a file. A file name is the
  // system's: bytes, passed to open() as they are (a name from a command line need not be
  // UTF-8); a name given as text goes as its UTF-8.
  const std::string& CertificatePEM() const { return FCertificatePEM; }
  void SetCertificatePEM(const std::string& value) { FCertificatePEM = value; }
  const std::string& PrivateKeyPEM() const { return FPrivateKeyPEM; }
  void SetPrivateKeyPEM(const std::string& value) { FPrivateKeyPEM = value; }
  const std::string& CertificateFile() const { return FCertificateFile; }
  void SetCertificateFile(const std::string& value) { FCertificateFile = value; }
  void SetCertificateFile(const IdString& value) { FCertificateFile = ToUtf8(value); }
  const std::string& PrivateKeyFile() const { return FPrivateKeyFile; }
  void SetPrivateKeyFile(const std::string& value) { FPrivateKeyFile = value; }
  void SetPrivateKeyFile(const IdString& value) { FPrivateKeyFile = ToUtf8(value); }

  // Whether ALPN offers "h2" before "http/1.1" (the server then speaks HTTP/2 to a client
  // that agrees); off by default, where only "http/1.1" is offered. Read at Init.
  bool OfferHTTP2() const { return FOfferHTTP2; }
  void SetOfferHTTP2(bool value) { FOfferHTTP2 = value; }

  // Makes the TLS context from the settings (read again at every activation). Raises
  // EIdTLSError naming what is wrong: no certificate or key, a file that cannot be read, a
  // certificate or key that does not read, a key that does not match, OpenSSL that cannot be
  // loaded (EIdTLSLibraryUnavailable).
  void Init() override;
  // The context made by the last Init; none before.
  const std::shared_ptr<TIdTLSContext>& Context() const { return FContext; }

  // The base's accept, with the context given to the new handler.
  TIdIOHandler* Accept(TIdSocketHandle* listening, TIdThread* listenerThread,
                       TIdYarn* yarn) override;
  // A TIdIOHandlerTLS without owner, with the context.
  TIdIOHandler* MakeClientIOHandler(TIdYarn* yarn) override;

 protected:
  void PrepareComponent() override;

 private:
  std::string FCertificatePEM;
  std::string FPrivateKeyPEM;
  std::string FCertificateFile;
  std::string FPrivateKeyFile;
  std::shared_ptr<TIdTLSContext> FContext;
  bool FOfferHTTP2 = false;
};

}  // namespace quolen
