// Staged restore of a backup: `tavrin_restore` decrypts a chosen backup, checks and cleans it and
// leaves it as "tavrin-restore.db" in the data folder; at the next start, before the database is
// opened, apply_staged_restore copies it over the live "tavrin.db" after saving the live content
// to "tavrin-before-restore-<uuid>.db" (kept, never deleted by the program).
//
// Thread contract: thread-safe; everything blocks on files and SQLite. Staging works on its own
// connection to its own temporary file; applying runs before anything else opens the database.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "archive/backup.h"
#include "core/error.h"
#include "ipc/command.h"
#include "store/sqlite.h"

namespace tavrin::archive {

inline constexpr std::string_view kStagedRestoreFileName = "tavrin-restore.db";
// The largest backup file that is read: the snapshot limit plus room for the envelope.
inline constexpr std::uintmax_t kRestoreFileLimit = kBackupSnapshotLimit + 128;

// Whether a table of that name exists in the connection's main database.
core::Result<bool> table_exists(store::Connection& conn, std::string_view name);

// Decrypts `chosen` and stages its database with stage_restored_database. Errors: "tavrin"
// "Backup file is too large", those of decrypt_backup and of stage_restored_database.
core::Result<void> stage_backup_restore(const std::filesystem::path& chosen, const std::filesystem::path& data_dir,
                                        std::string_view passphrase);

// Stages the decrypted database of a backup (its bytes, wiped before returning) as
// "tavrin-restore.db" in `data_dir`, replacing an earlier staged file. Only the rows of the
// program's own tables are taken, into a new store that the program's migrations build at the
// backup's schema version; the full-text indexes are filled again from those rows. The staged
// store is cleaned: no queued operation, attachment row or scan, backup bookkeeping setting or
// triage consent survives. Errors, code "tavrin": "Backup database is inconsistent" (the quick
// check fails, or rows do not fit their tables), "Backup was made by a newer version of Tavrin"
// (a schema version above this program's), "Backup database was not written by Tavrin" (any
// other schema than the one the program writes at the backup's version: a trigger, view, index
// or table of anyone else's making); Io; Db (bytes that are no database among them). A failure
// leaves no temporary file and touches neither an earlier staged file nor the live database.
core::Result<void> stage_restored_database(std::string database, const std::filesystem::path& data_dir);

// Applies a staged restore, if there is one, to "tavrin.db" in `data_dir` (created when absent),
// and empties the archive spool, whose files belong to jobs of the replaced database. On failure
// the staged file stays, so the next start tries again.
core::Result<void> apply_staged_restore(const std::filesystem::path& data_dir);

// `tavrin_restore`: true when a restore was staged, false when the dialog was closed.
core::Result<bool> tavrin_restore(ipc::CommandContext& ctx, std::string password);

}  // namespace tavrin::archive
