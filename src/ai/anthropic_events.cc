#include "ai/anthropic_events.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "ai/decoding.h"
#include "core/json.h"
#include "core/unicode.h"

namespace tavrin::ai {

namespace {

using core::AppError;
using core::Result;
using nlohmann::json;

// ---- Decoding ------------------------------------------------------------------------------
// Every reader answers none when the payload cannot be decoded; the handlers then skip it.

std::optional<std::string> type_of(const json& object) {
  if (!object.is_object()) return std::nullopt;
  auto type = object.find("type");
  if (type == object.end() || !type->is_string()) return std::nullopt;
  return type->get<std::string>();
}

// A text member that reads as empty when absent.
bool read_or_empty(const json& object, std::string_view key, std::string& out) {
  std::optional<std::string> value;
  if (!read_optional_text(object, key, value)) return false;
  out = value.value_or("");
  return true;
}

bool read_required(const json& object, std::string_view key, std::string& out) {
  auto read = core::required_string(object, key);
  if (!read) return false;
  out = std::move(*read);
  return true;
}

const json* member_object(const json& object, std::string_view key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_object()) return nullptr;
  return &*found;
}

// "message_delta": the stop reason when there is one. None when undecodable.
std::optional<std::optional<std::string>> read_message_delta(const json& event) {
  const json* delta = member_object(event, "delta");
  if (!delta) return std::nullopt;
  std::optional<std::string> stop_reason;
  if (!read_optional_text(*delta, "stop_reason", stop_reason)) return std::nullopt;
  return stop_reason;
}

// "error": the service's message. None when undecodable.
std::optional<std::string> read_error_event(const json& event) {
  const json* error = member_object(event, "error");
  std::string message;
  if (!error || !read_required(*error, "message", message)) return std::nullopt;
  return message;
}

struct ToolDelta {
  std::optional<std::string> text, partial_json, thinking, signature;
};

std::optional<ToolDelta> read_tool_delta(const json& delta) {
  ToolDelta d;
  if (!read_optional_text(delta, "text", d.text) || !read_optional_text(delta, "partial_json", d.partial_json) ||
      !read_optional_text(delta, "thinking", d.thinking) || !read_optional_text(delta, "signature", d.signature)) {
    return std::nullopt;
  }
  return d;
}

// A tool request's block start; none for a start that stores no block (unknown type), and an
// error state through `ok` when undecodable.
std::optional<StreamBlock> read_tool_block_start(const json& block, const std::string& type, bool& ok) {
  ok = true;
  if (type == "text") {
    stream_block::Text text;
    ok = read_or_empty(block, "text", text.text);
    return text;
  }
  if (type == "tool_use") {
    stream_block::ToolUse use;
    ok = read_required(block, "id", use.id) && read_required(block, "name", use.name);
    return use;
  }
  if (type == "thinking") {
    stream_block::Thinking thinking;
    ok = read_or_empty(block, "thinking", thinking.thinking) && read_or_empty(block, "signature", thinking.signature);
    return thinking;
  }
  if (type == "redacted_thinking") {
    stream_block::RedactedThinking redacted;
    ok = read_or_empty(block, "data", redacted.data);
    return redacted;
  }
  return std::nullopt;
}

struct TypedEvent {
  json event;
  std::string type;
};

// The payload as a JSON object with a "type"; none when it has none.
std::optional<TypedEvent> decode_event(std::string_view payload) {
  auto parsed = core::parse_json_strict(payload);
  if (!parsed) return std::nullopt;
  auto type = type_of(*parsed);
  if (!type) return std::nullopt;
  return TypedEvent{std::move(*parsed), std::move(*type)};
}

// The events both handlers treat alike: "message_delta" records the stop reason, "error" ends
// the request.
Result<void> handle_message_event(const TypedEvent& typed, std::optional<std::string>& stop_reason) {
  if (typed.type == "message_delta") {
    if (auto reason = read_message_delta(typed.event); reason && *reason) stop_reason = std::move(*reason);
  } else if (typed.type == "error") {
    if (auto message = read_error_event(typed.event)) return AppError::other("ai", service_error_excerpt(*message));
  }
  return core::ok();
}

// Adds `piece` to the block's thinking while the thinking stays within kMaxAnswerChars; the
// thinking is sent back with the next round, so a piece beyond the bound ends the request.
Result<void> keep_thinking(stream_block::Thinking& block, std::string_view piece) {
  if (block.taken.take(piece) < piece.size()) return answer_too_long();
  block.thinking += piece;
  return core::ok();
}

void raise(ReasoningNotice* notice) {
  if (notice) notify_reasoning_once(*notice);
}

}  // namespace

bool is_message_stop(std::string_view payload) {
  // Most events are text deltas: only a payload that names the event is decoded again.
  if (payload.find("message_stop") == std::string_view::npos) return false;
  auto typed = decode_event(payload);
  return typed && typed->type == "message_stop";
}

