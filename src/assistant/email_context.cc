/*
 * Collects the emails a model is shown and guards them against rows that change hands during the
 * slow loading. The conversation is first fixed as a list of message identities, then each body is
 * loaded against its identity, then attachments are gathered by row id under one budget, and
 * finally all identities are checked again. That last check has to follow the attachment reads,
 * since those cannot notice a reused row id themselves.
 */
#include "assistant/email_context.h"

#include <mutex>

#include "assistant/helpers.h"
#include "assistant/message_loading.h"
#include "assistant/model_attachments.h"

namespace tavrin::assistant {

namespace {

// Returns a copy so that the lock is released before any body is loaded; later changes to the
// state's map do not reach the caller's copy.
sync::EngineMap running_engines(state::AppState& state) {
  std::lock_guard lock(state.engines_mutex);
  return state.engines;
}

using Members = std::optional<std::vector<store::MessageIdentity>>;

// The emails of the context, oldest first, each as the message its row is now; read in the same
// closure as the check that `message` is still its row. None once it is not.
core::Result<Members> context_members(store::Db& db, const store::MessageIdentity& message, std::int64_t limit) {
  return db.with_conn([&](store::Connection& conn) -> core::Result<Members> {
    // An empty Members is a successful result meaning the message is gone, kept apart from a
    // database error.
    if (!TV_TRY(store::still_that_message(conn, message))) return Members();
    std::vector<store::MessageIdentity> members;
    for (auto id : TV_TRY(thread_context_ids(conn, message.message_id, limit))) {
      auto identity = TV_TRY(store::read_message_identity(conn, id));
      // The id was listed in this same closure, so a missing row is reported as a database error
      // and not as a vanished message.
      if (!identity) return core::AppError::db("Query returned no rows");
      members.push_back(*identity);
    }
    return Members(std::move(members));
  });
}

// Stops at the first member whose row no longer matches; an empty list gives true.
core::Result<bool> all_still_there(store::Db& db, const std::vector<store::MessageIdentity>& members) {
  return db.with_conn([&](store::Connection& conn) -> core::Result<bool> {
    for (const auto& member : members) {
      if (!TV_TRY(store::still_that_message(conn, member))) return false;
    }
    return true;
  });
}

}  // namespace

core::Result<AiMessage> load_ai_message(state::AppState& state, std::int64_t message_id) {
  return fetch_body_for_ai(state.db, running_engines(state), message_id);
}

core::Result<std::optional<AiMessage>> load_ai_message(state::AppState& state, const store::MessageIdentity& identity) {
  return fetch_body_of(state.db, running_engines(state), identity);
}

core::Result<EmailContext> build_email_context(state::AppState& state, const store::MessageIdentity& message,
                                               std::int64_t thread_limit, const AiConfig& config) {
  const Members members = TV_TRY(context_members(state.db, message, thread_limit));
  if (!members) return store::message_gone_error();
  // Copied once, so all bodies of this context are loaded with the same set of engines.
  const sync::EngineMap engines = running_engines(state);
  EmailContext context;
  for (const auto& member : *members) {
    auto loaded = TV_TRY(fetch_body_of(state.db, engines, member));
    if (!loaded) return store::message_gone_error();
    context.messages.push_back(std::move(*loaded));
  }

  AttachmentBudget budget = context_attachment_budget();
  const bool blocks_allowed = config.provider == ai::AiProvider::Anthropic;
  // Counts down to reach the newest email first: three members are visited as 2, 1, 0. The test
  // runs before the decrement, so the unsigned index never wraps inside the loop.
  for (std::size_t i = members->size(); i-- > 0;) {
    auto collected =
        collect_ai_attachments(state.db, state.data_dir, (*members)[i].message_id, budget, blocks_allowed);
    // Index i fits both lists because the loop above added exactly one message per member or
    // returned.
    if (!collected.note.empty()) context.messages[i].attachments = std::move(collected.note);
    // Stored in the budget, so the call for the next older email is handed the blocks collected so
    // far.
    for (auto& block : collected.blocks) budget.blocks.push_back(std::move(block));
  }
  // The attachments were read by row id: they are these emails' only while every row still is.
  if (!TV_TRY(all_still_there(state.db, *members))) return store::message_gone_error();
  context.blocks = std::move(budget.blocks);
  return context;
}

core::Result<EmailContext> build_email_context(state::AppState& state, std::int64_t message_id,
                                               std::int64_t thread_limit, const AiConfig& config) {
  // Fixes the identity once; from here on a row id taken over by another message is noticed by the
  // overload above.
  const auto identity = TV_TRY(
      state.db.with_conn([&](store::Connection& conn) { return store::read_message_identity(conn, message_id); }));
  if (!identity) return store::message_gone_error();
  return build_email_context(state, *identity, thread_limit, config);
}

}  // namespace tavrin::assistant
