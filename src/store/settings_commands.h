// The two IPC commands over settings: get_settings and set_setting. Plain functions the command
// table registers; each blocks the calling (command pool) thread for one database closure.
// Thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "store/db.h"

namespace tavrin::store {

// The keys the front end may write, in the order get_settings reads them. Besides these,
// "tavrin_chatgpt_model" and every key beginning with "tavrin_style:" are accepted.
inline constexpr std::string_view kFrontEndSettingKeys[] = {
    "active_account",   "locale",         "theme",           "images_policy",
    "notifications",    "group_threads",  "last_from_account", "sidebar_collapsed",
    "autostart",        "ai_model",       "ai_provider",     "openrouter_model",
    "custom_base_url",  "custom_model",   "ai_user_name",    "ai_style",
    "ai_style_profile", "ai_instructions", "tavrin_update_automatic",
};
inline constexpr std::string_view kChatgptModelKey = "tavrin_chatgpt_model";
inline constexpr std::string_view kStyleKeyPrefix = "tavrin_style:";

// Whether set_setting accepts the key (exact, case-sensitive).
bool is_front_end_setting(std::string_view key);

// set_setting {key, value}: stores the value on the writer. Answers null.
// Errors: Other "settings" "unknown setting: <key>" for a key outside the accepted ones (nothing is
// written); Db.
Result<void> set_setting(Db& db, std::string_view key, std::string_view value);

// get_settings {}: an object of every accepted key that has a stored value (read on the reader,
// label "get_settings"), plus "update_managed": "1" when the managed-updates marker exists in
// `exe_dir` (the running executable's folder by default). Errors: Db.
Result<nlohmann::json> get_settings(Db& db, const std::optional<std::filesystem::path>& exe_dir);
Result<nlohmann::json> get_settings(Db& db);

// The start-up reads of the set-up step (writer, calling thread): the `locale` setting, "ar" when
// absent or unreadable; and whether `autostart` holds exactly "1" (false when absent or unreadable).
std::string startup_locale(Db& db);
bool startup_autostart(Db& db);

}  // namespace tavrin::store
