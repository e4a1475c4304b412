/*
 * Checks the one-shot channel that make_oneshot() returns as a sender and receiver pair. A wait
 * ends in one of three ways: with the value, with dropped once no value can come any more, or with
 * timed_out. send() answers whether its value was accepted. Tests that expect a hand-over wait an
 * hour or without limit, so a slow machine cannot fail them.
 */
#include "core/oneshot.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/pool.h"

namespace tavrin::core {
namespace {

using namespace std::chrono_literals;

TEST(OneshotTest, DeliversTheValueFromAnotherThread) {
  auto [tx, rx] = make_oneshot<std::string>();
  // Declared after the pair, so the thread is joined before rx is destroyed.
  std::jthread sender([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send("answer")); });
  auto got = rx.wait_for(1h);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "answer");
}

TEST(OneshotTest, ADroppedSenderIsReportedAsDropped) {
  auto [tx, rx] = make_oneshot<int>();
  // The empty lambda still owns tx, which dies with it on the other thread.
  std::jthread dropper([tx = std::move(tx)] {});
  auto got = rx.wait();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), OneshotError::dropped);
}

// The usual road of a dropped answer: the job that owns the sender fails with an exception, the
// pool drops the job, and the waiting caller hears "dropped" rather than waiting out its deadline.
TEST(OneshotTest, AJobThatThrowsInThePoolDropsItsSender) {
  CommandPool pool(1);
  auto [tx, rx] = make_oneshot<int>();
  pool.submit([tx = std::move(tx)]() mutable {
    throw std::runtime_error("lost");
    tx.send(1);
  });
  auto got = rx.wait_for(1h);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), OneshotError::dropped);
}

TEST(OneshotTest, ADeadlineIsReportedAsTimedOutAndTheAnswerCanStillCome) {
  auto [tx, rx] = make_oneshot<int>();
  // The deadline has already passed, so the test never sleeps.
  auto got = rx.wait_until(std::chrono::steady_clock::now() - 1s);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), OneshotError::timed_out);
  EXPECT_TRUE(tx.send(3));
  // A value already sent wins over an expired deadline.
  EXPECT_EQ(rx.wait_until(std::chrono::steady_clock::now() - 1s), 3);
}

TEST(OneshotTest, ATakenValueIsNotDeliveredTwice) {
  auto [tx, rx] = make_oneshot<std::unique_ptr<int>>();
  EXPECT_TRUE(tx.send(std::make_unique<int>(9)));
  EXPECT_FALSE(tx.send(std::make_unique<int>(10)));
  EXPECT_EQ(*rx.wait().value(), 9);
  // tx is still alive here, yet a second wait ends instead of blocking.
  EXPECT_EQ(rx.wait().error(), OneshotError::dropped);
}

TEST(OneshotTest, SenderLearnsThatNobodyWaits) {
  auto [tx, rx] = make_oneshot<int>();
  EXPECT_TRUE(tx.receiver_alive());
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.receiver_alive());
  EXPECT_FALSE(tx.send(1));
}

TEST(OneshotTest, MovingASenderOverAnotherDropsTheOldOne) {
  auto [tx1, rx1] = make_oneshot<int>();
  auto [tx2, rx2] = make_oneshot<int>();
  // The first channel loses its only sender; tx1 now feeds rx2.
  tx1 = std::move(tx2);
  EXPECT_EQ(rx1.wait().error(), OneshotError::dropped);
  EXPECT_TRUE(tx1.send(2));
  EXPECT_EQ(rx2.wait(), 2);
}

}  // namespace
}  // namespace tavrin::core
