#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "errors/IdException.h"
#include "errors/IdResourceStrings.h"
#include "net/stack/IdComponent.h"
#include "net/stack/IdStack.h"
#include "net/stack/IdStackLinux.h"

namespace quolen {
namespace {

// A stack that counts how often it is made and freed.
class TCountingStack : public TIdStackLinux {
 public:
  static inline std::atomic<int> Made{0};
  static inline std::atomic<int> Freed{0};
  TCountingStack() { ++Made; }
  ~TCountingStack() override { ++Freed; }
  static std::unique_ptr<TIdStack> Create() { return std::make_unique<TCountingStack>(); }
  // Reads the object, so that a stack freed under a user shows up in the sanitizers.
  int Touch() const { return FMark; }

 private:
  int FMark = 7;
};

std::unique_ptr<TIdStack> FailingStack() { EIdStackInitializationFailed::Toss(u"no sockets"); }

class TPlain : public TIdComponent {
 public:
  using TIdComponent::TIdComponent;
};

// Runs each test with the counting stack class and puts the real one back afterwards.
class IdStackLifetime : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(GSocketStackUsers(), 0) << "a user of another test is still alive";
    ASSERT_EQ(GSocketStack(), nullptr);
    FSaved = GSocketStackClass;
    GSocketStackClass = &TCountingStack::Create;
    TCountingStack::Made = 0;
    TCountingStack::Freed = 0;
  }
  void TearDown() override {
    GSocketStackClass = FSaved;
    EXPECT_EQ(GSocketStackUsers(), 0);
    EXPECT_EQ(GSocketStack(), nullptr);
  }

 private:
  TIdStackClass FSaved = nullptr;
};

TEST(IdStack, TheDefaultClassIsTheLinuxStack) {
  ASSERT_EQ(GSocketStackUsers(), 0);
  TIdStack::IncUsage();
  EXPECT_NE(dynamic_cast<TIdStackLinux*>(GSocketStack()), nullptr);
  TIdStack::DecUsage();
  EXPECT_EQ(GSocketStack(), nullptr);
}

TEST_F(IdStackLifetime, FirstUserCreatesTheStackAndLastFreesIt) {
  TIdStack::IncUsage();
  TIdStack* stack = GSocketStack();
  ASSERT_NE(stack, nullptr);
  TIdStack::IncUsage();
  EXPECT_EQ(GSocketStack(), stack);
  EXPECT_EQ(GSocketStackUsers(), 2);
  TIdStack::DecUsage();
  EXPECT_EQ(GSocketStack(), stack);
  TIdStack::DecUsage();
  EXPECT_EQ(GSocketStack(), nullptr);
  EXPECT_EQ(TCountingStack::Made, 1);
  EXPECT_EQ(TCountingStack::Freed, 1);
  // A release without a user changes nothing, and the next user makes a new stack.
  TIdStack::DecUsage();
  EXPECT_EQ(GSocketStackUsers(), 0);
  TIdStack::IncUsage();
  EXPECT_EQ(GSocketStackUsers(), 1);
  EXPECT_EQ(TCountingStack::Made, 2);
  TIdStack::DecUsage();
}

TEST_F(IdStackLifetime, AFailedCreationLeavesNoUserAndNoStack) {
  GSocketStackClass = nullptr;
  try {
    TIdStack::IncUsage();
    FAIL() << "IncUsage without a stack class returned";
  } catch (const EIdException& e) {
    EXPECT_STREQ(e.ClassName(), "EIdException");
    EXPECT_EQ(e.Message(), RSStackClassUndefined);
  }
  EXPECT_EQ(GSocketStackUsers(), 0);

  GSocketStackClass = &FailingStack;
  EXPECT_THROW(TIdStack::IncUsage(), EIdStackInitializationFailed);
  EXPECT_EQ(GSocketStackUsers(), 0);
  EXPECT_EQ(GSocketStack(), nullptr);
  // A component that cannot get the stack is not made.
  EXPECT_THROW(MakeComponent<TPlain>(), EIdStackInitializationFailed);
  EXPECT_EQ(GSocketStackUsers(), 0);

  // The lock was released on every failing path: another thread can take it.
  bool free = false;
  std::thread([&] {
    free = GSocketStackLock().TryEnter();
    if (free) GSocketStackLock().Release();
  }).join();
  EXPECT_TRUE(free);
}

TEST_F(IdStackLifetime, TwoComponentsFreedInEitherOrder) {
  for (bool firstGoesFirst : {true, false}) {
    SCOPED_TRACE(firstGoesFirst);
    TCountingStack::Made = 0;
    TCountingStack::Freed = 0;
    auto first = MakeComponent<TPlain>();
    TIdStack* stack = GSocketStack();
    ASSERT_NE(stack, nullptr);
    auto second = MakeComponent<TPlain>();
    EXPECT_EQ(GSocketStack(), stack);
    (firstGoesFirst ? first : second).reset();
    EXPECT_EQ(GSocketStack(), stack) << "freed while a component still holds it";
    (firstGoesFirst ? second : first).reset();
    EXPECT_EQ(GSocketStack(), nullptr);
    EXPECT_EQ(TCountingStack::Made, 1);
    EXPECT_EQ(TCountingStack::Freed, 1);
  }
}

// Users come and go on several threads; a thread that holds a usage must always see a live
// stack, and every stack made must be freed exactly once.
TEST_F(IdStackLifetime, ConcurrentUsersAlwaysSeeALiveStack) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  std::atomic<int> missing{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        if (t % 2 == 0) {
          TIdStack::IncUsage();
          auto* stack = static_cast<TCountingStack*>(GSocketStack());
          if (stack == nullptr || stack->Touch() != 7) ++missing;
          TIdStack::DecUsage();
        } else {
          auto c = MakeComponent<TPlain>();
          auto* stack = static_cast<TCountingStack*>(GSocketStack());
          if (stack == nullptr || stack->Touch() != 7) ++missing;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(missing, 0);
  EXPECT_GE(TCountingStack::Made, 1);
  EXPECT_EQ(TCountingStack::Made, TCountingStack::Freed);
}

}  // namespace
}  // namespace quolen
