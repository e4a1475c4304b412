/*
 * Reads and writes the rows of drafts and draft_attachments on a connection the caller passes in.
 * A new row is inserted and then read back by its row id, so callers get what was stored, not what
 * they sent. A draft has two links to its server copy: origin_message_id, a local row id that may
 * later be gone or name another message, and imap_message_id, which claim_draft_imap_id fills only
 * while it is NULL. The lookups check one link against the other. An upload claims the Message-ID
 * first and queues the pending op after it.
 */
#include "store/drafts.h"

#include <fmt/format.h>

#include "store/mail_state.h"
#include "store/pending_ops.h"

namespace tavrin::store {

namespace {

// True when the message row `m` is not the server copy of the draft row `drafts`: another
// account's, or carrying another Message-ID (a copy without one is taken for the draft's).
constexpr std::string_view kNotTheDraftsCopy =
    "(m.account_id <> drafts.account_id OR coalesce(m.message_id <> drafts.imap_message_id, 0))";

// `where` is pasted into the SQL, so pass only fixed text and leave the value to ?1, which may
// occur more than once. There is no ORDER BY: if several drafts match, which one comes back is
// unspecified.
Result<std::optional<Draft>> load_draft_where(Connection& conn, std::string_view where,
                                              const auto& value) {
  auto stmt = TV_TRY(conn.prepare(fmt::format("SELECT {} FROM drafts WHERE {} LIMIT 1", kDraftColumns, where)));
  stmt.bind_all(value);
  return stmt.query_row(draft_from_row);
}

// Must directly follow the INSERT on the same connection, since another insert in between would
// change last_insert_rowid. A missing row is an error here, unlike in load_draft.
Result<Draft> read_back(Connection& conn) {
  auto draft = TV_TRY(load_draft(conn, conn.last_insert_rowid()));
  if (!draft) return AppError::db("Query returned no rows");
  return std::move(*draft);
}

}  // namespace

// Reads by position, so the indexes must follow the order of kDraftColumns; a column added in the
// middle shifts those after it. The address, subject and body columns may be NULL and then read as
// "".
Result<Draft> draft_from_row(const Row& row) {
  Draft d;
  d.id = TV_TRY(row.int64(0));
  d.account_id = TV_TRY(row.text(1));
  d.reply_to_message_id = TV_TRY(row.opt_int64(2));
  d.mode = TV_TRY(row.text(3));
  d.to = TV_TRY(row.text_or_empty(4));
  d.cc = TV_TRY(row.text_or_empty(5));
  d.bcc = TV_TRY(row.text_or_empty(6));
  d.subject = TV_TRY(row.text_or_empty(7));
  d.body = TV_TRY(row.text_or_empty(8));
  d.origin_message_id = TV_TRY(row.opt_int64(9));
  return d;
}

Result<DraftAttachment> draft_attachment_from_row(const Row& row) {
  DraftAttachment a;
  a.id = TV_TRY(row.int64(0));
  a.draft_id = TV_TRY(row.int64(1));
  a.filename = TV_TRY(row.text(2));
  a.mime_type = TV_TRY(row.text(3));
  a.size = TV_TRY(row.int64(4));
  return a;
}

// imap_message_id is not listed and so starts as NULL, which is what lets claim_draft_imap_id set
// it later.
Result<Draft> insert_draft(Connection& conn, std::string_view account_id, std::string_view mode,
                           std::optional<std::int64_t> reply_to_message_id, std::string_view to,
                           std::string_view subject, std::string_view body) {
  TV_TRY(conn.execute(
      "INSERT INTO drafts (account_id, reply_to_message_id, mode, to_addrs, cc_addrs, bcc_addrs, "
      "subject, body_text, updated_at) VALUES (?1, ?2, ?3, ?4, '', '', ?5, ?6, unixepoch())",
      account_id, reply_to_message_id, mode, to, subject, body));
  return read_back(conn);
}

// An imap_message_id given here counts as already claimed: a later queue_draft_upload keeps it and
// drops its own proposal. The reply target is not filled in; that takes keep_reply_target.
Result<Draft> insert_draft_with_origin(Connection& conn, const DraftWithOrigin& d) {
  TV_TRY(conn.execute(
      "INSERT INTO drafts (account_id, reply_to_message_id, mode, to_addrs, cc_addrs, bcc_addrs, "
      "subject, body_text, origin_message_id, imap_message_id, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, unixepoch())",
      d.account_id, d.reply_to_message_id, d.mode, d.to, d.cc, d.bcc, d.subject, d.body,
      d.origin_message_id, d.imap_message_id));
  return read_back(conn);
}

Result<std::optional<Draft>> load_draft(Connection& conn, std::int64_t id) {
  return load_draft_where(conn, "id = ?1", id);
}

// NOT EXISTS rejects a draft only when the row is present and differs. For a draft with origin 7
// and "abc@host", a missing row 7 still finds it, while a row 7 holding "other@host" does not. The
// shared condition names the tables m and drafts, so neither may get another alias.
Result<std::optional<Draft>> find_draft_by_origin(Connection& conn, std::int64_t message_id) {
  return load_draft_where(
      conn,
      fmt::format("origin_message_id = ?1 AND NOT EXISTS (SELECT 1 FROM messages m WHERE m.id = ?1 AND {})",
                  kNotTheDraftsCopy),
      message_id);
}

Result<std::optional<Draft>> find_draft_by_imap_id(Connection& conn, std::string_view account_id,
                                                   std::string_view imap_message_id) {
  auto stmt = TV_TRY(conn.prepare(
      fmt::format("SELECT {} FROM drafts WHERE account_id = ?1 AND imap_message_id = ?2 LIMIT 1", kDraftColumns)));
  stmt.bind_all(account_id, imap_message_id);
  return stmt.query_row(draft_from_row);
}

// The inner join makes a missing row answer nothing, where find_draft_by_origin would still find
// the draft. NOT applies to the whole condition only because kNotTheDraftsCopy carries its own
// parentheses.
Result<std::optional<std::int64_t>> draft_server_copy(Connection& conn, std::int64_t draft_id) {
  auto stmt = TV_TRY(conn.prepare(fmt::format(
      "SELECT m.id FROM drafts JOIN messages m ON m.id = drafts.origin_message_id WHERE drafts.id = ?1 AND NOT {}",
      kNotTheDraftsCopy)));
  stmt.bind_all(draft_id);
  return stmt.query_row([](const Row& row) { return row.int64(0); });
}

Result<std::optional<DraftRemoteIds>> load_draft_remote_ids(Connection& conn, std::int64_t id) {
  auto stmt = TV_TRY(conn.prepare("SELECT origin_message_id, imap_message_id FROM drafts WHERE id = ?1"));
  stmt.bind_all(id);
  // An empty outer optional means no such draft; a pair with empty members means a draft without a
  // server copy.
  return stmt.query_row([](const Row& row) -> Result<DraftRemoteIds> {
    return DraftRemoteIds(TV_TRY(row.opt_int64(0)), TV_TRY(row.opt_text(1)));
  });
}

// Leaves imap_message_id alone, so the new row is still compared with the Message-ID already on
// the draft. An unknown draft updates no row and is not an error.
Result<void> set_draft_origin(Connection& conn, std::int64_t id, std::int64_t message_id) {
  TV_TRY(conn.execute("UPDATE drafts SET origin_message_id = ?2 WHERE id = ?1", id, message_id));
  return core::ok();
}

// The '[]' fallback matters: a non-NULL reply_references is how load_reply_target knows that a
// target was kept, even if the message had no Message-ID. If the message is not stored, the UPDATE
// matches nothing and both columns stay as they were.
Result<void> keep_reply_target(Connection& conn, std::int64_t draft_id, std::int64_t message_id) {
  TV_TRY(conn.execute(
      "UPDATE drafts SET reply_message_id = m.message_id, reply_references = coalesce(m.references_ids, '[]') "
      "FROM messages m WHERE drafts.id = ?1 AND m.id = ?2",
      draft_id, message_id));
  return core::ok();
}

// The two halves of the UNION exclude each other through reply_references, so at most one row
// comes back. A kept target wins even when reply_to_message_id now names another message.
Result<std::optional<ReplyTarget>> load_reply_target(Connection& conn, std::int64_t draft_id) {
  // reply_references is written for every draft that keeps its target (an empty list at least):
  // NULL marks a draft made before drafts kept it.
  auto stmt = TV_TRY(conn.prepare_cached(
      "SELECT reply_message_id, reply_references FROM drafts "
      "WHERE id = ?1 AND reply_to_message_id IS NOT NULL AND reply_references IS NOT NULL "
      "UNION ALL "
      "SELECT m.message_id, m.references_ids FROM drafts d "
      "JOIN messages m ON m.id = d.reply_to_message_id AND m.account_id = d.account_id "
      "WHERE d.id = ?1 AND d.reply_references IS NULL"));
  stmt.bind_all(draft_id);
  return stmt.query_row([](const Row& row) -> Result<ReplyTarget> {
    return ReplyTarget{TV_TRY(row.opt_text(0)), TV_TRY(row.opt_text(1))};
  });
}

// The IS NULL test makes the first claim stick. The read afterwards returns the winner and also
// catches an unknown draft, for which the UPDATE changes nothing without failing.
Result<std::string> claim_draft_imap_id(Connection& conn, std::int64_t id, std::string_view proposed) {
  TV_TRY(conn.execute("UPDATE drafts SET imap_message_id = ?2 WHERE id = ?1 AND imap_message_id IS NULL",
                      id, proposed));
  auto stmt = TV_TRY(conn.prepare("SELECT imap_message_id FROM drafts WHERE id = ?1"));
  stmt.bind_all(id);
  auto stored = TV_TRY(stmt.query_row([](const Row& row) { return row.text(0); }));
  if (!stored) return AppError::db("Query returned no rows");
  return std::move(*stored);
}

// Claiming first means the Message-ID is stored before the op exists, and an unknown draft fails
// before anything is queued. The op holds only the draft's id, not its text. There is no
// transaction of its own here: the caller's decides whether a claim outlives a failed enqueue.
Result<Draft> queue_draft_upload(Connection& conn, std::int64_t id, std::string_view proposed) {
  TV_TRY(claim_draft_imap_id(conn, id, proposed));
  auto stored = TV_TRY(load_draft(conn, id));
  if (!stored) return AppError::db("Query returned no rows");
  TV_TRY(enqueue_pending_op(conn, stored->account_id, OpKind::SaveDraft, DraftOpPayload{id}.to_json()));
  return std::move(*stored);
}

// Only d.id selects the row; changes to the record's other identity fields are ignored without an
// error.
Result<void> write_draft_fields(Connection& conn, const Draft& d) {
  TV_TRY(conn.execute(
      "UPDATE drafts SET to_addrs = ?2, cc_addrs = ?3, bcc_addrs = ?4, subject = ?5, body_text = ?6, "
      "updated_at = unixepoch() WHERE id = ?1",
      d.id, d.to, d.cc, d.bcc, d.subject, d.body));
  return core::ok();
}

Result<void> delete_draft_row(Connection& conn, std::int64_t id) {
  TV_TRY(conn.execute("DELETE FROM drafts WHERE id = ?1", id));
  return core::ok();
}

// The bytes are bound as a Blob, so zero bytes survive and empty data is stored as an empty blob,
// not NULL. The size column is taken from the data and so agrees with it.
Result<DraftAttachment> insert_draft_attachment(Connection& conn, std::int64_t draft_id,
                                                std::string_view filename, std::string_view mime_type,
                                                std::string_view data) {
  TV_TRY(conn.execute(
      "INSERT INTO draft_attachments (draft_id, filename, mime_type, size, data, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, unixepoch())",
      draft_id, filename, mime_type, static_cast<std::int64_t>(data.size()), Blob{data}));
  auto stmt = TV_TRY(conn.prepare(
      fmt::format("SELECT {} FROM draft_attachments WHERE id = ?1", kDraftAttachmentColumns)));
  stmt.bind_all(conn.last_insert_rowid());
  auto row = TV_TRY(stmt.query_row(draft_attachment_from_row));
  if (!row) return AppError::db("Query returned no rows");
  return std::move(*row);
}

// Selects no file bytes, so listing stays cheap for large files. It sorts by id like
// load_draft_attachment_data, so entries of both lists match by index while the rows do not
// change.
Result<std::vector<DraftAttachment>> load_draft_attachments(Connection& conn, std::int64_t draft_id) {
  auto stmt = TV_TRY(conn.prepare_cached(fmt::format(
      "SELECT {} FROM draft_attachments WHERE draft_id = ?1 ORDER BY id", kDraftAttachmentColumns)));
  stmt.bind_all(draft_id);
  return stmt.query_all(draft_attachment_from_row);
}

Result<std::vector<DraftAttachmentData>> load_draft_attachment_data(Connection& conn, std::int64_t draft_id) {
  auto stmt = TV_TRY(conn.prepare_cached(
      "SELECT filename, mime_type, data FROM draft_attachments WHERE draft_id = ?1 ORDER BY id"));
  stmt.bind_all(draft_id);
  return stmt.query_all([](const Row& row) -> Result<DraftAttachmentData> {
    return DraftAttachmentData{TV_TRY(row.text(0)), TV_TRY(row.text(1)), TV_TRY(row.blob(2))};
  });
}

Result<void> delete_draft_attachment_row(Connection& conn, std::int64_t attachment_id) {
  TV_TRY(conn.execute("DELETE FROM draft_attachments WHERE id = ?1", attachment_id));
  return core::ok();
}

}  // namespace tavrin::store
