/*
 * Builds the JSON bodies and headers for the Messages API, streams the answers and checks a key.
 * Both streaming calls follow one path: a body builder feeds messages_request,
 * read_messages_stream hands each event payload to a handler, and the handler's text goes through
 * a TextJoiner to the caller's sink. The handler also fills local state, such as the stop reason
 * or the tool blocks, which is used only after the whole stream has been read without error.
 * Nothing is kept between calls.
 */
#include "ai/anthropic.h"

#include <algorithm>
#include <functional>
#include <variant>

#include <fmt/format.h>

#include "core/json.h"

namespace tavrin::ai {

namespace {

using core::AppError;
using core::Result;
using nlohmann::ordered_json;

constexpr std::string_view kAnthropicVersion = "2023-06-01";

std::vector<net::HttpHeader> anthropic_headers(std::string_view api_key) {
  return {{"x-api-key", std::string(api_key)}, {"anthropic-version", std::string(kAnthropicVersion)}};
}

net::HttpRequest messages_request(const AiTransport& transport, std::string_view api_key, const ordered_json& body) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = transport.anthropic_base_url + "/messages";
  request.headers = anthropic_headers(api_key);
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = core::dump_json(body);
  return request;
}

// Reads the answer to `request`, each payload through `handle`; an answer without "message_stop"
// was cut off.
Result<void> read_messages_stream(
    const AiTransport& transport, net::HttpRequest request, TextJoiner& joiner,
    const std::function<Result<void>(std::string_view payload)>& handle) {
  bool whole = false;
  TV_TRY(stream_sse(
      transport, std::move(request), StatusTable::Anthropic, false,
      [&](std::string_view payload) -> Result<PayloadStep> {
        // The handler runs first and its error leaves the lambda at once, so a payload that fails
        // never counts as the end of the message.
        TV_TRY(handle(payload));
        // Once set, the flag stays set: reading continues after "message_stop", and a later
        // payload must not clear it.
        whole = whole || is_message_stop(payload);
        return PayloadStep::Continue;
      },
      &joiner));
  // Reached only when the transfer itself succeeded; an earlier error was already returned by
  // TV_TRY and is not replaced by the cut-off one.
  if (!whole) return answer_cut_off();
  return core::ok();
}

ordered_json body_head(const std::string& model, std::uint32_t max_tokens, const std::string& system) {
  ordered_json body = ordered_json::object();
  body["model"] = model;
  body["max_tokens"] = max_tokens;
  body["system"] = system;
  return body;
}

}  // namespace

nlohmann::ordered_json anthropic_image_block(const AiAttachment& attachment) {
  ordered_json source = {{"type", "base64"}, {"media_type", attachment.media_type}, {"data", attachment.data}};
  switch (attachment.kind) {
    case AiAttachmentKind::Image:
      return {{"type", "image"}, {"source", std::move(source)}};
    case AiAttachmentKind::Document:
      return {{"type", "document"}, {"title", attachment.name}, {"source", std::move(source)}};
  }
  // Only a value outside the enumerators gets here, and the result is then JSON null.
  return {};
}

// The label before each attachment ties its name to the block after it; two attachments give 1 + 2
// * 2 = 5 blocks.
nlohmann::ordered_json anthropic_attachment_content(std::string_view text, const std::vector<AiAttachment>& attachments) {
  ordered_json blocks = ordered_json::array();
  blocks.push_back({{"type", "text"}, {"text", text}});
  for (const auto& attachment : attachments) {
    blocks.push_back({{"type", "text"}, {"text", fmt::format("Attachment \"{}\":", attachment.name)}});
    blocks.push_back(anthropic_image_block(attachment));
  }
  return blocks;
}

