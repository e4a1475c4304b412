// Drafts kept in the server's Drafts folder: saving a local draft there (through a queued
// "save_draft" operation that the account's engine carries out) and opening a message of the
// Drafts folder for editing as a local draft.
//
// A local draft is linked to its server copy by two columns: imap_message_id, the Message-ID every
// upload of it uses (claimed once, never changed), and origin_message_id, the stored message it
// was opened from or matched to. A draft with either link cannot change account.
//
// Thread contract: the commands run on the command pool; edit_draft may block up to the engine's
// body request time-out (120 s). The other functions are pure or run inside a caller's closure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "ipc/command.h"
#include "store/records.h"
#include "store/sqlite.h"

namespace tavrin::compose {

// Command save_server_draft {draft}: writes the record's editable fields into its row, claims a
// server Message-ID for it (the first claim wins), mirrors subject and text into the stored server
// copy it was opened from, queues "save_draft" {"draftId"} for the draft's account, asks that
// account's running engine to replay, and emits drafts:updated {}. The account and the server
// copy are taken from the stored row, not from the record. Errors: Db (an unknown draft fails at
// the claim, after the field write; nothing is queued and no event is emitted).
core::Result<void> save_server_draft(ipc::CommandContext& ctx, store::Draft draft);

// Command edit_draft {messageId}: the local draft of a stored message, normally one of a Drafts
// folder: the draft linked to it, else the draft whose claimed Message-ID equals the message's
// (linked to it now), else a new draft imported from the message (recipients, subject, text,
// Message-ID, the answered message when it is stored in the same account, and the downloaded
// non-inline attachments; unreadable files are skipped). A body never downloaded is first asked
// of the account's running engine (failures ignored). Errors: "mail" "message not found"; Db.
core::Result<nlohmann::ordered_json> edit_draft(ipc::CommandContext& ctx, std::int64_t message_id);

// A stored JSON address list as a compose field: each entry as format_mailbox writes it (so that
// a name with a comma stays one recipient), joined by ", "; unreadable JSON gives the empty text.
std::string format_address_list(const std::optional<std::string>& stored);

}  // namespace tavrin::compose
