// Sessions: what lets the server recognise a client across requests by the session cookie, the
// list that keeps them, and the thread that ends the ones left idle too long.
//
// Ownership. A session is shared: the list holds one handle (TIdHTTPSessionPtr) while the
// session is in it, and every request or handler that found or made it holds another. Ending a
// session (End, a purge, Clear) raises OnSessionEnd once and takes it out of its list, but frees
// nothing: the content and the lock stay valid for whoever still holds a handle, and the memory
// goes with the last handle. So a request keeps using its session safely while the cleaner,
// EndSession or deactivation ends it on another thread.
//
// Locks. The list's lock is taken before anything of a session; OnSessionStart runs outside it
// (before the session joins the list), OnSessionEnd from a purge or Clear runs under it. The
// session's own lock (Lock/Unlock) is for handlers sharing its content; the list never takes it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/IdBaseComponent.h"
#include "core/IdThreadSafe.h"
#include "net/server/IdThread.h"
#include "protocols/IdGlobal.h"

namespace quolen {

class TIdHTTPSession;
class TIdHTTPCustomSessionList;

using TIdHTTPSessionPtr = std::shared_ptr<TIdHTTPSession>;

using TIdHTTPSessionStartEvent = std::function<void(TIdHTTPSession* sender)>;
using TIdHTTPSessionEndEvent = std::function<void(TIdHTTPSession* sender)>;

// The cookie whose value names the client's session.
inline constexpr const char16_t* IdSessionIDCookieName = u"IDHTTPSESSIONID";
// Identifiers: this many characters of the alphabet below.
inline constexpr int IdSessionIDLength = 15;
inline constexpr const char16_t* IdSessionIDChars =
    u"qwertzuiopasdfghjklyxcvbnmQWERTZUIOPASDFGHJKLYXCVBNM1234567890";

// length characters, each drawn uniformly from IdSessionIDChars. The draws come from the
// system's cryptographic source (getrandom): an identifier is the key to a session, so nobody
// may predict one from others. Raises EIdException only when the system gives no random bytes.
IdString RandomSessionText(int length);

// Proof that a session is being made by MakeSession, which raises OnSessionStart on the
// finished object.
class TIdHTTPSessionCreation {
 private:
  TIdHTTPSessionCreation() = default;
  template <class T, class... A>
  friend std::shared_ptr<T> MakeSession(TIdHTTPCustomSessionList* owner, A&&... args);
};

// Makes a session of class T (TIdHTTPSession or a subclass, whose constructors take the
// creation proof and the owner first), then raises the owner's OnSessionStart with it.
template <class T, class... A>
std::shared_ptr<T> MakeSession(TIdHTTPCustomSessionList* owner, A&&... args);

class TIdHTTPSession : public std::enable_shared_from_this<TIdHTTPSession> {
 public:
  // Without identifier or address; the time stamp stays 0 until the first lookup.
  TIdHTTPSession(const TIdHTTPSessionCreation& creation, TIdHTTPCustomSessionList* owner);
  // With identifier and client address, stamped now.
  TIdHTTPSession(const TIdHTTPSessionCreation& creation, TIdHTTPCustomSessionList* owner,
                 const IdString& sessionID, const IdString& remoteIP);
  // A session dropped without having been ended (one never put into a list) ends here; the
  // handler then sees it half taken apart and must not take a handle to it.
  virtual ~TIdHTTPSession();
  TIdHTTPSession(const TIdHTTPSession&) = delete;
  TIdHTTPSession& operator=(const TIdHTTPSession&) = delete;

  static TIdHTTPSessionPtr Create(TIdHTTPCustomSessionList* owner);
  static TIdHTTPSessionPtr CreateInitialized(TIdHTTPCustomSessionList* owner,
                                             const IdString& sessionID, const IdString& remoteIP);

  // The texts handlers keep with the session. Hold Lock while using them when other threads
  // may too.
  std::vector<IdString>& Content() { return FContent; }
  const std::vector<IdString>& Content() const { return FContent; }
  // Copies the lines, under the lock.
  void SetContent(const std::vector<IdString>& value);
  // Local time of the last lookup that found the session (or of its creation); 0 for none.
  TDateTime LastTimeStamp() const { return FLastTimeStamp.load(std::memory_order_acquire); }
  const IdString& RemoteHost() const { return FRemoteHost; }
  const IdString& SessionID() const { return FSessionID; }
  // The list the session belongs to; none once it has ended.
  TIdHTTPCustomSessionList* Owner() const { return FOwner.load(std::memory_order_acquire); }
  // Whether the session has ended (its OnSessionEnd has been raised or is being raised).
  bool Ended() const { return FEnded.load(std::memory_order_acquire); }

