#include "store/settings.h"

namespace tavrin::store {

Result<std::optional<std::string>> read_setting(Connection& conn, std::string_view key) {
  auto stmt = TV_TRY(conn.prepare_cached("SELECT value FROM settings WHERE key = ?1"));
  stmt.bind_all(key);
  return stmt.query_row([](const Row& row) { return row.text(0); });
}

Result<void> write_setting(Connection& conn, std::string_view key, std::string_view value) {
  TV_TRY(conn.execute_cached(
      "INSERT INTO settings (key, value) VALUES (?1, ?2) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      key, value));
  return core::ok();
}

}  // namespace tavrin::store
