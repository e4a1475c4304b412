/*
 * Checks how the body worker chooses its next request, which messages it fetches ahead, and when a
 * failed body fetch may be tried again. The queue tests need no worker thread: they fill a
 * RequestChannel first, then call take_next_request with that channel and a deque that lives on
 * between the calls, and look at what comes out. The other tests pass plain values to
 * pick_prefetch_candidates and may_retry_body_fetch and compare the answers.
 */
#include "sync/body_worker.h"

#include <gtest/gtest.h>

namespace tavrin::sync {
namespace {

std::string kind_of(const SyncRequest& r) {
  // Indexed by the variant's alternative number, so the names must stand in the order of
  // SyncRequest's alternatives; a new alternative needs its name here, or the lookup reads the
  // wrong entry or past the end.
  static const char* const kNames[] = {"SyncNow", "SyncInbox", "FetchBody", "Prefetch",
                                       "WarmUp",  "Keepalive", "ReplayOps", "Stop"};
  return kNames[r.index()];
}

FetchBody fetch(std::int64_t id) {
  // The waiting end is destroyed on return, so nobody waits for this reply; that is enough where
  // only the order of requests is checked.
  auto [reply, answer] = core::make_oneshot<core::Result<void>>();
  return FetchBody{id, std::move(reply), std::chrono::steady_clock::now()};
}

std::vector<std::string> serve_order(std::vector<SyncRequest> arrivals) {
  RequestChannel channel;
  for (auto& r : arrivals) channel.send(std::move(r));
  // Closing after the last send lets the loop below end: once everything is served,
  // take_next_request answers with nothing.
  channel.close();
  std::deque<SyncRequest> queue;
  std::vector<std::string> order;
  while (auto r = take_next_request(queue, channel)) order.push_back(kind_of(*r));
  return order;
}

TEST(TakeNextRequest, UserRequestAndStopGoFirst) {
  std::vector<SyncRequest> a;
  a.emplace_back(Prefetch{{1}, {}});
  a.emplace_back(Keepalive{});
  a.emplace_back(fetch(9));
  EXPECT_EQ(serve_order(std::move(a)), (std::vector<std::string>{"FetchBody", "Prefetch", "Keepalive"}));

  std::vector<SyncRequest> b;
  b.emplace_back(Keepalive{});
  b.emplace_back(Stop{});
  EXPECT_EQ(serve_order(std::move(b)), (std::vector<std::string>{"Stop", "Keepalive"}));

  // Stop does not overtake a fetch that arrived before it: the two fetches and Stop keep their
  // order of arrival, while WarmUp, first to arrive, is served last.
  std::vector<SyncRequest> c;
  c.emplace_back(WarmUp{});
  c.emplace_back(fetch(1));
  c.emplace_back(Stop{});
  c.emplace_back(fetch(2));
  EXPECT_EQ(serve_order(std::move(c)), (std::vector<std::string>{"FetchBody", "Stop", "FetchBody", "WarmUp"}));
}

TEST(TakeNextRequest, PrefetchesAcrossOtherRequestsMergeInQueueOrder) {
  RequestChannel channel;
  auto [r1, w1] = core::make_oneshot<core::Result<void>>();
  auto [r2, w2] = core::make_oneshot<core::Result<void>>();
  std::vector<BodyReply> first_replies;
  first_replies.push_back(std::move(r1));
  std::vector<BodyReply> second_replies;
  second_replies.push_back(std::move(r2));
  channel.send(Prefetch{{5, 6}, std::move(first_replies)});
  channel.send(WarmUp{});
  channel.send(Prefetch{{7}, std::move(second_replies)});
  std::deque<SyncRequest> queue;

  auto merged = take_next_request(queue, channel);
  ASSERT_TRUE(merged);
  auto* prefetch = std::get_if<Prefetch>(&*merged);
  ASSERT_NE(prefetch, nullptr);
  EXPECT_EQ(prefetch->message_ids, (std::vector<std::int64_t>{5, 6, 7}));
  // A reply lost in merging would also read as dropped below, so this count is what shows that
  // both were carried over.
  EXPECT_EQ(prefetch->replies.size(), 2u);
  merged.reset();  // served: both requesters' waits end
  EXPECT_EQ(w1.wait_for(std::chrono::seconds(1)).error(), core::OneshotError::dropped);
  EXPECT_EQ(w2.wait_for(std::chrono::seconds(1)).error(), core::OneshotError::dropped);

  // The WarmUp that stood between the two prefetches is still served after them.
  auto next = take_next_request(queue, channel);
  ASSERT_TRUE(next);
  EXPECT_EQ(kind_of(*next), "WarmUp");
}

// Merged prefetches are indexed at once when any of them asked for it (a search waits for it).
TEST(TakeNextRequest, MergedPrefetchesAreIndexedAtOnceWhenAnyOfThemIs) {
  using store::BodyIndexing;
  struct Case {
    BodyIndexing first, second, merged;
  };
  const Case kCases[] = {
      {BodyIndexing::Later, BodyIndexing::Now, BodyIndexing::Now},
      {BodyIndexing::Now, BodyIndexing::Later, BodyIndexing::Now},
      {BodyIndexing::Later, BodyIndexing::Later, BodyIndexing::Later},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << static_cast<int>(c.first) << " then " << static_cast<int>(c.second));
    RequestChannel channel;
    channel.send(Prefetch{{1}, {}, c.first});
    channel.send(Prefetch{{2}, {}, c.second});
    std::deque<SyncRequest> queue;
    auto merged = take_next_request(queue, channel);
    ASSERT_TRUE(merged);
    auto* prefetch = std::get_if<Prefetch>(&*merged);
    ASSERT_NE(prefetch, nullptr);
    EXPECT_EQ(prefetch->message_ids, (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(prefetch->indexing, c.merged);
  }
}

TEST(TakeNextRequest, EndsWhenClosedAndEmptyOrStopped) {
  RequestChannel channel;
  std::deque<SyncRequest> queue;
  std::stop_source stop;
  stop.request_stop();
  // The channel is still open here, so the stop request alone ends the call; the second call has
  // no token and ends because the channel is closed and empty.
  EXPECT_FALSE(take_next_request(queue, channel, stop.get_token()));
  channel.close();
  EXPECT_FALSE(take_next_request(queue, channel));
}

TEST(PickPrefetchCandidates, SizeBoundsHighestUidFirstAtMostThree) {
  // Rows are id, UID, size. An unknown size, a size of 0 and 262145 are passed over; 262144 is the
  // largest accepted, so only id 3 remains.
  std::vector<PrefetchRow> sizes = {{1, 10, std::nullopt}, {2, 11, 0}, {3, 12, 262144}, {4, 13, 262145}};
  EXPECT_EQ(pick_prefetch_candidates(sizes), std::vector<std::int64_t>{3});

  // UIDs 4000000000, 9 and 7 win, giving ids 3, 2, 4. The first is above the signed 32-bit
  // maximum, so a signed comparison would misplace it.
  std::vector<PrefetchRow> many = {{1, 5, 100}, {2, 9, 100}, {3, 4000000000u, 100}, {4, 7, 100}, {5, 1, 100}};
  EXPECT_EQ(pick_prefetch_candidates(many), (std::vector<std::int64_t>{3, 2, 4}));
  EXPECT_TRUE(pick_prefetch_candidates({}).empty());
}

TEST(MayRetryBodyFetch, OnlyOnReusedSessionsAndNotForLocalFailures) {
  struct Case {
    const char* name;
    bool reused;
    core::AppError error;
    // Expected answer: the same lost connection is retried on a reused session but not on a fresh
    // one, and store, file and task failures are not retried even on a reused one.
    bool retry;
  } const kCases[] = {
      {"mail on reused", true, core::AppError::other("mail", "message no longer exists"), true},
      {"network on reused", true, core::AppError::other("network", "connection lost"), true},
      {"fresh session", false, core::AppError::other("network", "connection lost"), false},
      {"store failed", true, core::AppError::db("disk I/O error"), false},
      {"file failed", true, core::AppError::io("no space"), false},
      {"task failed", true, core::AppError::join("gone"), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(may_retry_body_fetch(c.reused, c.error), c.retry);
  }
}

}  // namespace
}  // namespace tavrin::sync
