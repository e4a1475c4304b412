/*
 * Sends one round of the conversation to the configured provider and repeats the request when the
 * error is one it can answer. The presence of an endpoint in the configuration selects the
 * chat-completions form over the Anthropic one, for the messages as well as the call. Each kind of
 * retry has its own flag, and what a retry changes stays in force for the later attempts of the
 * round.
 */
#include "assistant/agent_round.h"

#include <optional>
#include <string_view>

#include "ai/anthropic.h"
#include "ai/openai_compat.h"

namespace tavrin::assistant {

core::Result<ai::AssistantTurn> run_agent_round(const CompletionTransport& transport, const RoundInput& input,
                                                ai::AnswerSink& sink, ai::ReasoningNotice& notice,
                                                const core::CancelToken& cancel) {
  // A copy, so that the token and the pointer to the local retry_after belong to this round and do
  // not touch the caller's transport.
  ai::AiTransport connection = transport.transport;
  connection.cancel = cancel;
  std::optional<std::chrono::seconds> retry_after;
  connection.retry_after = &retry_after;
  const bool openai = input.config.endpoint.has_value();
  const ai::ToolRequest request{
      .model = input.config.model,
      .system = input.system_prompt,
      .messages = openai ? agent_messages_openai(input.messages)
                         : agent_messages_anthropic(input.messages, input.attachments),
      .tools = input.tools,
      .max_tokens = kAgentMaxTokens,
  };
  std::string_view token_key = ai::kMaxTokensKey;
  std::optional<std::string_view> reasoning_effort;
  bool overloaded_retried = false;
  bool token_param_retried = false;
  bool reasoning_retried = false;
  // Each pass returns or sets a flag that was still clear, so there are at most four requests with
  // an endpoint and two without.
  for (;;) {
    auto turn = openai ? ai::stream_openai_tools(connection,
                                                 ai::OpenAiEndpoint{input.config.endpoint->base_url, input.config.api_key,
                                                                    input.config.endpoint->openrouter},
                                                 request, token_key, reasoning_effort, sink, notice)
                       : ai::stream_anthropic_tools(connection, input.config.api_key, request, sink, notice);
    if (turn) return turn;
    const core::AppError& error = turn.error();
    // Without a value there is no retry, and the overload error goes to the caller at once.
    const auto overload_wait = ai::overload_retry_wait(retry_after, transport.overload_wait);
    if (error.is_other("ai_overloaded") && !overloaded_retried && overload_wait) {
      overloaded_retried = true;
      if (cancelled_during(*overload_wait, cancel)) return cancelled_error();
    } else if (openai && error.is_other("ai_token_param") && !token_param_retried) {
      token_param_retried = true;
      token_key = ai::kMaxCompletionTokensKey;
    } else if (openai && error.is_other("ai_reasoning_param") && !reasoning_retried) {
      reasoning_retried = true;
      // token_key keeps its value here, so a request after both corrections carries both.
      reasoning_effort = "none";
    } else {
      return error;
    }
  }
}

}  // namespace tavrin::assistant
