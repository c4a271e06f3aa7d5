#include "net/server/IdThread.h"

#include <cxxabi.h>
#include <pthread.h>
#include <signal.h>
#include <linux/futex.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "errors/IdException.h"
#include "errors/IdResourceStrings.h"
#include "net/server/IdScheduler.h"
#include "net/server/IdTask.h"
#include "protocols/IdGlobal.h"

namespace quolen {

namespace {

constexpr const char16_t* UnknownThreadName = u"IdThread (unknown)";

// The system's English description of an error number (plain ASCII, independent of the locale).
IdString SystemErrorText(int error) {
  const char* text = strerrordesc_np(error);
  const std::string narrow = text ? text : "Unknown error " + std::to_string(error);
  return IdString(narrow.begin(), narrow.end());
}

// The process id, which is the main thread's id; kept, since every thread start asks for it and
// the C library asks the system each time. A forked child renews it (see the cache below).
std::atomic<pid_t> GProcessId{0};
pid_t ProcessId() {
  pid_t pid = GProcessId.load(std::memory_order_relaxed);
  if (pid == 0) {
    pid = getpid();
    GProcessId.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

constexpr int UnknownNice = 100;  // outside every nice value

// The main thread's nice value, read once: every start asks for it. A forked child reads it
// again (see the cache below).
std::atomic<int> GProcessNice{UnknownNice};
int ProcessNice() {
  int nice = GProcessNice.load(std::memory_order_relaxed);
  if (nice == UnknownNice) {
    errno = 0;
    nice = getpriority(PRIO_PROCESS, static_cast<id_t>(ProcessId()));
    if (nice == -1 && errno != 0) nice = 0;
    GProcessNice.store(nice, std::memory_order_relaxed);
  }
  return nice;
}

// Nice values for the priorities, as steps from the main thread's own (a process started at a
// lower priority keeps its threads there); the two extremes are the system's bounds. The
// scheduler of ordinary threads knows no other lever.
int NiceOf(TThreadPriority priority) {
  int step = 0;
  switch (priority) {
    case tpIdle:
      return 19;
    case tpLowest:
      step = 10;
      break;
    case tpLower:
      step = 5;
      break;
    case tpNormal:
      break;
    case tpHigher:
      step = -5;
      break;
    case tpHighest:
      step = -10;
      break;
    case tpTimeCritical:
      return -20;
  }
  return std::clamp(ProcessNice() + step, -20, 19);
}

// Compared for every thread a system thread runs: the system's signals are the first NSIG - 1
// bits of the set, in its first bytes, so those bytes decide (a call per signal cost more
// than the rest of the comparison's caller).
bool SameSignals(const sigset_t& a, const sigset_t& b) {
  constexpr std::size_t bytes = (NSIG - 1 + 7) / 8;
  static_assert(bytes <= sizeof(sigset_t));
  return std::memcmp(&a, &b, bytes) == 0;
}

// The signals the calling thread blocks.
sigset_t BlockedSignals() {
  sigset_t mask;
  sigemptyset(&mask);
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return mask;
}

thread_local TIdThread* tCurrentThread = nullptr;

}  // namespace

namespace {

constexpr int WakeIdle = 0;
constexpr int WakeGiven = 1;
constexpr int WakeSleeping = 2;

// Whether a hand-over may leave a parked system thread's wake for later (see WaitForWork).
constexpr int StandbyNone = 0;   // running, or parked for its idle time
constexpr int StandbyShort = 1;  // parked in short rounds: a hand-over may leave its wake
constexpr int StandbyKept = 2;   // a hand-over left its wake for later

// A parked system thread that a hand-over may take looks for work in rounds this long, for as
// long as the last hand-over is more recent than StandbyActive.
constexpr std::chrono::milliseconds StandbyRound{2};
constexpr std::chrono::seconds StandbyActive{1};
// How many of the threads parked last do so: the listener and the next connection take two.
constexpr std::ptrdiff_t StandbyDepth = 2;

// When the last hand-over was made (steady clock ticks; 0: none yet).
std::atomic<std::chrono::steady_clock::rep> GLastHandOver{0};

bool HandOverLately(std::chrono::steady_clock::time_point now) {
  const std::chrono::steady_clock::rep last = GLastHandOver.load(std::memory_order_relaxed);
  return last != 0 && now - std::chrono::steady_clock::time_point(
                                std::chrono::steady_clock::duration(last)) < StandbyActive;
}

}  // namespace

// A system thread that runs one TIdThread after another, parked between them.
struct TIdOSThread {
  pthread_t Handle{};
  pid_t Tid = 0;  // set by the thread itself before it runs its first TIdThread

  // Handed over under the cache's lock and taken (exchanged for null) by the thread itself, so
  // that a hand-over (see TIdThread::HandOverHeldStart) can swap it only while it is not taken.
  std::atomic<TIdThread*> Next{nullptr};
  sigset_t NextMask{};  // the signal mask of Next's creator, written before Next
  std::atomic<bool> End{false};
  // A parked thread sleeps on a word of its own, not on a condition of the cache's lock: woken
  // while another thread holds that lock (a listener handing the next thread over), it would
  // block on it at once, costing two more switches for every connection; and a condition's
  // lock costs one more futex call after every wake. WakeIdle, WakeSleeping or WakeGiven; a
  // given wake may be left over from an earlier park.
  std::atomic<int> WakeState{0};
  // The end of its idle time while parked; set when it is listed.
  std::chrono::steady_clock::time_point IdleDeadline;
  // Wakes the thread, or lets its next wait return at once.
  void WakeUp();
  // Waits until woken or until the deadline; whether it was woken.
  bool WaitForWake(std::chrono::steady_clock::time_point deadline);

  // What the system thread carries now, kept here as it is set rather than asked of the system
  // again. Name and Nice are changed by the TIdThread it serves (under that thread's state
  // lock), Mask only by the system thread itself between two TIdThreads. A body that changes
  // its system thread's name, nice value or signal mask through the system itself, not through
  // its TIdThread, puts them back before it ends.
  std::string Name;            // the system's name, empty when not known
  int Nice = UnknownNice;      // the nice value, UnknownNice when not known
  sigset_t Mask{};             // the signals it blocks

  bool Enlisted = false;  // parked, or to end when the TIdThread is done
  // StandbyNone, StandbyShort or StandbyKept (see WaitForWork).
  std::atomic<int> Standby{StandbyNone};
  // A hand-over under way, both touched only by this system thread: the thread object it runs
  // next in place of the one whose body it handed over, and the system thread (pinned) that
  // takes that body and is woken once this one has taken the next object's priority.
  TIdThread* HandedOver = nullptr;
  TIdOSThread* WakeAfterStart = nullptr;
  // While this system thread serves the started thread: the one that took over the body it
  // handed over, pinned, whose wake waits until the started thread's body is done or is about
  // to wait (see Execute); touched only by this system thread.
  TIdOSThread* WakeLater = nullptr;
  TIdThread* LaterBody = nullptr;  // the body WakeLater took over
  // Wakes under way from a Resume; the system thread does not free this record before they
  // are done.
  std::atomic<int> Pins{0};

  static void* Main(void* self);
  // Offers the system thread to the cache, before the TIdThread's end is made known: whoever
  // waits for that end finds the system thread parked already.
  void Offer();
};

void TIdOSThread::WakeUp() {
  if (WakeState.exchange(WakeGiven, std::memory_order_acq_rel) == WakeSleeping)
    syscall(SYS_futex, reinterpret_cast<int*>(&WakeState), FUTEX_WAKE_PRIVATE, 1, nullptr,
            nullptr, 0);
}

bool TIdOSThread::WaitForWake(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (WakeState.exchange(WakeIdle, std::memory_order_acq_rel) == WakeGiven) return true;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    int idle = WakeIdle;
    // A wake given meanwhile makes the exchange fail, and the loop takes it.
    if (!WakeState.compare_exchange_strong(idle, WakeSleeping, std::memory_order_acq_rel))
      continue;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec wait{static_cast<time_t>(seconds.count()),
                        static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              left - seconds)
                                              .count())};
    // Returns at a wake, a signal, the time-out, or at once when the word changed already.
    syscall(SYS_futex, reinterpret_cast<int*>(&WakeState), FUTEX_WAIT_PRIVATE, WakeSleeping,
            &wait, nullptr, 0);
  }
}

