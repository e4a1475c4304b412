#include "archive/restore.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "archive/archive_worker.h"
#include "archive/backup.h"
#include "store/db.h"
#include "store/migrations.h"
#include "store/test_support.h"
#include "support/temp_dir.h"

namespace tavrin::archive {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRestorePassphrase = "staged restore pass";

store::Db open_store(const fs::path& path) {
  store::DbOptions options;
  options.slow_log = [](std::string_view) {};
  auto db = store::Db::open(path, std::move(options));
  if (!db) throw std::runtime_error(db.error().debug());
  return std::move(*db);
}

// A migrated store whose file has pages of `page_size` bytes; stores made before the current page
// size have pages of 4096.
store::Db open_store_with_pages(const fs::path& path, int page_size) {
  {
    auto conn = store::Connection::open(path);
    if (!conn) throw std::runtime_error(conn.error().debug());
    auto made = conn->execute_batch(fmt::format(
        "PRAGMA page_size = {}; PRAGMA journal_mode = WAL; CREATE TABLE fixed_pages (x); DROP TABLE fixed_pages;",
        page_size));
    if (!made) throw std::runtime_error(made.error().debug());
  }
  return open_store(path);
}

void exec(store::Db& db, std::string_view sql) {
  auto done = db.with_conn([&](store::Connection& c) { return c.execute_batch(sql); });
  ASSERT_TRUE(done) << done.error().debug();
}

std::int64_t scalar(const fs::path& db_file, const std::string& sql) {
  auto conn = store::Connection::open(db_file);
  if (!conn) throw std::runtime_error(conn.error().debug());
  auto stmt = conn->prepare(sql);
  if (!stmt) throw std::runtime_error(stmt.error().debug());
  auto v = stmt->query_row([](const store::Row& r) { return r.int64(0); });
  if (!v) throw std::runtime_error(v.error().debug());
  return v->value_or(-1);
}

// One account with two messages, one of them with a file; the tables exist at every schema version.
constexpr std::string_view kMail = R"sql(
INSERT INTO accounts (id, email, provider, imap_host, smtp_host, created_at)
  VALUES ('a1', 'ann@example.org', 'custom', 'imap.example.org', 'smtp.example.org', 1);
INSERT INTO folders (id, account_id, imap_name, role, display_name) VALUES (1, 'a1', 'INBOX', 'inbox', 'Inbox');
INSERT INTO messages (id, account_id, folder_id, uid, subject, date, has_attachments, body_state)
  VALUES (10, 'a1', 1, 1, 'with file', 100, 1, 1), (11, 'a1', 1, 2, 'plain', 200, 0, 1);
)sql";

// With kMail: the queue, settings, triage state and activity (its newest row deleted after its id
// was handed out) that show what a restore keeps and drops.
constexpr std::string_view kSeed = R"sql(
INSERT INTO attachments (id, message_id, part_id, filename) VALUES (5, 10, '2', 'report.pdf');
INSERT INTO tavrin_files (attachment_id, state, text) VALUES (5, 'ready', 'quarterly figures');
INSERT INTO tavrin_file_scans (message_id, retry_at) VALUES (10, 0);
INSERT INTO pending_ops (account_id, kind, payload, created_at) VALUES ('a1', 'move', '{}', 1);
INSERT INTO drafts (account_id, subject, updated_at) VALUES ('a1', 'unsent thoughts', 1);
INSERT INTO settings (key, value) VALUES ('locale', 'en'), ('tavrin_last_backup', '123'),
  ('tavrin_backup_error', 'disk full');
INSERT INTO tavrin_triage_config (account_id, enabled, provider, generation, retry_at, last_error)
  VALUES ('a1', 1, 'claude', 3, 999, 'rate limited');
INSERT INTO tavrin_triage_retry (message_id, failures, retry_at) VALUES (11, 2, 999);
INSERT INTO tavrin_activity (id, account_id, kind, at) VALUES (40, 'a1', 'sent', 1), (41, 'a1', 'sent', 2);
DELETE FROM tavrin_activity WHERE id = 41;
)sql";

