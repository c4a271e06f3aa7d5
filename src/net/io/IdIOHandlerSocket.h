// The I/O handler bound to one socket, held as a stand-alone TIdSocketHandle in Binding.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "net/io/IdIOHandler.h"
#include "net/stack/IdSocketHandle.h"

namespace quolen {

// Accepting (the server's road): a handler made without owner is Open()ed, which gives it a
// fresh binding without a socket; Binding()->Accept(listening handle) takes the connection; then
// AfterAccept(). Connecting out (client side) is not part of this server: Open with a Host and a
// Port raises EIdNotConnected.
class TIdIOHandlerSocket : public TIdIOHandler {
 public:
  explicit TIdIOHandlerSocket(const TIdCreation& creation) : TIdIOHandler(creation) {}
  // Frees the binding (closing its socket).
  ~TIdIOHandlerSocket() override;

  static TIdIOHandlerClass ClassType();

  TIdSocketHandle* Binding() const { return FBinding.get(); }
  // A binding exists and holds a socket.
  bool BindingAllocated() const;

  const IdString& BoundIP() const { return FBoundIP; }
  void SetBoundIP(const IdString& value) { FBoundIP = value; }
  std::uint16_t BoundPort() const { return FBoundPort; }
  void SetBoundPort(std::uint16_t value) { FBoundPort = value; }
  std::uint16_t BoundPortMax() const { return FBoundPortMax; }
  void SetBoundPortMax(std::uint16_t value) { FBoundPortMax = value; }
  std::uint16_t BoundPortMin() const { return FBoundPortMin; }
  void SetBoundPortMin(std::uint16_t value) { FBoundPortMin = value; }
  std::uint16_t DefaultPort() const { return FDefaultPort; }
  void SetDefaultPort(std::uint16_t value) { FDefaultPort = value; }
  TIdIPVersion IPVersion() const { return FIPVersion; }
  void SetIPVersion(TIdIPVersion value) { FIPVersion = value; }
  TIdReuseSocket ReuseSocket() const { return FReuseSocket; }
  void SetReuseSocket(TIdReuseSocket value) { FReuseSocket = value; }
  // The binding's own flag when there is a binding; setting it also sets the binding's.
  bool UseNagle() const;
  void SetUseNagle(bool value);

  // Host, and ":" Port unless Port is 0 or DefaultPort.
  IdString Destination() const override;
  // Splits at the last ":" into Host and Port (DefaultPort when the rest is not a number); a
  // text without ":" changes nothing.
  void SetDestination(const IdString& value) override;

  // How long (milliseconds) a close on the connection's own thread may wait for the peer to
  // close too, reading and dropping its input; 0 drops only what has arrived and closes at once.
  int GracefulCloseTimeout() const { return FGracefulCloseTimeout; }
  void SetGracefulCloseTimeout(int value) { FGracefulCloseTimeout = value; }
  // Set by a protocol that has read everything its peer announced and is about to close: the
  // next close on the connection's own thread then drops the input that has already arrived but
  // does not wait for the peer's end; that close and Open clear it. Atomic: a close from
  // another thread (a server's shutdown) may meet it being set.
  void SetInputComplete(bool value) { FInputComplete.store(value, std::memory_order_relaxed); }
  // Set by a protocol that refused a body its peer is still sending: the next close on the
  // connection's own thread reads and drops up to that many bytes while they keep coming (it
  // ends at the peer's end, after GracefulCloseTimeout without a byte, or after IdLingerTime
  // in all), so that a peer that sends everything before it reads receives the reply, not a
  // reset. With a GracefulCloseTimeout of 0 or less the close does not linger either. That
  // close and Open clear it; 0 or less: none. Atomic as FInputComplete.
  void SetLingerBytes(std::int64_t bytes) { FLingerBytes.store(bytes, std::memory_order_relaxed); }

  // The base Open, then a fresh binding without a socket (an existing one is closed and reset).
  void Open() override;
  // Closes the binding's socket, then the base Close. On the thread that received or sent on
  // the socket the close is graceful (the peer gets all that was sent, not a reset, also when
  // it sent more than was read), bounded by GracefulCloseTimeout; from any other thread (a
  // server's shutdown) it is immediate, and it ends a graceful close that is under way.
  void Close() override;
  // A socket and the base answer, or bytes left to read.
  bool Connected() override;
  // A missing file gives 0 and sends nothing. Without write buffering and with
  // enableTransferFile the file goes out through sendfile (its size, or 0 when that fails; never
  // raises); otherwise through the stream path.
  std::int64_t WriteFile(const IdString& file, bool enableTransferFile = false) override;

 protected:
  bool HasSource() const override { return BindingAllocated(); }
  // Tolerates (returns) an error of a dropped connection (IsConnectionDropped); raises any other.
  int FilterReceiveError(int result) override;
  [[noreturn]] void RaiseReceiveError(int error) override;
  // The whole file with sendfile, looping over partial sends.
  std::int64_t TransferFile(const IdString& file);

  std::unique_ptr<TIdSocketHandle> FBinding;
  IdString FBoundIP;
  std::uint16_t FBoundPort = 0;
  std::uint16_t FBoundPortMax = 0;
  std::uint16_t FBoundPortMin = 0;
  std::uint16_t FDefaultPort = 0;
  bool FUseNagle = true;
  TIdReuseSocket FReuseSocket = rsOSDependent;
  TIdIPVersion FIPVersion = Id_IPv4;
  int FGracefulCloseTimeout = IdGracefulCloseTimeout;
  std::atomic<bool> FInputComplete{false};
  std::atomic<std::int64_t> FLingerBytes{0};
};

}  // namespace quolen
