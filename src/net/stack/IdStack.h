// The process's one socket stack: its lifetime, the socket operations every other layer reaches
// the operating system's sockets through, and the socket list that waits for readability.
// Every component of the network family holds the stack through a usage count: the first user
// creates it, the last one frees it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

#include "errors/IdExceptionCore.h"
#include "core/IdThreadSafe.h"
#include "protocols/IdGlobal.h"

namespace quolen {

// A socket of the operating system: a file descriptor on Linux.
using TIdStackSocketHandle = int;
inline constexpr TIdStackSocketHandle Id_INVALID_SOCKET = -1;
// The failure result of every raw socket call.
inline constexpr int Id_SOCKET_ERROR = -1;

// The socket type, option levels and options that the socket layer's users ask for, as Linux
// numbers them (checked against the system's headers where the stack is built).
inline constexpr int Id_SOCK_STREAM = 1;
inline constexpr int Id_SOL_SOCKET = 1;
inline constexpr int Id_SO_REUSEADDR = 2;
inline constexpr int Id_SO_TYPE = 3;
inline constexpr int Id_SO_BROADCAST = 6;
inline constexpr int Id_IPPROTO_TCP = 6;
inline constexpr int Id_TCP_NODELAY = 1;

class TIdStack {
 public:
  virtual ~TIdStack() = default;
  TIdStack(const TIdStack&) = delete;
  TIdStack& operator=(const TIdStack&) = delete;

  // Registers one more user; the first creates GSocketStack from GSocketStackClass. Raises
  // EIdException "Stack already created." or "Stack Class is undefined." (the count is then
  // unchanged), and passes on any error from creating the stack.
  static void IncUsage();
  // Drops one user (nothing when there is none); the last frees GSocketStack.
  static void DecUsage();

  // --- Socket operations. Each is one system call; a failed call raises the calling thread's
  // last socket error (RaiseSocketError) unless stated otherwise. Addresses are texts: IPv4 as
  // four decimal bytes, IPv6 as eight upper-case hexadecimal groups, never compressed.

  // The first address the resolver gives for the host name in the version's family.
  virtual IdString LookupHostAddress(const IdString& hostName, TIdIPVersion ipVersion) = 0;
  // The machine's host name.
  virtual IdString HostName() = 0;
  // Accepts a connection; Id_INVALID_SOCKET (not an error) when the call fails. A peer of
  // another family than IPv4 or IPv6 closes the new socket and raises EIdIPVersionUnsupported.
  virtual TIdStackSocketHandle Accept(TIdStackSocketHandle socket, IdString& peerIP,
                                      std::uint16_t& peerPort, TIdIPVersion& peerIPVersion) = 0;
  TIdStackSocketHandle Accept(TIdStackSocketHandle socket, IdString& peerIP,
                              std::uint16_t& peerPort);
  // An empty ip binds the version's any-address. A malformed IPv4 text raises EConvertError,
  // a malformed IPv6 text EIdInvalidIPv6Address, another version EIdIPVersionUnsupported.
  virtual void Bind(TIdStackSocketHandle socket, const IdString& ip, TIdIPVersion ipVersion,
                    std::uint16_t port) = 0;
  // Shuts the sending side down and closes the socket; never raises.
  virtual void Disconnect(TIdStackSocketHandle socket) = 0;
  virtual void GetPeerName(TIdStackSocketHandle socket, IdString& ip, std::uint16_t& port,
                           TIdIPVersion& ipVersion) = 0;
  void GetPeerName(TIdStackSocketHandle socket, IdString& ip, std::uint16_t& port);
  virtual void GetSocketName(TIdStackSocketHandle socket, IdString& ip, std::uint16_t& port,
                             TIdIPVersion& ipVersion) = 0;
  void GetSocketName(TIdStackSocketHandle socket, IdString& ip, std::uint16_t& port);

  virtual std::uint16_t HostToNetwork(std::uint16_t value) = 0;
  virtual std::uint32_t HostToNetwork(std::uint32_t value) = 0;
  virtual std::uint64_t HostToNetwork(std::uint64_t value) = 0;
  virtual TIdIPv6Address HostToNetwork(const TIdIPv6Address& address) = 0;

  virtual void Listen(TIdStackSocketHandle socket, int backlog) = 0;

  // The calling thread's last socket error number.
  virtual int WSGetLastError() = 0;
  virtual void WSSetLastError(int error) = 0;
  // "Socket Error # <number>" CR LF and the table's text (empty for a number not in it).
  virtual IdString WSTranslateSocketErrorMsg(int error) = 0;
  // EIdNotASocket for ENOTSOCK, EIdSocketError otherwise; both carry the number.
  [[noreturn]] virtual void RaiseSocketError(int error) = 0;

  // A new socket of the version's family (IPv6 sockets carry IPv6 only). The overlapped flag
  // has no meaning on Linux.
  virtual TIdStackSocketHandle NewSocketHandle(int socketType, int protocol,
                                               TIdIPVersion ipVersion = Id_IPv4,
                                               bool overlapped = false) = 0;

  virtual std::uint16_t NetworkToHost(std::uint16_t value) = 0;
  virtual std::uint32_t NetworkToHost(std::uint32_t value) = 0;
  virtual std::uint64_t NetworkToHost(std::uint64_t value) = 0;
  virtual TIdIPv6Address NetworkToHost(const TIdIPv6Address& address) = 0;

  virtual int GetSocketOption(TIdStackSocketHandle socket, int level, int optionName) = 0;
  virtual void SetSocketOption(TIdStackSocketHandle socket, int level, int optionName,
                               int value) = 0;

