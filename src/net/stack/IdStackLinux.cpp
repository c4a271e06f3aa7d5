/*
 * Maps the socket stack's operations onto Linux system calls and implements socket lists that are
 * waited on with poll. The WS calls and Accept hand a failed system call back as -1 with errno
 * left for WSGetLastError, while the other operations turn it into a raised socket error. Each
 * list wait works on a copy of the handles taken under the list's lock, so the lock is free while
 * the thread sleeps. Those waits meet in Wait, which deals with signals, the time limit and the
 * before-wait hook, and raises its errors through the global stack.
 */
#include "net/stack/IdStackLinux.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>

#include "core/IdThreadSafe.h"
#include "errors/IdException.h"
#include "errors/IdResourceStrings.h"
#include "protocols/IdTicks.h"

namespace quolen {

// Levels and option names reach setsockopt and getsockopt untranslated, so a differing value would
// quietly address another option; this stops the build instead.
static_assert(Id_SOCK_STREAM == SOCK_STREAM && Id_SOL_SOCKET == SOL_SOCKET &&
                  Id_SO_REUSEADDR == SO_REUSEADDR && Id_SO_TYPE == SO_TYPE &&
                  Id_SO_BROADCAST == SO_BROADCAST && Id_IPPROTO_TCP == IPPROTO_TCP &&
                  Id_TCP_NODELAY == TCP_NODELAY,
              "the socket layer's constants must be the system's");

namespace {

// One call moves at most what the int result can report.
std::size_t CallLength(std::size_t length) {
  // A request for 3,000,000,000 bytes becomes one for 2,147,483,647. The caller sees the smaller
  // count and has to ask again for the rest.
  return length > static_cast<std::size_t>(INT_MAX) ? static_cast<std::size_t>(INT_MAX) : length;
}

// Host names and the resolver's texts are ASCII.
IdString AsciiToText(const char* text) {
  IdString result;
  // The step through unsigned char matters where char is signed: byte 0xE9 would otherwise widen
  // to 0xFFE9 instead of 0x00E9.
  for (; *text != '\0'; ++text) result += static_cast<char16_t>(static_cast<unsigned char>(*text));
  return result;
}

// Frees a resolver result on every path.
struct TAddrInfoList {
  addrinfo* List = nullptr;
  ~TAddrInfoList() {
    if (List != nullptr) freeaddrinfo(List);
  }
};

// Looks the name up in the family as a stream address; a failure raises as a socket error.
void Resolve(TIdStackLinux& stack, const IdString& hostName, int family, TAddrInfoList& result) {
  addrinfo hints{};
  hints.ai_family = family;
  // With no socket type given, getaddrinfo returns an entry per type for the same address, and
  // AddLocalAddressesToList would list each address several times.
  hints.ai_socktype = SOCK_STREAM;
  const int code = getaddrinfo(Utf16ToUtf8(hostName).c_str(), nullptr, &hints, &result.List);
  if (code != 0) stack.RaiseSocketError(TIdStackLinux::ResolverErrorToSocketError(code));
}

IdString AddressText(TIdStackLinux& stack, const addrinfo& entry) {
  sockaddr_storage address{};
  // The copy gives ReadSocketAddress a full, aligned sockaddr_storage. An IPv4 entry fills only 16
  // bytes and the rest stay zero; the minimum keeps a longer entry from running past the end.
  std::memcpy(&address, entry.ai_addr, std::min<std::size_t>(entry.ai_addrlen, sizeof address));
  IdString ip;
  std::uint16_t port = 0;
  TIdIPVersion version = Id_IPv4;
  stack.ReadSocketAddress(address, ip, port, version);
  return ip;
}

// Readiness as select reports it: an end of file, a hang-up or an error count as readable.
constexpr short kReadable = POLLIN | POLLRDNORM | POLLRDBAND | POLLHUP | POLLERR;
// POLLHUP is missing here on purpose: a hang-up alone does not make a descriptor writable, but an
// error does, so that the next send can report it.
constexpr short kWritable = POLLOUT | POLLWRNORM | POLLWRBAND | POLLERR;
constexpr short kUrgent = POLLPRI;

// Waits on the descriptors for at most timeout milliseconds (IdTimeoutForever: no limit) and
// gives the number of ready entries. A signal does not end the wait early: it goes on for the
// time that is left. A failed wait, or a descriptor that is not open (which select refuses as a
// whole), raises the socket error.
int Wait(pollfd* fds, nfds_t count, int timeout) {
  // With nothing to watch and no limit the wait could never end, so it gives 0 at once. An empty
  // set with a finite timeout still sleeps for that time.
  if (count == 0 && timeout == IdTimeoutForever) return 0;
  const std::uint32_t start = CurrentTicks();
  int result = 0;
  int left = timeout < 0 ? -1 : timeout;
  bool done = false;
  // A timeout of 0 never blocks, so the hook is not called for it.
  if (timeout != 0 && BeforeWaitHook() != nullptr) {
    // A thread that holds work up (see BeforeWait) may first take a brief look: most often
    // what it waits for comes within it, and the work need not be let go.
    if (TakeBeforeWaitGrace()) {
      const auto begun = std::chrono::steady_clock::now();
      // ppoll refuses a nanosecond part of a full second or more, so IdBeforeWaitGraceUs must stay
      // below 1,000,000.
      const timespec brief{0, static_cast<long>(IdBeforeWaitGraceUs) * 1000};
      result = ppoll(fds, count, &brief, nullptr);
      // Ready descriptors or a real failure settle the wait here. A result of 0 or an interruption
      // only means that the brief look found nothing, and the long wait follows.
      done = result > 0 || (result == -1 && errno != EINTR);
      if (!done) {
        BeforeWait();
        // The rest of the time, to the nanosecond: the whole wait is as long as asked.
        while (timeout > 0) {
          // Measured from before the brief look, so the look and BeforeWait both count: if they
          // took 0.2 ms of a 50 ms timeout, 49.8 ms remain. The floor of zero is needed because
          // ppoll rejects a negative time; past the deadline one last look is still made.
          const auto rest = std::max(std::chrono::steady_clock::duration::zero(),
                                     begun + std::chrono::milliseconds(timeout) -
                                         std::chrono::steady_clock::now());
          const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(rest);
          const timespec wait{
              static_cast<time_t>(seconds.count()),
              static_cast<long>(
                  std::chrono::duration_cast<std::chrono::nanoseconds>(rest - seconds).count())};
          result = ppoll(fds, count, &wait, nullptr);
          // For a finite timeout the loop is left only by the break below, with a final result, so
          // the poll loop further down must be skipped. An unlimited wait never enters here and
          // goes on in that loop.
          done = true;
          if (result != -1 || errno != EINTR) break;
        }
      }
    } else {
      BeforeWait();
    }
  }
  while (!done) {
    result = poll(fds, count, left);
    if (result != -1 || errno != EINTR) break;
    if (timeout >= 0) {
      // With a timeout of 500 and a signal after 120 ms, 380 ms are left; after 500 ms or more it
      // is 0. Without that floor left could turn negative, which poll takes as no limit.
      const std::uint32_t spent = TicksBetween(start, CurrentTicks());
      left = spent >= static_cast<std::uint32_t>(timeout) ? 0 : timeout - static_cast<int>(spent);
    }
  }
  if (result == -1) GSocketStack()->RaiseLastSocketError();
  // poll counts an entry with POLLNVAL as ready, so a closed descriptor always gives a result
  // above 0 and is found here. After a timeout there is nothing to look for.
  for (nfds_t i = 0; i < count && result > 0; ++i)
    if ((fds[i].revents & POLLNVAL) != 0) GSocketStack()->RaiseSocketError(EBADF);
  return result;
}

// The handles of a list, copied under its lock.
std::vector<TIdStackSocketHandle> Snapshot(TIdSocketList& list) {
  std::vector<TIdStackSocketHandle> handles;
  // Held over the whole copy: if another thread removed a handle between Count and Items, the last
  // index would be out of range and Items would raise.
  list.Lock();
  try {
    const int count = list.Count();
    handles.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) handles.push_back(list.Items(i));
  } catch (...) {
    list.Unlock();
    throw;
  }
  list.Unlock();
  return handles;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Stack

std::unique_ptr<TIdStack> TIdStackLinux::CreateStack() { return std::make_unique<TIdStackLinux>(); }

// Not repeated after EINTR, unlike the calls below: Linux has released the descriptor by then, and
// a second close could hit one that another thread has just been given.
int TIdStackLinux::WSCloseHandle(TIdStackSocketHandle socket) { return close(socket); }

// A call that a signal interrupted before it moved anything is made again.
int TIdStackLinux::WSReceiveData(TIdStackSocketHandle socket, void* buffer, std::size_t length,
                                 int flags) {
  ssize_t result;
  do {
    // A result of 0 for a non-empty buffer on a stream socket means that the peer has ended its
    // side; it is passed on, not treated as an error.
    result = recv(socket, buffer, CallLength(length), flags);
  } while (result == -1 && errno == EINTR);
  return static_cast<int>(result);
}

int TIdStackLinux::WSSendData(TIdStackSocketHandle socket, const void* buffer, std::size_t length,
                              int flags) {
  ssize_t result;
  do {
    // Without MSG_NOSIGNAL, sending on a connection the peer has closed raises SIGPIPE, which by
    // default ends the process; with it the call fails with EPIPE.
    result = send(socket, buffer, CallLength(length), flags | MSG_NOSIGNAL);
  } while (result == -1 && errno == EINTR);
  return static_cast<int>(result);
}

int TIdStackLinux::WSShutdownSide(TIdStackSocketHandle socket, int how) {
  return shutdown(socket, how);
}

TIdStackSocketHandle TIdStackLinux::WSSocket(int family, int socketType, int protocol,
                                             bool /*overlapped*/) {
  // The close-on-exec flag is set in the creating call, because a later fcntl would leave a moment
  // in which another thread's fork and exec could inherit the socket.
  const TIdStackSocketHandle result = socket(family, socketType | SOCK_CLOEXEC, protocol);
  if (result != Id_INVALID_SOCKET && family == AF_INET6) {
    // Linux lets IPv6 sockets take IPv4 traffic by default, which would keep an IPv4 socket
    // from binding the same port.
    const int on = 1;
    if (setsockopt(result, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) {
      // close may overwrite errno, so the reason for the failure is kept across it for the caller
      // to read.
      const int error = errno;
      close(result);
      errno = error;
      return Id_INVALID_SOCKET;
    }
  }
  return result;
}

int TIdStackLinux::WSGetSockOpt(TIdStackSocketHandle socket, int level, int optionName, void* value,
                                socklen_t* length) {
  return getsockopt(socket, level, optionName, value, length);
}

void TIdStackLinux::SetSocketOption(TIdStackSocketHandle socket, int level, int optionName,
                                    const void* value, socklen_t length) {
  CheckForSocketError(setsockopt(socket, level, optionName, value, length));
}

void TIdStackLinux::SetBlocking(TIdStackSocketHandle socket, bool blocking) {
  const int flags = CheckForSocketError(fcntl(socket, F_GETFL));
  // Only O_NONBLOCK changes and the other status flags are kept; when it already has the wanted
  // state, the second system call is saved.
  const int wanted = blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
  if (wanted != flags) CheckForSocketError(fcntl(socket, F_SETFL, wanted));
}

IdString TIdStackLinux::LookupHostAddress(const IdString& hostName, TIdIPVersion ipVersion) {
  TAddrInfoList result;
  Resolve(*this, hostName, IPVersionFamily(ipVersion), result);
  // Resolve raises on failure, so there is an entry here. Of several addresses the first in the
  // resolver's order is used.
  return AddressText(*this, *result.List);
}

IdString TIdStackLinux::HostName() {
  char name[250] = {};
  // One byte is held back because gethostname need not terminate a name it has to cut; the zeroed
  // last byte then ends the text.
  CheckForSocketError(gethostname(name, sizeof name - 1));
  return AsciiToText(name);
}

TIdStackSocketHandle TIdStackLinux::Accept(TIdStackSocketHandle socket, IdString& peerIP,
                                           std::uint16_t& peerPort, TIdIPVersion& peerIPVersion) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  TIdStackSocketHandle result;
  do {
    // accept4 overwrites the length with the address's size, so every attempt must start from the
    // full size again.
    length = sizeof address;
    result = accept4(socket, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
  } while (result == Id_INVALID_SOCKET && errno == EINTR);
  if (result == Id_INVALID_SOCKET) return result;
  if (address.ss_family != AF_INET && address.ss_family != AF_INET6) {
    // The caller never receives this handle when the exception leaves, so it has to be closed
    // first or it would leak.
    WSCloseHandle(result);
    EIdIPVersionUnsupported::Toss(RSInvalidIPVersion);
  }
  ReadSocketAddress(address, peerIP, peerPort, peerIPVersion);
  return result;
}

void TIdStackLinux::Bind(TIdStackSocketHandle socket, const IdString& ip, TIdIPVersion ipVersion,
                         std::uint16_t port) {
  sockaddr_storage address;
  const socklen_t length = MakeSocketAddress(ip, ipVersion, port, address);
  // Port 0 lets the system choose a free port, which GetSocketName reports afterwards.
  CheckForSocketError(bind(socket, reinterpret_cast<const sockaddr*>(&address), length));
}

void TIdStackLinux::GetPeerName(TIdStackSocketHandle socket, IdString& ip, std::uint16_t& port,
                                TIdIPVersion& ipVersion) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  CheckForSocketError(getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length));
  ReadSocketAddress(address, ip, port, ipVersion);
}

void TIdStackLinux::GetSocketName(TIdStackSocketHandle socket, IdString& ip, std::uint16_t& port,
                                  TIdIPVersion& ipVersion) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  CheckForSocketError(getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length));
  ReadSocketAddress(address, ip, port, ipVersion);
}

