#include "sync/message_sender.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace tavrin::sync {
namespace {

using namespace std::chrono_literals;

// A send function that waits for the test to let each send end, and the record of what it did.
// A send nobody releases ends after 30 s, so that a failing test fails instead of hanging.
class FakeOutbox {
 public:
  SendOutcome send(const SendJob& job) {
    std::unique_lock lock(mutex_);
    begun_.push_back(job.op_id);
    changed_.notify_all();
    if (changed_.wait_for(lock, 30s, [&] { return releases_ > 0; })) --releases_;
    nlohmann::json sent = job.payload;
    sent["sent"] = true;
    return SendOutcome{std::optional<nlohmann::json>(std::move(sent)), std::nullopt};
  }
  void done() {
    std::lock_guard lock(mutex_);
    ++done_;
    changed_.notify_all();
  }
  void release() {
    std::lock_guard lock(mutex_);
    ++releases_;
    changed_.notify_all();
  }
  // Wait until `n` sends have begun, or `n` outcomes were kept.
  bool wait_begun(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return begun_.size() >= n; });
  }
  bool wait_done(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return done_ >= n; });
  }
  int done_count() {
    std::lock_guard lock(mutex_);
    return done_;
  }
  std::vector<std::int64_t> begun() {
    std::lock_guard lock(mutex_);
    return begun_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::int64_t> begun_;
  int releases_ = 0;
  int done_ = 0;
};

SendJob job(std::int64_t op_id) {
  return SendJob{op_id, "send", nlohmann::json{{"draftId", op_id}}, {}};
}

TEST(MessageSender, OneMessageAtATimeItsOutcomeTakenOnceForItsOwnRow) {
  FakeOutbox outbox;
  MessageSender sender([&](const SendJob& j) { return outbox.send(j); }, [&] { outbox.done(); });

  ASSERT_TRUE(sender.start(job(1)));
  ASSERT_TRUE(outbox.wait_begun(1));
  // While it is in flight, no second message is taken and there is no outcome yet.
  EXPECT_FALSE(sender.start(job(2)));
  EXPECT_FALSE(sender.take_outcome(1));
  EXPECT_TRUE(sender.busy());

  outbox.release();
  ASSERT_TRUE(outbox.wait_done(1));
  // Kept until taken: the sender stays busy so that no later message overtakes its follow-up.
  EXPECT_TRUE(sender.busy());
  EXPECT_FALSE(sender.start(job(2)));
  auto outcome = sender.take_outcome(1);
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(outcome->sent);
  ASSERT_TRUE(*outcome->sent);
  EXPECT_EQ(**outcome->sent, (nlohmann::json{{"draftId", 1}, {"sent", true}}));
  EXPECT_FALSE(outcome->unrecorded);
  EXPECT_FALSE(sender.busy());
  EXPECT_FALSE(sender.take_outcome(1));

  // An outcome whose row the replay no longer meets is dropped when it meets the next message.
  ASSERT_TRUE(sender.start(job(3)));
  outbox.release();
  ASSERT_TRUE(outbox.wait_done(2));
  EXPECT_FALSE(sender.take_outcome(4));
  EXPECT_FALSE(sender.busy());
  ASSERT_TRUE(sender.start(job(4)));
  outbox.release();
  ASSERT_TRUE(outbox.wait_done(3));
  EXPECT_TRUE(sender.take_outcome(4));

  EXPECT_EQ(outbox.begun(), (std::vector<std::int64_t>{1, 3, 4}));
}

TEST(MessageSender, EndsWhileIdleAndAfterTheSendInFlight) {
  FakeOutbox outbox;
  {
    MessageSender idle([&](const SendJob& j) { return outbox.send(j); }, [&] { outbox.done(); });
  }
  EXPECT_TRUE(outbox.begun().empty());

  {
    MessageSender sender([&](const SendJob& j) { return outbox.send(j); }, [&] { outbox.done(); });
    ASSERT_TRUE(sender.start(job(7)));
    ASSERT_TRUE(outbox.wait_begun(1));
    outbox.release();
  }
  // The send in flight ended (its outcome kept, `done` called) before the sender was gone.
  EXPECT_EQ(outbox.done_count(), 1);
  EXPECT_EQ(outbox.begun(), std::vector<std::int64_t>{7});
}

}  // namespace
}  // namespace tavrin::sync
