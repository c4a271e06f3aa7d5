// The thread every concurrent piece of work runs on: an operating-system thread with a fixed
// life cycle of run phases (prepare, run once or repeatedly, after, clean-up), stop, restart and
// terminate requests that any thread may make, and the error that ended it recorded and
// reported. TIdThreadWithTask hands the three steps of a phase to a task object.
//
// Life cycle. The operating-system thread is given by the constructor and waits on the object's
// own condition variable until it is resumed (by Start, or by AfterConstruction for a thread
// created not suspended); a thread in suspend stop mode parks itself the same way between run
// phases. A thread told to terminate before it ever ran skips its body; one that ends without
// having run a phase gives its yarn back itself.
//
// System threads are reused. Making and ending one costs more than a small connection's whole
// work, so a system thread whose TIdThread is done parks for a while in a process-wide cache and
// runs the next TIdThread that is made. Nothing outlives its TIdThread but the bare system
// thread: its name, priority, signal mask (the creator's, as for a new thread) and identity tag
// are set afresh for each one, and only when they differ from what the system thread has.
// CPU affinity and scheduling policy stay those of the system thread's first creator. A thread
// that hands over its starts (SetHandsOverStarts) trades system threads with the thread it
// starts: only which system thread runs which object changes.
//
// Destruction. Free a thread only when its body has returned or never began (after
// TerminateAndWaitFor or WaitFor, or before Start): the destructor waits for the operating-system
// thread, but by then the subclass parts are gone. A thread set to free itself on termination
// deletes itself on its own thread once its body returns; nobody else may free or wait for it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <typeinfo>
#include <utility>

#include "errors/IdExceptionCore.h"
#include "core/IdThreadSafe.h"

namespace quolen {

class TIdTask;
class TIdThread;
class TIdYarn;
struct TIdOSThread;

// The root of objects handed to a thread or a task as user data, so that an owner can free them.
class TIdDataObject {
 public:
  TIdDataObject() = default;
  virtual ~TIdDataObject() = default;
  TIdDataObject(const TIdDataObject&) = delete;
  TIdDataObject& operator=(const TIdDataObject&) = delete;
};

enum TThreadPriority : std::uint8_t {
  tpIdle,
  tpLowest,
  tpLower,
  tpNormal,
  tpHigher,
  tpHighest,
  tpTimeCritical
};

enum TIdThreadStopMode : std::uint8_t { smTerminate, smSuspend };

// Bits of TIdThreadOptions.
enum TIdThreadOption : unsigned {
  itoStopped = 1u << 0,
  itoReqCleanup = 1u << 1,
  itoDataOwner = 1u << 2,
  itoTag = 1u << 3
};
using TIdThreadOptions = unsigned;

using TIdExceptionThreadEvent =
    std::function<void(TIdThread* thread, const std::exception& exception)>;
using TIdNotifyThreadEvent = std::function<void(TIdThread* thread)>;

// Stack of every thread made here: connection threads must be small so that thousands of open
// connections fit in memory. Sanitizers need far more stack per frame.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::size_t IdThreadStackSize = 1024 * 1024;
#else
inline constexpr std::size_t IdThreadStackSize = 256 * 1024;
#endif

// The number of thread objects alive in the process: +1 in each constructor, -1 in each
// destructor. Never freed, so that a thread freeing itself late in the process still finds it.
TIdThreadSafeInteger& GActiveThreadCount();

// The cache of parked system threads: at most `maxParked` wait at once, each at most `idleTime`
// before it ends (64 and 5 s by default; 0 parked turns reuse off). Lowering the limits ends
// the parked threads beyond them at once.
void SetThreadCacheLimits(std::size_t maxParked, std::chrono::milliseconds idleTime);
// System threads parked now.
std::size_t ParkedThreadCount();
// Ends every parked system thread now (they leave the process shortly after).
void EndParkedThreads();

class TIdThread {
 public:
  // Takes a parked operating-system thread or makes one. A thread created not suspended starts once
  // AfterConstruction runs (CreateThread below does both), because its body calls virtual steps
  // that a half-built object does not have yet. Raises EThread when the system refuses a thread.
  explicit TIdThread(bool createSuspended = true, bool loop = true, const IdString& name = {});
  // Terminates the thread and waits until the system thread is done with it, then
  // runs an outstanding CleanupRun and frees the yarn. A thread that holds a scheduler's yarn
  // is freed through that yarn's release, not directly.
  virtual ~TIdThread();
  TIdThread(const TIdThread&) = delete;
  TIdThread& operator=(const TIdThread&) = delete;

  // Starts a thread created not suspended; does nothing for one created suspended.
  void AfterConstruction();

