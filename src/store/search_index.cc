#include "store/search_index.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/log.h"
#include "store/messages.h"

namespace tavrin::store {

int SearchIndexFill::percent() const {
  if (last_id <= 0) return 0;
  return static_cast<int>(std::clamp<std::int64_t>((next_id - 1) * 100 / last_id, 0, 99));
}

Result<void> plan_search_index_fill(Connection& conn) {
  TV_TRY(conn.execute_batch(
      "INSERT INTO search_index_fill (next_id, last_id) SELECT 1, max(id) FROM messages HAVING max(id) IS NOT NULL"));
  return core::ok();
}

Result<std::optional<SearchIndexFill>> pending_search_index_fill(Connection& conn) {
  auto stmt = TV_TRY(conn.prepare_cached("SELECT next_id, last_id FROM search_index_fill"));
  return stmt.query_row([](const Row& r) -> Result<SearchIndexFill> {
    return SearchIndexFill{TV_TRY(r.int64(0)), TV_TRY(r.int64(1))};
  });
}

Result<void> require_search_index(Connection& conn) {
  const std::optional<SearchIndexFill> fill = TV_TRY(pending_search_index_fill(conn));
  if (!fill) return core::ok();
  return AppError::other(kSearchNotReadyCode,
                         fmt::format("Search is not ready yet: the search index is being rebuilt ({}% done)",
                                     fill->percent()));
}

Result<bool> fill_search_index_step(Connection& conn, std::int64_t batch) {
  auto tx = TV_TRY(Transaction::begin(conn));
  const std::optional<SearchIndexFill> fill = TV_TRY(pending_search_index_fill(conn));
  if (!fill) return true;
  const std::optional<std::int64_t> written =
      TV_TRY(index_unindexed_messages(conn, fill->next_id, fill->last_id, batch));
  const bool done = !written || *written >= fill->last_id;
  if (done) {
    TV_TRY(conn.execute_batch("DELETE FROM search_index_fill"));
  } else {
    TV_TRY(conn.execute("UPDATE search_index_fill SET next_id = ?1", *written + 1));
  }
  TV_TRY(tx.commit());
  return done;
}

void fill_search_index(const std::function<Result<bool>()>& step, std::stop_token stop,
                       std::chrono::milliseconds pause, std::chrono::milliseconds retry) {
  auto log = core::logger("vund_lib::db");
  const auto started = std::chrono::steady_clock::now();
  log->info("filling the search index");
  std::mutex mutex;
  std::condition_variable_any stopped;
  while (!stop.stop_requested()) {
    auto done = step();
    if (done && *done) {
      const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started);
      log->info("search index filled in {:.1f} s", took.count());
      return;
    }
    if (!done) log->warn("filling the search index failed, trying again later error={}", done.error().display());
    std::unique_lock lock(mutex);
    stopped.wait_for(lock, stop, done ? pause : retry, [] { return false; });
  }
}

}  // namespace tavrin::store
