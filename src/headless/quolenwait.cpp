#include "headless/quolenwait.h"

#include <algorithm>
#include <chrono>

#include "errors/IdException.h"
#include "headless/quolenconnection.h"
#include "net/io/IdIOHandler.h"
#include "net/stack/IdSocketHandle.h"

namespace quolen {

namespace {

using TClock = std::chrono::steady_clock;

// How long after its request a client's end of sending still counts as a half-close with the
// request rather than the client leaving: a client shuts down its sending right after the
// request, but may be held up a moment between the two calls on a busy machine.
constexpr std::chrono::milliseconds kHalfCloseGrace{50};

// Whether the client's end of sending has already come, with or right behind the request.
bool EndedWithRequest(THeadlessConnection& connection) {
  TIdIOHandler* io = connection.IO();
  if (io != nullptr && io->InputEnded()) return true;
  TIdSocketHandle* binding = connection.Binding();
  if (binding == nullptr) return false;
  // The end may wait behind the request, or behind the next ones of a kept connection: look
  // without waiting and without reading them.
  try {
    return binding->WaitForPeerEnd(0) == peSendingEnded;
  } catch (const Exception&) {
    return false;  // a stop: the wait finds it at once
  }
}

}  // namespace

void TServerStop::Set(bool stopping) {
  {
    std::lock_guard lock(FLock);
    FStopping = stopping;
  }
  if (stopping) FRaised.notify_all();
}

bool TServerStop::Stopping() const {
  std::lock_guard lock(FLock);
  return FStopping;
}

void TServerStop::Sleep(std::int64_t milliseconds) {
  std::unique_lock lock(FLock);
  FRaised.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return FStopping; });
}

void NoteHalfClose(THeadlessConnection& connection) {
  TServedRequest& request = connection.Request();
  request.EndedWithRequest = EndedWithRequest(connection);
  request.HalfCloseBy = TClock::now() + kHalfCloseGrace;
}

TWaitEnd WaitOnConnection(THeadlessConnection& connection, TServerStop& stop,
                          std::int64_t milliseconds) {
  TServedRequest& request = connection.Request();
  TIdSocketHandle* binding = connection.Binding();
  // A client that ended its sending with the request says nothing more by its socket; it is
  // not watched, and its wait ends with the time or the server's stop. An end that comes
  // later, during the wait, is the client leaving.
  bool watch = binding != nullptr && !request.EndedWithRequest;
  const TClock::time_point end = TClock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    if (stop.Stopping()) return TWaitEnd::Stopping;
    std::int64_t slice = 500;  // the stop flag is looked at between slices
    if (milliseconds >= 0) {
      // Rounded up, so that a wait never ends before its time.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - TClock::now()).count();
      if (left <= 0) return TWaitEnd::Elapsed;
      slice = std::min<std::int64_t>(slice, left);
    }
    if (!watch) {
      stop.Sleep(slice);
      continue;
    }
    try {
      // The client's end, its reset (or a stop, which shuts the socket down) wakes the wait at
      // once. What the client sends meanwhile is not read: on a kept connection it is the next
      // request, and it stays for the request loop.
      const TIdPeerEnd seen = binding->WaitForPeerEnd(static_cast<int>(slice));
      if (seen == peNone) continue;
      if (stop.Stopping()) return TWaitEnd::Stopping;
      // A client that shuts its sending down right after the request may be a moment late.
      if (seen == peGone || TClock::now() >= request.HalfCloseBy) return TWaitEnd::ClientGone;
      request.EndedWithRequest = true;
      watch = false;
    } catch (const Exception&) {
      return stop.Stopping() ? TWaitEnd::Stopping : TWaitEnd::ClientGone;
    }
  }
}

}  // namespace quolen
