// One socket with what is known about it (local and peer address and port, IP version, options),
// used as a server binding or as an accepted connection's socket, and the server's collection
// of bindings. Every operation goes through the process's socket stack, so a handle is used only
// while a usage of the stack is held (its owning component holds one).
//
// Closing from another thread. A handle is used by one thread at a time, except that CloseSocket
// may run on another thread while the owner waits in poll, accept or recv on the socket. Linux's
// close does not wake such a waiter, and it would free the descriptor number for reuse while the
// waiter still holds it. So every operation on the socket registers itself as in use for its
// duration (a counter under the handle's lock); CloseSocket marks the handle unallocated at once,
// and if an operation is in use it shuts the socket down in both directions (which wakes the
// waiter) and leaves the close to the last operation to finish. A descriptor is therefore never
// closed under an operation that holds it. After CloseSocket, Readable raises
// EIdConnClosedGracefully, Select waits on nothing, Accept gives false, and the other operations
// raise EIdNotASocket without calling the system.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/IdBaseComponent.h"
#include "core/IdThreadSafe.h"
#include "net/stack/IdStack.h"
#include "protocols/IdGlobal.h"

namespace quolen {

class TIdSocketHandles;

// Whether a socket gets the reuse-address option before it is bound; rsOSDependent leaves it to
// the platform's custom (on Linux: set for listening sockets).
enum TIdReuseSocket : std::uint8_t { rsOSDependent, rsTrue, rsFalse };

class TIdSocketHandle {
 public:
  // A handle of the collection (its Port starts at the collection's DefaultPort), or a stand-alone
  // one when collection is null.
  explicit TIdSocketHandle(TIdSocketHandles* collection = nullptr);
  // Closes the socket.
  virtual ~TIdSocketHandle();
  TIdSocketHandle(const TIdSocketHandle&) = delete;
  TIdSocketHandle& operator=(const TIdSocketHandle&) = delete;

  TIdSocketHandles* Collection() const { return FCollection; }

  // Copies IP, Port, PeerIP, PeerPort and IPVersion.
  virtual void Assign(const TIdSocketHandle& source);

  // Closes any socket, then makes a new one of IPVersion. IP, Port and the peer stay.
  void AllocateSocket(int socketType = Id_SOCK_STREAM, int protocol = 0);
  // Only with a socket: marks it unallocated, shuts it down and closes it (see the top of this
  // file for a socket in use on another thread). IP and Port stay. Never raises.
  virtual void CloseSocket();
  // Binds to Port, or when Port is 0 and both range ends are set, to the highest free port of
  // ClientPortMin .. ClientPortMax; then IP and Port hold what the system reports. Raises
  // EIdCouldNotBindSocket, EIdInvalidPortRange or EIdCanNotBindPortInRange.
  void Bind();
  void Listen(int backlog = 5);
  // Resets this handle and accepts a connection on the listening socket; false (nothing raised)
  // when the accept fails. The local address and port are then read from the system, the peer's
  // are those the accept reported.
  bool Accept(TIdStackSocketHandle listeningSocket);
  // As above, on a listening handle that another thread may close meanwhile: its socket stays
  // open until the accept returns, and a closed listening handle gives false. The socket type
  // and UseNagle are the listening handle's, which the accepted socket inherits.
  bool Accept(TIdSocketHandle& listening);
  // Forgets the socket without closing it; with resetLocal also IP and Port. The peer is cleared
  // and IPVersion becomes Id_IPv4.
  void Reset(bool resetLocal = true);
  void UpdateBindingLocal();
  void UpdateBindingPeer();

  // Waits up to timeout milliseconds (IdTimeoutForever: no limit) for the socket to become
  // readable (data, an orderly end, an error, or a waiting connection). Without a socket it waits
  // on nothing: false after the time-out, at once for IdTimeoutForever.
  bool Select(int timeout);
  // As Select, -1 meaning no limit; without a socket raises EIdConnClosedGracefully.
  bool Readable(int milliseconds = IdTimeoutUseDefault);
  int Receive(TIdByteArray& buffer);
  int Send(const TIdByteArray& buffer, int offset = 0, int size = -1);
  // One sendfile of up to count bytes of the open file fileHandle from offset; the count the
  // system took (0 at the file's end). A peer that has gone raises EPIPE or ECONNRESET as a
  // socket error; the process gets no signal.
  std::int64_t SendFile(int fileHandle, std::int64_t offset, std::int64_t count);
  // Sends the text's bytes in the given encoding (none: ASCII) with one send.
  int Send(const IdString& text, IIdTextEncoding* encoding = nullptr);
  void SetSockOpt(int level, int optionName, int value);
  int GetSockOpt(int level, int optionName);

  void SetBinding(const IdString& ip, std::uint16_t port, TIdIPVersion ipVersion = Id_IPv4);
  void SetPeer(const IdString& ip, std::uint16_t port, TIdIPVersion ipVersion = Id_IPv4);

