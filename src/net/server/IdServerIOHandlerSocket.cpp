#include "net/server/IdServerIOHandlerSocket.h"

#include <sched.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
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

// Whether the calling thread may run on one processor only, which then every thread of the
// server shares (threads take their creator's affinity). Asked of the system at most once a
// second on each system thread (the affinity is the thread's own), so that a change of it is
// seen without a call per connection.
thread_local std::int64_t tAffinityCheckedAt = -1;
thread_local bool tOneProcessor = false;

bool RunsOnOneProcessor() {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
  if (tAffinityCheckedAt < 0 || now - tAffinityCheckedAt >= 1000) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    tOneProcessor = sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) == 1;
    tAffinityCheckedAt = now;
  }
  return tOneProcessor;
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
      // On one processor, a connection found waiting may have others queued behind it: the
      // system thread that took it serves it, and the one made ready for it goes on listening,
      // so that the listener is neither preempted by the thread it starts nor woken for every
      // connection while that thread runs. After a wait the connection is alone and the
      // listener would only wait again: the hand-over would cost both system threads a new
      // name and priority for nothing. With processors to spare the listener goes on where it
      // is: the other system thread would take over only after a wake on another processor,
      // which delays the next accept (a quarter fewer connections per second in a churn).
      listenerThread->SetHandsOverStarts(!waited && RunsOnOneProcessor());
      // While connections keep coming, the system thread that served one goes on listening
      // when the next listener's system thread has not begun yet: nobody is woken.
      listenerThread->SetTakesBackHandOvers(true);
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
