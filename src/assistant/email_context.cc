#include "assistant/email_context.h"

#include <mutex>

#include "assistant/helpers.h"
#include "assistant/message_loading.h"
#include "assistant/model_attachments.h"

namespace tavrin::assistant {

core::Result<AiMessage> load_ai_message(state::AppState& state, std::int64_t message_id) {
  sync::EngineMap engines;
  {
    std::lock_guard lock(state.engines_mutex);
    engines = state.engines;
  }
  return fetch_body_for_ai(state.db, engines, message_id);
}

core::Result<EmailContext> build_email_context(state::AppState& state, std::int64_t message_id,
                                               std::int64_t thread_limit, const AiConfig& config) {
  // An unknown message fails here with the store's no-row error.
  const std::vector<std::int64_t> ids = TV_TRY(state.db.with_conn(
      [&](store::Connection& conn) { return thread_context_ids(conn, message_id, thread_limit); }));
  EmailContext context;
  for (auto id : ids) context.messages.push_back(TV_TRY(load_ai_message(state, id)));

  AttachmentBudget budget = context_attachment_budget();
  const bool blocks_allowed = config.provider == ai::AiProvider::Anthropic;
  for (std::size_t i = ids.size(); i-- > 0;) {
    auto collected = collect_ai_attachments(state.db, state.data_dir, ids[i], budget, blocks_allowed);
    if (!collected.note.empty()) context.messages[i].attachments = std::move(collected.note);
    for (auto& block : collected.blocks) budget.blocks.push_back(std::move(block));
  }
  context.blocks = std::move(budget.blocks);
  return context;
}

}  // namespace tavrin::assistant
