#include "net/stack/IdSocketHandle.h"

#include <pthread.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <cerrno>
#include <csignal>
#include <ctime>

#include "errors/IdException.h"
#include "errors/IdResourceStrings.h"
#include "net/stack/IdStackBSDBase.h"
#include "protocols/IdGlobal.h"
#include "protocols/IdTicks.h"

namespace quolen {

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
    FSocketsInUse.push_back({socket, 1, false});
  }
}

void TIdSocketHandle::ReleaseUse(TIdStackSocketHandle socket) {
  TSocketInUse* entry = FindInUse(socket);
  if (entry == nullptr || --entry->Uses > 0) return;
  const bool closed = entry->Closed;
  FSocketsInUse.erase(FSocketsInUse.begin() + (entry - FSocketsInUse.data()));
  if (!closed) return;
  // The socket was closed while this operation used it; it is the last to let go.
  FReadSocketList->Remove(socket);
  try {
    ShutdownAndClose(socket);
  } catch (...) {
    // Closing never raises; an override that does must not take the descriptor's end with it.
  }
}

void TIdSocketHandle::CloseSocket() {
  TIdLock guard(FConnectionHandle);
  // A socket closed under an operation is shut down in both directions; for one that is being
  // closed gracefully on another thread this ends the drain at once.
  if (TIdStackBSDBase* stack = GBSDStack())
    for (const TSocketInUse& entry : FSocketsInUse)
      if (entry.Closed) stack->WSShutdownSide(entry.Socket, SHUT_RDWR);
  if (!HandleAllocated()) return;
  FHandleAllocated.store(false, std::memory_order_release);
  const TIdStackSocketHandle socket = Handle();
  TSocketInUse* entry = FindInUse(socket);
  if (entry == nullptr) {
    TakeHandle(Id_INVALID_SOCKET);
    ShutdownAndClose(socket);
    return;
  }
  // An operation on another thread holds the socket: shutting both directions down wakes it
  // from poll, accept or recv, and the close waits until it lets go.
  if (TIdStackBSDBase* stack = GBSDStack()) stack->WSShutdownSide(socket, SHUT_RDWR);
  entry->Closed = true;
  FHandle.store(Id_INVALID_SOCKET, std::memory_order_release);
  FSocketType.store(0, std::memory_order_relaxed);
}

void TIdSocketHandle::CloseSocketGracefully(int timeout, std::int64_t maxBytes) {
  // The drain's own use: the close happens when it lets go, and a CloseSocket from another
  // thread meanwhile finds the socket closed under an operation and ends the drain.
  TSocketUse use(*this);
  const TIdStackSocketHandle socket = use.Socket();
  if (socket == Id_INVALID_SOCKET) return;
  {
    TIdLock guard(FConnectionHandle);
    // Closed meanwhile from another thread: that close was immediate, and so is this one.
    if (!HandleAllocated() || Handle() != socket) return;
    FHandleAllocated.store(false, std::memory_order_release);
    FindInUse(socket)->Closed = true;
    FHandle.store(Id_INVALID_SOCKET, std::memory_order_release);
    FSocketType.store(0, std::memory_order_relaxed);
  }
  TIdStackBSDBase* stack = GBSDStack();
  if (stack == nullptr) return;
  // The peer receives everything sent so far and then the end of the stream.
  stack->WSShutdownSide(socket, SHUT_WR);
  Drain(socket, timeout, maxBytes);
}

void TIdSocketHandle::Drain(TIdStackSocketHandle socket, int timeout, std::int64_t maxBytes) {
  if (timeout <= 0) return;
  TIdStackBSDBase* stack = GBSDStack();
  std::vector<std::uint8_t> sink(16384);
  const std::uint32_t start = CurrentTicks();
  std::int64_t dropped = 0;
  try {
    while (dropped < maxBytes) {
      const std::uint32_t spent = TicksBetween(start, CurrentTicks());
      if (spent >= static_cast<std::uint32_t>(timeout)) return;
      if (!WaitReadable(socket, timeout - static_cast<int>(spent))) return;
      const int received = stack->WSReceiveData(socket, sink.data(), sink.size(), MSG_DONTWAIT);
      if (received > 0) {
        dropped += received;
        continue;
      }
      const int error = stack->WSGetLastError();
      if (received < 0 && (error == EAGAIN || error == EWOULDBLOCK)) continue;
      // The peer's end, an error (a reset among them), or a close from another thread.
      return;
    }
  } catch (...) {
    // A failed wait ends the drain like the peer's end would.
  }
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
  if (old != Id_INVALID_SOCKET) FReadSocketList->Remove(old);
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

bool TIdSocketHandle::Accept(TIdSocketHandle& listening) {
  TSocketUse use(listening);
  if (use.Socket() == Id_INVALID_SOCKET) {
    Reset(true);
    return false;
  }
  return AcceptFrom(use.Socket(), &listening);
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
  if (listening != nullptr) {
    // Every accept costs system calls; these answers are known without asking. A connection
    // has its listener's socket type, and Linux copies the listener's TCP options, no-delay
    // among them, into each connection it accepts.
    TakeHandle(accepted);
    FSocketType.store(listening->SocketType(), std::memory_order_relaxed);
    if (SocketType() == Id_SOCK_STREAM) FUseNagle = listening->UseNagle();
  } else {
    SetHandle(accepted);
  }
  UpdateBindingLocal();
  // The address the accept reported is the one the system gives for the peer afterwards.
  FPeerIP = std::move(peerIP);
  FPeerPort = peerPort;
  FIPVersion = peerVersion;
  return true;
}

void TIdSocketHandle::Reset(bool resetLocal) {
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
  GSocketStack()->GetSocketName(use.Required(), FIP, FPort, FIPVersion);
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
  return GSocketStack()->Receive(socket, buffer);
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
