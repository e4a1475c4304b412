/*
 * Keeps each wake-up as a flag under the mutex, so one given before the wait starts is not lost.
 */
#include "state/wake_signal.h"

namespace tavrin::state {

void WakeSignal::notify() {
  {
    std::lock_guard lock(mutex_);
    pending_ = true;
  }
  changed_.notify_all();
}

bool WakeSignal::wait_until(std::stop_token stop, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  changed_.wait_until(lock, stop, deadline, [&] { return pending_; });
  // A pending notification wins even when the deadline has passed or stop was requested.
  if (!pending_) return false;
  pending_ = false;
  return true;
}

}  // namespace tavrin::state
