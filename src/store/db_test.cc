#include "store/db.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "store/messages.h"
#include "store/migrations.h"
#include "store/test_support.h"

namespace tavrin::store {
namespace {

using namespace std::chrono_literals;
using testing::kReachedSchemaVersion;
using testing::must;
using testing::quiet;

// Captures what the vund_lib::db logger writes while alive.
class DbLogCapture {
 public:
  DbLogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    sink_->set_pattern("%v");
    core::logger("vund_lib::db")->sinks().push_back(sink_);
  }
  ~DbLogCapture() {
    auto& sinks = core::logger("vund_lib::db")->sinks();
    std::erase(sinks, sink_);
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::string text = out_.str();
    for (std::size_t at = 0; at < text.size();) {
      auto end = text.find('\n', at);
      out.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return out;
  }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

TEST(OpenDatabase, FreshFolderIsCreatedAndMigratedWithOneLogEventPerMigration) {
  tavrin::testing::TempDir dir;
  auto path = dir / "nested" / "data" / "tavrin.db";
  DbLogCapture log;
  Db db = must(Db::open(path, quiet()));
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(must(db.with_conn([](Connection& c) { return schema_version(c); })), kReachedSchemaVersion);
  std::vector<std::string> expected;
  for (int n = 1; n <= kReachedSchemaVersion; ++n)
    expected.push_back("applied database migration migration=" + std::to_string(n));
  EXPECT_EQ(log.lines(), expected);
}

TEST(OpenDatabase, ReopeningAppliesNothing) {
  tavrin::testing::TempDir dir;
  { Db first = must(Db::open(dir / "tavrin.db", quiet())); }
  DbLogCapture log;
  Db again = must(Db::open(dir / "tavrin.db", quiet()));
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(must(again.with_read_conn("t", [](Connection& c) { return schema_version(c); })), kReachedSchemaVersion);
}

// A store written by a newer version is refused with its version named, before anything is
// written to it: not the journal mode (a store in rollback mode would get WAL's header bytes), not
// a migration, not an index.
TEST(OpenDatabase, NothingLostNewerStoreIsRefusedAndLeftByteForByte) {
  for (const char* journal : {"WAL", "DELETE"}) {
    SCOPED_TRACE(journal);
    tavrin::testing::TempDir dir;
    const auto path = dir / "tavrin.db";
    { Db made = must(Db::open(path, quiet())); }
    {
      auto conn = must(Connection::open(path));
      must(conn.execute_batch(std::string("PRAGMA journal_mode = ") + journal));
      must(conn.execute_batch("DROP INDEX idx_messages_folder_read; PRAGMA user_version = 9999"));
    }
    const std::string before = tavrin::testing::read_file(path);
    auto db = Db::open(path, quiet());
    ASSERT_FALSE(db);
    EXPECT_TRUE(db.error().is_other(kNewerStoreCode)) << db.error().debug();
    EXPECT_EQ(db.error().message(),
              "the mail database was written by a newer version of Tavrin (store format 9999; this version reads "
              "formats up to " + std::to_string(kSchemaVersion) + ")");
    EXPECT_TRUE(tavrin::testing::read_file(path) == before) << "the file changed";
  }
}

// What on_damage was handed, from whichever thread met the damage.
class DamageReports {
 public:
  std::function<void(const core::AppError&)> recorder() {
    return [this](const core::AppError& error) {
      std::lock_guard lock(mutex_);
      reports_.push_back(error.display());
    };
  }
  std::vector<std::string> reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
  }
  // The reports once there is one (or after 10 s).
  std::vector<std::string> first() const {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (reports().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return reports();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> reports_;
};

// Counts a column that no index holds, so that the table itself is read.
auto count_of(std::string table, std::string column) {
  return [table, column](Connection& c) -> Result<std::int64_t> {
    auto stmt = TV_TRY(c.prepare("SELECT count(" + column + ") FROM " + table));
    auto value = TV_TRY(stmt.query_row([](const Row& r) { return r.int64(0); }));
    return value.value_or(-1);
  };
}

// Damaged pages, the header and schema intact. A store that needs an upgrade is refused at open;
// one of the current version opens (its reads need not wait for the check), its check finds the
// damage and hands it to on_damage once, and no write reaches the file.
TEST(OpenDatabase, NothingLostDamagedPagesAreFoundBeforeAnyWrite) {
  tavrin::testing::TempDir dir;
  const auto path = dir / "tavrin.db";
  {
    auto conn = must(Connection::open(path));
    must(migrate_to(conn, 21));
    must(insert_account(conn, testing::make_account("a", "a@example.org")));
  }
  testing::damage_table(path, "folders");
  std::string before = tavrin::testing::read_file(path);
  auto refused = Db::open(path, quiet());
  ASSERT_FALSE(refused);
  EXPECT_EQ(storage_failure(refused.error()), StorageFailure::Damaged) << refused.error().debug();
  EXPECT_TRUE(tavrin::testing::read_file(path) == before) << "the old store changed";

  std::filesystem::remove(path);
  {
    Db made = must(Db::open(path, quiet()));
    must(made.with_conn([](Connection& c) { return insert_account(c, testing::make_account("a", "a@example.org")); }));
  }
  testing::damage_table(path, "folders");
  before = tavrin::testing::read_file(path);
  DamageReports reported;
  DbOptions options = quiet();
  options.on_damage = reported.recorder();
  Db db = must(Db::open(path, std::move(options)));
  EXPECT_EQ(must(db.with_read_conn("accounts", count_of("accounts", "provider"))), 1);
  auto write = db.with_conn([](Connection& c) {
    return c.execute_batch("INSERT INTO settings (key, value) VALUES ('locale', 'de')");
  });
  ASSERT_FALSE(write);
  EXPECT_EQ(storage_failure(write.error()), StorageFailure::Damaged) << write.error().debug();
  EXPECT_EQ(reported.first(), std::vector<std::string>{write.error().display()});
  EXPECT_FALSE(db.with_read_conn("folders", count_of("folders", "display_name")));
  EXPECT_EQ(reported.reports().size(), 1u);
  EXPECT_TRUE(tavrin::testing::read_file(path) == before) << "the store changed";
}

// Damage a running store meets later, on either connection, is handed to on_damage once; other
// errors are not.
TEST(OpenDatabase, NothingLostDamageMetWhileRunningIsReportedOnce) {
  tavrin::testing::TempDir dir;
  const auto path = dir / "tavrin.db";
  {
    Db made = must(Db::open(path, quiet()));
    must(made.with_conn([](Connection& c) { return insert_account(c, testing::make_account("a", "a@example.org")); }));
  }
  DamageReports reported;
  DbOptions options = quiet();
  options.on_damage = reported.recorder();
  Db db = must(Db::open(path, std::move(options)));
  // The check at open is done once a write got through.
  must(db.with_conn([](Connection& c) {
    return c.execute_batch("INSERT INTO settings (key, value) VALUES ('theme', 'dark')");
  }));
  testing::damage_table(path, "folders");
  {
    // A write through another connection makes the store's connections read their pages again.
    auto other = must(Connection::open(path));
    must(other.execute_batch("INSERT INTO settings (key, value) VALUES ('locale', 'de')"));
  }
  EXPECT_EQ(must(db.with_read_conn("accounts", count_of("accounts", "provider"))), 1);
  EXPECT_FALSE(db.with_conn([](Connection& c) { return c.execute_batch("SELECT no_such_column FROM accounts"); }));
  EXPECT_TRUE(reported.reports().empty()) << "an error that is no damage was reported";

  auto damaged = db.with_read_conn("folders", count_of("folders", "display_name"));
  ASSERT_FALSE(damaged);
  EXPECT_EQ(storage_failure(damaged.error()), StorageFailure::Damaged) << damaged.error().debug();
  ASSERT_EQ(reported.reports(), std::vector<std::string>{damaged.error().display()});
  EXPECT_FALSE(db.with_conn([](Connection& c) {
    return c.execute_batch("INSERT INTO folders (account_id, imap_name, display_name) VALUES ('a', 'X', 'X')");
  }));
  EXPECT_EQ(reported.reports().size(), 1u);
}

TEST(OpenDatabase, LockHeldForAMomentElsewhereIsWaitedFor) {
  // Another connection holds the file's exclusive lock, as the last connection of another
  // process does while it checkpoints on closing; the open waits for it instead of failing.
  tavrin::testing::TempDir dir;
  { Db first = must(Db::open(dir / "tavrin.db", quiet())); }
  std::optional<Connection> holder = must(Connection::open(dir / "tavrin.db"));
  must(holder->execute_batch("PRAGMA locking_mode = EXCLUSIVE"));
  must(holder->execute_batch("BEGIN EXCLUSIVE"));
  must(holder->execute_batch("COMMIT"));
  std::thread release([&] {
    std::this_thread::sleep_for(500ms);
    holder.reset();
  });
  auto db = Db::open(dir / "tavrin.db", quiet());
  release.join();
  EXPECT_TRUE(db) << (db ? "" : db.error().display());
}

TEST(OpenDatabase, UncreatableFolderIsAnIoError) {
  tavrin::testing::TempDir dir;
  tavrin::testing::write_file(dir / "file", "x");
  auto db = Db::open(dir / "file" / "sub" / "tavrin.db", quiet());
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().code(), "io");
}

TEST(OpenDatabase, UnopenableFileIsADbError) {
  tavrin::testing::TempDir dir;
  std::filesystem::create_directories(dir / "tavrin.db");
  auto db = Db::open(dir / "tavrin.db", quiet());
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().code(), "db");
}

TEST(OpenDatabase, ConnectionSettings) {
  tavrin::testing::TempDir dir;
  Db db = must(Db::open(dir / "tavrin.db", quiet()));
  auto pragma = [](Connection& c, const char* sql) -> Result<std::string> {
    auto stmt = TV_TRY(c.prepare(sql));
    auto v = TV_TRY(stmt.query_row([](const Row& r) -> Result<std::string> {
      if (auto i = r.int64(0)) return std::to_string(*i);
      return r.text(0);
    }));
    return v.value_or("");
  };
  struct Case {
    const char* name;
    const char* sql;
    const char* writer;
    const char* reader;
  } kCases[] = {
      {"journal", "PRAGMA journal_mode", "wal", "wal"},
      {"foreign keys", "PRAGMA foreign_keys", "1", "1"},
      {"busy timeout", "PRAGMA busy_timeout", "5000", "5000"},
      {"synchronous", "PRAGMA synchronous", "1", "2"},
      {"query only", "PRAGMA query_only", "0", "1"},
      {"fts5", "SELECT 1 FROM pragma_compile_options WHERE compile_options = 'ENABLE_FTS5'", "1", "1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(must(db.with_conn([&](Connection& conn) { return pragma(conn, c.sql); })), c.writer);
    EXPECT_EQ(must(db.with_read_conn("t", [&](Connection& conn) { return pragma(conn, c.sql); })), c.reader);
  }
}

// The start-up check reads every page through the writer; the pages it leaves in the writer's cache
// would stay there for the life of the program (up to 2 MiB), whatever else the store does.
TEST(OpenDatabase, StartUpCheckLeavesNoPagesInTheWritersCache) {
  tavrin::testing::TempDir dir;
  const auto path = dir / "tavrin.db";
  {
    Db made = must(Db::open(path, quiet()));
    must(made.with_conn([](Connection& c) {
      return c.execute_batch(
          "CREATE TABLE filler (x BLOB); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
          "FROM n WHERE i < 4000) INSERT INTO filler SELECT randomblob(1000) FROM n");
    }));
  }
  Db db = must(Db::open(path, quiet()));
  // The check holds the writer until it is done.
  EXPECT_LT(must(db.with_conn(testing::cached_bytes)), 64 * 1024);
}

TEST(OpenDatabase, WriteThroughTheReaderFailsWithDb) {
  tavrin::testing::TempDir dir;
  Db db = must(Db::open(dir / "tavrin.db", quiet()));
  auto done = db.with_read_conn("t", [](Connection& c) -> Result<void> {
    TV_TRY(c.execute("INSERT INTO settings (key, value) VALUES ('a', 'b')"));
    return core::ok();
  });
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().code(), "db");
  EXPECT_EQ(to_error_payload(done.error()).message, "database error: attempt to write a readonly database");
}

TEST(Helpers, ClosureErrorsPassThroughUnchanged) {
  tavrin::testing::TempDir dir;
  Db db = must(Db::open(dir / "tavrin.db", quiet()));
  auto r = db.with_conn([](Connection&) -> Result<int> { return AppError::other("mail", "Message not found"); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_other("mail"));
  for (const char* sql : {"SELEC nonsense", "DELETE FROM settings; DROP TABLE settings"}) {
    SCOPED_TRACE(sql);
    auto bad = db.with_conn([&](Connection& c) { return c.execute(sql); });
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code(), "db");
  }
  EXPECT_TRUE(db.with_conn([](Connection& c) { return c.execute("DELETE FROM settings;"); }));
}

TEST(HelpersDeathTest, ConnectionLeftByAnExceptionStopsTheProcess) {
  tavrin::testing::TempDir dir;
  Db db = must(Db::open(dir / "tavrin.db", quiet()));
  EXPECT_DEATH(
      {
        ::setenv("APPDATA", dir.path().c_str(), 1);
        try {
          (void)db.with_conn([](Connection&) -> Result<int> { throw std::runtime_error("closure failed"); });
        } catch (const std::runtime_error&) {
        }
        (void)db.with_conn([](Connection&) -> Result<int> { return 0; });
      },
      "db mutex poisoned");
}

TEST(Helpers, ReaderSeesCommittedStateWhileWriterHoldsATransaction) {
  tavrin::testing::TempDir dir;
  Db db = must(Db::open(dir / "tavrin.db", quiet()));
  must(db.with_conn([](Connection& c) { return c.execute("INSERT INTO settings VALUES ('k', 'old')"); }));
  auto read = [&] {
    return must(db.with_read_conn("t", [](Connection& c) -> Result<std::string> {
      auto stmt = TV_TRY(c.prepare("SELECT value FROM settings WHERE key = 'k'"));
      auto v = TV_TRY(stmt.query_row([](const Row& r) { return r.text(0); }));
      return v.value_or("");
    }));
  };
  must(db.with_conn([&](Connection& c) -> Result<void> {
    auto tx = TV_TRY(Transaction::begin(c));
    TV_TRY(c.execute("UPDATE settings SET value = 'new' WHERE key = 'k'"));
    // Another thread reads while this closure still holds the writer and its open transaction.
    std::string seen;
    std::thread reader([&] { seen = read(); });
    reader.join();
    EXPECT_EQ(seen, "old");
    return tx.commit();
  }));
  EXPECT_EQ(read(), "new");
}

// Another connection holds the write lock for a moment (as the checkpointing thread or a reader
// rebuilding its view of the log does) while the writer stores a body, which reads the message
// before it writes: the store waits for the lock instead of failing with "database is locked".
TEST(StoreWriter, WriteThatReadsFirstWaitsForTheWriteLockHeldElsewhere) {
  tavrin::testing::TempDir dir;
  Db db = must(Db::open(dir / "tavrin.db", quiet()));
  must(db.with_conn([](Connection& c) { return c.execute("INSERT INTO settings VALUES ('k', 'old')"); }));
  std::optional<Connection> other = must(Connection::open(dir / "tavrin.db"));
  must(other->execute_batch("BEGIN IMMEDIATE"));
  std::thread release([&] {
    std::this_thread::sleep_for(300ms);
    must(other->execute_batch("COMMIT"));
  });
  auto done = db.with_conn([](Connection& c) -> Result<void> {
    auto tx = TV_TRY(Transaction::begin(c));
    auto stmt = TV_TRY(c.prepare("SELECT value FROM settings WHERE key = 'k'"));
    auto value = TV_TRY(stmt.query_row([](const Row& r) { return r.text(0); }));
    TV_TRY(c.execute("UPDATE settings SET value = ?1 WHERE key = 'k'", value.value_or("") + "+new"));
    return tx.commit();
  });
  release.join();
  EXPECT_TRUE(done) << done.error().display();
}

// A read transaction takes no write lock: another connection writes while one is open on the
// writer, and one runs on the query-only reader. A write transaction cannot open inside one, where
// it would take the lock only at its first write.
TEST(StoreWriter, ReadTransactionTakesNoWriteLock) {
  tavrin::testing::TempDir dir;
  Db db = must(Db::open(dir / "tavrin.db", quiet()));
  Connection other = must(Connection::open(dir / "tavrin.db"));
  must(db.with_conn([&](Connection& c) -> Result<void> {
    auto reading = TV_TRY(Transaction::read(c));
    TV_TRY(c.execute("SELECT count(*) FROM settings"));
    EXPECT_TRUE(other.execute("INSERT INTO settings VALUES ('a', 'b')"));
    auto nested = Transaction::begin(c);
    EXPECT_FALSE(nested);
    EXPECT_TRUE(c.in_transaction());
    return reading.commit();
  }));
  EXPECT_TRUE(db.with_read_conn("t", [](Connection& c) -> Result<void> {
    auto reading = TV_TRY(Transaction::read(c));
    TV_TRY(c.execute("SELECT count(*) FROM settings"));
    return reading.commit();
  }));
  // Afterwards the writer's transactions write again.
  EXPECT_TRUE(db.with_conn([](Connection& c) -> Result<void> {
    auto tx = TV_TRY(Transaction::begin(c));
    TV_TRY(c.execute("INSERT INTO settings VALUES ('c', 'd')"));
    return tx.commit();
  }));
}

// Stands for another connection that takes the file's write lock for a moment, at the worst moment
// for the writer: each time a write statement begins inside one of the writer's transactions, it
// tries to take the lock (without waiting), and keeps it until that statement has ended. Under a
// transaction that took the lock at its start it never gets it; one that took it only at its first
// write (after reading) meets it held there.
class WriteLockAtFirstWrite {
 public:
  explicit WriteLockAtFirstWrite(const std::filesystem::path& path) : holder_(must(Connection::open(path))) {
    must(holder_.execute_batch("PRAGMA busy_timeout = 0"));
  }
  // Hooks the writer's statements; the hook stays until remove().
  void install(Connection& writer) {
    sqlite3_trace_v2(writer.handle(), SQLITE_TRACE_STMT | SQLITE_TRACE_PROFILE, &WriteLockAtFirstWrite::on_trace,
                     this);
  }
  static void remove(Connection& writer) { sqlite3_trace_v2(writer.handle(), 0, nullptr, nullptr); }
  // Write statements inside a transaction that the hook met, and how often it got the lock.
  int tried() const { return tried_; }
  int taken() const { return taken_; }