  // When stopped: clears the stop bit (keeps it when terminated) and resumes the thread.
  virtual void Start();
  // When not stopped: terminates in smTerminate mode; sets the stop bit in either mode.
  virtual void Stop();
  // Sets the stop bit and the terminate flag.
  virtual void Terminate();
  // Terminate, Start and wait for the end. Raises EIdThreadTerminateAndWaitFor for a thread set
  // to free itself.
  virtual void TerminateAndWaitFor();

  // Terminated, or the stop bit set, or suspended.
  bool Stopped() const;
  bool Terminated() const { return FTerminated.load(std::memory_order_acquire); }
  // Waiting to be resumed: never started, or parked between run phases.
  bool Suspended() const;
  // Lets a suspended thread go on; no change of the state bits.
  void Resume();
  // Waits until the body has returned (or was skipped); gives ReturnValue. Not for a thread set
  // to free itself, nor on the thread itself.
  int WaitFor();
  // Whether the caller runs on this very thread.
  bool IsCurrentThread() const;

  bool FreeOnTerminate() const { return FFreeOnTerminate.load(std::memory_order_acquire); }
  void SetFreeOnTerminate(bool value) { FFreeOnTerminate.store(value, std::memory_order_release); }
  // Applied whenever the system thread begins, tpNormal included, and at once on a running one.
  // The levels are steps from the main thread's nice value. Best effort: the system may refuse
  // a raise, which is ignored.
  TThreadPriority Priority() const;
  void SetPriority(TThreadPriority value);
  int ReturnValue() const { return FReturnValue.load(std::memory_order_acquire); }

  // User data; freed by CleanupRun when itoDataOwner is set (the default).
  TIdDataObject* Data() const;
  void SetData(TIdDataObject* value);
  // Loop mode: the run step repeats while the thread is not stopped. Set before Start.
  bool Loop() const { return FLoop; }
  void SetLoop(bool value) { FLoop = value; }
  // Also names the system thread (its first 15 bytes; "IdThread (unknown)" while empty).
  IdString Name() const;
  void SetName(const IdString& value);
  TIdThreadStopMode StopMode() const;
  void SetStopMode(TIdThreadStopMode value);
  // The message and the class of the error that ended the body; empty and nullptr before.
  IdString TerminatingException() const;
  const std::type_info* TerminatingExceptionClass() const;
  // The scheduler's handle for this thread; owned, freed by CleanupRun.
  TIdYarn* Yarn() const;
  void SetYarn(TIdYarn* value);

  // Loop mode; set on this thread (or before Start). A thread that this one starts while the
  // setting is on, during a run step and on its own system thread, is not woken on the
  // system thread made ready for it: once the step is over, this system thread runs the
  // started thread, and the other one takes over this thread's next run steps (then its after
  // steps). Thread objects, steps and their order stay as they are; only the system threads
  // beneath trade places, each taking the name and priority of the object it runs now. On a
  // busy processor a start then costs no switch: the starter is not preempted by the thread
  // it woke, and the started thread runs at once. The other system thread is woken only once
  // the started thread's body is done or about to wait on a socket (parked ones that may be
  // taken so look for work every 2 ms meanwhile). A subclass that overrides ThreadBody touches
  // nothing of the object after the base body returns, which may go on elsewhere by then.
  bool HandsOverStarts() const { return FHandsOverStarts; }
  void SetHandsOverStarts(bool value) { FHandsOverStarts = value; }
  // With hand-overs: when the started thread's body is done before the other system thread has
  // begun this thread's next run steps (it is woken only then, or when the started thread
  // waits on a socket), this system thread takes them back and goes on with them itself, and
  // the other stays parked. Thread objects, steps, names and priorities are as with the trade;
  // only the system thread beneath the next steps may be the one of the steps before. Off by
  // default; set before Start or on this thread.
  bool TakesBackHandOvers() const { return FTakesBackHandOvers; }
  void SetTakesBackHandOvers(bool value) { FTakesBackHandOvers = value; }

  // Both set before Start; called on this thread.
  TIdExceptionThreadEvent OnException;
  TIdNotifyThreadEvent OnStopped;

 protected:
  virtual void AfterRun() {}
  virtual void AfterThreadBody() {}
  virtual void BeforeThreadBody() {}
  virtual void PrepareRun() {}
  // Clears itoReqCleanup, frees the yarn and, when owned, the data.
  virtual void CleanupRun();
  // Raises OnException.
  virtual void ReportException(const std::exception& error);
  // Raises OnStopped.
  virtual void NotifyStopped();
  // True keeps the thread running after an error of the run step.
  virtual bool RunExceptionHandled(const std::exception& error);
  virtual void Run() = 0;
  // The outer body run on the operating-system thread.
  virtual void ThreadBody();