void TIdStackLinux::Listen(TIdStackSocketHandle socket, int backlog) {
  CheckForSocketError(listen(socket, backlog));
}

// errno belongs to the calling thread and may change with the next call, so read it on the same
// thread straight after the failure.
int TIdStackLinux::WSGetLastError() { return errno; }

void TIdStackLinux::WSSetLastError(int error) { errno = error; }

bool TIdStackLinux::SupportsIPv6() { return CheckIPVersionSupport(Id_IPv6); }

void TIdStackLinux::AddLocalAddressesToList(std::vector<IdString>& addresses) {
  TAddrInfoList result;
  // These are the IPv4 addresses the resolver gives for the machine's own name, not a list of its
  // interfaces. They are appended to what the caller's list holds, and a name that does not
  // resolve raises.
  Resolve(*this, HostName(), AF_INET, result);
  for (const addrinfo* entry = result.List; entry != nullptr; entry = entry->ai_next)
    addresses.push_back(AddressText(*this, *entry));
}

int TIdStackLinux::ResolverErrorToSocketError(int code) {
  switch (code) {
    case EAI_NONAME:
    case EAI_NODATA:
    case EAI_ADDRFAMILY:
    case EAI_FAIL:
      return EHOSTUNREACH;
    case EAI_AGAIN:
      return EAGAIN;
    case EAI_FAMILY:
      return EAFNOSUPPORT;
    case EAI_SOCKTYPE:
      return ESOCKTNOSUPPORT;
    case EAI_MEMORY:
      return ENOBUFS;
    case EAI_OVERFLOW:
      return EFAULT;
    case EAI_SYSTEM:
      // Valid only while errno is still what the resolver left, so map the code before making
      // other calls.
      return errno;
    default:
      return EINVAL;
  }
}

