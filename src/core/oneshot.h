// Oneshot<T>: a single answer from one thread to another. make_oneshot<T>() returns the two ends;
// the sender delivers at most one value, the receiver waits for it. If the sender is destroyed
// without sending (its job was dropped, or ended by an exception) the receiver learns that
// distinctly from a time-out, so callers can tell "no answer will ever come" (an AppError::join)
// from "no answer yet".
//
// Thread contract: each end is owned by one thread at a time and may be moved to another; the two
// ends may be used and destroyed concurrently. wait() and wait_until() block; send() never does.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tavrin::core {

// Why a wait ended without a value.
enum class OneshotError {
  dropped,    // the sender was destroyed without sending
  timed_out,  // the deadline passed first
};

namespace oneshot_detail {

template <class T>
struct State {
  std::condition_variable ready;
  std::mutex mutex;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
};

}  // namespace oneshot_detail

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;
template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot();

// The sending end. A moved-from end behaves as one that has already sent.
template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotSender() { release(); }

  // Delivers the answer and gives up this end. Returns false when the receiver is already gone
  // (the value is then destroyed) or when this end has already sent.
  bool send(T value) {
    if (!state_) return false;
    bool delivered;
    {
      std::lock_guard lock(state_->mutex);
      delivered = !state_->receiver_gone;
      if (delivered) state_->value.emplace(std::move(value));
      state_->sender_gone = true;
    }
    state_->ready.notify_all();
    state_.reset();
    return delivered;
  }

  // True while the receiver still exists (a sender may skip work nobody waits for).
  bool receiver_alive() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_gone;
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();
  explicit OneshotSender(std::shared_ptr<oneshot_detail::State<T>> state) : state_(std::move(state)) {}

  void release() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_gone = true;
    }
    state_->ready.notify_all();
    state_.reset();
  }

  std::shared_ptr<oneshot_detail::State<T>> state_;
};

// The receiving end. Waiting on a moved-from end is a programming error.
template <class T>
class OneshotReceiver {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotReceiver() { release(); }

  // Blocks until the value arrives or the sender is dropped. The value can be taken once; a
  // second call reports `dropped`.
  std::expected<T, OneshotError> wait() { return wait_until(Deadline::max()); }

  // As wait(), but gives up at `deadline` with `timed_out`. A value or a drop that is already
  // there is reported even after the deadline.
  std::expected<T, OneshotError> wait_until(Deadline deadline) {
    std::unique_lock lock(state_->mutex);
    auto done = [&] { return state_->value.has_value() || state_->sender_gone; };
    if (deadline == Deadline::max()) {
      state_->ready.wait(lock, done);
    } else if (!state_->ready.wait_until(lock, deadline, done)) {
      return std::unexpected(OneshotError::timed_out);
    }
    if (!state_->value) return std::unexpected(OneshotError::dropped);
    T value = std::move(*state_->value);
    state_->value.reset();
    return value;
  }

  std::expected<T, OneshotError> wait_for(std::chrono::steady_clock::duration timeout) {
    return wait_until(std::chrono::steady_clock::now() + timeout);
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();
  explicit OneshotReceiver(std::shared_ptr<oneshot_detail::State<T>> state) : state_(std::move(state)) {}

  void release() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
    state_->value.reset();
  }

  std::shared_ptr<oneshot_detail::State<T>> state_;
};

// The two ends of a new one-shot answer.
template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<oneshot_detail::State<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace tavrin::core
