/*
 * Passes one job at a time through three slots guarded by one mutex: start fills row_ and job_,
 * run empties job_ and later fills outcome_, and take_outcome clears outcome_ and row_, which lets
 * the next start succeed.
 */
#include "sync/message_sender.h"

#include <utility>

namespace tavrin::sync {

MessageSender::MessageSender(SendFn send, std::move_only_function<void()> done)
    : send_(std::move(send)),
      done_(std::move(done)),
      thread_([this](std::stop_token stop) { run(stop); }) {}

// The thread, declared last, is stopped and joined first.
MessageSender::~MessageSender() = default;

bool MessageSender::start(SendJob job) {
  {
    std::lock_guard lock(mutex_);
    if (row_) return false;
    row_ = job.op_id;
    job_ = std::move(job);
  }
  handed_over_.notify_one();
  return true;
}

bool MessageSender::busy() const {
  std::lock_guard lock(mutex_);
  return row_.has_value();
}

std::optional<SendOutcome> MessageSender::take_outcome(std::int64_t op_id) {
  std::lock_guard lock(mutex_);
  // Returns before touching row_, so asking too early leaves the sender busy with its row.
  if (!outcome_) return std::nullopt;
  auto outcome = std::exchange(outcome_, std::nullopt);
  const bool of_this_row = std::exchange(row_, std::nullopt) == op_id;
  if (!of_this_row) return std::nullopt;
  return outcome;
}

void MessageSender::run(std::stop_token stop) {
  for (;;) {
    SendJob job;
    {
      std::unique_lock lock(mutex_);
      if (!handed_over_.wait(lock, stop, [&] { return job_.has_value(); })) return;
      job = std::move(*job_);
      job_.reset();
    }
    // Runs without the mutex, so busy and a refused start can return at once during a long send.
    auto outcome = send_(job);
    {
      std::lock_guard lock(mutex_);
      outcome_ = std::move(outcome);
    }
    if (done_) done_();
  }
}

}  // namespace tavrin::sync
