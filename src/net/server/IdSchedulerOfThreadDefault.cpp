#include "net/server/IdSchedulerOfThreadDefault.h"

namespace quolen {

TIdSchedulerOfThreadDefault::~TIdSchedulerOfThreadDefault() { TerminateAllYarns(); }

TIdYarn* TIdSchedulerOfThreadDefault::AcquireYarn() {
  TIdThreadWithTask* thread = NewThread();
  TIdYarn* yarn;
  try {
    yarn = NewYarn(thread);
  } catch (...) {
    delete thread;
    throw;
  }
  ActiveYarns()->Add(yarn);
  return yarn;
}

void TIdSchedulerOfThreadDefault::ReleaseYarn(TIdYarn* yarn) {
  auto* yarnOfThread = dynamic_cast<TIdYarnOfThread*>(yarn);
  TIdThreadWithTask* thread = nullptr;
  {
    // The thread is taken from the yarn and the yarn unlisted in one step under the list's
    // lock, which TerminateAllYarns holds while it looks at the listed yarns' threads: it must
    // never see a listed yarn whose release is under way, or it would free that yarn again.
    TIdThreadListLock<TIdYarn> locked(*ActiveYarns());
    if (yarnOfThread != nullptr) {
      thread = yarnOfThread->FThread;
      yarnOfThread->FThread = nullptr;
    }
    TIdSchedulerOfThread::ReleaseYarn(yarn);
  }
  // Nothing of this scheduler is touched from here on: once the yarn is unlisted, the scheduler
  // may be destroyed.
  if (thread != nullptr) {
    thread->SetYarn(nullptr);
    thread->Terminate();
    if (thread->IsCurrentThread()) {
      thread->SetFreeOnTerminate(true);
    } else {
      thread->Resume();
      thread->WaitFor();
      delete thread;
    }
  }
}

}  // namespace quolen