  void Lock() { FLock.Enter(); }
  void Unlock() { FLock.Leave(); }

  // Ends the session, as freeing it would: OnSessionEnd once and out of its list, the list's
  // own way (TIdHTTPCustomSessionList::FreeSession). Safe against any other thread ending it at
  // the same time; the loser does nothing. True when this call ended it. The object stays usable
  // for every handle still held.
  bool End();

  // Whether the session has been idle longer than its owner's SessionTimeout (0 without owner).
  // Idle time is measured on the monotonic clock, so changes of the wall clock (daylight saving,
  // time corrections) neither end sessions early nor keep them late. A session never stamped
  // (made by Create and not looked up since) is stale.
  virtual bool IsStale() const;

 protected:
  // Raises the owner's OnSessionEnd with this session when there is an owner and the event is
  // assigned.
  virtual void FireSessionEnd();

 private:
  friend class TIdHTTPCustomSessionList;
  template <class T, class... A>
  friend std::shared_ptr<T> MakeSession(TIdHTTPCustomSessionList* owner, A&&... args);

  // Raises the owner's OnSessionStart once the object is whole.
  void FireSessionStart();
  // Stamps the session with the current time.
  void Touch();
  // True for exactly one caller: the one that ends the session.
  bool ClaimEnd() { return !FEnded.exchange(true, std::memory_order_acq_rel); }
  void ClearOwner() { FOwner.store(nullptr, std::memory_order_release); }

  std::vector<IdString> FContent;
  std::atomic<TDateTime> FLastTimeStamp{0};
  TIdCriticalSection FLock;
  std::atomic<TIdHTTPCustomSessionList*> FOwner;
  const IdString FSessionID;
  const IdString FRemoteHost;
  // Monotonic milliseconds of the last stamp; NeverStamped before the first.
  static constexpr std::int64_t NeverStamped = std::numeric_limits<std::int64_t>::min();
  std::atomic<std::int64_t> FLastUsedMs{NeverStamped};
  std::atomic<bool> FEnded{false};
};

template <class T, class... A>
std::shared_ptr<T> MakeSession(TIdHTTPCustomSessionList* owner, A&&... args) {
  static_assert(std::is_base_of_v<TIdHTTPSession, T>, "MakeSession makes sessions");
  std::shared_ptr<T> session =
      std::make_shared<T>(TIdHTTPSessionCreation(), owner, std::forward<A>(args)...);
  TIdHTTPSession* base = session.get();
  try {
    base->FireSessionStart();
  } catch (...) {
    // Never started, so it does not end either when the handle goes.
    base->ClaimEnd();
    throw;
  }
  return session;
}

// The list of sessions of a server. Sessions in a list have it as their owner.
class TIdHTTPCustomSessionList : public TIdBaseComponent {
 public:
  using TIdBaseComponent::TIdBaseComponent;

  // Idle milliseconds after which a session is stale. Read by the cleaner while it runs.
  std::int32_t SessionTimeout() const { return FSessionTimeout.load(std::memory_order_relaxed); }
  void SetSessionTimeout(std::int32_t value) {
    FSessionTimeout.store(value, std::memory_order_relaxed);
  }

  // Set while no session is being made or ended (the server copies them on activation).
  TIdHTTPSessionEndEvent OnSessionEnd;
  TIdHTTPSessionStartEvent OnSessionStart;

  // Removes the session from the list when it is there, without ending it.
  virtual void DetachSession(TIdHTTPSession* session) = 0;
  // Ends every session, from the last to the first, and empties the list.
  virtual void Clear() = 0;
  // Ends the stale sessions, or all of them when purgeAll is set.
  virtual void PurgeStaleSessions(bool purgeAll) = 0;
  // A new session with an identifier that no session of remoteIP has yet.
  virtual TIdHTTPSessionPtr CreateUniqueSession(const IdString& remoteIP) = 0;
  // A new session with the given identifier, added to the list.
  virtual TIdHTTPSessionPtr CreateSession(const IdString& remoteIP,
                                          const IdString& sessionID) = 0;
  // The first session whose identifier equals sessionID without regard to case and, unless
  // remoteIP is empty, whose client address equals remoteIP so too; its time stamp is
  // refreshed. None when no session matches.
  virtual TIdHTTPSessionPtr GetSession(const IdString& sessionID, const IdString& remoteIP) = 0;
  // Adds a session made elsewhere with this list as its owner.
  virtual void Add(const TIdHTTPSessionPtr& session) = 0;
  // Ends one session of this list (what TIdHTTPSession::End does when the session has this
  // owner): OnSessionEnd unless another thread ended it first, then the owner cleared and the
  // session out of the list. True when this call ended it.
  virtual bool FreeSession(TIdHTTPSession& session);

