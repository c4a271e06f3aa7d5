/*
 * Gives the base handler's empty answers, its unowned link to a scheduler, and the pause that
 * accept loops take after a failure.
 */
#include "net/server/IdServerIOHandler.h"

#include "protocols/IdTicks.h"

namespace quolen {

void PauseAfterListenFailure(TIdThread& listener) {
  // In slices, so that deactivation does not wait for a whole pause.
  constexpr std::uint32_t SliceMs = 10;
  // With 100 ms in slices of 10 this sleeps at most ten times, and a stop is noticed after about
  // one slice.
  for (std::uint32_t waited = 0; waited < IdListenFailurePauseMs && !listener.Stopped();
       waited += SliceMs)
    SleepMs(SliceMs);
}

TIdIOHandler* TIdServerIOHandler::Accept(TIdSocketHandle*, TIdThread*, TIdYarn*) { return nullptr; }

TIdIOHandler* TIdServerIOHandler::MakeClientIOHandler(TIdYarn*) { return nullptr; }

void TIdServerIOHandler::SetScheduler(TIdScheduler* value) {
  if (value == FScheduler) return;
  if (FScheduler != nullptr) RemoveFreeNotification(FScheduler);
  FScheduler = value;
  if (value != nullptr) FreeNotification(value);
}

void TIdServerIOHandler::Notification(TComponent* component, TOperation operation) {
  TIdComponent::Notification(component, operation);
  // Without this the pointer would dangle once the scheduler is destroyed.
  if (operation == opRemove && component == FScheduler) FScheduler = nullptr;
}

}  // namespace quolen
