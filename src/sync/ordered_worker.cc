/*
 * Passes jobs through a bounded queue to one thread: submit fills it under mutex_, run takes jobs
 * off and calls them unlocked, and finish lets the queue drain before it joins.
 */
#include "sync/ordered_worker.h"

namespace tavrin::sync {

// A capacity of 0 becomes 1: no queue size is below 0, so submit would wait forever.
OrderedWorker::OrderedWorker(std::size_t capacity)
    : capacity_(capacity == 0 ? 1 : capacity), thread_([this] { run(); }) {}

OrderedWorker::~OrderedWorker() { finish(); }

void OrderedWorker::submit(Job job) {
  std::unique_lock lock(mutex_);
  room_.wait(lock, [&] { return queue_.size() < capacity_ || failed_; });
  if (failed_) return;
  queue_.push_back(std::move(job));
  ready_.notify_one();
}

bool OrderedWorker::failed() const {
  std::lock_guard lock(mutex_);
  return failed_;
}

void OrderedWorker::finish() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  ready_.notify_one();
  thread_.join();
}

void OrderedWorker::run() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [&] { return closing_ || !queue_.empty(); });
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    room_.notify_one();
    auto done = job();
    if (done) continue;
    error_ = std::move(done).error();
    std::lock_guard lock(mutex_);
    // From here submit queues nothing more, so the loop only waits for closing_.
    failed_ = true;
    queue_.clear();
    room_.notify_all();
  }
}

}  // namespace tavrin::sync
