#include "archive/restore.h"

#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <openssl/crypto.h>
#include <sqlite3.h>

#include "archive/archive_worker.h"
#include "core/ids.h"
#include "core/log.h"
#include "platform/file_chooser.h"
#include "store/migrations.h"
#include "store/search_index.h"

namespace tavrin::archive {

namespace fs = std::filesystem;
using core::AppError;
using core::Result;

namespace {

constexpr std::string_view kNewerBackupMessage = "Backup was made by a newer version of Tavrin";
constexpr std::string_view kForeignBackupMessage = "Backup database was not written by Tavrin";
constexpr std::string_view kInconsistentBackupMessage = "Backup database is inconsistent";

// Opens the decrypted database bytes, read-only and in memory, as the database `name` of `conn`:
// "main" of a connection of its own, or an attached one. The bytes must outlive the connection.
Result<void> open_backup_bytes(store::Connection& conn, std::string& database, const char* name) {
  if (std::string_view(name) != "main") {
    TV_TRY(conn.execute_batch(fmt::format("ATTACH DATABASE ':memory:' AS {}", name)));
  }
  auto* bytes = reinterpret_cast<unsigned char*>(database.data());
  const auto size = static_cast<sqlite3_int64>(database.size());
  if (sqlite3_deserialize(conn.handle(), name, bytes, size, size, SQLITE_DESERIALIZE_READONLY) != SQLITE_OK) {
    return conn.last_error();
  }
  return core::ok();
}

// The schema version of a decrypted backup, once it passed the quick check and its schema is
// one this program writes at that version.
Result<std::int64_t> checked_backup_version(std::string& database) {
  auto conn = TV_TRY(store::Connection::open(":memory:"));
  // Until its schema is known to be the program's own, nothing the backup's schema names may run
  // with more than the rights of plain SQL.
  sqlite3_db_config(conn.handle(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  TV_TRY(conn.execute_batch("PRAGMA trusted_schema = OFF"));
  TV_TRY(open_backup_bytes(conn, database, "main"));
  {
    auto check = TV_TRY(conn.prepare("PRAGMA quick_check"));
    auto verdict = TV_TRY(check.query_row([](const store::Row& r) { return r.text_or_empty(0); }));
    if (verdict != std::optional<std::string>("ok")) return backup_error(kInconsistentBackupMessage);
  }
  const std::int64_t version = TV_TRY(store::schema_version(conn));
  if (version > store::kSchemaVersion) return backup_error(kNewerBackupMessage);
  // Triggers, views, indexes and tables of anyone else's making would come along with the rows and
  // act on the program's own writes: only a schema the program itself writes is taken.
  if (!TV_TRY(store::is_written_schema(version, TV_TRY(store::read_schema(conn))))) {
    return backup_error(kForeignBackupMessage);
  }
  return version;
}

// Copies the rows of every table of the new store's schema from the attached backup ("backup"):
// full-text tables are left to be filled from the copied rows, and what SQLite keeps for
// AUTOINCREMENT goes along so that ids are not handed out twice.
Result<void> copy_backup_rows(store::Connection& conn, std::int64_t version) {
  std::vector<std::string> tables;
  {
    // Only plain tables: the full-text tables' own storage shows as virtual and shadow tables.
    auto stmt = TV_TRY(conn.prepare(
        "SELECT name FROM pragma_table_list WHERE schema = 'main' AND type = 'table' "
        "AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' AND name <> 'search_index_fill' ORDER BY name"));
    tables = TV_TRY(stmt.query_all([](const store::Row& r) { return r.text(0); }));
  }
  // The staged store's connection is its file's only one, and the backup beside it is read-only.
  auto tx = TV_TRY(store::Transaction::begin_alone(conn));
  for (const std::string& table : tables) {
    std::string columns;
    {
      auto stmt = TV_TRY(conn.prepare("SELECT name FROM pragma_table_info(?1, 'main') ORDER BY cid"));
      stmt.bind(1, table);
      for (const std::string& column : TV_TRY(stmt.query_all([](const store::Row& r) { return r.text(0); }))) {
        if (!columns.empty()) columns += ", ";
        columns += "\"" + column + "\"";
      }
    }
    TV_TRY(conn.execute_batch(fmt::format("INSERT INTO main.\"{0}\" ({1}) SELECT {1} FROM backup.\"{0}\"",
                                          table, columns)));
  }
  if (TV_TRY(table_exists(conn, "sqlite_sequence"))) {
    TV_TRY(conn.execute_batch(
        "DELETE FROM main.sqlite_sequence;"
        "INSERT INTO main.sqlite_sequence (name, seq) SELECT name, seq FROM backup.sqlite_sequence "
        "WHERE typeof(seq) = 'integer' "
        "AND name IN (SELECT name FROM main.sqlite_schema WHERE type = 'table');"));
  }
  // From the version that fills the message index behind the program on, the fill is recorded
  // here; an older store gets it from that migration at its next open.
  if (version >= 22) TV_TRY(store::plan_search_index_fill(conn));
  return tx.commit();
}

// Builds the staged store at `path`: a new store made by the program's own migrations at the
// backup's schema version, holding the backup's rows, then cleaned of what a restore must not
// carry over from the backed-up machine (queued operations, attachment rows and scans, backup
// bookkeeping, triage consent). The next open migrates it to the current version.
Result<void> build_staged_store(std::string& database, const fs::path& path) {
  const std::int64_t version = TV_TRY(checked_backup_version(database));
  auto conn = TV_TRY(store::Connection::open(path));
  TV_TRY(conn.execute_batch(fmt::format("PRAGMA page_size = {}", store::kNewStorePageSize)));
  TV_TRY(store::migrate_to(conn, version));
  TV_TRY(open_backup_bytes(conn, database, "backup"));
  if (auto copied = copy_backup_rows(conn, version); !copied) {
    // Rows the schema they claim to fit does not take.
    const int code = copied.error().native_code() & 0xff;
    if (code == SQLITE_CONSTRAINT || code == SQLITE_MISMATCH) return backup_error(kInconsistentBackupMessage);
    return copied;
  }
  TV_TRY(conn.execute_batch("DETACH DATABASE backup"));

  TV_TRY(conn.execute_batch(
      "PRAGMA journal_mode=DELETE;"
      "PRAGMA foreign_keys=ON;"
      "DELETE FROM pending_ops;"
      "DELETE FROM attachments;"
      "UPDATE messages SET body_state = 0 WHERE has_attachments = 1;"
      "DELETE FROM settings WHERE key IN ('tavrin_backup_folder', 'tavrin_backup_id', "
      "'tavrin_last_backup', 'tavrin_last_report', 'tavrin_backup_error');"));
  if (TV_TRY(table_exists(conn, "tavrin_triage_config"))) {
    TV_TRY(conn.execute_batch(
        "UPDATE tavrin_triage_config SET enabled = 0, generation = generation + 1, retry_at = 0, "
        "last_error = NULL;"
        "DELETE FROM tavrin_triage_retry;"));
  }
  if (TV_TRY(table_exists(conn, "tavrin_file_scans"))) {
    TV_TRY(conn.execute_batch("DELETE FROM tavrin_file_scans"));
  }
  return core::ok();
}

}  // namespace

Result<bool> table_exists(store::Connection& conn, std::string_view name) {
  auto stmt = TV_TRY(conn.prepare("SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = ?1"));
  stmt.bind(1, name);
  return TV_TRY(stmt.step());
}

Result<void> stage_backup_restore(const fs::path& chosen, const fs::path& data_dir, std::string_view passphrase) {
  if (TV_TRY(file_size_of(chosen)) > kRestoreFileLimit) return backup_error("Backup file is too large");
  std::string sealed = TV_TRY(read_file_bytes(chosen));
  return stage_restored_database(TV_TRY(decrypt_backup(sealed, passphrase)), data_dir);
}

Result<void> stage_restored_database(std::string database, const fs::path& data_dir) {
  // A store in WAL mode says so in its header (bytes 18 and 19); the bytes are read in memory,
  // where there is no log beside them to read.
  if (database.size() >= 20 && database[18] == 2 && database[19] == 2) database[18] = database[19] = 1;
  fs::path temp = data_dir / fmt::format("restore-{}.tmp", core::new_uuid_v4());
  auto run = [&]() -> Result<void> {
    TV_TRY(build_staged_store(database, temp));
    std::error_code ec;
    fs::rename(temp, data_dir / kStagedRestoreFileName, ec);
    if (ec) return path_error(temp, ec);
    return core::ok();
  };
  auto result = run();
  OPENSSL_cleanse(database.data(), database.size());
  std::error_code ignored;
  fs::remove(temp, ignored);
  // A failed build may leave a journal beside the temporary file.
  fs::remove(fs::path(temp.string() + "-journal"), ignored);
  return result;
}

Result<void> apply_staged_restore(const fs::path& data_dir) {
  fs::path staged = data_dir / kStagedRestoreFileName;
  std::error_code ec;
  if (!fs::exists(staged, ec)) return core::ok();
  {
    auto live = TV_TRY(store::Connection::open(data_dir / store::kDatabaseFileName));
    {
      fs::path before = data_dir / fmt::format("tavrin-before-restore-{}.db", core::new_uuid_v4());
      auto keep = TV_TRY(store::Connection::open(before));
      TV_TRY(copy_database(live.handle(), keep.handle()));
    }
    // A database in WAL mode cannot take another page size from a copy, and a backup may come
    // from a store made with pages of another size. Out of WAL mode the copy brings the backup's
    // page size with it; the next open of the store turns WAL mode on again.
    TV_TRY(live.execute_batch("PRAGMA journal_mode = DELETE"));
    auto source = TV_TRY(store::Connection::open(staged));
    TV_TRY(copy_database(source.handle(), live.handle()));
  }
  // Spool files are named by job id, and the restored database counts its job ids from where the
  // backup stood: a spool file of a later job would pass for one of the restored jobs. Left over
  // after a failure, the worker still refuses a record of another message.
  const fs::path spool = data_dir / kArchiveSpoolFolder;
  if (fs::remove_all(spool, ec); ec) {
    core::logger("vund_lib")->warn("cannot clear the archive spool after a restore error={}", ec.message());
    ec.clear();
  }
  if (!fs::remove(staged, ec) && ec) return path_error(staged, ec);
  return core::ok();
}

Result<bool> tavrin_restore(ipc::CommandContext& ctx, std::string password) {
  auto chooser = platform::installed_file_chooser();
  if (!chooser) return AppError::io("no file dialog installed");
  auto chosen = TV_TRY(chooser->choose_file_path("", kBackupExtension, true));
  if (!chosen) return false;
  TV_TRY(stage_backup_restore(*chosen, ctx.state.data_dir, password));
  return true;
}

}  // namespace tavrin::archive