namespace {

// The record of the calling thread when it is one of these system threads, else null.
thread_local TIdOSThread* tCurrentRunner = nullptr;

// The signals the calling thread blocks: what its record says on a system thread of ours,
// asked of the system on any other.
sigset_t CreatorSignals() {
  return tCurrentRunner != nullptr ? tCurrentRunner->Mask : BlockedSignals();
}

// The parked system threads.
class TOSThreadCache {
 public:
  TOSThreadCache() {
    pthread_atfork([] { Instance().FLock.lock(); }, [] { Instance().FLock.unlock(); },
                   [] {
                     // The child has none of the parent's other threads: forget them (their
                     // records are lost, a few bytes), and the child's own process id.
                     TOSThreadCache& cache = Instance();
                     cache.FParked.clear();
                     GProcessId.store(0, std::memory_order_relaxed);
                     GProcessNice.store(UnknownNice, std::memory_order_relaxed);
                     cache.FLock.unlock();
                   });
  }

  // Never freed: parked threads may still use it while the process exits.
  static TOSThreadCache& Instance() {
    static TOSThreadCache* cache = new TOSThreadCache;
    return *cache;
  }

  // Runs thread on a parked system thread, or on a new one that has the system name `name`
  // from its first instant. creatorState, when given, is the state lock of the calling thread's
  // own TIdThread, under which its system name changes. Gives the system's error number when it
  // refuses a new thread, 0 otherwise.
  int Run(TIdThread* thread, TIdOSThread*& runner, const std::string& name,
          std::mutex* creatorState) {
    const sigset_t mask = CreatorSignals();
    runner = nullptr;
    {
      std::lock_guard<std::mutex> guard(FLock);
      if (!FParked.empty()) {
        runner = FParked.back();  // the most recently parked has the warmest stack
        FParked.pop_back();
        runner->NextMask = mask;
        runner->Next.store(thread, std::memory_order_release);
      }
    }
    // A parked runner is not woken now: it would only wait again for the thread's start. The
    // first Resume wakes it (see there), or the end of its idle time.
    if (runner != nullptr) return 0;
    auto* fresh = new TIdOSThread;
    fresh->Next.store(thread, std::memory_order_relaxed);
    fresh->Mask = mask;  // a new thread gets its creator's mask from the system
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, IdThreadStackSize);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    int error;
    {
      // A new thread starts with its creator's name. The creator takes the new thread's name
      // for the moment of the creation, which costs two calls on itself, where naming the new
      // thread afterwards goes through a file of /proc: three calls and a path walk on every
      // accept of a listener, and impossible for a process that has no descriptor left. Under
      // the creator's state lock, so that a rename of the creator from outside cannot fall
      // between the two calls and be undone.
      std::unique_lock<std::mutex> state;
      if (creatorState != nullptr) state = std::unique_lock<std::mutex>(*creatorState);
      char creatorName[16] = {};
      const bool renamed = prctl(PR_GET_NAME, creatorName, 0, 0, 0) == 0 &&
                           std::strcmp(creatorName, name.c_str()) != 0 &&
                           prctl(PR_SET_NAME, name.c_str(), 0, 0, 0) == 0;
      if (renamed || std::strcmp(creatorName, name.c_str()) == 0) fresh->Name = name;
      error = pthread_create(&fresh->Handle, &attributes, &TIdOSThread::Main, fresh);
      if (renamed) prctl(PR_SET_NAME, creatorName, 0, 0, 0);
    }
    pthread_attr_destroy(&attributes);
    if (error != 0) {
      delete fresh;
      return error;
    }
    runner = fresh;
    return 0;
  }

