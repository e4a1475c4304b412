// The Anthropic Messages API client: streamed requests (text only, or with tools) posted to the
// base address + "/messages", and the key check. Every call sends the headers "x-api-key" (the key)
// and "anthropic-version" "2023-06-01"; calls with a body also the JSON content type.
//
// Status verdicts (check_anthropic_response): 429 and 502 to 599 "ai_overloaded"; 401 and 403
// "ai_key"; any other status but 200 "ai" with the error body's message or its whole text.
// Transport failures "network"; an error event in the stream "ai"; a stream that ends without
// "message_stop" "network" kAnswerCutOff. Text reaches the caller only through its sink while the
// stream is read; an event left without its closing blank line when the body ends is dropped.
// Retrying ("ai_overloaded" once, after 2 s) is the caller's business.
//
// Thread contract: stateless; each call blocks its thread for the whole exchange (see
// ai/http_client.h for time-outs and cancellation) and may run on any thread at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/anthropic_events.h"
#include "ai/http_client.h"
#include "ai/types.h"
#include "core/error.h"

namespace tavrin::ai {

// The messages as {"role", "content"} in order. The first message whose role is exactly "user"
// carries the attachments when there are any: its content becomes [text block of the content,
// then per attachment a text block `Attachment "<name>":` and its anthropic_image_block]. Every
// other message keeps its content as a plain string.
std::vector<nlohmann::ordered_json> to_anthropic_messages(const std::vector<PromptMessage>& messages,
                                                          const std::vector<AiAttachment>& attachments);

// The content of the user turn that carries the attachments: [text block of `text`, then per
// attachment a text block `Attachment "<name>":` and its anthropic_image_block].
nlohmann::ordered_json anthropic_attachment_content(std::string_view text, const std::vector<AiAttachment>& attachments);

// {"type": "image", "source": {base64 source}} for an image; {"type": "document", "title": name,
// "source": …} for a document.
nlohmann::ordered_json anthropic_image_block(const AiAttachment& attachment);

// The request bodies: "model", "max_tokens", "system" (always, also empty), "messages",
// "stream": true; with tools also "tools" when there is at least one.
nlohmann::ordered_json anthropic_text_body(const CompletionRequest& request);
nlohmann::ordered_json anthropic_tools_body(const ToolRequest& request);

// Streams a text-only request; every piece of answer text goes to `sink`, thinking raises
// `notice` when given. Answers the message's stop reason (none when no event carried one).
core::Result<std::optional<std::string>> stream_anthropic_text(const AiTransport& transport, std::string_view api_key,
                                                               const CompletionRequest& request, const TextSink& sink,
                                                               ReasoningNotice* notice);

// Streams a request with tools; text is appended to the caller's answer and sent as `delta`
// events as it arrives. Answers the assembled turn.
core::Result<AssistantTurn> stream_anthropic_tools(const AiTransport& transport, std::string_view api_key,
                                                   const ToolRequest& request, AnswerSink& sink,
                                                   ReasoningNotice& notice);

// GET base + "/models?limit=1": 200 accepts the key; 401/403 "ai_key" "the API key was rejected";
// any other status "ai" "unexpected response: <status>" (the body is never read); transport
// failures "network".
core::Result<void> verify_anthropic_key(const AiTransport& transport, std::string_view api_key);

}  // namespace tavrin::ai
