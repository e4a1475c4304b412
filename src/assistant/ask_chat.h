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
#include "store/message_identity.h"

namespace tavrin::assistant {

// What the two commands reach outside the store.
struct AgentCommandServices {
  AssistantServices assistant{};
  LinkFetchServices fetch{};
  core::Timeouts timeouts{};
};

// The turns whose content is not blank, in order; none left: "ai" "no question provided".
core::Result<std::vector<AiTurn>> non_blank_turns(std::vector<AiTurn> turns);

// The ask is about `message` as the page read it (ipc::ArgType<store::MessageIdentity>); its
// conversation, attachments and security checks are read only while its row is still that message.
// One that is not, or an ask without it (a page from before asks named their message): "mail"
// "message no longer exists", and nothing is sent to the service.
core::Result<void> ai_ask(ipc::CommandContext& ctx, const AgentCommandServices& services, std::string request_id,
                          const std::optional<store::MessageIdentity>& message, std::vector<AiTurn> turns,
                          ipc::ChannelPtr channel);

// `context_message` is the email open when the chat began; one whose row is no longer it (or none)
// gives the chat no open email.
core::Result<void> ai_chat(ipc::CommandContext& ctx, const AgentCommandServices& services, std::string request_id,
                           std::vector<AiTurn> turns, std::vector<Citation> prior_citations,
                           const std::optional<store::MessageIdentity>& context_message, ipc::ChannelPtr channel);

// Registers ai_ask {requestId, message, turns, channel} and ai_chat {requestId, turns,
// priorCitations, contextMessage, channel} on the command pool.
void add_ask_chat_commands(ipc::CommandTable& table, std::shared_ptr<const AgentCommandServices> services);

}  // namespace tavrin::assistant