  std::uint16_t ClientPortMin() const { return FClientPortMin; }
  void SetClientPortMin(std::uint16_t value) { FClientPortMin = value; }
  std::uint16_t ClientPortMax() const { return FClientPortMax; }
  void SetClientPortMax(std::uint16_t value) { FClientPortMax = value; }
  // Readable from any thread.
  TIdStackSocketHandle Handle() const { return FHandle.load(std::memory_order_acquire); }
  bool HandleAllocated() const { return FHandleAllocated.load(std::memory_order_acquire); }
  const IdString& IP() const { return FIP; }
  void SetIP(const IdString& value) { FIP = value; }
  const IdString& PeerIP() const { return FPeerIP; }
  std::uint16_t Port() const { return FPort; }
  void SetPort(std::uint16_t value) { FPort = value; }
  std::uint16_t PeerPort() const { return FPeerPort; }
  // The system's socket type (Id_SOCK_STREAM for TCP); 0 without a socket.
  int SocketType() const { return FSocketType.load(std::memory_order_relaxed); }
  bool OverLapped() const { return FOverLapped; }
  void SetOverLapped(bool value) { FOverLapped = value; }
  TIdIPVersion IPVersion() const { return FIPVersion; }
  // Raises EIdCannotSetIPVersionWhenConnected when it would change the version of a socket.
  void SetIPVersion(TIdIPVersion value);
  bool BroadcastEnabled() const { return FBroadcastEnabled; }
  void SetBroadcastEnabled(bool value);
  // Nagle's algorithm on (TCP no-delay off).
  bool UseNagle() const { return FUseNagle; }
  void SetUseNagle(bool value);

 protected:
  // Shuts the sending side down and closes Handle (the stack's Disconnect); called by
  // CloseSocket under the handle's lock when no operation uses the socket.
  virtual void ShutdownAndClose();
  void SetNagleOpt(bool enabled);
  // Takes a new socket (or the invalid handle) and reads its type and no-delay option.
  void SetHandle(TIdStackSocketHandle handle);

 private:
  // Registers one operation as using the socket for its lifetime.
  class TSocketUse {
   public:
    explicit TSocketUse(TIdSocketHandle& owner);
    ~TSocketUse();
    TSocketUse(const TSocketUse&) = delete;
    TSocketUse& operator=(const TSocketUse&) = delete;
    // The socket, or Id_INVALID_SOCKET when the handle had none.
    TIdStackSocketHandle Socket() const { return FSocket; }
    // The socket; raises EIdNotASocket when the handle had none.
    TIdStackSocketHandle Required() const;

   private:
    TIdSocketHandle& FOwner;
    TIdStackSocketHandle FSocket;
  };

  bool TryBind(std::uint16_t port);
  // The accept of both Accept forms; with the listening handle its type and Nagle setting are
  // taken over instead of read from the system.
  bool AcceptFrom(TIdStackSocketHandle listeningSocket, const TIdSocketHandle* listening);
  // SetHandle's bookkeeping without the system reads; false for the invalid handle.
  bool TakeHandle(TIdStackSocketHandle handle);

  TIdSocketHandles* FCollection;
  std::uint16_t FClientPortMin = 0;
  std::uint16_t FClientPortMax = 0;
  std::atomic<TIdStackSocketHandle> FHandle{Id_INVALID_SOCKET};
  std::atomic<bool> FHandleAllocated{false};
  IdString FIP;
  IdString FPeerIP;
  std::uint16_t FPort = 0;
  std::uint16_t FPeerPort = 0;
  std::unique_ptr<TIdSocketList> FReadSocketList;
  std::atomic<int> FSocketType{0};
  bool FOverLapped = false;
  TIdIPVersion FIPVersion = Id_IPv4;
  // Taken while closing or changing the socket; guards the two fields below.
  TIdCriticalSection FConnectionHandle;
  int FInUse = 0;
  // A socket closed while in use: shut down, closed by the last operation to finish.
  TIdStackSocketHandle FPendingClose = Id_INVALID_SOCKET;
  bool FBroadcastEnabled = false;
  bool FUseNagle = true;
};

// The server's ordered collection of bindings, owned by it. Changed only while the server is
// inactive.
class TIdSocketHandles {
 public:
  explicit TIdSocketHandles(TComponent* owner) : FOwner(owner) {}
  TIdSocketHandles(const TIdSocketHandles&) = delete;
  TIdSocketHandles& operator=(const TIdSocketHandles&) = delete;

  TComponent* Owner() const { return FOwner; }

  // Appends a new handle whose Port is DefaultPort.
  TIdSocketHandle* Add();
  // The last handle whose Handle equals socket, or null.
  TIdSocketHandle* BindingByHandle(TIdStackSocketHandle socket) const;
  int Count() const { return static_cast<int>(FItems.size()); }
  // The handle at index in insertion order; outside 0 .. Count - 1 raises std::out_of_range.
  TIdSocketHandle* Items(int index) const {
    return FItems.at(static_cast<std::size_t>(index)).get();
  }
  // Frees every handle (closing its socket).
  void Clear() { FItems.clear(); }
  // Replaces the handles with copies (Assign) of the source's.
  void Assign(const TIdSocketHandles& source);

  // The port of handles added afterwards.
  std::uint16_t DefaultPort() const { return FDefaultPort; }
  void SetDefaultPort(std::uint16_t value) { FDefaultPort = value; }

 private:
  TComponent* FOwner;
  std::vector<std::unique_ptr<TIdSocketHandle>> FItems;
  std::uint16_t FDefaultPort = 0;
};

}  // namespace quolen
