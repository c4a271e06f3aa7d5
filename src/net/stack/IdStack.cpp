/*
 * Keeps the process's one socket stack alive for as long as somebody uses it, and builds the
 * system-independent helpers on top of its virtual socket calls. IncUsage has to come before any
 * call through GSocketStack, which gives null until then; count and pointer change together under
 * GSocketStackLock. Failed calls go through CheckForSocketError, which reads the last error and
 * hands it to the virtual RaiseSocketError. ResolveHost answers address texts itself and leaves
 * only real names to LookupHostAddress.
 */
#include "net/stack/IdStack.h"

#include <atomic>
#include <cerrno>

#include "errors/IdException.h"
#include "errors/IdResourceStrings.h"
#include "net/stack/IdStackLinux.h"
#include "protocols/IdGlobal.h"

namespace quolen {

namespace {

// Atomic so that readers outside the lock see a fully made stack; written only under the lock.
std::atomic<TIdStack*> GStack{nullptr};
int GUsers = 0;  // guarded by GSocketStackLock

}  // namespace

// Plain function addresses are set before any constructor of a static object runs, so IncUsage
// works even at start-up.
TIdStackClass GSocketStackClass = &TIdStackLinux::CreateStack;
TIdSocketListClass GSocketListClass = &TIdSocketListLinux::CreateList;

TIdCriticalSection& GSocketStackLock() {
  static TIdCriticalSection* lock = new TIdCriticalSection;
  return *lock;
}

// A time-out or a refused connection does not count as a drop.
bool IsConnectionDropped(int error) noexcept {
  return error == ECONNRESET || error == ECONNABORTED || error == ESHUTDOWN || error == EPIPE;
}

// The acquire pairs with the release in IncUsage: whoever sees the pointer also sees what the
// constructor wrote.
TIdStack* GSocketStack() noexcept { return GStack.load(std::memory_order_acquire); }

int GSocketStackUsers() {
  TIdLock guard(GSocketStackLock());
  return GUsers;
}

void TIdStack::IncUsage() {
  TIdLock guard(GSocketStackLock());
  if (GUsers == 0) {
    if (GStack.load(std::memory_order_relaxed) != nullptr)
      EIdException::Toss(RSStackAlreadyCreated);
    if (GSocketStackClass == nullptr) EIdException::Toss(RSStackClassUndefined);
    GStack.store(GSocketStackClass().release(), std::memory_order_release);
  }
  // Counted only once the stack exists; if creation throws, the count stays 0 and the next call
  // tries again.
  ++GUsers;
}

void TIdStack::DecUsage() {
  TIdLock guard(GSocketStackLock());
  if (GUsers > 0) {
    --GUsers;
    if (GUsers == 0) {
      // The pointer is withdrawn before the object is destroyed, and the lock outlives both steps,
      // so a concurrent IncUsage waits until the old stack is gone.
      std::unique_ptr<TIdStack> stack(GStack.exchange(nullptr, std::memory_order_acq_rel));
    }
  }
}

TIdStackSocketHandle TIdStack::Accept(TIdStackSocketHandle socket, IdString& peerIP,
                                      std::uint16_t& peerPort) {
  TIdIPVersion ignored = Id_IPv4;
  return Accept(socket, peerIP, peerPort, ignored);
}

void TIdStack::GetPeerName(TIdStackSocketHandle socket, IdString& ip, std::uint16_t& port) {
  TIdIPVersion ignored = Id_IPv4;
  GetPeerName(socket, ip, port, ignored);
}

void TIdStack::GetSocketName(TIdStackSocketHandle socket, IdString& ip, std::uint16_t& port) {
  TIdIPVersion ignored = Id_IPv4;
  GetSocketName(socket, ip, port, ignored);
}

int TIdStack::CheckForSocketError(int result) {
  if (result == Id_SOCKET_ERROR) RaiseLastSocketError();
  return result;
}

int TIdStack::CheckForSocketError(int result, std::initializer_list<int> ignore) {
  if (result != Id_SOCKET_ERROR) return result;
  // Read once, before anything else can change it.
  const int error = WSGetLastError();
  for (int ignored : ignore)
    if (ignored == error) return error;
  RaiseSocketError(error);
  // Not reached: RaiseSocketError always raises, but the compiler cannot see that through a
  // virtual call.
  throw EIdSocketError(error, WSTranslateSocketErrorMsg(error));
}

void TIdStack::RaiseLastSocketError() {
  const int error = WSGetLastError();
  RaiseSocketError(error);
  throw EIdSocketError(error, WSTranslateSocketErrorMsg(error));  // not reached, as above
}

IdString TIdStack::ResolveHost(const IdString& host, TIdIPVersion ipVersion) {
  if (ipVersion == Id_IPv4) {
    // Only the comparison uses this copy; a name that is looked up keeps its own case.
    IdString upper = host;
    for (char16_t& c : upper)
      if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    if (upper == u"LOCALHOST") return u"127.0.0.1";
    if (IsIP(host)) return host;
    return LookupHostAddress(host, ipVersion);
  }
  if (ipVersion == Id_IPv6) {
    IdString normal = NormalIPv6Text(host);
    return normal.empty() ? LookupHostAddress(host, ipVersion) : normal;
  }
  EIdIPVersionUnsupported::Toss(RSInvalidIPVersion);
}

bool TIdStack::IsIP(const IdString& text) {
  IdString rest = text;
  for (int i = 0; i < 4; ++i) {
    const std::int32_t value = ParseIntDef(CutToken(rest, u"."), -1);
    if (value < 0 || value > 255) return false;
  }
  return rest.empty();
}

const std::vector<IdString>& TIdStack::LocalAddresses() {
  if (!FLocalAddresses) FLocalAddresses = std::make_unique<std::vector<IdString>>();
  FLocalAddresses->clear();
  AddLocalAddressesToList(*FLocalAddresses);
  return *FLocalAddresses;
}

IdString TIdStack::LocalAddress() {
  // A list of its own, so a reference obtained from LocalAddresses stays undisturbed.
  std::vector<IdString> addresses;
  AddLocalAddressesToList(addresses);
  return addresses.empty() ? IdString() : addresses.front();
}

std::unique_ptr<TIdSocketList> TIdSocketList::CreateSocketList() { return GSocketListClass(); }

}  // namespace quolen
