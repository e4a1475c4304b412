/*
 * Tests the order of values, delivery exactly once, and the ways a receive can end: a value, a
 * close, a stop request or a passed deadline. Threads write their results into plain variables
 * that the test reads only after joining them, so those need no lock. Tests that expect no value
 * from a thread start with 7 in the result, which shows that the receive really returned and
 * cleared it.
 */
#include "core/channel.h"

#include <algorithm>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace tavrin::core {
namespace {

using namespace std::chrono_literals;
using Item = std::pair<int, int>;  // sender, sequence number

// Senders interleave freely, but each sender's values must come out in the order it sent them.
TEST(ChannelTest, KeepsEachSendersOrderAcrossThreads) {
  constexpr int kSenders = 4;
  constexpr int kPerSender = 500;
  Channel<Item> channel;
  std::vector<std::jthread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&channel, s] {
      for (int i = 0; i < kPerSender; ++i) ASSERT_TRUE(channel.send({s, i}));
    });
  }
  // The sequence number expected next from each sender; values of different senders may alternate
  // in any way.
  std::vector<int> next(kSenders, 0);
  // Counts to 2000 because the channel is never closed here: one more receive() would block for
  // good, so the check for leftovers uses try_receive().
  for (int n = 0; n < kSenders * kPerSender; ++n) {
    auto item = channel.receive();
    ASSERT_TRUE(item.has_value());
    auto [sender, seq] = *item;
    ASSERT_EQ(seq, next[sender]) << "sender " << sender;
    ++next[sender];
  }
  EXPECT_FALSE(channel.try_receive().has_value());
}

// Several receivers share the work: every value is received exactly once, and every receiver
// ends once the channel is closed and drained.
TEST(ChannelTest, ManyReceiversDrainEverythingExactlyOnce) {
  constexpr int kSenders = 3;
  constexpr int kReceivers = 3;
  constexpr int kPerSender = 400;
  Channel<Item> channel;
  // Sized before the threads start, so the reference each receiver captures stays valid and each
  // thread fills only its own vector.
  std::vector<std::vector<Item>> got(kReceivers);
  {
    std::vector<std::jthread> receivers;
    for (int r = 0; r < kReceivers; ++r) {
      receivers.emplace_back([&channel, &mine = got[r]] {
        while (auto item = channel.receive()) mine.push_back(*item);
      });
    }
    {
      // The end of this inner block joins the senders, so the close below comes after every send.
      // Closing sooner would refuse the values still to be sent.
      std::vector<std::jthread> senders;
      for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&channel, s] {
          for (int i = 0; i < kPerSender; ++i) channel.send({s, i});
        });
      }
    }
    // Must come before the receivers are joined at the end of the outer block: receive() without a
    // stop token ends only on a value or a close, so the join would otherwise wait forever.
    channel.close();
  }
  std::vector<Item> all;
  for (const auto& mine : got) {
    // Within one receiver, a sender's values still arrive in order.
    for (std::size_t i = 1; i < mine.size(); ++i) {
      if (mine[i].first == mine[i - 1].first) {
        EXPECT_LT(mine[i - 1].second, mine[i].second);
      }
    }
    all.insert(all.end(), mine.begin(), mine.end());
  }
  // Sorting brings equal pairs together, so adjacent_find would show a value received twice. With
  // no duplicates, the count of 1200 also means that none was lost.
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kSenders * kPerSender));
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

TEST(ChannelTest, CloseReleasesABlockedReceiver) {
  Channel<int> channel;
  std::optional<int> got = 7;
  std::jthread receiver([&] { got = channel.receive(); });
  // The result is the same if the close comes before the receiver starts to wait, since the wait
  // condition already holds then.
  channel.close();
  receiver.join();
  EXPECT_FALSE(got.has_value());
}

TEST(ChannelTest, AfterCloseReceiversDrainThenGetNothing) {
  // The element type cannot be copied, so this test also requires that values are moved in and
  // out.
  Channel<std::unique_ptr<int>> channel;
  ASSERT_TRUE(channel.send(std::make_unique<int>(1)));
  ASSERT_TRUE(channel.send(std::make_unique<int>(2)));
  channel.close();
  EXPECT_FALSE(channel.send(std::make_unique<int>(3)));
  EXPECT_TRUE(channel.is_closed());
  EXPECT_EQ(*channel.receive().value(), 1);
  EXPECT_EQ(*channel.receive_until(std::chrono::steady_clock::now() + 1h).value(), 2);
  EXPECT_FALSE(channel.receive().has_value());
  // Returns at once instead of after an hour, because a closed channel satisfies the wait
  // condition.
  EXPECT_FALSE(channel.receive_until(std::chrono::steady_clock::now() + 1h).has_value());
  EXPECT_FALSE(channel.try_receive().has_value());
}

TEST(ChannelTest, StopTokenWakesABlockedReceiver) {
  Channel<int> channel;
  std::optional<int> got = 7;
  // The jthread passes its own stop token to the lambda, and request_stop() below acts on that
  // same token.
  std::jthread receiver([&](std::stop_token stop) { got = channel.receive(stop); });
  receiver.request_stop();
  receiver.join();
  EXPECT_FALSE(got.has_value());
  EXPECT_FALSE(channel.is_closed());
  // The channel itself is untouched and still delivers.
  channel.send(5);
  EXPECT_EQ(channel.try_receive(), 5);
}

TEST(ChannelTest, StopTokenWakesAReceiverWithADeadline) {
  Channel<int> channel;
  std::optional<int> got = 7;
  std::jthread receiver([&](std::stop_token stop) {
    // The deadline is so far off that the stop request is what ends this wait.
    got = channel.receive_until(std::chrono::steady_clock::now() + 1h, stop);
  });
  receiver.request_stop();
  receiver.join();
  EXPECT_FALSE(got.has_value());
}

TEST(ChannelTest, QueuedValueWinsOverAPassedDeadlineOrAStopRequest) {
  Channel<int> channel;
  auto past = std::chrono::steady_clock::now() - 1s;
  // With an empty queue, a passed deadline or an earlier stop request yields nothing; the same
  // calls are repeated below with values queued.
  EXPECT_FALSE(channel.receive_until(past).has_value());
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_FALSE(channel.receive(stopped.get_token()).has_value());

  channel.send(1);
  channel.send(2);
  // The value is taken by looking at the queue alone, not at why the wait ended, so 1 and then 2
  // still come out.
  EXPECT_EQ(channel.receive_until(past), 1);
  EXPECT_EQ(channel.receive(stopped.get_token()), 2);
}

TEST(ChannelTest, ReceiverOnAnotherThreadGetsTheValueSentLater) {
  auto channel = std::make_shared<Channel<std::string>>();
  std::optional<std::string> got;
  // The lambda holds its own shared_ptr, so the channel lives as long as either thread uses it.
  std::jthread receiver([channel, &got] { got = channel->receive(); });
  channel->send("hello");
  receiver.join();
  EXPECT_EQ(got, "hello");
}

}  // namespace
}  // namespace tavrin::core
