/*
 * Maps rows of the accounts table to Account values and back, and keeps a per-account marker in
 * the settings that says the display name has been decided. Both loads build their SELECT from
 * kAccountColumns and read it by position through account_from_row, so the column list, that
 * reader and the parameter order of the insert must change together. set_account_identity and
 * settle_display_name share the marker: once it is stored, settle_display_name returns without
 * touching the name.
 */
#include "store/accounts.h"

#include <limits>

#include <fmt/format.h>

#include "core/unicode.h"
#include "store/settings.h"

namespace tavrin::store {

namespace {

// The stored integer has 64 bits, so the range is checked before narrowing: 65535 passes, while
// 70000 becomes a Db error instead of wrapping to 4464.
Result<std::uint16_t> port(const Row& row, int col) {
  std::int64_t value = TV_TRY(row.int64(col));
  if (value < 0 || value > std::numeric_limits<std::uint16_t>::max()) {
    return AppError::db(fmt::format("Integer {} out of range at index {}", value, col));
  }
  return static_cast<std::uint16_t>(value);
}

// Absent and blank input both end as nullopt: "  Ann  " gives "Ann", "   " gives nullopt.
std::optional<std::string> trimmed_or_null(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  auto trimmed = core::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string settled_key(std::string_view id) { return "identity_settled_" + std::string(id); }

}  // namespace

Result<Account> account_from_row(const Row& row) {
  Account a;
  a.id = TV_TRY(row.text(0));
  a.email = TV_TRY(row.text(1));
  a.imap_user = TV_TRY(row.opt_text(2));
  a.display_name = TV_TRY(row.opt_text(3));
  a.provider = TV_TRY(row.text(4));
  a.imap_host = TV_TRY(row.text(5));
  a.imap_port = TV_TRY(port(row, 6));
  a.smtp_host = TV_TRY(row.text(7));
  a.smtp_port = TV_TRY(port(row, 8));
  a.smtp_security = TV_TRY(row.text(9));
  a.auth_kind = TV_TRY(row.text(10));
  a.signature = TV_TRY(row.opt_text(11));
  return a;
}

Result<void> insert_account(Connection& conn, const Account& a) {
  TV_TRY(conn.execute(fmt::format("INSERT INTO accounts ({}, created_at) "
                                  "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, unixepoch())",
                                  kAccountColumns),
                      a.id, a.email, a.imap_user, a.display_name, a.provider, a.imap_host,
                      static_cast<std::int64_t>(a.imap_port), a.smtp_host,
                      static_cast<std::int64_t>(a.smtp_port), a.smtp_security, a.auth_kind, a.signature));
  return core::ok();
}

Result<std::optional<Account>> load_account(Connection& conn, std::string_view id) {
  auto stmt = TV_TRY(conn.prepare(fmt::format("SELECT {} FROM accounts WHERE id = ?1", kAccountColumns)));
  stmt.bind_all(id);
  return stmt.query_row(account_from_row);
}

Result<std::vector<Account>> load_accounts(Connection& conn) {
  auto stmt = TV_TRY(
      conn.prepare_cached(fmt::format("SELECT {} FROM accounts ORDER BY created_at", kAccountColumns)));
  return stmt.query_all(account_from_row);
}

Result<void> set_account_identity(Connection& conn, std::string_view id,
                                  const std::optional<std::string>& display_name,
                                  const std::optional<std::string>& signature) {
  auto name = trimmed_or_null(display_name);
  auto sig = trimmed_or_null(signature);
  // Read before the UPDATE, which overwrites the old name that had_name depends on.
  auto existing = TV_TRY(load_account(conn, id));
  bool had_name = existing && existing->display_name.has_value();
  TV_TRY(conn.execute("UPDATE accounts SET display_name = ?2, signature = ?3 WHERE id = ?1", id, name, sig));
  // Clearing a name settles the identity too; otherwise settle_display_name would find the NULL
  // and fill it again. Only NULL staying NULL leaves the marker alone.
  if (name || had_name) TV_TRY(mark_identity_settled(conn, id));
  return core::ok();
}

Result<bool> identity_settled(Connection& conn, std::string_view id) {
  auto value = TV_TRY(read_setting(conn, settled_key(id)));
  return value.has_value();
}

Result<void> mark_identity_settled(Connection& conn, std::string_view id) {
  return write_setting(conn, settled_key(id), "1");
}

Result<bool> settle_display_name(Connection& conn, std::string_view id, std::string_view name) {
  if (TV_TRY(identity_settled(conn, id))) return false;
  // The IS NULL condition makes the check and the write one statement; changed is 0 when the
  // account already has a name.
  std::int64_t changed = TV_TRY(conn.execute(
      "UPDATE accounts SET display_name = ?2 WHERE id = ?1 AND display_name IS NULL", id, name));
  TV_TRY(mark_identity_settled(conn, id));
  return changed > 0;
}

Result<void> delete_account_rows(Connection& conn, std::string_view id) {
  auto tx = TV_TRY(Transaction::begin(conn));
  // The full-text rows are found through messages, so they go first: once the account's deletion
  // has removed its messages, the subquery would find no ids.
  TV_TRY(conn.execute(
      "DELETE FROM messages_fts WHERE rowid IN (SELECT id FROM messages WHERE account_id = ?1)", id));
  TV_TRY(conn.execute("DELETE FROM accounts WHERE id = ?1", id));
  // An early return above leaves the transaction uncommitted, which undoes the full-text delete as
  // well.
  return tx.commit();
}

}  // namespace tavrin::store