  // Lists runner as parked; false when the cache is full.
  bool Enlist(TIdOSThread* runner) {
    std::lock_guard<std::mutex> guard(FLock);
    if (FParked.size() >= FMaxParked) return false;
    runner->Next.store(nullptr, std::memory_order_relaxed);
    runner->End.store(false, std::memory_order_relaxed);
    // Taken here, under the lock, since the limits may change meanwhile.
    runner->IdleDeadline = std::chrono::steady_clock::now() + FIdleTime;
    FParked.push_back(runner);
    return true;
  }

  // Waits until the listed runner gets work (true) or is to end (false: the idle time ran out,
  // or the parked threads are ended). Woken by a Resume or an end, it needs the cache's lock
  // only when the idle time ran out or a round ended.
  //
  // While starts are handed over, the threads parked last are the ones the next hand-overs
  // take, and a hand-over may leave its wake until the connection it started is done (see
  // Execute). Such a thread looks for work itself in short rounds, so that a connection that
  // blocks where no hook wakes it holds the listener's passes up for a round at most. Once the
  // last hand-over is a while ago, or StandbyDepth others have parked after it, it sleeps for
  // its idle time.
  bool WaitForWork(TIdOSThread* runner) {
    bool rounds = HandOverLately(std::chrono::steady_clock::now());
    if (rounds) runner->Standby.store(StandbyShort, std::memory_order_release);
    for (;;) {
      std::chrono::steady_clock::time_point deadline = runner->IdleDeadline;
      if (rounds) deadline = std::min(deadline, std::chrono::steady_clock::now() + StandbyRound);
      if (runner->WaitForWake(deadline)) {
        if (runner->Next.load(std::memory_order_acquire) != nullptr) break;
        if (runner->End.load(std::memory_order_acquire)) return false;
        // A wake left over from a Resume that came after this thread had taken its work.
        continue;
      }
      if (rounds && std::chrono::steady_clock::now() < runner->IdleDeadline) {
        // Work left here without a wake is taken up now.
        if (runner->Next.load(std::memory_order_acquire) != nullptr) break;
        bool next;
        {
          std::lock_guard<std::mutex> guard(FLock);
          next = std::find(FParked.end() - std::min<std::ptrdiff_t>(StandbyDepth, FParked.size()),
                           FParked.end(), runner) != FParked.end();
        }
        if (next && HandOverLately(std::chrono::steady_clock::now())) continue;
        // Unless a hand-over has just left its wake here: then its work is on the way.
        int expected = StandbyShort;
        if (runner->Standby.compare_exchange_strong(expected, StandbyNone,
                                                    std::memory_order_acq_rel))
          rounds = false;
        continue;
      }
      std::lock_guard<std::mutex> guard(FLock);
      runner->Standby.store(StandbyNone, std::memory_order_relaxed);
      if (runner->Next.load(std::memory_order_relaxed) != nullptr) return true;
      if (!runner->End.load(std::memory_order_relaxed)) Remove(runner);
      return false;
    }
    runner->Standby.store(StandbyNone, std::memory_order_relaxed);
    return true;
  }