// ---------------------------------------------------------------------------------------------
// Socket list

std::unique_ptr<TIdSocketList> TIdSocketListLinux::CreateList() {
  return std::make_unique<TIdSocketListLinux>();
}

void TIdSocketListLinux::Add(TIdStackSocketHandle handle) {
  TIdLock guard(FLock);
  // The 64th handle still fits and the 65th raises. Duplicates are not looked for: a handle added
  // twice takes two places, and Remove takes out one of them.
  if (FCount >= MaxHandles) EIdStackSetSizeExceeded::Toss(RSSetSizeExceeded);
  FHandles[static_cast<std::size_t>(FCount++)] = handle;
}

std::unique_ptr<TIdSocketList> TIdSocketListLinux::Clone() {
  auto copy = std::make_unique<TIdSocketListLinux>();
  // Only the source needs locking, as no other thread can know the copy yet.
  TIdLock guard(FLock);
  copy->FCount = FCount;
  copy->FHandles = FHandles;
  return copy;
}

int TIdSocketListLinux::Count() {
  TIdLock guard(FLock);
  return FCount;
}

void TIdSocketListLinux::Remove(TIdStackSocketHandle handle) {
  TIdLock guard(FLock);
  for (int i = 0; i < FCount; ++i) {
    if (FHandles[static_cast<std::size_t>(i)] == handle) {
      // The last handle fills the gap, so order is not kept: removing 5 from 5, 7, 9 leaves 9, 7.
      // A loop that removes by rising index would miss the moved handle. A handle that is not in
      // the list is ignored.
      FHandles[static_cast<std::size_t>(i)] = FHandles[static_cast<std::size_t>(FCount - 1)];
      --FCount;
      return;
    }
  }
}

