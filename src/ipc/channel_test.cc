/*
 * Tests both ends of a channel: the frames a Channel gives its transport, and the order in which a
 * ChannelReceiver hands messages on. The early tests take each end alone, with a recording
 * transport or hand-made frames. The last one joins them across threads, holding the sent frames
 * back and pushing them in shuffled order.
 */
#include "ipc/channel.h"

#include <algorithm>
#include <latch>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ipc/fakes.h"

namespace tavrin::ipc {
namespace {

using OrderedJson = nlohmann::ordered_json;

// Collects what a receiver hands on.
struct Consumer {
  std::mutex mutex;
  std::vector<OrderedJson> messages;
  int ends = 0;

  // The callbacks capture `this`, so a Consumer has to stay where it was built; its mutex member
  // already rules out copying and moving.
  ChannelReceiver receiver{[this](const OrderedJson& m) {
                             std::lock_guard lock(mutex);
                             messages.push_back(m);
                           },
                           [this] {
                             std::lock_guard lock(mutex);
                             ++ends;
                           }};
};

ChannelFrame message_frame(std::uint64_t index, OrderedJson message) {
  return ChannelFrame{index, std::move(message), false};
}

// The null message equals the default one that Channel leaves in its end frame, so whole frames
// can be compared with ==.
ChannelFrame end_frame(std::uint64_t index) { return ChannelFrame{index, nullptr, true}; }

TEST(ChannelFrames, SerialiseWithTheirNumberAndEndMarker) {
  EXPECT_EQ(OrderedJson(message_frame(0, OrderedJson{{"type", "delta"}, {"text", "Hi"}})).dump(),
            R"({"index":0,"message":{"type":"delta","text":"Hi"}})");
  EXPECT_EQ(OrderedJson(end_frame(5)).dump(), R"({"index":5,"end":true})");
}

TEST(ChannelSend, NumbersMessagesInSendOrderAndEndsAfterTheLast) {
  auto transport = std::make_shared<RecordingChannelTransport>();
  Channel channel(transport);
  EXPECT_TRUE(channel.send(OrderedJson{{"type", "progress"}}));
  EXPECT_TRUE(channel.send(OrderedJson{{"type", "delta"}, {"text", "a"}}));
  EXPECT_TRUE(channel.end());
  EXPECT_FALSE(channel.is_open());
  // A refused send takes no number and never reaches the transport, so three frames are recorded
  // below.
  EXPECT_FALSE(channel.send(OrderedJson{{"type", "delta"}, {"text", "late"}}));
  EXPECT_FALSE(channel.end());

  auto frames = transport->frames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0], message_frame(0, OrderedJson{{"type", "progress"}}));
  EXPECT_EQ(frames[1], message_frame(1, OrderedJson{{"type", "delta"}, {"text", "a"}}));
  EXPECT_EQ(frames[2], end_frame(2));
}

TEST(ChannelSend, APageThatIsGoneFailsTheSendAndEverySendAfterIt) {
  auto transport = std::make_shared<RecordingChannelTransport>();
  Channel channel(transport);
  EXPECT_TRUE(channel.send(OrderedJson{{"n", 0}}));
  transport->close_page();
  EXPECT_FALSE(channel.send(OrderedJson{{"n", 1}}));
  EXPECT_FALSE(channel.is_open());
  EXPECT_FALSE(channel.send(OrderedJson{{"n", 2}}));
  EXPECT_FALSE(channel.end());
  // Only the message sent before the page closed was recorded; the failed one is lost and not
  // retried.
  EXPECT_EQ(transport->frames().size(), 1u);
}

TEST(ChannelReceiverOrder, HoldsEarlyArrivalsBackUntilTheGapIsFilled) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> arrival;  // frame numbers in arrival order; 3 is the end marker
  };
  // In the duplicate case the second 0 arrives when 1 is expected and the second 1 when 3 is
  // expected; both are below the next number and are dropped.
  const Case kCases[] = {
      {"in order", {0, 1, 2, 3}},
      {"reversed", {3, 2, 1, 0}},
      {"end marker first", {3, 0, 1, 2}},
      {"first message last", {1, 2, 3, 0}},
      {"duplicate of a delivered frame", {0, 0, 1, 2, 1, 3}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Consumer consumer;
    for (auto index : c.arrival) {
      // The payload repeats the frame number, so the messages received show the order directly.
      consumer.receiver.push(index == 3 ? end_frame(3) : message_frame(index, OrderedJson(index)));
    }
    EXPECT_EQ(consumer.messages, (std::vector<OrderedJson>{OrderedJson(0), OrderedJson(1), OrderedJson(2)}));
    EXPECT_EQ(consumer.ends, 1);
    EXPECT_TRUE(consumer.receiver.finished());
  }
}