  // Takes back the body a hand-over left on taker (see TIdThread::Execute) while taker has not
  // taken it up, and lists taker as parked again; false when it has taken the body up. Under
  // the lock, so that taker's end at its idle time sees either the body or itself listed.
  bool TakeBack(TIdOSThread* taker, TIdThread* body) {
    std::lock_guard<std::mutex> guard(FLock);
    TIdThread* expected = body;
    if (!taker->Next.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel))
      return false;
    taker->Standby.store(StandbyShort, std::memory_order_release);
    FParked.push_back(taker);
    return true;
  }

  void SetLimits(std::size_t maxParked, std::chrono::milliseconds idleTime) {
    std::lock_guard<std::mutex> guard(FLock);
    FMaxParked = maxParked;
    FIdleTime = idleTime;
    // The oldest go first; the others wait no longer than the new idle time from now on only
    // after their next park, which is enough for lowering it in tests and tools.
    while (FParked.size() > FMaxParked) EndLocked(FParked.front());
  }

  std::size_t Parked() {
    std::lock_guard<std::mutex> guard(FLock);
    return FParked.size();
  }

  void EndAll() {
    std::lock_guard<std::mutex> guard(FLock);
    while (!FParked.empty()) EndLocked(FParked.front());
  }

 private:
  void Remove(TIdOSThread* runner) {
    FParked.erase(std::remove(FParked.begin(), FParked.end(), runner), FParked.end());
  }
  void EndLocked(TIdOSThread* runner) {
    Remove(runner);
    runner->End.store(true, std::memory_order_release);
    // Once it sees End it frees itself; the pin keeps the record for this wake.
    runner->Pins.fetch_add(1, std::memory_order_relaxed);
    runner->WakeUp();
    runner->Pins.fetch_sub(1, std::memory_order_release);
  }

  std::mutex FLock;
  std::vector<TIdOSThread*> FParked;  // guarded by FLock
  std::size_t FMaxParked = 64;
  std::chrono::milliseconds FIdleTime{5000};
};

}  // namespace

namespace {

// Wakes the system thread whose wake the calling one left for later (see Execute), if any.
void WakeTakerLeftForLater() {
  TIdOSThread* runner = tCurrentRunner;
  if (runner == nullptr || runner->WakeLater == nullptr) return;
  TIdOSThread* taker = runner->WakeLater;
  runner->WakeLater = nullptr;
  runner->LaterBody = nullptr;
  if (BeforeWaitHook() == &WakeTakerLeftForLater) SetBeforeWait(nullptr, false);
  taker->WakeUp();
  taker->Pins.fetch_sub(1, std::memory_order_release);
}

}  // namespace

