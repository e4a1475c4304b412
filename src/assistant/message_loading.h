// Loading one email in the form the assistant shows it to a model (sender, date, subject, plain
// body), downloading the body first through the account's engine when it was never stored.
//
// Thread contract: blocks on the store and, for a missing body, on the account's engine (at most
// Timeouts::engine_request). The engines map is the caller's copy, so no AppState lock is held.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "assistant/prompts.h"
#include "core/cancel.h"
#include "core/error.h"
#include "core/timeouts.h"
#include "store/db.h"
#include "store/message_identity.h"
#include "sync/engine.h"

namespace tavrin::assistant {

// "Name <address>" when both are present and the name is not empty; the address when the name is
// missing or empty; "unknown" without an address.
std::string format_sender(const std::optional<std::string>& name, const std::optional<std::string>& address);

// The stored message as the assistant shows it: sender by format_sender, UTC date, subject (empty
// when NULL), the stored plain-text body (empty without one); `attachments` stays empty. An
// unknown message: Db "Query returned no rows".
core::Result<AiMessage> load_ai_message_row(store::Db& db, std::int64_t message_id);

// load_ai_message_row, after asking the account's running engine for a body that was never
// downloaded (effective state 0) and waiting for its answer, whatever it is. A failed or timed-out
// download is not an error: the body is then what is stored. Errors: Db from the store reads, and
// for an unknown message.
// `cancel` (when given) ends the wait early.
core::Result<AiMessage> fetch_body_for_ai(store::Db& db, const sync::EngineMap& engines, std::int64_t message_id,
                                          const core::Timeouts& timeouts = {},
                                          const std::optional<core::CancelToken>& cancel = std::nullopt);

// The two reads of the message `identity` names: made only while its row is still that message
// (checked in the same closure as the read), none once it is not, so that nothing of a message that
// took its row id is read. The fetch asks for a missing body only while the row is that message.
core::Result<std::optional<AiMessage>> load_ai_message_of(store::Db& db, const store::MessageIdentity& identity);
core::Result<std::optional<AiMessage>> fetch_body_of(store::Db& db, const sync::EngineMap& engines,
                                                     const store::MessageIdentity& identity,
                                                     const core::Timeouts& timeouts = {},
                                                     const std::optional<core::CancelToken>& cancel = std::nullopt);

}  // namespace tavrin::assistant