class StagedRestore : public ::testing::Test {
 protected:
  // A backup file of a migrated store seeded with kMail and kSeed, made through the live snapshot.
  fs::path seeded_backup(std::string_view name, int page_size = store::kNewStorePageSize) {
    fs::path source_dir = dir_ / "source";
    fs::remove_all(source_dir);
    fs::create_directories(source_dir);
    auto db = open_store_with_pages(source_dir / "tavrin.db", page_size);
    exec(db, kMail);
    exec(db, kSeed);
    fs::path snapshot = source_dir / "backup-test.tmp";
    auto taken = snapshot_database(db, snapshot);
    EXPECT_TRUE(taken) << taken.error().debug();
    fs::path out = dir_ / name;
    auto exported = export_backup(snapshot, kRestorePassphrase, out);
    EXPECT_TRUE(exported) << exported.error().debug();
    return out;
  }

  // The bytes of a store file at schema `version`, then changed by `sql`. Version 0: a store as
  // the program opens it (every migration, the secondary indexes, WAL mode).
  std::string store_bytes(std::int64_t version, std::string_view sql) {
    const fs::path file = dir_ / "made" / "tavrin.db";
    fs::remove_all(file.parent_path());
    fs::create_directories(file.parent_path());
    if (version == 0) open_store(file);
    {
      auto conn = store::Connection::open(file).value();
      if (version != 0) {
        EXPECT_TRUE(store::migrate_to(conn, version));
      }
      auto changed = conn.execute_batch(sql);
      EXPECT_TRUE(changed) << changed.error().debug();
    }
    return tavrin::testing::read_file(file);
  }

  fs::path sealed(std::string_view name, std::string_view plaintext) {
    fs::path out = dir_ / name;
    auto bytes = encrypt_backup(plaintext, kRestorePassphrase);
    tavrin::testing::write_file(out, bytes.value());
    return out;
  }

