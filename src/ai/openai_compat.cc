/*
 * Builds requests for chat-completions endpoints and for Ollama's model details, and turns a
 * streamed chat answer into text, tool calls and a finish reason. Both stream functions build a
 * body, wrap it with post_openai_compat and give it to read_chat_stream, which passes each payload
 * to handle_payload. That step decodes the chunk, sends text on through a TextJoiner and collects
 * the rest in an OpenAiStream that lives for one request. With tools, finish_openai_turn converts
 * the collected fragments once the stream has ended whole.
 */
#include "ai/openai_compat.h"

#include <utility>

#include "ai/decoding.h"
#include "core/json.h"
#include "core/unicode.h"
#include "net/url_guard.h"

namespace tavrin::ai {

namespace {

using core::AppError;
using core::Result;
using nlohmann::json;
using nlohmann::ordered_json;

// Sent to OpenRouter as the application's page and title.
constexpr std::string_view kProjectPageUrl = "https://github.com/tavrin/tavrin";
constexpr std::string_view kAppTitle = "Vund";

// The result is a view into the caller's text and must not outlive it. Text made only of slashes
// becomes empty.
std::string_view strip_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

ordered_json system_message(const std::string& system) { return {{"role", "system"}, {"content", system}}; }

// ---- Chunk decoding ------------------------------------------------------------------------

// Absent and null both read as "not there".
const json* member(const json& object, std::string_view key) {
  // The returned pointer refers into `object`, so it is good only while that document lives
  // unchanged.
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return nullptr;
  return &*found;
}

// Decoding is all or nothing: a wrong kind here passes up through decode_choice to decode_chunk,
// which drops the payload, so no half-read fragment reaches the accumulators. The index is
// required because fragments of one call are joined by it.
std::optional<openai_compat::ToolCallDelta> decode_tool_call(const json& value) {
  if (!value.is_object()) return std::nullopt;
  openai_compat::ToolCallDelta call;
  auto index = read_unsigned(value, "index");
  if (!index) return std::nullopt;
  call.index = *index;
  if (!read_optional_text(value, "id", call.id)) return std::nullopt;
  if (const json* function = member(value, "function")) {
    if (!function->is_object()) return std::nullopt;
    openai_compat::FunctionDelta f;
    if (!read_optional_text(*function, "name", f.name) || !read_optional_text(*function, "arguments", f.arguments)) {
      return std::nullopt;
    }
    call.function = std::move(f);
  }
  return call;
}

std::optional<openai_compat::Choice> decode_choice(const json& value) {
  if (!value.is_object()) return std::nullopt;
  openai_compat::Choice choice;
  // Read before the delta, because a choice without a delta returns early below and must still
  // carry its finish reason.
  if (!read_optional_text(value, "finish_reason", choice.finish_reason)) return std::nullopt;
  const json* delta = member(value, "delta");
  if (!delta) return choice;
  if (!delta->is_object()) return std::nullopt;
  if (!read_optional_text(*delta, "content", choice.delta.content)) return std::nullopt;
  // Kept as raw JSON of whatever kind, so an unusual reasoning value can't make the chunk
  // undecodable; counts_as_reasoning judges it later.
  if (const json* reasoning = member(*delta, "reasoning")) choice.delta.reasoning = *reasoning;
  if (const json* reasoning = member(*delta, "reasoning_content")) choice.delta.reasoning_content = *reasoning;
  if (const json* calls = member(*delta, "tool_calls")) {
    if (!calls->is_array()) return std::nullopt;
    for (const auto& item : *calls) {
      auto call = decode_tool_call(item);
      if (!call) return std::nullopt;
      choice.delta.tool_calls.push_back(std::move(*call));
    }
  }
  return choice;
}

// The second test is needed because empty() on a JSON string value is false even for "". So "", []
// and {} don't count, nor do numbers and booleans, while "x" or [1] does.
bool counts_as_reasoning(const json& value) {
  return (value.is_string() || value.is_array() || value.is_object()) && !value.empty() &&
         !(value.is_string() && value.get_ref<const std::string&>().empty());
}

// What one request keeps while its stream is read.
struct OpenAiStream {
  bool whole = false;  // "[DONE]" or a finish reason arrived
  std::optional<std::string> finish_reason;
  // Filled only for requests with tools; a text-only request passes its text on without keeping a
  // copy.
  std::string text;
  ToolCallAccumulators calls;
};

// Handles one payload of either kind of request: `sink` for text-only requests, `answer` (and
// the tool-call accumulators) for requests with tools.
Result<PayloadStep> handle_payload(std::string_view payload, OpenAiStream& stream, const TextSink* sink,
                                   AnswerSink* answer, ReasoningNotice& notice) {
  // Compared before decoding because "[DONE]" is not valid JSON: it would be skipped as
  // undecodable, and a stream without a finish reason would then look cut off.
  if (payload == "[DONE]") {
    stream.whole = true;
    return PayloadStep::Finish;
  }
  auto chunk = openai_compat::decode_chunk(payload);
  if (!chunk) return PayloadStep::Continue;
  // Checked ahead of the choices, so text in the same chunk as an error is not forwarded.
  if (chunk->error) return AppError::other("ai", service_error_excerpt(chunk->error->message));
  for (const auto& choice : chunk->choices) {
    if (delta_has_reasoning(choice)) notify_reasoning_once(notice);
    const auto& content = choice.delta.content;
    if (content && !content->empty()) {
      if (answer) {
        TV_TRY(forward_text_delta(*answer, *content));
        stream.text += *content;
      } else if (sink && *sink) {
        TV_TRY((*sink)(*content));
      }
    }
    if (answer) {
      for (const auto& call : choice.delta.tool_calls) {
        // The first fragment with a given index creates its entry, and later ones find it again,
        // even when calls are interleaved.
        ToolCallAccumulator& acc = stream.calls[call.index];
        // An id or name replaces the earlier one unless it is empty, so later fragments with blank
        // fields don't erase it. Arguments are appended instead: {"a" followed by :1} gives
        // {"a":1}.
        if (call.id && !call.id->empty()) acc.id = *call.id;
        if (call.function) {
          if (call.function->name && !call.function->name->empty()) acc.name = *call.function->name;
          if (call.function->arguments) acc.arguments += *call.function->arguments;
        }
      }
    }
    // This marks the answer whole but doesn't stop the reading, so later chunks are still handled.
    // If several reasons arrive, the last one stays.
    if (choice.finish_reason) {
      stream.finish_reason = choice.finish_reason;
      stream.whole = true;
    }
  }
  return PayloadStep::Continue;
}

// Reads the answer to `request` into `stream`; an answer without "[DONE]" or a finish reason was
// cut off.
Result<void> read_chat_stream(const AiTransport& transport, net::HttpRequest request,
                              OpenAiStream& stream, const TextSink* sink, AnswerSink* answer,
                              ReasoningNotice& notice) {
  // Text takes a detour: handle_payload writes to the joiner's holder, and the joiner's callback
  // passes it to the caller's sink or answer. Exactly one of `sink` and `answer` is set by the
  // callers, and that choice decides the kind of request throughout.
  TextJoiner joiner(
      [&](std::string_view text) -> Result<void> {
        if (answer) return forward_text_delta(*answer, text);
        return sink && *sink ? (*sink)(text) : core::ok();
      },
      &notice);
  const TextSink held_text = joiner.holder();
  AnswerSink held_answer{.answer = nullptr, .send_delta = held_text};
  auto read = stream_sse(
      transport, std::move(request), StatusTable::OpenAiCompatible, true,
      [&](std::string_view payload) {
        return handle_payload(payload, stream, answer ? nullptr : &held_text, answer ? &held_answer : nullptr,
                              notice);
      },
      &joiner);
  // Tool-call fragments count as something received, so an answer made only of calls isn't treated
  // as empty. The read's own error is dealt with first; only a read that passes is then checked
  // for a missing end mark.
  TV_TRY(unless_nothing_came(std::move(read), joiner.gave_text() || !stream.calls.empty()));
  if (!stream.whole) return answer_cut_off();
  return core::ok();
}

}  // namespace

namespace openai_compat {

// A chunk without "choices" is valid and simply empty. A single malformed choice, or an error
// without a readable message, makes the whole chunk undecodable.
std::optional<Chunk> decode_chunk(std::string_view payload) {
  auto parsed = core::parse_json_strict(payload);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  Chunk chunk;
  if (const json* choices = member(*parsed, "choices")) {
    if (!choices->is_array()) return std::nullopt;
    for (const auto& item : *choices) {
      auto choice = decode_choice(item);
      if (!choice) return std::nullopt;
      chunk.choices.push_back(std::move(*choice));
    }
  }
  if (const json* error = member(*parsed, "error")) {
    auto message = core::required_string(*error, "message");
    if (!message) return std::nullopt;
    chunk.error = ApiError{std::move(*message)};
  }
  return chunk;
}

}  // namespace openai_compat

std::string openrouter_base_url(const AiTransport& transport) { return transport.openrouter_base_url; }

std::optional<std::string> normalize_base_url(std::string_view text) {
  std::string_view base = strip_trailing_slashes(core::trim(text));
  if (base.ends_with("/chat/completions")) {
    base.remove_suffix(std::string_view("/chat/completions").size());
    base = strip_trailing_slashes(base);
  }
  // Parsed only as a check; the parts are discarded and the stripped text is returned.
  auto parsed = net::parse_url(base);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || parsed->host.empty()) {
    return std::nullopt;
  }
  return std::string(base);
}

