// Channel<T>: an unbounded first-in first-out queue between threads, with any number of senders
// and receivers. Share one channel through std::shared_ptr (or keep it in an object that outlives
// every user).
//
// Thread contract: every member is thread-safe. send() never blocks. The receive calls block until
// a value is there, the channel is closed and empty, or (for the variants that take them) the
// deadline passes or stop is requested. After close() no value is accepted; receivers still get
// every value sent before it, in order, and then nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace tavrin::core {

template <class T>
class Channel {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Queues `value` and wakes one receiver. Returns false (and drops the value) once closed.
  bool send(T value) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      queue_.push_back(std::move(value));
    }
    ready_.notify_one();
    return true;
  }

  // Refuses further values and wakes every blocked receiver. Idempotent.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

  bool is_closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  // Blocks for the next value; nothing once the channel is closed and drained.
  std::optional<T> receive() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !queue_.empty() || closed_; });
    return take_locked();
  }

  // Blocks for the next value until `deadline` or until `stop` is requested; nothing when either
  // comes first or when the channel is closed and drained. A value already queued is returned even
  // when the deadline has passed or stop was requested.
  std::optional<T> receive_until(Deadline deadline, std::stop_token stop = {}) {
    std::unique_lock lock(mutex_);
    ready_.wait_until(lock, stop, deadline, [&] { return !queue_.empty() || closed_; });
    return take_locked();
  }

  // Blocks for the next value until `stop` is requested; nothing then, or when the channel is
  // closed and drained.
  std::optional<T> receive(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, stop, [&] { return !queue_.empty() || closed_; });
    return take_locked();
  }

  // The next value if one is queued; never blocks.
  std::optional<T> try_receive() {
    std::lock_guard lock(mutex_);
    return take_locked();
  }

 private:
  std::optional<T> take_locked() {
    if (queue_.empty()) return std::nullopt;
    std::optional<T> value(std::move(queue_.front()));
    queue_.pop_front();
    return value;
  }

  // condition_variable_any: the only kind that can also wake on a stop request.
  std::condition_variable_any ready_;
  mutable std::mutex mutex_;
  std::deque<T> queue_;
  bool closed_ = false;
};

}  // namespace tavrin::core
