// The events of an Anthropic Messages stream: each data payload is a JSON object tagged by "type".
// The handlers decode one payload, pass answer text on, raise the reasoning notice, record the
// stop reason and (with tools) assemble the content blocks that finish_anthropic_turn turns into
// an AssistantTurn once the stream has ended.
//
// Decoding: unknown members are ignored, optional members may be null; a payload that is not JSON,
// has no "type", or lacks a required member (or has one of the wrong kind) is skipped without
// effect. An "error" event ends the request with "ai" and the service's message (an overload
// reported inside the stream included: it is not "ai_overloaded").
//
// Thread contract: the handlers run on the thread that reads the stream, one payload at a time;
// the block map and the stop-reason slot belong to that request.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ai/http_client.h"
#include "ai/types.h"
#include "core/error.h"

namespace tavrin::ai {

namespace stream_block {
struct Text {
  std::string text;
};
struct ToolUse {
  std::string id;
  std::string name;
  std::string input_json;
};
struct Thinking {
  std::string thinking;
  std::string signature;
  AnswerChars taken{};  // of the thinking text
};
struct RedactedThinking {
  std::string data;
};
}  // namespace stream_block

// A content block being assembled.
using StreamBlock = std::variant<stream_block::Text, stream_block::ToolUse, stream_block::Thinking,
                                 stream_block::RedactedThinking>;
// The blocks of one request by content index, in index order.
using BlockMap = std::map<std::uint64_t, StreamBlock>;

// Text-only requests: text deltas go to `sink`; the start of a thinking or redacted-thinking
// block and every thinking delta raise `notice` when there is one; "message_delta" with a
// "stop_reason" replaces `stop_reason`. Errors: "ai" for an error event; the sink's error.
core::Result<void> handle_anthropic_event(std::string_view payload, const TextSink& sink,
                                          std::optional<std::string>& stop_reason, ReasoningNotice* notice);

// Requests with tools: keeps the blocks in `blocks` (a start replaces the block under its index),
// forwards text (a text block's start text too, and a text delta for an index never started,
// which then becomes a text block), raises `notice` for thinking, records the stop reason.
// Errors: "ai" for an error event; the sink's error; answer_too_long() for a thinking block whose
// text would pass kMaxAnswerChars (the piece that would is not kept).
core::Result<void> handle_anthropic_tool_event(std::string_view payload, BlockMap& blocks,
                                               std::optional<std::string>& stop_reason, AnswerSink& sink,
                                               ReasoningNotice& notice);

// Whether the payload is the "message_stop" event, the service's mark that the answer is whole.
bool is_message_stop(std::string_view payload);

// The turn of the blocks in index order: text concatenated; tool-use inputs parsed from their
// accumulated JSON ({} when empty, blank or invalid); signed thinking only when it has a signature;
// redacted thinking always. Fails as parse_tool_input does for an input nested too deeply.
core::Result<AssistantTurn> finish_anthropic_turn(const BlockMap& blocks, std::optional<std::string> stop_reason);

}  // namespace tavrin::ai