Result<void> handle_anthropic_event(std::string_view payload, const TextSink& sink,
                                    std::optional<std::string>& stop_reason, ReasoningNotice* notice) {
  auto typed = decode_event(payload);
  if (!typed) return core::ok();
  const json& event = typed->event;

  if (typed->type == "content_block_start") {
    const json* block = member_object(event, "content_block");
    auto block_type = block ? type_of(*block) : std::nullopt;
    if (!block_type) return core::ok();
    if (*block_type == "thinking" || *block_type == "redacted_thinking") raise(notice);
  } else if (typed->type == "content_block_delta") {
    const json* delta = member_object(event, "delta");
    std::optional<std::string> text, thinking;
    if (!delta || !read_optional_text(*delta, "text", text) || !read_optional_text(*delta, "thinking", thinking)) {
      return core::ok();
    }
    if (text && sink) TV_TRY(sink(*text));
    if (thinking) raise(notice);
  } else {
    return handle_message_event(*typed, stop_reason);
  }
  return core::ok();
}

Result<void> handle_anthropic_tool_event(std::string_view payload, BlockMap& blocks,
                                         std::optional<std::string>& stop_reason, AnswerSink& sink,
                                         ReasoningNotice& notice) {
  auto typed = decode_event(payload);
  if (!typed) return core::ok();
  const json& event = typed->event;

  if (typed->type == "content_block_start") {
    auto index = read_unsigned(event, "index");
    const json* block = member_object(event, "content_block");
    auto block_type = block ? type_of(*block) : std::nullopt;
    if (!index || !block_type) return core::ok();
    bool decoded = true;
    auto start = read_tool_block_start(*block, *block_type, decoded);
    if (!decoded || !start) return core::ok();
    if (auto* text = std::get_if<stream_block::Text>(&*start); text && !text->text.empty()) {
      TV_TRY(forward_text_delta(sink, text->text));
    }
    if (auto* thinking = std::get_if<stream_block::Thinking>(&*start)) {
      const std::string first = std::move(thinking->thinking);
      thinking->thinking.clear();
      TV_TRY(keep_thinking(*thinking, first));
    }
    if (std::holds_alternative<stream_block::Thinking>(*start) ||
        std::holds_alternative<stream_block::RedactedThinking>(*start)) {
      notify_reasoning_once(notice);
    }
    blocks.insert_or_assign(*index, std::move(*start));
  } else if (typed->type == "content_block_delta") {
    auto index = read_unsigned(event, "index");
    const json* delta_json = member_object(event, "delta");
    auto delta = delta_json ? read_tool_delta(*delta_json) : std::nullopt;
    if (!index || !delta) return core::ok();
    auto found = blocks.find(*index);
    if (found == blocks.end()) {
      if (delta->text) {
        TV_TRY(forward_text_delta(sink, *delta->text));
        blocks.emplace(*index, stream_block::Text{*delta->text});
      } else if (delta->thinking) {
        notify_reasoning_once(notice);
      }
      return core::ok();
    }
    StreamBlock& block = found->second;
    if (auto* text = std::get_if<stream_block::Text>(&block)) {
      if (delta->text) {
        TV_TRY(forward_text_delta(sink, *delta->text));
        text->text += *delta->text;
      }
    } else if (auto* use = std::get_if<stream_block::ToolUse>(&block)) {
      if (delta->partial_json) use->input_json += *delta->partial_json;
    } else if (auto* thinking = std::get_if<stream_block::Thinking>(&block)) {
      if (delta->thinking) TV_TRY(keep_thinking(*thinking, *delta->thinking));
      if (delta->signature) thinking->signature += *delta->signature;
    }
  } else {
    return handle_message_event(*typed, stop_reason);
  }
  return core::ok();
}

Result<AssistantTurn> finish_anthropic_turn(const BlockMap& blocks, std::optional<std::string> stop_reason) {
  AssistantTurn turn;
  for (const auto& [index, block] : blocks) {
    if (const auto* text = std::get_if<stream_block::Text>(&block)) {
      turn.text += text->text;
    } else if (const auto* use = std::get_if<stream_block::ToolUse>(&block)) {
      turn.tool_calls.push_back({use->id, use->name, TV_TRY(parse_tool_input(use->input_json))});
    } else if (const auto* thinking = std::get_if<stream_block::Thinking>(&block)) {
      if (!thinking->signature.empty()) turn.thinking.emplace_back(SignedThinking{thinking->thinking, thinking->signature});
    } else if (const auto* redacted = std::get_if<stream_block::RedactedThinking>(&block)) {
      turn.thinking.emplace_back(RedactedThinking{redacted->data});
    }
  }
  turn.stop_reason = std::move(stop_reason);
  return turn;
}

}  // namespace tavrin::ai
