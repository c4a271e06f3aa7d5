/*
 * Expresses the socket operations through raw calls that a derived class supplies as virtual
 * methods. A raw result of -1 becomes an exception through CheckForSocketError and
 * RaiseSocketError, which adds the text for the error number; ReceiveNoWait and
 * CheckIPVersionSupport inspect the result themselves, because for them some failures are an
 * answer. Addresses cross the system boundary in two places: MakeSocketAddress turns text and port
 * into a socket address in network byte order, and ReadSocketAddress turns one back. No state is
 * kept here, so the last error has to be read before another call replaces it.
 */
#include "net/stack/IdStackBSDBase.h"

#include <arpa/inet.h>
#include <endian.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "errors/IdException.h"
#include "errors/IdResourceStrings.h"
#include "protocols/IdGlobal.h"

namespace quolen {

namespace {

const char16_t* SocketErrorText(int error) {
  switch (error) {
    case EINTR:
      return RSStackEINTR;
    case EBADF:
      return RSStackEBADF;
    case EACCES:
      return RSStackEACCES;
    case EFAULT:
      return RSStackEFAULT;
    case EINVAL:
      return RSStackEINVAL;
    case EMFILE:
      return RSStackEMFILE;
    // On Linux EAGAIN is the same number, so this case serves both; a second label for it would
    // not compile.
    case EWOULDBLOCK:
      return RSStackEWOULDBLOCK;
    case EINPROGRESS:
      return RSStackEINPROGRESS;
    case EALREADY:
      return RSStackEALREADY;
    case ENOTSOCK:
      return RSStackENOTSOCK;
    case EDESTADDRREQ:
      return RSStackEDESTADDRREQ;
    case EMSGSIZE:
      return RSStackEMSGSIZE;
    case EPROTOTYPE:
      return RSStackEPROTOTYPE;
    case ENOPROTOOPT:
      return RSStackENOPROTOOPT;
    case EPROTONOSUPPORT:
      return RSStackEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT:
      return RSStackESOCKTNOSUPPORT;
    case EOPNOTSUPP:
      return RSStackEOPNOTSUPP;
    case EPFNOSUPPORT:
      return RSStackEPFNOSUPPORT;
    case EAFNOSUPPORT:
      return RSStackEAFNOSUPPORT;
    case EADDRINUSE:
      return RSStackEADDRINUSE;
    case EADDRNOTAVAIL:
      return RSStackEADDRNOTAVAIL;
    case ENETDOWN:
      return RSStackENETDOWN;
    case ENETUNREACH:
      return RSStackENETUNREACH;
    case ENETRESET:
      return RSStackENETRESET;
    case ECONNABORTED:
      return RSStackECONNABORTED;
    case ECONNRESET:
      return RSStackECONNRESET;
    case ENOBUFS:
      return RSStackENOBUFS;
    case EISCONN:
      return RSStackEISCONN;
    case ENOTCONN:
      return RSStackENOTCONN;
    // A send after the peer has gone is the same condition as a send after shutdown.
    case ESHUTDOWN:
    case EPIPE:
      return RSStackESHUTDOWN;
    case ETOOMANYREFS:
      return RSStackETOOMANYREFS;
    case ETIMEDOUT:
      return RSStackETIMEDOUT;
    case ECONNREFUSED:
      return RSStackECONNREFUSED;
    case ELOOP:
      return RSStackELOOP;
    case ENAMETOOLONG:
      return RSStackENAMETOOLONG;
    case EHOSTDOWN:
      return RSStackEHOSTDOWN;
    case EHOSTUNREACH:
      return RSStackEHOSTUNREACH;
    case ENOTEMPTY:
      return RSStackENOTEMPTY;
    default:
      // An unlisted number gets an empty text, not null, so the message can still be formatted and
      // shows the number.
      return u"";
  }
}

IdString IPv4Text(const in_addr& address) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&address.s_addr);
  IdString text;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) text += u'.';
    text += IntToText(bytes[i]);
  }
  return text;
}

IdString IPv6Text(const in6_addr& address) {
  IdString text;
  for (int i = 0; i < 8; ++i) {
    if (i > 0) text += u':';
    // The high byte comes first in the address: 0x20 and 0x01 combine to 0x2001 whatever the byte
    // order of the machine.
    const std::uint16_t group =
        static_cast<std::uint16_t>(address.s6_addr[2 * i] << 8 | address.s6_addr[2 * i + 1]);
    text += IntToHexText(group);
  }
  return text;
}

