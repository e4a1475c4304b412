// The schema of tavrin.db and the numbered migrations that build it. The schema version is the
// database's user_version: 0 for a new file, kSchemaVersion once complete.
// Thread contract: runs on the writer connection before the reader exists.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/sqlite.h"

namespace tavrin::store {

inline constexpr std::int64_t kSchemaVersion = 31;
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

// Applies migrations 1..target only (no settings, no check, no secondary indexes): a store of an
// older version, as the staging of a restore and the tests build one.
Result<void> migrate_to(Connection& conn, std::int64_t target);

// The stored schema version.
Result<std::int64_t> schema_version(Connection& conn);

// One row of sqlite_schema: the kind of object, its name, its table and the SQL that made it
// (empty for the indexes SQLite makes for UNIQUE and PRIMARY KEY constraints).
struct SchemaObject {
  std::string type;
  std::string name;
  std::string table;
  std::string sql;
  auto operator<=>(const SchemaObject&) const = default;
};

// The objects of the database `database` ("main" or the name of an attached database, a fixed
// name, never outside input) on `conn`, sorted.
Result<std::vector<SchemaObject>> read_schema(Connection& conn, std::string_view database = "main");

// Whether `objects` is a schema this program writes at `version`: exactly the objects migrations
// 1 to `version` make, with or without the secondary indexes, or one of the forms earlier builds
// wrote at that version (below 22 the message full-text table with the prefix indexes that
// migration 22 gives it; at 22 and 23 without the table search_index_fill). False for a version
// outside 1 to kSchemaVersion. Db when the schema to compare with cannot be built.
Result<bool> is_written_schema(std::int64_t version, const std::vector<SchemaObject>& objects);

}  // namespace tavrin::store
