/*
 * Converts one conversation into request messages for two wire formats by dispatching on the kind
 * of each entry. The Anthropic path makes one message per entry and leaves assistant turns and
 * tool results to block builders; the OpenAI path lets a results entry fan out into several
 * messages and turns tool inputs into text. Both walk the list front to back, and the only state,
 * whether the attachments have been placed, lives inside a single Anthropic conversion.
 */
#include "assistant/conversion.h"

#include "ai/anthropic.h"
#include "core/json.h"

namespace tavrin::assistant {

using nlohmann::ordered_json;

namespace {

// Joins several lambdas into one callable, so std::visit picks the lambda by the type of the
// alternative. A variant alternative that no lambda accepts fails to compile, so a new entry kind
// cannot be missed here.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

ordered_json thinking_block(const ai::ThinkingBlock& block) {
  // The lambdas name their return type because a braced list cannot be deduced, and std::visit
  // needs the same type from each of them.
  return std::visit(Overloaded{[](const ai::SignedThinking& t) -> ordered_json {
                                 return {{"type", "thinking"}, {"thinking", t.thinking}, {"signature", t.signature}};
                               },
                               [](const ai::RedactedThinking& t) -> ordered_json {
                                 return {{"type", "redacted_thinking"}, {"data", t.data}};
                               }},
                    block);
}

ordered_json anthropic_assistant(const AgentMessage::Assistant& turn) {
  // Starting from an explicit array makes a turn without thinking, text or calls give "content":
  // [] and not null.
  ordered_json blocks = ordered_json::array();
  for (const auto& block : turn.thinking) blocks.push_back(thinking_block(block));
  // The Anthropic API rejects empty text blocks, so a turn that only calls tools gets none.
  if (!turn.text.empty()) blocks.push_back({{"type", "text"}, {"text", turn.text}});
  for (const auto& call : turn.tool_calls) {
    // The input goes in as a JSON value here, while openai_tool_calls sends it as text.
    blocks.push_back({{"type", "tool_use"}, {"id", call.id}, {"name", call.name}, {"input", call.input}});
  }
  return {{"role", "assistant"}, {"content", std::move(blocks)}};
}

}  // namespace

std::vector<ordered_json> agent_messages_anthropic(const std::vector<AgentMessage>& messages,
                                                   const std::vector<ai::AiAttachment>& attachments) {
  std::vector<ordered_json> out;
  out.reserve(messages.size());
  // Without attachments the flag starts out true, so each user turn takes the plain string branch.
  bool attached = attachments.empty();
  for (const auto& message : messages) {
    out.push_back(std::visit(
        Overloaded{[&](const AgentMessage::User& user) -> ordered_json {
                     if (attached) return {{"role", "user"}, {"content", user.text}};
                     // Captured by reference, so the change holds for the later user turns of this
                     // call. Assistant and results entries leave it alone.
                     attached = true;
                     return {{"role", "user"}, {"content", ai::anthropic_attachment_content(user.text, attachments)}};
                   },
                   [](const AgentMessage::Assistant& turn) { return anthropic_assistant(turn); },
                   [](const AgentMessage::ToolResults& entry) -> ordered_json {
                     // Anthropic has no tool role: results travel in a user message, all results
                     // of an entry together.
                     return {{"role", "user"}, {"content", tool_result_blocks(entry.results)}};
                   }},
        message.entry));
  }
  return out;
}

std::vector<ordered_json> agent_messages_openai(const std::vector<AgentMessage>& messages) {
  std::vector<ordered_json> out;
  out.reserve(messages.size());
  for (const auto& message : messages) {
    // These lambdas append to the output themselves, because a results entry may yield zero, one
    // or several messages.
    std::visit(Overloaded{[&](const AgentMessage::User& user) { out.push_back({{"role", "user"}, {"content", user.text}}); },
                          [&](const AgentMessage::Assistant& turn) {
                            // Null is set first so that the key is present even when the turn only
                            // calls tools; non-empty text then replaces it.
                            ordered_json converted = {{"role", "assistant"}, {"content", nullptr}};
                            if (!turn.text.empty()) converted["content"] = turn.text;
                            if (!turn.tool_calls.empty()) converted["tool_calls"] = openai_tool_calls(turn.tool_calls);
                            out.push_back(std::move(converted));
                          },
                          [&](const AgentMessage::ToolResults& entry) {
                            for (const auto& result : entry.results) {
                              out.push_back(
                                  {{"role", "tool"}, {"tool_call_id", result.id}, {"content", result.content}});
                            }
                          }},
               message.entry);
  }
  return out;
}

std::vector<ordered_json> tool_result_blocks(const std::vector<ToolResult>& results) {
  std::vector<ordered_json> blocks;
  blocks.reserve(results.size());
  for (const auto& result : results) {
    ordered_json block = {{"type", "tool_result"}, {"tool_use_id", result.id}, {"content", result.content}};
    if (result.is_error) block["is_error"] = true;
    blocks.push_back(std::move(block));
  }
  return blocks;
}

std::vector<ordered_json> openai_tool_calls(const std::vector<ai::ToolCall>& calls) {
  std::vector<ordered_json> out;
  out.reserve(calls.size());
  for (const auto& call : calls) {
    // The arguments are a string holding JSON: the input {"ref":3} is sent as "{\"ref\":3}".
    out.push_back({{"id", call.id},
                   {"type", "function"},
                   {"function", {{"name", call.name}, {"arguments", core::dump_json(call.input)}}}});
  }
  return out;
}

bool is_output_limit_stop(const std::optional<std::string>& stop_reason) {
  // An absent reason compares unequal to both literals and gives false. The match is exact,
  // including case.
  return stop_reason == "length" || stop_reason == "max_tokens";
}

}  // namespace tavrin::assistant