std::vector<nlohmann::ordered_json> to_anthropic_messages(const std::vector<PromptMessage>& messages,
                                                          const std::vector<AiAttachment>& attachments) {
  std::vector<ordered_json> out;
  // Starting as true when there are no attachments keeps every content a plain string; otherwise
  // the flag lets only the first "user" message take them.
  bool attached = attachments.empty();
  for (const auto& message : messages) {
    ordered_json converted = {{"role", message.role}, {"content", message.content}};
    if (!attached && message.role == "user") {
      attached = true;
      converted["content"] = anthropic_attachment_content(message.content, attachments);
    }
    out.push_back(std::move(converted));
  }
  return out;
}

nlohmann::ordered_json anthropic_text_body(const CompletionRequest& request) {
  ordered_json body = body_head(request.model, request.max_tokens, request.system);
  body["messages"] = to_anthropic_messages(request.messages, request.attachments);
  body["stream"] = true;
  return body;
}

nlohmann::ordered_json anthropic_tools_body(const ToolRequest& request) {
  ordered_json body = body_head(request.model, request.max_tokens, request.system);
  // These messages are already JSON and go out unchanged, so any attachment blocks must be in them
  // beforehand.
  body["messages"] = request.messages;
  body["stream"] = true;
  if (!request.tools.empty()) body["tools"] = request.tools;
  return body;
}

Result<std::optional<std::string>> stream_anthropic_text(const AiTransport& transport, std::string_view api_key,
                                                         const CompletionRequest& request, const TextSink& sink,
                                                         ReasoningNotice* notice) {
  std::optional<std::string> stop_reason;
  // The joiner must outlive the read: the handler writes to its holder, and the joiner passes the
  // text of one network read to `sink` as one piece.
  TextJoiner joiner(sink, notice);
  const TextSink held = joiner.holder();
  auto read = read_messages_stream(transport, messages_request(transport, api_key, anthropic_text_body(request)),
                                   joiner, [&](std::string_view payload) {
                                     return handle_anthropic_event(payload, held, stop_reason, notice);
                                   });
  // The error is judged together with whether text came: an answer that hits a size bound with
  // nothing to show is reported as "ai_no_answer", not as too long.
  TV_TRY(unless_nothing_came(std::move(read), joiner.gave_text()));
  return stop_reason;
}

Result<AssistantTurn> stream_anthropic_tools(const AiTransport& transport, std::string_view api_key,
                                             const ToolRequest& request, AnswerSink& sink, ReasoningNotice& notice) {
  BlockMap blocks;
  std::optional<std::string> stop_reason;
  TextJoiner joiner([&sink](std::string_view text) { return forward_text_delta(sink, text); }, &notice);
  // The handler's sink has no answer string of its own; text reaches the caller's `sink` only
  // through the joiner's lambda above, so it is not added twice.
  AnswerSink held{.answer = nullptr, .send_delta = joiner.holder()};
  auto read = read_messages_stream(
      transport, messages_request(transport, api_key, anthropic_tools_body(request)), joiner,
      [&](std::string_view payload) {
        return handle_anthropic_tool_event(payload, blocks, stop_reason, held, notice);
      });
  // Blocks fill up while events arrive, so a tool call counts even if the read failed halfway.
  // Endless tool arguments thus stay "ai_too_long", while thinking alone still counts as no
  // answer.
  const bool tool_call = std::ranges::any_of(
      blocks, [](const auto& entry) { return std::holds_alternative<stream_block::ToolUse>(entry.second); });
  TV_TRY(unless_nothing_came(std::move(read), joiner.gave_text() || tool_call));
  // After a failed read the partial blocks are dropped with this frame, and the caller gets no
  // turn.
  return finish_anthropic_turn(blocks, std::move(stop_reason));
}

Result<void> verify_anthropic_key(const AiTransport& transport, std::string_view api_key) {
  net::HttpRequest request;
  request.url = transport.anthropic_base_url + "/models?limit=1";
  request.headers = anthropic_headers(api_key);
  return check_key_request(transport, std::move(request));
}

}  // namespace tavrin::ai
