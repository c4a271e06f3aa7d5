#include "http/IdHTTPSession.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>

#include "errors/IdException.h"
#include "errors/IdResourceStrings.h"
#include "protocols/IdDateTime.h"
#include "protocols/IdText.h"
#include "protocols/IdTicks.h"

namespace quolen {

namespace {

// Milliseconds of the monotonic clock, 64 bits wide so that they never wrap.
std::int64_t MonotonicMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Fills the buffer from the system's cryptographic source.
void FillRandom(unsigned char* buffer, std::size_t size) {
  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t got = ::getrandom(buffer + filled, size - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      EIdException::Toss(RSHTTPSessionNoRandomSource);
    }
    filled += static_cast<std::size_t>(got);
  }
}

}  // namespace

IdString RandomSessionText(int length) {
  IdString result;
  if (length <= 0) return result;
  result.reserve(static_cast<std::size_t>(length));
  constexpr unsigned AlphabetSize = 62;
  // 256 is no multiple of 62: bytes from 248 (4 × 62) up are dropped, so every character is
  // equally likely.
  constexpr unsigned Usable = 256 / AlphabetSize * AlphabetSize;
  unsigned char bytes[64];
  std::size_t have = 0;
  std::size_t next = 0;
  while (result.size() < static_cast<std::size_t>(length)) {
    if (next == have) {
      FillRandom(bytes, sizeof bytes);
      have = sizeof bytes;
      next = 0;
    }
    const unsigned byte = bytes[next++];
    if (byte < Usable) result.push_back(IdSessionIDChars[byte % AlphabetSize]);
  }
  return result;
}

// ---- TIdHTTPSession ----

TIdHTTPSession::TIdHTTPSession(const TIdHTTPSessionCreation&, TIdHTTPCustomSessionList* owner)
    : FOwner(owner) {}

TIdHTTPSession::TIdHTTPSession(const TIdHTTPSessionCreation&, TIdHTTPCustomSessionList* owner,
                               const IdString& sessionID, const IdString& remoteIP)
    : FOwner(owner), FSessionID(sessionID), FRemoteHost(remoteIP) {
  Touch();
}

TIdHTTPSession::~TIdHTTPSession() {
  if (!ClaimEnd()) return;
  // A handler's error has nowhere to go from a destructor.
  try {
    TIdHTTPSession::FireSessionEnd();
  } catch (...) {
  }
}

TIdHTTPSessionPtr TIdHTTPSession::Create(TIdHTTPCustomSessionList* owner) {
  return MakeSession<TIdHTTPSession>(owner);
}

TIdHTTPSessionPtr TIdHTTPSession::CreateInitialized(TIdHTTPCustomSessionList* owner,
                                                    const IdString& sessionID,
                                                    const IdString& remoteIP) {
  return MakeSession<TIdHTTPSession>(owner, sessionID, remoteIP);
}

void TIdHTTPSession::SetContent(const std::vector<IdString>& value) {
  TIdLock guard(FLock);
  if (&value != &FContent) FContent = value;
}

bool TIdHTTPSession::End() {
  if (TIdHTTPCustomSessionList* owner = Owner()) return owner->FreeSession(*this);
  // The owner is cleared only after the end was claimed, so a session without one either has
  // ended already or never had a list.
  if (!ClaimEnd()) return false;
  FireSessionEnd();
  return true;
}

bool TIdHTTPSession::IsStale() const {
  const TIdHTTPCustomSessionList* owner = Owner();
  const std::int64_t timeout = owner != nullptr ? owner->SessionTimeout() : 0;
  const std::int64_t lastUsed = FLastUsedMs.load(std::memory_order_acquire);
  if (lastUsed == NeverStamped) return true;
  return MonotonicMs() - lastUsed > timeout;
}

void TIdHTTPSession::FireSessionEnd() {
  TIdHTTPCustomSessionList* owner = Owner();
  if (owner != nullptr && owner->OnSessionEnd) owner->OnSessionEnd(this);
}

void TIdHTTPSession::FireSessionStart() {
  TIdHTTPCustomSessionList* owner = Owner();
  if (owner != nullptr && owner->OnSessionStart) owner->OnSessionStart(this);
}

void TIdHTTPSession::Touch() {
  FLastUsedMs.store(MonotonicMs(), std::memory_order_release);
  FLastTimeStamp.store(Now(), std::memory_order_release);
}

// ---- TIdHTTPCustomSessionList ----

bool TIdHTTPCustomSessionList::FreeSession(TIdHTTPSession& session) {
  const bool ended = ClaimSessionEnd(session);
  try {
    if (ended) FireSessionEndOf(session);
  } catch (...) {
    DetachSession(&session);
    ClearSessionOwner(session);
    throw;
  }
  DetachSession(&session);
  ClearSessionOwner(session);
  return ended;
}

// ---- TIdHTTPDefaultSessionList ----

namespace {

// Holds the session list's lock for a scope.
class TListGuard {
 public:
  explicit TListGuard(TIdHTTPSessionThreadList& list) : FList(list), FItems(list.LockList()) {}
  ~TListGuard() { FList.UnlockList(); }
  TListGuard(const TListGuard&) = delete;
  TListGuard& operator=(const TListGuard&) = delete;
  std::vector<TIdHTTPSessionPtr>& Items() { return FItems; }

 private:
  TIdHTTPSessionThreadList& FList;
  std::vector<TIdHTTPSessionPtr>& FItems;
};

void EraseSession(std::vector<TIdHTTPSessionPtr>& list, const TIdHTTPSession* session) {
  auto it = std::find_if(list.begin(), list.end(),
                         [session](const TIdHTTPSessionPtr& entry) { return entry.get() == session; });
  if (it != list.end()) list.erase(it);
}

}  // namespace