std::string ollama_root_url(std::string_view text) {
  std::string_view root = strip_trailing_slashes(core::trim(text));
  if (root.ends_with("/v1")) root.remove_suffix(3);
  return std::string(root);
}

// `root` should come without a trailing slash, as the path added to it starts with one.
net::HttpRequest ollama_show_request(std::string_view root, std::string_view model) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = std::string(root) + "/api/show";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = core::dump_json(ordered_json{{"model", model}});
  return request;
}

Result<net::HttpResponse> ollama_show(const net::HttpClient& client, std::string_view root, std::string_view model) {
  return client.send(ollama_show_request(root, model));
}

// The token key is a parameter so that a retry can rename that one member while the rest of the
// body stays the same.
nlohmann::ordered_json build_chat_request(const CompletionRequest& request, std::string_view token_key) {
  ordered_json messages = ordered_json::array();
  messages.push_back(system_message(request.system));
  for (const auto& message : request.messages) messages.push_back({{"role", message.role}, {"content", message.content}});
  ordered_json body = {{"model", request.model}, {"messages", std::move(messages)}, {"stream", true}};
  body[std::string(token_key)] = request.max_tokens;
  return body;
}

nlohmann::ordered_json build_tool_chat_request(const ToolRequest& request, std::string_view token_key,
                                               std::optional<std::string_view> reasoning_effort) {
  ordered_json messages = ordered_json::array();
  messages.push_back(system_message(request.system));
  for (const auto& message : request.messages) messages.push_back(message);
  ordered_json body = {{"model", request.model}, {"messages", std::move(messages)}, {"stream", true}};
  body[std::string(token_key)] = request.max_tokens;
  // With an empty tool list a given reasoning effort is dropped too, leaving the same members as a
  // text-only body.
  if (!request.tools.empty()) {
    body["tools"] = request.tools;
    body["tool_choice"] = "auto";
    if (reasoning_effort) body["reasoning_effort"] = *reasoning_effort;
  }
  return body;
}

