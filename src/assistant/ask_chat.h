// The two commands of the tool-using assistant: ai_ask, a question about the email that is open
// (its conversation and attachments go with the question; the model may only open links), and
// ai_chat, a conversation about the whole mailbox (the model searches and reads mail itself and
// keeps numbering the emails it cites across the conversation's answers). Both prepare in the
// command, start the agent as a task registered under the request id, and answer null; the task
// sends the agent's events and then one `done` or `error`. A preparation failure is the command's
// own failure, and then nothing is sent on the channel.
//
// Thread contract: the commands run on the command pool; the agent runs on a thread of its own.
// The engines lock is held only while the map is copied.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "assistant/agent.h"
#include "assistant/ai_config.h"
#include "assistant/stream.h"
#include "core/error.h"
#include "ipc/channel.h"
#include "ipc/command.h"

namespace tavrin::assistant {

// What the two commands reach outside the store.
struct AgentCommandServices {
  AssistantServices assistant{};
  LinkFetchServices fetch{};
  core::Timeouts timeouts{};
};

// The turns whose content is not blank, in order; none left: "ai" "no question provided".
core::Result<std::vector<AiTurn>> non_blank_turns(std::vector<AiTurn> turns);

core::Result<void> ai_ask(ipc::CommandContext& ctx, const AgentCommandServices& services, std::string request_id,
                          std::int64_t message_id, std::vector<AiTurn> turns, ipc::ChannelPtr channel);

core::Result<void> ai_chat(ipc::CommandContext& ctx, const AgentCommandServices& services, std::string request_id,
                           std::vector<AiTurn> turns, std::vector<Citation> prior_citations,
                           std::optional<std::int64_t> context_message_id, ipc::ChannelPtr channel);

// Registers ai_ask {requestId, messageId, turns, channel} and ai_chat {requestId, turns,
// priorCitations, contextMessageId, channel} on the command pool.
void add_ask_chat_commands(ipc::CommandTable& table, std::shared_ptr<const AgentCommandServices> services);

}  // namespace tavrin::assistant
