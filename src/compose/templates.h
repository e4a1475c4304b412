// Reply, reply-all and forward templates: a new local draft made from a stored message, with its
// recipients, subject and a quoted copy of its plain text filled in.
//
// Thread contract: get_reply_template runs on the command pool and may block up to the engine's
// body request time-out (120 s); the other functions are pure or run inside a caller's closure
// on the writer connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "ipc/command.h"
#include "state/app_state.h"
#include "store/records.h"
#include "store/sqlite.h"

namespace tavrin::compose {

// Command get_reply_template {messageId, mode}: when the message's body was never downloaded,
// first asks its account's running engine for it (every failure of that fetch is ignored), then
// inserts the template draft and answers it as a Draft. `mode` is stored as received; "reply",
// "reply_all" and "forward" shape the recipients and subject, any other text is treated like a
// reply without recipients. Errors: "mail" "message not found"; Db (also for a message whose
// account row is gone). No event.
core::Result<nlohmann::ordered_json> get_reply_template(ipc::CommandContext& ctx,
                                                        std::int64_t message_id, std::string mode);

// Inserts the template draft of the message (see get_reply_template); nothing when no message has
// that id. Runs inside the caller's closure on the writer. Errors: Db.
core::Result<std::optional<store::Draft>> build_reply_draft(store::Connection& conn,
                                                            std::int64_t message_id,
                                                            std::string_view mode);

// "YYYY-MM-DD HH:MM" of a Unix time in UTC (proleptic Gregorian calendar).
std::string format_quote_date(std::int64_t unix_seconds);

// When the message's body was never downloaded and its account has a running engine, asks that
// engine for the body and waits for it (at most the engine's request time-out), ignoring the
// outcome. The engine map's lock is held only to copy the handle. Errors: Db from the reads.
core::Result<void> fetch_body_if_missing(state::AppState& state, std::int64_t message_id);

}  // namespace tavrin::compose
