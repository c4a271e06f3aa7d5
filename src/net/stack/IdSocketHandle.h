// One socket with what is known about it (local and peer address and port, IP version, options),
// used as a server binding or as an accepted connection's socket, and the server's collection
// of bindings. Every operation goes through the process's socket stack, so a handle is used only
// while a usage of the stack is held (its owning component holds one).
//
// Closing from another thread. A handle is used by one thread at a time, except that CloseSocket
// may run on another thread while the owner waits in poll, accept or recv on the socket. Linux's
// close does not wake such a waiter, and it would free the descriptor number for reuse while the
// waiter still holds it. So every operation on the socket registers itself as using that socket
// for its duration (a count per socket under the handle's lock); CloseSocket marks the handle
// unallocated at once, and if an operation uses the socket it shuts the socket down in both
// directions (which wakes the waiter) and leaves the close to the last operation to finish. A
// descriptor is therefore never closed under an operation that holds it, and every socket closed
// that way is closed exactly once, also when the handle has taken a new socket meanwhile. After
// CloseSocket, Readable raises EIdConnClosedGracefully, Select waits on nothing, Accept gives
// false, and the other operations raise EIdNotASocket without calling the system.
//
// Closing gracefully. Linux answers close() with a reset when input is waiting unread, and the
// reset destroys whatever part of a reply is still on its way to the peer. CloseSocketGracefully,
// for the thread that uses the socket, first ends only the sending side and reads and drops the
// peer's input until the peer closes too (bounded in time and bytes), then closes. A CloseSocket
// from another thread meanwhile stays immediate and ends such a drain at once.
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

// What WaitForPeerEnd saw of the peer.
enum TIdPeerEnd : std::uint8_t {
  peNone,          // nothing within the time
  peSendingEnded,  // the peer ended its sending in order (its end may wait behind its input)
  peGone           // a reset, an error, or the socket shut down on this side
};

// Whether a socket gets the reuse-address option before it is bound; rsOSDependent leaves it to
// the platform's custom (on Linux: set for listening sockets).
enum TIdReuseSocket : std::uint8_t { rsOSDependent, rsTrue, rsFalse };

