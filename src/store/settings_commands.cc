/*
 * Guards and answers the settings the front end works with. Writes pass the key check before they
 * reach the database, and the bulk read looks up only accepted keys, so other rows in the same
 * table stay out of the answer. The start-up reads turn every failure into a default.
 */
#include "store/settings_commands.h"

#include <algorithm>
#include <string>

#include "store/managed_updates.h"
#include "store/settings.h"

namespace tavrin::store {

bool is_front_end_setting(std::string_view key) {
  // The prefix alone also passes, since it starts with itself.
  if (key == kChatgptModelKey || key.starts_with(kStyleKeyPrefix)) return true;
  return std::ranges::find(kFrontEndSettingKeys, key) != std::end(kFrontEndSettingKeys);
}

Result<void> set_setting(Db& db, std::string_view key, std::string_view value) {
  if (!is_front_end_setting(key)) {
    return AppError::other("settings", "unknown setting: " + std::string(key));
  }
  return db.with_conn([&](Connection& conn) { return write_setting(conn, key, value); });
}

Result<nlohmann::json> get_settings(Db& db, const std::optional<std::filesystem::path>& exe_dir) {
  // Checked before the closure, so this lookup does not run while the connection is held.
  bool managed = managed_updates_marker_exists(exe_dir);
  auto answer = TV_TRY(db.with_read_conn("get_settings", [](Connection& conn) -> Result<nlohmann::json> {
    nlohmann::json out = nlohmann::json::object();
    for (std::string_view key : kFrontEndSettingKeys) {
      if (auto value = TV_TRY(read_setting(conn, key))) out[std::string(key)] = *value;
    }
    if (auto value = TV_TRY(read_setting(conn, kChatgptModelKey))) out[std::string(kChatgptModelKey)] = *value;
    // substr() on the key keeps LIKE wildcards out of the prefix test.
    auto stmt = TV_TRY(conn.prepare_cached(
        "SELECT key, value FROM settings WHERE substr(key, 1, length(?1)) = ?1 ORDER BY key"));
    stmt.bind_all(kStyleKeyPrefix);
    while (TV_TRY(stmt.step())) {
      auto row = stmt.row();
      auto key = TV_TRY(row.text(0));
      // A value that is not text drops only its own key, while a key that is not text fails the
      // whole command.
      if (auto value = setting_text(row, 1, key)) out[key] = std::move(*value);
    }
    return out;
  }));
  if (managed) answer["update_managed"] = "1";
  return answer;
}

Result<nlohmann::json> get_settings(Db& db) { return get_settings(db, executable_dir()); }

std::string startup_locale(Db& db) {
  auto value = db.with_conn_blocking([](Connection& conn) { return read_setting(conn, "locale"); });
  // The outer test covers a failed read, the inner one an unset key. A stored empty text is
  // returned as it is.
  if (value && *value) return **value;
  return "ar";
}

bool startup_autostart(Db& db) {
  auto value = db.with_conn_blocking([](Connection& conn) { return read_setting(conn, "autostart"); });
  return value && *value && **value == "1";
}

}  // namespace tavrin::store