net::HttpRequest post_openai_compat(const OpenAiEndpoint& endpoint, const nlohmann::ordered_json& body) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = endpoint.base_url + "/chat/completions";
  if (!endpoint.api_key.empty()) request.headers.push_back({"Authorization", "Bearer " + endpoint.api_key});
  if (endpoint.openrouter) {
    request.headers.push_back({"HTTP-Referer", std::string(kProjectPageUrl)});
    request.headers.push_back({"X-Title", std::string(kAppTitle)});
  }
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = core::dump_json(body);
  return request;
}

bool delta_has_reasoning(const openai_compat::Choice& choice) {
  return counts_as_reasoning(choice.delta.reasoning) || counts_as_reasoning(choice.delta.reasoning_content);
}

Result<AssistantTurn> finish_openai_turn(std::string text, const ToolCallAccumulators& calls,
                                         std::optional<std::string> finish_reason) {
  AssistantTurn turn;
  turn.text = std::move(text);
  // The map is ordered by index, so calls come out in that order even if a fragment for index 1
  // arrived before one for index 0. One input that parse_tool_input refuses fails the whole turn.
  for (const auto& [index, acc] : calls)
    turn.tool_calls.push_back({acc.id, acc.name, TV_TRY(parse_tool_input(acc.arguments))});
  // Any call overrides the endpoint's own reason: "stop" or "tool_calls" becomes "tool_use" once a
  // call exists.
  turn.stop_reason = turn.tool_calls.empty() ? std::move(finish_reason) : std::optional<std::string>("tool_use");
  return turn;
}

Result<std::optional<std::string>> stream_openai_text(const AiTransport& transport, const OpenAiEndpoint& endpoint,
                                                      const CompletionRequest& request, std::string_view token_key,
                                                      const TextSink& sink, ReasoningNotice& notice) {
  OpenAiStream stream;
  TV_TRY(read_chat_stream(transport,
                          post_openai_compat(endpoint, build_chat_request(request, token_key)),
                          stream, &sink, nullptr, notice));
  // The explicit move is needed because a member of a local object is not moved implicitly on
  // return.
  return std::move(stream.finish_reason);
}

Result<AssistantTurn> stream_openai_tools(const AiTransport& transport, const OpenAiEndpoint& endpoint,
                                          const ToolRequest& request, std::string_view token_key,
                                          std::optional<std::string_view> reasoning_effort, AnswerSink& sink,
                                          ReasoningNotice& notice) {
  OpenAiStream stream;
  TV_TRY(read_chat_stream(
      transport,
      post_openai_compat(endpoint, build_tool_chat_request(request, token_key, reasoning_effort)),
      stream, nullptr, &sink, notice));
  // Reached only after a whole stream, so arguments are not parsed while fragments may still be
  // missing.
  return finish_openai_turn(std::move(stream.text), stream.calls, std::move(stream.finish_reason));
}

}  // namespace tavrin::ai
