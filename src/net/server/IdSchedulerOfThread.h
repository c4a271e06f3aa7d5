// The scheduler that gives every yarn a thread of its own.
#pragma once

#include "net/server/IdScheduler.h"
#include "net/server/IdThread.h"

namespace quolen {

class TIdSchedulerOfThreadDefault;

// A yarn that stands for one thread (not owned). The thread owns the yarn and frees it when its
// run phase ends; freeing the yarn releases it from its scheduler.
class TIdYarnOfThread : public TIdYarn {
 public:
  // Becomes the thread's yarn.
  TIdYarnOfThread(TIdScheduler* scheduler, TIdThreadWithTask* thread);
  // The scheduler's ReleaseYarn.
  ~TIdYarnOfThread() override;

  TIdThreadWithTask* Thread() const { return FThread; }

 private:
  friend class TIdSchedulerOfThreadDefault;  // clears the thread when it releases the yarn

  TIdScheduler* FScheduler;
  TIdThreadWithTask* FThread;
};

class TIdSchedulerOfThread : public TIdScheduler {
 public:
  explicit TIdSchedulerOfThread(const TIdCreation& creation) : TIdScheduler(creation) {}
  // TerminateAllYarns.
  ~TIdSchedulerOfThread() override;

  // The most yarns at once beyond which NewThread refuses; 0 = no limit.
  int MaxThreads() const { return FMaxThreads; }
  void SetMaxThreads(int value) { FMaxThreads = value; }
  TThreadPriority ThreadPriority() const { return FThreadPriority; }
  void SetThreadPriority(TThreadPriority value) { FThreadPriority = value; }
  // Makes the threads; by default plain TIdThreadWithTask.
  const TIdThreadWithTaskClass& ThreadClass() const { return FThreadClass; }
  void SetThreadClass(TIdThreadWithTaskClass value) { FThreadClass = std::move(value); }

  // The yarn's thread takes the task over and starts.
  void StartYarn(TIdYarn* yarn, TIdTask* task) override;
  // A yarn without thread, or whose thread is suspended (never started or parked), is freed,
  // which releases it; otherwise its thread is stopped.
  void TerminateYarn(TIdYarn* yarn) override;

  // A suspended thread without task named "<scheduler name> User". Raises
  // EIdSchedulerMaxThreadsExceeded when MaxThreads is set and more yarns than that are listed.
  virtual TIdThreadWithTask* NewThread();
  // Raises EIdException when there is no thread.
  TIdYarnOfThread* NewYarn(TIdThreadWithTask* thread);

 protected:
  void PrepareComponent() override;

 private:
  int FMaxThreads = 0;
  TThreadPriority FThreadPriority = tpNormal;
  TIdThreadWithTaskClass FThreadClass;
};

}  // namespace quolen
