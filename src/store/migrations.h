// The schema of tavrin.db and the numbered migrations that build it. The schema version is the
// database's user_version: 0 for a new file, kSchemaVersion once complete.
// Thread contract: runs on the writer connection before the reader exists.
#pragma once

#include <cstdint>
#include <string_view>

#include "store/sqlite.h"

namespace tavrin::store {

inline constexpr std::int64_t kSchemaVersion = 26;
// The error code of a store whose schema version is above kSchemaVersion.
inline constexpr std::string_view kNewerStoreCode = "store_newer";
// The page size of a store created from nothing.
inline constexpr int kNewStorePageSize = 16384;

// Sets the busy timeout and foreign keys, refuses a store written by a newer version, applies the
// rest of the writer's connection settings (the page size of a new file, journal_mode WAL,
// synchronous NORMAL), checks that FTS5 is compiled in, then applies each migration above the
// stored version in its own transaction, logging "applied database migration" (target
// vund_lib::db, field migration) for each. Errors:
//   Other "db" "bundled SQLite is missing FTS5 support"  FTS5 absent
//   Db                                                   any failing statement; the failing
//                                                        migration is rolled back, earlier ones stay
//   Other store_newer                                    the stored version is above kSchemaVersion
//                                                        (a newer version wrote it); nothing is written
// After the migrations, the secondary indexes that keep message storage fast are created when
// missing (they change no table or column).
Result<void> run_migrations(Connection& conn);

// Applies migrations 1..target only (no settings, no check, no secondary indexes); for building
// older databases in tests and fixtures.
Result<void> migrate_to(Connection& conn, std::int64_t target);

// The stored schema version.
Result<std::int64_t> schema_version(Connection& conn);

}  // namespace tavrin::store
