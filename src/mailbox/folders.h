// The folder commands: rename and delete a user's own folder (local change at once, then a queued
// server operation) and count a folder's messages; and the naming rule shared with the move
// command's "new folder" path. Folders with a role are never touched.
//
// Thread contract: command functions, run on the command pool; they block on the store.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "ipc/command.h"
#include "store/sqlite.h"

namespace tavrin::mailbox {

// (IMAP name, display name) of a folder the user typed as `typed_name` on the account: every "/"
// replaced by the account's delimiter ("/" when unknown or empty), placed where the server keeps
// the user's folders (sync::user_folder_prefix: "Projects" becomes "INBOX.Projects" on a server
// that keeps them below "INBOX.", a name typed with that prefix stays as typed); the IMAP name in
// modified UTF-7, the display name decoded. Failure: Db (also for an unknown account).
core::Result<std::pair<std::string, std::string>> imap_folder_name(store::Connection& conn,
                                                                   std::string_view account_id,
                                                                   std::string_view typed_name);

// Inserts a pending operation for the account (writer connection) and asks its engine, when one
// runs, to replay the queue. Failure: the insert's error.
core::Result<void> queue_folder_op(state::AppState& state, std::string_view account_id, std::string_view kind,
                                   const nlohmann::ordered_json& payload);

// Renames a user folder (name trimmed; "/" becomes the account's delimiter), emits
// folders:updated and queues "rename_folder". An unknown folder, a folder with a role or an
// unchanged IMAP name: nothing happens. Error: "folder" "folder name is empty".
core::Result<void> rename_folder(ipc::CommandContext& ctx, std::int64_t folder_id, std::string new_name);
// Deletes an empty user folder without subfolders, emits folders:updated and queues
// "delete_folder". Errors: "folder" "folder is not empty", "folder" "folder has subfolders"
// (a stored folder of the account below it); nothing is deleted or queued then.
core::Result<void> delete_folder(ipc::CommandContext& ctx, std::int64_t folder_id);
// Messages stored in the folder; 0 for an unknown folder.
core::Result<std::int64_t> folder_message_count(ipc::CommandContext& ctx, std::int64_t folder_id);

}  // namespace tavrin::mailbox
