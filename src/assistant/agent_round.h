// One model request of the agent loop: the body for the configured provider built from the
// agent's conversation, the streamed answer (text forwarded to the page as it arrives), and the
// retries each allowed once per round: an overloaded service after the wait (or the delay of its
// Retry-After, see ai::overload_retry_wait), and on
// OpenAI-compatible services the token key "max_completion_tokens" and `reasoning_effort` "none"
// when the service asks for them. Every round starts again from "max_tokens" without reasoning.
//
// Thread contract: blocks the calling task's thread for the whole request; the sinks are called
// on it.
#pragma once

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/http_client.h"
#include "ai/types.h"
#include "assistant/completion.h"
#include "assistant/conversion.h"
#include "core/cancel.h"
#include "core/error.h"

namespace tavrin::assistant {

inline constexpr std::uint32_t kAgentMaxTokens = 16384;
// The answer's byte bound is sized so that the longest answer asked for is read whole.
static_assert(kAgentMaxTokens <= ai::kMaxAnswerTokens);

// What a round sends.
struct RoundInput {
  const AiRequestConfig& config;
  const std::string& system_prompt;
  const std::vector<AgentMessage>& messages;
  const std::vector<nlohmann::ordered_json>& tools;        // may be empty
  const std::vector<ai::AiAttachment>& attachments;        // with the first user message (Anthropic)
};

// Sends the round and reads its stream: text goes to `sink` (the run's answer and `delta`),
// reasoning raises `notice` once per run. Answers the model's turn (stop reason "tool_use" when it
// asks for tools) or the error left after the retries.
core::Result<ai::AssistantTurn> run_agent_round(const CompletionTransport& transport, const RoundInput& input,
                                                ai::AnswerSink& sink, ai::ReasoningNotice& notice,
                                                const core::CancelToken& cancel);

}  // namespace tavrin::assistant
