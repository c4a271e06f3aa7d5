// The scheduler: hands out a yarn (a unit of execution) for each piece of work, keeps the
// yarns that are active, and stops them all on demand.
#pragma once

#include <memory>

#include "net/stack/IdComponent.h"
#include "core/IdThreadSafe.h"

namespace quolen {

class TIdTask;

// The scheduler's handle for one unit of execution.
class TIdYarn {
 public:
  TIdYarn() = default;
  virtual ~TIdYarn() = default;
  TIdYarn(const TIdYarn&) = delete;
  TIdYarn& operator=(const TIdYarn&) = delete;
};

class TIdScheduler : public TIdBaseComponent {
 public:
  explicit TIdScheduler(const TIdCreation& creation) : TIdBaseComponent(creation) {}
  ~TIdScheduler() override;

  // The active yarns (not owned by the list); made by PrepareComponent.
  TIdThreadSafeList<TIdYarn>* ActiveYarns() const { return FActiveYarns.get(); }

  // A new yarn, listed in ActiveYarns, ready for StartYarn.
  virtual TIdYarn* AcquireYarn() = 0;
  // Called by the server before it starts listening.
  virtual void Init() {}
  // Unlists the yarn (first match).
  virtual void ReleaseYarn(TIdYarn* yarn);
  // Runs the task (which the yarn's unit takes over) on the yarn.
  virtual void StartYarn(TIdYarn* yarn, TIdTask* task) = 0;
  virtual void TerminateYarn(TIdYarn* yarn) = 0;
  // Asks every listed yarn, from the last to the first, to terminate, and repeats every 500 ms
  // until none is listed; there is no time limit. The list's lock is held while asking and
  // released while pausing, so that finishing threads can unlist themselves.
  virtual void TerminateAllYarns();

 protected:
  void PrepareComponent() override;

 private:
  std::unique_ptr<TIdThreadSafeList<TIdYarn>> FActiveYarns;
};

}  // namespace quolen
