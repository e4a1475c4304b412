// CancelToken: a cheap, shared cancellation flag. Copies share one flag; cancel() sets it once and
// runs every registered callback on the cancelling thread. Used to abort blocking work from
// outside: a callback closes a socket, and a libcurl progress callback polls is_cancelled().
// Built on std::stop_source, so stop_token() also wakes Channel::receive and std::jthread waits.
//
// Thread contract: every member is thread-safe. A callback runs at most once: on cancel(), or at
// once inside on_cancel() when the token is already cancelled. Destroying a CancelRegistration
// removes its callback; if the callback is running on another thread at that moment, the
// destructor waits for it to finish.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <utility>

namespace tavrin::core {

// Keeps a callback registered with a CancelToken for as long as it lives. Movable.
class CancelRegistration {
 public:
  CancelRegistration() = default;

 private:
  friend class CancelToken;
  using Callback = std::stop_callback<std::move_only_function<void()>>;
  explicit CancelRegistration(std::unique_ptr<Callback> callback) : callback_(std::move(callback)) {}

  std::unique_ptr<Callback> callback_;
};

class CancelToken {
 public:
  CancelToken() = default;
  // Shares the flag of an existing stop source (a std::jthread's, for instance).
  explicit CancelToken(std::stop_source source) : source_(std::move(source)) {}

  // Sets the flag and runs the registered callbacks. Only the first call has any effect; returns
  // whether this call was it.
  bool cancel() { return source_.request_stop(); }
  bool is_cancelled() const { return source_.stop_requested(); }

  // Registers `callback` to run on cancel(); runs it before returning if already cancelled.
  // [[nodiscard]]: dropping the registration removes the callback again.
  [[nodiscard]] CancelRegistration on_cancel(std::move_only_function<void()> callback) const {
    return CancelRegistration(std::make_unique<CancelRegistration::Callback>(source_.get_token(),
                                                                             std::move(callback)));
  }

  // A stop token that is stopped when this token is cancelled.
  std::stop_token stop_token() const { return source_.get_token(); }

 private:
  std::stop_source source_;
};

}  // namespace tavrin::core
