#include "net/stack/IdSocketHandle.h"

#include <poll.h>
#include <pthread.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>

#include "core/IdThreadSafe.h"
#include "errors/IdException.h"
#include "errors/IdResourceStrings.h"
#include "net/stack/IdStackBSDBase.h"
#include "protocols/IdGlobal.h"
#include "protocols/IdTicks.h"

namespace quolen {

namespace {

// The texts of the two any-addresses as the stack writes them.
bool IsAnyAddress(const IdString& ip) { return ip == u"0.0.0.0" || ip == u"0:0:0:0:0:0:0:0"; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Registering an operation

TIdSocketHandle::TSocketUse::TSocketUse(TIdSocketHandle& owner)
    : FOwner(owner), FSocket(Id_INVALID_SOCKET) {
  TIdLock guard(owner.FConnectionHandle);
  if (owner.HandleAllocated()) {
    FSocket = owner.Handle();
    owner.AddUse(FSocket);
  }
}

TIdSocketHandle::TSocketUse::~TSocketUse() {
  if (FSocket == Id_INVALID_SOCKET) return;
  TIdLock guard(FOwner.FConnectionHandle);
  FOwner.ReleaseUse(FSocket);
}

TIdStackSocketHandle TIdSocketHandle::TSocketUse::Required() const {
  if (FSocket == Id_INVALID_SOCKET) GSocketStack()->RaiseSocketError(ENOTSOCK);
  return FSocket;
}

// ---------------------------------------------------------------------------------------------
// TIdSocketHandle

TIdSocketHandle::TIdSocketHandle(TIdSocketHandles* collection)
    : FCollection(collection), FReadSocketList(TIdSocketList::CreateSocketList()) {
  Reset(true);
  if (collection != nullptr) FPort = collection->DefaultPort();
}

TIdSocketHandle::~TIdSocketHandle() { CloseSocket(); }

void TIdSocketHandle::Assign(const TIdSocketHandle& source) {
  if (&source == this) return;
  SetIP(source.IP());
  SetPort(source.Port());
  FPeerIP = source.PeerIP();
  FPeerPort = source.PeerPort();
  SetIPVersion(source.IPVersion());
}

void TIdSocketHandle::AllocateSocket(int socketType, int protocol) {
  CloseSocket();
  SetHandle(GSocketStack()->NewSocketHandle(socketType, protocol, FIPVersion, FOverLapped));
}

TIdSocketHandle::TSocketInUse* TIdSocketHandle::FindInUse(TIdStackSocketHandle socket) {
  for (TSocketInUse& entry : FSocketsInUse)
    if (entry.Socket == socket) return &entry;
  return nullptr;
}

void TIdSocketHandle::AddUse(TIdStackSocketHandle socket) {
  if (TSocketInUse* entry = FindInUse(socket)) {
    ++entry->Uses;
  } else {
    FSocketsInUse.push_back({socket, 1, false, false});
  }
}

void TIdSocketHandle::ReleaseUse(TIdStackSocketHandle socket) {
  TSocketInUse* entry = FindInUse(socket);
  if (entry == nullptr || --entry->Uses > 0) return;
  const bool closed = entry->Closed;
  const bool sendingShut = entry->SendingShut;
  FSocketsInUse.erase(FSocketsInUse.begin() + (entry - FSocketsInUse.data()));
  if (!closed) return;
  // The socket was closed while this operation used it; it is the last to let go.
  FReadSocketList->Remove(socket);
  try {
    TIdStackBSDBase* stack = GBSDStack();
    if (sendingShut && stack != nullptr) {
      stack->WSCloseHandle(socket);
    } else {
      ShutdownAndClose(socket);
    }
  } catch (...) {
    // Closing never raises; an override that does must not take the descriptor's end with it.
  }
}

void TIdSocketHandle::CloseSocket() {
  TIdLock guard(FConnectionHandle);
  // A socket closed under an operation is shut down in both directions; for one that is being
  // closed gracefully on another thread this ends the drain at once.
  TIdStackBSDBase* stack = GBSDStack();
  if (stack != nullptr) {
    for (TSocketInUse& entry : FSocketsInUse) {
      if (!entry.Closed) continue;
      stack->WSShutdownSide(entry.Socket, SHUT_RDWR);
      entry.SendingShut = true;
    }
  }
  if (!HandleAllocated()) return;
  const TIdStackSocketHandle socket = Handle();
  if (FLocalPending.load(std::memory_order_relaxed)) ReadLocalFrom(socket);
  FHandleAllocated.store(false, std::memory_order_release);
  TSocketInUse* entry = FindInUse(socket);
  if (entry == nullptr) {
    TakeHandle(Id_INVALID_SOCKET);
    ShutdownAndClose(socket);
    return;
  }
  // An operation on another thread holds the socket: shutting both directions down wakes it
  // from poll, accept or recv, and the close waits until it lets go.
  if (stack != nullptr) {
    stack->WSShutdownSide(socket, SHUT_RDWR);
    entry->SendingShut = true;
  }
  entry->Closed = true;
  FHandle.store(Id_INVALID_SOCKET, std::memory_order_release);
  FSocketType.store(0, std::memory_order_relaxed);
}

void TIdSocketHandle::CloseSocketGracefully(int timeout, std::int64_t maxBytes, int quietTimeout) {
  // The drain's own use: the close happens when it lets go, and a CloseSocket from another
  // thread meanwhile finds the socket closed under an operation and ends the drain.
  TSocketUse use(*this);
  const TIdStackSocketHandle socket = use.Socket();
  if (socket == Id_INVALID_SOCKET) return;
  TIdStackBSDBase* stack = GBSDStack();
  {
    TIdLock guard(FConnectionHandle);
    // Closed meanwhile from another thread: that close was immediate, and so is this one.
    if (!HandleAllocated() || Handle() != socket) return;
    if (FLocalPending.load(std::memory_order_relaxed)) ReadLocalFrom(socket);
    FHandleAllocated.store(false, std::memory_order_release);
    TSocketInUse* entry = FindInUse(socket);
    entry->Closed = true;
    // Shut down below, before this use lets go and closes it.
    entry->SendingShut = stack != nullptr;
    FHandle.store(Id_INVALID_SOCKET, std::memory_order_release);
    FSocketType.store(0, std::memory_order_relaxed);
  }
  if (stack == nullptr) return;
  // The peer receives everything sent so far and then the end of the stream.
  stack->WSShutdownSide(socket, SHUT_WR);
  if (!FPeerEnded.load(std::memory_order_relaxed)) Drain(socket, timeout, maxBytes, quietTimeout);
}

void TIdSocketHandle::Drain(TIdStackSocketHandle socket, int timeout, std::int64_t maxBytes,
                            int quietTimeout) {
  TIdStackBSDBase* stack = GBSDStack();
  std::uint8_t sink[4096];
  const std::uint32_t start = CurrentTicks();
  std::int64_t dropped = 0;
  try {
    // Receive first and wait only when nothing has arrived: what is already there is dropped
    // even without a time to wait, since a close with input unread resets the connection.
    while (dropped < maxBytes) {
      const int received = stack->WSReceiveData(socket, sink, sizeof sink, MSG_DONTWAIT);
      if (received > 0) {
        dropped += received;
        continue;
      }
      // The peer's end, an error (a reset among them), or a close from another thread.
      if (received == 0) return;
      const int error = stack->WSGetLastError();
      if (error != EAGAIN && error != EWOULDBLOCK) return;
      if (timeout <= 0) return;
      const std::uint32_t spent = TicksBetween(start, CurrentTicks());
      if (spent >= static_cast<std::uint32_t>(timeout)) return;
      int wait = timeout - static_cast<int>(spent);
      if (quietTimeout > 0 && quietTimeout < wait) wait = quietTimeout;
      if (!WaitReadable(socket, wait)) return;
    }
  } catch (...) {
    // A failed wait ends the drain like the peer's end would.
  }
}

void TIdSocketHandle::NotePeerEnd(int received, std::size_t offered) {
  // An empty buffer receives 0 bytes without meaning anything.
  if (received == 0 && offered > 0) FPeerEnded.store(true, std::memory_order_relaxed);
}

void TIdSocketHandle::NoteUser() {
  FUserThread.store(CallingThreadTag(), std::memory_order_relaxed);
}

bool TIdSocketHandle::UsedByCallingThread() const {
  return HandleAllocated() && FUserThread.load(std::memory_order_relaxed) == CallingThreadTag();
}

void TIdSocketHandle::ShutdownAndClose(TIdStackSocketHandle socket) {
  GSocketStack()->Disconnect(socket);
}

void TIdSocketHandle::SetHandle(TIdStackSocketHandle handle) {
  if (!TakeHandle(handle)) return;
  FSocketType.store(GSocketStack()->GetSocketOption(handle, Id_SOL_SOCKET, Id_SO_TYPE),
                    std::memory_order_relaxed);
  if (SocketType() == Id_SOCK_STREAM)
    FUseNagle = GSocketStack()->GetSocketOption(handle, Id_IPPROTO_TCP, Id_TCP_NODELAY) == 0;
}

bool TIdSocketHandle::TakeHandle(TIdStackSocketHandle handle) {
  TIdLock guard(FConnectionHandle);
  const TIdStackSocketHandle old = Handle();
  if (old != Id_INVALID_SOCKET) {
    if (FLocalPending.load(std::memory_order_relaxed)) ReadLocalFrom(old);
    FReadSocketList->Remove(old);
  }
  FNonBlocking.store(false, std::memory_order_relaxed);
  FPeerEnded.store(false, std::memory_order_relaxed);
  FLocalFromSystem = false;
  FUserThread.store(0, std::memory_order_relaxed);
  FHandle.store(handle, std::memory_order_release);
  FHandleAllocated.store(handle != Id_INVALID_SOCKET, std::memory_order_release);
  if (handle == Id_INVALID_SOCKET) {
    FSocketType.store(0, std::memory_order_relaxed);
    return false;
  }
  FReadSocketList->Add(handle);
  return true;
}

bool TIdSocketHandle::TryBind(std::uint16_t port) {
  try {
    TSocketUse use(*this);
    GSocketStack()->Bind(use.Socket(), FIP, FIPVersion, port);
    UpdateBindingLocal();
    return true;
  } catch (const Exception&) {
    return false;
  }
}

void TIdSocketHandle::Bind() {
  if (FPort != 0 || FClientPortMin == 0 || FClientPortMax == 0) {
    if (!TryBind(FPort)) EIdCouldNotBindSocket::Toss(RSCouldNotBindSocket);
    return;
  }
  const int low = FClientPortMin;
  const int high = FClientPortMax;
  if (high < low) EIdInvalidPortRange::Toss(FormatInvariant(RSInvalidPortRange, low, high));
  for (int port = high; port >= low; --port)
    if (TryBind(static_cast<std::uint16_t>(port))) return;
  EIdCanNotBindPortInRange::Toss(FormatInvariant(RSCannotBindRange, low, high));
}

void TIdSocketHandle::Listen(int backlog) {
  TSocketUse use(*this);
  GSocketStack()->Listen(use.Required(), backlog);
}

bool TIdSocketHandle::Accept(TIdStackSocketHandle listeningSocket) {
  return AcceptFrom(listeningSocket, nullptr);
}

bool TIdSocketHandle::Accept(TIdSocketHandle& listening) { return AcceptOn(listening, true); }

bool TIdSocketHandle::AcceptPending(TIdSocketHandle& listening) {
  return AcceptOn(listening, false);
}

bool TIdSocketHandle::AcceptOn(TIdSocketHandle& listening, bool wait) {
  TSocketUse use(listening);
  const TIdStackSocketHandle socket = use.Socket();
  if (socket == Id_INVALID_SOCKET) {
    Reset(true);
    return false;
  }
  TIdStackBSDBase* stack = GBSDStack();
  if (!wait) {
    if (stack == nullptr) {
      // A stack without non-blocking calls: a look at the socket stands in for them.
      if (!listening.WaitReadable(socket, 0)) {
        Reset(true);
        GSocketStack()->WSSetLastError(EWOULDBLOCK);
        return false;
      }
    } else if (!listening.FNonBlocking.load(std::memory_order_acquire)) {
      TIdLock guard(listening.FConnectionHandle);
      // Not when the listening handle has moved on to another socket meanwhile: this one is
      // closed, and its accept fails whatever its mode.
      if (listening.Handle() == socket && !listening.FNonBlocking.load(std::memory_order_relaxed)) {
        stack->SetBlocking(socket, false);
        listening.FNonBlocking.store(true, std::memory_order_release);
      }
    }
  }
  for (;;) {
    if (AcceptFrom(socket, &listening)) return true;
    if (!wait || stack == nullptr || !listening.FNonBlocking.load(std::memory_order_acquire) ||
        !stack->WouldBlock(stack->WSGetLastError()))
      return false;
    // The listening socket's own accept no longer waits (AcceptPending switched it): wait here
    // as it would have. A close from another thread wakes this wait, and the accept then fails.
    listening.WaitReadable(socket, IdTimeoutForever);
  }
}

bool TIdSocketHandle::AcceptFrom(TIdStackSocketHandle listeningSocket,
                                 const TIdSocketHandle* listening) {
  Reset(true);
  IdString peerIP;
  std::uint16_t peerPort = 0;
  TIdIPVersion peerVersion = Id_IPv4;
  const TIdStackSocketHandle accepted =
      GSocketStack()->Accept(listeningSocket, peerIP, peerPort, peerVersion);
  if (accepted == Id_INVALID_SOCKET) return false;
  bool localKnown = false;
  if (listening != nullptr) {
    // Every accept costs system calls; these answers are known without asking. A connection
    // has its listener's socket type, and Linux copies the listener's TCP options, no-delay
    // among them, into each connection it accepts.
    TakeHandle(accepted);
    FSocketType.store(listening->SocketType(), std::memory_order_relaxed);
    if (SocketType() == Id_SOCK_STREAM) FUseNagle = listening->UseNagle();
    // A socket listening on one address (not the any-address) takes connections to that
    // address and port only.
    if (listening->FLocalFromSystem && !IsAnyAddress(listening->FIP)) {
      FIP = listening->FIP;
      FPort = listening->FPort;
      localKnown = true;
    }
  } else {
    SetHandle(accepted);
  }
  // The address the accept reported is the one the system gives for the peer afterwards.
  FPeerIP = std::move(peerIP);
  FPeerPort = peerPort;
  FIPVersion = peerVersion;
  // Otherwise the local address costs a call that most connections never need.
  if (!localKnown) FLocalPending.store(true, std::memory_order_release);
  return true;
}

void TIdSocketHandle::Reset(bool resetLocal) {
  // Reads a pending local address first, which the handle keeps without resetLocal.
  SetHandle(Id_INVALID_SOCKET);
  if (resetLocal) {
    FIP.clear();
    FPort = 0;
  }
  FPeerIP.clear();
  FPeerPort = 0;
  FIPVersion = Id_IPv4;
}

void TIdSocketHandle::UpdateBindingLocal() {
  TSocketUse use(*this);
  const TIdStackSocketHandle socket = use.Required();
  TIdLock guard(FConnectionHandle);
  GSocketStack()->GetSocketName(socket, FIP, FPort, FIPVersion);
  FLocalPending.store(false, std::memory_order_release);
  FLocalFromSystem = true;
}

void TIdSocketHandle::ReadLocal() {
  TIdLock guard(FConnectionHandle);
  // Every road on which the socket goes reads first, so a pending address has its socket.
  if (FLocalPending.load(std::memory_order_relaxed)) ReadLocalFrom(Handle());
}

void TIdSocketHandle::ReadLocalFrom(TIdStackSocketHandle socket) {
  IdString ip;
  std::uint16_t port = 0;
  TIdIPVersion version = FIPVersion;
  if (TIdStack* stack = GSocketStack()) {
    try {
      stack->GetSocketName(socket, ip, port, version);
    } catch (const std::exception&) {
      // An address the system does not give stays empty, as on a handle without a socket.
    }
  }
  FIP = std::move(ip);
  FPort = port;
  FLocalPending.store(false, std::memory_order_release);
}

void TIdSocketHandle::UpdateBindingPeer() {
  TSocketUse use(*this);
  GSocketStack()->GetPeerName(use.Required(), FPeerIP, FPeerPort, FIPVersion);
}

bool TIdSocketHandle::WaitReadable(TIdStackSocketHandle socket, int timeout) {
  // The list holds the socket while it is in use, even when another thread closes it now. It
  // holds this socket alone unless an older socket, closed under an operation, is still in it;
  // that one must not answer for this one.
  if (FReadSocketList->Count() == 1) return FReadSocketList->SelectRead(timeout);
  std::unique_ptr<TIdSocketList> own = TIdSocketList::CreateSocketList();
  own->Add(socket);
  return own->SelectRead(timeout);
}

bool TIdSocketHandle::Select(int timeout) {
  TSocketUse use(*this);
  if (use.Socket() != Id_INVALID_SOCKET) return WaitReadable(use.Socket(), timeout);
  return TIdSocketList::Select(nullptr, nullptr, nullptr, timeout);
}

bool TIdSocketHandle::Readable(int milliseconds) {
  if (milliseconds == IdTimeoutUseDefault) milliseconds = IdTimeoutForever;
  TSocketUse use(*this);
  if (use.Socket() == Id_INVALID_SOCKET)
    EIdConnClosedGracefully::Toss(RSConnectionClosedGracefully);
  return WaitReadable(use.Socket(), milliseconds);
}

int TIdSocketHandle::Receive(TIdByteArray& buffer) {
  TSocketUse use(*this);
  const TIdStackSocketHandle socket = use.Required();
  NoteUser();
  const int received = GSocketStack()->Receive(socket, buffer);
  NotePeerEnd(received, buffer.size());
  return received;
}

int TIdSocketHandle::ReceiveNoWait(TIdByteArray& buffer) {
  return ReceiveNoWait(buffer.data(), buffer.size());
}

int TIdSocketHandle::ReceiveNoWait(std::uint8_t* data, std::size_t length) {
  TSocketUse use(*this);
  const TIdStackSocketHandle socket = use.Socket();
  if (socket == Id_INVALID_SOCKET) EIdConnClosedGracefully::Toss(RSConnectionClosedGracefully);
  TIdStackBSDBase* stack = GBSDStack();
  if (stack == nullptr) {
    // A stack without non-blocking calls: a look at the socket stands in for them.
    if (!WaitReadable(socket, 0)) return -1;
    NoteUser();
    TIdByteArray bytes(length);
    const int received = GSocketStack()->Receive(socket, bytes);
    if (received > 0) std::copy_n(bytes.begin(), received, data);
    NotePeerEnd(received, length);
    return received;
  }
  int received;
  try {
    received = stack->ReceiveNoWait(socket, data, length);
  } catch (...) {
    NoteUser();
    throw;
  }
  if (received < 0) return -1;  // nothing was there: the socket was not used
  NoteUser();
  NotePeerEnd(received, length);
  return received;
}

TIdPeerEnd TIdSocketHandle::WaitForPeerEnd(int timeout) {
  TSocketUse use(*this);
  if (use.Socket() == Id_INVALID_SOCKET)
    EIdConnClosedGracefully::Toss(RSConnectionClosedGracefully);
  // Without POLLIN: waiting input does not wake the wait, the peer's end (POLLRDHUP) does, and
  // a reset or a shut-down socket (POLLERR, POLLHUP) always does.
  pollfd wait{use.Socket(), POLLRDHUP, 0};
  if (timeout != 0) BeforeWait();
  const std::uint32_t start = CurrentTicks();
  for (int left = timeout < 0 ? -1 : timeout;;) {
    const int result = ::poll(&wait, 1, left);
    if (result > 0) break;
    if (result == 0) return peNone;
    if (errno != EINTR) GSocketStack()->RaiseLastSocketError();
    if (timeout >= 0) {
      const std::uint32_t spent = TicksBetween(start, CurrentTicks());
      left = spent >= static_cast<std::uint32_t>(timeout) ? 0 : timeout - static_cast<int>(spent);
    }
  }
  if ((wait.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return peGone;
  return peSendingEnded;
}

int TIdSocketHandle::Send(const TIdByteArray& buffer, int offset, int size) {
  TSocketUse use(*this);
  const TIdStackSocketHandle socket = use.Required();
  NoteUser();
  return GSocketStack()->Send(socket, buffer, offset, size);
}

std::int64_t TIdSocketHandle::SendFile(int fileHandle, std::int64_t offset, std::int64_t count) {
  TSocketUse use(*this);
  const TIdStackSocketHandle socket = use.Required();
  NoteUser();
  // sendfile cannot be told MSG_NOSIGNAL: block SIGPIPE on this thread for the call and take
  // away one that the call raised, so that a peer that has gone cannot end the process.
  sigset_t pipeSignal;
  sigset_t previousMask;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &previousMask);
  sigset_t pending;
  sigpending(&pending);
  const bool pipeWasPending = sigismember(&pending, SIGPIPE) == 1;
  off_t position = static_cast<off_t>(offset);
  ssize_t sent;
  do {
    sent = ::sendfile(socket, fileHandle, &position, static_cast<std::size_t>(count));
  } while (sent < 0 && errno == EINTR);
  const int error = errno;
  if (sent < 0 && error == EPIPE && !pipeWasPending) {
    const timespec noWait{};
    sigtimedwait(&pipeSignal, nullptr, &noWait);
  }
  pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  if (sent < 0) GSocketStack()->RaiseSocketError(error);
  return sent;
}

int TIdSocketHandle::Send(const IdString& text, IIdTextEncoding* encoding) {
  return Send(TextToBytes(text, encoding));
}

void TIdSocketHandle::SetSockOpt(int level, int optionName, int value) {
  TSocketUse use(*this);
  GSocketStack()->SetSocketOption(use.Required(), level, optionName, value);
}

int TIdSocketHandle::GetSockOpt(int level, int optionName) {
  TSocketUse use(*this);
  return GSocketStack()->GetSocketOption(use.Required(), level, optionName);
}

void TIdSocketHandle::SetIP(const IdString& value) {
  ReadPendingLocal();  // so that the port stays the system's
  FIP = value;
  FLocalFromSystem = false;
}

void TIdSocketHandle::SetPort(std::uint16_t value) {
  ReadPendingLocal();  // so that the address stays the system's
  FPort = value;
  FLocalFromSystem = false;
}

void TIdSocketHandle::SetBinding(const IdString& ip, std::uint16_t port, TIdIPVersion ipVersion) {
  SetIP(ip);
  SetPort(port);
  SetIPVersion(ipVersion);
}

void TIdSocketHandle::SetPeer(const IdString& ip, std::uint16_t port, TIdIPVersion ipVersion) {
  FPeerIP = ip;
  FPeerPort = port;
  SetIPVersion(ipVersion);
}

void TIdSocketHandle::SetIPVersion(TIdIPVersion value) {
  if (value == FIPVersion) return;
  if (HandleAllocated())
    EIdCannotSetIPVersionWhenConnected::Toss(RSCannotSetIPVersionWhenConnected);
  FIPVersion = value;
}

void TIdSocketHandle::SetBroadcastEnabled(bool value) {
  if (value == FBroadcastEnabled) return;
  FBroadcastEnabled = value;
  if (HandleAllocated()) SetSockOpt(Id_SOL_SOCKET, Id_SO_BROADCAST, value ? 1 : 0);
}

void TIdSocketHandle::SetUseNagle(bool value) {
  if (value == FUseNagle) return;
  FUseNagle = value;
  SetNagleOpt(value);
}

void TIdSocketHandle::SetNagleOpt(bool enabled) {
  if (HandleAllocated() && SocketType() == Id_SOCK_STREAM)
    SetSockOpt(Id_IPPROTO_TCP, Id_TCP_NODELAY, enabled ? 0 : 1);
}

// ---------------------------------------------------------------------------------------------
// TIdSocketHandles

TIdSocketHandle* TIdSocketHandles::Add() {
  FItems.push_back(std::make_unique<TIdSocketHandle>(this));
  TIdSocketHandle* item = FItems.back().get();
  item->SetPort(FDefaultPort);
  return item;
}

TIdSocketHandle* TIdSocketHandles::BindingByHandle(TIdStackSocketHandle socket) const {
  for (auto it = FItems.rbegin(); it != FItems.rend(); ++it)
    if ((*it)->Handle() == socket) return it->get();
  return nullptr;
}

void TIdSocketHandles::Assign(const TIdSocketHandles& source) {
  if (&source == this) return;
  FItems.clear();
  for (const auto& item : source.FItems) Add()->Assign(*item);
}

}  // namespace quolen
