// Records shared by the AI clients and their callers: the provider choice that runs on the user's
// own key, the requests handed to the model clients, and the turn a streamed request with tools
// assembles. Plain values; thread-safe to copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrin::ai {

// The provider behind the user's own key. Text forms "anthropic", "openrouter", "custom" (the
// setting `ai_provider`); an Ollama server is reached as Custom.
enum class AiProvider { Anthropic, OpenRouter, Custom };

// Exact, case-sensitive and untrimmed: "openrouter" and "custom" name their provider, every other
// text (empty, capitalised, padded) is Anthropic.
AiProvider parse_ai_provider(std::string_view text);
std::string_view to_text(AiProvider provider);

// One tool invocation the model asked for.
struct ToolCall {
  std::string id;    // the provider's call id
  std::string name;  // the tool's name
  nlohmann::ordered_json input;  // normally an object of arguments

  bool operator==(const ToolCall&) const = default;
};

// A deep copy of the calls (the agent keeps one to send back with the tool results).
std::vector<ToolCall> clone_tool_calls(const std::vector<ToolCall>& calls);

// A reasoning block kept so that it can be sent back unchanged in the next request.
struct SignedThinking {
  std::string thinking;
  std::string signature;
  bool operator==(const SignedThinking&) const = default;
};
struct RedactedThinking {
  std::string data;
  bool operator==(const RedactedThinking&) const = default;
};
using ThinkingBlock = std::variant<SignedThinking, RedactedThinking>;

// The assembled result of one streamed request with tools.
struct AssistantTurn {
  std::string text{};                   // all text content, in content order, without separator
  std::vector<ToolCall> tool_calls{};   // in content order
  std::vector<ThinkingBlock> thinking{};  // in content order; always empty for OpenAI-compatible
  // As the provider wrote it ("end_turn", "tool_use", "max_tokens", "stop", "length" …). An
  // OpenAI-compatible turn with tool calls always reports "tool_use".
  std::optional<std::string> stop_reason{};

  bool operator==(const AssistantTurn&) const = default;
};

// One plain message of a conversation: role "user" or "assistant", and its text.
struct PromptMessage {
  std::string role;
  std::string content;
  bool operator==(const PromptMessage&) const = default;
};

enum class AiAttachmentKind { Image, Document };

// A file handed to the model with the conversation.
struct AiAttachment {
  std::string media_type;  // the MIME type
  std::string data;        // the file's bytes in standard base64
  std::string name;        // the file name
  AiAttachmentKind kind = AiAttachmentKind::Document;
};

// Input of a text-only streamed request.
struct CompletionRequest {
  std::string model{};
  std::string system{};
  std::vector<PromptMessage> messages{};   // oldest first
  std::vector<AiAttachment> attachments{};  // Anthropic only; never sent to OpenAI-compatible servers
  std::uint32_t max_tokens = 0;
};

// Input of a streamed request with tools; the messages are already complete JSON messages in the
// provider's own format, the tools the agent's definitions.
struct ToolRequest {
  std::string model{};
  std::string system{};
  std::vector<nlohmann::ordered_json> messages{};
  std::vector<nlohmann::ordered_json> tools{};
  std::uint32_t max_tokens = 0;
};

}  // namespace tavrin::ai
