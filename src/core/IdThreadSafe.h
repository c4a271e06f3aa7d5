// The locking building blocks of all concurrent code: a re-entrant lock, objects guarded by one,
// a locked integer and locked lists of object references. Every lock here is re-entrant because
// callers rely on taking a lock again on the thread that already holds it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace quolen {

// A re-entrant mutual-exclusion lock: free again after as many releases as takes.
class TIdCriticalSection {
 public:
  TIdCriticalSection() = default;
  TIdCriticalSection(const TIdCriticalSection&) = delete;
  TIdCriticalSection& operator=(const TIdCriticalSection&) = delete;

  void Acquire() { FMutex.lock(); }
  void Release() { FMutex.unlock(); }
  void Enter() { Acquire(); }
  void Leave() { Release(); }
  // Takes the lock only when that needs no waiting.
  bool TryEnter() { return FMutex.try_lock(); }

 private:
  std::recursive_mutex FMutex;
};

// Holds a critical section for the lifetime of the guard, so that no path can leave it taken.
class TIdLock {
 public:
  explicit TIdLock(TIdCriticalSection& section) : FSection(section) { FSection.Acquire(); }
  ~TIdLock() { FSection.Release(); }
  TIdLock(const TIdLock&) = delete;
  TIdLock& operator=(const TIdLock&) = delete;

 private:
  TIdCriticalSection& FSection;
};

// Base of objects whose own fields are guarded by one lock.
class TIdThreadSafe {
 public:
  TIdThreadSafe() = default;
  virtual ~TIdThreadSafe() = default;
  TIdThreadSafe(const TIdThreadSafe&) = delete;
  TIdThreadSafe& operator=(const TIdThreadSafe&) = delete;

  // Const so that read-only operations of subclasses can lock too.
  void Lock() const { FCriticalSection.Acquire(); }
  void Unlock() const { FCriticalSection.Release(); }

 private:
  mutable TIdCriticalSection FCriticalSection;
};

// A signed 32-bit integer changed under its lock. Every change returns the value before it.
class TIdThreadSafeInteger : public TIdThreadSafe {
 public:
  std::int32_t Value() const;
  void SetValue(std::int32_t value);
  std::int32_t Increment();
  std::int32_t Increment(std::int32_t amount);
  std::int32_t Decrement();
  std::int32_t Decrement(std::int32_t amount);

 private:
  std::int32_t FValue = 0;
};

// A list of object references (not owned) with its own re-entrant lock. Adding a reference that
// is already present leaves the list unchanged. Every operation holds the lock for its duration;
// LockList hands out the inner list until the matching UnlockList.
template <class T>
class TIdThreadList {
 public:
  TIdThreadList() = default;
  // Takes the lock once more so that a thread still inside the list finishes first.
  virtual ~TIdThreadList() { TIdLock guard(FLock); }
  TIdThreadList(const TIdThreadList&) = delete;
  TIdThreadList& operator=(const TIdThreadList&) = delete;

  std::vector<T*>& LockList() {
    FLock.Acquire();
    return FList;
  }
  void UnlockList() { FLock.Release(); }

  void Add(T* item) {
    TIdLock guard(FLock);
    if (std::find(FList.begin(), FList.end(), item) == FList.end()) FList.push_back(item);
  }
  // Removes the first equal reference, if any.
  void Remove(T* item) {
    TIdLock guard(FLock);
    auto it = std::find(FList.begin(), FList.end(), item);
    if (it != FList.end()) FList.erase(it);
  }
  void Clear() {
    TIdLock guard(FLock);
    FList.clear();
  }

 protected:
  mutable TIdCriticalSection FLock;
  std::vector<T*> FList;
};

// Holds a locked list's lock for a scope and gives access to the inner list.
template <class T>
class TIdThreadListLock {
 public:
  explicit TIdThreadListLock(TIdThreadList<T>& list) : FList(list), FItems(list.LockList()) {}
  ~TIdThreadListLock() { FList.UnlockList(); }
  TIdThreadListLock(const TIdThreadListLock&) = delete;
  TIdThreadListLock& operator=(const TIdThreadListLock&) = delete;

