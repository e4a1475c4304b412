// The one shape in which a received message is handed to the product AI (triage, on-demand
// analysis, reply suggestion, style analysis): compact JSON {body, date, sender, subject,
// timestamp}, members in that (alphabetical) order, the body cut to its first 18000 characters.
// The body is downloaded through the account's engine first when it was never stored; a message
// that still has no text is refused with a message telling the user what to do.
//
// Thread contract: load_ai_source_message blocks on the store and, for a missing body, on the
// account's engine (at most Timeouts::engine_request); it takes engines_mutex only to copy the
// engine map and holds no lock while waiting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "assistant/prompts.h"
#include "core/error.h"
#include "core/timeouts.h"
#include "state/app_state.h"
#include "store/message_identity.h"

namespace tavrin::triage {

// Characters of body text the model is shown.
inline constexpr std::size_t kSourceBodyChars = 18000;

struct SourceMessage {
  std::string account_id;
  // The message as it was when it was read, taken before anything of it: its row id may be taken
  // by another message meanwhile (a message removed here, or a folder purged after its UIDVALIDITY
  // changed, leaves its row id free, and the new mail may have the same UID), its identity is not.
  store::MessageIdentity identity;
  std::string json;  // the compact source object
};

// The source object of a loaded message dated `timestamp` (Unix seconds).
std::string source_message_json(const assistant::AiMessage& message, std::int64_t timestamp);

// The message's account and source object. Failures: Db for an unknown message (nothing else is
// read) and the store's errors; code "tavrin" "Open the email and wait until its text is downloaded
// before analyzing it" when the body is missing or blank after the download attempt.
core::Result<SourceMessage> load_ai_source_message(state::AppState& state, std::int64_t message_id,
                                                   const core::Timeouts& timeouts = {});

}  // namespace tavrin::triage
