// The clock seam: production code asks a Clock for the time so that tests can move time by hand
// instead of sleeping. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace tavrin::core {

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time, for measuring durations and deadlines.
  virtual std::chrono::steady_clock::time_point steady_now() const = 0;
  // Wall-clock time as whole Unix seconds (0 before 1970).
  virtual std::int64_t unix_now() const = 0;
};

// The real clocks of the machine.
const Clock& system_clock();

// A clock that only moves when told to. Starts at steady epoch + 0 and Unix time `unix_start`.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::int64_t unix_start = 1'700'000'000) : offset_ms_(0), unix_start_(unix_start) {}

  std::chrono::steady_clock::time_point steady_now() const override {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(offset_ms_.load()));
  }
  std::int64_t unix_now() const override { return unix_start_ + offset_ms_.load() / 1000; }

  void advance(std::chrono::milliseconds by) { offset_ms_ += by.count(); }

 private:
  std::atomic<std::int64_t> offset_ms_;
  std::int64_t unix_start_;
};

}  // namespace tavrin::core
