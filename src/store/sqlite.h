// A thin layer over one SQLite connection: prepared statements with positional binding and
// typed column reads, a per-connection cache of prepared statements keyed by SQL text, batches
// and transactions. Every SQLite failure becomes AppError::Kind::Db whose message is SQLite's own
// description.
//
// Thread contract: a Connection and its statements are used by one thread at a time; the store's
// helpers (store/db.h) guarantee this by holding the connection's mutex around every closure.
// The library is built in multi-thread mode (no mutex of its own per connection).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "core/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tavrin::store {

using core::AppError;
using core::Result;

// A value bound as a BLOB (text is bound as TEXT).
struct Blob {
  std::string_view bytes;
};

class Connection;

// Column access on the current row of a stepped statement. Columns are taken by position. The
// strict readers fail with Db when the column is NULL or holds another type; the optional ones
// give nothing for NULL and fail on another type.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}

  bool is_null(int col) const;
  Result<std::int64_t> int64(int col) const;
  Result<std::optional<std::int64_t>> opt_int64(int col) const;
  // An INTEGER read as a boolean (non-zero is true).
  Result<bool> boolean(int col) const;
  Result<std::string> text(int col) const;
  Result<std::optional<std::string>> opt_text(int col) const;
  // TEXT or NULL read as text, NULL giving the empty text.
  Result<std::string> text_or_empty(int col) const;
  // BLOB (or TEXT) bytes.
  Result<std::string> blob(int col) const;

 private:
  sqlite3_stmt* stmt_;
};

// One prepared statement. Move-only. A statement taken from the connection's cache goes back to
// it (reset, bindings cleared) when destroyed; another is finalised. Must not outlive its
// Connection.
class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds parameter ?index (1-based). A failed bind is reported by the next step().
  Statement& bind(int index, std::nullopt_t);
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, std::uint32_t value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
  Statement& bind(int index, std::string_view value);
  Statement& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, Blob value);
  template <class T>
  Statement& bind(int index, const std::optional<T>& value) {
    if (!value) return bind(index, std::nullopt);
    return bind(index, *value);
  }

  // Binds the arguments to ?1, ?2, … in order.
  template <class... A>
  Statement& bind_all(const A&... args) {
    int index = 0;
    (bind(++index, args), ...);
    return *this;
  }

  // Runs to the next row: true with a row to read through row(), false when done.
  Result<bool> step();
  // Runs to completion (rows are dropped); gives the number of rows changed.
  Result<std::int64_t> run();
  Row row() const { return Row(stmt_); }

  // The first row mapped by `map` (a callable Row -> Result<T>), or nothing when there is none.
  template <class F>
  auto query_row(F&& map) -> Result<std::optional<typename std::invoke_result_t<F, const Row&>::value_type>> {
    using T = typename std::invoke_result_t<F, const Row&>::value_type;
    bool has = TV_TRY(step());
    if (!has) return std::optional<T>();
    return std::optional<T>(TV_TRY(map(row())));
  }
  // Every row mapped by `map`.
  template <class F>
  auto query_all(F&& map) -> Result<std::vector<typename std::invoke_result_t<F, const Row&>::value_type>> {
    using T = typename std::invoke_result_t<F, const Row&>::value_type;
    std::vector<T> out;
    while (TV_TRY(step())) out.push_back(TV_TRY(map(row())));
    return out;
  }

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, Connection* conn, std::vector<sqlite3_stmt*>* home)
      : stmt_(stmt), conn_(conn), home_(home) {}
  void release();

  sqlite3_stmt* stmt_ = nullptr;
  Connection* conn_ = nullptr;
  // The connection's cache entry for this statement's SQL, which takes it back instead of
  // finalising it; null for a statement prepared for one call.
  std::vector<sqlite3_stmt*>* home_ = nullptr;
  int bind_error_ = 0;
};

