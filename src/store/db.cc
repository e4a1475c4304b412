#include "store/db.h"

#include <cerrno>
#include <system_error>

#include <sqlite3.h>

#include "core/private_files.h"
#include "store/migrations.h"

namespace tavrin::store {

std::optional<std::string> slow_read_message(std::string_view label, std::chrono::milliseconds total,
                                             std::chrono::milliseconds wait) {
  if (total < kSlowReadThreshold) return std::nullopt;
  return fmt::format("slow db read: {} took {}ms ({}ms waiting for the connection)", label,
                     total.count(), wait.count());
}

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
  TV_TRY(run_migrations(writer));
  Connection reader = TV_TRY(Connection::open(path));
  TV_TRY(enable_foreign_keys(reader));
  TV_TRY(reader.execute_batch("PRAGMA query_only = ON"));
  std::shared_ptr<WalCheckpointer> checkpointer = TV_TRY(WalCheckpointer::start(path));
  TV_TRY(checkpointer->attach(writer));

  auto shared = std::make_shared<Shared>();
  shared->clock = options.clock != nullptr ? options.clock : &core::system_clock();
  shared->slow_log = options.slow_log ? std::move(options.slow_log) : [](std::string_view message) {
    core::append_log_line(kSlowLogFileName, message);
  };
  shared->on_damage = std::move(options.on_damage);
  return Db(std::move(checkpointer), std::make_shared<Guarded>(std::move(writer)),
            std::make_shared<Guarded>(std::move(reader)), std::move(shared));
}

Result<Db> open_database(const std::filesystem::path& path, DbOptions options) {
  return Db::open(path, std::move(options));
}

void Db::poisoned() { core::fatal("db mutex poisoned"); }

void Db::report_read(std::string_view label, std::chrono::steady_clock::duration total,
                     std::chrono::milliseconds wait) const {
  auto total_ms = std::chrono::duration_cast<std::chrono::milliseconds>(total);
  if (auto message = slow_read_message(label, total_ms, wait)) shared_->slow_log(*message);
}

void Db::report_failure(const core::AppError& error) const {
  if (!shared_->on_damage || storage_failure(error) != StorageFailure::Damaged) return;
  if (!shared_->damage_reported.exchange(true)) shared_->on_damage(error);
}

StorageFailure storage_failure(const core::AppError& error) {
  switch (error.kind()) {
    case core::AppError::Kind::Db:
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
