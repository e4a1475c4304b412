/*
 * Converts insights to and from JSON and reads and writes their rows. A stored insight is split:
 * the details text carries the wording, while category and deadline have columns of their own.
 * load_insight joins the two again, with the columns overriding the text, and then derives
 * follow-up, source and overdue from the clock it is given. save_insight runs its checks, the
 * upsert and the activity record in one transaction, and returns before the first write when a
 * check fails.
 */
#include "triage/insight.h"

#include <limits>

#include "core/json.h"
#include "store/activity.h"

namespace tavrin::triage {

namespace {

// from + count × 3600, held at the limits of a 64-bit integer instead of wrapping.
std::int64_t add_hours_saturating(std::int64_t from, std::int64_t count) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t added = 0;
  // 3600 is positive, so the sign of count alone tells which limit the product passed. An ordinary
  // 48 gives 172800.
  if (__builtin_mul_overflow(count, std::int64_t{3600}, &added)) return count > 0 ? kMax : kMin;
  std::int64_t sum = 0;
  // A sum overflows only when both parts have the same sign, so the sign of added picks the limit:
  // a date 3600 below the maximum plus 172800 gives the maximum.
  if (__builtin_add_overflow(from, added, &sum)) return added > 0 ? kMax : kMin;
  return sum;
}

// Text that is not JSON and JSON that lacks a required member both fall through to the default
// insight. Bad details therefore cost only the wording; load_insight still fills category and
// deadline from the columns.
Insight stored_or_empty(const std::optional<std::string>& details) {
  if (details) {
    if (auto json = core::parse_json_strict(*details)) {
      if (auto insight = insight_from_json(*json)) return std::move(*insight);
    }
  }
  return Insight{};
}

}  // namespace

bool is_insight_category(std::string_view text) {
  return text == "reply" || text == "action" || text == "waiting" || text == "information" || text == "review";
}

void to_json(nlohmann::ordered_json& out, const Insight& insight) {
  // The ordered object keeps members in the order of the assignments below, so moving a line
  // changes the output.
  out = nlohmann::ordered_json::object();
  out["category"] = insight.category;
  out["summaryAr"] = insight.summary_ar;
  out["summaryOriginal"] = insight.summary_original;
  out["requiredAction"] = insight.required_action;
  out["due"] = insight.due;
  out["evidence"] = insight.evidence;
  out["priority"] = insight.priority;
  // An unset value is written as null, so the key is present either way.
  out["deadlineAt"] = insight.deadline_at ? nlohmann::ordered_json(*insight.deadline_at) : nullptr;
  out["followupAt"] = insight.followup_at ? nlohmann::ordered_json(*insight.followup_at) : nullptr;
  out["deadlineSource"] = insight.deadline_source ? nlohmann::ordered_json(*insight.deadline_source) : nullptr;
  out["overdue"] = insight.overdue;
}

// The first missing member ends the read with its error, so a half-filled insight is not returned.
core::Result<Insight> insight_from_json(const nlohmann::json& object) {
  Insight insight;
  insight.category = TV_TRY(core::required_string(object, "category"));
  insight.summary_ar = TV_TRY(core::required_string(object, "summaryAr"));
  insight.summary_original = TV_TRY(core::required_string(object, "summaryOriginal"));
  insight.required_action = TV_TRY(core::required_string(object, "requiredAction"));
  insight.due = TV_TRY(core::required_string(object, "due"));
  insight.evidence = TV_TRY(core::required_string(object, "evidence"));
  insight.priority = TV_TRY(core::optional_string(object, "priority")).value_or("normal");
  return insight;
}

// Takes a copy, so clearing the computed members leaves the caller's insight as it was. Their keys
// stay in the text as null and false.
std::string insight_details_text(Insight insight) {
  insight.deadline_at.reset();
  insight.followup_at.reset();
  insight.deadline_source.reset();
  insight.overdue = false;
  nlohmann::ordered_json json;
  to_json(json, insight);
  return core::dump_json(json);
}

