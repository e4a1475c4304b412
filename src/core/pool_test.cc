#include "core/pool.h"

#include <atomic>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace tavrin::core {
namespace {

using namespace std::chrono_literals;

// Every job blocks until released, so the pool can only run them all by growing past its idle
// threads; a pool that queued behind busy threads would never count the latch down.
TEST(CommandPoolTest, GrowsPastItsIdleThreadsWhileAllAreBlocked) {
  constexpr int kJobs = 7;
  CommandPool pool(2);
  std::latch all_running(kJobs);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  for (int i = 0; i < kJobs; ++i) {
    pool.submit([&all_running, released] {
      all_running.count_down();
      released.wait();
    });
  }
  all_running.wait();
  EXPECT_GE(pool.thread_count(), static_cast<std::size_t>(kJobs));
  release.set_value();
}

TEST(CommandPoolTest, ExtraThreadsRetireAndTheIdleOnesStay) {
  CommandPool pool(1, 1ms);
  std::latch both_running(2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  for (int i = 0; i < 2; ++i) {
    pool.submit([&both_running, released] {
      both_running.count_down();
      released.wait();
    });
  }
  both_running.wait();
  ASSERT_GE(pool.thread_count(), 2u);
  release.set_value();
  while (pool.thread_count() > 1) std::this_thread::yield();
  EXPECT_EQ(pool.thread_count(), 1u);

  // The pool still works after its extra threads have gone.
  std::promise<int> answer;
  pool.submit([&answer] { answer.set_value(42); });
  EXPECT_EQ(answer.get_future().get(), 42);
}

TEST(CommandPoolTest, AJobThatThrowsDoesNotStopThePool) {
  CommandPool pool(1);
  pool.submit([] { throw std::runtime_error("boom"); });
  pool.submit([] { throw 17; });
  std::promise<void> ran;
  pool.submit([&ran] { ran.set_value(); });
  ran.get_future().get();
  EXPECT_GE(pool.thread_count(), 1u);
}

TEST(CommandPoolTest, DestructorRunsEverySubmittedJobThenJoins) {
  std::atomic<int> done = 0;
  {
    CommandPool pool(0);
    for (int i = 0; i < 20; ++i) {
      pool.submit([&done] {
        std::this_thread::yield();
        ++done;
      });
    }
  }
  EXPECT_EQ(done.load(), 20);
}

TEST(CommandPoolTest, JobsMaySubmitFurtherJobs) {
  CommandPool pool(1);
  std::promise<int> inner;
  pool.submit([&pool, &inner] { pool.submit([&inner] { inner.set_value(5); }); });
  EXPECT_EQ(inner.get_future().get(), 5);
}

}  // namespace
}  // namespace tavrin::core
