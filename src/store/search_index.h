// The filling of the messages' full-text index behind a running program. An upgrade that makes
// the index again (with other options) leaves it empty and records the range of message ids it
// must take; filling it inside the upgrade held the start up for as long as indexing every stored
// message takes (seconds per 100,000). Here the store opens at once, a thread of the store fills
// the index in small transactions, and searches say that the index is not ready until it is done:
// a search over a part of the mailbox would answer wrongly without a word.
//
// Writers of full-text rows (a new message, a downloaded body, a rewritten draft, a removal) keep
// working as always meanwhile. A message whose row a writer wrote while its id was still in the
// range already has its current row: the fill passes over it, so that each id keeps one row. Each
// step records how far it got in its own transaction, so a fill that was cut short (the program
// ended, the process died) goes on from there at the next open.
//
// Bodies stored for later indexing (BodyIndexing::Later, store/messages.h) are listed in
// search_index_pending; the store's BodyIndexer rewrites their full-text rows in steps of its own,
// once their storing has paused for BodyIndexTimings::settle (by default at once), and at the
// latest once the oldest of them has waited BodyIndexTimings::delay_limit. The store's steps give
// way after any body at which another caller waits for the writer (store/db.h): a download's
// batches are stored without waiting for more than one body's indexing, and the indexing fills the
// time the writer would stand idle while the next batch is downloaded and parsed, so that the
// bodies are searchable soon after the last one is stored rather than one whole indexing later.
// Once none is left, the same steps merge the segments the indexing wrote.
//
// Thread contract: the functions run inside a closure on a connection (the writer for those that
// write); fill_search_index runs on the store's own thread (store/db.h); BodyIndexer runs its steps
// on a thread of its own, started when it is first told of bodies.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>

#include "store/sqlite.h"

namespace tavrin::store {

// When a stored body's words enter the full-text index.
enum class BodyIndexing {
  Now,    // in the transaction that stores the body: a search finds it as soon as it is stored
  Later,  // listed in search_index_pending for the store's body indexer
};

// The error code of a search made while the index is being filled.
inline constexpr std::string_view kSearchNotReadyCode = "search_not_ready";
// Messages indexed per step: each step holds the writer for a fraction of a second at most.
inline constexpr std::int64_t kSearchIndexFillBatch = 2000;

// The ids still to index: every message id from `next_id` to `last_id` whose row no writer wrote.
struct SearchIndexFill {
  std::int64_t next_id = 0;
  std::int64_t last_id = 0;
  // How much of the range is done, 0 to 99.
  int percent() const;
  bool operator==(const SearchIndexFill&) const = default;
};

// Records that the (new, empty) index must take every message stored now; nothing when there is
// none. Run by the upgrade that makes the index again, inside its transaction.
Result<void> plan_search_index_fill(Connection& conn);

// The fill still to do, or nothing when the index holds every message.
Result<std::optional<SearchIndexFill>> pending_search_index_fill(Connection& conn);

// Nothing when the index holds every message; while it is being filled, Other search_not_ready
// "Search is not ready yet: the search index is being rebuilt (<n>% done)".
Result<void> require_search_index(Connection& conn);

// Each connection of the store sees the terms of the messages' full-text index as this table, an
// fts5vocab table of the index's instances (term, doc, col, offset) in the connection's temporary
// schema: a search looks up there which tokens begin with a word, one seek per token. The store
// makes it on each of its connections when it opens them (before the reading one is made
// read-only).
inline constexpr std::string_view kSearchTermsTable = "temp.messages_fts_terms";
Result<void> attach_search_terms(Connection& conn);

// Indexes up to `batch` messages of the range, in id order, and records how far it got, in one
// transaction (writer). Answers true once nothing is left (the record is then removed).
Result<bool> fill_search_index_step(Connection& conn, std::int64_t batch = kSearchIndexFillBatch);

// Runs fill steps (`step` runs one on the writer and answers whether the fill is done) until the
// fill is done or `stop` is requested. Between steps it pauses, so that others waiting for the
// writer get it; a failed step is logged and tried again after `retry`. Blocks the calling thread.
void fill_search_index(const std::function<Result<bool>()>& step, std::stop_token stop,
                       std::chrono::milliseconds pause = std::chrono::milliseconds(5),
                       std::chrono::milliseconds retry = std::chrono::seconds(30));

// Bodies indexed per step of the body indexer: a step holds the writer for a fraction of a second.
inline constexpr std::int64_t kPendingBodiesBatch = 500;

// Indexes up to `batch` bodies of search_index_pending in one transaction (writer), ending it after
// any body at which `give_way` answers true. Answers true once none is left. The step's rows are
// written as new segments of the index without merging any: FTS5 would otherwise merge segments at
// nearly every commit of a download's bodies, over and over as they grow, which took as long as
// indexing them. merge_search_index_step merges them once the bodies are in.
Result<bool> index_pending_bodies_step(Connection& conn, std::int64_t batch = kPendingBodiesBatch,
                                       const std::function<bool()>& give_way = {});

// Pages of merged index one merge step writes: a few dozen milliseconds.
inline constexpr int kSearchIndexMergePages = 400;

// Merges segments of the index where a level holds as many as FTS5 would have merged as it wrote
// them, writing about `pages` pages (writer; its own transaction unless one is open). Answers true
// once nothing is left to merge. A search reads every segment, so the fewer the faster.
Result<bool> merge_search_index_step(Connection& conn, int pages = kSearchIndexMergePages);

// When the body indexer runs.
struct BodyIndexTimings {
  // Bodies are indexed once no more were stored for this long.
  std::chrono::milliseconds settle{0};
  // ...or once the oldest body waiting has waited this long, even while more keep coming.
  std::chrono::milliseconds delay_limit{20'000};
  // Between two steps while bodies are left, so that others waiting for the writer get it (a
  // step that gave way to them would otherwise take it back before their thread wakes).
  std::chrono::milliseconds pause{1};
  // After a failed step.
  std::chrono::milliseconds retry{30'000};
};

// Runs `step` (one index_pending_bodies_step or merge_search_index_step on the writer, answering
// whether nothing is left to do) on a thread of its own as the timings say, from the first note()
// on. Stops and joins its thread when destroyed.
class BodyIndexer {
 public:
  using Step = std::function<Result<bool>()>;
  BodyIndexer(Step step, BodyIndexTimings timings) : step_(std::move(step)), timings_(timings) {}
  ~BodyIndexer();
  BodyIndexer(const BodyIndexer&) = delete;
  BodyIndexer& operator=(const BodyIndexer&) = delete;

  // Bodies were stored for later indexing (their transaction is committed). Any thread.
  void note();

 private:
  using Clock = std::chrono::steady_clock;
  void run(std::stop_token stop);

  Step step_;
  BodyIndexTimings timings_;
  std::mutex mutex_;
  std::condition_variable_any noted_;
  std::optional<Clock::time_point> oldest_;  // the first note not indexed yet; guarded by mutex_
  Clock::time_point latest_{};               // the last note; guarded by mutex_
  std::jthread thread_;                      // started by the first note; guarded by mutex_
};

}  // namespace tavrin::store
