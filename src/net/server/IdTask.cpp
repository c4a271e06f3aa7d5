/*
 * Passes each step on to its virtual counterpart and frees the attached data at the end.
 */
#include "net/server/IdTask.h"

namespace quolen {

TIdTask::TIdTask(TIdYarn* yarn) : FYarn(yarn) {}

TIdTask::~TIdTask() {
  TIdDataObject* data = FData;
  FData = nullptr;
  delete data;
}

void TIdTask::DoBeforeRun() {
  // Set first, so it stays true even when TaskBeforeRun throws.
  FBeforeRunDone = true;
  TaskBeforeRun();
}

bool TIdTask::DoRun() { return TaskRun(); }

void TIdTask::DoAfterRun() { TaskAfterRun(); }

void TIdTask::DoException(const std::exception& error) { TaskException(error); }

}  // namespace quolen