  // The file names in the data folder, sorted.
  std::vector<std::string> data_files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(data_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  tavrin::testing::TempDir dir_{"tavrin-restore"};
  fs::path data_ = [this] {
    fs::create_directories(dir_ / "data");
    return dir_ / "data";
  }();
  fs::path staged_ = data_ / "tavrin-restore.db";
};

TEST_F(StagedRestore, StagesACleanedCopyAndAppliesItAtTheNextStart) {
  fs::path backup = seeded_backup("mail.tavrin");
  {
    auto live = open_store(data_ / "tavrin.db");
    exec(live, "INSERT INTO settings (key, value) VALUES ('locale', 'ar')");
  }
  ASSERT_TRUE(stage_backup_restore(backup, data_, kRestorePassphrase));
  EXPECT_EQ(data_files(), (std::vector<std::string>{"tavrin-restore.db", "tavrin.db"}));
  EXPECT_EQ(scalar(data_ / "tavrin.db", "SELECT count(*) FROM accounts"), 0);  // live untouched

  struct Check {
    const char* what;
    const char* sql;
    std::int64_t expected;
  };
  const Check checks[] = {
      {"queued operations dropped", "SELECT count(*) FROM pending_ops", 0},
      {"attachment rows dropped", "SELECT count(*) FROM attachments", 0},
      {"attachment text went with them", "SELECT count(*) FROM tavrin_files", 0},
      {"scan state dropped", "SELECT count(*) FROM tavrin_file_scans", 0},
      {"mail with files not downloaded", "SELECT body_state FROM messages WHERE id = 10", 0},
      {"other mail keeps its body", "SELECT body_state FROM messages WHERE id = 11", 1},
      {"messages kept", "SELECT count(*) FROM messages", 2},
      {"drafts kept", "SELECT count(*) FROM drafts", 1},
      {"other settings kept", "SELECT count(*) FROM settings WHERE key = 'locale' AND value = 'en'",
       1},
      {"backup settings dropped", "SELECT count(*) FROM settings WHERE key LIKE 'tavrin_%backup%'",
       0},
      {"triage off", "SELECT enabled FROM tavrin_triage_config", 0},
      {"triage generation moved on", "SELECT generation FROM tavrin_triage_config", 4},
      {"triage retry time cleared", "SELECT retry_at FROM tavrin_triage_config", 0},
      {"triage error cleared", "SELECT last_error IS NULL FROM tavrin_triage_config", 1},
      {"triage retries dropped", "SELECT count(*) FROM tavrin_triage_retry", 0},
      {"activity kept", "SELECT count(*) FROM tavrin_activity", 1},
      // The id of a row deleted before the backup is not handed out again.
      {"id counter kept", "SELECT seq FROM sqlite_sequence WHERE name = 'tavrin_activity'", 41},
  };
  for (const auto& c : checks) EXPECT_EQ(scalar(staged_, c.sql), c.expected) << c.what;
  EXPECT_EQ(scalar(staged_, "SELECT count(*) FROM pragma_journal_mode WHERE journal_mode = 'delete'"), 1);

  ASSERT_TRUE(apply_staged_restore(data_));
  auto files = data_files();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_TRUE(files[0].starts_with("tavrin-before-restore-") && files[0].ends_with(".db")) << files[0];
  EXPECT_EQ(files[0].size(), std::string("tavrin-before-restore-.db").size() + 36);
  EXPECT_EQ(files[1], "tavrin.db");
  EXPECT_EQ(scalar(data_ / files[0], "SELECT count(*) FROM settings WHERE value = 'ar'"), 1);
  for (const auto& c : checks) EXPECT_EQ(scalar(data_ / "tavrin.db", c.sql), c.expected) << c.what;

  // The restored database opens as the program opens it.
  auto reopened = open_store(data_ / "tavrin.db");
  auto accounts = reopened.with_conn([](store::Connection& c) -> core::Result<std::int64_t> {
    auto stmt = TV_TRY(c.prepare("SELECT count(*) FROM accounts"));
    return TV_TRY(stmt.query_row([](const store::Row& r) { return r.int64(0); })).value_or(0);
  });
  EXPECT_EQ(accounts.value_or(0), 1);
  auto next_activity = reopened.with_conn([](store::Connection& c) -> core::Result<std::int64_t> {
    TV_TRY(c.execute_batch(
        "INSERT INTO tavrin_activity (account_id, kind, at) VALUES ('a1', 'sent', 3)"));
    return c.last_insert_rowid();
  });
  EXPECT_EQ(next_activity.value_or(0), 42);
}

TEST_F(StagedRestore, AppliesOnlyWhatIsStagedAndCreatesAMissingLiveDatabase) {
  ASSERT_TRUE(apply_staged_restore(data_));  // nothing staged: nothing happens
  EXPECT_TRUE(data_files().empty());

  ASSERT_TRUE(stage_backup_restore(seeded_backup("mail.tavrin"), data_, kRestorePassphrase));
  ASSERT_TRUE(apply_staged_restore(data_));
  EXPECT_EQ(scalar(data_ / "tavrin.db", "SELECT count(*) FROM messages"), 2);
  EXPECT_FALSE(fs::exists(staged_));
}

// A database in WAL mode cannot change its page size, and stores made before the current page size
// have smaller pages: a backup of either kind applies onto a live store of either kind, and the
// restored store has the pages of a new store, whatever the backup had.
TEST_F(StagedRestore, AppliesABackupWhosePagesDifferFromTheLiveStore) {
  const std::pair<int, int> cases[] = {{4096, store::kNewStorePageSize}, {store::kNewStorePageSize, 4096}};
  for (auto [backup_pages, live_pages] : cases) {
    SCOPED_TRACE(fmt::format("backup pages {}, live pages {}", backup_pages, live_pages));
    fs::remove_all(data_);
    fs::create_directories(data_);
    open_store_with_pages(data_ / "tavrin.db", live_pages);
    ASSERT_TRUE(stage_backup_restore(seeded_backup("mail.tavrin", backup_pages), data_, kRestorePassphrase));
    auto applied = apply_staged_restore(data_);
    ASSERT_TRUE(applied) << applied.error().debug();
    EXPECT_FALSE(fs::exists(staged_));
    EXPECT_EQ(scalar(data_ / "tavrin.db", "SELECT count(*) FROM messages"), 2);
    EXPECT_EQ(scalar(data_ / "tavrin.db", "PRAGMA page_size"), store::kNewStorePageSize);
    open_store(data_ / "tavrin.db");
    EXPECT_EQ(scalar(data_ / "tavrin.db", "SELECT count(*) FROM pragma_journal_mode WHERE journal_mode = 'wal'"), 1);
  }
}

// Spool files are named by job ids, which the restored database gives out again: the restore
// empties the spool, and only a restore does.
TEST_F(StagedRestore, ARestoreEmptiesTheArchiveSpool) {
  const fs::path spooled = archive_spool_path(data_, 7);
  fs::create_directories(spooled.parent_path());
  tavrin::testing::write_file(spooled, "record of job 7");
  ASSERT_TRUE(apply_staged_restore(data_));
  EXPECT_TRUE(fs::exists(spooled)) << "nothing was staged";

  ASSERT_TRUE(stage_backup_restore(seeded_backup("mail.tavrin"), data_, kRestorePassphrase));
  ASSERT_TRUE(apply_staged_restore(data_));
  EXPECT_FALSE(fs::exists(spooled.parent_path()));
  EXPECT_EQ(scalar(data_ / "tavrin.db", "SELECT count(*) FROM messages"), 2);
}

// A backup's database brings its rows only. Anything in its schema that the program did not write
// at the backup's version would otherwise arrive with it and act on the program's own writes (a
// trigger on settings fired when the program saved the locale): such a backup is refused, and so
// are rows that do not fit the tables they stand in.
TEST_F(StagedRestore, ABackupWhoseSchemaTheProgramDidNotWriteIsRefused) {
  constexpr std::string_view kForeign = "Backup database was not written by Tavrin";
  struct Case {
    const char* name;
    std::string sql;
    std::string_view message;
  };
  const Case kCases[] = {
      {"trigger on settings",
       "CREATE TRIGGER x AFTER INSERT ON settings BEGIN INSERT OR REPLACE INTO settings VALUES ('x_fired', '1'); END",
       kForeign},
      {"view", "CREATE VIEW x AS SELECT key FROM settings", kForeign},
      {"index", "CREATE INDEX x ON settings(value)", kForeign},
      {"table", "CREATE TABLE x (a)", kForeign},
      {"column added to a table", "ALTER TABLE settings ADD COLUMN x", kForeign},
      {"a trigger of the program's replaced",
       "DROP TRIGGER tavrin_files_insert; CREATE TRIGGER tavrin_files_insert AFTER INSERT ON tavrin_files "
       "BEGIN DELETE FROM accounts; END",
       kForeign},
      {"a table missing", "DROP TABLE remote_image_senders", kForeign},
      {"the schema of another version", "PRAGMA user_version = 20", kForeign},
      {"no schema version", "PRAGMA user_version = 0", kForeign},
      {"a newer version", fmt::format("PRAGMA user_version = {}", store::kSchemaVersion + 1),
       "Backup was made by a newer version of Tavrin"},
      {"rows the tables refuse",
       "PRAGMA ignore_check_constraints = ON; INSERT INTO tavrin_insights (message_id, category) VALUES (10, 'x')",
       "Backup database is inconsistent"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto staged = stage_restored_database(store_bytes(0, std::string(kMail) + std::string(kSeed) + ";" + c.sql), data_);
    ASSERT_FALSE(staged);
    EXPECT_TRUE(staged.error().is_other("tavrin")) << staged.error().debug();
    EXPECT_EQ(staged.error().message(), c.message);
    EXPECT_TRUE(data_files().empty());
  }
}

// Backups that this program wrote at an earlier schema version restore, in every form it wrote
// them: the store the next open migrates has the current schema, every message, and a full-text
// index filled again from the restored rows. Mail with attachments counts as not downloaded, also
// in a store that predates the triage and scan tables.
TEST_F(StagedRestore, BackupsOfEarlierSchemaVersionsRestore) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case kCases[] = {
      {"version 15 fixture",
       tavrin::testing::read_file(fs::path(TAVRIN_TEST_DATA_DIR) / "store" / "schema-v15.db")},
      {"version 18, before the triage and scan tables", store_bytes(18, kMail)},
      {"version 21 with the full-text prefix indexes",
       store_bytes(21, std::string(kMail) +
                           "DROP TABLE messages_fts; CREATE VIRTUAL TABLE messages_fts USING fts5(\n"
                           "  subject, from_text, to_text, body,\n"
                           "  content='', contentless_delete=1, tokenize='unicode61 remove_diacritics 2', "
                           "prefix='1 2 3'\n);")},
      {"version 23 without the fill record", store_bytes(23, std::string(kMail) + "DROP TABLE search_index_fill;")},
      {"current, as the program keeps it", store_bytes(0, kMail)},
  };
  const auto fresh_schema = [&] {
    fs::create_directories(dir_ / "fresh");
    open_store(dir_ / "fresh" / "tavrin.db");
    auto conn = store::Connection::open(dir_ / "fresh" / "tavrin.db").value();
    return store::read_schema(conn).value();
  }();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_);
    fs::create_directories(data_);
    const fs::path source = dir_ / "case-source.db";
    tavrin::testing::write_file(source, c.bytes);
    const std::int64_t messages = scalar(source, "SELECT count(*) FROM messages");
    const std::int64_t with_files = scalar(source, "SELECT count(*) FROM messages WHERE has_attachments = 1");

