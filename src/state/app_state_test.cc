/*
 * Exercises AppState over a real database in a temporary folder: its starting values, the pending
 * open target, the registry of cancel handles and the AI task threads. The registry tests keep a
 * copy of each token they register, and since copies share one flag, that copy shows whether the
 * registered handle was fired. The last test joins registry and threads: stopping fires the
 * handles first and then waits for the tasks those handles wake.
 */
#include "state/app_state.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tavrin::state {
namespace {

class AppStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store::DbOptions options;
    options.slow_log = [](std::string_view) {};
    auto db = store::Db::open(dir_ / "tavrin.db", std::move(options));
    // A fatal failure here keeps the test body from running, so no test meets a null `state_`.
    ASSERT_TRUE(db.has_value()) << db.error().debug();
    state_ = new_app_state(std::move(*db), dir_.path());
  }

  // Declared before `state_` so that it is destroyed after it: the state lets go of its database
  // while the folder object still exists.
  tavrin::testing::TempDir dir_{"tavrin-state"};
  std::unique_ptr<AppState> state_;
};

TEST_F(AppStateTest, StartsEmptyWithTheGivenDataFolder) {
  EXPECT_EQ(state_->data_dir, dir_.path());
  EXPECT_TRUE(state_->engines.empty());
  EXPECT_EQ(state_->archive_not_before.load(), 0);
  EXPECT_FALSE(state_->take_pending_open().has_value());
  EXPECT_TRUE(state_->archive_lock.try_lock());
  state_->archive_lock.unlock();
}

TEST_F(AppStateTest, PendingOpenTargetIsTakenOnceAndTheLatestWins) {
  state_->set_pending_open(OpenLocation{1, 2, 3});
  state_->set_pending_open(OpenLocation{4, 5, 6});
  EXPECT_EQ(state_->take_pending_open(), (OpenLocation{4, 5, 6}));
  EXPECT_EQ(state_->take_pending_open(), std::nullopt);
}

TEST_F(AppStateTest, CancellingAnAiRequestFiresItsHandleOnce) {
  core::CancelToken handle;
  state_->register_ai_request("req-1", handle);
  EXPECT_TRUE(state_->cancel_ai_request("req-1"));
  EXPECT_TRUE(handle.is_cancelled());
  // Unknown, finished or already cancelled ids are not an error.
  EXPECT_FALSE(state_->cancel_ai_request("req-1"));
  EXPECT_FALSE(state_->cancel_ai_request("never-seen"));
}

TEST_F(AppStateTest, ReusedRequestIdReplacesTheOldHandleWithoutFiringIt) {
  core::CancelToken old_handle;
  core::CancelToken new_handle;
  state_->register_ai_request("req", old_handle);
  state_->register_ai_request("req", new_handle);
  EXPECT_FALSE(old_handle.is_cancelled());

  // The finished old request must not remove the newer request's entry.
  state_->forget_ai_request("req", old_handle);
  EXPECT_TRUE(state_->cancel_ai_request("req"));
  EXPECT_TRUE(new_handle.is_cancelled());
  EXPECT_FALSE(old_handle.is_cancelled());
}

TEST_F(AppStateTest, AFinishedRequestIsForgottenWithoutFiring) {
  core::CancelToken handle;
  state_->register_ai_request("req", handle);
  // A fresh copy is passed on purpose: the entry is matched by the shared stop state, not by the
  // address of the token object.
  state_->forget_ai_request("req", core::CancelToken(handle));
  EXPECT_FALSE(state_->cancel_ai_request("req"));
  EXPECT_FALSE(handle.is_cancelled());
}

TEST_F(AppStateTest, CancelCallbacksMayTakeTheRegistryAgain) {
  core::CancelToken handle;
  std::atomic<bool> nested_done{false};
  // Runs inline within cancel_ai_request, on the same thread. The registry's mutex is not
  // recursive, so firing while holding it would lock it twice. The entry is already gone by then,
  // and the nested forget finds nothing.
  auto registration = handle.on_cancel([&] {
    // A cancelled request cleaning up after itself must not deadlock on the registry.
    state_->forget_ai_request("req", handle);
    nested_done = true;
  });
  state_->register_ai_request("req", handle);
  EXPECT_TRUE(state_->cancel_ai_request("req"));
  EXPECT_TRUE(nested_done);
}

TEST_F(AppStateTest, StoppingAiTasksCancelsTheirRequestsAndWaitsForThem) {
  core::CancelToken handle;
  state_->register_ai_request("req", handle);
  std::promise<void> running;
  std::atomic<bool> returned{false};
  // The predicate stays false, so only the stop request can end the wait. The task uses this
  // test's locals by reference, which holds because stop_ai_tasks joins it before they go.
  ASSERT_TRUE(state_->start_ai_task([&] {
    running.set_value();
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    woken.wait(lock, handle.stop_token(), [] { return false; });
    // Still at work for a while after the cancel: stop must wait for this too.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    returned = true;
  }));
  // Makes sure the cancel meets a task that is already running, not one whose thread has yet to
  // begin.
  running.get_future().wait();
  // Tasks that already ended are joined along the way.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(state_->start_ai_task([] {}));

  state_->stop_ai_tasks();
  EXPECT_TRUE(handle.is_cancelled());
  EXPECT_TRUE(returned);
  EXPECT_FALSE(state_->cancel_ai_request("req")) << "the registry is empty after the stop";
  bool ran = false;
  EXPECT_FALSE(state_->start_ai_task([&] { ran = true; }));
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace tavrin::state
