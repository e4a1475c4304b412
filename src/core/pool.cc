#include "core/pool.h"

#include <exception>
#include <utility>

#include <spdlog/spdlog.h>

#include "core/log.h"

namespace tavrin::core {

CommandPool::CommandPool(std::size_t idle_threads, std::chrono::milliseconds retire_after)
    : idle_threads_(idle_threads), retire_after_(retire_after) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < idle_threads_; ++i) start_thread_locked();
}

CommandPool::~CommandPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  // Each thread moves its own handle to retired_ as it leaves; joining only after the map is
  // empty means no handle is joined while its thread still touches the pool.
  left_.wait(lock, [&] { return threads_.empty(); });
  std::vector<std::thread> finished = std::move(retired_);
  lock.unlock();
  for (auto& t : finished) t.join();
}

void CommandPool::submit(std::move_only_function<void()> job) {
  std::vector<std::thread> finished;
  bool accepted = false;
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      accepted = true;
      jobs_.push_back(std::move(job));
      // A notified thread stays counted in waiting_ until it wakes, so comparing with the queue
      // length (not with zero) keeps two quick submissions from sharing one idle thread.
      if (waiting_ < jobs_.size()) {
        start_thread_locked();
      } else {
        wake_.notify_one();
      }
      finished = std::move(retired_);
      retired_.clear();
    }
  }
  for (auto& t : finished) t.join();
  if (!accepted) {
    logger("vund_lib::pool")->warn("command pool is shutting down; job dropped");
    job = nullptr;
  }
}

std::size_t CommandPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void CommandPool::start_thread_locked() {
  std::thread thread([this] { run(); });
  auto id = thread.get_id();
  threads_.emplace(id, std::move(thread));
}

void CommandPool::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (jobs_.empty() && !stopping_) {
      ++waiting_;
      bool woke = wake_.wait_for(lock, retire_after_, [&] { return !jobs_.empty() || stopping_; });
      --waiting_;
      if (!woke && threads_.size() > idle_threads_) break;
      continue;
    }
    if (jobs_.empty()) break;  // stopping, and nothing left to run
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      logger("vund_lib::pool")->error("command job failed with an exception: {}", e.what());
    } catch (...) {
      logger("vund_lib::pool")->error("command job failed with an exception of unknown type");
    }
    // Destroy what the job owns before taking the lock: its destructors may submit or notify.
    job = nullptr;
    lock.lock();
  }
  auto self = threads_.find(std::this_thread::get_id());
  retired_.push_back(std::move(self->second));
  threads_.erase(self);
  left_.notify_all();
}

}  // namespace tavrin::core