// Four pieces cut off at "."; each must read as an integer (EConvertError otherwise) and keeps
// its low 8 bits. Whatever follows the fourth piece is ignored.
in_addr ParseIPv4(const IdString& ip) {
  IdString rest = ip;
  in_addr address{};
  // Filling the bytes in text order produces network order directly, so no htonl follows.
  auto* bytes = reinterpret_cast<std::uint8_t*>(&address.s_addr);
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(ParseInt(CutToken(rest, u".")));
  return address;
}

}  // namespace

// dynamic_cast passes null through, so one null test by the caller covers both cases.
TIdStackBSDBase* GBSDStack() noexcept { return dynamic_cast<TIdStackBSDBase*>(GSocketStack()); }

bool TIdStackBSDBase::CheckIPVersionSupport(TIdIPVersion ipVersion) {
  // Calls WSSocket and not NewSocketHandle, which would raise where the answer here is simply
  // false. Running out of descriptors therefore also reads as unsupported, while an unknown
  // version still raises in IPVersionFamily.
  const TIdStackSocketHandle socket =
      WSSocket(IPVersionFamily(ipVersion), Id_SOCK_STREAM, 0, false);
  if (socket == Id_INVALID_SOCKET) return false;
  WSCloseHandle(socket);
  return true;
}

void TIdStackBSDBase::SetSocketOption(TIdStackSocketHandle socket, int level, int optionName,
                                      int value) {
  SetSocketOption(socket, level, optionName, &value, sizeof value);
}

int TIdStackBSDBase::GetSocketOption(TIdStackSocketHandle socket, int level, int optionName) {
  // If the system writes fewer bytes than an int has, the zero start keeps the remaining ones
  // defined.
  int value = 0;
  socklen_t length = sizeof value;
  CheckForSocketError(WSGetSockOpt(socket, level, optionName, &value, &length));
  return value;
}

TIdStackSocketHandle TIdStackBSDBase::NewSocketHandle(int socketType, int protocol,
                                                      TIdIPVersion ipVersion, bool overlapped) {
  // Id_INVALID_SOCKET and Id_SOCKET_ERROR are both -1, which is why the general check also fits a
  // handle.
  return CheckForSocketError(
      WSSocket(IPVersionFamily(ipVersion), socketType, protocol, overlapped));
}

int TIdStackBSDBase::Receive(TIdStackSocketHandle socket, TIdByteArray& buffer) {
  // The buffer is not shrunk: only the first bytes, as many as the result says, are new. On a
  // stream socket an empty buffer gives 0 as well, just like an orderly close.
  return CheckForSocketError(WSReceiveData(socket, buffer.data(), buffer.size(), 0));
}

int TIdStackBSDBase::ReceiveNoWait(TIdStackSocketHandle socket, TIdByteArray& buffer) {
  return ReceiveNoWait(socket, buffer.data(), buffer.size());
}

int TIdStackBSDBase::ReceiveNoWait(TIdStackSocketHandle socket, void* data, std::size_t length) {
  // MSG_DONTWAIT applies to this one call; the socket's own blocking mode stays as it is.
  const int result = WSReceiveData(socket, data, length, MSG_DONTWAIT);
  if (result == Id_SOCKET_ERROR) {
    const int error = WSGetLastError();
    if (!WouldBlock(error)) RaiseSocketError(error);
  }
  return result;
}

// POSIX allows the two numbers to differ, so both are tested.
bool TIdStackBSDBase::WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

int TIdStackBSDBase::Send(TIdStackSocketHandle socket, const TIdByteArray& buffer, int offset,
                          int size) {
  // With a 10-byte buffer, offset 4 and size -1 leave 6 bytes to send.
  const int length = ClampedLength(buffer, size, offset);
  if (length == 0) return 0;
  // The system may take fewer bytes; the caller sends the rest from offset plus the result.
  return CheckForSocketError(
      WSSendData(socket, buffer.data() + offset, static_cast<std::size_t>(length), 0));
}

void TIdStackBSDBase::Disconnect(TIdStackSocketHandle socket) {
  // The result is ignored on purpose: shutdown fails with ENOTCONN on a socket that was never
  // connected, and the handle must be closed all the same.
  WSShutdownSide(socket, SHUT_WR);
  WSCloseHandle(socket);
}

