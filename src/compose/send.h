// The send hand-off: sending never happens inside the command. send_draft checks the draft,
// queues one "send" operation for its account and wakes that account's engine; the engine's
// executor builds and sends the message later and then cleans up with sync::finish_sent_draft.
// The draft and its attachments stay in the store until the message has really gone out.
//
// Thread contract: command functions, run on the command pool; they never wait for an engine.
#pragma once

#include <cstdint>

#include "core/error.h"
#include "ipc/command.h"
#include "store/records.h"
#include "store/sqlite.h"

namespace tavrin::compose {

// Queues the draft's send and asks the account's engine (when one runs) to replay now, then emits
// drafts:updated; a send already pending for the draft is not queued again (still success).
// Every mailbox of To, Cc and Bcc, as split_address_list reads them, must be one the message can
// go to. Errors, each with nothing queued: "mail" "draft not found"; "send" "invalid recipient
// <the mailbox's whole text>: <reason>" for the first that is not; "send" "no valid recipients"
// when To holds no mailbox; Db.
core::Result<void> send_draft(ipc::CommandContext& ctx, std::int64_t draft_id);

// In one transaction: unless a pending "send" of this draft is queued for its account already,
// queues one and records the activity "send_queued". Answers whether it queued.
core::Result<bool> queue_send_op(store::Connection& conn, const store::Draft& draft);

}  // namespace tavrin::compose
