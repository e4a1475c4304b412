/*
 * Wraps the SQLite C API so that failures come back as Db errors and handles are given back by
 * destructors. A Connection prepares statements or lends them from its cache; a Statement binds,
 * steps and hands out a Row that reads the current columns. Binding errors wait in the statement
 * until it is stepped. Failures that make SQLite end a transaction are noted on the Connection,
 * where Transaction::commit finds them, so statements and transactions share that state.
 */
#include "store/sqlite.h"

#include <utility>

#include <fmt/format.h>
#include <sqlite3.h>

#include "core/unicode.h"

namespace tavrin::store {

namespace {

// Call this before anything else uses the handle, since the next call may replace the message and
// code. Without a handle only the result code is left to describe the failure.
AppError error_of(sqlite3* db, int rc) {
  const char* text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  int code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  return AppError::db(text != nullptr ? text : sqlite3_errstr(rc), code);
}

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

AppError column_type_error(int col, int type) {
  return AppError::db(fmt::format("Invalid column type {} at index: {}", type_name(type), col),
                      SQLITE_MISMATCH);
}

std::string column_bytes(sqlite3_stmt* stmt, int col, bool as_text) {
  // The pointer is fetched before the size because fetching text may convert the value and change
  // its byte count. Copying by size keeps embedded NUL bytes.
  const void* data = as_text ? static_cast<const void*>(sqlite3_column_text(stmt, col))
                             : sqlite3_column_blob(stmt, col);
  int size = sqlite3_column_bytes(stmt, col);
  if (data == nullptr || size <= 0) return {};
  return std::string(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

// tv_lower(text): full Unicode lower-casing, the folding the program uses wherever names are
// compared without regard to case (SQLite's own lower() only folds ASCII).
void tv_lower(sqlite3_context* ctx, int, sqlite3_value** argv) {
  // NULL stays NULL, as with SQLite's own lower(), instead of becoming an empty text.
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  int size = sqlite3_value_bytes(argv[0]);
  std::string lower = core::to_lower(std::string_view(text != nullptr ? text : "", static_cast<std::size_t>(size)));
  // SQLITE_TRANSIENT makes SQLite copy the bytes before the local string is destroyed.
  sqlite3_result_text64(ctx, lower.data(), lower.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

}  // namespace

// ---- Row --------------------------------------------------------------------------------------

bool Row::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

Result<std::int64_t> Row::int64(int col) const {
  // The type is checked first because SQLite would otherwise convert silently: the text 12abc
  // would read as the integer 12.
  int type = sqlite3_column_type(stmt_, col);
  if (type != SQLITE_INTEGER) return column_type_error(col, type);
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, col));
}

Result<std::optional<std::int64_t>> Row::opt_int64(int col) const {
  int type = sqlite3_column_type(stmt_, col);
  if (type == SQLITE_NULL) return std::optional<std::int64_t>();
  if (type != SQLITE_INTEGER) return column_type_error(col, type);
  return std::optional<std::int64_t>(sqlite3_column_int64(stmt_, col));
}

Result<bool> Row::boolean(int col) const {
  std::int64_t value = TV_TRY(int64(col));
  return value != 0;
}

Result<std::string> Row::text(int col) const {
  int type = sqlite3_column_type(stmt_, col);
  if (type != SQLITE_TEXT) return column_type_error(col, type);
  return column_bytes(stmt_, col, true);
}

Result<std::optional<std::string>> Row::opt_text(int col) const {
  int type = sqlite3_column_type(stmt_, col);
  if (type == SQLITE_NULL) return std::optional<std::string>();
  if (type != SQLITE_TEXT) return column_type_error(col, type);
  return std::optional<std::string>(column_bytes(stmt_, col, true));
}

Result<std::string> Row::text_or_empty(int col) const {
  auto value = TV_TRY(opt_text(col));
  return value ? std::move(*value) : std::string();
}

Result<std::string> Row::blob(int col) const {
  int type = sqlite3_column_type(stmt_, col);
  // TEXT is let through because its bytes can be read as a blob unchanged.
  if (type != SQLITE_BLOB && type != SQLITE_TEXT) return column_type_error(col, type);
  return column_bytes(stmt_, col, false);
}

// ---- Statement --------------------------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      conn_(std::exchange(other.conn_, nullptr)),
      home_(std::exchange(other.home_, nullptr)),
      bind_error_(std::exchange(other.bind_error_, 0)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The statement held so far goes back to its cache or is finalised before its pointers are
    // overwritten; otherwise it would leak.
    release();
    stmt_ = std::exchange(other.stmt_, nullptr);
    conn_ = std::exchange(other.conn_, nullptr);
    home_ = std::exchange(other.home_, nullptr);
    bind_error_ = std::exchange(other.bind_error_, 0);
  }
  return *this;
}

Statement::~Statement() { release(); }

// The reset ends the statement's run, so that an idle cached statement does not keep a read open.
// A reset leaves bindings in place, so they are cleared separately, or the next user of the same
// SQL could inherit old values. Clearing the pointers makes a second call do nothing.
void Statement::release() {
  if (stmt_ == nullptr) return;
  if (home_ != nullptr) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    home_->push_back(stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  conn_ = nullptr;
  home_ = nullptr;
}

Statement& Statement::bind(int index, std::nullopt_t) {
  int rc = sqlite3_bind_null(stmt_, index);
  // Only the first failure is kept, so step() reports the cause and not a later consequence.
  if (rc != SQLITE_OK && bind_error_ == 0) bind_error_ = rc;
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK && bind_error_ == 0) bind_error_ = rc;
  return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
  // A non-null pointer for empty text keeps it an empty TEXT rather than NULL.
  const char* data = value.empty() ? "" : value.data();
  // SQLite copies the bytes, so the caller's text may go away before the statement runs.
  int rc = sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK && bind_error_ == 0) bind_error_ = rc;
  return *this;
}

Statement& Statement::bind(int index, Blob value) {
  const char* data = value.bytes.empty() ? "" : value.bytes.data();
  int rc = sqlite3_bind_blob64(stmt_, index, data, value.bytes.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK && bind_error_ == 0) bind_error_ = rc;
  return *this;
}

// A bind failure is not cleared, so every later step of this statement fails with it as well.
Result<bool> Statement::step() {
  sqlite3* db = sqlite3_db_handle(stmt_);
  if (bind_error_ != 0) return AppError::db(sqlite3_errstr(bind_error_), bind_error_);
  // Read before stepping, because a failing step may itself end the transaction, and note_failure
  // needs the state from before.
  const bool in_transaction = sqlite3_get_autocommit(db) == 0;
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The error is captured before the reset, which is another call on the same handle.
  AppError error = error_of(db, rc);
  sqlite3_reset(stmt_);
  conn_->note_failure(in_transaction, error);
  return error;
}

Result<std::int64_t> Statement::run() {
  while (TV_TRY(step())) {
  }
  // SQLite counts the rows of the latest INSERT, UPDATE or DELETE on the connection, so the number
  // says nothing about a SELECT.
  return static_cast<std::int64_t>(sqlite3_changes64(sqlite3_db_handle(stmt_)));
}

// ---- Connection -------------------------------------------------------------------------------

Result<Connection> Connection::open(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and must be closed.
    // Closing a null one does nothing.
    AppError error = error_of(db, rc);
    sqlite3_close(db);
    return error;
  }
  // From here on step() gets the detailed codes, such as 2067 for a broken UNIQUE constraint
  // instead of the general 19.
  sqlite3_extended_result_codes(db, 1);
  rc = sqlite3_create_function_v2(db, "tv_lower", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                  nullptr, tv_lower, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    AppError error = error_of(db, rc);
    sqlite3_close(db);
    return error;
  }
  return Connection(db);
}