  // Receives into the whole buffer; the count taken, 0 when the peer closed its side in order.
  virtual int Receive(TIdStackSocketHandle socket, TIdByteArray& buffer) = 0;
  // Sends size bytes (-1: all) from offset, cut to what the buffer holds; 0 without any call
  // when that is nothing. The count the system took, which may be less than asked. A peer that
  // has gone raises (EPIPE or ECONNRESET); the process gets no signal.
  virtual int Send(TIdStackSocketHandle socket, const TIdByteArray& buffer, int offset = 0,
                   int size = -1) = 0;

  virtual bool SupportsIPv6() = 0;
  // Appends the machine's IPv4 addresses in the resolver's order.
  virtual void AddLocalAddressesToList(std::vector<IdString>& addresses) = 0;

  // result, unless it is Id_SOCKET_ERROR: then raises the last socket error.
  int CheckForSocketError(int result);
  // As above, but a last error that is in ignore is returned (instead of -1) without raising.
  int CheckForSocketError(int result, std::initializer_list<int> ignore);
  [[noreturn]] void RaiseLastSocketError();

  // IPv4: "LOCALHOST" in any case gives 127.0.0.1 and an address text is returned as it is;
  // IPv6: the address in full form. Anything else is looked up.
  IdString ResolveHost(const IdString& host, TIdIPVersion ipVersion = Id_IPv4);
  // Four decimal numbers 0-255 separated by "." and nothing more.
  static bool IsIP(const IdString& text);

  // The machine's IPv4 addresses, refilled on every call into the stack's own list (so meant
  // for one thread at a time).
  const std::vector<IdString>& LocalAddresses();
  // The first of the machine's IPv4 addresses, or empty text.
  IdString LocalAddress();

 protected:
  TIdStack() = default;

 private:
  std::unique_ptr<std::vector<IdString>> FLocalAddresses;
};

// A class reference for the stack: makes a new stack object. May be unset (nullptr).
using TIdStackClass = std::unique_ptr<TIdStack> (*)();

// The class IncUsage instantiates; the operating system's stack unless changed. Set it only
// while no stack exists (module start-up or tests); IncUsage reads it under GSocketStackLock.
extern TIdStackClass GSocketStackClass;

// The process's stack, or nullptr while nobody uses it. Calls without the lock are safe for a
// caller that holds a usage itself or runs for a component that does (a server keeps its usage
// while its threads run): the stack cannot be freed while any usage is held.
TIdStack* GSocketStack() noexcept;

// The number of live users of the stack, read under GSocketStackLock.
int GSocketStackUsers();

// Guards the creation and release of the stack and the user count. Created on first use and
// never freed, so that threads still running at process end can take it.
TIdCriticalSection& GSocketStackLock();

// ---------------------------------------------------------------------------------------------
// Socket lists

// A small locked set of socket handles (at most 64) that can be waited on. Every operation holds
// the list's lock; a wait copies the set under the lock and waits on the copy without it, so
// that other threads may change the list meanwhile. Raising needs the process stack, so a list
// is used only while a usage of the stack is held.
class TIdSocketList {
 public:
  virtual ~TIdSocketList() = default;
  TIdSocketList(const TIdSocketList&) = delete;
  TIdSocketList& operator=(const TIdSocketList&) = delete;

  // A new empty list of class GSocketListClass.
  static std::unique_ptr<TIdSocketList> CreateSocketList();

  // Appends; a 65th handle raises EIdStackSetSizeExceeded.
  virtual void Add(TIdStackSocketHandle handle) = 0;
  // A new list of the same class holding the same handles.
  virtual std::unique_ptr<TIdSocketList> Clone() = 0;
  virtual int Count() = 0;
  // Removes the first equal handle (the last takes its place); an absent one is ignored.
  virtual void Remove(TIdStackSocketHandle handle) = 0;
  virtual void Clear() = 0;
  virtual bool ContainsSocket(TIdStackSocketHandle handle) = 0;
  // The handle at index; outside 0 .. Count - 1 raises EIdStackSetSizeExceeded.
  virtual TIdStackSocketHandle Items(int index) = 0;

  // Waits on copies of the given lists (a null list takes no part) for readability,
  // writability and urgent data, writes each copy's ready handles back into its list, and is
  // true when any handle was ready. Time-outs as for SelectRead.
  static bool Select(TIdSocketList* readList, TIdSocketList* writeList, TIdSocketList* exceptList,
                     int timeout = IdTimeoutForever);
  // Waits until a handle is readable (for a listening socket: a connection is waiting) or the
  // time-out ends (milliseconds; IdTimeoutForever waits without limit). A failed wait raises the
  // last socket error. The list itself is not changed. Waiting forever on an empty list returns
  // false at once, as nothing could ever end that wait.
  virtual bool SelectRead(int timeout = IdTimeoutForever) = 0;
  // As SelectRead; when something is readable, replaces the content of socketList (made with
  // CreateSocketList when null) with the readable handles.
  virtual bool SelectReadList(std::unique_ptr<TIdSocketList>& socketList,
                              int timeout = IdTimeoutForever) = 0;

  void Lock() { FLock.Acquire(); }
  void Unlock() { FLock.Release(); }

 protected:
  TIdSocketList() = default;

  TIdCriticalSection FLock;
};

using TIdSocketListClass = std::unique_ptr<TIdSocketList> (*)();

// The class CreateSocketList instantiates: the operating system's socket list.
extern TIdSocketListClass GSocketListClass;

}  // namespace quolen