void* TIdOSThread::Main(void* self) {
  auto* runner = static_cast<TIdOSThread*>(self);
  runner->Tid = gettid();
  tCurrentRunner = runner;
  TOSThreadCache& cache = TOSThreadCache::Instance();
  TIdThread* thread = runner->Next.exchange(nullptr, std::memory_order_acq_rel);
  for (;;) {
    RenewCallingThreadTag();
    tCurrentThread = thread;
    // A body that handed itself over names the thread object this system thread runs next (its
    // creator's signal mask is this one's, see HoldStart).
    TIdThread* next = thread->Execute(runner);
    tCurrentThread = nullptr;
    if (next == nullptr) {
      if (!runner->Enlisted) break;
      // Work left without a wake may be taken back between the look and the exchange (see
      // TOSThreadCache::TakeBack); the thread is listed again then.
      do {
        if (!cache.WaitForWork(runner)) break;
        next = runner->Next.exchange(nullptr, std::memory_order_acq_rel);
      } while (next == nullptr);
      if (next == nullptr) break;
      if (!SameSignals(runner->Mask, runner->NextMask)) {
        pthread_sigmask(SIG_SETMASK, &runner->NextMask, nullptr);
        runner->Mask = runner->NextMask;
      }
    }
    thread = next;
  }
  // A pin is most often a wake under way; one kept by a hand-over (see WakeLater) may last as
  // long as the connection that holds it, so a long wait sleeps rather than spins.
  for (int spins = 0; runner->Pins.load(std::memory_order_acquire) != 0; ++spins) {
    if (spins < 100)
      std::this_thread::yield();
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  delete runner;
  return nullptr;
}

void TIdOSThread::Offer() { Enlisted = TOSThreadCache::Instance().Enlist(this); }

void SetThreadCacheLimits(std::size_t maxParked, std::chrono::milliseconds idleTime) {
  TOSThreadCache::Instance().SetLimits(maxParked, idleTime);
}

std::size_t ParkedThreadCount() { return TOSThreadCache::Instance().Parked(); }

void EndParkedThreads() { TOSThreadCache::Instance().EndAll(); }

TIdThreadSafeInteger& GActiveThreadCount() {
  static TIdThreadSafeInteger* count = new TIdThreadSafeInteger;
  return *count;
}

// ---- TIdThread ----

TIdThread::TIdThread(bool createSuspended, bool loop, const IdString& name)
    : FLoop(loop),
      FName(name),
      FOptions(itoDataOwner | (createSuspended ? itoStopped : 0u)),
      FCreateSuspended(createSuspended) {
  // The system thread waits for the first resume, so everything it reads is in place already.
  const IdString shownName = name.empty() ? IdString(UnknownThreadName) : name;
  TIdOSThread* runner = nullptr;
  const int error =
      TOSThreadCache::Instance().Run(this, runner, OSThreadNameText(shownName),
                                     tCurrentThread != nullptr ? &tCurrentThread->FStateMutex
                                                               : nullptr);
  if (error != 0) EThread::Toss(FormatInvariant(SThreadCreateError, SystemErrorText(error)));
  {
    std::lock_guard<std::mutex> state(FStateMutex);
    FOSThread = runner;
  }
  // A parked system thread carries its last work's name until it is named; it is named now,
  // not when it first runs, which may be much later. A new one has its name already.
  NameOSThread(shownName);
  GActiveThreadCount().Increment();
}

TIdThread::~TIdThread() {
  SetFreeOnTerminate(false);
  Terminate();
  // The system thread is done with the object before anything below is taken apart; a thread
  // that was never started skips its body. On its own thread the object cannot wait for itself.
  if (!IsCurrentThread()) {
    {
      std::lock_guard<std::mutex> state(FStateMutex);
      FDestroying = true;
    }
    Resume();
    WaitFor();
  }
  if ((Options() & itoReqCleanup) != 0) CleanupRun();
  TIdYarn* yarn;
  {
    TIdLock guard(FLock);
    yarn = FYarn;
    FYarn = nullptr;
  }
  delete yarn;
  GActiveThreadCount().Decrement();
  // A Resume that let this thread run may not have returned yet; it still uses the members.
  while (FResumers.load(std::memory_order_acquire) != 0) std::this_thread::yield();
}

void TIdThread::AfterConstruction() {
  if (!FCreateSuspended) Resume();
}

TIdThread* TIdThread::Execute(TIdOSThread* runner) {
  bool continuing;
  {
    std::unique_lock<std::mutex> state(FStateMutex);
    // A body handed over waits until the system thread that ran it has let go of it.
    FStateChanged.wait(state, [this] { return !FHandingOver; });
    FOSThread = runner;  // the constructor sets it too, but may not have come so far yet
    FTid = runner->Tid;
    // Also for tpNormal: the thread has its creator's nice value, a listener's raised one for
    // the connection threads.
    ApplyPriorityLocked();
    FStateChanged.wait(state, [this] { return !FSuspended; });
    continuing = FContinuing;
  }
  // The system thread that takes over the body this one handed over is woken only now that
  // this one has its new priority: lowering the priority of a running thread lets a waiting
  // one of the same priority take the processor at once, which would cost two switches. While
  // it looks for work in short rounds, its wake waits until this body is done or about to wait
  // (a socket wait calls the hook): woken now, it would run before this body is done, most
  // often only to find no connection waiting yet and wait for one, two switches more per
  // connection; afterwards it finds the connections that came meanwhile.
  if (TIdOSThread* taker = runner->WakeAfterStart) {
    runner->WakeAfterStart = nullptr;
    int expected = StandbyShort;
    if (taker->Standby.compare_exchange_strong(expected, StandbyKept,
                                               std::memory_order_acq_rel)) {
      runner->WakeLater = taker;
      SetBeforeWait(&WakeTakerLeftForLater, true);
    } else {
      taker->WakeUp();
      taker->Pins.fetch_sub(1, std::memory_order_release);
    }
  }
  if (continuing || !Terminated()) {
    // The body reports its own errors; one raised while reporting has nowhere left to go.
    try {
      ThreadBody();
    } catch (...) {
    }
    if (runner->LaterBody == nullptr) WakeTakerLeftForLater();
    // Handed over, the body goes on on another system thread: nothing of this object may be
    // touched here any more.
    if (TIdThread* next = runner->HandedOver) {
      runner->HandedOver = nullptr;
      WakeTakerLeftForLater();
      return next;
    }
  }
  // A thread stopped before it began a run phase still holds its yarn, which only CleanupRun
  // gives back: release it here, or the scheduler would wait for it for ever. Not while the
  // destructor runs, which frees the yarn itself.
  bool destroying;
  {
    std::lock_guard<std::mutex> state(FStateMutex);
    destroying = FDestroying;
  }
  if (!destroying) {
    TIdYarn* yarn;
    {
      TIdLock guard(FLock);
      yarn = FYarn;
      FYarn = nullptr;
    }
    delete yarn;
  }
  {
    // From here on the system thread is no longer this object's: a later priority or name
    // must not reach whatever it runs next.
    std::lock_guard<std::mutex> state(FStateMutex);
    FOSThread = nullptr;
    FTid = 0;
  }
  // The body handed over in this thread's place, whose taker was left unwoken, comes back here
  // when the taker has not taken it up and the body takes back its hand-overs: then nobody is
  // woken, and this system thread goes on with it at once, while the queue of connections
  // lasts, without a switch.
  TIdThread* resumed = nullptr;
  if (runner->LaterBody == nullptr) WakeTakerLeftForLater();
  if (TIdOSThread* taker = runner->WakeLater) {
    TIdThread* body = runner->LaterBody;
    runner->WakeLater = nullptr;
    runner->LaterBody = nullptr;
    SetBeforeWait(nullptr, false);
    if (TOSThreadCache::Instance().TakeBack(taker, body)) {
      std::lock_guard<std::mutex> state(body->FStateMutex);
      body->FOSThread = runner;
      resumed = body;
    }
    // Otherwise the taker runs the body already.
    taker->Pins.fetch_sub(1, std::memory_order_release);
  }
  // Work handed over from now on waits until this returns to the runner's loop. A thread that
  // frees itself is offered before its destructor runs: nothing of ours there touches the
  // system thread any more.
  if (resumed == nullptr) runner->Offer();
  if (FreeOnTerminate()) {
    delete this;
    return resumed;
  }
  // Notified under the lock: once the waiter sees the flag it may free the object, so nothing
  // of it may be touched after the unlock.
  std::lock_guard<std::mutex> state(FStateMutex);
  FFinished = true;
  FStateChanged.notify_all();
  return resumed;
}

void TIdThread::ThreadBody() {
  IdString name;
  {
    TIdLock guard(FLock);
    if (FName.empty()) FName = UnknownThreadName;
    name = FName;
  }
  NameOSThread(name);
  // A body handed over from another system thread goes on where that one left it: in the run
  // steps of the phase under way, whose before steps are done already.
  bool continuing = FContinuing;
  FContinuing = false;
  try {
    if (!continuing) BeforeThreadBody();
    try {
      while (continuing || !Terminated()) {
        if (!continuing) {
          if (Stopped()) {
            NotifyStopped();
            if (Stopped()) {
              if (Terminated()) break;
              Suspend();
              if (Terminated()) break;
            }
          }
          TIdLock guard(FLock);
          FOptions |= itoReqCleanup;
        }
        try {
          try {
            if (!continuing) {
              try {
                PrepareRun();
              } catch (...) {
                Terminate();
                throw;
              }
            }
            continuing = false;
            try {
              if (FLoop) {
                while (!Stopped()) {
                  FHoldingStarts = true;
                  RunStep();
                  FHoldingStarts = false;
                  if (FHeldStart != nullptr) {
                    if (!Stopped() && HandOverHeldStart()) return;
                    WakeHeldStart();
                  }
                }
              } else {
                RunStep();
              }
            } catch (...) {
              FHoldingStarts = false;
              WakeHeldStart();
              AfterRun();
              throw;
            }
            AfterRun();
          } catch (...) {
            Terminate();
            throw;
          }
        } catch (...) {
          CleanupRun();
          throw;
        }
        CleanupRun();
      }
    } catch (...) {
      AfterThreadBody();
      throw;
    }
    AfterThreadBody();
  } catch (const Exception& error) {
    RecordTerminatingException(typeid(error), error.Message());
    ReportException(error);
    Terminate();
  } catch (const std::exception& error) {
    RecordTerminatingException(typeid(error), Utf8ToUtf16(error.what()));
    ReportException(error);
    Terminate();
  } catch (...) {
    // Not an error object: the class is the thrown type, the report gets a stand-in.
    RecordTerminatingException(*abi::__cxa_current_exception_type(), SUnknownException);
    const Exception standIn(SUnknownException);
    ReportException(standIn);
    Terminate();
  }
}

void TIdThread::RunStep() {
  try {
    Run();
  } catch (const std::exception& error) {
    if (!RunExceptionHandled(error)) {
      Terminate();
      throw;
    }
  } catch (...) {
    Terminate();
    throw;
  }
}

void TIdThread::RecordTerminatingException(const std::type_info& errorClass, IdString message) {
  TIdLock guard(FLock);
  FTerminatingExceptionClass = &errorClass;
  FTerminatingException = std::move(message);
}

void TIdThread::Start() {
  TIdLock guard(FLock);
  if (Stopped()) {
    if (Terminated()) {
      FOptions |= itoStopped;
    } else {
      FOptions &= ~static_cast<TIdThreadOptions>(itoStopped);
      if (HoldStart()) return;
    }
    Resume();
  }
}

bool TIdThread::HoldStart() {
  TIdThread* holder = tCurrentThread;
  TIdOSThread* self = tCurrentRunner;
  if (holder == nullptr || holder == this || self == nullptr || !holder->FHoldingStarts ||
      !holder->FHandsOverStarts || holder->FHeldStart != nullptr)
    return false;
  std::lock_guard<std::mutex> state(FStateMutex);
  // Only a thread whose parked system thread has not taken it up yet, and whose creator's
  // signals are the holder's, so that neither system thread needs another mask.
  if (!FSuspended || FTid != 0 || FOSThread == nullptr ||
      !SameSignals(self->Mask, FOSThread->NextMask))
    return false;
  FSuspended = false;
  // Keeps the object alive until the holder has handed it on or woken it: once it can run, it
  // may end and free itself.
  FResumers.fetch_add(1, std::memory_order_relaxed);
  holder->FHeldStart = this;
  return true;
}

bool TIdThread::HandOverHeldStart() {
  TIdThread* started = FHeldStart;
  TIdOSThread* self = tCurrentRunner;
  TIdOSThread* taker = nullptr;
  {
    std::lock_guard<std::mutex> state(started->FStateMutex);
    if (started->FTid == 0 && started->FOSThread != nullptr) {
      taker = started->FOSThread;
      taker->Pins.fetch_add(1, std::memory_order_relaxed);
    }
  }
  if (taker == nullptr) return false;
  {
    // Set before the swap below: from it on, the taker may begin this body at once (its idle
    // time may run out now), and it waits at Execute's gate until this system thread lets go.
    std::lock_guard<std::mutex> state(FStateMutex);
    FHandingOver = true;
    FContinuing = true;
  }
  // Read before the swap: from it on, the taker may run this body, which may change it.
  const bool takesBack = FTakesBackHandOvers;
  TIdThread* expected = started;
  if (!taker->Next.compare_exchange_strong(expected, this, std::memory_order_acq_rel)) {
    // The parked system thread took up the started thread already: that one runs it.
    {
      std::lock_guard<std::mutex> state(FStateMutex);
      FHandingOver = false;
      FContinuing = false;
    }
    taker->Pins.fetch_sub(1, std::memory_order_release);
    return false;
  }
  FHeldStart = nullptr;
  {
    // Letting go: the taker applies this thread's priority and name itself when it begins.
    // Notified under the lock, and nothing of this object is touched after the unlock.
    std::lock_guard<std::mutex> state(FStateMutex);
    FOSThread = taker;
    FTid = 0;
    FHandingOver = false;
    FStateChanged.notify_all();
  }
  {
    std::lock_guard<std::mutex> state(started->FStateMutex);
    started->FOSThread = self;
  }
  started->FResumers.fetch_sub(1, std::memory_order_release);
  self->HandedOver = started;
  self->WakeAfterStart = taker;
  self->LaterBody = takesBack ? this : nullptr;
  GLastHandOver.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                      std::memory_order_relaxed);
  return true;
}

