// The insight commands of the message lists and the reading pane: the insights of many rows at
// once (messages, or whole conversations by their newest message in the folder shown), which
// messages count as replied, and the category the user sets by hand.
//
// Thread contract: the commands run on the command pool; each read command does its work in one
// read on the reader connection, the category in one transaction on the writer.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "ipc/command.h"
#include "store/sqlite.h"

namespace tavrin::triage {

// Only this many ids of one request are considered.
inline constexpr std::size_t kMaxInsightIds = 3000;

// The newest message of the thread, preferring messages in `folder_id`; ties go to the higher id.
core::Result<std::optional<std::int64_t>> latest_message_in_thread(
    store::Connection& conn, std::int64_t thread_id, std::optional<std::int64_t> folder_id);

// {"<id>": Insight, …} for the requested ids that have an insight: an id of 0 or more is a message,
// a negative id -T the conversation T, shown by its newest message in `folder_id`.
core::Result<nlohmann::ordered_json> tavrin_insights(ipc::CommandContext& ctx,
                                                     std::vector<std::int64_t> ids,
                                                     std::optional<std::int64_t> folder_id);

// The requested message ids that count as replied, in request order.
core::Result<std::vector<std::int64_t>> tavrin_replied(ipc::CommandContext& ctx,
                                                       std::vector<std::int64_t> ids);

// In one transaction: sets the message's category by hand (an existing analysis keeps its texts
// and deadline; later analyses keep the category) and records the `categorized` activity. An
// unknown message: Db "Query returned no rows".
core::Result<void> set_manual_category(store::Connection& conn, std::int64_t message_id,
                                       std::string_view category);

// set_manual_category, then tavrin:changed. Code "tavrin" "Choose a valid category" for anything
// but the five categories, written exactly.
core::Result<void> tavrin_category(ipc::CommandContext& ctx, std::int64_t message_id,
                                   std::string category);

}  // namespace tavrin::triage
