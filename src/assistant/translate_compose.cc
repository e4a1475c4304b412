/*
 * Prepares the model requests for translating an email and for drafting text, then hands them as a
 * CompletionJob to spawn_ai_stream. Everything is read and checked first, so an error returned
 * here comes before a stream exists. A translation's job also carries the segments, the message
 * identity and the database, because its result is stored at the end of the stream; a draft's job
 * carries none of these.
 */
#include "assistant/translate_compose.h"

#include "assistant/completion.h"
#include "assistant/email_context.h"
#include "assistant/style.h"
#include "content/translate.h"
#include "store/bodies.h"
#include "store/message_identity.h"

namespace tavrin::assistant {

namespace {

constexpr std::uint32_t kCompletionMaxTokens = 8192;

}  // namespace

core::Result<void> ai_translate(ipc::CommandContext& ctx, const AssistantServices& services, std::string request_id,
                                const std::optional<store::MessageIdentity>& identity, ipc::ChannelPtr channel) {
  // A page from before translations named their message cannot tell it from one that took its row
  // id since: such a translation is of a message that is gone.
  if (!identity) return store::message_gone_error();
  const AiConfig config = TV_TRY(resolve_ai_config(ctx.state.db, services));
  // Each read is made only while the row is still the message the page showed, and the
  // translation is stored only on it.
  const auto message = TV_TRY(load_ai_message(ctx.state, *identity));
  if (!message) return store::message_gone_error();
  // Two layers of optional: the outer is empty when the row is no longer the named message, the
  // inner when that message has no stored body. The check and the read share one closure and so
  // one connection.
  const auto stored = TV_TRY(ctx.state.db.with_conn(
      [&](store::Connection& conn) -> core::Result<std::optional<std::optional<store::StoredBody>>> {
        if (!TV_TRY(store::still_that_message(conn, *identity))) return std::nullopt;
        return store::load_body(conn, identity->message_id);
      }));
  if (!stored) return store::message_gone_error();

  TranslationJob translation{.lang = config.locale, .message = *identity};
  const std::optional<store::StoredBody>& body = *stored;
  // HTML wins whenever it is not empty, even if it yields no segments: a mail of images alone is
  // not translated from its text part.
  if (body && body->body_html && !body->body_html->empty()) {
    translation.html = body->body_html;
    translation.segments = content::collect_html_segments(*translation.html);
  } else if (body && body->body_text && !body->body_text->empty()) {
    translation.text = body->body_text;
    translation.segments = content::collect_text_segments(*translation.text);
  }
  if (translation.segments.texts.empty()) return core::AppError::other("ai", "nothing to translate");
  translation.truncated =
      content::limit_translation_batches(translation.segments, content::kTranslationMaxChars,
                                         content::kTranslationMaxSegments, content::kTranslationMaxBatches);
  // Added after the limits, so the subject is kept however much of the body was dropped, and after
  // the empty check, so it cannot stand alone as work.
  content::add_subject_segment(translation.segments, message->subject);

  CompletionJob job{.config = request_config(config), .max_tokens = kCompletionMaxTokens};
  // One request per batch, all sharing a single system text that each pass sets again. The
  // segments are moved into the job only after this loop has read them.
  for (const auto& batch : content::translation_batches(translation.segments)) {
    auto [system, user] = content::translation_prompt(config.locale, message->from, batch);
    job.system = std::move(system);
    job.requests.push_back(single_user_message(std::move(user)));
  }
  job.translation = std::move(translation);
  job.db = &ctx.state.db;
  spawn_ai_stream(ctx.state, std::move(request_id), services.models, std::move(job), std::move(channel));
  return core::ok();
}

core::Result<void> ai_compose(ipc::CommandContext& ctx, const AssistantServices& services, std::string request_id,
                              std::vector<AiTurn> turns, std::optional<std::int64_t> reply_to_message_id,
                              ipc::ChannelPtr channel) {
  const AiConfig config = TV_TRY(resolve_ai_config(ctx.state.db, services));
  // Stays empty without a reply-to id, and the prompt is then built from no messages.
  EmailContext context;
  if (reply_to_message_id) {
    context = TV_TRY(build_email_context(ctx.state, *reply_to_message_id, kComposeThreadLimit, config));
  }
  const AssistantPrefs prefs = TV_TRY(ctx.state.db.with_conn(load_assistant_prefs));
  auto [system, context_text] = compose_system_prompt(context.messages, prefs, config.date_line, config.locale);
  auto messages = turns_to_prompt_messages(turns, context_text.value_or(""));
  // Catches a request without turns, not one with blank turns: a single space still goes to the
  // model.
  if (messages.empty()) return core::AppError::other("ai", "no instruction provided");

  CompletionJob job{.config = request_config(config),
                    .system = std::move(system),
                    .requests = {std::move(messages)},
                    .attachments = std::move(context.blocks),
                    .max_tokens = kCompletionMaxTokens};
  spawn_ai_stream(ctx.state, std::move(request_id), services.models, std::move(job), std::move(channel));
  return core::ok();
}

}  // namespace tavrin::assistant
