/*
 * Turns the chunks of a streamed answer into one outcome: the final text, an error, or none while
 * more is due. Each payload that lines_ completes is parsed as JSON and sorted by its type, and
 * events of other types are passed over. The JSON helpers give none for a missing key or a value
 * of another kind, so an oddly shaped event needs no special case. The size bounds are tested
 * after the payloads, so a terminal event in the same chunk decides first.
 */
#include "ai/chatgpt_responses.h"

#include <nlohmann/json.hpp>

#include "ai/chatgpt_session.h"
#include "core/json.h"
#include "core/unicode.h"

namespace tavrin::ai {

namespace {

using nlohmann::json;

// The result points into `object` and is good only while that value lives unchanged.
const json* object_member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const json& object, std::string_view key) {
  const json* value = object_member(object, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// The output_text parts of the completed response, in order, without separators.
std::string completed_text(const json& event) {
  std::string text;
  const json* response = object_member(event, "response");
  const json* output = response ? object_member(*response, "output") : nullptr;
  if (!output || !output->is_array()) return text;
  for (const json& item : *output) {
    const json* content = object_member(item, "content");
    if (!content || !content->is_array()) continue;
    for (const json& part : *content) {
      if (text_member(part, "type") != "output_text") continue;
      if (auto piece = text_member(part, "text")) text += *piece;
    }
  }
  return text;
}


}  // namespace

core::Result<std::optional<std::string>> ResponsesStreamReader::feed(std::string_view chunk) {
  for (const std::string& payload : lines_.feed(chunk)) {
    if (payload.empty()) continue;  // an empty data line is no event; no parse needed to tell
    // Text that does not parse becomes a discarded value, which is no object: its type is none,
    // neither branch below matches and the loop goes on.
    json event = core::parse_json_lenient(payload).value_or(json::value_t::discarded);
    auto type = text_member(event, "type");
    if (type == "response.completed") {
      std::string text = completed_text(event);
      // Trimming serves this test alone; the text returned keeps its outer white space.
      if (core::trim(text).empty()) return core::AppError::other("chatgpt_response", "ChatGPT did not return text");
      if (AnswerChars{}.take(text) < text.size()) return answer_too_long();
      return std::optional<std::string>(std::move(text));
    }
    if (type == "error" || type == "response.failed" || type == "response.incomplete") {
      const json* response = object_member(event, "response");
      const json* error = response ? object_member(*response, "error") : nullptr;
      auto code = error ? text_member(*error, "code") : std::nullopt;
      // The nested response.error.code comes first; an event without one may carry the code at its
      // top level.
      if (!code) code = text_member(event, "code");
      // The failure came inside a stream, so a fixed 200 is passed and the 401 and 429 rules
      // cannot match: the code decides, or the general message ends in "(200)".
      return map_chatgpt_error(code, 200);
    }
  }
  if (lines_.over_limit())
    return core::AppError::other("chatgpt_response", "OpenAI response was too large");
  if (lines_.past_answer_bound()) return answer_too_long();
  return std::optional<std::string>();
}

}  // namespace tavrin::ai
