/*
 * Polls a condition while running the default main context, with a 5 ms sleep between rounds so
 * that the wait does not spin.
 */
#include "support/main_loop.h"

#include <glib.h>

#include <chrono>
#include <thread>

namespace tavrin::testing {

bool run_main_loop_until(const std::function<bool()>& done, int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // Tested before the deadline, so a condition that already holds succeeds even with 0 seconds.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace tavrin::testing
