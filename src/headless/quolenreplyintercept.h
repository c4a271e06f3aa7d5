// What the headless mode does to the bytes of a reply on their way out: counts them for the
// journal, and for the faults that change the real reply, lets only the first ones through or
// dribbles them.
#pragma once

#include <cstdint>
#include <functional>

#include "errors/IdException.h"
#include "net/io/IdIntercept.h"

namespace quolen {

// Ends a request without a reply (a fault, or a client that left during a wait): a socket error
// of a dropped connection, which the request loop takes as a quiet end and closes in order.
class EHeadlessRequestEnded : public EIdSocketError {
 public:
  EHeadlessRequestEnded();
  const char* ClassName() const noexcept override { return "EHeadlessRequestEnded"; }
};

// Sees every byte a connection sends. Owned by the connection's I/O handler, so that it lives
// as long as the handler may call it: a stop closes the handler from another thread.
class TReplyIntercept : public TIdConnectionIntercept {
 public:
  using TIdConnectionIntercept::TIdConnectionIntercept;

  // A new request: nothing sent, nothing changed.
  void Reset() {
    FSent = 0;
    FLimit = -1;
    FRate = 0;
    FPieces = 0;
  }
  // Bytes sent for the request so far.
  std::int64_t Sent() const { return FSent; }
  // At most limit bytes go out; the rest are dropped.
  void SetLimit(std::int64_t limit) { FLimit = limit; }
  // Bytes go out at about rate bytes a second, in pieces sent by send, with wait between them;
  // wait answers false when the client has gone or the server stops. send may write through
  // the connection's I/O handler (so that TLS encrypts the pieces): this intercept lets them by.
  void SetDribble(std::int64_t rate, std::function<void(const TIdByteArray&)> send,
                  std::function<bool(std::int64_t)> wait) {
    FRate = rate;
    FSend = std::move(send);
    FWait = std::move(wait);
  }

  void Send(TIdByteArray& buffer) override;

 private:
  void Dribble(const TIdByteArray& buffer);

  std::int64_t FSent = 0;
  std::int64_t FLimit = -1;
  std::int64_t FRate = 0;
  std::int64_t FPieces = 0;
  bool FPassing = false;
  std::function<void(const TIdByteArray&)> FSend;
  std::function<bool(std::int64_t)> FWait;
};

}  // namespace quolen
