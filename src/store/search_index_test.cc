#include "store/search_index.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "store/db.h"
#include "store/mail_state.h"
#include "store/messages.h"
#include "store/migrations.h"
#include "store/test_support.h"
#include "support/answer_limits.h"
#include "support/temp_dir.h"

namespace tavrin::store {
namespace {

using testing::must;
using testing::quiet;
using testing::store_with_messages;

// A store at schema 21 (its index made before the one with prefix indexes) holding messages
// 1..`count` of account "a" in folder 1, each with the subject "subject<n>" and the body text
// "body<n>".
void make_old_store(const std::filesystem::path& path, int count) {
  auto conn = must(Connection::open(path));
  must(migrate_to(conn, 21));
  must(conn.execute_batch(
      "INSERT INTO accounts (id, email, provider, imap_host, smtp_host, created_at) "
      "VALUES ('a', 'a@example.org', 'custom', 'i', 's', 1);"
      "INSERT INTO folders (id, account_id, imap_name, display_name) VALUES (1, 'a', 'INBOX', 'Inbox');"));
  auto tx = must(Transaction::begin(conn));
  for (int n = 1; n <= count; ++n) {
    auto id = must(store_message(conn, testing::make_message("a", 1, static_cast<std::uint32_t>(n),
                                                             "m" + std::to_string(n) + "@x",
                                                             "subject" + std::to_string(n), n),
                                 false))
                  ->message_id;
    ASSERT_EQ(id, n);
    must(store_body(conn, id, std::nullopt, "body" + std::to_string(n), "", {}));
  }
  must(tx.commit());
}

// The old store of make_old_store at `path`, opened and upgraded without the store's own thread.
Connection upgraded_old_store(const std::filesystem::path& path, int count) {
  make_old_store(path, count);
  auto conn = must(Connection::open(path));
  must(run_migrations(conn));
  return conn;
}

std::vector<std::int64_t> matches(Connection& conn, const std::string& word) {
  auto stmt = must(conn.prepare("SELECT rowid FROM messages_fts WHERE messages_fts MATCH ?1 ORDER BY rowid"));
  stmt.bind(1, word);
  return must(stmt.query_all([](const Row& r) { return r.int64(0); }));
}

// The upgrade leaves the new index to fill: until the last step, searches are refused with how far
// the fill is; a message whose row a writer wrote meanwhile keeps it, one removed meanwhile is not
// indexed, a new one is the writer's, and a fill cut short goes on from where it was.
TEST(SearchIndexFill, UpgradedStoreIsFilledInStepsWhateverIsWrittenMeanwhile) {
  tavrin::testing::TempDir dir;
  const auto path = dir / "tavrin.db";
  {
    auto conn = upgraded_old_store(path, 6);
    EXPECT_EQ(must(pending_search_index_fill(conn)), (SearchIndexFill{1, 6}));
    auto refused = require_search_index(conn);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is_other(kSearchNotReadyCode)) << refused.error().debug();
    EXPECT_EQ(refused.error().message(), "Search is not ready yet: the search index is being rebuilt (0% done)");

    EXPECT_FALSE(must(fill_search_index_step(conn, 2)));
    EXPECT_EQ(must(pending_search_index_fill(conn)), (SearchIndexFill{3, 6}));
    EXPECT_EQ(require_search_index(conn).error().message(),
              "Search is not ready yet: the search index is being rebuilt (33% done)");
    EXPECT_EQ(matches(conn, "body2"), std::vector<std::int64_t>{2});
    EXPECT_TRUE(matches(conn, "body3").empty());

    must(store_body(conn, 4, std::nullopt, std::string("alpha"), "", {}));  // still to fill
    must(delete_messages_local(conn, {5}));                                 // still to fill
    must(store_body(conn, 1, std::nullopt, std::string("gamma"), "", {}));  // filled already
    auto added = must(store_message(conn, testing::make_message("a", 1, 7, "m7@x", "subject7", 7), false));
    ASSERT_EQ(added->message_id, 7);
  }
  // The program ended here; the next open goes on with the same range.
  auto conn = must(Connection::open(path));
  must(run_migrations(conn));
  EXPECT_EQ(must(pending_search_index_fill(conn)), (SearchIndexFill{3, 6}));
  while (!must(fill_search_index_step(conn, 2))) {
  }
  EXPECT_EQ(must(pending_search_index_fill(conn)), std::nullopt);
  EXPECT_TRUE(require_search_index(conn));

