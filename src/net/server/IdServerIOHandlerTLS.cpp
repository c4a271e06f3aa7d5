/*
 * Init turns the certificate and key settings into one TLS context, which Accept and
 * MakeClientIOHandler then hand to the TLS handlers they return, so Init has to run before either.
 */
#include "net/server/IdServerIOHandlerTLS.h"

#include "errors/IdResourceStrings.h"
#include "net/io/IdIOHandlerTLS.h"

namespace quolen {

void TIdServerIOHandlerTLS::PrepareComponent() {
  TIdServerIOHandlerStack::PrepareComponent();
  // Set after the base's step, which chooses a handler class too and would otherwise overwrite
  // this one.
  FIOHandlerSocketClass = TIdIOHandlerTLS::ClassType();
}

void TIdServerIOHandlerTLS::Init() {
  TIdServerIOHandlerStack::Init();
  // Text and file may be mixed: a certificate as text with a key file passes, a certificate alone
  // raises.
  if ((FCertificatePEM.empty() && FCertificateFile.empty()) ||
      (FPrivateKeyPEM.empty() && FPrivateKeyFile.empty()))
    EIdTLSError::Toss(RSTLSNoSettings);
  TIdTLSCredentials credentials{FCertificatePEM, FPrivateKeyPEM};
  if (credentials.Certificate.empty()) credentials.Certificate = ReadTLSFile(FCertificateFile);
  if (credentials.PrivateKey.empty()) credentials.PrivateKey = ReadTLSFile(FPrivateKeyFile);
  // Assigned last, so an Init that raises leaves the earlier context in place.
  FContext = TIdTLSContext::Make(credentials, FOfferHTTP2);
}

TIdIOHandler* TIdServerIOHandlerTLS::Accept(TIdSocketHandle* listening, TIdThread* listenerThread,
                                            TIdYarn* yarn) {
  TIdIOHandler* handler = TIdServerIOHandlerStack::Accept(listening, listenerThread, yarn);
  // The cast gives null for the null handler of a stopped listener, and for a handler class not
  // derived from TIdIOHandlerTLS; both are returned without a context.
  if (auto* tls = dynamic_cast<TIdIOHandlerTLS*>(handler)) tls->SetContext(FContext);
  return handler;
}

TIdIOHandler* TIdServerIOHandlerTLS::MakeClientIOHandler(TIdYarn*) {
  auto* handler = CreateComponent<TIdIOHandlerTLS>(nullptr);
  handler->SetContext(FContext);
  return handler;
}

}  // namespace quolen
