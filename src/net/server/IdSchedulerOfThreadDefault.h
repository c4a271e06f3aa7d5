// The scheduler that makes a new thread for every yarn and frees it when the yarn is released.
#pragma once

#include "net/server/IdSchedulerOfThread.h"

namespace quolen {

class TIdSchedulerOfThreadDefault : public TIdSchedulerOfThread {
 public:
  explicit TIdSchedulerOfThreadDefault(const TIdCreation& creation)
      : TIdSchedulerOfThread(creation) {}
  // Ends every yarn while the releases still reach this class's ReleaseYarn.
  ~TIdSchedulerOfThreadDefault() override;

  // A yarn over a new suspended thread, listed in ActiveYarns.
  TIdYarn* AcquireYarn() override;
  // Unlists the yarn and ends its thread: on the thread itself the thread frees itself when its
  // body returns; from any other thread it is resumed, waited for and freed.
  void ReleaseYarn(TIdYarn* yarn) override;
};

}  // namespace quolen
