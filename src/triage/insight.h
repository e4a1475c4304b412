// The insight of a received message: what the triage analysis found (category, summaries,
// requested action, verified deadline with its evidence, urgency), stored one row per message in
// tavrin_insights. The follow-up instant, the source of the shown deadline and the overdue flag
// are never stored: load_insight works them out at every read from the stored deadline, the
// message date, the account's follow-up hours, the replied state and the clock.
//
// Thread contract: plain functions over a connection the caller holds (inside with_conn /
// with_read_conn); no state of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/error.h"
#include "store/message_identity.h"
#include "store/sqlite.h"
#include "triage/consent.h"

namespace tavrin::triage {

// An account without a triage configuration follows up unanswered mail after this many hours.
inline constexpr std::int64_t kDefaultFollowupHours = 48;

struct Insight {
  std::string category;  // reply, action, waiting, information, review
  std::string summary_ar;
  std::string summary_original;
  std::string required_action;
  std::string due;
  std::string evidence;
  std::string priority = "normal";  // urgent or normal
  // Computed at every read; stored as null / false.
  std::optional<std::int64_t> deadline_at;
  std::optional<std::int64_t> followup_at;
  std::optional<std::string> deadline_source;  // "explicit", "policy"
  bool overdue = false;

  bool operator==(const Insight&) const = default;
};

// One of the five categories, written exactly: reply, action, waiting, information, review.
bool is_insight_category(std::string_view text);

// All eleven members, in the front end's order.
void to_json(nlohmann::ordered_json& out, const Insight& insight);

// Reads the seven stored members of an insight (the computed ones are left at their defaults):
// six required strings, `priority` defaulting to "normal", other members ignored. Failure: "json".
core::Result<Insight> insight_from_json(const nlohmann::json& object);

// The text stored in tavrin_insights.details: the insight with its computed members cleared.
std::string insight_details_text(Insight insight);

// The message's insight with its computed members, or nothing when the message has no row.
// Details that are NULL or unreadable give empty texts and priority "normal"; the category column
// always wins over the one inside the details (a category chosen by hand shows).
core::Result<std::optional<Insight>> load_insight(store::Connection& conn, std::int64_t message_id,
                                                  const core::Clock& clock = core::system_clock());

struct InsightSave {
  std::int64_t message_id = 0;
  std::string account_id;  // the account the caller expects the message to belong to
  std::string category;
  std::string details;  // insight_details_text of the analysis
  std::optional<std::int64_t> deadline_at;
  // When given, the triage consent this analysis ran under must still hold.
  std::optional<TriageCandidate> candidate;
  // When given, the row must still be the message that was analysed (see store::still_that_message).
  std::optional<store::MessageIdentity> analysed;
};

// Stores an analysis in one transaction: nothing when the consent no longer holds or the message
// is gone, belongs to another account or is no longer the message analysed (false);
// otherwise upserts the row (a category chosen by hand is kept, `manual` untouched), records the
// `analyzed` activity and commits (true).
core::Result<bool> save_insight(store::Connection& conn, const InsightSave& save);

}  // namespace tavrin::triage
