// The activity log (tavrin_activity): one row per thing the program did for the user (a message
// analysed or categorised, a reply prepared, a draft saved to the server, a send queued, a
// message sent). Written inside a caller's closure or transaction on the writer; read back,
// newest first, for the history and the work report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/db.h"
#include "store/sqlite.h"

namespace tavrin::store {

// The values of tavrin_activity.kind.
namespace activity_kind {
inline constexpr std::string_view kAnalyzed = "analyzed";
inline constexpr std::string_view kCategorized = "categorized";
inline constexpr std::string_view kReplyPrepared = "reply_prepared";
inline constexpr std::string_view kDraftSaved = "draft_saved";
inline constexpr std::string_view kSendQueued = "send_queued";
inline constexpr std::string_view kSent = "sent";
}  // namespace activity_kind

// The history and the report never hold more than this many entries.
inline constexpr std::int64_t kActivityLimit = 300;

// One row of the log as the commands return it.
struct Entry {
  std::int64_t at = 0;  // Unix seconds, set by the database
  std::string kind;
  std::string account_id;
  std::optional<std::int64_t> message_id;
};

// {at, kind, accountId, messageId}; messageId is null (never left out) when the row has none.
void to_json(nlohmann::ordered_json& out, const Entry& entry);

// Appends one entry stamped with the current Unix time. An unknown account: Db (foreign key);
// the error is the caller's, so a transaction around it rolls the recorded change back too.
Result<void> record_activity(Connection& conn, std::string_view account_id, std::string_view kind,
                             std::optional<std::int64_t> message_id);

// The newest kActivityLimit entries of one account (or of every account for nothing), newest
// (highest id) first. A timed read on the reader labelled "Tavrin activity".
Result<std::vector<Entry>> list_activity(Db& db, const std::optional<std::string>& account_id);

}  // namespace tavrin::store
