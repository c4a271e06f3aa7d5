/*
 * Gives each yarn a thread: the thread is made suspended, receives its task in StartYarn and only
 * then starts. A yarn stays on the scheduler's active list until it is deleted, and
 * TerminateAllYarns waits for that list to empty.
 */
#include "net/server/IdSchedulerOfThread.h"

#include "errors/IdException.h"
#include "errors/IdResourceStrings.h"
#include "protocols/IdGlobal.h"

namespace quolen {

// ---- TIdYarnOfThread ----

TIdYarnOfThread::TIdYarnOfThread(TIdScheduler* scheduler, TIdThreadWithTask* thread)
    : FScheduler(scheduler), FThread(thread) {
  FThread->SetYarn(this);
}

TIdYarnOfThread::~TIdYarnOfThread() { FScheduler->ReleaseYarn(this); }

// ---- TIdSchedulerOfThread ----

TIdSchedulerOfThread::~TIdSchedulerOfThread() { TerminateAllYarns(); }

void TIdSchedulerOfThread::PrepareComponent() {
  TIdScheduler::PrepareComponent();
  FMaxThreads = 0;
  FThreadPriority = tpNormal;
  FThreadClass = [](TIdTask* task, const IdString& name) {
    return new TIdThreadWithTask(task, name);
  };
}

TIdThreadWithTask* TIdSchedulerOfThread::NewThread() {
  // Refuses once more than FMaxThreads yarns are listed: with a limit of 2, two listed yarns still
  // pass and three do not. Zero means no limit.
  if (FMaxThreads != 0 &&
      !IsCountLessThan(ActiveYarns(), static_cast<std::size_t>(FMaxThreads) + 1)) {
    EIdSchedulerMaxThreadsExceeded::Toss(RSchedMaxThreadEx);
  }
  TIdThreadWithTask* thread = FThreadClass(nullptr, FormatInvariant(u"%s User", Name()));
  if (FThreadPriority != tpNormal) thread->SetPriority(FThreadPriority);
  return thread;
}

TIdYarnOfThread* TIdSchedulerOfThread::NewYarn(TIdThreadWithTask* thread) {
  if (thread == nullptr) EIdException::Toss(RSThreadSchedulerThreadRequired);
  return new TIdYarnOfThread(this, thread);
}

void TIdSchedulerOfThread::StartYarn(TIdYarn* yarn, TIdTask* task) {
  TIdThreadWithTask* thread = static_cast<TIdYarnOfThread*>(yarn)->Thread();
  thread->SetTask(task);
  thread->Start();
}

void TIdSchedulerOfThread::TerminateYarn(TIdYarn* yarn) {
  auto* yarnOfThread = dynamic_cast<TIdYarnOfThread*>(yarn);
  TIdThreadWithTask* thread = yarnOfThread != nullptr ? yarnOfThread->Thread() : nullptr;
  // A suspended thread cannot give its yarn back, so the yarn is deleted here, which unlists it. A
  // running thread is only asked to stop and stays listed until it finishes.
  if (thread == nullptr || thread->Suspended()) {
    delete yarn;
  } else {
    thread->Stop();
  }
}

}  // namespace quolen