TEST(ChannelReceiverOrder, IsNotReleasedWhileAMessageBeforeTheEndIsMissing) {
  Consumer consumer;
  consumer.receiver.push(end_frame(2));
  consumer.receiver.push(message_frame(1, OrderedJson("b")));
  EXPECT_TRUE(consumer.messages.empty());
  EXPECT_FALSE(consumer.receiver.finished());
  // Frame 0 fills the gap, and this single push hands on "a" and "b" and then reaches the end
  // marker.
  consumer.receiver.push(message_frame(0, OrderedJson("a")));
  EXPECT_EQ(consumer.messages, (std::vector<OrderedJson>{OrderedJson("a"), OrderedJson("b")}));
  EXPECT_TRUE(consumer.receiver.finished());
  consumer.receiver.push(message_frame(3, OrderedJson("after the end")));
  EXPECT_EQ(consumer.messages.size(), 2u);
  EXPECT_EQ(consumer.ends, 1);
}

// Several threads send on one channel at once; the transport holds every frame back and then
// delivers them all shuffled. The consumer still sees each thread's messages in its own send
// order, every message once, numbered without gaps, and is released only by the end marker.
TEST(ChannelAcrossThreads, MessagesSentConcurrentlyReachTheConsumerInNumberOrder) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 50;

  struct HoldingTransport : ChannelTransport {
    std::mutex mutex;
    std::vector<ChannelFrame> held;
    bool deliver(const ChannelFrame& frame) override {
      std::lock_guard lock(mutex);
      held.push_back(frame);
      return true;
    }
  };
  auto transport = std::make_shared<HoldingTransport>();
  Channel channel(transport);

  std::latch start(kThreads);
  std::vector<std::jthread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      // Holds each sender until all four have started, so that their sends overlap.
      start.arrive_and_wait();
      for (int i = 0; i < kPerThread; ++i) {
        ASSERT_TRUE(channel.send(OrderedJson{{"thread", t}, {"seq", i}}));
      }
    });
  }
  // Destroying the jthreads joins them. This must come before end(): an earlier end marker would
  // make the remaining sends fail.
  senders.clear();
  ASSERT_TRUE(channel.end());

  // Read without the transport's mutex, since the sending threads have been joined.
  std::vector<ChannelFrame> frames = transport->held;
  // 4 threads of 50 messages plus the end marker make 201 frames.
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(kThreads * kPerThread + 1));
  // A fixed seed repeats the same shuffle on every run with the same standard library.
  std::mt19937 shuffle_with(20261213);
  std::shuffle(frames.begin(), frames.end(), shuffle_with);

  Consumer consumer;
  std::latch delivered(kThreads);
  std::vector<std::jthread> deliverers;
  for (int t = 0; t < kThreads; ++t) {
    deliverers.emplace_back([&, t] {
      // Thread t pushes frames t, t + 4, t + 8 and so on, so together the threads push each frame
      // exactly once.
      for (std::size_t i = t; i < frames.size(); i += kThreads) consumer.receiver.push(frames[i]);
      delivered.count_down();
    });
  }
  delivered.wait();
  deliverers.clear();

  ASSERT_EQ(consumer.ends, 1);
  ASSERT_EQ(consumer.messages.size(), static_cast<std::size_t>(kThreads * kPerThread));
  // One thread's sends follow each other, so its `seq` values must arrive as 0, 1, 2 and so on,
  // however the threads interleave.
  std::vector<int> next_seq(kThreads, 0);
  for (const auto& m : consumer.messages) {
    int t = m["thread"].get<int>();
    EXPECT_EQ(m["seq"].get<int>(), next_seq[t]) << "thread " << t;
    next_seq[t] = m["seq"].get<int>() + 1;
  }
  // The numbers given at send time are exactly the consumer's order.
  std::vector<ChannelFrame> by_number = transport->held;
  std::sort(by_number.begin(), by_number.end(),
            [](const auto& a, const auto& b) { return a.index < b.index; });
  // Stops before the last frame, the end marker with number 200, which has no message to compare.
  for (std::size_t i = 0; i + 1 < by_number.size(); ++i) {
    EXPECT_EQ(by_number[i].index, i);
    EXPECT_EQ(by_number[i].message, consumer.messages[i]);
  }
}

}  // namespace
}  // namespace tavrin::ipc
