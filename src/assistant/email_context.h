// The emails an assistant command puts in front of a model: one email loaded for the model (its
// body downloaded first when it never was), and the conversation around one email, oldest first,
// with the attachments of those emails prepared under one shared budget.
//
// Thread contract: blocks its thread on the store, on the account's engine for a missing body
// (the engines lock is held only while the map is copied) and on the attachment files.
#pragma once

#include <cstdint>
#include <vector>

#include "ai/types.h"
#include "assistant/ai_config.h"
#include "assistant/prompts.h"
#include "core/error.h"
#include "state/app_state.h"
#include "store/message_identity.h"

namespace tavrin::assistant {

// The `thread_limit` of each caller.
inline constexpr std::int64_t kAskThreadLimit = 25;
inline constexpr std::int64_t kComposeThreadLimit = 8;

// fetch_body_for_ai with a copy of the state's running engines. `attachments` stays empty.
core::Result<AiMessage> load_ai_message(state::AppState& state, std::int64_t message_id);
// fetch_body_of with a copy of the state's running engines: none once the row is no longer the
// message `identity` names.
core::Result<std::optional<AiMessage>> load_ai_message(state::AppState& state, const store::MessageIdentity& identity);

struct EmailContext {
  std::vector<AiMessage> messages;         // oldest first, ending with the requested email
  std::vector<ai::AiAttachment> blocks{};  // in the order they were collected
};

// The email `message` names and at most `thread_limit` - 1 older emails of its conversation (emails
// dated as it or later are left out), each loaded with fetch_body_of; the first failure fails the
// whole. Attachments are collected newest email first under context_attachment_budget(), as blocks
// only for the Anthropic provider; each email's note becomes its `attachments`.
// Every email is read only while its row is still the message it was when the conversation was
// read (checked before its body and once more after the attachments, which are read by row id):
// once one is not, "mail" "message no longer exists" (store::message_gone_error), and nothing of a
// message that took a row id is in the context.
core::Result<EmailContext> build_email_context(state::AppState& state, const store::MessageIdentity& message,
                                               std::int64_t thread_limit, const AiConfig& config);

// The same for the message stored under `message_id` now. An unknown message (one that is gone):
// "mail" "message no longer exists", nothing loaded.
core::Result<EmailContext> build_email_context(state::AppState& state, std::int64_t message_id,
                                               std::int64_t thread_limit, const AiConfig& config);

}  // namespace tavrin::assistant
