// The tool-using assistant behind ai_ask and ai_chat: at most six model rounds; between them the
// tools the model asks for run one after another, their results go back to the model, and every
// text fragment of every round reaches the page at once as `delta`. Each tool call is shown by
// `toolCall` before it runs and `toolDone` after it. The run answers the citations of the emails
// its answer refers to by [N]; `done` or `error` is the caller's to send.
//
// Tools are withdrawn in the sixth round and in any round that starts after more than eleven
// calls; the model is then told to answer from what it has.
//
// Thread contract: run_agent blocks the request task's thread for the whole run; nothing of the
// run outlives it. The engines map is the caller's copy, so no AppState lock is held.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ai/types.h"
#include "assistant/agent_tools.h"
#include "assistant/completion.h"
#include "assistant/link_fetch.h"
#include "assistant/stream.h"
#include "core/cancel.h"
#include "core/error.h"
#include "core/timeouts.h"
#include "ipc/channel.h"
#include "store/db.h"
#include "store/message_identity.h"
#include "sync/engine.h"

namespace tavrin::assistant {

inline constexpr int kAgentRounds = 6;
inline constexpr int kAgentToolCallsBeforeCutOff = 11;
inline constexpr std::string_view kNoMoreToolsNotice =
    "No more tool calls are available. Answer the user's question now from what you have already gathered; if it "
    "isn't enough, say what you could not find.";

// Context the caller prepared: its text as it is, and files for the first user message.
struct PreparedContext {
  std::string text;
  std::vector<ai::AiAttachment> attachments{};
};
// The email the user has open, loaded by the run itself while its row is still that message.
struct OpenEmail {
  store::MessageIdentity message;
};
using AgentContext = std::variant<std::monostate, PreparedContext, OpenEmail>;

struct AgentRequest {
  AiRequestConfig config;
  std::string system_prompt;
  std::vector<AiTurn> turns;  // oldest first; the last holds the new question
  std::vector<Citation> prior_citations{};
  AgentContext context{};
  AgentToolSet tools{};
};

// What the run reaches besides the store and the engines.
struct AgentServices {
  CompletionTransport models{};
  LinkFetchServices fetch{};
  AttachmentNote attachment_note{};
  core::Timeouts timeouts{};
};

// The reminder of the registry's emails for the model (the last 30 by number), with their dates
// and snippets from the store; those that are no longer the message cited are left out. None when
// there are none or none is found, or the read fails.
std::optional<std::string> describe_prior_citations(store::Db& db, const CitationRegistry& registry);

// Runs the agent. Errors: "ai_truncated" "the model ran out of room before it answered",
// "ai_no_answer" "the model returned no answer", a round's error, or "cancelled". Answers the
// citations the answer names, each checked against the store as it ends (check_citations).
core::Result<std::vector<Citation>> run_agent(store::Db& db, const sync::EngineMap& engines,
                                              const AgentServices& services, AgentRequest request,
                                              const ipc::ChannelPtr& channel, const core::CancelToken& cancel);

}  // namespace tavrin::assistant
