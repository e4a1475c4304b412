// The key/value settings table: one read and one upsert, run inside a caller's closure on the
// connection it was given (reads on either connection, writes on the writer).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "store/sqlite.h"

namespace tavrin::store {

// The text in column `col` of a settings row read for `key`. A value of another type (a BLOB or a
// number written by another tool or a damaged restore) counts as unset and is logged, so that one
// bad row cannot stop the program from starting.
std::optional<std::string> setting_text(const Row& row, int col, std::string_view key);

// The stored value of `key`, or nothing when the key has no row or its value is not text.
// Failure: Db.
Result<std::optional<std::string>> read_setting(Connection& conn, std::string_view key);

// Stores `value` under `key`, replacing an earlier value (one row per key). Failure: Db.
Result<void> write_setting(Connection& conn, std::string_view key, std::string_view value);

}  // namespace tavrin::store
