// The database handle: the writer connection (migrations, every write, general reads) and the
// query-only reader connection (the timed mailbox reads), each guarded by its own mutex, the
// three helpers through which every query reaches them, the thread that checkpoints the writer's
// log (store/wal_checkpointer.h), the store's own thread, which checks its pages at open and
// fills the search index after an upgrade, and the indexer of bodies stored for later indexing
// (store/search_index.h).
//
// Thread contract: Db is a cheap, copyable, thread-safe handle; copies share the connections.
// The helpers block the calling thread while they wait for the connection's mutex and while the
// closure runs; the closure runs on the calling thread with the mutex held. No closure may take
// the other connection (there is then no lock order to respect). Never call them on the UI thread
// except for the two start-up reads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/error.h"
#include "core/log.h"
#include "store/search_index.h"
#include "store/sqlite.h"
#include "store/wal_checkpointer.h"

namespace tavrin::store {

// Name of the database file in the data folder.
inline constexpr std::string_view kDatabaseFileName = "tavrin.db";
// Log file of slow reads.
inline constexpr std::string_view kSlowLogFileName = "vund-slow.log";
// A read that takes this long or longer (waiting included) is written to the slow-read log.
inline constexpr std::chrono::milliseconds kSlowReadThreshold{1000};

// The slow-read log line for a read, or nothing when it was fast enough:
// "slow db read: <label> took <total>ms (<wait>ms waiting for the connection)".
std::optional<std::string> slow_read_message(std::string_view label, std::chrono::milliseconds total,
                                             std::chrono::milliseconds wait);

struct DbOptions {
  // Times reads for the slow-read log. Must outlive the Db.
  const core::Clock* clock = &core::system_clock();
  // Receives each slow-read message; by default appended to vund-slow.log in the data folder.
  std::function<void(std::string_view)> slow_log;
  // Called once, on the thread that met it, the first time a closure run by a helper fails because
  // the file is damaged (StorageFailure::Damaged below); by default nothing is called.
  std::function<void(const core::AppError&)> on_damage;
  // When bodies stored for later indexing are indexed (store/search_index.h).
  BodyIndexTimings body_index;
};

class Db {
 public:
  // Opens <path>, creating its parent folders (failure: Io) and the file, brings the schema to
  // the current version on the writer (errors of run_migrations as they are), then opens the
  // reader as query-only (failure: Db). No partially built Db is returned.
  // Damaged pages (check_pages) refuse a store before anything is written to it. A store that
  // needs a migration is checked here, before it is migrated; a store of the current version is
  // checked on the store's own thread, which holds the writer meanwhile, so that the store's reads
  // (a window's first lists) need not wait for it. When it finds damage, every later closure on
  // the writer gets that error without being run, and on_damage is called. The same thread then
  // fills the search index when it still has messages to take (store/search_index.h), until the
  // last copy of the Db goes.
  static Result<Db> open(const std::filesystem::path& path, DbOptions options = {});

  // Bodies were stored with BodyIndexing::Later and their transaction is committed: the store's
  // indexer takes them soon (store/search_index.h). Any thread; returns at once.
  void index_bodies_soon() { indexer_->note(); }

  // Runs `f(Connection&)` on the writer with its mutex held and returns what it returns
  // (a Result<T>).
  template <class F>
  auto with_conn(F&& f) -> std::invoke_result_t<F, Connection&> {
    Calling calling(*writer_);
    return checked(run_locked(*writer_, std::forward<F>(f)));
  }

  // The start-up form of with_conn; the same here, since closures always run on the caller.
  template <class F>
  auto with_conn_blocking(F&& f) -> std::invoke_result_t<F, Connection&> {
    return with_conn(std::forward<F>(f));
  }

  // Runs `f(Connection&)` on the reader. When the whole call, waiting for the connection
  // included, takes kSlowReadThreshold or more, the slow-read line naming `label` is logged,
  // whether or not the closure failed.
  template <class F>
  auto with_read_conn(std::string_view label, F&& f) -> std::invoke_result_t<F, Connection&> {
    const core::Clock& clock = *shared_->clock;
    auto start = clock.steady_now();
    std::chrono::milliseconds wait{0};
    auto result = run_locked(*reader_, [&](Connection& conn) {
      wait = std::chrono::duration_cast<std::chrono::milliseconds>(clock.steady_now() - start);
      return f(conn);
    }, [&] { report_read(label, clock.steady_now() - start, wait); });
    return checked(std::move(result));
  }

  // Hands the pages both connections keep cached, and the memory they free, back to the system;
  // waits for a closure running on either. For the end of a burst of work (a synchronisation
  // round): the caches would otherwise keep up to 2 MiB each until the next one, and the next
  // reads find their pages in the system's file cache.
  void release_memory();

