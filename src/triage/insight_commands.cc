/*
 * Answers lookups for many ids at once and writes the category set by hand. Both lookups cut the
 * id list to the limit and walk it on one read connection, leaving out ids without a result. A
 * conversation id is first turned into a message id by latest_message_in_thread, then load_insight
 * treats it like any other. The category command checks its text, writes through
 * set_manual_category and emits its event only after that has succeeded.
 */
#include "triage/insight_commands.h"

#include <algorithm>
#include <limits>
#include <span>

#include "store/activity.h"
#include "triage/insight.h"

namespace tavrin::triage {

namespace {

// The span points into the caller's vector, which must outlive it; a shorter list passes whole.
std::span<const std::int64_t> considered(const std::vector<std::int64_t>& ids) {
  return std::span(ids).first(std::min(ids.size(), kMaxInsightIds));
}

}  // namespace

core::Result<std::optional<std::int64_t>> latest_message_in_thread(
    store::Connection& conn, std::int64_t thread_id, std::optional<std::int64_t> folder_id) {
  // The folder comparison yields 1 or 0, so it ranks rows without filtering them: a thread with
  // nothing in the folder still gives its newest message. A null folder is compared as 0, and
  // while no folder has that id the date decides.
  auto stmt = TV_TRY(conn.prepare_cached(
      "SELECT id FROM messages WHERE thread_id = ?1 "
      "ORDER BY (folder_id = coalesce(?2, 0)) DESC, date DESC, id DESC LIMIT 1"));
  stmt.bind_all(thread_id, folder_id);
  return stmt.query_row([](const store::Row& r) { return r.int64(0); });
}

core::Result<nlohmann::ordered_json> tavrin_insights(ipc::CommandContext& ctx,
                                                     std::vector<std::int64_t> ids,
                                                     std::optional<std::int64_t> folder_id) {
  return ctx.state.db.with_read_conn(
      "Tavrin assessments", [&](store::Connection& conn) -> core::Result<nlohmann::ordered_json> {
        auto answer = nlohmann::ordered_json::object();
        for (const std::int64_t id : considered(ids)) {
          std::optional<std::int64_t> message = id;
          if (id < 0) {
            // The smallest 64-bit integer has no positive counterpart and negating it would be
            // undefined, so the largest value takes its place.
            const std::int64_t thread = id == std::numeric_limits<std::int64_t>::min()
                                            ? std::numeric_limits<std::int64_t>::max()
                                            : -id;
            message = TV_TRY(latest_message_in_thread(conn, thread, folder_id));
          }
          if (!message) continue;
          // The key is the id as requested, so conversation -7 is answered under "-7" and not
          // under its message's id.
          if (auto insight = TV_TRY(load_insight(conn, *message)))
            answer[std::to_string(id)] = *insight;
        }
        return answer;
      });
}

core::Result<std::vector<std::int64_t>> tavrin_replied(ipc::CommandContext& ctx,
                                                       std::vector<std::int64_t> ids) {
  return ctx.state.db.with_read_conn(
      "Tavrin replied status",
      [&](store::Connection& conn) -> core::Result<std::vector<std::int64_t>> {
        std::vector<std::int64_t> replied;
        // Ids are looked up as they stand: a negative one is not resolved to a conversation, and a
        // repeated one can appear repeatedly in the answer.
        for (const std::int64_t id : considered(ids)) {
          // The cache hands back the one prepared statement, reset, for every id.
          auto stmt = TV_TRY(conn.prepare_cached(
              "SELECT EXISTS (SELECT 1 FROM tavrin_replied_messages WHERE id = ?1)"));
          stmt.bind_all(id);
          auto found = TV_TRY(stmt.query_row([](const store::Row& r) { return r.int64(0); }));
          if (found.value_or(0) == 1) replied.push_back(id);
        }
        return replied;
      });
}

core::Result<void> set_manual_category(store::Connection& conn, std::int64_t message_id,
                                       std::string_view category) {
  auto tx = TV_TRY(store::Transaction::begin(conn));
  auto owner_stmt = TV_TRY(conn.prepare_cached("SELECT account_id FROM messages WHERE id = ?1"));
  owner_stmt.bind_all(message_id);
  // The activity record needs the account, and the lookup stops an unknown message before anything
  // is written.
  auto account = TV_TRY(owner_stmt.query_row([](const store::Row& r) { return r.text(0); }));
  if (!account) return core::AppError::db("Query returned no rows");
  // A new row gets no details, so triage_consent_still_valid still lets the message be analysed
  // later.
  TV_TRY(conn.execute_cached(
      "INSERT INTO tavrin_insights(message_id, category, manual) VALUES(?1, ?2, 1) "
      "ON CONFLICT(message_id) DO UPDATE SET category = excluded.category, manual = 1",
      message_id, category));
  TV_TRY(store::record_activity(conn, *account, store::activity_kind::kCategorized, message_id));
  return tx.commit();
}

core::Result<void> tavrin_category(ipc::CommandContext& ctx, std::int64_t message_id,
                                   std::string category) {
  if (!is_insight_category(category)) {
    return core::AppError::other("tavrin", "Choose a valid category");
  }
  TV_TRY(ctx.state.db.with_conn(
      [&](store::Connection& conn) { return set_manual_category(conn, message_id, category); }));
  // Emitted after the commit, so a listener that reads again finds the new category.
  ipc::emit(ctx.events, ipc::TavrinChanged{});
  return core::ok();
}

}  // namespace tavrin::triage
