// An I/O handler over byte strings, for testing protocol code without sockets: the input is a
// list of pieces, each handed out by one receive (so a request can be split at any byte), the
// output is collected, and a socket error can be injected at the n-th receive or send.
#pragma once

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "errors/IdException.h"
#include "errors/IdResourceStrings.h"
#include "net/io/IdIOHandler.h"

namespace quolen {

class TIdIOHandlerMemory : public TIdIOHandler {
 public:
  explicit TIdIOHandlerMemory(const TIdCreation& creation) : TIdIOHandler(creation) {}

  // The pieces the peer sends, in order. With closeAtEnd the peer then closes in order;
  // otherwise it stays silent, and a read that needs more gives a read time-out at once.
  void SetInput(std::vector<std::string> pieces, bool closeAtEnd = true) {
    FPieces = std::move(pieces);
    FPiece = 0;
    FOffset = 0;
    FCloseAtEnd = closeAtEnd;
    FSourceGone = false;
  }
  // The (failAfter + 1)-th receive or send raises a socket error with `error`; -1: never.
  void FailAfter(int operations, int error = ECONNRESET) {
    FFailAfter = operations;
    FFailError = error;
  }
  const std::string& Output() const { return FOutput; }
  int Sends() const { return FSends; }
  // The size of each send, in order.
  const std::vector<std::size_t>& SendSizes() const { return FSendSizes; }
  int Operations() const { return FOperations; }

  bool Readable(int) override { return FOpened && (FPiece < FPieces.size() || FCloseAtEnd); }

  void Open() override {
    TIdIOHandler::Open();
    FSourceGone = false;
  }

  // An end other than the peer's end of sending closes the source once, as a socket handler
  // closes its socket; after the peer's end of sending the source stays for the reply.
  void CheckForDisconnect(bool raiseIfDisconnected = true, bool ignoreBuffer = false) override {
    if (FClosedGracefully && FOpened && !FInputEnded) FSourceGone = true;
    const bool disconnected = FClosedGracefully || !FOpened;
    if (disconnected && (ignoreBuffer || InputBufferIsEmpty()) && raiseIfDisconnected)
      EIdConnClosedGracefully::Toss(RSConnectionClosedGracefully);
  }

 protected:
  int ReceiveChunk(TIdByteArray& buffer) override {
    Count();
    if (FPiece >= FPieces.size()) return 0;
    const std::string& piece = FPieces[FPiece];
    const std::size_t count = std::min(buffer.size(), piece.size() - FOffset);
    for (std::size_t i = 0; i < count; ++i)
      buffer[i] = static_cast<std::uint8_t>(piece[FOffset + i]);
    FOffset += count;
    if (FOffset >= piece.size()) {
      ++FPiece;
      FOffset = 0;
    }
    // An empty piece would read as an orderly end; skip to the next one instead.
    return count == 0 ? ReceiveChunk(buffer) : static_cast<int>(count);
  }

  int SendChunk(const TIdByteArray& buffer, int offset, int count) override {
    Count();
    ++FSends;
    FSendSizes.push_back(static_cast<std::size_t>(count));
    FOutput.append(reinterpret_cast<const char*>(buffer.data()) + offset,
                   static_cast<std::size_t>(count));
    return count;
  }

  bool HasSource() const override { return FOpened && !FSourceGone; }
  // Receives here never fail with a negative count; injected failures raise in Count().
  int FilterReceiveError(int result) override { return -result; }
  [[noreturn]] void RaiseReceiveError(int error) override {
    throw EIdSocketError(error, u"injected receive error");
  }

 private:
  void Count() {
    if (FFailAfter >= 0 && FOperations >= FFailAfter)
      throw EIdSocketError(FFailError, u"injected socket error");
    ++FOperations;
  }

  std::vector<std::string> FPieces;
  std::size_t FPiece = 0;
  std::size_t FOffset = 0;
  bool FCloseAtEnd = true;
  bool FSourceGone = false;
  int FFailAfter = -1;
  int FFailError = ECONNRESET;
  std::string FOutput;
  int FSends = 0;
  std::vector<std::size_t> FSendSizes;
  int FOperations = 0;
};

}  // namespace quolen
