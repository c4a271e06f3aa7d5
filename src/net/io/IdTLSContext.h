// The settings shared by every TLS session of a server (OpenSSL's SSL_CTX): certificate chain,
// private key, protocol versions and options. One context serves many connections at once;
// connections hold it shared, so that it outlives a server handler that lets it go.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "protocols/IdGlobal.h"

struct ssl_ctx_st;

namespace quolen {

// A certificate (chain) and its private key as PEM text.
struct TIdTLSCredentials {
  std::string Certificate;
  std::string PrivateKey;
};

class TIdTLSContext {
 public:
  // A server context: TLS 1.2 and 1.3 only, the library's default ciphers, ALPN "http/1.1"
  // when the client offers it, server name indication accepted and ignored, no
  // renegotiation, sessions resumable by tickets only (the client keeps them; the server
  // stores no sessions, so an identifier alone resumes nothing). The PEM
  // certificate may be followed by its chain. Raises EIdTLSError when the certificate or the
  // key does not read or the key does not match. The first context (or self-signed pair) of
  // the process loads OpenSSL; EIdTLSLibraryUnavailable when it cannot be. With offerH2 (off
  // by default, as described) ALPN offers "h2" before "http/1.1".
  static std::shared_ptr<TIdTLSContext> Make(const TIdTLSCredentials& credentials,
                                             bool offerH2 = false);

  ~TIdTLSContext();
  TIdTLSContext(const TIdTLSContext&) = delete;
  TIdTLSContext& operator=(const TIdTLSContext&) = delete;

  ssl_ctx_st* Handle() const { return FHandle; }

 private:
  explicit TIdTLSContext(ssl_ctx_st* handle) : FHandle(handle) {}
  ssl_ctx_st* FHandle;
};

// The reason of the most recent TLS library error of this thread, in one line ("wrong version
// number"), or the empty text; empties the thread's error queue.
IdString TakeTLSErrorReason();

// A new ECDSA P-256 key and a self-signed certificate for it, valid from now for `days` days,
// naming the host names and addresses given (addresses go in as IP entries, everything else as
// DNS names; the first name is also the common name). Raises EIdTLSError (or
// EIdTLSLibraryUnavailable, as Make does).
TIdTLSCredentials MakeSelfSignedCredentials(const std::vector<std::string>& names, int days);

// The largest certificate or key file read: a long chain is a few dozen KiB.
inline constexpr std::size_t TLSFileMaxBytes = 1u << 20;

// A file's bytes; the name is the system's, bytes as given (file names need not be UTF-8).
// Raises EIdTLSError naming the file when it cannot be read, is not a regular file (a FIFO
// would block, a device such as /dev/zero never ends) or is larger than TLSFileMaxBytes.
std::string ReadTLSFile(const std::string& fileName);

}  // namespace quolen
