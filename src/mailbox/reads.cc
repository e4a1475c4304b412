/*
 * Runs three lookups over the mailbox, each as one callback on a read connection with its own job
 * label. The message analysis chains several steps on that connection: it confirms the message
 * identity, loads the body, turns it into HTML and hands that to the security check. The other two
 * are a single store call and a single cached query.
 */
#include "mailbox/reads.h"

#include "content/sanitize.h"
#include "content/security_report.h"
#include "store/bodies.h"

namespace tavrin::mailbox {

using store::Connection;

core::Result<std::optional<std::string>> load_ask_security_signals(store::Db& db,
                                                                   const store::MessageIdentity& message) {
  const std::int64_t message_id = message.message_id;
  // Reads only, so it runs on the reader: the sender history it scans must not hold up the
  // synchronisation's writes.
  return db.with_read_conn("ai_ask", [&](Connection& conn) -> core::Result<std::optional<std::string>> {
    // Comes before the body is loaded because the row id alone doesn't prove that the row still
    // holds the message asked about.
    if (!TV_TRY(store::still_that_message(conn, message))) return store::message_gone_error();
    auto body = TV_TRY(store::load_body(conn, message_id));
    std::string html;
    // A stored HTML part wins even when it is an empty string; the text part is used only if there
    // is no HTML part. With neither, the analysis still runs, over empty HTML.
    if (body && body->body_html) {
      html = content::sanitize_html(*body->body_html, message_id, true).html;
    } else if (body && body->body_text) {
      html = content::plain_text_to_html(*body->body_text);
    }
    return content::security_signals_block(conn, message_id, html);
  });
}

core::Result<std::optional<store::AttachmentLocation>> load_cid_image_part(store::Db& db, std::int64_t message_id,
                                                                           std::string_view content_id) {
  return db.with_read_conn("cid_image", [&](Connection& conn) {
    return store::load_inline_part(conn, message_id, content_id);
  });
}

core::Result<std::vector<std::int64_t>> load_file_scan_candidates(store::Db& db, std::string_view account_id) {
  return db.with_read_conn(
      "Tavrin attachment mail scan", [&](Connection& conn) -> core::Result<std::vector<std::int64_t>> {
        // A folder without a role has NULL there, and NULL NOT IN (...) is not true, so coalesce
        // is what keeps such folders in. A NULL size fails BETWEEN and drops out.
        auto stmt = TV_TRY(conn.prepare_cached(
            "SELECT m.id FROM messages m JOIN folders f ON f.id = m.folder_id "
            "WHERE m.account_id = ?1 AND m.body_state = 0 AND m.size BETWEEN 1 AND ?2 "
            "AND coalesce(f.role, '') NOT IN ('all', 'trash', 'junk', 'spam', 'drafts', 'outbox') "
            "AND NOT EXISTS (SELECT 1 FROM tavrin_file_scans scan "
            "WHERE scan.message_id = m.id AND scan.retry_at > unixepoch()) "
            "ORDER BY m.has_attachments DESC, m.date DESC, m.id DESC LIMIT +?3"));
        stmt.bind(1, account_id).bind(2, kScanMaxMessageSize).bind(3, kScanBatch);
        return stmt.query_all([](const store::Row& r) { return r.int64(0); });
      });
}

}  // namespace tavrin::mailbox