// No statement may be in use during a move, since each one keeps the address of its Connection.
Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Connection::~Connection() {
  // Cached statements are finalised first, because sqlite3_close refuses to close a handle that
  // still has statements.
  for (auto& [key, stmts] : cache_) {
    for (sqlite3_stmt* stmt : stmts) sqlite3_finalize(stmt);
  }
  if (db_ != nullptr) sqlite3_close(db_);
}

namespace {

// A statement text must hold exactly one statement: SQLite would silently ignore the rest.
Result<sqlite3_stmt*> prepare_one(sqlite3* db, std::string_view sql, unsigned flags) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  // The length is passed along, so the view need not end in a NUL.
  int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), flags, &stmt, &tail);
  if (rc != SQLITE_OK) return error_of(db, rc);
  // Blank text or a lone comment prepares without error but yields no statement.
  if (stmt == nullptr) return AppError::db("empty statement", SQLITE_MISUSE);
  // The tail starts after the first statement. For "SELECT 1; " only a space is left, which
  // passes; for "SELECT 1; SELECT 2" the rest holds letters and is refused. A comment after the
  // semicolon is refused too.
  std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
  if (rest.find_first_not_of(" \t\r\n;") != std::string_view::npos) {
    sqlite3_finalize(stmt);
    return AppError::db("Multiple statements provided", SQLITE_MISUSE);
  }
  return stmt;
}

}  // namespace

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = TV_TRY(prepare_one(db_, sql, 0));
  return Statement(stmt, this, nullptr);
}

// The cache lists idle statements only. Asking for the same SQL while one is in use prepares a
// second, and both return to the same entry afterwards. The entry's address stays valid when the
// map grows, which is what lets a statement point at it.
Result<Statement> Connection::prepare_cached(std::string_view sql) {
  auto found = cache_.find(sql);
  if (found != cache_.end() && !found->second.empty()) {
    sqlite3_stmt* stmt = found->second.back();
    found->second.pop_back();
    return Statement(stmt, this, &found->second);
  }
  sqlite3_stmt* stmt = TV_TRY(prepare_one(db_, sql, SQLITE_PREPARE_PERSISTENT));
  // The entry is made only after a successful prepare, so faulty SQL leaves nothing in the cache.
  if (found == cache_.end()) found = cache_.emplace(std::string(sql), std::vector<sqlite3_stmt*>()).first;
  return Statement(stmt, this, &found->second);
}

