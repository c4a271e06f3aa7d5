// A TLS client for the tests of the secure handlers: OpenSSL's client side over a raw loopback
// socket, with reads bounded in time, and the test credentials made once per process.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "IdNetTestSupport.h"
#include "net/io/IdTLSContext.h"

namespace quolen {

// A key and self-signed certificate for localhost, made once (making a key takes a while).
inline const TIdTLSCredentials& TestCredentials() {
  static const TIdTLSCredentials credentials =
      MakeSelfSignedCredentials({"localhost", "127.0.0.1", "::1"}, 7);
  return credentials;
}

struct TTLSClientOptions {
  int MinVersion = TLS1_2_VERSION;
  int MaxVersion = 0;  // the library's highest
  // ALPN list in wire form ("\x08http/1.1"); empty offers none.
  std::string ALPN;
  // Server name indication; empty sends none.
  std::string ServerName;
  // A session from an earlier connection to resume; not owned.
  SSL_SESSION* Session = nullptr;
  // Lowered to let an old protocol version be offered at all.
  int SecurityLevel = -1;
};

// The library's client writes with write(), which raises SIGPIPE on a connection the server has
// ended; the tests keep SIGPIPE's default (the server must never raise it), so a client write
// holds it off on its own thread and takes back a signal it caused.
class TNoPipeSignal {
 public:
  TNoPipeSignal() {
    sigemptyset(&FPipe);
    sigaddset(&FPipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &FPipe, &FPrevious);
    sigset_t pending;
    sigpending(&pending);
    FWasPending = sigismember(&pending, SIGPIPE) == 1;
  }
  ~TNoPipeSignal() {
    sigset_t pending;
    sigpending(&pending);
    const timespec noWait{};
    if (!FWasPending && sigismember(&pending, SIGPIPE) == 1) sigtimedwait(&FPipe, nullptr, &noWait);
    pthread_sigmask(SIG_SETMASK, &FPrevious, nullptr);
  }
  TNoPipeSignal(const TNoPipeSignal&) = delete;
  TNoPipeSignal& operator=(const TNoPipeSignal&) = delete;

 private:
  sigset_t FPipe;
  sigset_t FPrevious;
  bool FWasPending = false;
};

// One client connection. Every socket read waits at most 20 s, so that a server that does not
// answer fails the test instead of hanging it.
class TTLSClient {
 public:
  TTLSClient() = default;
  ~TTLSClient() {
    if (FSSL != nullptr) {
      // A session freed without a closing alert is no longer resumable.
      if (SSL_is_init_finished(FSSL)) {
        TNoPipeSignal noPipe;
        SSL_shutdown(FSSL);
      }
      ERR_clear_error();
      SSL_free(FSSL);
    }
    if (FContext != nullptr) SSL_CTX_free(FContext);
    if (FFd >= 0) close(FFd);
  }
  TTLSClient(const TTLSClient&) = delete;
  TTLSClient& operator=(const TTLSClient&) = delete;

  // Connects and runs the handshake; whether it succeeded. Error() says why not.
  bool Connect(std::uint16_t port, bool ipv6 = false, const TTLSClientOptions& options = {}) {
    FFd = ConnectLoopback(port, ipv6);
    if (FFd < 0) return Fail("connect failed");
    const timeval bound{20, 0};
    setsockopt(FFd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    setsockopt(FFd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    FContext = SSL_CTX_new(TLS_client_method());
    if (options.SecurityLevel >= 0) {
      SSL_CTX_set_security_level(FContext, options.SecurityLevel);
      SSL_CTX_set_cipher_list(FContext, "DEFAULT:@SECLEVEL=0");
    }
    SSL_CTX_set_min_proto_version(FContext, options.MinVersion);
    SSL_CTX_set_max_proto_version(FContext, options.MaxVersion);
    FSSL = SSL_new(FContext);
    SSL_set_fd(FSSL, FFd);
    if (!options.ALPN.empty())
      SSL_set_alpn_protos(FSSL, reinterpret_cast<const unsigned char*>(options.ALPN.data()),
                          static_cast<unsigned>(options.ALPN.size()));
    if (!options.ServerName.empty()) SSL_set_tlsext_host_name(FSSL, options.ServerName.c_str());
    if (options.Session != nullptr) SSL_set_session(FSSL, options.Session);
    ERR_clear_error();
    TNoPipeSignal noPipe;
    if (SSL_connect(FSSL) != 1) return Fail("handshake failed");
    return true;
  }

  bool Send(const std::string& text) {
    TNoPipeSignal noPipe;
    std::size_t written = 0;
    return text.empty() || (SSL_write_ex(FSSL, text.data(), text.size(), &written) == 1 &&
                            written == text.size());
  }

  // Everything until the server ends the session; whether it ended with its closing alert
  // (rather than an error or the time bound).
  bool ReadToEnd(std::string& received) {
    TNoPipeSignal noPipe;  // a failed read may answer with an alert
    char buffer[16384];
    for (;;) {
      std::size_t got = 0;
      const int result = SSL_read_ex(FSSL, buffer, sizeof buffer, &got);
      if (result == 1) {
        received.append(buffer, got);
        continue;
      }
      const bool closingAlert = SSL_get_error(FSSL, result) == SSL_ERROR_ZERO_RETURN;
      ERR_clear_error();
      return closingAlert;
    }
  }

  // Reads until `size` bytes have arrived; false when the session ends first.
  bool ReadAtLeast(std::string& received, std::size_t size) {
    TNoPipeSignal noPipe;
    char buffer[16384];
    while (received.size() < size) {
      std::size_t got = 0;
      if (SSL_read_ex(FSSL, buffer, sizeof buffer, &got) != 1) return false;
      received.append(buffer, got);
    }
    return true;
  }

  // A request and the whole reply up to the server's end.
  std::string Ask(const std::string& request) {
    std::string received;
    if (Send(request)) ReadToEnd(received);
    return received;
  }

  SSL* Handle() const { return FSSL; }
  int Socket() const { return FFd; }
  const std::string& Error() const { return FError; }
  std::string Protocol() const { return SSL_get_version(FSSL); }
  std::string ALPN() const {
    const unsigned char* data = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(FSSL, &data, &length);
    return std::string(reinterpret_cast<const char*>(data), length);
  }
  bool Resumed() const { return SSL_session_reused(FSSL) == 1; }
  // The session to resume later (TLS 1.3 sends it after the handshake: read first). Owned by
  // the caller.
  SSL_SESSION* TakeSession() const { return SSL_get1_session(FSSL); }

 private:
  bool Fail(const char* what) {
    char reason[256] = "";
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    ERR_clear_error();
    FError = std::string(what) + ": " + reason;
    return false;
  }

  int FFd = -1;
  SSL_CTX* FContext = nullptr;
  SSL* FSSL = nullptr;
  std::string FError;
};

}  // namespace quolen
