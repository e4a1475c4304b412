// Checkpoints of the write-ahead log on a thread of their own.
//
// SQLite's default copies the log back into the database file inside the commit that crosses
// 1,000 log pages, on the writing thread and with the writer's mutex held: a bulk store (a body
// download, a first synchronisation) then spends a fifth of its time copying pages and waiting
// for the file to reach the disk. Here the writer's commit only wakes a thread that checkpoints on
// its own connection, which SQLite allows beside a writer (PASSIVE: it copies what no reader still
// needs and never waits). A writer that keeps committing would never let such a checkpoint catch
// up, and the log restarts from its beginning only once it has; so once the log holds
// kWriterCheckpointBytes the writer's commit waits for a checkpoint the thread is running (a
// second one could not start beside it) and then checkpoints itself, which bounds the log.
//
// Thread contract: the hook runs on the writer's thread; the checkpoints on the object's thread.
// The object must outlive the writer connection it is attached to.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "core/error.h"
#include "store/sqlite.h"

namespace tavrin::store {

// Bytes of log after which a commit wakes the checkpointing thread (SQLite's own threshold of
// 1,000 pages at its default page size). The thresholds are in bytes, not pages, so that the log,
// whose file keeps its largest size, takes as much disk whatever the store's page size.
inline constexpr int kBackgroundCheckpointBytes = 1000 * 4096;
// Bytes of log after which the committing writer checkpoints itself.
inline constexpr int kWriterCheckpointBytes = 8 * kBackgroundCheckpointBytes;

class WalCheckpointer {
 public:
  // Opens the checkpointing connection on the database at `path` (already in WAL mode) and starts
  // its thread.
  static Result<std::unique_ptr<WalCheckpointer>> start(const std::filesystem::path& path);
  ~WalCheckpointer();
  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;

  // Replaces the writer's automatic checkpoints with this object's. Fails (Db) when the writer's
  // page size cannot be read.
  Result<void> attach(Connection& writer);

  // Checkpoints done on the thread so far (for tests).
  int background_checkpoints() const;

 private:
  explicit WalCheckpointer(Connection conn);
  static int on_commit(void* self, sqlite3* db, const char* schema, int pages);
  void run();

  Connection conn_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable finished_;  // a checkpoint on the thread has ended
  bool wanted_ = false;
  bool checkpointing_ = false;
  bool stopping_ = false;
  int done_ = 0;
  int background_pages_ = 0;  // the thresholds in the writer's pages, set by attach
  int writer_pages_ = 0;
  std::thread thread_;  // last: started once the members it reads exist
};

}  // namespace tavrin::store
