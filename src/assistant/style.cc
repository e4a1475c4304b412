/*
 * Reads and saves the settings behind the user's writing manner, and learns a style profile by
 * having the model describe samples of sent mail. The analysis gathers configuration, ids, samples
 * and prompt before it spawns its task, so a failure up to there is the command's own answer,
 * though progress may already have been sent. The task streams the reply to the channel and
 * collects it at the same time; the collected text goes to save_style_profile, and
 * load_assistant_prefs hands it out later.
 */
#include "assistant/style.h"

#include "assistant/completion.h"
#include "assistant/email_context.h"
#include "assistant/helpers.h"
#include "content/body_text.h"
#include "core/unicode.h"
#include "store/settings.h"

namespace tavrin::assistant {

namespace {

constexpr std::int64_t kSentConsidered = 100;
constexpr std::size_t kSamplesUsed = 40;
constexpr std::size_t kSampleMinChars = 25;
constexpr std::size_t kSampleMaxChars = 1200;
constexpr std::uint32_t kStyleMaxTokens = 4096;

}  // namespace

core::Result<AssistantPrefs> load_assistant_prefs(store::Connection& conn) {
  AssistantPrefs prefs;
  if (auto name = non_blank_text(TV_TRY(store::read_setting(conn, "ai_user_name")))) {
    prefs.name = std::move(*name);
  } else {
    auto stmt = TV_TRY(conn.prepare_cached("SELECT COALESCE(NULLIF(display_name, ''), email) FROM accounts LIMIT 1"));
    auto first = TV_TRY(stmt.query_row([](const store::Row& r) { return r.opt_text(0); }));
    // The outer optional is empty when there is no account, the inner one when the selected column
    // is NULL; either gives the fixed name.
    prefs.name = first && *first ? std::move(**first) : "the user";
  }
  auto style = TV_TRY(store::read_setting(conn, "ai_style"));
  if (style && !style->empty() && *style != "auto") prefs.style = std::move(style);
  prefs.instructions = TV_TRY(store::read_setting(conn, "ai_instructions"));
  prefs.style_profile = TV_TRY(store::read_setting(conn, "ai_style_profile"));
  return prefs;
}

core::Result<void> save_style_profile(store::Connection& conn, std::string_view profile) {
  // The profile goes first so that a failed write cannot switch the style to "mine" without the
  // new profile behind it.
  TV_TRY(store::write_setting(conn, "ai_style_profile", profile));
  return store::write_setting(conn, "ai_style", "mine");
}

core::Result<std::vector<std::int64_t>> sent_message_ids(store::Connection& conn) {
  auto stmt = TV_TRY(conn.prepare_cached(
      "SELECT m.id FROM messages m JOIN folders f ON m.folder_id = f.id WHERE f.role = 'sent' "
      "ORDER BY m.date DESC LIMIT +?1"));
  stmt.bind(1, kSentConsidered);
  return stmt.query_all([](const store::Row& r) { return r.int64(0); });
}

core::Result<void> ai_analyze_style(ipc::CommandContext& ctx, const AssistantServices& services,
                                    std::string request_id, ipc::ChannelPtr channel) {
  const AiConfig config = TV_TRY(resolve_ai_config(ctx.state.db, services));
  const auto ids = TV_TRY(ctx.state.db.with_conn(sent_message_ids));
  if (ids.empty()) return core::AppError::other("ai_no_sent", "no sent messages to analyze");
  std::vector<std::string> samples;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Sent before the limit is checked, so with 45 ids and 40 samples held the page still gets 41
    // of 45 before the loop ends.
    send_event(*channel, StreamProgress{i + 1, ids.size()});
    if (samples.size() >= kSamplesUsed) break;
    auto message = load_ai_message(ctx.state, ids[i]);
    if (!message) continue;
    const std::string text = content::strip_quoted(message->body);
    // Counted after the quoted part is gone, so a two-letter reply above a long quote does not
    // pass as a sample.
    if (core::code_point_count(text) < kSampleMinChars) continue;
    samples.push_back(truncate_text(text, kSampleMaxChars));
  }
  if (samples.empty()) return core::AppError::other("ai_no_sent", "no sent messages with text to analyze");

  PromptTexts prompt = style_analysis_prompt(samples, config.locale);
  store::Db& db = ctx.state.db;
  spawn_ai_task(ctx.state, std::move(request_id), channel,
                [transport = services.models, request = request_config(config), prompt = std::move(prompt), &db,
                 channel](const core::CancelToken& cancel) -> core::Result<std::vector<Citation>> {
                  TextDeltaSink sink{.channel = channel, .answer = {}};
                  auto notice = reasoning_notice(channel);
                  const ai::CompletionRequest completion{.model = request.model,
                                                         .system = prompt.system,
                                                         .messages = single_user_message(prompt.user),
                                                         .attachments = {},
                                                         .max_tokens = kStyleMaxTokens};
                  TV_TRY(run_model_request(
                      transport, request, completion,
                      [&](std::string_view piece) { return send_text_delta(sink, piece); }, notice,
                      cancel));
                  // The page got the untrimmed pieces; the trimming affects the stored copy alone.
                  const std::string profile(core::trim(sink.answer));
                  (void)db.with_conn([&](store::Connection& conn) { return save_style_profile(conn, profile); });
                  return std::vector<Citation>{};
                });
  return core::ok();
}

}  // namespace tavrin::assistant
