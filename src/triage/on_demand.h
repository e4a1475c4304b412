// The product AI on one message at the user's request: the analysis of the message now, whether or
// not its account's triage is on, and a proposed reply body following the user's instruction and
// the account's writing preferences, with a few earlier messages of the conversation as context.
//
// Thread contract: both run on the command pool and block for the whole exchange with the
// product AI (provider_lock held around the request only) and for a body download.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"
#include "ipc/command.h"
#include "triage/analysis.h"
#include "triage/commands.h"
#include "triage/consent.h"
#include "triage/insight.h"
#include "triage/source.h"

namespace tavrin::triage {

// Characters of the user's instruction, of the writing preferences and of each earlier message a
// reply request carries.
inline constexpr std::size_t kReplyRequestChars = 3000;
inline constexpr std::size_t kReplyPreferencesChars = 4000;

// Stores a verified analysis of the source's message (with a candidate, only while its triage
// consent holds), only while its row is still the message `source` was read from; emits
// tavrin:changed and reads the stored insight back. Nothing when nothing was stored (consent lost,
// message gone, moved, or its row id taken by another message) or the row is gone again.
core::Result<std::optional<Insight>> store_analysis(state::AppState& state, ipc::EventSink& events,
                                                    const SourceMessage& source,
                                                    const VerifiedAnalysis& verified,
                                                    std::optional<TriageCandidate> candidate);

// Analyses the message through the product provider in use, stores the verified result (a category
// set by hand is kept) and answers the stored insight; tavrin:changed after the save. Errors: those
// of load_ai_source_message, the provider's codes, the analysis codes of parse_message_analysis,
// and code "tavrin" "The message is no longer available" when the message went away, moved, or its
// row id was taken by another message meanwhile. Nothing is recorded in the triage tables.
core::Result<Insight> analyze_post(ipc::CommandContext& ctx, const TriageServices& services,
                                   std::int64_t message_id);

// The input text of a reply request: {earlier_messages, employee_preferences, employee_request,
// source_email}, compact, members in that order; the preferences and the request cut to their
// limits, the source object embedded as an object (null when it does not parse).
std::string reply_request_text(const std::vector<std::string>& earlier,
                               std::string_view preferences, std::string_view direction,
                               std::string_view source_json);

// Asks the product AI for a plain-text reply body and records the `reply_prepared` activity (while
// the message's row is still the message read); answers the text as the provider returned it. No
// draft is written.
core::Result<std::string> tavrin_reply(ipc::CommandContext& ctx, const TriageServices& services,
                                       std::int64_t message_id, std::string direction);

}  // namespace tavrin::triage
