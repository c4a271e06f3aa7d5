// What every BSD-style socket layer shares: the socket operations expressed through a handful
// of raw calls, the error translation keyed by errno constants, and the address conversions.
// The operating-system layer below supplies the raw calls.
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "net/stack/IdStack.h"

namespace quolen {

class TIdStackBSDBase : public TIdStack {
 public:
  using TIdStack::Accept;
  using TIdStack::GetPeerName;
  using TIdStack::GetSocketName;

  // --- Raw calls: each returns the system's result (Id_SOCKET_ERROR on failure, the error in
  // WSGetLastError) and never raises.
  virtual int WSCloseHandle(TIdStackSocketHandle socket) = 0;
  virtual int WSReceiveData(TIdStackSocketHandle socket, void* buffer, std::size_t length,
                            int flags) = 0;
  // Never raises a signal for a peer that has gone.
  virtual int WSSendData(TIdStackSocketHandle socket, const void* buffer, std::size_t length,
                         int flags) = 0;
  // how: SHUT_RD, SHUT_WR or SHUT_RDWR.
  virtual int WSShutdownSide(TIdStackSocketHandle socket, int how) = 0;
  // A socket of the given family (AF_INET or AF_INET6), or Id_INVALID_SOCKET.
  virtual TIdStackSocketHandle WSSocket(int family, int socketType, int protocol,
                                        bool overlapped) = 0;
  virtual int WSGetSockOpt(TIdStackSocketHandle socket, int level, int optionName, void* value,
                           socklen_t* length) = 0;
  // Switches the socket between blocking and non-blocking calls; raises on failure.
  virtual void SetBlocking(TIdStackSocketHandle socket, bool blocking) = 0;
  // Whether an error number means that the call found nothing to do and would have waited.
  virtual bool WouldBlock(int error);

  // True when a stream socket of the version's family can be made.
  virtual bool CheckIPVersionSupport(TIdIPVersion ipVersion);

  // The option from a value buffer of the given length; raises on failure.
  virtual void SetSocketOption(TIdStackSocketHandle socket, int level, int optionName,
                               const void* value, socklen_t length) = 0;
  void SetSocketOption(TIdStackSocketHandle socket, int level, int optionName, int value) override;
  int GetSocketOption(TIdStackSocketHandle socket, int level, int optionName) override;

  TIdStackSocketHandle NewSocketHandle(int socketType, int protocol, TIdIPVersion ipVersion,
                                       bool overlapped) override;
  int Receive(TIdStackSocketHandle socket, TIdByteArray& buffer) override;
  // As Receive, but never waits: Id_SOCKET_ERROR, with a last error for which WouldBlock holds,
  // when nothing is waiting to be read. Every other failure raises as Receive's does.
  int ReceiveNoWait(TIdStackSocketHandle socket, TIdByteArray& buffer);
  int ReceiveNoWait(TIdStackSocketHandle socket, void* data, std::size_t length);
  int Send(TIdStackSocketHandle socket, const TIdByteArray& buffer, int offset, int size) override;
  void Disconnect(TIdStackSocketHandle socket) override;

  IdString WSTranslateSocketErrorMsg(int error) override;
  [[noreturn]] void RaiseSocketError(int error) override;

  std::uint16_t HostToNetwork(std::uint16_t value) override;
  std::uint32_t HostToNetwork(std::uint32_t value) override;
  std::uint64_t HostToNetwork(std::uint64_t value) override;
  TIdIPv6Address HostToNetwork(const TIdIPv6Address& address) override;
  std::uint16_t NetworkToHost(std::uint16_t value) override;
  std::uint32_t NetworkToHost(std::uint32_t value) override;
  std::uint64_t NetworkToHost(std::uint64_t value) override;
  TIdIPv6Address NetworkToHost(const TIdIPv6Address& address) override;

  // The address family of a version; another version raises EIdIPVersionUnsupported.
  static int IPVersionFamily(TIdIPVersion ipVersion);
  // Fills a socket address of the version's family from an address text (empty: the
  // any-address) and a port; returns its length.
  socklen_t MakeSocketAddress(const IdString& ip, TIdIPVersion ipVersion, std::uint16_t port,
                              sockaddr_storage& address);
  // Reads text, port and version from a socket address; another family raises
  // EIdIPVersionUnsupported.
  void ReadSocketAddress(const sockaddr_storage& address, IdString& ip, std::uint16_t& port,
                         TIdIPVersion& ipVersion);

 protected:
  TIdStackBSDBase() = default;
};

// The process stack as a BSD stack, or nullptr when there is none or it is of another kind.
TIdStackBSDBase* GBSDStack() noexcept;

}  // namespace quolen
