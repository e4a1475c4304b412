#include "sync/ordered_worker.h"

#include <vector>

#include <gtest/gtest.h>

namespace tavrin::sync {
namespace {

TEST(OrderedWorker, RunsJobsInOrderAndStopsAtTheFirstFailure) {
  std::vector<int> ran;  // written by the jobs, read after finish()
  OrderedWorker worker(2);
  for (int i = 0; i < 5; ++i) {
    worker.submit([&ran, i]() -> core::Result<void> {
      ran.push_back(i);
      if (i == 2) return core::AppError::db("disk full");
      return core::ok();
    });
  }
  worker.finish();
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(worker.failed());
  ASSERT_TRUE(worker.error().has_value());
  EXPECT_EQ(*worker.error(), core::AppError::db("disk full"));
  worker.finish();  // a second finish does nothing
}

TEST(OrderedWorker, EveryJobHandedOverRunsBeforeFinishReturns) {
  int sum = 0;
  {
    OrderedWorker worker(1);
    for (int i = 1; i <= 100; ++i) worker.submit([&sum, i]() -> core::Result<void> {
      sum += i;
      return core::ok();
    });
    // The destructor finishes the queue too.
  }
  EXPECT_EQ(sum, 5050);
}

}  // namespace
}  // namespace tavrin::sync
