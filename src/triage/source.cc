#include "triage/source.h"

#include <nlohmann/json.hpp>

#include "assistant/message_loading.h"
#include "core/json.h"
#include "core/unicode.h"

namespace tavrin::triage {

std::string source_message_json(const assistant::AiMessage& message, std::int64_t timestamp) {
  // nlohmann::json keeps its members sorted by name: body, date, sender, subject, timestamp.
  nlohmann::json object;
  object["body"] = std::string(core::code_point_prefix(message.body, kSourceBodyChars));
  object["date"] = message.date;
  object["sender"] = message.from;
  object["subject"] = message.subject;
  object["timestamp"] = timestamp;
  return core::dump_json(object);
}

core::Result<SourceMessage> load_ai_source_message(state::AppState& state, std::int64_t message_id,
                                                   const core::Timeouts& timeouts) {
  struct Located {
    store::MessageIdentity identity;
    std::string account_id;
    std::int64_t date;
  };
  auto row = TV_TRY(state.db.with_read_conn(
      "Tavrin source account", [&](store::Connection& conn) -> core::Result<Located> {
        // The identity first: whatever is read after it is of that message, or of one that took
        // its row id since, which the identity then no longer matches when the result is stored.
        auto identity = TV_TRY(store::read_message_identity(conn, message_id));
        if (!identity) return core::AppError::db("Query returned no rows");
        auto stmt = TV_TRY(conn.prepare_cached("SELECT account_id, date FROM messages WHERE id = ?1"));
        stmt.bind_all(message_id);
        auto found = TV_TRY(stmt.query_row([&](const store::Row& r) -> core::Result<Located> {
          return Located{*identity, TV_TRY(r.text(0)), TV_TRY(r.int64(1))};
        }));
        if (!found) return core::AppError::db("Query returned no rows");
        return std::move(*found);
      }));

  sync::EngineMap engines;
  {
    std::lock_guard lock(state.engines_mutex);
    engines = state.engines;
  }
  auto message = TV_TRY(assistant::fetch_body_for_ai(state.db, engines, message_id, timeouts));
  if (core::trim(message.body).empty()) {
    return core::AppError::other(
        "tavrin", "Open the email and wait until its text is downloaded before analyzing it");
  }
  return SourceMessage{std::move(row.account_id), row.identity, source_message_json(message, row.date)};
}

}  // namespace tavrin::triage
