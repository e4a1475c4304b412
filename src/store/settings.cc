/*
 * Each call is one statement on the settings table, run on the caller's connection through its
 * statement cache. A value that is not text is treated the same as a missing row.
 */
#include "store/settings.h"

#include <spdlog/spdlog.h>

#include "core/log.h"

namespace tavrin::store {

std::optional<std::string> setting_text(const Row& row, int col, std::string_view key) {
  // Row::text fails on a NULL too, so a NULL value is also logged and unset.
  auto value = row.text(col);
  if (value) return std::move(*value);
  core::logger("vund_lib::db")->warn("setting {} is not text and counts as unset (error: {})", key,
                                     value.error().display());
  return std::nullopt;
}

Result<std::optional<std::string>> read_setting(Connection& conn, std::string_view key) {
  auto stmt = TV_TRY(conn.prepare_cached("SELECT value FROM settings WHERE key = ?1"));
  stmt.bind_all(key);
  auto row = TV_TRY(stmt.query_row([&](const Row& r) -> Result<std::optional<std::string>> {
    return setting_text(r, 0, key);
  }));
  // An absent row empties the outer optional and a non-text value the inner one; callers see the
  // same nothing for both.
  if (!row) return std::optional<std::string>();
  return std::move(*row);
}

Result<void> write_setting(Connection& conn, std::string_view key, std::string_view value) {
  TV_TRY(conn.execute_cached(
      "INSERT INTO settings (key, value) VALUES (?1, ?2) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      key, value));
  return core::ok();
}

}  // namespace tavrin::store
