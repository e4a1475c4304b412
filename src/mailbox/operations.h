// Local-first message operations: mark read, star, archive, delete, report as junk and move
// apply to the store at once and queue one server operation per source folder for the account's
// engine; the move destinations; the manual sync; and the unsubscribe command.
//
// Thread contract: command functions, run on the command pool; they block on the store and never
// wait for an engine.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "ipc/command.h"
#include "store/pending_ops.h"
#include "store/records.h"
#include "store/sqlite.h"

namespace tavrin::mailbox {

// The operation of one message command: its kind, the payload of one source folder's row, and the
// change made to the store.
struct MessageOp {
  store::OpKind kind = store::OpKind::SetFlag;
  std::function<nlohmann::ordered_json(const store::FolderMessages&)> payload;
  std::function<core::Result<void>(store::Connection&, const std::vector<std::int64_t>&)> local_change;
};

// The payload of a message operation as it is queued: compact, keys in ascending byte order.
nlohmann::ordered_json sorted_payload(const nlohmann::ordered_json& payload);

// In one transaction on the writer: one pending row per source folder of the messages, then the
// local change (so the store never shows a change the server will not get, nor queues one the
// store does not show). Then asks each concerned engine to replay, emits mail:updated and
// refreshes the unread badge; a failed job does none of these. Ids without a stored message are
// skipped.
core::Result<void> queue_message_op(ipc::CommandContext& ctx, const std::vector<std::int64_t>& message_ids,
                                    const MessageOp& op);

core::Result<void> mark_read(ipc::CommandContext& ctx, std::vector<std::int64_t> message_ids, bool read);
core::Result<void> set_starred(ipc::CommandContext& ctx, std::vector<std::int64_t> message_ids, bool starred);
core::Result<void> archive_messages(ipc::CommandContext& ctx, std::vector<std::int64_t> message_ids);
core::Result<void> delete_messages(ipc::CommandContext& ctx, std::vector<std::int64_t> message_ids);
core::Result<void> report_spam(ipc::CommandContext& ctx, std::vector<std::int64_t> message_ids);
// Moves to `dest_folder_id`, or to a folder named `new_folder_name` (created when missing; it wins
// when both are given). Errors, code "mail": "no messages to move", "cannot move mail between
// accounts", "folder name is empty", "destination folder not found", "no destination folder".
core::Result<void> move_messages(ipc::CommandContext& ctx, std::vector<std::int64_t> message_ids,
                                 std::optional<std::int64_t> dest_folder_id,
                                 std::optional<std::string> new_folder_name);
// The folders offered as destinations: the account's folders less the source folders and the
// starred, drafts and all-mail folders; [] unless the messages belong to exactly one account.
core::Result<nlohmann::ordered_json> move_targets(ipc::CommandContext& ctx, std::vector<std::int64_t> message_ids);
// Asks the account's engine (every engine when null) for a replay and a full round. Never fails.
core::Result<void> sync_now(ipc::CommandContext& ctx, std::optional<std::string> account_id);

// Acts on the message's List-Unsubscribe: queues a one-click POST or an unsubscribe mail
// ("submitted"), or opens a web page in the browser ("opened"). Errors, code "unsubscribe":
// "this message has no unsubscribe option", "no usable unsubscribe target"; code "io" when the
// browser cannot be started.
core::Result<std::string> unsubscribe(ipc::CommandContext& ctx, std::int64_t message_id);

}  // namespace tavrin::mailbox