  TIdThreadOptions Options() const;
  void SetOptions(TIdThreadOptions value);
  void SetReturnValue(int value) { FReturnValue.store(value, std::memory_order_release); }

 private:
  friend struct TIdOSThread;
  // The part of the system thread's run that belongs to this object. Gives the thread object
  // the system thread runs next when the body was handed over (nothing of this one may be
  // touched then), else null.
  TIdThread* Execute(TIdOSThread* runner);
  // In Start, on the starting thread: keeps the start for a hand-over when the calling thread
  // hands over its starts and is in a run step; true when kept.
  bool HoldStart();
  // After the run step, on this thread's system thread: gives this body to the system thread
  // made ready for the kept start, which this one runs instead; false when that system thread
  // has taken up the started thread already (it is then still to be woken).
  bool HandOverHeldStart();
  // Wakes a kept start where it is (the step failed, the thread stopped, no hand-over).
  void WakeHeldStart();
  void RunStep();
  void RecordTerminatingException(const std::type_info& errorClass, IdString message);
  // Parks the calling (own) thread unless a Start or Terminate came in since the check.
  void Suspend();
  bool SuspendedLocked() const;
  void ApplyPriorityLocked();
  // Gives the system thread the name's 15-byte cut, unless it has it already.
  void NameOSThread(const IdString& name);

  TIdDataObject* FData = nullptr;             // guarded by FLock
  mutable TIdCriticalSection FLock;           // options, name, stop mode, yarn, data, transitions
  bool FLoop;                                 // set before Start
  IdString FName;                             // guarded by FLock
  TIdThreadStopMode FStopMode = smTerminate;  // guarded by FLock
  TIdThreadOptions FOptions;                  // guarded by FLock
  IdString FTerminatingException;             // guarded by FLock
  const std::type_info* FTerminatingExceptionClass = nullptr;  // guarded by FLock
  TIdYarn* FYarn = nullptr;                                    // guarded by FLock

  // The runtime's part: the system thread and its suspended, finished and priority states.
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FFreeOnTerminate{false};
  std::atomic<int> FReturnValue{0};
  bool FCreateSuspended;
  mutable std::mutex FStateMutex;  // taken after FLock, never before it
  std::condition_variable FStateChanged;
  bool FSuspended = true;                // guarded by FStateMutex
  bool FFinished = false;                // guarded by FStateMutex
  bool FDestroying = false;              // guarded by FStateMutex; the destructor waits for the end
  // The system thread while it serves this object, nullptr before and after; guarded by
  // FStateMutex.
  TIdOSThread* FOSThread = nullptr;
  pid_t FTid = 0;                        // guarded by FStateMutex; 0 unless FOSThread runs us
  TThreadPriority FPriority = tpNormal;  // guarded by FStateMutex
  // Resume calls under way; the destructor waits until none is left.
  std::atomic<int> FResumers{0};
  // Hand-overs (see SetHandsOverStarts).
  bool FHandsOverStarts = false;    // set before Start or on this thread
  bool FTakesBackHandOvers = false; // likewise
  bool FHoldingStarts = false;      // in a loop-mode run step; this thread's system thread only
  TIdThread* FHeldStart = nullptr;  // a kept start; this thread's system thread only
  // The body goes on from a run step another system thread ran; written under FStateMutex.
  bool FContinuing = false;
  bool FHandingOver = false;  // guarded by FStateMutex; the taker waits while it is set
};

// Makes a thread of class T and lets it start when it was created not suspended.
template <class T, class... A>
T* CreateThread(A&&... args) {
  T* thread = new T(std::forward<A>(args)...);
  thread->AfterConstruction();
  return thread;
}

// A thread whose before, run and after steps are those of its task, which it owns. It is started
// only once it has a task.
class TIdThreadWithTask : public TIdThread {
 public:
  // Created suspended, in loop mode. When the thread cannot be made, the task stays the caller's.
  explicit TIdThreadWithTask(TIdTask* task = nullptr, const IdString& name = {});
  // Frees the task.
  ~TIdThreadWithTask() override;

  TIdTask* Task() const { return FTask.get(); }
  // Takes ownership; a different task replaces (and frees) the current one. Set before Start.
  void SetTask(TIdTask* value);

 protected:
  void PrepareRun() override;
  // The task's run step; when it gives false, Stop.
  void Run() override;
  void AfterRun() override;
  void ReportException(const std::exception& error) override;

 private:
  std::unique_ptr<TIdTask> FTask;
};

// Makes a thread for a scheduler: the task (may be none) and the thread's name.
using TIdThreadWithTaskClass =
    std::function<TIdThreadWithTask*(TIdTask* task, const IdString& name)>;

}  // namespace quolen
