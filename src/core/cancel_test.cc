/*
 * Exercises CancelToken as a shared flag, as a registry of callbacks and as a source of stop
 * tokens. The last two tests join it to Channel::receive, whose wait must end on the token's
 * request although nothing is sent and the channel stays open.
 */
#include "core/cancel.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "core/channel.h"

namespace tavrin::core {
namespace {

TEST(CancelTokenTest, CallbacksRunOnceOnCancel) {
  CancelToken token;
  int first = 0;
  int second = 0;
  auto a = token.on_cancel([&] { ++first; });
  auto b = token.on_cancel([&] { ++second; });
  EXPECT_FALSE(token.is_cancelled());
  EXPECT_EQ(first + second, 0);
  EXPECT_TRUE(token.cancel());
  EXPECT_FALSE(token.cancel());
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
}

TEST(CancelTokenTest, RegisteringAfterCancelRunsAtOnce) {
  CancelToken token;
  token.cancel();
  int ran = 0;
  auto registration = token.on_cancel([&] { ++ran; });
  EXPECT_EQ(ran, 1);
}

TEST(CancelTokenTest, ADroppedRegistrationNeverRuns) {
  CancelToken token;
  int ran = 0;
  { auto registration = token.on_cancel([&] { ++ran; }); }
  // The registration was destroyed at the end of the block above, which removed its callback.
  token.cancel();
  EXPECT_EQ(ran, 0);
}

TEST(CancelTokenTest, CopiesShareTheFlagAcrossThreads) {
  CancelToken token;
  std::atomic<int> ran = 0;
  auto registration = token.on_cancel([&] { ++ran; });
  // The lambda is mutable because cancel() is not const, and a captured copy would otherwise be.
  std::jthread canceller([copy = token]() mutable { copy.cancel(); });
  canceller.join();
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_EQ(ran.load(), 1);
}

TEST(CancelTokenTest, CancelWakesAReceiverWaitingOnItsStopToken) {
  CancelToken token;
  Channel<int> channel;
  // Starts with a value, so an empty result can only have been assigned by the receiver.
  std::optional<int> got = 7;
  std::jthread receiver([&] { got = channel.receive(token.stop_token()); });
  token.cancel();
  receiver.join();
  EXPECT_FALSE(got.has_value());
}

TEST(CancelTokenTest, SharesAThreadsStopSource) {
  std::optional<int> got = 7;
  Channel<int> channel;
  std::jthread worker([&](std::stop_token stop) { got = channel.receive(stop); });
  // The token takes the thread's own stop source, so cancelling it also stops the token that the
  // worker waits on.
  CancelToken token(worker.get_stop_source());
  token.cancel();
  worker.join();
  EXPECT_FALSE(got.has_value());
}

}  // namespace
}  // namespace tavrin::core
