#include "net/server/IdScheduler.h"

#include "protocols/IdGlobal.h"

namespace quolen {

TIdScheduler::~TIdScheduler() = default;

void TIdScheduler::PrepareComponent() {
  TIdBaseComponent::PrepareComponent();
  FActiveYarns = std::make_unique<TIdThreadSafeList<TIdYarn>>();
}

void TIdScheduler::ReleaseYarn(TIdYarn* yarn) {
  if (FActiveYarns) FActiveYarns->Remove(yarn);
}

void TIdScheduler::TerminateAllYarns() {
  if (!FActiveYarns) return;  // preparation never ran to the end
  for (;;) {
    {
      TIdThreadListLock<TIdYarn> locked(*FActiveYarns);
      std::vector<TIdYarn*>& yarns = locked.Items();
      if (yarns.empty()) return;
      // By index: terminating a yarn may unlist it (and only it) on this very thread.
      for (std::size_t i = yarns.size(); i-- > 0;) {
        if (i < yarns.size()) TerminateYarn(yarns[i]);
      }
    }
    SleepMs(500);
  }
}

}  // namespace quolen
