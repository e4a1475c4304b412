// The read side of the mailbox screens: the folder tree, the inbox unread counts, the
// conversation and message lists of a folder or of the all-accounts views, one opened
// conversation, and the folder look-ups. Each command reads the store once and writes nothing;
// all but `inbox_unread_counts` read on the reader connection under their own name as the label
// of the slow-read log.
//
// Thread contract: command functions, run on the command pool; they block on the store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "ipc/command.h"

namespace tavrin::mailbox {

// Most rows one page of a list may hold.
inline constexpr std::int64_t kMaxPageRows = 200;

// The page size actually read: below 1 gives 1, above 200 gives 200.
std::int64_t clamp_page_limit(std::int64_t limit);

// Folder records of the account by sort order, then display name; [] for an unknown account.
core::Result<nlohmann::ordered_json> list_folders(ipc::CommandContext& ctx, std::string account_id);
// {account id: summed unread count of its inbox folders} for every account with an inbox.
core::Result<nlohmann::ordered_json> inbox_unread_counts(ipc::CommandContext& ctx);
// The folder's account id. Error: "mail" "folder not found".
core::Result<std::string> folder_account_id(ipc::CommandContext& ctx, std::int64_t folder_id);
// {"role", "displayName"}. Error: "mail" "folder not found".
core::Result<nlohmann::ordered_json> folder_ref(ipc::CommandContext& ctx, std::int64_t folder_id);
// Conversation rows / message rows of the folder, `limit` clamped, newest first.
core::Result<nlohmann::ordered_json> list_threads(ipc::CommandContext& ctx, std::int64_t folder_id,
                                                  std::int64_t offset, std::int64_t limit);
core::Result<nlohmann::ordered_json> list_messages(ipc::CommandContext& ctx, std::int64_t folder_id,
                                                   std::int64_t offset, std::int64_t limit);
// The conversation oldest first. Error: "mail" "thread not found".
core::Result<nlohmann::ordered_json> get_thread(ipc::CommandContext& ctx, std::int64_t thread_id);
// The all-accounts folder entries (negative ids) and their conversation and message lists.
core::Result<nlohmann::ordered_json> list_unified_folders(ipc::CommandContext& ctx);
core::Result<nlohmann::ordered_json> list_unified_threads(ipc::CommandContext& ctx,
                                                          std::optional<std::string> role,
                                                          std::optional<std::string> label,
                                                          std::int64_t offset, std::int64_t limit);
core::Result<nlohmann::ordered_json> list_unified_messages(ipc::CommandContext& ctx,
                                                           std::optional<std::string> role,
                                                           std::optional<std::string> label,
                                                           std::int64_t offset, std::int64_t limit);

}  // namespace tavrin::mailbox
