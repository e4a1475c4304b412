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
                                std::int64_t message_id, ipc::ChannelPtr channel) {
  const AiConfig config = TV_TRY(resolve_ai_config(ctx.state.db, services));
  // Taken before the message is read: the translation is stored only on the message read.
  const auto identity = TV_TRY(ctx.state.db.with_conn(
      [&](store::Connection& conn) { return store::read_message_identity(conn, message_id); }));
  if (!identity) return core::AppError::db("Query returned no rows");
  const AiMessage message = TV_TRY(load_ai_message(ctx.state, message_id));
  const auto stored = TV_TRY(
      ctx.state.db.with_conn([&](store::Connection& conn) { return store::load_body(conn, message_id); }));

  TranslationJob translation{.lang = config.locale, .message = *identity};
  if (stored && stored->body_html && !stored->body_html->empty()) {
    translation.html = stored->body_html;
    translation.segments = content::collect_html_segments(*translation.html);
  } else if (stored && stored->body_text && !stored->body_text->empty()) {
    translation.text = stored->body_text;
    translation.segments = content::collect_text_segments(*translation.text);
  }
  if (translation.segments.texts.empty()) return core::AppError::other("ai", "nothing to translate");
  translation.truncated =
      content::limit_translation_batches(translation.segments, content::kTranslationMaxChars,
                                         content::kTranslationMaxSegments, content::kTranslationMaxBatches);
  content::add_subject_segment(translation.segments, message.subject);

  CompletionJob job{.config = request_config(config), .max_tokens = kCompletionMaxTokens};
  for (const auto& batch : content::translation_batches(translation.segments)) {
    auto [system, user] = content::translation_prompt(config.locale, message.from, batch);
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
  EmailContext context;
  if (reply_to_message_id) {
    context = TV_TRY(build_email_context(ctx.state, *reply_to_message_id, kComposeThreadLimit, config));
  }
  const AssistantPrefs prefs = TV_TRY(ctx.state.db.with_conn(load_assistant_prefs));
  auto [system, context_text] = compose_system_prompt(context.messages, prefs, config.date_line, config.locale);
  auto messages = turns_to_prompt_messages(turns, context_text.value_or(""));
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
