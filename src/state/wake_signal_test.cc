/*
 * Checks the three ways a wait can end: by a notification, by its deadline and by a stop request.
 * The threaded tests send the wait's result back through a oneshot, so the test thread blocks
 * until the worker has answered.
 */
#include "state/wake_signal.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "core/oneshot.h"

namespace tavrin::state {
namespace {

using std::chrono::steady_clock;

TEST(WakeSignal, ANotificationGivenWhileNobodyWaitsIsKeptForTheNextWait) {
  WakeSignal wake;
  wake.notify();
  wake.notify();
  std::stop_source stop;
  // Already due: the kept notification is reported even with a deadline in the past.
  EXPECT_TRUE(wake.wait_until(stop.get_token(), steady_clock::time_point::min()));
  // Two notifications count as one.
  EXPECT_FALSE(wake.wait_until(stop.get_token(), steady_clock::time_point::min()));
}

TEST(WakeSignal, WakesAWaitingWorker) {
  WakeSignal wake;
  auto [sender, receiver] = core::make_oneshot<bool>();
  std::jthread worker([&wake, sender = std::move(sender)](std::stop_token stop) mutable {
    sender.send(wake.wait_until(stop, steady_clock::time_point::max()));
  });
  // May run before or after the worker starts waiting; the kept flag gives true in both orders, so
  // no sleep is needed.
  wake.notify();
  auto woken = receiver.wait();
  ASSERT_TRUE(woken.has_value());
  EXPECT_TRUE(*woken);
}

TEST(WakeSignal, AStopRequestEndsTheWaitWithoutAWakeUp) {
  WakeSignal wake;
  auto [sender, receiver] = core::make_oneshot<bool>();
  std::jthread worker([&wake, sender = std::move(sender)](std::stop_token stop) mutable {
    sender.send(wake.wait_until(stop, steady_clock::time_point::max()));
  });
  // With no notification and no reachable deadline, only this request can end the wait.
  worker.request_stop();
  auto woken = receiver.wait();
  ASSERT_TRUE(woken.has_value());
  EXPECT_FALSE(*woken);
}

}  // namespace
}  // namespace tavrin::state
