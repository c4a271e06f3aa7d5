#include "net/server/IdServerIOHandlerSocket.h"

#include <cerrno>
#include <memory>

#include "net/stack/IdStack.h"
#include "protocols/IdGlobal.h"

namespace quolen {

namespace {

// How long each wait for a connection lasts, so that a stop is noticed in time.
constexpr int AcceptWaitMs = 250;
// The pause after an accept that failed for want of descriptors.
constexpr std::uint32_t DescriptorShortagePauseMs = 100;

}  // namespace

void TIdServerIOHandlerSocket::PrepareComponent() {
  TIdServerIOHandler::PrepareComponent();
  FIOHandlerSocketClass = TIdIOHandlerSocket::ClassType();
}

TIdIOHandler* TIdServerIOHandlerSocket::Accept(TIdSocketHandle* listening,
                                               TIdThread* listenerThread, TIdYarn*) {
  std::unique_ptr<TIdIOHandlerSocket> handler(
      static_cast<TIdIOHandlerSocket*>(FIOHandlerSocketClass->Create()));
  handler->Open();
  while (!listenerThread->Stopped()) {
    if (!listening->Select(AcceptWaitMs)) continue;
    if (handler->Binding()->Accept(*listening)) {
      handler->AfterAccept();
      return handler.release();
    }
    const int error = GSocketStack()->WSGetLastError();
    if (error == EMFILE || error == ENFILE) SleepMs(DescriptorShortagePauseMs);
  }
  return nullptr;
}

}  // namespace quolen