 private:
  struct Guarded {
    explicit Guarded(Connection c) : conn(std::move(c)) {}
    std::mutex mutex;
    bool poisoned = false;  // a closure left by an exception while holding the mutex
    // The damage the check of the pages found: closures are no longer run, they get this error.
    std::optional<core::AppError> refused;
    Connection conn;
    // Callers of with_conn waiting for the connection or running on it: the body indexer's steps
    // give way to them.
    std::atomic<int> callers{0};
  };
  // Counts a caller of with_conn for as long as it lives.
  struct Calling {
    explicit Calling(Guarded& g) : guarded(g) {
      guarded.callers.fetch_add(1, std::memory_order_relaxed);
    }
    ~Calling() { guarded.callers.fetch_sub(1, std::memory_order_relaxed); }
    Calling(const Calling&) = delete;
    Calling& operator=(const Calling&) = delete;
    Guarded& guarded;
  };
  struct Shared {
    const core::Clock* clock;
    std::function<void(std::string_view)> slow_log;
    std::function<void(const core::AppError&)> on_damage;
    std::atomic<bool> damage_reported{false};
  };

  Db(std::shared_ptr<WalCheckpointer> checkpointer, std::shared_ptr<Guarded> writer,
     std::shared_ptr<Guarded> reader, std::shared_ptr<Shared> shared, BodyIndexTimings body_index)
      : checkpointer_(std::move(checkpointer)),
        writer_(std::move(writer)),
        reader_(std::move(reader)),
        shared_(std::move(shared)),
        indexer_(std::make_shared<BodyIndexer>(
            [writer = writer_, shared = shared_]() -> Result<bool> {
              // Indexing is background work: a step ends after the body at which anyone else waits
              // for the writer (a download's next batch, a user's action), so that it never holds
              // them up by more than one body's indexing.
              auto others_wait = [&guarded = *writer] {
                return guarded.callers.load(std::memory_order_relaxed) > 0;
              };
              auto done = run_locked(*writer, [&](Connection& conn) -> Result<bool> {
                const bool indexed =
                    TV_TRY(index_pending_bodies_step(conn, kPendingBodiesBatch, others_wait));
                // Once every body is in, the segments the steps wrote are merged, a step at a time.
                if (!indexed || others_wait()) return false;
                return merge_search_index_step(conn);
              });
              if (!done) report_failure(*shared, done.error());
              return done;
            },
            body_index)) {}

  [[noreturn]] static void poisoned();
  // Hands a failure that says the file is damaged to on_damage, the first time only.
  static void report_failure(Shared& shared, const core::AppError& error);
  template <class R>
  R checked(R result) const {
    if constexpr (requires { result.has_value(); result.error(); }) {
      if (!result.has_value()) report_failure(*shared_, result.error());
    }
    return result;
  }
  void report_read(std::string_view label, std::chrono::steady_clock::duration total,
                   std::chrono::milliseconds wait) const;

  template <class F, class Before = void (*)()>
  static auto run_locked(Guarded& guarded, F&& f, Before before_unlock = [] {})
      -> std::invoke_result_t<F, Connection&> {
    std::unique_lock lock(guarded.mutex);
    if (guarded.poisoned) poisoned();
    if constexpr (std::is_constructible_v<std::invoke_result_t<F, Connection&>, core::AppError>) {
      if (guarded.refused) return *guarded.refused;
    }
    try {
      auto result = f(guarded.conn);
      before_unlock();
      return result;
    } catch (...) {
      guarded.poisoned = true;
      throw;
    }
  }

  // First, so that it outlives the writer whose commits call it.
  std::shared_ptr<WalCheckpointer> checkpointer_;
  std::shared_ptr<Guarded> writer_;
  std::shared_ptr<Guarded> reader_;
  std::shared_ptr<Shared> shared_;
  // The store's own thread: the check of the pages at open, then the search index's fill.
  // After the connections, so that it has stopped before they go; null when there is nothing to do.
  std::shared_ptr<std::jthread> upkeep_;
  // Indexes the bodies stored for later indexing, on a thread of its own once there are any.
  std::shared_ptr<BodyIndexer> indexer_;
};

// open_database of the set-up step: Db::open of <data folder>/tavrin.db.
Result<Db> open_database(const std::filesystem::path& path, DbOptions options = {});

// Sets foreign_keys ON and a 5000 ms busy timeout on a connection.
Result<void> enable_foreign_keys(Connection& conn);

// Checks the pages of every table and index (SQLite's quick check, table by table; the checks of
// the full-text tables' own content, which read every entry of their indexes, are left out).
// Errors: Db with SQLITE_CORRUPT naming the first fault, or the error reading met.
Result<void> check_pages(Connection& conn);

// Failures saying that the data folder cannot take what the program writes, which the user has to
// act on and which every further step would only repeat: a full disk or quota, a store that
// cannot be written (read-only, inaccessible), a damaged database file, a failing disk.
enum class StorageFailure { None, Full, NotWritable, Damaged, DiskError };
StorageFailure storage_failure(const core::AppError& error);
inline bool is_storage_failure(const core::AppError& error) { return storage_failure(error) != StorageFailure::None; }

}  // namespace tavrin::store
