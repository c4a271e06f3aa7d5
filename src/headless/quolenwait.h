// The headless server's waits (a delay, a hang, the pauses of a dribbled reply) and its stop:
// a wait watches its connection, so that a client that leaves, or the server's stop, ends it at
// once rather than when its time is up.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace quolen {

class THeadlessConnection;

enum class TWaitEnd { Elapsed, ClientGone, Stopping };

// Whether the server is stopping, as every wait of its connections sees it.
class TServerStop {
 public:
  // Raised before the server deactivates, lowered before it activates; raising ends every
  // wait at once.
  void Set(bool stopping);
  bool Stopping() const;
  // Waits up to milliseconds, or until the stop is raised.
  void Sleep(std::int64_t milliseconds);
  // Runs action under the stop's lock unless the stop is raised: a stop raises it before it
  // closes connections from its own thread, so the action's descriptor is still the one it
  // was. False when the stop was raised.
  template <class TAction>
  bool UnlessStopping(TAction&& action) {
    std::lock_guard lock(FLock);
    if (FStopping) return false;
    action();
    return true;
  }

 private:
  mutable std::mutex FLock;
  std::condition_variable FRaised;
  bool FStopping = false;
};

// Before the first wait of a request and the first byte of its reply (afterwards an end is the
// client's answer to what it got): notes whether the client's end of sending has already come,
// with or right behind the request (or the requests it sent after it). Reads nothing.
void NoteHalfClose(THeadlessConnection& connection);

// Waits milliseconds (below 0: until the client goes away or the server stops) while watching
// the connection. Reads nothing: bytes the client sends meanwhile (its next request on a kept
// connection) stay for the request loop.
TWaitEnd WaitOnConnection(THeadlessConnection& connection, TServerStop& stop,
                          std::int64_t milliseconds);

}  // namespace quolen