    auto staged = stage_restored_database(c.bytes, data_);
    ASSERT_TRUE(staged) << staged.error().debug();
    ASSERT_TRUE(apply_staged_restore(data_));
    {
      auto db = open_store(data_ / "tavrin.db");
      ASSERT_TRUE(store::testing::wait_for_search_index(db));
    }
    auto conn = store::Connection::open(data_ / "tavrin.db").value();
    EXPECT_EQ(store::read_schema(conn).value(), fresh_schema);
    EXPECT_EQ(scalar(data_ / "tavrin.db", "SELECT count(*) FROM messages"), messages);
    EXPECT_EQ(scalar(data_ / "tavrin.db", "SELECT count(*) FROM messages_fts_docsize"), messages);
    EXPECT_EQ(scalar(data_ / "tavrin.db", "SELECT count(*) FROM messages WHERE body_state = 0"),
              with_files + scalar(source, "SELECT count(*) FROM messages WHERE body_state = 0 AND has_attachments = 0"));
  }
}

TEST_F(StagedRestore, AFailedStagingLeavesTheEarlierStagedFileAndNoTemporaryFile) {
  tavrin::testing::write_file(staged_, "the earlier staged copy");
  fs::path big = dir_ / "big.tavrin";
  tavrin::testing::write_file(big, "");
  fs::resize_file(big, kRestoreFileLimit + 1);
  fs::path at_limit_garbage = dir_ / "garbage.tavrin";
  tavrin::testing::write_file(at_limit_garbage, std::string(60, 'g'));

  struct Case {
    const char* name;
    fs::path file;
    std::string passphrase;
    std::string_view message;  // empty: any database error
  };
  const Case cases[] = {
      {"one byte too large", big, std::string(kRestorePassphrase), "Backup file is too large"},
      {"not a backup", at_limit_garbage, std::string(kRestorePassphrase), "This file is not a Tavrin backup"},
      {"wrong passphrase", sealed("a.tavrin", "x"), "another passphrase",
       "Backup passphrase is incorrect or the backup was damaged"},
      {"not a database", sealed("b.tavrin", std::string(4096, 'z')), std::string(kRestorePassphrase), ""},
      {"empty plaintext", sealed("c.tavrin", ""), std::string(kRestorePassphrase),
       "Backup database was not written by Tavrin"},
      {"missing file", dir_ / "none.tavrin", std::string(kRestorePassphrase), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = stage_backup_restore(c.file, data_, c.passphrase);
    ASSERT_FALSE(result);
    if (!c.message.empty()) {
      EXPECT_TRUE(result.error().is_other("tavrin")) << result.error().debug();
      EXPECT_EQ(result.error().message(), c.message);
    }
    EXPECT_EQ(data_files(), std::vector<std::string>{"tavrin-restore.db"});
    EXPECT_EQ(tavrin::testing::read_file(staged_), "the earlier staged copy");
  }
}

}  // namespace
}  // namespace tavrin::archive
