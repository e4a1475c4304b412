/*
 * Runs one SQL statement per function over the tables that belong to a message or an invitation,
 * and turns the rows into plain records. Reads of a single row use query_row and give nothing when
 * no row matches; the attachment lists use query_all and may be empty. Columns are read by
 * position, so each SELECT and the lambda or helper beside it must change together. The two saves
 * are upserts, so a caller need not know whether a row exists.
 */
#include "store/bodies.h"

namespace tavrin::store {

namespace {

// Shared by both single-attachment lookups, so each must select filename, mime_type and cache_path
// in this order.
Result<AttachmentLocation> location_from_row(const Row& r) {
  return AttachmentLocation{TV_TRY(r.opt_text(0)), TV_TRY(r.opt_text(1)), TV_TRY(r.opt_text(2))};
}

}  // namespace

Result<std::optional<StoredBody>> load_body(Connection& conn, std::int64_t message_id) {
  auto stmt = TV_TRY(conn.prepare("SELECT body_html, body_text FROM message_bodies WHERE message_id = ?1"));
  stmt.bind_all(message_id);
  // A row whose two columns are NULL still gives a StoredBody, with both members empty; only a
  // missing row gives nothing.
  return stmt.query_row([](const Row& r) -> Result<StoredBody> {
    return StoredBody{TV_TRY(r.opt_text(0)), TV_TRY(r.opt_text(1))};
  });
}

Result<std::vector<AttachmentInfo>> load_attachments(Connection& conn, std::int64_t message_id) {
  auto stmt = TV_TRY(conn.prepare(
      "SELECT id, message_id, filename, mime_type, size, is_inline FROM attachments "
      "WHERE message_id = ?1 AND is_inline = 0 ORDER BY id"));
  stmt.bind_all(message_id);
  return stmt.query_all([](const Row& r) -> Result<AttachmentInfo> {
    AttachmentInfo a;
    a.id = TV_TRY(r.int64(0));
    a.message_id = TV_TRY(r.int64(1));
    a.filename = TV_TRY(r.opt_text(2));
    a.mime_type = TV_TRY(r.opt_text(3));
    // A NULL size is reported as 0, so callers cannot tell an unknown size from an empty file.
    a.size = TV_TRY(r.opt_int64(4)).value_or(0);
    a.is_inline = TV_TRY(r.boolean(5));
    return a;
  });
}

// Same filter and order as load_attachments, so for unchanged rows position i means the same
// attachment in both lists.
Result<std::vector<AttachmentFile>> load_attachment_files(Connection& conn, std::int64_t message_id) {
  auto stmt = TV_TRY(conn.prepare(
      "SELECT filename, mime_type, size, cache_path FROM attachments "
      "WHERE message_id = ?1 AND is_inline = 0 ORDER BY id"));
  stmt.bind_all(message_id);
  return stmt.query_all([](const Row& r) -> Result<AttachmentFile> {
    return AttachmentFile{TV_TRY(r.opt_text(0)), TV_TRY(r.opt_text(1)), TV_TRY(r.opt_int64(2)).value_or(0),
                          TV_TRY(r.opt_text(3))};
  });
}

Result<std::optional<AttachmentLocation>> load_attachment_file(Connection& conn, std::int64_t attachment_id) {
  auto stmt = TV_TRY(conn.prepare("SELECT filename, mime_type, cache_path FROM attachments WHERE id = ?1"));
  stmt.bind_all(attachment_id);
  return stmt.query_row(location_from_row);
}

Result<std::optional<AttachmentLocation>> load_inline_part(Connection& conn, std::int64_t message_id,
                                                           std::string_view content_id) {
  // The comparison is exact, in case as well as in brackets: "<logo@x>" does not find "logo@x". If
  // several parts share a content id, LIMIT 1 returns one of them, with no order defined.
  auto stmt = TV_TRY(conn.prepare(
      "SELECT filename, mime_type, cache_path FROM attachments WHERE message_id = ?1 AND content_id = ?2 LIMIT 1"));
  stmt.bind_all(message_id, content_id);
  return stmt.query_row(location_from_row);
}

Result<std::optional<std::string>> invite_attachment_path(Connection& conn, std::int64_t message_id) {
  // The ORDER BY expression is 1 for a calendar type, 0 for another type and NULL without a type,
  // so DESC puts the calendar type first. LIKE ignores ASCII case and the trailing % admits
  // parameters, so "TEXT/Calendar; method=REQUEST" matches; the comparison with 'application/ics'
  // is exact. Inline parts are not excluded.
  auto stmt = TV_TRY(conn.prepare(
      "SELECT cache_path FROM attachments WHERE message_id = ?1 AND (mime_type LIKE 'text/calendar%' "
      "OR mime_type = 'application/ics' OR filename LIKE '%.ics') "
      "ORDER BY (mime_type LIKE 'text/calendar%') DESC LIMIT 1"));
  stmt.bind_all(message_id);
  // Reads with text rather than opt_text, which is what turns a NULL path into an error instead of
  // a missing invitation.
  return stmt.query_row([](const Row& r) { return r.text(0); });
}

Result<std::optional<StoredTranslation>> load_translation(Connection& conn, std::int64_t message_id,
                                                          std::string_view lang) {
  auto stmt = TV_TRY(conn.prepare(
      "SELECT body_html, body_text, subject, truncated FROM message_translations WHERE message_id = ?1 AND lang = ?2"));
  stmt.bind_all(message_id, lang);
  return stmt.query_row([](const Row& r) -> Result<StoredTranslation> {
    return StoredTranslation{TV_TRY(r.opt_text(0)), TV_TRY(r.opt_text(1)), TV_TRY(r.opt_text(2)), TV_TRY(r.boolean(3))};
  });
}

Result<void> save_translation(Connection& conn, std::int64_t message_id, std::string_view lang,
                              const StoredTranslation& t) {
  // On conflict, excluded stands for the row that the INSERT would have added. Every value column
  // is taken from it, so an empty subject in the new translation clears the old one instead of
  // keeping it.
  TV_TRY(conn.execute(
      "INSERT INTO message_translations (message_id, lang, body_html, body_text, subject, truncated, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, unixepoch()) ON CONFLICT(message_id, lang) DO UPDATE SET "
      "body_html = excluded.body_html, body_text = excluded.body_text, subject = excluded.subject, "
      "truncated = excluded.truncated, created_at = excluded.created_at",
      message_id, lang, t.body_html, t.body_text, t.subject, t.truncated));
  return core::ok();
}

Result<std::optional<std::string>> load_rsvp_partstat(Connection& conn, std::string_view account_id,
                                                      std::string_view event_uid) {
  auto stmt = TV_TRY(conn.prepare("SELECT partstat FROM invite_rsvps WHERE account_id = ?1 AND event_uid = ?2"));
  stmt.bind_all(account_id, event_uid);
  return stmt.query_row([](const Row& r) { return r.text(0); });
}

Result<void> save_invite_rsvp(Connection& conn, std::string_view account_id, std::string_view event_uid,
                              std::string_view partstat, std::int64_t sequence) {
  // The last call wins: the new sequence replaces the stored one without being compared with it.
  TV_TRY(conn.execute(
      "INSERT INTO invite_rsvps (account_id, event_uid, partstat, sequence, responded_at) "
      "VALUES (?1, ?2, ?3, ?4, unixepoch()) ON CONFLICT(account_id, event_uid) DO UPDATE SET "
      "partstat = excluded.partstat, sequence = excluded.sequence, responded_at = excluded.responded_at",
      account_id, event_uid, partstat, sequence));
  return core::ok();
}

Result<void> delete_invite_rsvp(Connection& conn, std::string_view account_id, std::string_view event_uid) {
  // Deleting an answer that does not exist matches no row and still succeeds.
  TV_TRY(conn.execute("DELETE FROM invite_rsvps WHERE account_id = ?1 AND event_uid = ?2", account_id, event_uid));
  return core::ok();
}

}  // namespace tavrin::store
