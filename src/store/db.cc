/*
 * Opens the store as two connections to one file, a writer and a query-only reader, and watches
 * over the file's health. Db::open prepares the schema on the writer before the reader is opened,
 * then may start an upkeep thread that checks the pages and completes the search index. Errors
 * pass through storage_failure, which sorts them by cause; damage is reported once per store
 * through the shared state, and damage found by the thread's check is also recorded in the
 * writer's refused field.
 */
#include "store/db.h"

#include <malloc.h>

#include <cerrno>
#include <future>
#include <system_error>

#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include "core/log.h"
#include "core/private_files.h"
#include "store/migrations.h"

namespace tavrin::store {

// A read that takes exactly the threshold already counts as slow. The total decides, so a fast
// query that waited long for its connection is reported too, with the wait shown apart.
std::optional<std::string> slow_read_message(std::string_view label, std::chrono::milliseconds total,
                                             std::chrono::milliseconds wait) {
  if (total < kSlowReadThreshold) return std::nullopt;
  return fmt::format("slow db read: {} took {}ms ({}ms waiting for the connection)", label,
                     total.count(), wait.count());
}

// SQLite keeps both settings per connection and not in the file, so each newly opened connection
// needs this call. Without the first, deletes would not cascade and references would not be
// enforced.
Result<void> enable_foreign_keys(Connection& conn) {
  TV_TRY(conn.execute_batch("PRAGMA foreign_keys = ON"));
  TV_TRY(conn.execute_batch("PRAGMA busy_timeout = 5000"));
  return core::ok();
}

Result<Db> Db::open(const std::filesystem::path& path, DbOptions options) {
  // The folder holds the user's mail: a missing one is made private to its user.
  if (path.has_parent_path() && !std::filesystem::is_directory(path.parent_path())) {
    if (auto ec = core::create_private_folder(path.parent_path()))
      return AppError::io(ec.message() + ": " + path.parent_path().string(), ec.value());
  }
  Connection writer = TV_TRY(Connection::open(path));
  // The busy timeout comes before the first read: another process may hold the file for a moment.
  TV_TRY(enable_foreign_keys(writer));
  const bool migrating = TV_TRY(schema_version(writer)) < kSchemaVersion;
  // A file about to be migrated is checked here, before anything rewrites it, and damage makes the
  // opening fail. A file that is up to date is checked on the upkeep thread instead, so that
  // opening need not wait for a full pass. A new file has no tables to check.
  if (migrating) TV_TRY(check_pages(writer));
  TV_TRY(run_migrations(writer));
  const bool fill_pending = TV_TRY(pending_search_index_fill(writer)).has_value();
  TV_TRY(attach_search_terms(writer));
  Connection reader = TV_TRY(Connection::open(path));
  TV_TRY(enable_foreign_keys(reader));
  TV_TRY(attach_search_terms(reader));
  // From here on SQLite refuses writes through this connection, so it comes after the reader's own
  // setup.
  TV_TRY(reader.execute_batch("PRAGMA query_only = ON"));
  std::shared_ptr<WalCheckpointer> checkpointer = TV_TRY(WalCheckpointer::start(path));
  TV_TRY(checkpointer->attach(writer));

  auto shared = std::make_shared<Shared>();
  shared->clock = options.clock != nullptr ? options.clock : &core::system_clock();
  shared->slow_log = options.slow_log ? std::move(options.slow_log) : [](std::string_view message) {
    core::append_log_line(kSlowLogFileName, message);
  };
  shared->on_damage = std::move(options.on_damage);
  // The writer is held by shared pointer because the upkeep thread uses it as well as the Db.
  auto guarded_writer = std::make_shared<Guarded>(std::move(writer));
  Db db(std::move(checkpointer), guarded_writer, std::make_shared<Guarded>(std::move(reader)), shared,
        options.body_index);
  // Bodies that a program which ended stored without indexing them. A read that fails here (a
  // damaged file) is left to the check of the pages below.
  auto pending = [&]() -> Result<bool> {
    auto stmt = TV_TRY(guarded_writer->conn.prepare("SELECT 1 FROM search_index_pending LIMIT 1"));
    return stmt.step();
  }();
  if (pending && *pending) db.index_bodies_soon();
  // The thread is needed for the page check, for the index fill or for both; a store that was just
  // migrated and has no fill pending starts none.
  if (!migrating || fill_pending) {
    // The thread takes the writer for the check before the Db is handed out, so that no write
    // comes first.
    std::promise<void> writer_taken;
    std::future<void> taken = writer_taken.get_future();
    db.upkeep_ = std::make_shared<std::jthread>(
        [writer = std::move(guarded_writer), shared, check = !migrating, fill_pending,
         writer_taken = std::move(writer_taken)](std::stop_token stop) mutable {
          if (check) {
            std::unique_lock held(writer->mutex);
            // Signalled only once the lock is held; doing it earlier would let a caller's write
            // slip in before the check.
            writer_taken.set_value();
            auto pages = check_pages(writer->conn);
            // Only damage stops the writes; a check that could not run (busy, out of memory)
            // proves nothing and is only logged.
            const bool damaged = !pages && storage_failure(pages.error()) == StorageFailure::Damaged;
            // Set while the mutex is still held, so whoever takes the writer next already finds
            // the refusal.
            if (damaged) writer->refused = pages.error();
            // The check read every page through the writer's cache.
            sqlite3_db_release_memory(writer->conn.handle());
            // Released before trimming and reporting, so that neither keeps writers waiting nor
            // runs the damage callback under the lock.
            held.unlock();
            malloc_trim(0);
            if (damaged) {
              report_failure(*shared, pages.error());
              // A damaged store gets no index fill, since that would write to it.
              return;
            }
            if (!pages) core::logger("vund_lib::db")->warn("cannot check the store error={}", pages.error().display());
          } else {
            // With no check to run, the promise must still be fulfilled, or the wait below would
            // never end.
            writer_taken.set_value();
          }
          if (!fill_pending) return;
          fill_search_index(
              [&]() -> Result<bool> {
                // Every step goes through run_locked separately instead of holding one lock for
                // the whole fill, which leaves room for other writes between steps.
                auto done = run_locked(*writer, [](Connection& conn) { return fill_search_index_step(conn); });
                if (!done) report_failure(*shared, done.error());
                return done;
              },
              stop);
        });
    // Waits only until the thread holds the writer, not until the check is done.
    taken.wait();
  }
  return db;
}

Result<Db> open_database(const std::filesystem::path& path, DbOptions options) {
  return Db::open(path, std::move(options));
}

void Db::poisoned() { core::fatal("db mutex poisoned"); }

void Db::release_memory() {
  for (Guarded* guarded : {writer_.get(), reader_.get()}) {
    // The locks are taken one after the other, never both together, so this cannot deadlock with
    // code that holds one connection and wants the other.
    std::lock_guard lock(guarded->mutex);
    sqlite3_db_release_memory(guarded->conn.handle());
  }
  malloc_trim(0);
}

void Db::report_read(std::string_view label, std::chrono::steady_clock::duration total,
                     std::chrono::milliseconds wait) const {
  auto total_ms = std::chrono::duration_cast<std::chrono::milliseconds>(total);
  if (auto message = slow_read_message(label, total_ms, wait)) shared_->slow_log(*message);
}

Result<void> check_pages(Connection& conn) {
  // Virtual tables have no pages of their own (rootpage 0); the tables that hold their data are
  // checked like any other.
  auto tables = TV_TRY(conn.prepare("SELECT name FROM sqlite_schema WHERE type = 'table' AND rootpage > 0"));
  const std::vector<std::string> names = TV_TRY(tables.query_all([](const Row& r) { return r.text(0); }));
  // Drops the finished statement before the checks begin, so the schema query does not stay open
  // beside them.
  tables = Statement();
  for (const auto& name : names) {
    std::string quoted = name;
    // Doubles each quote inside the name, as SQL requires in a quoted identifier: a"b has its
    // quote at 1 and becomes a""b, and the search resumes at 3, past both quotes. Resuming any
    // earlier would find the moved quote again and never finish.
    for (std::size_t at = quoted.find('"'); at != std::string::npos; at = quoted.find('"', at + 2)) {
      quoted.insert(at, 1, '"');
    }
    auto check = TV_TRY(conn.prepare("PRAGMA quick_check(\"" + quoted + "\")"));
    auto verdict = TV_TRY(check.query_row([](const Row& r) { return r.text_or_empty(0); }));
    if (verdict != std::optional<std::string>("ok")) {
      // The corrupt code matters more than the text: storage_failure reads it to classify the
      // error as Damaged.
      return AppError::db("database disk image is malformed: " + verdict.value_or("no verdict"), SQLITE_CORRUPT);
    }
  }
  return core::ok();
}

void Db::report_failure(Shared& shared, const core::AppError& error) {
  if (!shared.on_damage || storage_failure(error) != StorageFailure::Damaged) return;
  // exchange returns the previous value, so of several threads that meet damage at once only the
  // first sees false and calls the handler.
  if (!shared.damage_reported.exchange(true)) shared.on_damage(error);
}

StorageFailure storage_failure(const core::AppError& error) {
  switch (error.kind()) {
    case core::AppError::Kind::Db:
      // Extended SQLite codes keep the primary code in the low byte: a failed read is 266, and 266
      // & 0xff is 10, SQLITE_IOERR.
      switch (error.native_code() & 0xff) {
        case SQLITE_FULL:
          return StorageFailure::Full;
        case SQLITE_READONLY:
        case SQLITE_PERM:
        case SQLITE_CANTOPEN:
          return StorageFailure::NotWritable;
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
          return StorageFailure::Damaged;
        case SQLITE_IOERR:
          return StorageFailure::DiskError;
        default:
          return StorageFailure::None;
      }
    case core::AppError::Kind::Io: {
      // For Io errors the native code is an errno value, so it is compared whole, without the
      // mask.
      const int code = error.native_code();
      if (code == ENOSPC || code == EDQUOT) return StorageFailure::Full;
      if (code == EROFS || code == EACCES) return StorageFailure::NotWritable;
      if (code == EIO) return StorageFailure::DiskError;
      return StorageFailure::None;
    }
    case core::AppError::Kind::Join:
    case core::AppError::Kind::Other:
      return StorageFailure::None;
  }
  return StorageFailure::None;
}

}  // namespace tavrin::store
