// The socket I/O handler over the process's socket stack: every accepted connection of the
// server gets one, and it is the process's default I/O handler class.
#pragma once

#include "net/io/IdIOHandlerSocket.h"

namespace quolen {

class TIdIOHandlerStack : public TIdIOHandlerSocket {
 public:
  using TIdIOHandlerSocket::TIdIOHandlerSocket;

  static TIdIOHandlerClass ClassType();

  // First collects, without waiting, whatever has already arrived (data or an orderly end).
  bool Connected() override;
  // After an orderly end closes the socket once and reports hsDisconnected on this handler's
  // OnStatus; raises EIdConnClosedGracefully as the base describes.
  void CheckForDisconnect(bool raiseIfDisconnected = true, bool ignoreBuffer = false) override;
  // Waits on the socket (-1: no limit); a closed socket raises EIdConnClosedGracefully.
  bool Readable(int milliseconds = IdTimeoutUseDefault) override;

 protected:
  // One receive; failures raise EIdSocketError (ECONNRESET for a reset) and never return < 0.
  int ReceiveChunk(TIdByteArray& buffer) override;
  // One send; the count the system took. A peer that has gone raises EIdSocketError.
  int SendChunk(const TIdByteArray& buffer, int offset, int count) override;
};

}  // namespace quolen
