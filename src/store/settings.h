// The key/value settings table: one read and one upsert, run inside a caller's closure on the
// connection it was given (reads on either connection, writes on the writer).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "store/sqlite.h"

namespace tavrin::store {

// The stored value of `key`, or nothing when the key has no row. Failure: Db.
Result<std::optional<std::string>> read_setting(Connection& conn, std::string_view key);

// Stores `value` under `key`, replacing an earlier value (one row per key). Failure: Db.
Result<void> write_setting(Connection& conn, std::string_view key, std::string_view value);

}  // namespace tavrin::store
