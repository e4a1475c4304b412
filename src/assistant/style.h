// The user's writing manner: the four settings that describe it (`ai_user_name`, `ai_style`,
// `ai_instructions`, `ai_style_profile`) read as the drafting prompt takes them, and the streamed
// command ai_analyze_style, which distils a style profile from the user's sent mail and stores it
// (switching `ai_style` to "mine").
//
// Thread contract: the store functions run inside the caller's closure on the writer; the command
// runs on the command pool and its stream on a thread of its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/ai_config.h"
#include "assistant/prompts.h"
#include "core/error.h"
#include "ipc/command.h"
#include "store/sqlite.h"

namespace tavrin::assistant {

// `name`: `ai_user_name` when it holds a non-blank character, else the first account's display
// name (its address when the name is empty), else "the user"; `style`: `ai_style` unless missing,
// empty or "auto"; `instructions` and `style_profile` as stored.
core::Result<AssistantPrefs> load_assistant_prefs(store::Connection& conn);

// Writes `ai_style_profile` = `profile`, then `ai_style` = "mine" (not tried when the first fails).
core::Result<void> save_style_profile(store::Connection& conn, std::string_view profile);

// The ids of the 100 newest messages in the sent folders of all accounts, newest first.
core::Result<std::vector<std::int64_t>> sent_message_ids(store::Connection& conn);

// Command ai_analyze_style {requestId, channel}: resolves the configuration, reads the sent ids
// ("ai_no_sent" "no sent messages to analyze" when there are none), sends `progress` {i, k} for
// each id and loads it for the model until 40 samples are held (a message that cannot be loaded
// is skipped), keeping the body without its quoted part when it has at least 25 characters, cut
// to 1200 (none kept: "ai_no_sent" "no sent messages with text to analyze"). Then one request of
// at most 4096 tokens streams the description as `delta`; on success it is saved trimmed with
// save_style_profile (a failed save is not reported) and `done` follows with no citations.
core::Result<void> ai_analyze_style(ipc::CommandContext& ctx, const AssistantServices& services,
                                    std::string request_id, ipc::ChannelPtr channel);

}  // namespace tavrin::assistant
