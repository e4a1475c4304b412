// WakeSignal: a wake-up for one background worker (the archive worker's `archive_wake`). A
// notify() given while nobody waits is kept for the next wait, and several notifications before a
// wait count as one.
//
// Thread contract: thread-safe. notify() never blocks; the waits block the calling thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace tavrin::state {

class WakeSignal {
 public:
  // Wakes the waiting worker, or the next wait when nobody waits.
  void notify();

  // Blocks until notified, `deadline` passes, or `stop` is requested. Returns true when woken by
  // a notification (which it consumes); false on time-out or stop.
  bool wait_until(std::stop_token stop, std::chrono::steady_clock::time_point deadline);
  bool wait_for(std::stop_token stop, std::chrono::steady_clock::duration timeout) {
    return wait_until(std::move(stop), std::chrono::steady_clock::now() + timeout);
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  bool pending_ = false;
};

}  // namespace tavrin::state
