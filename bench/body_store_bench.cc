// Storing downloaded bodies, the store's part of a body download without the network: 10,000
// corpus messages (corpus_message) first have their headers stored in transactions of 100, newest
// window first as a first synchronisation stores them, so that every message has its header-only
// full-text row and the message ids fall as the UIDs rise from window to window; then every body
// (extracted before the clock starts) is stored with store_body_in_transaction, 250 bodies per
// transaction in UID order as a download stores the answers of one command.
// Prints `bench body_store_10k <bodies per second> bodies/s` and the storing thread's CPU time per
// body; the line "storing bodies" marks the start of the timed part, for a profiler to attach.
// An optional argument sets the number of messages (the names keep 10k).
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "bench_support.h"
#include "content/body.h"
#include "content/headers.h"
#include "core/log.h"
#include "realistic_message.h"
#include "store/messages.h"

namespace {

using namespace tavrin;
using Clock = std::chrono::steady_clock;

constexpr int kHeaderBatch = 100;
constexpr int kBodyBatch = 250;

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Prepared {
  std::int64_t message_id = 0;
  content::ExtractedMessage extracted;
};

}  // namespace

int main(int argc, char** argv) {
  core::logger("vund_lib::db")->set_level(spdlog::level::warn);
  const int total = argc > 1 ? std::atoi(argv[1]) : 10'000;
  const auto dir = bench::scratch_dir("body-store");
  auto db = bench::open_quiet_store(dir);
  const std::int64_t folder = bench::add_account_with_inbox(db);

  // Headers, newest window first: the message ids fall from window to window as the UIDs do.
  std::vector<Prepared> bodies(static_cast<std::size_t>(total));
  for (int upper = total; upper >= 1; upper -= kHeaderBatch) {
    const int lower = std::max(1, upper - kHeaderBatch + 1);
    bench::must(db.with_conn([&](store::Connection& c) -> core::Result<void> {
      auto tx = TV_TRY(store::Transaction::begin(c));
      for (int uid = lower; uid <= upper; ++uid) {
        const std::string raw = bench::corpus_message(uid);
        const auto header_end = raw.find("\r\n\r\n");
        const auto m = content::parse_fetched_headers("acc", folder, static_cast<std::uint32_t>(uid),
                                                      std::string_view(raw).substr(0, header_end + 4), std::nullopt,
                                                      static_cast<std::uint32_t>(raw.size()), false, false, false);
        auto stored = TV_TRY(store::store_message_in_transaction(c, m, false));
        auto& slot = bodies[static_cast<std::size_t>(uid - 1)];
        slot.message_id = stored->message_id;
        slot.extracted = content::extract_message("acc", raw);
      }
      return tx.commit();
    }));
  }

  std::printf("storing bodies\n");
  std::fflush(stdout);
  const auto start = Clock::now();
  const double cpu_start = thread_cpu_seconds();
  for (std::size_t first = 0; first < bodies.size(); first += kBodyBatch) {
    const std::size_t end = std::min(bodies.size(), first + kBodyBatch);
    bench::must(db.with_conn([&](store::Connection& c) -> core::Result<void> {
      auto tx = TV_TRY(store::Transaction::begin(c));
      for (std::size_t i = first; i < end; ++i) {
        const auto& p = bodies[i];
        const auto& body = p.extracted.body;
        TV_TRY(store::store_body_in_transaction(c, p.message_id, body.html, body.text, body.snippet, {},
                                                store::BodyIndexing::Now));
      }
      return tx.commit();
    }));
  }
  const double cpu = thread_cpu_seconds() - cpu_start;
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  bench::print("body_store_10k", total / seconds, "bodies/s");
  bench::print("body_store_cpu_per_body_10k", cpu / total * 1e6, "us");
  std::filesystem::remove_all(dir);
  return 0;
}
