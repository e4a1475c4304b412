/*
 * Appends rows to the activity log and reads the newest ones back as Entry values, which to_json
 * turns into the objects the commands return. Writing takes a bare connection so that it can join
 * the caller's transaction, whereas listing takes the Db and opens its own read.
 */
#include "store/activity.h"

namespace tavrin::store {

Result<void> record_activity(Connection& conn, std::string_view account_id, std::string_view kind,
                             std::optional<std::int64_t> message_id) {
  TV_TRY(conn.execute_cached(
      "INSERT INTO tavrin_activity (account_id, kind, message_id, at) VALUES (?1, ?2, ?3, unixepoch())", account_id,
      kind, message_id));
  return core::ok();
}

void to_json(nlohmann::ordered_json& out, const Entry& entry) {
  out = nlohmann::ordered_json::object();
  out["at"] = entry.at;
  out["kind"] = entry.kind;
  out["accountId"] = entry.account_id;
  out["messageId"] = entry.message_id ? nlohmann::ordered_json(*entry.message_id) : nullptr;
}

Result<std::vector<Entry>> list_activity(Db& db, const std::optional<std::string>& account_id) {
  return db.with_read_conn("Tavrin activity", [&](Connection& conn) -> Result<std::vector<Entry>> {
    // A NULL ?1 makes the first condition true for every row, so one cached statement serves both
    // a single account and all of them.
    auto stmt = TV_TRY(conn.prepare_cached(
        "SELECT at, kind, account_id, message_id FROM tavrin_activity "
        "WHERE ?1 IS NULL OR account_id = ?1 ORDER BY id DESC LIMIT +?2"));
    stmt.bind_all(account_id, kActivityLimit);
    return stmt.query_all([](const Row& row) -> Result<Entry> {
      // Filled by position: the SELECT order must stay the member order of Entry.
      return Entry{TV_TRY(row.int64(0)), TV_TRY(row.text(1)), TV_TRY(row.text(2)), TV_TRY(row.opt_int64(3))};
    });
  });
}

}  // namespace tavrin::store
