/*
 * Calls a task's public Do steps by hand, without a thread or scheduler, and compares what the
 * overridden steps recorded. It also checks that a task frees the data object given to it.
 */
#include "net/server/IdTask.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "net/server/IdScheduler.h"

namespace quolen {
namespace {

class TFlagData : public TIdDataObject {
 public:
  explicit TFlagData(bool& freed) : FFreed(freed) {}
  ~TFlagData() override { FFreed = true; }

 private:
  bool& FFreed;
};

// Records what each step saw, so that the flag's timing and the forwarding show.
class TRecordingTask : public TIdTask {
 public:
  using TIdTask::TIdTask;
  std::vector<std::string> Seen;

 protected:
  // Reads the flag inside the step: had DoBeforeRun set it only after forwarding, plain "before"
  // would be recorded.
  void TaskBeforeRun() override { Seen.push_back(BeforeRunDone() ? "before, flag set" : "before"); }
  bool TaskRun() override {
    Seen.push_back("run");
    return false;
  }
  void TaskAfterRun() override { Seen.push_back("after"); }
  void TaskException(const std::exception& error) override {
    Seen.push_back(std::string("exception ") + error.what());
  }
};

TEST(IdTask, StepsForwardAndTheBeforeFlagIsSetFirst) {
  TIdYarn yarn;
  TRecordingTask task(&yarn);
  EXPECT_EQ(task.Yarn(), &yarn);
  EXPECT_FALSE(task.BeforeRunDone());
  task.DoBeforeRun();
  EXPECT_TRUE(task.BeforeRunDone());
  EXPECT_FALSE(task.DoRun());
  task.DoAfterRun();
  task.DoException(std::runtime_error("lost"));
  EXPECT_EQ(task.Seen,
            (std::vector<std::string>{"before, flag set", "run", "after", "exception lost"}));
}

TEST(IdTask, FreesItsData) {
  bool freed = false;
  {
    TRecordingTask task(nullptr);
    // The task takes over the raw pointer and frees it at the block's end; the flag lives outside
    // the block because the data's destructor writes to it.
    task.SetData(new TFlagData(freed));
    EXPECT_FALSE(freed);
  }
  EXPECT_TRUE(freed);
}

}  // namespace
}  // namespace quolen
