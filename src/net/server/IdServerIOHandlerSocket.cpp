#include "net/server/IdServerIOHandlerSocket.h"

#include <cerrno>
#include <memory>

#include "net/stack/IdStack.h"
#include "protocols/IdGlobal.h"

namespace quolen {

namespace {

// How long each wait for a connection lasts, so that a stop is noticed in time.
constexpr int AcceptWaitMs = 250;

// Accept errors that took the waiting connection with them, or found none waiting: the next
// attempt cannot meet the same failure at once. Any other (no descriptor, no memory, no buffer
// space) leaves the connection waiting and readable, and would repeat at once.
bool AcceptErrorPassesByItself(int error) {
  switch (error) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    // Pending network errors of the new connection, which Linux passes on through accept.
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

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
  bool waited = false;
  while (!listenerThread->Stopped()) {
    // A connection that is waiting already is taken at once; the wait comes only when none is.
    if (handler->Binding()->AcceptPending(*listening)) {
      handler->AfterAccept();
      // A connection found waiting may have others queued behind it: the system thread that
      // took it serves it, and the one made ready for it goes on listening, so that on a busy
      // processor the listener is neither preempted by the thread it starts nor woken for
      // every connection while that thread runs. After a wait the connection is alone and
      // the listener would only wait again: the hand-over would cost both system threads a
      // new name and priority for nothing.
      listenerThread->SetHandsOverStarts(!waited);
      return handler.release();
    }
    const int error = GSocketStack()->WSGetLastError();
    if (error == EAGAIN || error == EWOULDBLOCK || !listening->HandleAllocated()) {
      waited = true;
      listening->Select(AcceptWaitMs);
    } else if (!AcceptErrorPassesByItself(error)) {
      PauseAfterListenFailure(*listenerThread);
    }
  }
  return nullptr;
}

}  // namespace quolen
