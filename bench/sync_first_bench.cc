// First synchronisation of realistic folders against the local Dovecot, each product figure
// printed next to its anchor, measured in the same run on the same messages:
//   - the first synchronisation of a folder of 1,000, 10,000 and 50,000 messages (sync_folder
//     called until the history backfill is done), as headers stored per second, against one
//     pipelined UID FETCH 1:* of the same header items through the program's own IMAP session
//     (parsed, not stored), and against the same header fetches made the way the product's calls
//     make them (a SELECT per call, then its pipelined windows), which is the protocol's floor
//     for that pattern;
//   - the same at 50,000 on a server that trusts its maildir and so does not scan the folder's
//     directory again after every SELECT (the `_trusted_maildir` figures);
//   - the peak resident memory during the first synchronisation of the 50,000 and during a
//     new-mail round that stores all of them again;
//   - how the cost per header grows from 10,000 to 50,000 messages beside how the anchors' grows:
//     the product's time per header at 50,000 over that at 10,000, divided by the same ratio of
//     the single raw fetch (`_own_growth_`) and of the raw fetch in the product's rounds
//     (`_own_growth_vs_rounds_`), on both servers (with the 10,000 on a trusted maildir too).
//     1 is a product whose cost grows as the anchor's; the rounds pay the server's SELECT of
//     every call as the product does, the single fetch pays one.
// The body download of the same corpus is bench_bodies (bodies_bench.cc).
// The corpus: corpus_message (2 KB header blocks, 15–600-word bodies, every fifth
// multipart/alternative). Every figure is the best of three runs (the product's each on a new
// store). Prints `bench <name> <value> <unit>` lines.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bench_support.h"
#include "net/imap/connect.h"
#include "support/dovecot.h"
#include "sync/folder_sync.h"
#include "sync/sync_test_support.h"
#include "sync_bench_support.h"

namespace {

using namespace tavrin;
using Clock = bench::SyncClock;
using bench::filled_fixture;
using bench::first_sync_seconds;
using bench::print;
using bench::raw_fetch_seconds;
using bench::seconds_since;

// Starts a new peak of the resident set (Linux: "5" to clear_refs resets VmHWM).
bool reset_peak_rss() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.close();
  return static_cast<bool>(out);
}

// VmHWM of this process in MB.
double peak_rss_mb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return -1;
}

// Seconds of the header fetches a first synchronisation makes, without storing anything: one
// SELECT per call, then the call's windows of kBackfillWindow messages (kBackfillWindowsPerCall of
// them, pipelined), newest first, until the first message. Every call selects again, and a server
// may pay for each SELECT in proportion to the folder's size; this anchor pays it as often as the
// product does. `count` gets the number of answers.
double raw_rounds_seconds(sync::testing::MailFixture& f, std::uint32_t exists, std::size_t& count) {
  auto session = net::imap::imap_connect("127.0.0.1", f.dovecot->tls_port(), sync::testing::kUser,
                                         net::LoginCredential::password(std::string(sync::testing::kPassword)),
                                         sync::testing::fast_connect());
  if (!session) bench::fail(session.error());
  count = 0;
  auto start = Clock::now();
  for (std::uint32_t floor = exists + 1; floor >= 2;) {
    if (!session->select("INBOX")) return -1;
    std::vector<std::string> sets;
    for (int w = 0; w < sync::kBackfillWindowsPerCall && floor >= 2; ++w) {
      std::uint32_t upper = floor - 1;
      std::uint32_t lower = upper > sync::kBackfillWindow - 1 ? upper - (sync::kBackfillWindow - 1) : 1;
      sets.push_back(fmt::format("{}:{}", lower, upper));
      floor = lower;
    }
    auto fetched = session->fetch_pipelined(
        sets, sync::kHeaderFetchItems, false, [&](std::size_t, net::imap::FetchData&&) { ++count; },
        [](std::size_t) { return true; });
    if (!fetched) return -1;
  }
  double took = seconds_since(start);
  (void)session->logout();
  return took;
}

struct HeaderFigures {
  double product_rate = 0;  // headers stored per second
  double raw_rate = 0;      // headers received per second, one UID FETCH 1:*
  double rounds_rate = 0;   // headers received per second, in the product's rounds

  void keep_best(const HeaderFigures& other) {
    product_rate = std::max(product_rate, other.product_rate);
    raw_rate = std::max(raw_rate, other.raw_rate);
    rounds_rate = std::max(rounds_rate, other.rounds_rate);
  }
};

HeaderFigures header_figures(sync::testing::MailFixture& f, int count, std::int64_t inbox, sync::EngineContext& ctx) {
  std::size_t answers = 0;
  raw_fetch_seconds(f, sync::kHeaderFetchItems, answers);  // warms the server's caches for both
  double raw = raw_fetch_seconds(f, sync::kHeaderFetchItems, answers);
  if (raw <= 0 || answers != static_cast<std::size_t>(count)) {
    std::fprintf(stderr, "raw fetch failed (%zu answers)\n", answers);
    std::exit(1);
  }
  std::size_t round_answers = 0;
  double rounds = raw_rounds_seconds(f, static_cast<std::uint32_t>(count), round_answers);
  if (rounds <= 0 || round_answers != static_cast<std::size_t>(count)) {
    std::fprintf(stderr, "raw fetch in rounds failed (%zu answers)\n", round_answers);
    std::exit(1);
  }
  double ours = first_sync_seconds(f, ctx, inbox);
  auto stored = f.scalar("SELECT count(*) FROM messages WHERE folder_id = ?1", inbox);
  if (stored != count) {
    std::fprintf(stderr, "first sync stored %lld of %d\n", static_cast<long long>(stored), count);
    std::exit(1);
  }
  return {count / ours, count / raw, count / rounds};
}