core::Result<std::optional<Insight>> load_insight(store::Connection& conn, std::int64_t message_id,
                                                  const core::Clock& clock) {
  struct Stored {
    std::string category;
    std::optional<std::string> details;
    std::optional<std::int64_t> deadline_at;
    std::int64_t date;
    std::int64_t followup_hours;
    bool replied;
  };
  // COALESCE supplies the default hours when the LEFT JOIN finds no configuration; a stored 0
  // passes through and switches the follow-up off below.
  auto stmt = TV_TRY(conn.prepare_cached(
      "SELECT i.category, i.details, i.deadline_at, m.date, COALESCE(c.followup_hours, ?2), "
      "EXISTS (SELECT 1 FROM tavrin_replied_messages r WHERE r.id = m.id) "
      "FROM tavrin_insights i JOIN messages m ON m.id = i.message_id "
      "LEFT JOIN tavrin_triage_config c ON c.account_id = m.account_id "
      "WHERE i.message_id = ?1"));
  stmt.bind_all(message_id, kDefaultFollowupHours);
  auto row = TV_TRY(stmt.query_row([](const store::Row& r) -> core::Result<Stored> {
    return Stored{TV_TRY(r.text(0)),  TV_TRY(r.opt_text(1)),  TV_TRY(r.opt_int64(2)),
                  TV_TRY(r.int64(3)), TV_TRY(r.int64(4)),     TV_TRY(r.int64(5)) != 0};
  }));
  if (!row) return std::optional<Insight>();

  Insight insight = stored_or_empty(row->details);
  insight.category = row->category;
  insight.deadline_at = row->deadline_at;
  insight.followup_at.reset();
  insight.deadline_source.reset();
  // A stored deadline rules out the follow-up, even for a reply. Without one, an unanswered reply
  // dated 1700000000 with 48 hours gets 1700172800.
  if (row->deadline_at) {
    insight.deadline_source = "explicit";
  } else if (row->category == "reply" && row->followup_hours > 0 && !row->replied) {
    insight.followup_at = add_hours_saturating(row->date, row->followup_hours);
    insight.deadline_source = "policy";
  }

  const std::int64_t now = clock.unix_now();
  const auto instant = row->deadline_at ? row->deadline_at : insight.followup_at;
  // An answer does not clear an action's deadline, but it does clear a reply's. The instant itself
  // already counts: with a deadline of 1000, 999 is not overdue and 1000 is.
  if (row->category == "action") {
    insight.overdue = row->deadline_at && now >= *row->deadline_at;
  } else if (row->category == "reply") {
    insight.overdue = !row->replied && instant && now >= *instant;
  } else {
    insight.overdue = false;
  }
  return std::optional<Insight>(std::move(insight));
}

core::Result<bool> save_insight(store::Connection& conn, const InsightSave& save) {
  auto tx = TV_TRY(store::Transaction::begin(conn));
  if (save.candidate && !TV_TRY(triage_consent_still_valid(conn, *save.candidate))) return false;

  if (save.analysed && !TV_TRY(store::still_that_message(conn, *save.analysed))) return false;
  {
    auto owner_stmt = TV_TRY(conn.prepare_cached("SELECT account_id FROM messages WHERE id = ?1"));
    owner_stmt.bind_all(save.message_id);
    auto owner = TV_TRY(owner_stmt.query_row([](const store::Row& r) { return r.text(0); }));
    // A missing message gives false here, whereas set_manual_category reports it as an error.
    if (!owner || *owner != save.account_id) return false;
  }

  // Details and deadline are replaced even when the new deadline is NULL, so an earlier deadline
  // does not outlive a new analysis without one.
  TV_TRY(conn.execute_cached(
      "INSERT INTO tavrin_insights (message_id, category, details, deadline_at) VALUES (?1, ?2, ?3, ?4) "
      "ON CONFLICT(message_id) DO UPDATE SET details = excluded.details, deadline_at = excluded.deadline_at, "
      "category = CASE WHEN tavrin_insights.manual = 1 THEN tavrin_insights.category ELSE excluded.category END",
      save.message_id, save.category, save.details, save.deadline_at));
  // Recorded before the commit, so a failure here also undoes the upsert.
  TV_TRY(store::record_activity(conn, save.account_id, store::activity_kind::kAnalyzed, save.message_id));
  TV_TRY(tx.commit());
  return true;
}

}  // namespace tavrin::triage