void TIdThread::WakeHeldStart() {
  TIdThread* started = FHeldStart;
  if (started == nullptr) return;
  FHeldStart = nullptr;
  // As Resume does once it has cleared the suspended state, which HoldStart did.
  TIdOSThread* sleeper = nullptr;
  {
    std::lock_guard<std::mutex> state(started->FStateMutex);
    if (started->FTid == 0 && started->FOSThread != nullptr) {
      sleeper = started->FOSThread;
      sleeper->Pins.fetch_add(1, std::memory_order_relaxed);
    }
  }
  if (sleeper != nullptr) {
    sleeper->WakeUp();
    sleeper->Pins.fetch_sub(1, std::memory_order_release);
  } else {
    started->FStateChanged.notify_all();
  }
  started->FResumers.fetch_sub(1, std::memory_order_release);
}

void TIdThread::Stop() {
  TIdLock guard(FLock);
  if (!Stopped()) {
    if (FStopMode == smTerminate) Terminate();
    FOptions |= itoStopped;
  }
}

void TIdThread::Terminate() {
  TIdLock guard(FLock);
  FOptions |= itoStopped;
  FTerminated.store(true, std::memory_order_release);
}

void TIdThread::TerminateAndWaitFor() {
  if (FreeOnTerminate()) EIdThreadTerminateAndWaitFor::Toss(RSThreadTerminateAndWaitFor);
  Terminate();
  Start();  // a suspended thread must wake up to see the flag
  WaitFor();
}

