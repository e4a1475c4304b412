// A backup's database through the staging of a restore, its application at the next start and the
// open after it. The first byte chooses how the database is made from the rest of the input:
//   even: the rest is the database file itself;
//   odd:  a store is made at schema version (byte >> 1) modulo the current version plus one (0: as
//         the program opens a store, with its secondary indexes), and the rest is SQL run on it
//         (statements that change the schema or the rows, and pragmas of the one store; never one
//         that reaches a file or the whole process): a statement that fails is passed over, one
//         that does not compile or is refused ends the SQL.
// When the staging accepts the database, applying it and opening the store succeed, and the store
// then has exactly the schema of a new store and passes its quick check. When it refuses, it
// leaves nothing in the data folder.
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "archive/restore.h"
#include "core/log.h"
#include "core/unicode.h"
#include "harness.h"
#include "store/db.h"
#include "store/migrations.h"

namespace {

using tavrin::fuzz::check;
using namespace tavrin;
namespace fs = std::filesystem;

// A folder of this process for the stores the target makes, removed at exit.
const fs::path& scratch() {
  // In memory where the system offers it: a run writes and syncs several small stores.
  static const fs::path dir =
      (fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path()) /
      fmt::format("tavrin-fuzz-restore-{}", ::getpid());
  // Registered once `dir` is made, so that the removal runs before `dir` is destroyed at exit.
  static const bool removed_at_exit = std::atexit([] {
                                        std::error_code ignored;
                                        fs::remove_all(dir, ignored);
                                      }) == 0;
  (void)removed_at_exit;
  return dir;
}

store::DbOptions quiet() {
  store::DbOptions options;
  options.slow_log = [](std::string_view) {};
  return options;
}

std::vector<store::SchemaObject> schema_of(const fs::path& file) {
  auto conn = store::Connection::open(file);
  check(conn.has_value(), "a store cannot be opened to read its schema");
  auto schema = store::read_schema(*conn);
  check(schema.has_value(), "a store's schema cannot be read");
  return *schema;
}

// The schema of a store the program makes from nothing.
const std::vector<store::SchemaObject>& new_store_schema() {
  static const std::vector<store::SchemaObject> schema = [] {
    const fs::path dir = scratch() / "new";
    fs::create_directories(dir);
    check(store::Db::open(dir / "tavrin.db", quiet()).has_value(), "a new store cannot be made");
    return schema_of(dir / "tavrin.db");
  }();
  return schema;
}

// Pragmas whose setting holds for the whole process rather than the one store: a heap limit or a
// folder for temporary files left by one input would make the next inputs fail for reasons no
// backup can bring along.
int refuse_process_pragmas(void*, int action, const char* name, const char*, const char*, const char*) {
  if (action != SQLITE_PRAGMA || name == nullptr) return SQLITE_OK;
  for (std::string_view process_wide : {"hard_heap_limit", "soft_heap_limit", "temp_store_directory",
                                        "data_store_directory"}) {
    if (core::ascii_iequals(name, process_wide)) return SQLITE_DENY;
  }
  return SQLITE_OK;
}

bool allowed_statement(std::string_view sql) {
  sql = core::trim(sql);
  for (std::string_view word : {"CREATE", "INSERT", "UPDATE", "DELETE", "DROP", "ALTER", "PRAGMA", "REPLACE"}) {
    if (core::ascii_istarts_with(sql, word)) return true;
  }
  return false;
}

// The bytes of a store at `version` after `sql`.
std::string made_store(std::int64_t version, std::string_view sql) {
  const fs::path file = scratch() / "made.db";
  std::error_code ignored;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(file.string() + suffix, ignored);
  if (version == 0) check(store::Db::open(file, quiet()).has_value(), "a store cannot be made");
  {
    auto conn = store::Connection::open(file);
    check(conn.has_value(), "a store cannot be opened");
    if (version != 0) check(store::migrate_to(*conn, version).has_value(), "an older store cannot be made");
    sqlite3* db = conn->handle();
    sqlite3_limit(db, SQLITE_LIMIT_LENGTH, 1 << 16);
    sqlite3_set_authorizer(db, refuse_process_pragmas, nullptr);
    static int steps = 0;
    sqlite3_progress_handler(db, 1000, [](void*) { return ++steps > 2000 ? 1 : 0; }, nullptr);
    const std::string text(sql);
    const char* rest = text.c_str();
    while (*rest != '\0') {
      sqlite3_stmt* stmt = nullptr;
      const char* tail = nullptr;
      steps = 0;
      if (sqlite3_prepare_v2(db, rest, -1, &stmt, &tail) != SQLITE_OK || tail == rest) break;
      if (stmt != nullptr && allowed_statement(sqlite3_sql(stmt))) {
        while (sqlite3_step(stmt) == SQLITE_ROW) {
        }
      }
      sqlite3_finalize(stmt);
      rest = tail;
    }
    sqlite3_progress_handler(db, 0, nullptr, nullptr);
  }
  auto bytes = archive::read_file_bytes(file);
  check(bytes.has_value(), "a made store cannot be read");
  return *bytes;
}

}  // namespace

TV_FUZZ_TARGET(restore) {
  static const bool quietened = [] {
    for (const char* target : {"vund_lib", "vund_lib::db"}) core::logger(target)->set_level(spdlog::level::err);
    return true;
  }();
  (void)quietened;
  const auto& expected = new_store_schema();
  fuzz::Input input(data, size);
  const std::uint8_t choice = input.byte();
  const std::string_view rest = input.rest();
  std::string database = choice % 2 == 0
                             ? std::string(rest)
                             : made_store((choice >> 1) % (store::kSchemaVersion + 1), rest);

  const fs::path dir = scratch() / "data";
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto staged = archive::stage_restored_database(std::move(database), dir);
  if (!staged) {
    check(fs::is_empty(dir), "a refused restore left a file in the data folder");
    return 0;
  }
  if (auto applied = archive::apply_staged_restore(dir); !applied) {
    fuzz::fail("a staged restore cannot be applied: " + applied.error().debug());
  }
  {
    auto db = store::Db::open(dir / "tavrin.db", quiet());
    if (!db) fuzz::fail("the store does not open after a restore: " + db.error().debug());
    auto verdict = db->with_conn([](store::Connection& c) -> core::Result<std::optional<std::string>> {
      auto stmt = TV_TRY(c.prepare("PRAGMA quick_check"));
      return stmt.query_row([](const store::Row& r) { return r.text_or_empty(0); });
    });
    check(verdict.has_value() && *verdict == std::optional<std::string>("ok"),
          "the restored store fails its quick check");
  }
  check(schema_of(dir / "tavrin.db") == expected, "the restored store has another schema than a new one");
  return 0;
}
