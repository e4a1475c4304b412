// The client of OpenAI-compatible chat-completions endpoints (OpenRouter, a local Ollama server,
// any server the user configures): addresses, request bodies, the streamed text-only request and
// the streamed request with tools, and the Ollama model-details request.
//
// Status verdicts are check_ai_response's (ai/http_client.h). A chunk carrying "error" ends the
// request with "ai" and its message, also after text was forwarded; "[DONE]" ends the reading at
// once; undecodable payloads are skipped; an unterminated last event is still handled when the body
// ends; a body that ends before "[DONE]" or a finish reason fails with "network" kAnswerCutOff. The
// retries on "ai_token_param" (token key "max_completion_tokens"), "ai_reasoning_param" (reasoning
// effort "none") and "ai_overloaded" (after 2 s) are the caller's.
//
// Thread contract: stateless; each request blocks its thread for the whole exchange and may run on
// any thread at once.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ai/http_client.h"
#include "ai/types.h"
#include "core/error.h"
#include "net/http.h"

namespace tavrin::ai {

// The OpenRouter API base address (the transport's; production: kOpenRouterBaseUrl).
std::string openrouter_base_url(const AiTransport& transport = {});

// The user's address as a base URL: trimmed, trailing "/" removed, then a trailing
// "/chat/completions" and the "/" before it; none unless it is an http or https URL with a host.
// The text keeps the user's spelling (it is not re-serialised).
std::optional<std::string> normalize_base_url(std::string_view text);

// The Ollama server's root behind its OpenAI-compatible address: trimmed, trailing "/" removed,
// then one trailing "/v1" removed.
std::string ollama_root_url(std::string_view text);

// POST root + "/api/show" with {"model": name}.
net::HttpRequest ollama_show_request(std::string_view root, std::string_view model);
// Sends ollama_show_request; the answer (any status) or the transport error.
core::Result<net::HttpResponse> ollama_show(const net::HttpClient& client, std::string_view root,
                                            std::string_view model);

// Where a chat request goes.
struct OpenAiEndpoint {
  std::string base_url;  // without a trailing "/"
  std::string api_key;   // empty: no Authorization header
  bool openrouter = false;
};

// "max_tokens" on a first attempt, "max_completion_tokens" after the endpoint refused the former.
inline constexpr std::string_view kMaxTokensKey = "max_tokens";
inline constexpr std::string_view kMaxCompletionTokensKey = "max_completion_tokens";

// {"model", "messages": [system message, then each message], "stream": true, <token key>}.
nlohmann::ordered_json build_chat_request(const CompletionRequest& request, std::string_view token_key);
// As build_chat_request with the request's JSON messages unchanged; with at least one tool also
// "tools", "tool_choice": "auto" and, when given, "reasoning_effort".
nlohmann::ordered_json build_tool_chat_request(const ToolRequest& request, std::string_view token_key,
                                               std::optional<std::string_view> reasoning_effort);

// POST base + "/chat/completions" with the JSON body; "Authorization: Bearer <key>" when the key
// is not empty; for OpenRouter also "HTTP-Referer" (the project page) and "X-Title" "Vund".
net::HttpRequest post_openai_compat(const OpenAiEndpoint& endpoint, const nlohmann::ordered_json& body);

namespace openai_compat {

// The records of a stream chunk. Unknown members are ignored and optional members may be null;
// requests with tools decode the same shape (ToolChunk).
struct FunctionDelta {
  std::optional<std::string> name;
  std::optional<std::string> arguments;
};
struct ToolCallDelta {
  std::uint64_t index = 0;  // required
  std::optional<std::string> id;
  std::optional<FunctionDelta> function;
};
struct Delta {
  std::optional<std::string> content;
  nlohmann::json reasoning;          // any JSON value; null when absent
  nlohmann::json reasoning_content;  // any JSON value; null when absent
  std::vector<ToolCallDelta> tool_calls;
};
struct Choice {
  Delta delta;  // empty when absent
  std::optional<std::string> finish_reason;
};
struct ApiError {
  std::string message;  // required
};
struct Chunk {
  std::vector<Choice> choices;  // empty when absent
  std::optional<ApiError> error;
};
using ToolChunk = Chunk;

// The chunk of one data payload; none when it cannot be decoded.
std::optional<Chunk> decode_chunk(std::string_view payload);

}  // namespace openai_compat

// True when the delta's "reasoning" or "reasoning_content" is a non-empty string, array or object.
bool delta_has_reasoning(const openai_compat::Choice& choice);

// Per tool-call index: the id, name and argument text accumulated so far.
struct ToolCallAccumulator {
  std::string id;
  std::string name;
  std::string arguments;
};
using ToolCallAccumulators = std::map<std::uint64_t, ToolCallAccumulator>;

// The calls in index order with their inputs parsed ({} when empty or not JSON); the stop reason
// is "tool_use" when there is a call, otherwise the stream's finish reason. Fails as
// parse_tool_input does for an input nested too deeply.
core::Result<AssistantTurn> finish_openai_turn(std::string text, const ToolCallAccumulators& calls,
                                 std::optional<std::string> finish_reason);

// Streams a text-only request (attachments are never sent); content goes to `sink`, reasoning
// raises `notice`, tool-call fragments are ignored. Answers the last finish reason.
core::Result<std::optional<std::string>> stream_openai_text(const AiTransport& transport,
                                                            const OpenAiEndpoint& endpoint,
                                                            const CompletionRequest& request,
                                                            std::string_view token_key, const TextSink& sink,
                                                            ReasoningNotice& notice);

// Streams a request with tools; content is appended to the caller's answer and sent as `delta`
// events, tool-call fragments are accumulated by index. Answers the assembled turn.
core::Result<AssistantTurn> stream_openai_tools(const AiTransport& transport, const OpenAiEndpoint& endpoint,
                                                const ToolRequest& request, std::string_view token_key,
                                                std::optional<std::string_view> reasoning_effort,
                                                AnswerSink& sink, ReasoningNotice& notice);

}  // namespace tavrin::ai