 private:
  static int on_trace(unsigned event, void* self, void* statement, void*) {
    auto* me = static_cast<WriteLockAtFirstWrite*>(self);
    auto* stmt = static_cast<sqlite3_stmt*>(statement);
    sqlite3* db = sqlite3_db_handle(stmt);
    if (event == SQLITE_TRACE_STMT && !me->holding_ && sqlite3_get_autocommit(db) == 0 &&
        sqlite3_stmt_readonly(stmt) == 0) {
      ++me->tried_;
      me->holding_ = me->holder_.execute_batch("BEGIN IMMEDIATE").has_value();
      if (me->holding_) ++me->taken_;
    } else if (event == SQLITE_TRACE_PROFILE && me->holding_) {
      me->holding_ = false;
      (void)me->holder_.execute_batch("COMMIT");
    }
    return 0;
  }

  Connection holder_;
  // The writer's mutex guards these: the hook runs on whichever thread holds the writer.
  bool holding_ = false;
  int tried_ = 0;
  int taken_ = 0;
};

// The writer is the store's only writer, yet other connections take the file's write lock for a
// moment (the checkpointing thread, a reader rebuilding its view of the log). A transaction that
// reads before it writes (storing a body reads the message first) must wait for that lock as any
// write does, never be refused at once with "database is locked": bodies stored in a loop for 20 s
// beside two threads reading through the reader, while another connection takes the write lock
// whenever a write begins inside the writer's transaction, every store succeeds.
TEST(StoreWriter, ReadThenWriteBesideTwoReadersIsNeverRefused) {
  constexpr int kMessages = 200;
  constexpr auto kRun = 20s;
  tavrin::testing::TempDir dir;
  Db db = testing::store_with_messages(dir / "tavrin.db", kMessages);
  WriteLockAtFirstWrite lock_taker(dir / "tavrin.db");
  must(db.with_conn([&](Connection& c) -> Result<void> {
    lock_taker.install(c);
    return core::ok();
  }));
  std::atomic<bool> stop{false};
  std::mutex failed_mutex;
  std::map<std::string, int> failed;  // error text -> how often, writes and reads alike
  auto note = [&](const core::AppError& error) {
    std::lock_guard lock(failed_mutex);
    ++failed[error.display()];
  };
  std::atomic<int> reads{0};
  auto read_loop = [&] {
    while (!stop.load()) {
      auto done = db.with_read_conn("t", [](Connection& c) -> Result<std::int64_t> {
        auto stmt = TV_TRY(c.prepare_cached(
            "SELECT count(*) FROM messages m JOIN message_bodies b ON b.message_id = m.id"));
        auto count = TV_TRY(stmt.query_row([](const Row& r) { return r.int64(0); }));
        return count.value_or(0);
      });
      if (!done) note(done.error());
      ++reads;
    }
  };
  std::thread first(read_loop);
  std::thread second(read_loop);
  int writes = 0;
  const auto end = std::chrono::steady_clock::now() + kRun;
  while (std::chrono::steady_clock::now() < end) {
    const std::int64_t id = 1 + writes % kMessages;
    auto done = db.with_conn([&](Connection& c) {
      return store_body(c, id, std::nullopt, "body " + std::to_string(writes), "", {});
    });
    if (!done) note(done.error());
    ++writes;
  }
  stop = true;
  first.join();
  second.join();
  must(db.with_conn([&](Connection& c) -> Result<void> {
    WriteLockAtFirstWrite::remove(c);
    EXPECT_GE(lock_taker.tried(), writes);
    EXPECT_EQ(lock_taker.taken(), 0);
    return core::ok();
  }));
  EXPECT_GT(reads.load(), 0);
  std::string summary;
  for (const auto& [text, count] : failed) summary += fmt::format("\n  {} x {}", count, text);
  EXPECT_TRUE(failed.empty()) << "failures in " << writes << " writes and " << reads.load()
                              << " reads:" << summary;
}

TEST(Helpers, StatementCacheReusesOneStatementPerSql) {
  tavrin::testing::TempDir dir;
  Db db = must(Db::open(dir / "tavrin.db", quiet()));
  must(db.with_conn([](Connection& c) -> Result<void> {
    std::size_t before = c.cached_statement_count();
    for (int i = 0; i < 3; ++i) TV_TRY(c.execute_cached("INSERT OR REPLACE INTO settings VALUES ('k', ?1)", i));
    EXPECT_EQ(c.cached_statement_count(), before + 1);
    {
      // Two live uses of one SQL text get two statements; both return to the cache.
      auto a = TV_TRY(c.prepare_cached("SELECT value FROM settings"));
      auto b = TV_TRY(c.prepare_cached("SELECT value FROM settings"));
      EXPECT_TRUE(TV_TRY(a.step()));
      EXPECT_TRUE(TV_TRY(b.step()));
    }
    EXPECT_EQ(c.cached_statement_count(), before + 3);
    return core::ok();
  }));
}

TEST(Helpers, RowReadersCheckTypes) {
  tavrin::testing::TempDir dir;
  Db db = must(Db::open(dir / "tavrin.db", quiet()));
  must(db.with_conn([](Connection& c) -> Result<void> {
    auto stmt = TV_TRY(c.prepare("SELECT NULL, 'text', 7, x'00ff'"));
    EXPECT_TRUE(TV_TRY(stmt.step()));
    Row row = stmt.row();
    EXPECT_EQ(row.int64(0).error().code(), "db");
    EXPECT_EQ(row.text(0).error().message(), "Invalid column type Null at index: 0");
    EXPECT_EQ(TV_TRY(row.opt_text(0)), std::nullopt);
    EXPECT_EQ(TV_TRY(row.text_or_empty(0)), "");
    EXPECT_EQ(row.int64(1).error().code(), "db");
    EXPECT_EQ(TV_TRY(row.int64(2)), 7);
    EXPECT_EQ(row.text(2).error().code(), "db");
    EXPECT_EQ(TV_TRY(row.blob(3)), std::string("\0\xff", 2));
    return core::ok();
  }));
}

TEST(Helpers, NestedTransactionRollsBackOnlyItsOwnPart) {
  tavrin::testing::TempDir dir;
  Db db = must(Db::open(dir / "tavrin.db", quiet()));
  must(db.with_conn([](Connection& c) -> Result<void> {
    auto outer = TV_TRY(Transaction::begin(c));
    TV_TRY(c.execute("INSERT INTO settings VALUES ('kept', '1')"));
    {
      auto inner = TV_TRY(Transaction::begin(c));
      TV_TRY(c.execute("INSERT INTO settings VALUES ('dropped', '1')"));
    }
    EXPECT_TRUE(c.in_transaction());
    return outer.commit();
  }));
  auto keys = must(db.with_conn([](Connection& c) -> Result<std::vector<std::string>> {
    auto stmt = TV_TRY(c.prepare("SELECT key FROM settings ORDER BY key"));
    return stmt.query_all([](const Row& r) { return r.text(0); });
  }));
  EXPECT_EQ(keys, std::vector<std::string>{"kept"});
}

// A statement that meets a full store makes SQLite roll the whole transaction back. A caller that
// passes over that statement's failure must still learn at the commit why nothing was kept.
TEST(Helpers, TransactionRolledBackByAFullStoreFailsItsCommitWithThatReason) {
  tavrin::testing::TempDir dir;
  Db db = must(Db::open(dir / "tavrin.db", quiet()));
  must(db.with_conn([](Connection& c) { return c.execute_batch("CREATE TABLE filler (data BLOB)"); }));
  // Inserts rows of 64 KiB until the store is full; the failure is passed over.
  auto fill = [](Connection& c) {
    for (int i = 0; i < 100; ++i) {
      if (!c.execute("INSERT INTO filler VALUES (randomblob(65536))")) return;
    }
    ADD_FAILURE() << "the store never filled up";
  };
  for (bool nested : {false, true}) {
    SCOPED_TRACE(nested ? "savepoint in a transaction" : "transaction");
    must(db.with_conn([&](Connection& c) -> Result<void> {
      auto pages = TV_TRY(TV_TRY(c.prepare("PRAGMA page_count")).query_row([](const Row& r) { return r.int64(0); }));
      TV_TRY(c.execute_batch(fmt::format("PRAGMA max_page_count = {}", pages.value_or(0) + 64)));
      auto outer = TV_TRY(Transaction::begin(c));
      std::optional<Transaction> inner;
      if (nested) inner.emplace(TV_TRY(Transaction::begin(c)));
      fill(c);
      EXPECT_FALSE(c.in_transaction());
      auto committed = inner ? inner->commit() : outer.commit();
      EXPECT_FALSE(committed.has_value());
      if (!committed) {
        EXPECT_EQ(storage_failure(committed.error()), StorageFailure::Full) << committed.error().debug();
        EXPECT_EQ(committed.error().display(), "database error: database or disk is full");
      }
      if (inner) {
        auto outer_committed = outer.commit();
        EXPECT_FALSE(outer_committed.has_value());
        if (!outer_committed) {
          EXPECT_EQ(storage_failure(outer_committed.error()), StorageFailure::Full) << outer_committed.error().debug();
        }
      }
      return core::ok();
    }));
    auto rows = must(db.with_conn([](Connection& c) -> Result<std::optional<std::int64_t>> {
      return TV_TRY(c.prepare("SELECT count(*) FROM filler")).query_row([](const Row& r) { return r.int64(0); });
    }));
    EXPECT_EQ(rows, 0);
    // With room again, the next transaction is kept and its commit reports no earlier failure.
    must(db.with_conn([](Connection& c) -> Result<void> {
      TV_TRY(c.execute_batch("PRAGMA max_page_count = 1073741823"));
      auto tx = TV_TRY(Transaction::begin(c));
      TV_TRY(c.execute("INSERT INTO filler VALUES (randomblob(16))"));
      TV_TRY(tx.commit());
      return c.execute_batch("DELETE FROM filler");
    }));
  }
}

TEST(SlowReads, MessageThreshold) {
  struct Case {
    const char* name;
    std::chrono::milliseconds total, wait;
    std::optional<std::string> expected;
  } kCases[] = {
      {"999 ms is fast", 999ms, 0ms, std::nullopt},
      {"1000 ms is slow", 1000ms, 0ms, "slow db read: list_threads took 1000ms (0ms waiting for the connection)"},
      {"waiting counts", 1100ms, 800ms, "slow db read: list_threads took 1100ms (800ms waiting for the connection)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(slow_read_message("list_threads", c.total, c.wait), c.expected);
  }
}

TEST(SlowReads, ClosureTimeIsMeasuredOnTheInjectedClock) {
  tavrin::testing::TempDir dir;
  core::FakeClock clock;
  std::vector<std::string> slow;
  Db db = must(Db::open(dir / "tavrin.db", quiet(&slow, &clock)));
  struct Case {
    const char* name;
    std::chrono::milliseconds runs;
    bool fails;
    std::vector<std::string> expected;
  } kCases[] = {
      {"fast read", 999ms, false, {}},
      {"slow read", 1500ms, false, {"slow db read: get_thread took 1500ms (0ms waiting for the connection)"}},
      {"slow failing read", 1000ms, true,
       {"slow db read: get_thread took 1000ms (0ms waiting for the connection)"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    slow.clear();
    auto r = db.with_read_conn("get_thread", [&](Connection&) -> Result<int> {
      clock.advance(c.runs);
      if (c.fails) return AppError::other("mail", "Thread not found");
      return 1;
    });
    EXPECT_EQ(r.has_value(), !c.fails);
    if (c.fails) {
      EXPECT_TRUE(r.error().is_other("mail"));
    }
    EXPECT_EQ(slow, c.expected);
  }
}

TEST(SlowReads, DefaultLogIsTheSlowLogFileOfTheDataFolder) {
  tavrin::testing::TempDir dir;
  const char* before = std::getenv("APPDATA");
  std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  ::setenv("APPDATA", dir.path().c_str(), 1);
  core::FakeClock clock;
  DbOptions options;
  options.clock = &clock;
  Db db = must(Db::open(dir / "db" / "tavrin.db", std::move(options)));
  must(db.with_read_conn("search_messages", [&](Connection&) -> Result<int> {
    clock.advance(1234ms);
    return 0;
  }));
  if (saved) {
    ::setenv("APPDATA", saved->c_str(), 1);
  } else {
    ::unsetenv("APPDATA");
  }
  std::string log = tavrin::testing::read_file(dir / "com.tavrin.mail" / "vund-slow.log");
  EXPECT_TRUE(log.starts_with("[")) << log;
  EXPECT_TRUE(log.ends_with("] slow db read: search_messages took 1234ms (0ms waiting for the connection)\n")) << log;
}

// A clock that lets a test wait until a given number of readings were taken.
class CountingClock final : public core::Clock {
 public:
  std::chrono::steady_clock::time_point steady_now() const override {
    std::lock_guard lock(mutex_);
    ++reads_;
    changed_.notify_all();
    return std::chrono::steady_clock::time_point(offset_);
  }
  std::int64_t unix_now() const override { return 0; }
  void advance(std::chrono::milliseconds by) {
    std::lock_guard lock(mutex_);
    offset_ += by;
  }
  void wait_for_reads(int count) const {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return reads_ >= count; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable int reads_ = 0;
  std::chrono::milliseconds offset_{0};
};

TEST(SlowReads, TimeWaitingForTheReaderIsCounted) {
  tavrin::testing::TempDir dir;
  CountingClock clock;
  std::vector<std::string> slow;
  std::mutex slow_mutex;
  DbOptions options;
  options.clock = &clock;
  options.slow_log = [&](std::string_view m) {
    std::lock_guard lock(slow_mutex);
    slow.emplace_back(m);
  };
  Db db = must(Db::open(dir / "tavrin.db", std::move(options)));

  std::thread second;
  // The first read holds the reader until the second read has noted its start (clock reading 3:
  // the first read took readings 1 and 2 before its closure), then lets 800 ms pass.
  must(db.with_read_conn("first", [&](Connection&) -> Result<int> {
    second = std::thread([&] {
      (void)db.with_read_conn("second", [&](Connection&) -> Result<int> {
        clock.advance(300ms);
        return 0;
      });
    });
    clock.wait_for_reads(3);
    clock.advance(800ms);
    return 0;
  }));
  second.join();
  EXPECT_EQ(slow, std::vector<std::string>{"slow db read: second took 1100ms (800ms waiting for the connection)"});
}

}  // namespace
}  // namespace tavrin::store
