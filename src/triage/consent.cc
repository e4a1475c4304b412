/*
 * Checks a candidate against the current rows: the message identity first, then one query whose
 * conditions must all hold together, so a single mismatch leaves no row and the answer is false.
 */
#include "triage/consent.h"

namespace tavrin::triage {

core::Result<bool> triage_consent_still_valid(store::Connection& conn, const TriageCandidate& candidate) {
  if (!TV_TRY(store::still_that_message(conn, candidate.message))) return false;
  // The LEFT JOIN with details IS NULL accepts a message without an insight row as well as one
  // whose row holds only a category set by hand.
  auto stmt = TV_TRY(conn.prepare_cached(
      "SELECT 1 FROM tavrin_triage_mail m "
      "JOIN tavrin_triage_config c ON c.account_id = m.account_id "
      "LEFT JOIN tavrin_insights i ON i.message_id = m.id "
      "WHERE m.id = ?1 AND m.account_id = ?2 AND m.date = ?3 AND c.enabled = 1 AND c.provider = ?4 "
      "AND c.generation = ?5 AND i.details IS NULL"));
  stmt.bind_all(candidate.message.message_id, candidate.account_id, candidate.date, candidate.provider,
                candidate.generation);
  return TV_TRY(stmt.step());
}

}  // namespace tavrin::triage