void TIdSocketListLinux::Clear() {
  TIdLock guard(FLock);
  // The old handles stay in the array, but no method reads at or beyond FCount.
  FCount = 0;
}

bool TIdSocketListLinux::ContainsSocket(TIdStackSocketHandle handle) {
  TIdLock guard(FLock);
  for (int i = 0; i < FCount; ++i)
    if (FHandles[static_cast<std::size_t>(i)] == handle) return true;
  return false;
}

TIdStackSocketHandle TIdSocketListLinux::Items(int index) {
  TIdLock guard(FLock);
  if (index < 0 || index >= FCount) EIdStackSetSizeExceeded::Toss(RSSetSizeExceeded);
  return FHandles[static_cast<std::size_t>(index)];
}

bool TIdSocketListLinux::SelectRead(int timeout) { return WaitReadable(nullptr, timeout); }

bool TIdSocketListLinux::SelectReadList(std::unique_ptr<TIdSocketList>& socketList, int timeout) {
  TIdSocketListLinux ready;
  // When nothing is readable the caller's list is left as it was, neither created nor emptied.
  if (!WaitReadable(&ready, timeout)) return false;
  if (!socketList) socketList = CreateSocketList();
  TIdSocketList& list = *socketList;
  // One lock spans the clearing and the refilling, so that other users of the lock do not meet a
  // half-filled list. The catch releases it if Add raises, for instance because the list is full.
  list.Lock();
  try {
    list.Clear();
    for (int i = 0; i < ready.FCount; ++i) list.Add(ready.FHandles[static_cast<std::size_t>(i)]);
  } catch (...) {
    list.Unlock();
    throw;
  }
  list.Unlock();
  return true;
}

