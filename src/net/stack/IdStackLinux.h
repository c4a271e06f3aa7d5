// The operating system's socket stack on Linux (the default GSocketStackClass) and its socket
// list (the default GSocketListClass).
#pragma once

#include <array>
#include <memory>

#include "net/stack/IdStackBSDBase.h"

namespace quolen {

// Linux needs no start-up of a socket library, so creating the stack cannot fail. Every socket
// is made close-on-exec; every IPv6 socket carries IPv6 only, so that an IPv4 and an IPv6 socket
// can be bound to the same port.
//
// Resolver failures are raised as socket errors with these numbers: no such name (EAI_NONAME,
// EAI_NODATA, EAI_ADDRFAMILY) and a lasting failure (EAI_FAIL) give EHOSTUNREACH; a passing one
// (EAI_AGAIN) EAGAIN; EAI_FAMILY gives EAFNOSUPPORT, EAI_SOCKTYPE ESOCKTNOSUPPORT, EAI_MEMORY
// ENOBUFS, EAI_OVERFLOW EFAULT, EAI_SYSTEM the errno it left; anything else EINVAL.
class TIdStackLinux : public TIdStackBSDBase {
 public:
  TIdStackLinux() = default;
  // The class reference stored in GSocketStackClass.
  static std::unique_ptr<TIdStack> CreateStack();

  using TIdStackBSDBase::Accept;
  using TIdStackBSDBase::GetPeerName;
  using TIdStackBSDBase::GetSocketName;
  using TIdStackBSDBase::SetSocketOption;

  int WSCloseHandle(TIdStackSocketHandle socket) override;
  int WSReceiveData(TIdStackSocketHandle socket, void* buffer, std::size_t length,
                    int flags) override;
  int WSSendData(TIdStackSocketHandle socket, const void* buffer, std::size_t length,
                 int flags) override;
  int WSShutdownSide(TIdStackSocketHandle socket, int how) override;
  TIdStackSocketHandle WSSocket(int family, int socketType, int protocol, bool overlapped) override;
  int WSGetSockOpt(TIdStackSocketHandle socket, int level, int optionName, void* value,
                   socklen_t* length) override;
  void SetSocketOption(TIdStackSocketHandle socket, int level, int optionName, const void* value,
                       socklen_t length) override;
  void SetBlocking(TIdStackSocketHandle socket, bool blocking) override;

  IdString LookupHostAddress(const IdString& hostName, TIdIPVersion ipVersion) override;
  IdString HostName() override;
  TIdStackSocketHandle Accept(TIdStackSocketHandle socket, IdString& peerIP,
                              std::uint16_t& peerPort, TIdIPVersion& peerIPVersion) override;
  void Bind(TIdStackSocketHandle socket, const IdString& ip, TIdIPVersion ipVersion,
            std::uint16_t port) override;
  void GetPeerName(TIdStackSocketHandle socket, IdString& ip, std::uint16_t& port,
                   TIdIPVersion& ipVersion) override;
  void GetSocketName(TIdStackSocketHandle socket, IdString& ip, std::uint16_t& port,
                     TIdIPVersion& ipVersion) override;
  void Listen(TIdStackSocketHandle socket, int backlog) override;
  int WSGetLastError() override;
  void WSSetLastError(int error) override;
  bool SupportsIPv6() override;
  void AddLocalAddressesToList(std::vector<IdString>& addresses) override;

  // The socket error number for a resolver (getaddrinfo, getnameinfo) result code.
  static int ResolverErrorToSocketError(int code);
};

// The socket list on Linux: a count and room for 64 handles, waited on with poll (select would
// write past its set for descriptors of 1024 and above, which a busy server reaches).
class TIdSocketListLinux : public TIdSocketList {
 public:
  static constexpr int MaxHandles = 64;

  TIdSocketListLinux() = default;
  // The class reference stored in GSocketListClass.
  static std::unique_ptr<TIdSocketList> CreateList();

  void Add(TIdStackSocketHandle handle) override;
  std::unique_ptr<TIdSocketList> Clone() override;
  int Count() override;
  void Remove(TIdStackSocketHandle handle) override;
  void Clear() override;
  bool ContainsSocket(TIdStackSocketHandle handle) override;
  TIdStackSocketHandle Items(int index) override;
  bool SelectRead(int timeout) override;
  bool SelectReadList(std::unique_ptr<TIdSocketList>& socketList, int timeout) override;

 private:
  // Waits on a copy of the set; stores the readable handles into ready when given.
  bool WaitReadable(TIdSocketListLinux* ready, int timeout);

  int FCount = 0;
  std::array<TIdStackSocketHandle, MaxHandles> FHandles{};
};

}  // namespace quolen
