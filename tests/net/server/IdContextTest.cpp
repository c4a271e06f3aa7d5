/*
 * Drives TIdContext by hand, with no server or extra threads: the tests call the before, run and
 * after steps themselves and watch the handlers and the list. The before step enters the context
 * in the list given at construction, and the after step or the destructor takes it out, so the
 * list must outlive the context. The remaining tests cover who frees the connection and when
 * Binding returns null.
 */
#include "net/server/IdContext.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "net/io/IdIOHandlerStack.h"

namespace quolen {
namespace {

// Holds the list's lock during the whole search and compares addresses only.
bool Listed(TIdContextThreadList& list, TIdContext* context) {
  TIdThreadListLock<TIdContext> locked(list);
  const auto& items = locked.Items();
  return std::find(items.begin(), items.end(), context) != items.end();
}

// Records the removal of the components it watches.
class TWatcher : public TComponent {
 public:
  TWatcher() : TComponent(nullptr) {}
  bool Removed = false;

 protected:
  void Notification(TComponent*, TOperation operation) override {
    // The component is not compared, so the flag is meaningful only while a single component is
    // watched.
    if (operation == opRemove) Removed = true;
  }
};

TEST(IdContext, StepsRunTheHandlersAndTheListHoldsTheContextInBetween) {
  TIdContextThreadList list;
  TIdContext context(nullptr, nullptr, &list);
  EXPECT_FALSE(Listed(list, &context));  // not entered at creation
  std::vector<std::string> seen;
  // Both outer handlers record whether the context is listed: it enters before OnBeforeRun is
  // called and leaves only after OnAfterRun returns.
  context.OnBeforeRun = [&](TIdContext* c) {
    seen.push_back(std::string("before") + (Listed(list, c) ? ", listed" : ""));
  };
  context.OnRun = [&](TIdContext* c) {
    seen.push_back(std::string("run") + (c == &context ? "" : " ?"));
    return false;
  };
  context.OnAfterRun = [&](TIdContext* c) {
    seen.push_back(std::string("after") + (Listed(list, c) ? ", listed" : ""));
  };
  context.OnException = [&](TIdContext*, const std::exception& e) {
    seen.push_back(std::string("exception ") + e.what());
  };

  context.DoBeforeRun();
  EXPECT_TRUE(context.BeforeRunDone());
  EXPECT_FALSE(context.DoRun());
  context.DoAfterRun();
  EXPECT_FALSE(Listed(list, &context));
  context.DoException(std::runtime_error("boom"));
  EXPECT_EQ(seen,
            (std::vector<std::string>{"before, listed", "run", "after, listed", "exception boom"}));
}

TEST(IdContext, WithoutARunHandlerTheRunStepGoesOn) {
  TIdContext context(nullptr, nullptr);
  EXPECT_TRUE(context.DoRun());
  EXPECT_TRUE(context.DoRun());
}

TEST(IdContext, AContextWithoutListNeitherEntersNorLeavesOne) {
  TIdContextThreadList list;
  {
    TIdContext unlisted(nullptr, nullptr);
    unlisted.DoBeforeRun();
    EXPECT_EQ(list.Count(), 0u);
  }
  // One that forgot its list leaves an entry that someone else made.
  auto* forgetful = new TIdContext(nullptr, nullptr, &list);
  // Entered by hand, since DoBeforeRun is not called. After the delete the entry is a stale
  // pointer, so it is only counted.
  list.Add(forgetful);
  forgetful->RemoveFromList();
  forgetful->DoAfterRun();
  delete forgetful;
  EXPECT_EQ(list.Count(), 1u);
}

TEST(IdContext, AFailedBeforeStepLeavesItListedUntilItIsDestroyed) {
  TIdContextThreadList list;
  auto context = std::make_unique<TIdContext>(nullptr, nullptr, &list);
  context->OnBeforeRun = [](TIdContext*) { throw std::runtime_error("refused"); };
  EXPECT_THROW(context->DoBeforeRun(), std::runtime_error);
  EXPECT_TRUE(Listed(list, context.get()));
  // The after step never ran, so the destructor has to remove the entry.
  context.reset();
  EXPECT_EQ(list.Count(), 0u);
}

TEST(IdContext, TheConnectionGoesWithTheContextUnlessOwnershipIsCleared) {
  for (const bool owns : {true, false}) {
    TWatcher watcher;
    // Without an owner component, the connection is freed either by the context or by the delete
    // below.
    TIdTCPConnection* connection = CreateComponent<TIdTCPConnection>(nullptr);
    watcher.FreeNotification(connection);
    {
      TIdContext context(connection, nullptr);
      EXPECT_TRUE(context.OwnsConnection());
      EXPECT_EQ(context.Connection(), connection);
      context.SetOwnsConnection(owns);
    }
    // With owns true the scope's end has freed the connection; with false it is still alive.
    EXPECT_EQ(watcher.Removed, owns);
    if (!owns) delete connection;
  }
}

TEST(IdContext, BindingIsTheSocketHandlersOnly) {
  TIdContext none(nullptr, nullptr);
  EXPECT_EQ(none.Binding(), nullptr);

  TIdContext plain(CreateComponent<TIdTCPConnection>(nullptr), nullptr);
  EXPECT_EQ(plain.Binding(), nullptr);  // no handler

  TIdContext withSocket(CreateComponent<TIdTCPConnection>(nullptr), nullptr);
  withSocket.Connection()->CreateIOHandler();
  withSocket.Connection()->IOHandler()->Open();  // gives the handler its binding
  ASSERT_NE(withSocket.Connection()->Socket(), nullptr);
  EXPECT_EQ(withSocket.Binding(), withSocket.Connection()->Socket()->Binding());
  // Two null results would also pass the comparison above.
  EXPECT_NE(withSocket.Binding(), nullptr);
}

}  // namespace
}  // namespace quolen
