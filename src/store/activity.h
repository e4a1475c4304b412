// The activity log (tavrin_activity): one row per thing the program did for the user (a send
// queued, a message sent, a draft saved to the server, a reply prepared). Runs inside a caller's
// closure or transaction on the writer.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "store/sqlite.h"

namespace tavrin::store {

// Appends one entry stamped with the current Unix time. An unknown account: Db (foreign key).
Result<void> record_activity(Connection& conn, std::string_view account_id, std::string_view kind,
                             std::optional<std::int64_t> message_id);

}  // namespace tavrin::store