bool TIdThread::Stopped() const {
  TIdLock guard(FLock);
  return Terminated() || (FOptions & itoStopped) != 0 || Suspended();
}

bool TIdThread::Suspended() const {
  std::lock_guard<std::mutex> state(FStateMutex);
  return FSuspended;
}

void TIdThread::Resume() {
  // Woken under the lock, the thread would run at once on a busy CPU and block again on the
  // lock the waker still holds: two more switches and futex calls for every connection. So the
  // wake comes after the unlock, and FResumers keeps the object alive until it is done (the
  // thread may run to its end and free itself meanwhile; its destructor waits for the count).
  FResumers.fetch_add(1, std::memory_order_relaxed);
  bool wake = false;
  TIdOSThread* sleeper = nullptr;
  {
    std::lock_guard<std::mutex> state(FStateMutex);
    if (FSuspended) {
      FSuspended = false;
      wake = true;
      // A parked system thread handed this thread sleeps in the cache until now; it has not
      // begun the body (no thread id yet), so the record is alive, and the pin keeps it so.
      if (FTid == 0 && FOSThread != nullptr) {
        sleeper = FOSThread;
        sleeper->Pins.fetch_add(1, std::memory_order_relaxed);
      }
    }
  }
  if (sleeper != nullptr) {
    // Its work was handed over already; nobody waits on the state yet. Woken after the unlock,
    // for the same reason as above.
    sleeper->WakeUp();
    sleeper->Pins.fetch_sub(1, std::memory_order_release);
  } else if (wake) {
    FStateChanged.notify_all();
  }
  FResumers.fetch_sub(1, std::memory_order_release);
}

