/*
 * Fills the full-text index in small transactions that can stop and resume, and indexes bodies
 * that were stored for later. Progress lives in the database: a row in search_index_fill holds the
 * id range left, and search_index_pending lists the waiting bodies. Step functions do one
 * transaction's work and answer true when nothing is left. Two loops drive such steps,
 * fill_search_index on its caller's thread and BodyIndexer on its own, and both treat an error,
 * true and false as retry later, finished and pause briefly.
 */
#include "store/search_index.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include "core/log.h"
#include "store/messages.h"

namespace tavrin::store {

// Counts ids, not messages, so gaps in the ids count as done. With next_id 2001 and last_id 10000
// it gives 2000 * 100 / 10000 = 20. The first check avoids dividing by zero, and the cap of 99
// keeps an unfinished fill from reading as complete.
int SearchIndexFill::percent() const {
  if (last_id <= 0) return 0;
  return static_cast<int>(std::clamp<std::int64_t>((next_id - 1) * 100 / last_id, 0, 99));
}

Result<void> plan_search_index_fill(Connection& conn) {
  // An aggregate without GROUP BY gives one row even for an empty table; HAVING drops it, so an
  // empty mailbox leaves no fill to do.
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

Result<void> attach_search_terms(Connection& conn) {
  // The index's schema is named because this table lives in the temporary one.
  return conn.execute_batch(fmt::format(
      "CREATE VIRTUAL TABLE IF NOT EXISTS {} USING fts5vocab(main, messages_fts, instance)", kSearchTermsTable));
}

Result<bool> fill_search_index_step(Connection& conn, std::int64_t batch) {
  // The range is read in the transaction that also moves it, so the indexed rows and the recorded
  // position are committed together.
  auto tx = TV_TRY(Transaction::begin(conn));
  const std::optional<SearchIndexFill> fill = TV_TRY(pending_search_index_fill(conn));
  if (!fill) return true;
  const std::optional<std::int64_t> written =
      TV_TRY(index_unindexed_messages(conn, fill->next_id, fill->last_id, batch));
  // The value is the last id reached, and no value also ends the fill. With last_id 5000, reaching
  // 2600 records 2601 as the next start; reaching 5000 finishes.
  const bool done = !written || *written >= fill->last_id;
  if (done) {
    // Removing the row is what makes require_search_index let searches through.
    TV_TRY(conn.execute_batch("DELETE FROM search_index_fill"));
  } else {
    TV_TRY(conn.execute("UPDATE search_index_fill SET next_id = ?1", *written + 1));
  }
  TV_TRY(tx.commit());
  return done;
}

namespace {

// FTS5's own 'automerge' setting, which the table has always had.
constexpr int kAutomerge = 4;

Result<void> set_automerge(Connection& conn, int segments) {
  // FTS5 takes commands as inserts into the column named like the table, and keeps this setting in
  // the database.
  TV_TRY(conn.execute_cached("INSERT INTO messages_fts (messages_fts, rank) VALUES ('automerge', ?1)", segments));
  return core::ok();
}

}  // namespace

Result<bool> index_pending_bodies_step(Connection& conn, std::int64_t batch,
                                       const std::function<bool()>& give_way) {
  auto tx = TV_TRY(Transaction::begin(conn));
  auto any_left = [&]() -> Result<bool> {
    auto more = TV_TRY(conn.prepare_cached("SELECT 1 FROM search_index_pending LIMIT 1"));
    return more.step();
  };
  // Leaves before the setting is touched, so an idle call writes nothing.
  if (!TV_TRY(any_left())) return true;
  // A change of setting first writes out the rows the index holds in memory: the step's rows are
  // written as new segments without merging, and every commit leaves the usual setting.
  TV_TRY(set_automerge(conn, 0));
  TV_TRY(index_pending_bodies(conn, batch, give_way));
  TV_TRY(set_automerge(conn, kAutomerge));
  // Asked again because the step may have ended early for a waiting caller, so the batch size says
  // nothing about what is left.
  const bool left = TV_TRY(any_left());
  TV_TRY(tx.commit());
  return !left;
}

Result<bool> merge_search_index_step(Connection& conn, int pages) {
  // The counter runs over the connection's whole life, so only the difference around the command
  // matters.
  const std::int64_t before = sqlite3_total_changes64(conn.handle());
  TV_TRY(conn.execute_cached("INSERT INTO messages_fts (messages_fts, rank) VALUES ('merge', ?1)", pages));
  // FTS5 changes at most the command's own row when nothing was left to merge.
  return sqlite3_total_changes64(conn.handle()) - before < 2;
}

BodyIndexer::~BodyIndexer() {
  std::jthread thread;
  {
    std::lock_guard lock(mutex_);
    // Moved into a local declared outside the lock's block, whose destructor requests the stop and
    // joins while the other members still exist.
    thread = std::move(thread_);
  }
  // Joined outside the lock: the thread takes it to the end of its step.
}

void BodyIndexer::note() {
  std::lock_guard lock(mutex_);
  latest_ = Clock::now();
  // Keeps the first waiting time while latest_ moves on, so a steady flow of notes cannot put off
  // the indexing beyond delay_limit.
  if (!oldest_) oldest_ = latest_;
  if (!thread_.joinable()) {
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  noted_.notify_all();
}

void BodyIndexer::run(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    noted_.wait(lock, stop, [&] { return oldest_.has_value(); });
    if (stop.stop_requested()) return;
    // Bodies are being stored: wait until their storing pauses or the oldest has waited enough.
    const auto due = [&] { return std::min(latest_ + timings_.settle, *oldest_ + timings_.delay_limit); };
    // A note during the wait can move the due time, so it is worked out again after each timeout.
    // With settle at 100 ms and notes every 50 ms, only the delay limit ends the wait.
    while (Clock::now() < due()) {
      if (noted_.wait_until(lock, stop, due(), [] { return false; }); stop.stop_requested()) return;
    }
    const auto started = Clock::now();
    // The step runs unlocked, so note() never waits for indexing.
    lock.unlock();
    auto done = step_();
    lock.lock();
    if (!done) {
      core::logger("vund_lib::db")->warn("indexing stored bodies failed, trying again later error={}",
                                         done.error().display());
      // oldest_ stays set, so the loop tries again without needing a new note.
      noted_.wait_for(lock, stop, timings_.retry, [] { return false; });
    } else if (*done) {
      // Bodies noted while the step ran may have been stored after it read the list.
      oldest_ = latest_ >= started ? std::optional(started) : std::nullopt;
    } else {
      noted_.wait_for(lock, stop, timings_.pause, [] { return false; });
    }
  }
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
    // Here done tests whether the step succeeded, not its answer. Nothing notifies this condition;
    // the wait ends by time or by the stop request.
    stopped.wait_for(lock, stop, done ? pause : retry, [] { return false; });
  }
}

}  // namespace tavrin::store
