// The local draft commands: create, read, autosave, discard, and switch the sending account
// (which swaps the signature block at the end of the body). A draft row is created before the
// composer opens and addressed by its id from then on.
//
// Thread contract: command functions, run on the command pool; each database step is one closure
// on the writer connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "ipc/command.h"
#include "store/records.h"

namespace tavrin::compose {

// A new draft ("new" mode, empty fields, the account's signature block as body) of `account_id`,
// or of the oldest account when null. Error "mail" "no account configured" when there is no such
// account (an unknown id never falls back to another account).
core::Result<nlohmann::ordered_json> create_draft(ipc::CommandContext& ctx, std::optional<std::string> account_id);

// Error "mail" "draft not found".
core::Result<nlohmann::ordered_json> get_draft(ipc::CommandContext& ctx, std::int64_t draft_id);

// Writes to, cc, bcc, subject and body; the account, mode, reply-to and origin of the argument are
// ignored. An unknown id changes nothing and is no error.
core::Result<void> update_draft(ipc::CommandContext& ctx, store::Draft draft);

// Deletes the draft with its attachments (an unknown id is no error) and emits drafts:updated.
// A copy saved to the server's Drafts folder stays there.
core::Result<void> delete_draft(ipc::CommandContext& ctx, std::int64_t draft_id);

// Moves a draft that was never linked to a server copy to another account, replacing the old
// account's signature block in `body` (the composer's current text) by the new one, and answers
// the draft as written. Error "compose" "draft is already tied to a mailbox" for a linked or
// unknown draft; an unknown account: Db (foreign key).
core::Result<nlohmann::ordered_json> set_draft_account(ipc::CommandContext& ctx, std::int64_t draft_id,
                                                       std::string account_id, std::string body);

// The body with the old signature's block replaced by the new one's: unchanged when the two
// blocks are equal; the last occurrence of a non-empty old block replaced; otherwise the new block
// appended.
std::string swap_signature_block(std::string_view body, const std::optional<std::string>& old_signature,
                                 const std::optional<std::string>& new_signature);

}  // namespace tavrin::compose
