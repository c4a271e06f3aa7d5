#include "net/server/IdThread.h"

#include <cxxabi.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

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
  errno = 0;
  int base = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
  if (base == -1 && errno != 0) base = 0;
  return std::clamp(base + step, -20, 19);
}

}  // namespace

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
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, IdThreadStackSize);
  // The new thread waits for its first resume, so everything it reads is in place already.
  const int error = pthread_create(&FHandle, &attributes, &ThreadEntry, this);
  pthread_attr_destroy(&attributes);
  if (error != 0) EThread::Toss(FormatInvariant(SThreadCreateError, SystemErrorText(error)));
  // A new thread carries its creator's name (a listener's, for the spare threads it makes)
  // until it is named; it is named now, not when it first runs, which may be much later.
  NameOSThread(name.empty() ? IdString(UnknownThreadName) : name);
  GActiveThreadCount().Increment();
}

TIdThread::~TIdThread() {
  SetFreeOnTerminate(false);
  Terminate();
  // The system thread is done with the object before anything below is taken apart; a thread
  // that was never started skips its body. On its own thread the object cannot wait for itself.
  if (IsCurrentThread()) {
    pthread_detach(FHandle);
  } else {
    {
      std::lock_guard<std::mutex> state(FStateMutex);
      FDestroying = true;
    }
    Resume();
    pthread_join(FHandle, nullptr);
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

void* TIdThread::ThreadEntry(void* self) {
  static_cast<TIdThread*>(self)->Execute();
  return nullptr;
}

void TIdThread::Execute() {
  {
    std::unique_lock<std::mutex> state(FStateMutex);
    FTid = gettid();
    // Also for tpNormal: the thread has its creator's nice value, a listener's raised one for
    // the connection threads.
    ApplyPriorityLocked();
    FStateChanged.wait(state, [this] { return !FSuspended; });
  }
  if (!Terminated()) {
    // The body reports its own errors; one raised while reporting has nowhere left to go.
    try {
      ThreadBody();
    } catch (...) {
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
  if (FreeOnTerminate()) {
    delete this;
    return;
  }
  std::lock_guard<std::mutex> state(FStateMutex);
  FFinished = true;
  FStateChanged.notify_all();
}

void TIdThread::ThreadBody() {
  IdString name;
  {
    TIdLock guard(FLock);
    if (FName.empty()) FName = UnknownThreadName;
    name = FName;
  }
  SetOSThreadName(name);
  try {
    BeforeThreadBody();
    try {
      while (!Terminated()) {
        if (Stopped()) {
          NotifyStopped();
          if (Stopped()) {
            if (Terminated()) break;
            Suspend();
            if (Terminated()) break;
          }
        }
        {
          TIdLock guard(FLock);
          FOptions |= itoReqCleanup;
        }
        try {
          try {
            try {
              PrepareRun();
            } catch (...) {
              Terminate();
              throw;
            }
            try {
              if (FLoop) {
                while (!Stopped()) RunStep();
              } else {
                RunStep();
              }
            } catch (...) {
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
    }
    Resume();
  }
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
  {
    std::lock_guard<std::mutex> state(FStateMutex);
    if (FSuspended) {
      FSuspended = false;
      wake = true;
    }
  }
  if (wake) FStateChanged.notify_all();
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

bool TIdThread::IsCurrentThread() const { return pthread_equal(pthread_self(), FHandle) != 0; }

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
  // An unprivileged process may not raise a priority; the refusal is ignored.
  setpriority(PRIO_PROCESS, static_cast<id_t>(FTid), NiceOf(FPriority));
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
  // Best effort: naming another thread goes through a file of /proc, which a process out of
  // descriptors cannot open; the body names the thread again when it begins.
  pthread_setname_np(FHandle, OSThreadNameText(name).c_str());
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
