#include "store/wal_checkpointer.h"

#include <algorithm>
#include <cstdint>

#include <sqlite3.h>

#include <spdlog/spdlog.h>

#include "core/log.h"

namespace tavrin::store {

Result<std::unique_ptr<WalCheckpointer>> WalCheckpointer::start(const std::filesystem::path& path) {
  Connection conn = TV_TRY(Connection::open(path));
  // As the writer: the log reaches the disk before it is copied, the file after; a lock another
  // connection holds for a moment is waited for.
  TV_TRY(conn.execute_batch("PRAGMA synchronous = NORMAL"));
  TV_TRY(conn.execute_batch("PRAGMA busy_timeout = 5000"));
  return std::unique_ptr<WalCheckpointer>(new WalCheckpointer(std::move(conn)));
}

WalCheckpointer::WalCheckpointer(Connection conn) : conn_(std::move(conn)), thread_([this] { run(); }) {}

WalCheckpointer::~WalCheckpointer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

Result<void> WalCheckpointer::attach(Connection& writer) {
  auto stmt = TV_TRY(writer.prepare("PRAGMA page_size"));
  const std::int64_t page_size = TV_TRY(stmt.query_row([](const Row& r) { return r.int64(0); })).value_or(4096);
  background_pages_ = static_cast<int>(std::max<std::int64_t>(1, kBackgroundCheckpointBytes / page_size));
  writer_pages_ = static_cast<int>(std::max<std::int64_t>(1, kWriterCheckpointBytes / page_size));
  sqlite3_wal_hook(writer.handle(), &WalCheckpointer::on_commit, this);
  return core::ok();
}

int WalCheckpointer::background_checkpoints() const {
  std::lock_guard lock(mutex_);
  return done_;
}

int WalCheckpointer::on_commit(void* self, sqlite3* db, const char* schema, int pages) {
  auto* me = static_cast<WalCheckpointer*>(self);
  if (pages >= me->writer_pages_) {
    // Whatever the thread has not copied yet is copied now; the next write then starts the log
    // over. Only one checkpoint runs at a time, so a writer that finds the thread's still running
    // would fail at once and keep growing the log for as long as that one takes; it waits for it
    // instead. A failure leaves the log as it is, as SQLite's own automatic checkpoint does.
    {
      std::unique_lock lock(me->mutex_);
      me->wanted_ = false;
      me->finished_.wait(lock, [me] { return !me->checkpointing_; });
    }
    sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  } else if (pages >= me->background_pages_) {
    {
      std::lock_guard lock(me->mutex_);
      me->wanted_ = true;
    }
    me->wake_.notify_one();
  }
  return SQLITE_OK;
}

void WalCheckpointer::run() {
  int last_failure = SQLITE_OK;
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return wanted_ || stopping_; });
    if (stopping_) return;
    wanted_ = false;
    checkpointing_ = true;
    lock.unlock();
    int rc = sqlite3_wal_checkpoint_v2(conn_.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    // Busy only means the writer checkpointed at that moment. Any other failure is logged once
    // until it changes: the next commit asks again, and the writer's own checkpoint still bounds
    // the log.
    if (rc != SQLITE_OK && rc != SQLITE_BUSY && rc != last_failure)
      core::logger("vund_lib::db")->warn("background checkpoint failed: {}", sqlite3_errmsg(conn_.handle()));
    last_failure = rc == SQLITE_BUSY ? last_failure : rc;
    lock.lock();
    checkpointing_ = false;
    ++done_;
    finished_.notify_all();
  }
}

}  // namespace tavrin::store
