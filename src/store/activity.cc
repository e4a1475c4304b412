#include "store/activity.h"

namespace tavrin::store {

Result<void> record_activity(Connection& conn, std::string_view account_id, std::string_view kind,
                             std::optional<std::int64_t> message_id) {
  TV_TRY(conn.execute_cached(
      "INSERT INTO tavrin_activity (account_id, kind, message_id, at) VALUES (?1, ?2, ?3, unixepoch())", account_id,
      kind, message_id));
  return core::ok();
}

}  // namespace tavrin::store
