/*
 * Sends a job's prompts to the model one after the other, streams the text out through a sink,
 * then does the work that needs the store. spawn_ai_stream starts the task, run_completion walks
 * the requests, and run_model_request picks the service and handles retries. In translation mode
 * the sink's buffer links the steps: finish_translation parses it as one reply after the last
 * batch, so a failure in an earlier batch leaves nothing saved.
 */
#include "assistant/completion.h"

#include <condition_variable>
#include <mutex>
#include <utility>

#include "ai/anthropic.h"
#include "ai/openai_compat.h"
#include "assistant/citations.h"
#include "core/unicode.h"
#include "store/bodies.h"
#include "store/message_identity.h"

namespace tavrin::assistant {

bool cancelled_during(std::chrono::milliseconds wait, const core::CancelToken& cancel) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  // The predicate is constantly false, so a spurious wakeup goes back to waiting; only the timeout
  // or a stop request ends it. The result would be false either way, hence the separate question
  // to the token.
  wake.wait_for(lock, cancel.stop_token(), wait, [] { return false; });
  return cancel.is_cancelled();
}

core::AppError cancelled_error() { return core::AppError::other("cancelled", "the request was cancelled"); }

core::Result<void> run_model_request(const CompletionTransport& connection, const AiRequestConfig& config,
                                     const ai::CompletionRequest& request, const ai::TextSink& text,
                                     ai::ReasoningNotice& notice, const core::CancelToken& cancel) {
  // A copy, because the cancel token and the pointer to the local retry_after belong to this call
  // alone.
  ai::AiTransport transport = connection.transport;
  transport.cancel = cancel;
  std::optional<std::chrono::seconds> retry_after;
  transport.retry_after = &retry_after;
  std::string_view token_key = ai::kMaxTokensKey;
  // One flag for each kind of retry, so a call makes at most three attempts: overloaded, then the
  // token key refused, then a last one whose error is returned whatever it is.
  bool overload_retried = false;
  bool token_retried = false;
  for (;;) {
    core::Result<std::optional<std::string>> outcome =
        config.endpoint
            ? ai::stream_openai_text(transport,
                                     ai::OpenAiEndpoint{config.endpoint->base_url, config.api_key,
                                                        config.endpoint->openrouter},
                                     request, token_key, text, notice)
            : ai::stream_anthropic_text(transport, config.api_key, request, text, &notice);
    if (outcome) return core::ok();
    const core::AppError& error = outcome.error();
    const auto overload_wait = ai::overload_retry_wait(retry_after, connection.overload_wait);
    // With no wait to use, an overload falls through to the last branch and is returned at once.
    if (error.is_other("ai_overloaded") && !overload_retried && overload_wait) {
      overload_retried = true;
      if (cancelled_during(*overload_wait, cancel)) return cancelled_error();
    } else if (error.is_other("ai_token_param") && config.endpoint && !token_retried) {
      token_retried = true;
      // The new key holds for the remaining attempts of this call; the next batch starts again
      // with kMaxTokensKey.
      token_key = ai::kMaxCompletionTokensKey;
    } else {
      return error;
    }
  }
}

namespace {

// Applies the reply's segments and stores the translation.
core::Result<void> finish_translation(store::Db& db, const TranslationJob& job, std::string_view reply,
                                      const core::CancelToken& cancel) {
  const content::TranslationAnswer answer = content::parse_marked_segments(reply);
  if (answer.empty()) return core::AppError::other("ai", "no translated segments in the reply");
  store::StoredTranslation translation;
  if (job.html) {
    translation.body_html = content::apply_translations(*job.html, job.segments, answer, true);
  } else if (job.text) {
    translation.body_text = content::apply_translations(*job.text, job.segments, answer, false);
  }
  if (job.segments.subject) {
    // The subject is looked up by its segment number: if it holds 7, entry 7 of the reply is the
    // translated subject. With no such entry the stored subject stays unset.
    auto found = answer.find(static_cast<std::uint32_t>(*job.segments.subject));
    if (found != answer.end() && !core::trim(found->second).empty()) {
      translation.subject = std::string(core::trim(found->second));
    }
  }
  translation.truncated = job.truncated || content::answer_misses_segments(job.segments, answer);
  // The last look at the token; a cancel arriving after this does not stop the save.
  if (cancel.is_cancelled()) return cancelled_error();
  return db.with_conn([&](store::Connection& conn) -> core::Result<void> {
    // The identity check and the save share one transaction, so the row that was checked is the
    // row the translation is saved for.
    auto tx = TV_TRY(store::Transaction::begin(conn));
    if (!TV_TRY(store::still_that_message(conn, job.message)))
      return store::message_gone_error();
    TV_TRY(store::save_translation(conn, job.message.message_id, job.lang, translation));
    return tx.commit();
  });
}

}  // namespace

AiRequestConfig request_config(const AiConfig& config) {
  return AiRequestConfig{.api_key = config.api_key, .model = config.model, .endpoint = config.endpoint};
}

core::Result<std::vector<Citation>> run_completion(const CompletionTransport& transport, CompletionJob job,
                                                   CompletionSink& sink, ai::ReasoningNotice& notice,
                                                   const core::CancelToken& cancel) {
  bool first = true;
  for (auto& messages : job.requests) {
    if (cancel.is_cancelled()) return cancelled_error();
    // Sent through the sink like reply text, so it reaches the buffer too. Without it the end of
    // one batch and the first marker of the next, such as "[[5]]", would share a line.
    if (!first && job.translation) TV_TRY(send_completion_delta(sink, "\n"));
    ai::CompletionRequest request{.model = job.config.model,
                                  .system = job.system,
                                  .messages = std::move(messages),
                                  .attachments = {},
                                  .max_tokens = job.max_tokens};
    if (first) request.attachments = std::move(job.attachments);
    first = false;
    TV_TRY(run_model_request(
        transport, job.config, request,
        [&](std::string_view piece) { return send_completion_delta(sink, piece); }, notice,
        cancel));
  }
  // A translation job must come with a store, since db is dereferenced here untested. This runs
  // before the citations are checked, so a failed save ends the job without them.
  if (job.translation) TV_TRY(finish_translation(*job.db, *job.translation, sink.buffer, cancel));
  if (job.db && !job.citations.empty()) {
    return job.db->with_conn(
        [&](store::Connection& conn) { return check_citations(conn, std::move(job.citations)); });
  }
  // Without a store the citations go back unchecked. The explicit move avoids a copy, as a member
  // is not moved implicitly on return.
  return std::move(job.citations);
}

void spawn_ai_stream(state::AppState& state, std::string request_id, CompletionTransport transport,
                     CompletionJob job, ipc::ChannelPtr channel) {
  // The lambda owns the job and moves it out when it runs, which is why it is mutable and good for
  // one run only.
  spawn_ai_task(state, std::move(request_id), channel,
                [transport = std::move(transport), job = std::move(job),
                 channel](const core::CancelToken& cancel) mutable {
                  CompletionSink sink{.channel = channel};
                  // Read before the job is moved into run_completion below.
                  if (job.translation) sink.segment_total = job.translation->segments.texts.size();
                  auto notice = reasoning_notice(channel);
                  return run_completion(transport, std::move(job), sink, notice, cancel);
                });
}

}  // namespace tavrin::assistant
