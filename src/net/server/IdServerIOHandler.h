// The server's I/O handler: turns a connection waiting on a listening binding into the I/O
// handler of that connection. The base accepts nothing; the socket variants do.
#pragma once

#include <cstdint>

#include "net/io/IdIOHandler.h"
#include "net/stack/IdComponent.h"
#include "net/server/IdScheduler.h"
#include "net/server/IdThread.h"
#include "net/stack/IdSocketHandle.h"

namespace quolen {

// A listener's pause after a failed attempt (no descriptor, no memory, no thread to be had), so
// that a failure that repeats does not spin; it ends early once the listener is stopped.
inline constexpr std::uint32_t IdListenFailurePauseMs = 100;
void PauseAfterListenFailure(TIdThread& listener);

class TIdServerIOHandler : public TIdComponent {
 public:
  explicit TIdServerIOHandler(const TIdCreation& creation) : TIdComponent(creation) {}

  // Waits on the listening binding for a connection while the listener thread is not stopped;
  // the accepted connection's handler (without owner, the caller's), or null once the thread
  // is stopped. The base accepts nothing.
  virtual TIdIOHandler* Accept(TIdSocketHandle* listening, TIdThread* listenerThread,
                               TIdYarn* yarn);
  // A handler for an outgoing connection (without owner); the base makes none.
  virtual TIdIOHandler* MakeClientIOHandler(TIdYarn* yarn);
  // Called by the server before it starts listening, and when it has stopped.
  virtual void Init() {}
  virtual void Shutdown() {}
  TIdScheduler* Scheduler() const { return FScheduler; }
  // Referenced, not owned; forgotten when it is destroyed.
  virtual void SetScheduler(TIdScheduler* value);

 protected:
  void Notification(TComponent* component, TOperation operation) override;

  TIdScheduler* FScheduler = nullptr;
};

}  // namespace quolen
