// A task: the unit of work a thread runs, made of a before step, a run step repeated while it
// answers true, an after step and an error step. The connection contexts are tasks.
#pragma once

#include <exception>

#include "net/server/IdThread.h"

namespace quolen {

class TIdYarn;

class TIdTask {
 public:
  // The yarn the task is made for; not owned.
  explicit TIdTask(TIdYarn* yarn);
  // Frees the data.
  virtual ~TIdTask();
  TIdTask(const TIdTask&) = delete;
  TIdTask& operator=(const TIdTask&) = delete;

  // The before step has been started.
  bool BeforeRunDone() const { return FBeforeRunDone; }
  // User data, freed with the task; setting it does not free the data held before.
  TIdDataObject* Data() const { return FData; }
  void SetData(TIdDataObject* value) { FData = value; }
  TIdYarn* Yarn() const { return FYarn; }

  void DoBeforeRun();
  bool DoRun();
  void DoAfterRun();
  void DoException(const std::exception& error);

 protected:
  virtual void TaskAfterRun() {}
  virtual void TaskBeforeRun() {}
  virtual bool TaskRun() = 0;
  virtual void TaskException(const std::exception&) {}

 private:
  bool FBeforeRunDone = false;
  TIdDataObject* FData = nullptr;
  TIdYarn* FYarn;
};

}  // namespace quolen