// The header figures of `count` messages on a server that trusts its maildir, best of `runs`.
// This Dovecot otherwise scans the folder's directory once after every SELECT (see
// DovecotOptions::trusted_maildir), a cost that grows with the folder and that every call of the
// first synchronisation pays, since each call selects the folder again.
HeaderFigures trusted_maildir_figures(int count, int runs) {
  tavrin::testing::DovecotOptions options;
  options.trusted_maildir = true;
  auto f = filled_fixture(count, std::move(options));
  HeaderFigures figures;
  for (int run = 0; run < runs; ++run) {
    if (run > 0) f->open_store(fmt::format("tavrin-{}.db", run));
    auto inbox = f->add_folder("INBOX", "inbox");
    auto ctx = f->context();
    figures.keep_best(header_figures(*f, count, inbox, ctx));
  }
  return figures;
}

// The growth of the product's time per header from 10,000 to 50,000 messages over the anchors'
// (times per header are the inverses of the rates): (t50 / t10) / (a50 / a10).
void print_own_growth(const std::string& suffix, const HeaderFigures& at_10k, const HeaderFigures& at_50k) {
  const double own = at_10k.product_rate / at_50k.product_rate;
  print("sync_first_own_growth_50k_vs_10k" + suffix, own / (at_10k.raw_rate / at_50k.raw_rate), "x");
  print("sync_first_own_growth_vs_rounds_50k_vs_10k" + suffix, own / (at_10k.rounds_rate / at_50k.rounds_rate),
        "x");
}

}  // namespace

// Arguments: the folder sizes to run (default 50000 1000 10000), for profiling one of them. The
// 50,000 come first, so that their peak memory is the engine's and not the heap the allocator
// still holds from the smaller folders.
int main(int argc, char** argv) {
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {50'000, 1000, 10'000};
  std::optional<double> cost_1k;
  std::optional<double> cost_50k;
  std::optional<HeaderFigures> at_10k;
  std::optional<HeaderFigures> at_50k;
  for (int count : sizes) {
    auto f = filled_fixture(count);
    HeaderFigures figures;
    for (int run = 0; run < bench::kSyncRuns; ++run) {
      if (run > 0) f->open_store(fmt::format("tavrin-{}.db", run));
      auto inbox = f->add_folder("INBOX", "inbox");
      auto ctx = f->context();
      const bool rss = run == 0 && count == 50'000 && reset_peak_rss();
      figures.keep_best(header_figures(*f, count, inbox, ctx));
      if (run == 0 && count == 50'000) {
        double first_peak = rss ? peak_rss_mb() : -1;
        // The same messages once more as new mail: the local copy emptied, the high-water UID at 1.
        bench::must(sync::purge_folder_messages(*f->db, inbox));
        bench::must(f->db->with_conn([&](store::Connection& c) -> core::Result<void> {
          TV_TRY(c.execute("UPDATE folders SET last_seen_uid = 1, backfill_done = 1 WHERE id = ?1", inbox));
          return core::ok();
        }));
        const bool rss_round = reset_peak_rss();
        auto start = Clock::now();
        bench::must(sync::sync_folder(ctx, inbox, "INBOX"));
        double round = seconds_since(start);
        double round_peak = rss_round ? peak_rss_mb() : -1;
        print("sync_new_mail_headers_50k", (count - 1) / round, "headers/s");
        print("sync_peak_rss_50k_first_sync", first_peak, "MB");
        print("sync_peak_rss_50k_new_mail", round_peak, "MB");
        print("sync_peak_rss_50k", std::max(first_peak, round_peak), "MB");
      }
    }
    std::string n = fmt::format("{}k", count / 1000);
    print("sync_first_headers_" + n, figures.product_rate, "headers/s");
    print("raw_fetch_headers_" + n, figures.raw_rate, "headers/s");
    print("sync_rate_vs_raw_fetch_" + n, figures.product_rate / figures.raw_rate, "x");
    print("raw_rounds_headers_" + n, figures.rounds_rate, "headers/s");
    print("sync_rate_vs_raw_rounds_" + n, figures.product_rate / figures.rounds_rate, "x");
    double cost = 1.0 / figures.product_rate;
    if (count == 1000) cost_1k = cost;
    if (count == 10'000) at_10k = figures;
    if (count == 50'000) {
      cost_50k = cost;
      at_50k = figures;
    }
  }
  if (cost_1k && cost_50k) print("sync_cost_50k_vs_1k", *cost_50k / *cost_1k, "x");
  if (at_10k && at_50k) print_own_growth("", *at_10k, *at_50k);
  if (cost_50k) {
    auto trusted = trusted_maildir_figures(50'000, bench::kSyncRuns);
    print("sync_rate_vs_raw_fetch_50k_trusted_maildir", trusted.product_rate / trusted.raw_rate, "x");
    print("sync_rate_vs_raw_rounds_50k_trusted_maildir", trusted.product_rate / trusted.rounds_rate, "x");
    if (cost_1k) print("sync_cost_50k_trusted_maildir_vs_1k", (1.0 / trusted.product_rate) / *cost_1k, "x");
    if (at_10k) print_own_growth("_trusted_maildir", trusted_maildir_figures(10'000, bench::kSyncRuns), trusted);
  }
  return 0;
}