IdString TIdStackBSDBase::WSTranslateSocketErrorMsg(int error) {
  return FormatInvariant(RSStackError, error, SocketErrorText(error));
}

void TIdStackBSDBase::RaiseSocketError(int error) {
  if (error == ENOTSOCK) throw EIdNotASocket(error, WSTranslateSocketErrorMsg(error));
  throw EIdSocketError(error, WSTranslateSocketErrorMsg(error));
}

std::uint16_t TIdStackBSDBase::HostToNetwork(std::uint16_t value) { return htons(value); }
std::uint32_t TIdStackBSDBase::HostToNetwork(std::uint32_t value) { return htonl(value); }
// Each 32-bit half converted and the halves swapped: the whole value in big-endian order.
std::uint64_t TIdStackBSDBase::HostToNetwork(std::uint64_t value) { return htobe64(value); }
TIdIPv6Address TIdStackBSDBase::HostToNetwork(const TIdIPv6Address& address) {
  TIdIPv6Address result;
  // Bytes are swapped within each group while the groups keep their places, since the address is
  // stored first group first. On a little-endian machine 0x2001 becomes 0x0120.
  for (std::size_t i = 0; i < result.size(); ++i) result[i] = htons(address[i]);
  return result;
}

std::uint16_t TIdStackBSDBase::NetworkToHost(std::uint16_t value) { return ntohs(value); }
std::uint32_t TIdStackBSDBase::NetworkToHost(std::uint32_t value) { return ntohl(value); }
std::uint64_t TIdStackBSDBase::NetworkToHost(std::uint64_t value) { return be64toh(value); }
TIdIPv6Address TIdStackBSDBase::NetworkToHost(const TIdIPv6Address& address) {
  TIdIPv6Address result;
  for (std::size_t i = 0; i < result.size(); ++i) result[i] = ntohs(address[i]);
  return result;
}

int TIdStackBSDBase::IPVersionFamily(TIdIPVersion ipVersion) {
  switch (ipVersion) {
    case Id_IPv4:
      return AF_INET;
    case Id_IPv6:
      return AF_INET6;
  }
  // Reached for any value other than the two above.
  EIdIPVersionUnsupported::Toss(RSInvalidIPVersion);
}

socklen_t TIdStackBSDBase::MakeSocketAddress(const IdString& ip, TIdIPVersion ipVersion,
                                             std::uint16_t port, sockaddr_storage& address) {
  // Zero bytes are the any-address in both families, so an empty ip needs no further work; the
  // IPv6 flow and scope fields are cleared by this too.
  std::memset(&address, 0, sizeof address);
  if (ipVersion == Id_IPv4) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    v4.sin_family = AF_INET;
    if (!ip.empty()) v4.sin_addr = ParseIPv4(ip);
    // Port 8080 is 0x1F90 and has to lie in memory as 1F 90.
    v4.sin_port = HostToNetwork(port);
    return sizeof(sockaddr_in);
  }
  if (ipVersion == Id_IPv6) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
    v6.sin6_family = AF_INET6;
    if (!ip.empty()) {
      TIdIPv6Address words;
      // The words are in host order after parsing, so they are converted before the 16 bytes are
      // copied as they stand.
      ParseIPv6Words(ip, words);
      words = HostToNetwork(words);
      std::memcpy(&v6.sin6_addr, words.data(), sizeof v6.sin6_addr);
    }
    v6.sin6_port = HostToNetwork(port);
    // The length belongs to the structure that was filled, not to the larger storage around it.
    return sizeof(sockaddr_in6);
  }
  EIdIPVersionUnsupported::Toss(RSInvalidIPVersion);
}

void TIdStackBSDBase::ReadSocketAddress(const sockaddr_storage& address, IdString& ip,
                                        std::uint16_t& port, TIdIPVersion& ipVersion) {
  // The family field decides which structure the storage holds. For another family the call raises
  // before any output is written.
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    ip = IPv4Text(v4.sin_addr);
    port = NetworkToHost(v4.sin_port);
    ipVersion = Id_IPv4;
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    ip = IPv6Text(v6.sin6_addr);
    port = NetworkToHost(v6.sin6_port);
    ipVersion = Id_IPv6;
  } else {
    EIdIPVersionUnsupported::Toss(RSInvalidIPVersion);
  }
}

}  // namespace quolen