TIdHTTPDefaultSessionList::~TIdHTTPDefaultSessionList() {
  // A handler's error has nowhere to go from a destructor; Clear ends the rest regardless.
  try {
    Clear();
  } catch (...) {
  }
}

bool TIdHTTPDefaultSessionList::EndLocked(std::vector<TIdHTTPSessionPtr>& list,
                                          const TIdHTTPSessionPtr& session) {
  // The handle keeps the session alive until it is out of the list, whatever the handler did.
  const TIdHTTPSessionPtr hold = session;
  const bool ended = ClaimSessionEnd(*hold);
  try {
    if (ended) FireSessionEndOf(*hold);
  } catch (...) {
    ClearSessionOwner(*hold);
    EraseSession(list, hold.get());
    throw;
  }
  ClearSessionOwner(*hold);
  EraseSession(list, hold.get());
  return ended;
}

void TIdHTTPDefaultSessionList::DetachSession(TIdHTTPSession* session) {
  TListGuard guard(FSessionList);
  EraseSession(guard.Items(), session);
}

void TIdHTTPDefaultSessionList::Clear() {
  TListGuard guard(FSessionList);
  std::vector<TIdHTTPSessionPtr>& list = guard.Items();
  std::exception_ptr firstError;
  // From the last entry to the first; taken from the end each time, so that entries a handler
  // removes or adds cannot be skipped.
  while (!list.empty()) {
    const TIdHTTPSessionPtr session = list.back();
    if (!session) {
      list.pop_back();
      continue;
    }
    try {
      EndLocked(list, session);
    } catch (...) {
      if (!firstError) firstError = std::current_exception();
    }
  }
  list.clear();
  list.shrink_to_fit();
  list.reserve(TIdHTTPSessionThreadList::InitialCapacity);
  if (firstError) std::rethrow_exception(firstError);
}

void TIdHTTPDefaultSessionList::PurgeStaleSessions(bool purgeAll) {
  TListGuard guard(FSessionList);
  std::vector<TIdHTTPSessionPtr>& list = guard.Items();
  std::size_t index = list.size();
  while (index > 0) {
    --index;
    // A handler may have removed entries meanwhile.
    if (index >= list.size()) {
      index = list.size();
      continue;
    }
    const TIdHTTPSessionPtr session = list[index];
    if (!session) continue;
    if (purgeAll || session->IsStale()) EndLocked(list, session);
  }
}

TIdHTTPSessionPtr TIdHTTPDefaultSessionList::CreateUniqueSession(const IdString& remoteIP) {
  IdString sessionID = RandomSessionText(IdSessionIDLength);
  while (GetSession(sessionID, remoteIP)) sessionID = RandomSessionText(IdSessionIDLength);
  return CreateSession(remoteIP, sessionID);
}

TIdHTTPSessionPtr TIdHTTPDefaultSessionList::CreateSession(const IdString& remoteIP,
                                                           const IdString& sessionID) {
  // Made outside the lock: OnSessionStart runs before the session is in the list.
  TIdHTTPSessionPtr session = TIdHTTPSession::CreateInitialized(this, sessionID, remoteIP);
  Add(session);
  return session;
}

TIdHTTPSessionPtr TIdHTTPDefaultSessionList::GetSession(const IdString& sessionID,
                                                        const IdString& remoteIP) {
  TListGuard guard(FSessionList);
  for (const TIdHTTPSessionPtr& session : guard.Items()) {
    if (!session || !EqualsText(session->SessionID(), sessionID)) continue;
    if (!remoteIP.empty() && !EqualsText(session->RemoteHost(), remoteIP)) continue;
    TouchSession(*session);
    return session;
  }
  return nullptr;
}

void TIdHTTPDefaultSessionList::Add(const TIdHTTPSessionPtr& session) {
  if (!session) return;
  TListGuard guard(FSessionList);
  // Checked under the lock, which every end of a listed session takes too. An ended session
  // would never be ended again and so never leave.
  if (session->Ended()) return;
  std::vector<TIdHTTPSessionPtr>& list = guard.Items();
  if (std::find(list.begin(), list.end(), session) == list.end()) list.push_back(session);
}

bool TIdHTTPDefaultSessionList::FreeSession(TIdHTTPSession& session) {
  TListGuard guard(FSessionList);
  std::vector<TIdHTTPSessionPtr>& list = guard.Items();
  auto it = std::find_if(list.begin(), list.end(),
                         [&session](const TIdHTTPSessionPtr& entry) { return entry.get() == &session; });
  if (it != list.end()) return EndLocked(list, *it);
  // Made for this list but not (or no longer) in it.
  return TIdHTTPCustomSessionList::FreeSession(session);
}

// ---- TIdHTTPSessionCleanerThread ----

TIdHTTPSessionCleanerThread::TIdHTTPSessionCleanerThread(TIdHTTPCustomSessionList* sessionList)
    : TIdThread(false, true), FSessionList(sessionList) {
  SetPriority(tpLowest);
}

void TIdHTTPSessionCleanerThread::Run() {
  SleepMs(1000);
  if (FSessionList != nullptr) FSessionList->PurgeStaleSessions(Terminated());
}

void TIdHTTPSessionCleanerThread::AfterRun() {
  if (FSessionList != nullptr) FSessionList->PurgeStaleSessions(true);
  TIdThread::AfterRun();
}

}  // namespace quolen
