/*
 * Backs the Clock interface with the machine's own clocks through one stateless object, built on
 * the first call and shared by reference afterwards.
 */
#include "core/clock.h"

namespace tavrin::core {

namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point steady_now() const override {
    return std::chrono::steady_clock::now();
  }
  std::int64_t unix_now() const override {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
    // Casting truncates toward zero, so -0.5 s already gives 0.
    return s < 0 ? 0 : s;
  }
};

}  // namespace

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace tavrin::core
