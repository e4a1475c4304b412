// Helpers shared by the benchmarks that time commands in-process: ending the run on an error,
// a scratch store, the p95 of repeated runs, and the "bench <name> <value> <unit>" output line.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <type_traits>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "core/error.h"
#include "store/accounts.h"
#include "store/db.h"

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

// A new, empty folder for one run's store below the temporary folder; the benchmark removes it
// when it ends.
inline std::filesystem::path scratch_dir(std::string_view name) {
  auto dir = std::filesystem::temp_directory_path() / fmt::format("tavrin-bench-{}-{}", name, ::getpid());
  std::filesystem::remove_all(dir);
  return dir;
}

// Opens a new store in `dir` without the slow-statement log: the benchmark times the statements.
inline store::Db open_quiet_store(const std::filesystem::path& dir) {
  store::DbOptions options;
  options.slow_log = [](std::string_view) {};
  return must(store::Db::open(dir / "tavrin.db", std::move(options)));
}

// Adds an account of the custom provider with the given id and address.
inline core::Result<void> insert_bench_account(store::Connection& c, std::string id, std::string email) {
  store::Account a;
  a.id = std::move(id);
  a.email = std::move(email);
  a.provider = "custom";
  a.imap_host = "imap.example.test";
  a.smtp_host = "smtp.example.test";
  return store::insert_account(c, a);
}

// Adds the account "acc" (ann@example.test) with its inbox to a new store; answers the inbox's id.
inline std::int64_t add_account_with_inbox(store::Db& db) {
  return must(db.with_conn([&](store::Connection& c) -> core::Result<std::int64_t> {
    TV_TRY(insert_bench_account(c, "acc", "ann@example.test"));
    TV_TRY(c.execute("INSERT INTO folders (account_id, imap_name, role, display_name) VALUES ('acc', 'INBOX', "
                     "'inbox', 'Inbox')"));
    return c.last_insert_rowid();
  }));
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