// Bounds of a graceful close: how long (milliseconds) and how many bytes of the peer's input it
// reads and drops while it waits for the peer to close.
inline constexpr int IdGracefulCloseTimeout = 2000;
inline constexpr std::int64_t IdGracefulCloseMaxBytes = 1024 * 1024;
// Bounds of the longer close after a refused body whose rest the peer is still sending (a
// lingering close): its whole time in milliseconds, and the most bytes it reads and drops.
inline constexpr int IdLingerTime = 30000;
inline constexpr std::int64_t IdLingerMaxBytes = std::int64_t{1} << 30;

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
  // file for a socket in use on another thread). IP and Port stay. Never raises. Also ends at
  // once a graceful close that runs on another thread.
  virtual void CloseSocket();
  // For the thread that uses the socket: marks it unallocated, shuts the sending side down (the
  // peer still receives everything sent so far, then the end), reads and drops input until the
  // peer closes, timeout milliseconds pass or maxBytes were dropped, and closes. With a timeout
  // of 0 or less it drops only the input that has already arrived (so the close ends in order
  // rather than with a reset) and does not wait. A peer whose end a receive has already met
  // sends nothing more: then there is nothing to wait for. A quietTimeout above 0 also ends
  // the wait once that many milliseconds pass without a byte. Only with a socket; never raises.
  void CloseSocketGracefully(int timeout = IdGracefulCloseTimeout,
                             std::int64_t maxBytes = IdGracefulCloseMaxBytes, int quietTimeout = 0);
  // Whether the calling thread is the one that last received or sent on the current socket,
  // i.e. the thread whose close may take the time to be graceful.
  bool UsedByCallingThread() const;
  // Binds to Port, or when Port is 0 and both range ends are set, to the highest free port of
  // ClientPortMin .. ClientPortMax; then IP and Port hold what the system reports. Raises
  // EIdCouldNotBindSocket, EIdInvalidPortRange or EIdCanNotBindPortInRange.
  void Bind();
  void Listen(int backlog = 5);
  // Resets this handle and accepts a connection on the listening socket; false (nothing raised)
  // when the accept fails. The peer's address and port are those the accept reported. The local
  // ones are the system's too, but read only when first asked for (or before the socket goes,
  // so that they outlive it); a listening handle bound to one address lends them at once.
  bool Accept(TIdStackSocketHandle listeningSocket);
  // As above, on a listening handle that another thread may close meanwhile: its socket stays
  // open until the accept returns, and a closed listening handle gives false. The socket type
  // and UseNagle are the listening handle's, which the accepted socket inherits.
  bool Accept(TIdSocketHandle& listening);
  // As Accept(listening), but never waits: false at once when no connection is waiting (the
  // stack's last error then says the call would block) or when the listening handle has no
  // socket. The first call switches the listening socket to non-blocking calls; Accept and
  // Select on it keep waiting as before.
  bool AcceptPending(TIdSocketHandle& listening);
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
  // One receive that never waits: the count as Receive's (0: the peer's orderly end), or -1 when
  // nothing is waiting. Without a socket raises EIdConnClosedGracefully, as Readable does.
  int ReceiveNoWait(TIdByteArray& buffer);
  // As ReceiveNoWait, into length bytes at data (no buffer to fill first).
  int ReceiveNoWait(std::uint8_t* data, std::size_t length);
  // Waits up to timeout milliseconds (IdTimeoutForever: no limit) for the peer to end its
  // sending or to go, without reading: input that waits, such as a next request, stays for its
  // reader and does not end the wait. Without a socket raises EIdConnClosedGracefully, as
  // Readable does.
  TIdPeerEnd WaitForPeerEnd(int timeout);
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
  const IdString& IP() const {
    ReadPendingLocal();
    return FIP;
  }
  void SetIP(const IdString& value);
  const IdString& PeerIP() const { return FPeerIP; }
  std::uint16_t Port() const {
    ReadPendingLocal();
    return FPort;
  }
  void SetPort(std::uint16_t value);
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
  // Shuts the sending side of the socket down and closes it (the stack's Disconnect); called
  // under the handle's lock by CloseSocket when no operation uses the socket, else by the last
  // operation to let go of it. Must not raise.
  virtual void ShutdownAndClose(TIdStackSocketHandle socket);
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

  // A socket that operations use, whether it was closed under them, and whether its sending
  // side is shut down already (its close then needs no second shutdown).
  struct TSocketInUse {
    TIdStackSocketHandle Socket;
    int Uses;
    bool Closed;
    bool SendingShut;
  };

  // Under FConnectionHandle.
  TSocketInUse* FindInUse(TIdStackSocketHandle socket);
  void AddUse(TIdStackSocketHandle socket);
  // The last use of a socket that was closed under it closes it.
  void ReleaseUse(TIdStackSocketHandle socket);
  // Reads the local address of an accepted socket that nobody has asked for yet. The getters
  // that call it are const for their callers; the answer is only filled in late.
  void ReadPendingLocal() const {
    if (FLocalPending.load(std::memory_order_acquire))
      const_cast<TIdSocketHandle*>(this)->ReadLocal();
  }
  // Takes FConnectionHandle and reads a pending local address from the current socket.
  void ReadLocal();
  // Under FConnectionHandle, before the socket goes: reads the pending local address from it.
  void ReadLocalFrom(TIdStackSocketHandle socket);
  // Waits for the socket an operation holds to become readable.
  bool WaitReadable(TIdStackSocketHandle socket, int timeout);
  // Reads and drops input until the peer's end, the time-out or maxBytes.
  void Drain(TIdStackSocketHandle socket, int timeout, std::int64_t maxBytes, int quietTimeout);
  void NoteUser();
  void NotePeerEnd(int received, std::size_t offered);

  bool TryBind(std::uint16_t port);
  // The accept of both Accept forms; with the listening handle its type and Nagle setting are
  // taken over instead of read from the system.
  bool AcceptFrom(TIdStackSocketHandle listeningSocket, const TIdSocketHandle* listening);
  // Accept(listening) and AcceptPending(listening).
  bool AcceptOn(TIdSocketHandle& listening, bool wait);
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
  // Taken while closing or changing the socket; guards the list below.
  TIdCriticalSection FConnectionHandle;
  // The sockets operations use now: normally none or the current one; a socket closed under an
  // operation stays here (and in FReadSocketList) until that operation lets go of it.
  std::vector<TSocketInUse> FSocketsInUse;
  // The thread that last received or sent on the current socket (its tag, never reused the way
  // the system's thread identifiers are); 0 for none.
  std::atomic<std::uint64_t> FUserThread{0};
  bool FBroadcastEnabled = false;
  bool FUseNagle = true;
  // The current socket is set to non-blocking calls (AcceptPending).
  std::atomic<bool> FNonBlocking{false};
  // A receive on the current socket met the peer's orderly end.
  std::atomic<bool> FPeerEnded{false};
  // The local address of the accepted socket has not been read yet.
  std::atomic<bool> FLocalPending{false};
  // IP and Port are what the system reported for this handle's socket (Bind, UpdateBindingLocal).
  bool FLocalFromSystem = false;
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