 protected:
  // For subclasses, which are no friends of the session.
  static bool ClaimSessionEnd(TIdHTTPSession& session) { return session.ClaimEnd(); }
  static void FireSessionEndOf(TIdHTTPSession& session) { session.FireSessionEnd(); }
  static void ClearSessionOwner(TIdHTTPSession& session) { session.ClearOwner(); }
  static void TouchSession(TIdHTTPSession& session) { session.Touch(); }

 private:
  std::atomic<std::int32_t> FSessionTimeout{0};
};

// The sessions of a list under the list's re-entrant lock; each entry is one handle.
class TIdHTTPSessionThreadList {
 public:
  // Room for this many sessions when empty.
  static constexpr std::size_t InitialCapacity = 128;

  TIdHTTPSessionThreadList() { FList.reserve(InitialCapacity); }
  TIdHTTPSessionThreadList(const TIdHTTPSessionThreadList&) = delete;
  TIdHTTPSessionThreadList& operator=(const TIdHTTPSessionThreadList&) = delete;

  // Hands out the entries until the matching UnlockList.
  std::vector<TIdHTTPSessionPtr>& LockList() {
    FLock.Acquire();
    return FList;
  }
  void UnlockList() { FLock.Release(); }
  std::size_t Count() const {
    TIdLock guard(FLock);
    return FList.size();
  }

 private:
  mutable TIdCriticalSection FLock;
  std::vector<TIdHTTPSessionPtr> FList;
};

class TIdHTTPDefaultSessionList : public TIdHTTPCustomSessionList {
 public:
  using TIdHTTPCustomSessionList::TIdHTTPCustomSessionList;
  // Clear: every session still in the list ends here.
  ~TIdHTTPDefaultSessionList() override;

  TIdHTTPSessionThreadList& SessionList() { return FSessionList; }

  void DetachSession(TIdHTTPSession* session) override;
  // Also ends sessions that OnSessionEnd handlers add meanwhile, so none is left unended. When
  // a handler raises, the rest are still ended and the first error passes on at the end.
  void Clear() override;
  // When a handler raises, its session is out of the list all the same and the error passes
  // on; the remaining stale sessions are left for the next purge.
  void PurgeStaleSessions(bool purgeAll) override;
  TIdHTTPSessionPtr CreateUniqueSession(const IdString& remoteIP) override;
  TIdHTTPSessionPtr CreateSession(const IdString& remoteIP, const IdString& sessionID) override;
  TIdHTTPSessionPtr GetSession(const IdString& sessionID, const IdString& remoteIP) override;
  // A session already in the list, or one that has ended, is not added.
  void Add(const TIdHTTPSessionPtr& session) override;
  bool FreeSession(TIdHTTPSession& session) override;

 private:
  // With the list locked: ends the session unless it has ended, clears its owner and takes it
  // out of the list, even when OnSessionEnd raises. True when it ended it.
  bool EndLocked(std::vector<TIdHTTPSessionPtr>& list, const TIdHTTPSessionPtr& session);

  TIdHTTPSessionThreadList FSessionList;
};

// Ends the stale sessions of a list about once a second, and all of them when it stops. Runs at
// the lowest priority from its creation (make it with CreateThread); its owner terminates it,
// waits for it and frees it.
class TIdHTTPSessionCleanerThread : public TIdThread {
 public:
  // The list is not owned; it must outlive the thread.
  explicit TIdHTTPSessionCleanerThread(TIdHTTPCustomSessionList* sessionList);

  TIdHTTPCustomSessionList* SessionList() const { return FSessionList; }

 protected:
  // Sleeps 1000 ms, then purges the stale sessions, or all when told to terminate meanwhile.
  void Run() override;
  // Purges every session left.
  void AfterRun() override;

 private:
  TIdHTTPCustomSessionList* const FSessionList;
};

}  // namespace quolen
