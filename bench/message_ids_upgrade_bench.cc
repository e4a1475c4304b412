// The upgrade that builds the message table again so that no message id is handed out twice, on a
// mailbox of 100,000 realistic messages written by the version whose schema ends at 29, against
// the open of the same mailbox once upgraded. Each side opens a fresh copy of its store file, the
// sides alternating over three rounds; the medians:
//   bench message_ids_upgrade_open_100k <s> s  opening the version-29 store (its pages checked,
//                                              the table built again with its indexes)
//   bench message_ids_current_open_100k <s> s  opening the upgraded store, for comparison
// An optional argument scales the mailbox down (the names keep 100k).
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "old_store.h"

namespace {

using namespace tavrin;
using bench::must;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 3;

// Seconds that opening a fresh copy of `source` takes (the store's own thread stopped after).
double time_open(const std::filesystem::path& source, const std::filesystem::path& dir) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(source, dir / std::string(store::kDatabaseFileName));
  store::DbOptions options;
  options.slow_log = [](std::string_view) {};
  const auto start = Clock::now();
  {
    store::Db db = must(store::Db::open(dir / std::string(store::kDatabaseFileName), std::move(options)));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (must(db.with_conn([](store::Connection& c) { return store::schema_version(c); })) != store::kSchemaVersion)
      bench::fail(core::AppError::other("bench", "the store was not upgraded"));
    return seconds;
  }
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int total = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100'000;
  const auto root = bench::scratch_dir("message-ids-upgrade");
  const auto old_store = root / "old" / std::string(store::kDatabaseFileName);
  const auto build_start = Clock::now();
  bench::build_old_store(old_store, total, 29);
  fmt::print("# version-29 store of {} messages built in {:.1f} s\n", total,
             std::chrono::duration<double>(Clock::now() - build_start).count());
  // The upgraded store, closed (its log copied back) so that a plain copy of its file is whole.
  const auto current_store = root / "current" / std::string(store::kDatabaseFileName);
  time_open(old_store, current_store.parent_path());

  std::vector<double> upgrade, current;
  for (int round = 0; round < kRounds; ++round) {
    if (round % 2 == 0) {
      upgrade.push_back(time_open(old_store, root / "run"));
      current.push_back(time_open(current_store, root / "run"));
    } else {
      current.push_back(time_open(current_store, root / "run"));
      upgrade.push_back(time_open(old_store, root / "run"));
    }
  }
  bench::print("message_ids_upgrade_open_100k", median(upgrade), "s");
  bench::print("message_ids_current_open_100k", median(current), "s");
  std::filesystem::remove_all(root);
  return 0;
}
