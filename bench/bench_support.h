// Helpers shared by the benchmarks that time commands in-process: ending the run on an error,
// the p95 of repeated runs, and the "bench <name> <value> <unit>" output line.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/error.h"

namespace tavrin::bench {

// Prints the error and ends the benchmark with status 1.
[[noreturn]] inline void fail(const core::AppError& error) {
  std::fprintf(stderr, "benchmark failed: %s\n", error.display().c_str());
  std::exit(1);
}

template <class T>
T must(core::Result<T> r) {
  if (!r) fail(r.error());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// The 95th percentile, in milliseconds, of `runs` timed runs after one untimed run that warms the
// statement caches and the page cache.
inline double p95_ms(const std::function<void()>& run, int runs = 40) {
  run();
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    run();
    times.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
  }
  std::sort(times.begin(), times.end());
  return times[static_cast<std::size_t>(runs * 95 / 100) - 1];
}

inline void print(const std::string& name, double value, const char* unit) {
  std::printf("bench %s %.2f %s\n", name.c_str(), value, unit);
  std::fflush(stdout);
}

}  // namespace tavrin::bench