void Connection::note_failure(bool was_in_transaction, const AppError& error) {
  // Only a failure that took the connection from inside a transaction to outside it counts, and
  // the first one is kept.
  if (was_in_transaction && !in_transaction() && !rollback_cause_) rollback_cause_ = error;
}

std::size_t Connection::cached_statement_count() const {
  std::size_t count = 0;
  for (const auto& [key, stmts] : cache_) count += stmts.size();
  return count;
}

Result<void> Connection::execute_batch(std::string_view sql) {
  // sqlite3_exec needs text ending in a NUL, which a view does not promise.
  std::string text(sql);
  char* message = nullptr;
  const bool was_in_transaction = in_transaction();
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string description = message != nullptr ? message : sqlite3_errstr(rc);
    // SQLite allocated the message, so it is freed here, after the copy into description.
    sqlite3_free(message);
    AppError error = AppError::db(description, sqlite3_extended_errcode(db_));
    note_failure(was_in_transaction, error);
    return error;
  }
  return core::ok();
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

AppError Connection::last_error() const { return error_of(db_, sqlite3_errcode(db_)); }

// ---- Transaction ------------------------------------------------------------------------------

Result<Transaction> Transaction::begin(Connection& conn) { return open(conn, Kind::Write); }

Result<Transaction> Transaction::read(Connection& conn) { return open(conn, Kind::Read); }

Result<Transaction> Transaction::begin_alone(Connection& conn) { return open(conn, Kind::WriteAlone); }

Result<Transaction> Transaction::open(Connection& conn, Kind kind) {
  const bool writes = kind != Kind::Read;
  if (conn.in_transaction()) {
    // The read transaction around it would take the write lock only at the first write, where
    // SQLite refuses at once instead of waiting for another connection to release it.
    if (writes && conn.reading_only_)
      return AppError::db("a write transaction cannot open inside a read transaction", SQLITE_MISUSE);
    // Every depth can use the same savepoint name, since RELEASE and ROLLBACK TO act on the
    // innermost one of that name.
    TV_TRY(conn.execute_batch("SAVEPOINT tv_nested"));
    return Transaction(&conn, true);
  }
  // Drops the cause left by an earlier transaction, so that this one's commit cannot report it.
  conn.rollback_cause_.reset();
  // IMMEDIATE takes the write lock at once, and waits for it through the busy handler like any
  // write. A transaction begun DEFERRED that has read takes it at its first write, and SQLite then
  // answers "database is locked" at once when another connection holds it for a moment (a
  // checkpoint, a reader rebuilding its view of the log): it cannot wait there, since its snapshot
  // might no longer be the newest once the lock is free.
  TV_TRY(conn.execute_batch(kind == Kind::Write ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED"));
  // Set only once BEGIN has succeeded. WriteAlone also begins DEFERRED but counts as writing, so
  // write transactions may nest in it.
  conn.reading_only_ = !writes;
  return Transaction(&conn, false);
}

// A committed or moved-from transaction has a null conn_ and does nothing here. ROLLBACK TO undoes
// the changes but leaves the savepoint open, hence the RELEASE after it.
Transaction::~Transaction() {
  if (conn_ == nullptr) return;
  // A failed rollback leaves nothing better to do; the next statement reports the state.
  if (nested_) {
    (void)conn_->execute_batch("ROLLBACK TO tv_nested; RELEASE tv_nested");
    return;
  }
  conn_->reading_only_ = false;
  // SQLite may already have ended the transaction after a failure, and then there is nothing to
  // roll back.
  if (conn_->in_transaction()) (void)conn_->execute_batch("ROLLBACK");
}

Result<void> Transaction::commit() {
  // Taking the pointer turns the destructor off, so each failure path below must clean up itself.
  // Call commit at most once.
  Connection* conn = std::exchange(conn_, nullptr);
  if (!nested_) conn->reading_only_ = false;
  // A nested commit can land here as well. The cause is copied, not cleared, so the outer
  // transaction's commit then reports the same error.
  if (!conn->in_transaction()) {
    // Rolled back by SQLite after a failed statement: nothing of it was kept.
    return conn->rollback_cause_.value_or(AppError::db("the transaction was rolled back", SQLITE_ABORT));
  }
  if (nested_) {
    auto done = conn->execute_batch("RELEASE tv_nested");
    if (!done) (void)conn->execute_batch("ROLLBACK TO tv_nested; RELEASE tv_nested");
    return done;
  }
  auto done = conn->execute_batch("COMMIT");
  // A COMMIT that fails, for instance on a busy file, can leave the transaction open. Rolling back
  // frees the connection for the next BEGIN.
  if (!done && conn->in_transaction()) (void)conn->execute_batch("ROLLBACK");
  return done;
}

// The backslash is escaped as well, or one in the user's text would act on the character after it.
// For example, 50%_a becomes 50\%\_a.
std::string escape_like(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace tavrin::store
