// The agent's conversation of one request and its conversion into the message formats of the two
// provider families: Anthropic Messages and OpenAI-compatible chat completions. Every model round
// converts the whole list again, so entries keep their order and the conversions keep no state.
// Also the test by which the agent recognises a model that stopped at its output limit.
//
// Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/types.h"

namespace tavrin::assistant {

// The result of one tool call, answering the call with the same id.
struct ToolResult {
  std::string id;
  std::string content;
  bool is_error = false;
  bool operator==(const ToolResult&) const = default;
};

// One entry of the agent's conversation.
struct AgentMessage {
  // A user turn: a question or instruction of the user, or a notice the agent adds itself.
  struct User {
    std::string text;
  };
  // One model turn as assembled from its stream; its stop reason is not kept.
  struct Assistant {
    std::string text;
    std::vector<ai::ToolCall> tool_calls;     // in content order
    std::vector<ai::ThinkingBlock> thinking;  // in content order
  };
  // The results of the preceding assistant turn's tool calls, in the order of those calls.
  struct ToolResults {
    std::vector<ToolResult> results;
  };

  // Each kind is an entry of its own.
  AgentMessage(User user) : entry(std::move(user)) {}
  AgentMessage(Assistant turn) : entry(std::move(turn)) {}
  AgentMessage(ToolResults results) : entry(std::move(results)) {}

  std::variant<User, Assistant, ToolResults> entry;
};

// One message per entry. The first user turn carries the attachments, when there are any, as a
// block list [its text, then per attachment the label `Attachment "<name>":` and the file's
// block]; every other user turn is a plain string. Assistant turns list their thinking blocks,
// then their text when not empty, then their tool_use blocks.
std::vector<nlohmann::ordered_json> agent_messages_anthropic(const std::vector<AgentMessage>& messages,
                                                             const std::vector<ai::AiAttachment>& attachments);

// One message per user and assistant entry, one "tool" message per tool result. Thinking blocks,
// error marks and attachments are not sent; an assistant turn without text has "content": null.
std::vector<nlohmann::ordered_json> agent_messages_openai(const std::vector<AgentMessage>& messages);

// {"type": "tool_result", "tool_use_id", "content"} per result, "is_error": true only on errors.
std::vector<nlohmann::ordered_json> tool_result_blocks(const std::vector<ToolResult>& results);

// {"id", "type": "function", "function": {"name", "arguments": the input as compact JSON text}}.
std::vector<nlohmann::ordered_json> openai_tool_calls(const std::vector<ai::ToolCall>& calls);

// True for the stop reasons "length" (chat completions) and "max_tokens" (Anthropic) exactly.
bool is_output_limit_stop(const std::optional<std::string>& stop_reason);

}  // namespace tavrin::assistant
