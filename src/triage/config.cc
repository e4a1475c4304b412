/*
 * Stores each account's triage switch and follow-up hours, and works out the status shown for it.
 * A save writes the row, clears old failures when enabling, and reads the status back in the same
 * transaction. A provider reset works on the same rows and switches off those enabled under that
 * provider. Both raise the generation of a row they update, which is how work begun earlier can be
 * recognised as stale.
 */
#include "triage/config.h"

#include <mutex>

#include "ai/product_provider.h"
#include "triage/insight.h"

namespace tavrin::triage {

void to_json(nlohmann::ordered_json& out, const TriageStatus& status) {
  out = nlohmann::ordered_json::object();
  out["enabled"] = status.enabled;
  out["followupHours"] = status.followup_hours;
  out["pending"] = status.pending;
  out["analyzed"] = status.analyzed;
  out["deferred"] = status.deferred;
  // An absent value is written as null, so the key is present in either case.
  out["lastError"] = status.last_error ? nlohmann::ordered_json(*status.last_error) : nullptr;
  out["retryAt"] = status.retry_at ? nlohmann::ordered_json(*status.retry_at) : nullptr;
}

core::Result<TriageStatus> load_triage_status(store::Connection& conn,
                                              std::string_view account_id) {
  // Starting from accounts, the left join yields a row with defaults for an account never
  // configured, and none for an unknown account, which becomes the error below. The CASE has no
  // ELSE, so a pause that has ended, or a stored 0, reads as NULL.
  auto stmt = TV_TRY(conn.prepare_cached(
      "SELECT COALESCE(c.enabled, 0), COALESCE(c.followup_hours, ?2), c.last_error, "
      "CASE WHEN c.retry_at > unixepoch() THEN c.retry_at END "
      "FROM accounts a LEFT JOIN tavrin_triage_config c ON c.account_id = a.id WHERE a.id = ?1"));
  stmt.bind_all(account_id, kDefaultFollowupHours);
  auto status = TV_TRY(stmt.query_row([](const store::Row& r) -> core::Result<TriageStatus> {
    TriageStatus s;
    s.enabled = TV_TRY(r.int64(0)) != 0;
    s.followup_hours = TV_TRY(r.int64(1));
    s.last_error = TV_TRY(r.opt_text(2));
    s.retry_at = TV_TRY(r.opt_int64(3));
    return s;
  }));
  if (!status) return core::AppError::db("Query returned no rows");

  // Details decide whether a message is analysed; a row with a category but NULL details is not.
  // The rest are deferred while their retry time lies ahead or failures have reached the limit, so
  // 5 failures defer a message even after its retry time. The outer COALESCE turns the NULL that
  // SUM gives over no rows into 0.
  auto counts = TV_TRY(conn.prepare_cached(
      "SELECT "
      "COALESCE(SUM(i.details IS NULL AND COALESCE(r.retry_at, 0) <= unixepoch() "
      "AND COALESCE(r.failures, 0) < ?2), 0), "
      "COALESCE(SUM(i.details IS NOT NULL), 0), "
      "COALESCE(SUM(i.details IS NULL AND (r.retry_at > unixepoch() OR r.failures >= ?2)), 0) "
      "FROM tavrin_triage_mail m "
      "LEFT JOIN tavrin_insights i ON i.message_id = m.id "
      "LEFT JOIN tavrin_triage_retry r ON r.message_id = m.id "
      "WHERE m.account_id = ?1"));
  counts.bind_all(account_id, kTriageFailureLimit);
  TV_TRY(counts.query_row([&](const store::Row& r) -> core::Result<bool> {
    status->pending = TV_TRY(r.int64(0));
    status->analyzed = TV_TRY(r.int64(1));
    status->deferred = TV_TRY(r.int64(2));
    return true;
  }));
  return std::move(*status);
}

core::Result<TriageStatus> save_triage_config(store::Connection& conn, std::string_view account_id,
                                              bool enabled, std::string_view provider,
                                              std::int64_t followup_hours) {
  auto tx = TV_TRY(store::Transaction::begin(conn));
  // A new row leaves generation to the table's default, while a conflict raises the stored value
  // by one, even if the settings are the same. Columns not named here keep their values.
  TV_TRY(
      conn.execute_cached("INSERT INTO tavrin_triage_config (account_id, enabled, provider, "
                          "followup_hours) VALUES (?1, ?2, ?3, ?4) "
                          "ON CONFLICT(account_id) DO UPDATE SET enabled = excluded.enabled, "
                          "provider = excluded.provider, "
                          "followup_hours = excluded.followup_hours, generation = generation + 1, "
                          "retry_at = 0, last_error = NULL",
                          account_id, enabled ? 1 : 0, provider, followup_hours));
  // Messages that had reached the failure limit become pending again. Switching off leaves their
  // retry rows in place.
  if (enabled) {
    TV_TRY(
        conn.execute_cached("DELETE FROM tavrin_triage_retry WHERE message_id IN (SELECT id FROM "
                            "messages WHERE account_id = ?1)",
                            account_id));
  }
  // Must follow the delete, or the counts would still show the cleared messages as deferred.
  auto status = TV_TRY(load_triage_status(conn, account_id));
  TV_TRY(tx.commit());
  return status;
}

core::Result<void> reset_triage_for_provider(state::AppState& state, std::string_view provider) {
  return state.db.with_conn([&](store::Connection& conn) -> core::Result<void> {
    // Compares the provider recorded at the last save, not the one now in use. Rows already off
    // keep their generation.
    TV_TRY(conn.execute_cached(
        "UPDATE tavrin_triage_config SET enabled = 0, generation = generation + 1, "
        "retry_at = 0, last_error = NULL WHERE provider = ?1 AND enabled = 1",
        provider));
    return core::ok();
  });
}

core::Result<TriageStatus> tavrin_triage_configure(ipc::CommandContext& ctx, std::string account_id,
                                                   bool enabled, std::int64_t followup_hours) {
  // Runs before the lock and the store are touched, so a refused value changes nothing and emits
  // no event.
  if (followup_hours < 0 || followup_hours > kMaxFollowupHours) {
    return core::AppError::other("tavrin_triage_hours", "Choose a follow-up from 0 to 720 hours");
  }
  // Enabling records consent for the provider in use: no provider change may come between
  // reading it and writing the row.
  std::unique_lock<std::mutex> provider_lock;
  // Held until the function returns. A std::mutex cannot be taken twice by one thread, so code
  // that holds provider_lock must not call this to enable triage.
  if (enabled) provider_lock = std::unique_lock(ctx.state.provider_lock);
  const auto provider = TV_TRY(ai::load_tavrin_provider(ctx.state));
  auto status = TV_TRY(ctx.state.db.with_conn([&](store::Connection& conn) {
    return save_triage_config(conn, account_id, enabled, provider, followup_hours);
  }));
  // Reached only after a successful save, since the failures above return early.
  ipc::emit(ctx.events, ipc::TavrinTriage{});
  ipc::emit(ctx.events, ipc::TavrinChanged{});
  return status;
}

core::Result<TriageStatus> tavrin_triage_status(ipc::CommandContext& ctx, std::string account_id) {
  return ctx.state.db.with_read_conn("Tavrin triage status", [&](store::Connection& conn) {
    return load_triage_status(conn, account_id);
  });
}

}  // namespace tavrin::triage