// One open SQLite connection. Move-only; closes the handle when destroyed (statements must be
// gone by then).
class Connection {
 public:
  // Opens (creating when missing) the file read-write, URI names allowed, without SQLite's own
  // per-connection mutex, and registers the SQL function tv_lower(text) (full Unicode
  // lower-casing). Failure: Db.
  static Result<Connection> open(const std::filesystem::path& path);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) = delete;
  Connection(const Connection&) = delete;
  ~Connection();

  // Prepares a statement for this call only. The text must hold one statement (a trailing
  // semicolon is fine); more than one: Db.
  Result<Statement> prepare(std::string_view sql);
  // A statement from the cache keyed by the SQL text, prepared on first use. Write a LIMIT
  // parameter as +?N: SQLite plans with the value bound to a bare LIMIT ?N, and so compiles the
  // statement again at every run, which can cost more than the run itself.
  Result<Statement> prepare_cached(std::string_view sql);

  // Runs one or more statements separated by semicolons; no parameters.
  Result<void> execute_batch(std::string_view sql);
  // Prepares (per call), binds ?1… and runs one statement; gives the number of rows changed.
  template <class... A>
  Result<std::int64_t> execute(std::string_view sql, const A&... args) {
    Statement stmt = TV_TRY(prepare(sql));
    stmt.bind_all(args...);
    return stmt.run();
  }
  // The same with a cached statement.
  template <class... A>
  Result<std::int64_t> execute_cached(std::string_view sql, const A&... args) {
    Statement stmt = TV_TRY(prepare_cached(sql));
    stmt.bind_all(args...);
    return stmt.run();
  }

  std::int64_t last_insert_rowid() const;
  // Whether a transaction is open on the connection.
  bool in_transaction() const;
  // Number of statements held in the cache (for tests of the cache).
  std::size_t cached_statement_count() const;

  // The raw handle, for library features the wrapper does not cover (the online backup API).
  sqlite3* handle() const { return db_; }

  // The Db error for the connection's last failure.
  AppError last_error() const;

 private:
  friend class Statement;
  friend class Transaction;
  explicit Connection(sqlite3* db) : db_(db) {}
  // Called after a failed statement: when the failure ended the open transaction, it is kept as
  // the reason the transaction's commit gives.
  void note_failure(bool was_in_transaction, const AppError& error);

  // Looked up by the SQL text without copying it; the hash is taken once per use.
  struct SqlHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view sql) const { return std::hash<std::string_view>{}(sql); }
  };

  sqlite3* db_ = nullptr;
  // Idle prepared statements by SQL text. Entries are never erased while the connection lives,
  // so a statement in use can point at its own.
  std::unordered_map<std::string, std::vector<sqlite3_stmt*>, SqlHash, std::equal_to<>> cache_;
  // SQLite rolls a whole transaction back by itself on some failures (a full disk, an I/O error);
  // the failure is kept here until the next transaction begins.
  std::optional<AppError> rollback_cause_;
  // The open outermost transaction is a read transaction (Transaction::read).
  bool reading_only_ = false;
};

// A transaction, or a savepoint when the connection is already inside one (so that an atomic
// operation can run inside a caller's larger one); rolled back on destruction unless committed.
// When SQLite has already rolled the transaction back itself after a failed statement, commit()
// fails with that statement's error, so that the caller learns the real cause (a full disk, say)
// even where the statement's own failure was passed over.
class Transaction {
 public:
  // A write transaction (BEGIN IMMEDIATE): it takes the file's write lock at once, waiting for it
  // through the busy handler as every write does, however much it reads before it writes. On the
  // writer only (the query-only reader refuses it: Db). Inside a read transaction: Db.
  static Result<Transaction> begin(Connection& conn);
  // A read transaction (BEGIN DEFERRED): one snapshot for several reads, without the write lock;
  // on either connection. Nothing may be written in it.
  static Result<Transaction> read(Connection& conn);
  // A write transaction on a connection that no other connection shares its file with (a store
  // being built on a connection of its own): nothing is waited for, so it begins DEFERRED, which
  // leaves alone a read-only database attached beside it (IMMEDIATE locks every attached one, and
  // a read-only one refuses the lock).
  static Result<Transaction> begin_alone(Connection& conn);
  Transaction(Transaction&& other) noexcept : conn_(other.conn_), nested_(other.nested_) {
    other.conn_ = nullptr;
  }
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  Result<void> commit();

 private:
  enum class Kind { Write, Read, WriteAlone };
  static Result<Transaction> open(Connection& conn, Kind kind);
  Transaction(Connection* conn, bool nested) : conn_(conn), nested_(nested) {}
  Connection* conn_;
  bool nested_;
};

// Escapes `\`, `%` and `_` with a backslash so that user text matches itself literally in
// "LIKE ?n ESCAPE '\'".
std::string escape_like(std::string_view text);

}  // namespace tavrin::store