  std::vector<T*>& Items() { return FItems; }

 private:
  TIdThreadList<T>& FList;
  std::vector<T*>& FItems;
};

// The locked list with queue and stack access and optional ownership of its items.
template <class T>
class TIdThreadSafeList : public TIdThreadList<T> {
 public:
  TIdThreadSafeList() = default;
  ~TIdThreadSafeList() override {
    if (FOwnsObjects) ClearAndFree();
  }

  bool OwnsObjects() const { return FOwnsObjects; }
  void SetOwnsObjects(bool value) { FOwnsObjects = value; }

  std::size_t Count() const {
    TIdLock guard(this->FLock);
    return this->FList.size();
  }
  // Callable on a list that may be missing through the free IsCountLessThan below.
  bool IsCountLessThan(std::size_t count) const { return Count() < count; }
  bool IsEmpty() const { return IsCountLessThan(1); }

  // Removes and returns the last item; nullptr when empty.
  T* Pop() {
    TIdLock guard(this->FLock);
    if (this->FList.empty()) return nullptr;
    T* item = this->FList.back();
    this->FList.pop_back();
    return item;
  }
  // Removes and returns the first item; nullptr when empty.
  T* Pull() {
    TIdLock guard(this->FLock);
    if (this->FList.empty()) return nullptr;
    T* item = this->FList.front();
    this->FList.erase(this->FList.begin());
    return item;
  }

  // Frees every item from first to last and empties the list. The items are taken out first,
  // so an item whose destruction removes itself from this list cannot disturb the walk.
  void ClearAndFree() {
    TIdLock guard(this->FLock);
    std::vector<T*> items;
    items.swap(this->FList);
    for (T* item : items) delete item;
  }

  // Replaces the content with the source's items in order (no duplicate test) and takes over
  // its capacity. Assigning the list's own inner list keeps it as it is instead of emptying it.
  void Assign(const std::vector<T*>& source) {
    TIdLock guard(this->FLock);
    if (&source == &this->FList) return;
    this->FList.clear();
    this->FList.reserve(source.capacity());
    this->FList.insert(this->FList.end(), source.begin(), source.end());
  }
  // Takes the source's lock, then assigns its inner list.
  void Assign(TIdThreadList<T>& source) {
    TIdThreadListLock<T> locked(source);
    Assign(locked.Items());
  }

 private:
  bool FOwnsObjects = false;
};

// Before a wait that may last, the socket layer lets go of what the calling thread holds up: a
// system thread that serves a connection while the listener's next passes wait to be woken
// wakes them here (see TIdThread's hand-overs). The hook is the calling thread's own, runs at
// most once and is unset by default.
//
// The first wait after the hook is set may first take a brief look without calling it
// (the grace): what a connection just accepted waits for, its request, most often comes
// within that moment.
//
// The thread's state is reached only through these functions, defined beside it: a
// thread-local variable reached from other files goes through the compiler's wrapper, which the
// undefined-behaviour sanitizer takes for a load through a null pointer.
using TIdBeforeWaitHook = void (*)();
inline constexpr int IdBeforeWaitGraceUs = 500;
// Sets the calling thread's hook (null: none) and whether its first wait may look first.
void SetBeforeWait(TIdBeforeWaitHook hook, bool grace);
TIdBeforeWaitHook BeforeWaitHook();
// Whether the next wait may take its brief look; a look is taken once, so this clears it.
bool TakeBeforeWaitGrace();
// Runs the calling thread's hook, if any, and unsets it.
void BeforeWait();

// True when the list object itself is missing, else whether it holds fewer than count items.
template <class T>
bool IsCountLessThan(const TIdThreadSafeList<T>* list, std::size_t count) {
  return list == nullptr || list->IsCountLessThan(count);
}

}  // namespace quolen
