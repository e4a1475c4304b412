#include "triage/consent.h"

namespace tavrin::triage {

core::Result<bool> triage_consent_still_valid(store::Connection& conn, const TriageCandidate& candidate) {
  auto stmt = TV_TRY(conn.prepare_cached(
      "SELECT 1 FROM tavrin_triage_mail m "
      "JOIN tavrin_triage_config c ON c.account_id = m.account_id "
      "LEFT JOIN tavrin_insights i ON i.message_id = m.id "
      "WHERE m.id = ?1 AND m.account_id = ?2 AND m.folder_id = ?3 AND m.uid = ?4 "
      "AND m.date = ?5 AND c.enabled = 1 AND c.provider = ?6 AND c.generation = ?7 "
      "AND i.details IS NULL"));
  stmt.bind_all(candidate.message_id, candidate.account_id, candidate.folder_id, candidate.uid, candidate.date,
                candidate.provider, candidate.generation);
  return TV_TRY(stmt.step());
}

}  // namespace tavrin::triage
