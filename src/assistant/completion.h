// The streamed completion behind the single-answer AI commands (recap, translate, compose, and
// the style analysis through run_model_request): one or more model requests to the configured
// service, run one after the other, their text streamed to the page as `delta` events (or counted
// as `progress` while translating), ending with `done` and the job's citations or with the first
// failure as `error`.
//
// Thread contract: run_completion blocks its thread for the whole stream; spawn_ai_stream returns
// at once and runs it on a thread of its own (see spawn_ai_task).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ai/http_client.h"
#include "ai/types.h"
#include "assistant/ai_config.h"
#include "assistant/stream.h"
#include "content/translate.h"
#include "core/cancel.h"
#include "core/error.h"
#include "ipc/channel.h"
#include "state/app_state.h"
#include "store/db.h"
#include "store/message_identity.h"

namespace tavrin::assistant {

// What a request needs of the resolved AI configuration.
struct AiRequestConfig {
  std::string api_key;  // may be empty for an OpenAI-compatible service
  std::string model;
  std::optional<AiEndpoint> endpoint{};  // none: the Anthropic Messages API
};

// Translation mode: the body's segments go out in batches (one request each), progress counts the
// segment markers of the reply, and the translated body is stored at the end (in the job's store),
// only while the message's row is still the message translated.
struct TranslationJob {
  std::string lang;  // the target locale, also the key of the stored translation
  content::TranslationSegments segments{};
  std::optional<std::string> html{};  // the stored bodies the segments were collected from
  std::optional<std::string> text{};
  store::MessageIdentity message{};   // taken before its subject and bodies were read
  bool truncated = false;  // segments were dropped because the body was too long
};

// One streamed completion.
struct CompletionJob {
  AiRequestConfig config;
  std::string system{};
  // Each list is one model request, sent in order.
  std::vector<std::vector<ai::PromptMessage>> requests{};
  // Go with the first request, on the Anthropic path only.
  std::vector<ai::AiAttachment> attachments{};
  std::uint32_t max_tokens = 8192;
  // Carried by the final `done`; with a store, each one checked there as the answer ends
  // (check_citations), so that one whose message was removed meanwhile reads as gone and never
  // opens the message that took its row id.
  std::vector<Citation> citations{};
  std::optional<TranslationJob> translation{};
  // Where the translation is stored and the citations are checked.
  store::Db* db = nullptr;
};

// The job's request fields of a resolved configuration (the rest of it stays with the command).
AiRequestConfig request_config(const AiConfig& config);

// Waits `wait`, or less when the request is cancelled meanwhile. Answers whether it was.
bool cancelled_during(std::chrono::milliseconds wait, const core::CancelToken& cancel);
// The error of a request abandoned through its cancel handle.
core::AppError cancelled_error();

// One model request with its retries: an overloaded service once more after the wait (or the
// delay of its Retry-After, see ai::overload_retry_wait), and an OpenAI-compatible one once more
// with the token limit under "max_completion_tokens" when the service asks for it. Every text piece
// goes to `text`; a cancel gives "cancelled".
core::Result<void> run_model_request(const CompletionTransport& transport, const AiRequestConfig& config,
                                     const ai::CompletionRequest& request, const ai::TextSink& text,
                                     ai::ReasoningNotice& notice, const core::CancelToken& cancel);

// Runs the job's requests in order, each text piece through `sink` and reasoning through
// `notice`. A request is sent once more when the service is overloaded (after the wait), and an
// OpenAI-compatible one once more with the token limit under "max_completion_tokens" when the
// service asks for it. The first failing request ends the run with its error; a cancel ends it
// with "cancelled". Answers the job's citations.
// In translation mode `sink` counts markers (its segment total set), a line feed separates the
// replies of two batches, and once every batch succeeded the reply's "[[n]]" entries are applied
// to the stored HTML (else the plain text) and saved as the message's translation into `lang`,
// marked truncated when the job was or a segment went unanswered; the subject's entry, trimmed,
// when it is not blank. A reply without any entry: "ai" "no translated segments in the reply",
// nothing stored. A message whose row is no longer the message translated (removed meanwhile):
// "mail" "message no longer exists", nothing stored. A cancel before the save stores nothing.
// Citations checked as `citations` says.
core::Result<std::vector<Citation>> run_completion(const CompletionTransport& transport, CompletionJob job,
                                                   CompletionSink& sink, ai::ReasoningNotice& notice,
                                                   const core::CancelToken& cancel);

// Starts run_completion for the request as a task registered under `request_id` (spawn_ai_task):
// `delta` events (`progress` when translating), `reasoning` at most once, then `done` with the
// job's citations or `error`.
void spawn_ai_stream(state::AppState& state, std::string request_id, CompletionTransport transport,
                     CompletionJob job, ipc::ChannelPtr channel);

}  // namespace tavrin::assistant
