#include "net/server/IdServerIOHandler.h"

namespace quolen {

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
  if (operation == opRemove && component == FScheduler) FScheduler = nullptr;
}

}  // namespace quolen