void TIdThread::Suspend() {
  std::unique_lock<std::mutex> state(FStateMutex, std::defer_lock);
  {
    // Checked and parked under FLock, which Start and Terminate take too: a request made after
    // the body saw the thread stopped is not lost.
    TIdLock guard(FLock);
    if (Terminated() || (FOptions & itoStopped) == 0) return;
    state.lock();
    FSuspended = true;
  }
  FStateChanged.wait(state, [this] { return !FSuspended; });
}

int TIdThread::WaitFor() {
  std::unique_lock<std::mutex> state(FStateMutex);
  FStateChanged.wait(state, [this] { return FFinished; });
  return ReturnValue();
}

bool TIdThread::IsCurrentThread() const { return tCurrentThread == this; }

TThreadPriority TIdThread::Priority() const {
  std::lock_guard<std::mutex> state(FStateMutex);
  return FPriority;
}

void TIdThread::SetPriority(TThreadPriority value) {
  std::lock_guard<std::mutex> state(FStateMutex);
  FPriority = value;
  ApplyPriorityLocked();
}

void TIdThread::ApplyPriorityLocked() {
  if (FTid == 0) return;  // the system thread applies it itself when it begins
  const int nice = NiceOf(FPriority);
  if (nice == FOSThread->Nice) return;
  // An unprivileged process may not raise a priority; the refusal is ignored.
  FOSThread->Nice =
      setpriority(PRIO_PROCESS, static_cast<id_t>(FTid), nice) == 0 ? nice : UnknownNice;
}

TIdDataObject* TIdThread::Data() const {
  TIdLock guard(FLock);
  return FData;
}

void TIdThread::SetData(TIdDataObject* value) {
  TIdLock guard(FLock);
  FData = value;
}

IdString TIdThread::Name() const {
  TIdLock guard(FLock);
  return FName;
}

void TIdThread::SetName(const IdString& value) {
  {
    TIdLock guard(FLock);
    FName = value;
  }
  NameOSThread(value.empty() ? IdString(UnknownThreadName) : value);
}

void TIdThread::NameOSThread(const IdString& name) {
  const std::string text = OSThreadNameText(name);
  std::lock_guard<std::mutex> state(FStateMutex);
  if (FOSThread == nullptr || FOSThread->Name == text) return;
  // Best effort: naming another thread goes through a file of /proc, which a process out of
  // descriptors cannot open; the body names the thread again when it begins.
  FOSThread->Name =
      pthread_setname_np(FOSThread->Handle, text.c_str()) == 0 ? text : std::string();
}

TIdThreadStopMode TIdThread::StopMode() const {
  TIdLock guard(FLock);
  return FStopMode;
}

void TIdThread::SetStopMode(TIdThreadStopMode value) {
  TIdLock guard(FLock);
  FStopMode = value;
}

IdString TIdThread::TerminatingException() const {
  TIdLock guard(FLock);
  return FTerminatingException;
}

const std::type_info* TIdThread::TerminatingExceptionClass() const {
  TIdLock guard(FLock);
  return FTerminatingExceptionClass;
}

TIdYarn* TIdThread::Yarn() const {
  TIdLock guard(FLock);
  return FYarn;
}

void TIdThread::SetYarn(TIdYarn* value) {
  TIdLock guard(FLock);
  FYarn = value;
}

TIdThreadOptions TIdThread::Options() const {
  TIdLock guard(FLock);
  return FOptions;
}

void TIdThread::SetOptions(TIdThreadOptions value) {
  TIdLock guard(FLock);
  FOptions = value;
}

void TIdThread::CleanupRun() {
  TIdYarn* yarn;
  TIdDataObject* data = nullptr;
  {
    TIdLock guard(FLock);
    FOptions &= ~static_cast<TIdThreadOptions>(itoReqCleanup);
    yarn = FYarn;
    FYarn = nullptr;
    if ((FOptions & itoDataOwner) != 0) {
      data = FData;
      FData = nullptr;
    }
  }
  // Outside the lock: freeing the yarn releases it in the scheduler, which takes other locks.
  delete yarn;
  delete data;
}

void TIdThread::ReportException(const std::exception& error) {
  if (OnException) OnException(this, error);
}

void TIdThread::NotifyStopped() {
  if (OnStopped) OnStopped(this);
}

bool TIdThread::RunExceptionHandled(const std::exception&) { return false; }

// ---- TIdThreadWithTask ----

TIdThreadWithTask::TIdThreadWithTask(TIdTask* task, const IdString& name)
    : TIdThread(true, true, name), FTask(task) {}

TIdThreadWithTask::~TIdThreadWithTask() { FTask.reset(); }

void TIdThreadWithTask::SetTask(TIdTask* value) {
  if (value != FTask.get()) FTask.reset(value);
}

void TIdThreadWithTask::PrepareRun() {
  TIdThread::PrepareRun();
  FTask->DoBeforeRun();
}

void TIdThreadWithTask::Run() {
  if (!FTask->DoRun()) Stop();
}

void TIdThreadWithTask::AfterRun() {
  FTask->DoAfterRun();
  TIdThread::AfterRun();
}

void TIdThreadWithTask::ReportException(const std::exception& error) {
  TIdThread::ReportException(error);
  FTask->DoException(error);
}

}  // namespace quolen