  must(store_body(conn, 4, std::nullopt, std::string("beta"), "", {}));
  struct Case {
    const char* word;
    std::vector<std::int64_t> ids;
  };
  const Case kCases[] = {
      {"subject1", {1}}, {"gamma", {1}}, {"body1", {}},   {"body2", {2}}, {"body3", {3}},    {"subject4", {4}},
      {"beta", {4}},     {"alpha", {}},  {"subject5", {}}, {"body5", {}},  {"body6", {6}},    {"subject7", {7}},
  };
  for (const auto& c : kCases) EXPECT_EQ(matches(conn, c.word), c.ids) << c.word;
}

// A step is one transaction: one that fails after writing rows leaves neither the rows nor a
// moved record, and the next step writes them once.
TEST(SearchIndexFill, FailedStepLeavesNothingHalfDone) {
  tavrin::testing::TempDir dir;
  auto conn = upgraded_old_store(dir / "tavrin.db", 3);
  must(conn.execute_batch(
      "CREATE TEMP TRIGGER stop_fill BEFORE UPDATE ON search_index_fill BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
  EXPECT_FALSE(fill_search_index_step(conn, 2));
  EXPECT_EQ(must(pending_search_index_fill(conn)), (SearchIndexFill{1, 3}));
  EXPECT_TRUE(matches(conn, "body1").empty());
  must(conn.execute_batch("DROP TRIGGER stop_fill"));
  while (!must(fill_search_index_step(conn, 2))) {
  }
  must(store_body(conn, 1, std::nullopt, std::string("other"), "", {}));
  EXPECT_TRUE(matches(conn, "body1").empty());
  EXPECT_EQ(matches(conn, "other"), std::vector<std::int64_t>{1});
  EXPECT_EQ(matches(conn, "body3"), std::vector<std::int64_t>{3});
}

// An opened store finishes the fill an upgrade left (on a thread of its own, which the start-up
// benchmark times); a store with nothing to fill (new, or filled by the upgrade of an earlier
// version) is ready at once.
TEST(SearchIndexFill, OpenedStoreFinishesItsFillAndANewStoreIsReadyAtOnce) {
  tavrin::testing::TempDir dir;
  const auto path = dir / "tavrin.db";
  make_old_store(path, 2 * static_cast<int>(kSearchIndexFillBatch) + 5);
  Db db = must(Db::open(path, quiet()));
  ASSERT_TRUE(testing::wait_for_search_index(db));
  must(db.with_read_conn("search", [](Connection& c) -> Result<void> {
    EXPECT_EQ(matches(c, "body4005"), std::vector<std::int64_t>{4005});
    EXPECT_EQ(matches(c, "subject1"), std::vector<std::int64_t>{1});
    return require_search_index(c);
  }));

  tavrin::testing::TempDir fresh;
  Db new_store = must(Db::open(fresh / "tavrin.db", quiet()));
  EXPECT_TRUE(new_store.with_read_conn("search", [](Connection& c) { return require_search_index(c); }));
}

// Stores the body text `text` of message `id` for later indexing, as a body download does.
Result<void> store_body_later(Connection& conn, std::int64_t id, const std::string& text) {
  auto tx = TV_TRY(Transaction::begin(conn));
  TV_TRY(store_body_in_transaction(conn, id, std::nullopt, text, "", {}, BodyIndexing::Later));
  return tx.commit();
}

std::vector<std::int64_t> read_matches(Db& db, const std::string& word) {
  return must(db.with_read_conn("search", [&](Connection& c) -> Result<std::vector<std::int64_t>> {
    return matches(c, word);
  }));
}

// Whether the store's indexer makes `word` match message `id` (at most a minute: it hangs otherwise).
bool indexed_soon(Db& db, const std::string& word, std::int64_t id) {
  return tavrin::testing::eventually([&] { return read_matches(db, word) == std::vector<std::int64_t>{id}; },
                                     std::chrono::minutes(1));
}

constexpr BodyIndexTimings kNeverDue{.settle = std::chrono::hours(1), .delay_limit = std::chrono::hours(1)};

// Bodies stored for later keep their header-only rows (found by subject, not by body) until a step
// rewrites them, in id order and a step's batch at a time; a message removed meanwhile is only taken
// off the list, and a body stored again before its step is indexed with its newest text.
TEST(BodyIndexer, StepsIndexTheListedBodiesInOrderAndDropRemovedMessages) {
  tavrin::testing::TempDir dir;
  Db db = store_with_messages(dir / "tavrin.db", 4, kNeverDue);
  must(db.with_conn([&](Connection& conn) -> Result<void> {
    for (int n = 1; n <= 4; ++n) TV_TRY(store_body_later(conn, n, "body" + std::to_string(n)));
    TV_TRY(store_body_later(conn, 2, "newer2"));
    TV_TRY(delete_messages_local(conn, {3}));
    EXPECT_TRUE(matches(conn, "body1").empty());
    EXPECT_EQ(matches(conn, "subject1"), std::vector<std::int64_t>{1});

    EXPECT_FALSE(TV_TRY(index_pending_bodies_step(conn, 2)));
    EXPECT_EQ(matches(conn, "body1"), std::vector<std::int64_t>{1});
    EXPECT_EQ(matches(conn, "newer2"), std::vector<std::int64_t>{2});
    EXPECT_TRUE(matches(conn, "body4").empty());
    EXPECT_TRUE(TV_TRY(index_pending_bodies_step(conn, 2)));
    EXPECT_EQ(matches(conn, "body4"), std::vector<std::int64_t>{4});
    EXPECT_EQ(matches(conn, "subject4"), std::vector<std::int64_t>{4});
    EXPECT_TRUE(matches(conn, "subject3").empty());
    auto left = TV_TRY(conn.prepare("SELECT count(*) FROM search_index_pending"));
    EXPECT_EQ(TV_TRY(left.query_row([](const Row& r) { return r.int64(0); })), 0);
    return core::ok();
  }));
}

// A step gives way after the body at which another caller waits for the writer: what it indexed is
// committed and off the list, the rest waits for the next step, which goes on from there.
TEST(BodyIndexer, StepGivesWayAfterTheBodyAtWhichSomeoneWaits) {
  tavrin::testing::TempDir dir;
  Db db = store_with_messages(dir / "tavrin.db", 3, kNeverDue);
  must(db.with_conn([&](Connection& conn) -> Result<void> {
    for (int n = 1; n <= 3; ++n) TV_TRY(store_body_later(conn, n, "body" + std::to_string(n)));
    int asked = 0;
    EXPECT_FALSE(TV_TRY(index_pending_bodies_step(conn, 10, [&] { return ++asked == 2; })));
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(matches(conn, "body2"), std::vector<std::int64_t>{2});
    EXPECT_TRUE(matches(conn, "body3").empty());
    auto left = TV_TRY(conn.prepare("SELECT message_id FROM search_index_pending"));
    EXPECT_EQ(TV_TRY(left.query_all([](const Row& r) { return r.int64(0); })),
              std::vector<std::int64_t>{3});
    EXPECT_TRUE(TV_TRY(index_pending_bodies_step(conn, 10, [] { return true; })));
    EXPECT_EQ(matches(conn, "body3"), std::vector<std::int64_t>{3});
    return core::ok();
  }));
}

// The indexer's steps run their statements from the connection's cache, whatever their size:
// SQLite compiles a statement anew at every run once its plan depends on a bound value (a bare
// LIMIT parameter, for one), which would cost each one-body step more than its body's indexing.
TEST(BodyIndexer, StepsRunTheirStatementsWithoutCompilingThemAgain) {
  tavrin::testing::TempDir dir;
  Db db = store_with_messages(dir / "tavrin.db", 6, kNeverDue);
  must(db.with_conn([&](Connection& conn) -> Result<void> {
    for (int n = 1; n <= 6; ++n) TV_TRY(store_body_later(conn, n, "body" + std::to_string(n)));
    for (std::int64_t size : {1, 2, 1, 3}) TV_TRY(index_pending_bodies_step(conn, size));
    EXPECT_EQ(matches(conn, "body6"), std::vector<std::int64_t>{6});
    EXPECT_EQ(testing::statements_compiled_again(conn), std::vector<std::string>{});
    return core::ok();
  }));
}

// The segments of the full-text index, each of which a search reads: the second number of FTS5's
// structure record (row 10 of its data table), after a 4-byte cookie, the 4-byte mark of the
// record's second form if present, and the number of levels, in SQLite's variable-length integers.
std::int64_t index_segments(Connection& conn) {
  auto stmt = must(conn.prepare("SELECT block FROM messages_fts_data WHERE id = 10"));
  const std::string record = must(stmt.query_row([](const Row& r) { return r.blob(0); })).value();
  std::size_t at = record.compare(4, 4, std::string("\xFF\x00\x00\x01", 4)) == 0 ? 8 : 4;
  auto varint = [&] {
    std::int64_t value = 0;
    for (;;) {
      const auto byte = static_cast<unsigned char>(record.at(at++));
      value = (value << 7) | (byte & 0x7f);
      if ((byte & 0x80) == 0) return value;
    }
  };
  varint();  // levels
  return varint();
}

// The indexer's steps write their rows without merging the index's segments (each step adds one,
// until FTS5's crisis merge at 16 on a level), and leave FTS5's own merging on at every commit;
// once every body is in, the merge steps bring the segments down to no more than FTS5's own merging
// keeps for the same bodies stored one at a time, and the store's indexer runs them by itself after
// the bodies it indexes. Every body is found throughout, and words and prefixes find what they
// find in the store indexed with FTS5's own merging.
TEST(BodyIndexer, SegmentsWrittenByTheStepsAreMergedOnceEveryBodyIsIn) {
  constexpr int kBodies = 40;
  constexpr std::int64_t kBelowCrisisMerge = 14;
  auto body_of = [](int n) { return "body" + std::to_string(n); };
  // Words, and prefixes of one to three letters (the prefix indexes') and longer, in the bodies
  // and the subjects.
  const std::vector<std::string> kQueries = {
      "b*", "bo*", "bod*", "body1*", "subject2*", "s* body3", "body7 OR subject9"};
  tavrin::testing::TempDir dir;
  Db reference = store_with_messages(dir / "reference.db", kBodies, kNeverDue);
  std::vector<std::vector<std::int64_t>> found_by_reference;
  const std::int64_t merged_by_fts5 =
      must(reference.with_conn([&](Connection& conn) -> Result<std::int64_t> {
        for (int n = 1; n <= kBodies; ++n)
          TV_TRY(store_body(conn, n, std::nullopt, body_of(n), "", {}));
        for (const auto& query : kQueries) found_by_reference.push_back(matches(conn, query));
        return index_segments(conn);
      }));
  // Every body found by its word, and every query finding what it finds in the reference store.
  auto finds_what_reference_finds = [&](Connection& conn) {
    for (int n = 1; n <= kBodies; ++n) {
      if (matches(conn, body_of(n)) != std::vector<std::int64_t>{n}) return false;
    }
    for (std::size_t i = 0; i < kQueries.size(); ++i) {
      if (matches(conn, kQueries[i]) != found_by_reference[i]) return false;
    }
    return true;
  };

  Db db = store_with_messages(dir / "tavrin.db", kBodies, kNeverDue);
  must(db.with_conn([&](Connection& conn) -> Result<void> {
    for (int n = 1; n <= kBodies; ++n) TV_TRY(store_body_later(conn, n, body_of(n)));
    std::int64_t segments = index_segments(conn);
    for (int n = 1; n <= kBodies; ++n) {
      EXPECT_EQ(TV_TRY(index_pending_bodies_step(conn, 1)), n == kBodies);
      const std::int64_t now = index_segments(conn);
      if (segments <= kBelowCrisisMerge) {
        EXPECT_EQ(now, segments + 1) << "after body " << n;
      }
      segments = now;
    }
    EXPECT_TRUE(finds_what_reference_finds(conn));
    auto setting = TV_TRY(conn.prepare("SELECT v FROM messages_fts_config WHERE k = 'automerge'"));
    EXPECT_EQ(TV_TRY(setting.query_row([](const Row& r) { return r.int64(0); })),
              std::optional<std::int64_t>(4));
    int merge_steps = 0;
    while (!TV_TRY(merge_search_index_step(conn, 1))) ++merge_steps;
    EXPECT_GT(merge_steps, 0);
    EXPECT_LT(index_segments(conn), segments);
    EXPECT_LE(index_segments(conn), merged_by_fts5);
    EXPECT_TRUE(finds_what_reference_finds(conn));
    return core::ok();
  }));

  // A step per body, as while a download keeps the writer busy, up to as many segments as can be
  // without a crisis merge; the store's indexer takes the rest.
  Db indexed_by_store = store_with_messages(dir / "store.db", kBodies, BodyIndexTimings{});
  must(indexed_by_store.with_conn([&](Connection& conn) -> Result<void> {
    for (int n = 1; n <= kBodies; ++n) TV_TRY(store_body_later(conn, n, body_of(n)));
    while (index_segments(conn) < kBelowCrisisMerge) TV_TRY(index_pending_bodies_step(conn, 1));
    return core::ok();
  }));
  indexed_by_store.index_bodies_soon();
  EXPECT_TRUE(tavrin::testing::eventually(
      [&] {
        return must(indexed_by_store.with_conn([&](Connection& conn) -> Result<bool> {
          return finds_what_reference_finds(conn) && index_segments(conn) < kBelowCrisisMerge;
        }));
      },
      std::chrono::minutes(1)));
}

// The store's indexer takes bodies stored for later once their storing paused (settle), and at the
// latest once the first has waited the delay limit: with a settle that never comes, the limit
// alone has the body found.
TEST(BodyIndexer, StoredBodyIsFoundOnceStoringPausesOrTheDelayLimitPassed) {
  using std::chrono::hours;
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    BodyIndexTimings timings;
  };
  const Case kCases[] = {
      {"storing paused", {.settle = milliseconds(20), .delay_limit = hours(1)}},
      {"delay limit passed", {.settle = hours(1), .delay_limit = milliseconds(50)}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    tavrin::testing::TempDir dir;
    Db db = store_with_messages(dir / "tavrin.db", 1, c.timings);
    must(db.with_conn([](Connection& conn) { return store_body_later(conn, 1, "zephyr"); }));
    db.index_bodies_soon();
    EXPECT_TRUE(indexed_soon(db, "zephyr", 1));
  }
}

// A body stored and noted while a step runs may come after the step read the list, and the step
// then answers that none is left: the indexer runs another step for it.
TEST(BodyIndexer, BodyStoredWhileAStepRunsIsIndexedByTheNextStep) {
  tavrin::testing::TempDir dir;
  Db db = store_with_messages(dir / "tavrin.db", 2, kNeverDue);
  must(db.with_conn([](Connection& conn) { return store_body_later(conn, 1, "zephyr"); }));
  std::atomic<int> steps = 0;
  std::optional<BodyIndexer> indexer;
  indexer.emplace(
      [&]() -> Result<bool> {
        auto done = db.with_conn([](Connection& conn) { return index_pending_bodies_step(conn); });
        if (++steps == 1) {
          TV_TRY(
              db.with_conn([](Connection& conn) { return store_body_later(conn, 2, "quokka"); }));
          indexer->note();
        }
        return done;
      },
      BodyIndexTimings{.settle = std::chrono::milliseconds(1),
                       .delay_limit = std::chrono::hours(1)});
  indexer->note();
  EXPECT_TRUE(indexed_soon(db, "quokka", 2));
  EXPECT_EQ(read_matches(db, "zephyr"), std::vector<std::int64_t>{1});
  indexer.reset();
  EXPECT_EQ(steps, 2);
}

// Bodies stored for later by a program that ended before it indexed them are indexed by the store
// at its next open.
TEST(BodyIndexer, BodiesLeftUnindexedAreIndexedAfterTheNextOpen) {
  tavrin::testing::TempDir dir;
  const auto path = dir / "tavrin.db";
  {
    Db db = store_with_messages(path, 1, kNeverDue);
    must(db.with_conn([](Connection& conn) { return store_body_later(conn, 1, "zephyr"); }));
    db.index_bodies_soon();
    EXPECT_TRUE(read_matches(db, "zephyr").empty());
  }
  DbOptions options = quiet();
  options.body_index.settle = std::chrono::milliseconds(0);
  Db db = must(Db::open(path, std::move(options)));
  EXPECT_TRUE(indexed_soon(db, "zephyr", 1));
}

}  // namespace
}  // namespace tavrin::store
