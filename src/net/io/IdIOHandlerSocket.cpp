/*
 * Ties a handler to one socket binding and carries it from opening to closing. Open prepares a
 * binding without a socket and clears the two closing hints; Close uses those hints to choose how
 * long to wait for the peer. Received results pass through an error filter that separates dropped
 * connections from other failures. Files go either straight from descriptor to socket or through
 * the base class's stream path.
 */
#include "net/io/IdIOHandlerSocket.h"

#include <fcntl.h>

#include <exception>

#include "errors/IdException.h"
#include "errors/IdResourceStrings.h"
#include "net/stack/IdStack.h"
#include "protocols/IdGlobalProtocols.h"
#include "protocols/IdStream.h"

namespace quolen {

TIdIOHandlerSocket::~TIdIOHandlerSocket() { FBinding.reset(); }

TIdIOHandlerClass TIdIOHandlerSocket::ClassType() {
  static const TIdIOHandlerClassInfo info{u"TIdIOHandlerSocket", TIdIOHandler::ClassType(),
                                          nullptr};
  return &info;
}

bool TIdIOHandlerSocket::BindingAllocated() const {
  return FBinding != nullptr && FBinding->HandleAllocated();
}

bool TIdIOHandlerSocket::UseNagle() const {
  return FBinding != nullptr ? FBinding->UseNagle() : FUseNagle;
}

void TIdIOHandlerSocket::SetUseNagle(bool value) {
  FUseNagle = value;
  if (FBinding != nullptr) FBinding->SetUseNagle(value);
}

IdString TIdIOHandlerSocket::Destination() const {
  IdString result = FHost;
  // Appended rather than u":" + text: g++ 12 takes that for an overlapping copy (-Wrestrict).
  if (FPort > 0 && FPort != FDefaultPort) result.append(u":").append(IntToText(FPort));
  return result;
}

// With DefaultPort 80, "files:8080" gives Host "files" and Port 8080, while "files:abc" gives Port
// 80.
void TIdIOHandlerSocket::SetDestination(const IdString& value) {
  const std::size_t colon = value.rfind(u':');
  if (colon == IdString::npos) return;
  SetHost(value.substr(0, colon));
  SetPort(ParseIntDef(Trim(value.substr(colon + 1, 255)), FDefaultPort));
}

void TIdIOHandlerSocket::Open() {
  TIdIOHandler::Open();
  FInputComplete.store(false, std::memory_order_relaxed);
  FLingerBytes.store(0, std::memory_order_relaxed);
  // The binding object is kept on reopening, so a pointer taken from Binding() still points to it.
  if (FBinding != nullptr) {
    // Reset forgets the socket without closing it; close it first so that none leaks.
    FBinding->CloseSocket();
    FBinding->Reset(true);
  } else {
    FBinding = std::make_unique<TIdSocketHandle>(nullptr);
  }
  // Set after both branches, so a reused binding also takes the current port limits.
  FBinding->SetClientPortMin(FBoundPortMin);
  FBinding->SetClientPortMax(FBoundPortMax);
  if (!FHost.empty() && FPort > 0) EIdNotConnected::Toss(RSNotConnected);
}

void TIdIOHandlerSocket::Close() {
  if (FBinding != nullptr) {
    if (FBinding->UsedByCallingThread()) {
      // Each exchange reads and clears in one step, so a hint serves one close only. Linger bytes
      // outrank the complete mark: with both set and a positive timeout the close lingers; with no
      // linger bytes, complete turns the timeout into 0.
      const bool complete = FInputComplete.exchange(false, std::memory_order_relaxed);
      const std::int64_t linger = FLingerBytes.exchange(0, std::memory_order_relaxed);
      if (linger > 0 && FGracefulCloseTimeout > 0)
        FBinding->CloseSocketGracefully(IdLingerTime, linger, FGracefulCloseTimeout);
      else
        FBinding->CloseSocketGracefully(complete ? 0 : FGracefulCloseTimeout);
    } else {
      FBinding->CloseSocket();
    }
  }
  TIdIOHandler::Close();
}

bool TIdIOHandlerSocket::Connected() {
  // Bytes already buffered keep this true after the socket is gone, so a reader can finish them.
  return (BindingAllocated() && TIdIOHandler::Connected()) || !InputBufferIsEmpty();
}

int TIdIOHandlerSocket::FilterReceiveError(int result) {
  if (result != Id_SOCKET_ERROR) return result;
  const int error = GSocketStack()->WSGetLastError();
  if (!IsConnectionDropped(error)) GSocketStack()->RaiseSocketError(error);
  return error;
}

void TIdIOHandlerSocket::RaiseReceiveError(int error) {
  GSocketStack()->RaiseSocketError(error);
  // Not reached: the stack always raises, which the compiler cannot see through a virtual call.
  throw EIdSocketError(error, GSocketStack()->WSTranslateSocketErrorMsg(error));
}

std::int64_t TIdIOHandlerSocket::WriteFile(const IdString& file, bool enableTransferFile) {
  if (FileSizeOf(file) < 0) return 0;
  // Sendfile bypasses the write buffer, so file bytes could overtake data still waiting there.
  if (enableTransferFile && !WriteBufferingActive()) return TransferFile(file);
  return TIdIOHandler::WriteFile(file, enableTransferFile);
}

std::int64_t TIdIOHandlerSocket::TransferFile(const IdString& file) {
  if (FBinding == nullptr) return 0;
  std::unique_ptr<TIdReadFileExclusiveStream> stream;
  try {
    stream = std::make_unique<TIdReadFileExclusiveStream>(file);
  } catch (const std::exception&) {
    return 0;
  }
  ::posix_fadvise(stream->Handle(), 0, 0, POSIX_FADV_SEQUENTIAL);
  try {
    const std::int64_t size = stream->Size();
    std::int64_t sent = 0;
    // The system may send less than asked (a signal, or more than it moves in one call).
    while (sent < size) {
      // For 100000 bytes, if the first call sends 65536, the next starts at offset 65536 and asks
      // for 34464.
      const std::int64_t n = FBinding->SendFile(stream->Handle(), sent, size - sent);
      if (n <= 0) break;  // the file got shorter meanwhile
      sent += n;
    }
    return sent;
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace quolen
