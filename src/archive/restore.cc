#include "archive/restore.h"

#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <openssl/crypto.h>
#include <sqlite3.h>

#include "archive/archive_worker.h"
#include "core/ids.h"
#include "core/log.h"
#include "platform/file_chooser.h"

namespace tavrin::archive {

namespace fs = std::filesystem;
using core::AppError;
using core::Result;

namespace {

// Checks and cleans the decrypted database at `path`: what a restore must not carry over from
// the backed-up machine (queued operations, attachment rows and scans, backup bookkeeping,
// triage consent) is removed.
Result<void> clean_restored_database(const fs::path& path) {
  auto conn = TV_TRY(store::Connection::open(path));
  auto check = TV_TRY(conn.prepare("PRAGMA quick_check"));
  auto verdict = TV_TRY(check.query_row([](const store::Row& r) { return r.text_or_empty(0); }));
  check = store::Statement();
  if (verdict != std::optional<std::string>("ok")) return backup_error("Backup database is inconsistent");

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
  fs::path temp = data_dir / fmt::format("restore-{}.tmp", core::new_uuid_v4());
  auto run = [&]() -> Result<void> {
    {
      std::string sealed = TV_TRY(read_file_bytes(chosen));
      std::string plain = TV_TRY(decrypt_backup(sealed, passphrase));
      auto written = write_file_bytes(temp, plain);
      OPENSSL_cleanse(plain.data(), plain.size());
      TV_TRY(written);
    }
    TV_TRY(clean_restored_database(temp));
    std::error_code ec;
    fs::rename(temp, data_dir / kStagedRestoreFileName, ec);
    if (ec) return path_error(temp, ec);
    return core::ok();
  };
  auto result = run();
  std::error_code ignored;
  fs::remove(temp, ignored);
  // A failed open or check may leave a journal beside the temporary file.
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
