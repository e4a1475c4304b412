#include "assistant/recap.h"

#include <algorithm>

#include "assistant/citations.h"
#include "assistant/completion.h"
#include "assistant/email_context.h"
#include "assistant/prompts.h"

namespace tavrin::assistant {

namespace {

// Parameter 1 is the folder id: that folder, or every inbox when it is negative.
constexpr std::string_view kScope =
    "((?1 >= 0 AND folder_id = ?1) OR (?1 < 0 AND folder_id IN (SELECT id FROM folders WHERE role = 'inbox')))";

constexpr std::uint32_t kRecapMaxTokens = 8192;

core::AppError no_unread() { return core::AppError::other("mail", "no unread messages"); }

}  // namespace

core::Result<std::pair<std::vector<RecapRow>, std::int64_t>> load_recap_rows(store::Connection& conn,
                                                                             std::int64_t folder_id) {
  auto rows_stmt = TV_TRY(conn.prepare_cached(
      std::string("SELECT id, thread_id, folder_id, COALESCE(subject, ''), "
                  "COALESCE(NULLIF(from_name, ''), COALESCE(from_addr, '')) FROM messages WHERE ") +
      std::string(kScope) + " AND is_read = 0 ORDER BY date DESC LIMIT +?2"));
  rows_stmt.bind_all(folder_id, kRecapLimit);
  auto rows = TV_TRY(rows_stmt.query_all([](const store::Row& r) -> core::Result<RecapRow> {
    return RecapRow{TV_TRY(r.int64(0)), TV_TRY(r.opt_int64(1)), TV_TRY(r.int64(2)), TV_TRY(r.text(3)),
                    TV_TRY(r.text(4)), {}};
  }));
  for (auto& row : rows) {
    auto identity = TV_TRY(store::read_message_identity(conn, row.id));
    if (identity) row.identity = *identity;
  }
  auto count_stmt =
      TV_TRY(conn.prepare(std::string("SELECT COUNT(*) FROM messages WHERE ") + std::string(kScope) + " AND is_read = 0"));
  count_stmt.bind(1, folder_id);
  auto total = TV_TRY(count_stmt.query_row([](const store::Row& r) { return r.int64(0); }));
  return std::pair{std::move(rows), total.value_or(0)};
}

core::Result<void> ai_recap(ipc::CommandContext& ctx, const AssistantServices& services, std::string request_id,
                            std::int64_t folder_id, ipc::ChannelPtr channel) {
  const AiConfig config = TV_TRY(resolve_ai_config(ctx.state.db, services));
  auto [rows, total] = TV_TRY(
      ctx.state.db.with_conn([&](store::Connection& conn) { return load_recap_rows(conn, folder_id); }));
  if (rows.empty()) return no_unread();

  std::vector<Citation> citations;
  std::vector<RecapEmail> emails;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    send_event(*channel, StreamProgress{i + 1, rows.size()});
    auto message = load_ai_message(ctx.state, rows[i].id);
    if (!message) continue;
    const std::uint64_t index = citations.size() + 1;
    citations.push_back(citation_of(index, rows[i].identity, rows[i].thread_id, rows[i].subject, rows[i].sender));
    emails.push_back(RecapEmail{index, message->from, message->date, message->subject, message->body});
  }
  if (emails.empty()) return no_unread();

  const std::uint64_t kept = emails.size();
  const std::uint64_t left_out = total > 0 && static_cast<std::uint64_t>(total) > kept ? total - kept : 0;
  PromptTexts prompt = recap_system_prompt(emails, left_out, config.date_line, config.locale);
  CompletionJob job{.config = request_config(config),
                    .system = std::move(prompt.system),
                    .requests = {single_user_message(std::move(prompt.user))},
                    .max_tokens = kRecapMaxTokens,
                    .citations = std::move(citations),
                    .db = &ctx.state.db};
  spawn_ai_stream(ctx.state, std::move(request_id), services.models, std::move(job), std::move(channel));
  return core::ok();
}

}  // namespace tavrin::assistant