bool TIdSocketListLinux::WaitReadable(TIdSocketListLinux* ready, int timeout) {
  // FCount never exceeds MaxHandles, so the fixed array holds the whole set without an allocation.
  std::array<pollfd, MaxHandles> fds{};
  nfds_t count = 0;
  {
    TIdLock guard(FLock);
    for (int i = 0; i < FCount; ++i)
      fds[count++] = pollfd{FHandles[static_cast<std::size_t>(i)], POLLIN, 0};
  }
  if (Wait(fds.data(), count, timeout) <= 0) return false;
  bool any = false;
  for (nfds_t i = 0; i < count; ++i) {
    // poll reports POLLHUP and POLLERR without being asked, so a broken connection counts as
    // readable although only POLLIN was requested.
    if ((fds[i].revents & kReadable) == 0) continue;
    any = true;
    if (ready != nullptr) ready->FHandles[static_cast<std::size_t>(ready->FCount++)] = fds[i].fd;
  }
  return any;
}

// ---------------------------------------------------------------------------------------------
// The class-level wait of every socket list: the operating system's wait, here poll.

bool TIdSocketList::Select(TIdSocketList* readList, TIdSocketList* writeList,
                           TIdSocketList* exceptList, int timeout) {
  // Ties a list to the events it asks for and the results that count as ready for it. Handles
  // keeps the copy that was waited on, from which the answer is built later.
  struct TPart {
    TIdSocketList* List;
    short Events;
    short Ready;
    std::vector<TIdStackSocketHandle> Handles;
  };
  TPart parts[3] = {{readList, POLLIN, kReadable, {}},
                    {writeList, POLLOUT, kWritable, {}},
                    {exceptList, POLLPRI, kUrgent, {}}};
  // One entry per distinct descriptor, asking for every kind of readiness any list wants.
  std::vector<pollfd> fds;
  for (TPart& part : parts) {
    if (part.List == nullptr) continue;
    part.Handles = Snapshot(*part.List);
    for (TIdStackSocketHandle handle : part.Handles) {
      auto it =
          std::find_if(fds.begin(), fds.end(), [&](const pollfd& p) { return p.fd == handle; });
      // A socket 5 in both the read and the write list becomes one entry asking for POLLIN and
      // POLLOUT, so poll's count is of sockets, not of list places.
      if (it == fds.end()) {
        fds.push_back({handle, part.Events, 0});
      } else {
        it->events = static_cast<short>(it->events | part.Events);
      }
    }
  }
  // If this raises, the lists still hold what the caller put in them.
  const int result = Wait(fds.data(), fds.size(), timeout);
  for (TPart& part : parts) {
    if (part.List == nullptr) continue;
    TIdSocketList& list = *part.List;
    list.Lock();
    try {
      // Each list is cut down to its ready handles, and after a timeout all of them end up empty,
      // so a caller that waits in a loop has to fill them again each time.
      list.Clear();
      for (TIdStackSocketHandle handle : part.Handles) {
        auto it =
            std::find_if(fds.begin(), fds.end(), [&](const pollfd& p) { return p.fd == handle; });
        // The search cannot fail, as every copied handle was entered above. If socket 5 reports
        // only POLLIN and POLLHUP, it stays in the read list and drops out of the write list.
        if (result > 0 && (it->revents & part.Ready) != 0) list.Add(handle);
      }
    } catch (...) {
      list.Unlock();
      throw;
    }
    list.Unlock();
  }
  return result > 0;
}

}  // namespace quolen
