// The socket I/O handler over the process's socket stack: every accepted connection of the
// server gets one, and it is the process's default I/O handler class.
#pragma once

#include "net/io/IdIOHandlerSocket.h"

namespace quolen {

class TIdIOHandlerStack : public TIdIOHandlerSocket {
 public:
  using TIdIOHandlerSocket::TIdIOHandlerSocket;

  static TIdIOHandlerClass ClassType();

  // The base Open; nothing is known about the new source yet.
  void Open() override;
  // First collects, without waiting, whatever has already arrived (data or an orderly end).
  bool Connected() override;
  // As the base's, without the look at the socket that Connected takes first: the fill that
  // follows looks anyway (without waiting when the time-out is 0).
  bool CheckForDataOnSource(int timeout = 0) override;
  // After an orderly end reports hsDisconnected once on this handler's OnStatus and closes the
  // socket, unless the end was only the peer's end of sending (the socket then stays open for
  // the reply until the handler is closed); raises EIdConnClosedGracefully as the base
  // describes.
  void CheckForDisconnect(bool raiseIfDisconnected = true, bool ignoreBuffer = false) override;
  // Waits on the socket (-1: no limit); a closed socket raises EIdConnClosedGracefully.
  bool Readable(int milliseconds = IdTimeoutUseDefault) override;

 protected:
  // One receive; failures raise EIdSocketError (ECONNRESET for a reset) and never return < 0.
  int ReceiveChunk(TIdByteArray& buffer) override;
  // Always for a fill that does not wait; otherwise unless the last look at the socket left it
  // empty (a receive that got less than it asked for, or a wait or a try that found nothing),
  // since the receive would then most likely find nothing and the wait come anyway.
  bool ReceiveFirst(int timeout) override;
  bool ReceiveChunkNoWait(TIdByteArray& buffer, int& count) override;
  // One send; the count the system took. A peer that has gone raises EIdSocketError.
  int SendChunk(const TIdByteArray& buffer, int offset, int count) override;

 private:
  // The last look at the socket left nothing to read (see ReceiveFirst).
  bool FSourceLooksEmpty = false;
  bool FDisconnectReported = false;
};

}  // namespace quolen
