#include "store/migrations.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "core/log.h"
#include "store/db.h"
#include "store/search_index.h"

namespace tavrin::store {

namespace {

constexpr std::array<std::string_view, kSchemaVersion> kMigrations = {
    // 1
    R"sql(
CREATE TABLE accounts (
  id TEXT PRIMARY KEY,
  email TEXT NOT NULL UNIQUE,
  display_name TEXT,
  provider TEXT NOT NULL,
  imap_host TEXT NOT NULL,
  imap_port INTEGER NOT NULL DEFAULT 993,
  smtp_host TEXT NOT NULL,
  smtp_port INTEGER NOT NULL DEFAULT 587,
  smtp_security TEXT NOT NULL DEFAULT 'starttls',
  auth_kind TEXT NOT NULL DEFAULT 'password',
  created_at INTEGER NOT NULL
);
CREATE TABLE folders (
  id INTEGER PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  imap_name TEXT NOT NULL,
  role TEXT,
  display_name TEXT NOT NULL,
  uidvalidity INTEGER,
  last_seen_uid INTEGER NOT NULL DEFAULT 0,
  backfill_done INTEGER NOT NULL DEFAULT 0,
  unread_count INTEGER NOT NULL DEFAULT 0,
  sort_order INTEGER NOT NULL DEFAULT 0,
  UNIQUE(account_id, imap_name)
);
CREATE TABLE threads (
  id INTEGER PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  subject_norm TEXT,
  last_date INTEGER NOT NULL,
  message_count INTEGER NOT NULL DEFAULT 1,
  unread_count INTEGER NOT NULL DEFAULT 0,
  starred INTEGER NOT NULL DEFAULT 0,
  snippet TEXT
);
CREATE INDEX idx_threads_date ON threads(account_id, last_date DESC);
CREATE TABLE messages (
  id INTEGER PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  folder_id INTEGER NOT NULL REFERENCES folders(id) ON DELETE CASCADE,
  uid INTEGER NOT NULL,
  thread_id INTEGER REFERENCES threads(id),
  message_id TEXT,
  in_reply_to TEXT,
  references_ids TEXT,
  subject TEXT,
  from_name TEXT,
  from_addr TEXT,
  to_addrs TEXT,
  cc_addrs TEXT,
  date INTEGER NOT NULL,
  snippet TEXT,
  size INTEGER,
  is_read INTEGER NOT NULL DEFAULT 0,
  is_starred INTEGER NOT NULL DEFAULT 0,
  has_attachments INTEGER NOT NULL DEFAULT 0,
  body_state INTEGER NOT NULL DEFAULT 0,
  UNIQUE(folder_id, uid)
);
CREATE INDEX idx_messages_thread ON messages(thread_id);
CREATE INDEX idx_messages_msgid ON messages(account_id, message_id);
CREATE INDEX idx_messages_folder_date ON messages(folder_id, date DESC);
CREATE TABLE message_refs (
  message_id INTEGER NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
  ref TEXT NOT NULL
);
CREATE INDEX idx_message_refs_ref ON message_refs(ref);
CREATE INDEX idx_message_refs_message ON message_refs(message_id);
CREATE TABLE message_bodies (
  message_id INTEGER PRIMARY KEY REFERENCES messages(id) ON DELETE CASCADE,
  body_html TEXT,
  body_text TEXT,
  headers_raw TEXT
);
CREATE TABLE attachments (
  id INTEGER PRIMARY KEY,
  message_id INTEGER NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
  part_id TEXT NOT NULL,
  filename TEXT,
  mime_type TEXT,
  size INTEGER,
  content_id TEXT,
  is_inline INTEGER NOT NULL DEFAULT 0,
  cache_path TEXT
);
CREATE INDEX idx_attachments_message ON attachments(message_id);
CREATE TABLE drafts (
  id INTEGER PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  reply_to_message_id INTEGER,
  mode TEXT NOT NULL DEFAULT 'new',
  to_addrs TEXT,
  cc_addrs TEXT,
  bcc_addrs TEXT,
  subject TEXT,
  body_text TEXT,
  updated_at INTEGER NOT NULL
);
CREATE TABLE pending_ops (
  id INTEGER PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  payload TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  state TEXT NOT NULL DEFAULT 'pending'
);
CREATE TABLE remote_image_senders (
  addr TEXT PRIMARY KEY,
  allowed_at INTEGER NOT NULL
);
CREATE TABLE settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE VIRTUAL TABLE messages_fts USING fts5(
  subject, from_text, to_text, body,
  content='', contentless_delete=1, tokenize='unicode61 remove_diacritics 2'
);
)sql",
    // 2
    R"sql(
CREATE TABLE invite_rsvps (
  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  event_uid TEXT NOT NULL,
  partstat TEXT NOT NULL,
  sequence INTEGER NOT NULL DEFAULT 0,
  responded_at INTEGER NOT NULL,
  PRIMARY KEY (account_id, event_uid)
);
)sql",
    // 3
    R"sql(
CREATE TABLE draft_attachments (
  id INTEGER PRIMARY KEY,
  draft_id INTEGER NOT NULL REFERENCES drafts(id) ON DELETE CASCADE,
  filename TEXT NOT NULL,
  mime_type TEXT NOT NULL,
  size INTEGER NOT NULL,
  data BLOB NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE INDEX idx_draft_attachments_draft ON draft_attachments(draft_id);
)sql",
    // 4
    R"sql(
ALTER TABLE folders ADD COLUMN status_uidvalidity INTEGER;
ALTER TABLE folders ADD COLUMN status_uidnext INTEGER;
ALTER TABLE folders ADD COLUMN status_exists INTEGER;
ALTER TABLE folders ADD COLUMN status_unseen INTEGER;
)sql",
    // 5
    R"sql(
ALTER TABLE messages ADD COLUMN list_unsubscribe TEXT;
ALTER TABLE messages ADD COLUMN list_unsubscribe_one_click INTEGER NOT NULL DEFAULT 0;
)sql",
    // 6
    R"sql(
ALTER TABLE drafts ADD COLUMN origin_message_id INTEGER;
ALTER TABLE drafts ADD COLUMN imap_message_id TEXT;
)sql",
    // 7: the all-inboxes views sort by date across folders and accounts
    R"sql(
CREATE INDEX idx_messages_date ON messages(date DESC);
CREATE INDEX idx_threads_last_date ON threads(last_date DESC);
)sql",
    // 8
    R"sql(
ALTER TABLE messages ADD COLUMN reply_to_addr TEXT;
ALTER TABLE messages ADD COLUMN auth_spf TEXT;
ALTER TABLE messages ADD COLUMN auth_dkim TEXT;
ALTER TABLE messages ADD COLUMN auth_dmarc TEXT;
CREATE INDEX idx_messages_from_addr ON messages(from_addr);
)sql",
    // 9
    R"sql(
ALTER TABLE folders ADD COLUMN backfill_seq_floor INTEGER;
)sql",
    // 10
    R"sql(
ALTER TABLE accounts ADD COLUMN folder_delimiter TEXT;
)sql",
    // 11
    R"sql(
CREATE TABLE message_translations (
  message_id INTEGER NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
  lang TEXT NOT NULL,
  body_html TEXT,
  body_text TEXT,
  truncated INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (message_id, lang)
) WITHOUT ROWID;
)sql",
    // 12: translations cached before the subject was kept are discarded once
    R"sql(
ALTER TABLE message_translations ADD COLUMN subject TEXT;
DELETE FROM message_translations;
)sql",
    // 13
    R"sql(
ALTER TABLE accounts ADD COLUMN signature TEXT;
)sql",
    // 14: the new index serves every lookup of the old one
    R"sql(
CREATE INDEX idx_messages_thread_folder ON messages(thread_id, folder_id, date);
DROP INDEX idx_messages_thread;
)sql",
    // 15
    R"sql(
ALTER TABLE accounts ADD COLUMN imap_user TEXT;
)sql",
    // 16: folders whose text was stored undecoded are fetched again. -1 (not NULL, which means
    // never synchronised and skips the wipe) forces the change; clearing the STATUS snapshot keeps
    // the unchanged-folder shortcut from skipping the pass.
    R"sql(
UPDATE folders SET uidvalidity = -1, status_uidvalidity = NULL
WHERE id IN (
  SELECT DISTINCT folder_id FROM messages
  WHERE instr(subject, char(65533)) > 0
     OR instr(from_name, char(65533)) > 0
     OR instr(snippet, char(65533)) > 0
);
)sql",
    // 17
    R"sql(
CREATE TABLE tavrin_insights (
  message_id INTEGER PRIMARY KEY REFERENCES messages(id) ON DELETE CASCADE,
  category TEXT NOT NULL CHECK (category IN ('reply', 'action', 'waiting', 'information', 'review')),
  manual INTEGER NOT NULL DEFAULT 0,
  details TEXT
);
CREATE TABLE tavrin_activity (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  message_id INTEGER,
  at INTEGER NOT NULL
);
CREATE INDEX tavrin_activity_account ON tavrin_activity(account_id, id DESC);
)sql",
    // 18
    R"sql(
ALTER TABLE messages ADD COLUMN tavrin_answered INTEGER NOT NULL DEFAULT 0;
ALTER TABLE messages ADD COLUMN tavrin_replied_locally INTEGER NOT NULL DEFAULT 0;
CREATE INDEX messages_reply_header ON messages(account_id, in_reply_to);
CREATE VIEW tavrin_replied_messages AS
SELECT m.id FROM messages m
WHERE m.tavrin_answered = 1
   OR m.tavrin_replied_locally = 1
   OR EXISTS (
     SELECT 1 FROM messages r JOIN folders f ON f.id = r.folder_id
     WHERE r.account_id = m.account_id AND f.role = 'sent'
       AND r.in_reply_to = m.message_id AND r.id <> m.id
   );
)sql",
    // 19
    R"sql(
ALTER TABLE tavrin_insights ADD COLUMN deadline_at INTEGER;
CREATE TABLE tavrin_triage_config (
  account_id TEXT PRIMARY KEY REFERENCES accounts(id) ON DELETE CASCADE,
  enabled INTEGER NOT NULL DEFAULT 0 CHECK (enabled IN (0, 1)),
  provider TEXT NOT NULL CHECK (provider IN ('chatgpt', 'claude')),
  followup_hours INTEGER NOT NULL DEFAULT 48 CHECK (followup_hours BETWEEN 0 AND 720),
  generation INTEGER NOT NULL DEFAULT 1,
  checked_at INTEGER NOT NULL DEFAULT 0,
  retry_at INTEGER NOT NULL DEFAULT 0,
  last_error TEXT
);
CREATE TABLE tavrin_triage_retry (
  message_id INTEGER PRIMARY KEY REFERENCES messages(id) ON DELETE CASCADE,
  failures INTEGER NOT NULL,
  retry_at INTEGER NOT NULL
);
CREATE INDEX messages_tavrin_triage ON messages(account_id, date DESC, id DESC);
CREATE VIEW tavrin_triage_mail AS
SELECT m.id, m.account_id, m.folder_id, m.uid, m.date
FROM messages m
JOIN folders f ON f.id = m.folder_id AND f.account_id = m.account_id
JOIN accounts a ON a.id = m.account_id
WHERE COALESCE(f.role, '') NOT IN ('sent', 'drafts', 'trash', 'junk', 'spam', 'outbox', 'all')
  AND COALESCE(m.from_addr, '') <> a.email COLLATE NOCASE;
)sql",
    // 20
    R"sql(
CREATE TABLE tavrin_files (
  attachment_id INTEGER PRIMARY KEY REFERENCES attachments(id) ON DELETE CASCADE,
  state TEXT NOT NULL CHECK (state IN ('ready', 'unsupported', 'too_large', 'unreadable')),
  text TEXT NOT NULL,
  author TEXT
);
CREATE VIRTUAL TABLE tavrin_files_fts USING fts5(
  text, author,
  content='tavrin_files', content_rowid='attachment_id',
  tokenize='unicode61 remove_diacritics 2'
);
CREATE TRIGGER tavrin_files_insert AFTER INSERT ON tavrin_files BEGIN
  INSERT INTO tavrin_files_fts (rowid, text, author) VALUES (new.attachment_id, new.text, new.author);
END;
CREATE TRIGGER tavrin_files_delete AFTER DELETE ON tavrin_files BEGIN
  INSERT INTO tavrin_files_fts (tavrin_files_fts, rowid, text, author)
  VALUES ('delete', old.attachment_id, old.text, old.author);
END;
CREATE TRIGGER tavrin_files_update AFTER UPDATE OF text, author ON tavrin_files BEGIN
  INSERT INTO tavrin_files_fts (tavrin_files_fts, rowid, text, author)
  VALUES ('delete', old.attachment_id, old.text, old.author);
  INSERT INTO tavrin_files_fts (rowid, text, author) VALUES (new.attachment_id, new.text, new.author);
END;
CREATE TABLE tavrin_file_scans (
  message_id INTEGER PRIMARY KEY REFERENCES messages(id) ON DELETE CASCADE,
  retry_at INTEGER NOT NULL
);
)sql",
    // 21
    R"sql(
CREATE TABLE tavrin_archive_jobs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  policy_key TEXT NOT NULL,
  message_id INTEGER NOT NULL,
  folder_id INTEGER NOT NULL,
  folder_name TEXT NOT NULL,
  uid_validity INTEGER NOT NULL,
  uid INTEGER NOT NULL,
  failures INTEGER NOT NULL DEFAULT 0,
  retry_at INTEGER NOT NULL DEFAULT 0,
  last_error TEXT,
  staged_at INTEGER,
  UNIQUE(account_id, policy_key, folder_id, uid_validity, uid)
);
CREATE INDEX tavrin_archive_jobs_next ON tavrin_archive_jobs(account_id, policy_key, staged_at, retry_at, id);
)sql",
    // 22: every search word is a prefix phrase. Without prefix indexes a short prefix merges the
    // lists of every token it begins, a cost that grows with the mailbox; with them it reads one
    // list. The contentless table cannot be altered or rebuild itself: it is made again here, and
    // fill_after_migration records the stored messages for the store's thread that fills it
    // (store/search_index.h) once the store is open. The table of that record is added to older
    // stores by migration 24.
    R"sql(
DROP TABLE messages_fts;
CREATE VIRTUAL TABLE messages_fts USING fts5(
  subject, from_text, to_text, body,
  content='', contentless_delete=1, tokenize='unicode61 remove_diacritics 2', prefix='1 2 3'
);
CREATE TABLE search_index_fill (
  next_id INTEGER NOT NULL,
  last_id INTEGER NOT NULL
);
)sql",
    // 23: every message's header-only full-text row is replaced when its body is stored, so
    // nearly every row of the index is deleted once. With FTS5's default threshold (a level is
    // merged again as soon as a tenth of its rows are deleted) a body download rewrote the
    // index's levels over and over while their header rows were deleted, which cost more than
    // indexing the bodies. A level is now merged again for its deleted rows once 40% of them are
    // deleted: a deleted row is never found either way, the threshold bounds how many dead
    // entries a search reads past (measured: searches after a download as fast as before).
    R"sql(
INSERT INTO messages_fts (messages_fts, rank) VALUES ('deletemerge', 40);
)sql",
    // 24: the record of a search index still to fill, for the stores that went through migration
    // 22 when it filled the index itself (their index is complete: the record stays empty).
    R"sql(
CREATE TABLE IF NOT EXISTS search_index_fill (
  next_id INTEGER NOT NULL,
  last_id INTEGER NOT NULL
);
)sql",
    // 25: where the server keeps the user's folders (the personal namespace's prefix), NULL while
    // the server has not said
    R"sql(
ALTER TABLE accounts ADD COLUMN folder_prefix TEXT;
)sql",
    // 26: what keeps every stored message of a folder in step with the server beyond the newest
    // ones: the folder's HIGHESTMODSEQ when its flags were last brought into line (CONDSTORE
    // servers; NULL when unknown), where the pass over older messages goes on (servers without
    // it; NULL starts it below the newest messages), and how many of the server's messages below
    // the stored ones the last history repair could not store (so that it is not run again for
    // them).
    R"sql(
ALTER TABLE folders ADD COLUMN highest_modseq INTEGER;
ALTER TABLE folders ADD COLUMN flag_pass_uid INTEGER;
ALTER TABLE folders ADD COLUMN backfill_shortfall INTEGER NOT NULL DEFAULT 0;
)sql",
    // 27: the messages whose stored body the full-text index does not hold yet. A body download
    // of many messages stores their bodies without indexing them (indexing took two thirds of the
    // storing); the store's indexer takes them from here soon after (store/search_index.h). A
    // record of the store, so that bodies stored before the program ended are indexed at the next
    // open.
    R"sql(
CREATE TABLE search_index_pending (
  message_id INTEGER PRIMARY KEY
);
)sql",
    // 28: a draft id is never handed out again. A queued send or server save names its draft by
    // id and stays queued after the draft row is gone (a sent message is still being filed in
    // Sent); a new draft given the same id would be taken for the queued one: not queued, or
    // deleted when the old send is recorded. The table is built again with AUTOINCREMENT, every
    // row keeping its id (foreign keys are off meanwhile: dropping the old table would take the
    // attachments with it by cascade), and ids start above every id a queued operation names.
    R"sql(
CREATE TABLE drafts_rebuilt (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  reply_to_message_id INTEGER,
  mode TEXT NOT NULL DEFAULT 'new',
  to_addrs TEXT,
  cc_addrs TEXT,
  bcc_addrs TEXT,
  subject TEXT,
  body_text TEXT,
  updated_at INTEGER NOT NULL,
  origin_message_id INTEGER,
  imap_message_id TEXT
);
INSERT INTO drafts_rebuilt (id, account_id, reply_to_message_id, mode, to_addrs, cc_addrs, bcc_addrs, subject,
                            body_text, updated_at, origin_message_id, imap_message_id)
SELECT id, account_id, reply_to_message_id, mode, to_addrs, cc_addrs, bcc_addrs, subject, body_text, updated_at,
       origin_message_id, imap_message_id
FROM drafts;
DROP TABLE drafts;
ALTER TABLE drafts_rebuilt RENAME TO drafts;
DELETE FROM sqlite_sequence WHERE name = 'drafts';
INSERT INTO sqlite_sequence (name, seq)
SELECT 'drafts', top FROM (
  SELECT max(id) AS top FROM (
    SELECT id FROM drafts
    UNION ALL
    SELECT CASE WHEN json_valid(payload) THEN
             CASE WHEN json_type(payload, '$.draftId') = 'integer' THEN json_extract(payload, '$.draftId') END
           END
    FROM pending_ops
  )
)
WHERE top IS NOT NULL;
)sql",
    // 29: when a queued operation that the server refused is tried again (Unix seconds; NULL: at
    // the next replay). Its attempts are spread over time instead of one per replay, and the
    // schedule holds across restarts.
    R"sql(
ALTER TABLE pending_ops ADD COLUMN retry_at INTEGER;
)sql",
    // 30: a message id is never handed out again. Drafts, activity, index bookkeeping and the
    // window keep a message's id for longer than a moment; once the newest message was deleted (a
    // move, an archive, an expunge), its id went to the next stored message of any account, and
    // each keeper then acted on that one. The table is built again with AUTOINCREMENT, every row
    // keeping its id (its indexes, and the views and triggers that name it, are made again by
    // apply_one), and ids start above every message id anything stored still names: the
    // references a restored backup brought without their message included, and the full-text
    // rows (a row left by a message removed with its folder would join a newcomer's words).
    R"sql(
CREATE TABLE messages_rebuilt (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  folder_id INTEGER NOT NULL REFERENCES folders(id) ON DELETE CASCADE,
  uid INTEGER NOT NULL,
  thread_id INTEGER REFERENCES threads(id),
  message_id TEXT,
  in_reply_to TEXT,
  references_ids TEXT,
  subject TEXT,
  from_name TEXT,
  from_addr TEXT,
  to_addrs TEXT,
  cc_addrs TEXT,
  date INTEGER NOT NULL,
  snippet TEXT,
  size INTEGER,
  is_read INTEGER NOT NULL DEFAULT 0,
  is_starred INTEGER NOT NULL DEFAULT 0,
  has_attachments INTEGER NOT NULL DEFAULT 0,
  body_state INTEGER NOT NULL DEFAULT 0,
  list_unsubscribe TEXT,
  list_unsubscribe_one_click INTEGER NOT NULL DEFAULT 0,
  reply_to_addr TEXT,
  auth_spf TEXT,
  auth_dkim TEXT,
  auth_dmarc TEXT,
  tavrin_answered INTEGER NOT NULL DEFAULT 0,
  tavrin_replied_locally INTEGER NOT NULL DEFAULT 0,
  UNIQUE(folder_id, uid)
);
INSERT INTO messages_rebuilt (id, account_id, folder_id, uid, thread_id, message_id, in_reply_to, references_ids,
                              subject, from_name, from_addr, to_addrs, cc_addrs, date, snippet, size, is_read,
                              is_starred, has_attachments, body_state, list_unsubscribe, list_unsubscribe_one_click,
                              reply_to_addr, auth_spf, auth_dkim, auth_dmarc, tavrin_answered, tavrin_replied_locally)
SELECT id, account_id, folder_id, uid, thread_id, message_id, in_reply_to, references_ids, subject, from_name,
       from_addr, to_addrs, cc_addrs, date, snippet, size, is_read, is_starred, has_attachments, body_state,
       list_unsubscribe, list_unsubscribe_one_click, reply_to_addr, auth_spf, auth_dkim, auth_dmarc, tavrin_answered,
       tavrin_replied_locally
FROM messages ORDER BY id;
DROP TABLE messages;
ALTER TABLE messages_rebuilt RENAME TO messages;
DELETE FROM sqlite_sequence WHERE name = 'messages';
INSERT INTO sqlite_sequence (name, seq)
SELECT 'messages', top FROM (
  SELECT max(id) AS top FROM (
    SELECT max(id) AS id FROM messages
    UNION ALL SELECT max(reply_to_message_id) FROM drafts WHERE typeof(reply_to_message_id) = 'integer'
    UNION ALL SELECT max(origin_message_id) FROM drafts WHERE typeof(origin_message_id) = 'integer'
    UNION ALL SELECT max(message_id) FROM tavrin_activity WHERE typeof(message_id) = 'integer'
    UNION ALL SELECT max(message_id) FROM tavrin_archive_jobs WHERE typeof(message_id) = 'integer'
    UNION ALL SELECT max(message_id) FROM search_index_pending
    UNION ALL SELECT max(last_id) FROM search_index_fill WHERE typeof(last_id) = 'integer'
    UNION ALL SELECT max(id) FROM messages_fts_docsize
    UNION ALL SELECT max(message_id) FROM message_refs WHERE typeof(message_id) = 'integer'
    UNION ALL SELECT max(message_id) FROM message_bodies
    UNION ALL SELECT max(message_id) FROM attachments WHERE typeof(message_id) = 'integer'
    UNION ALL SELECT max(message_id) FROM message_translations WHERE typeof(message_id) = 'integer'
    UNION ALL SELECT max(message_id) FROM tavrin_insights
    UNION ALL SELECT max(message_id) FROM tavrin_triage_retry
    UNION ALL SELECT max(message_id) FROM tavrin_file_scans
  )
)
WHERE top IS NOT NULL;
)sql",
    // 31: what a reply answers, kept from the moment the reply is made: the answered message's
    // Message-ID (normalised, NULL when it has none) and its reference list (the JSON array of
    // messages.references_ids; NULL for a draft made before this version, which then reads the
    // answered row at send time while it is still that message). The answered message may move,
    // be archived or deleted before the reply goes out; its row id then names nothing.
    R"sql(
ALTER TABLE drafts ADD COLUMN reply_message_id TEXT;
ALTER TABLE drafts ADD COLUMN reply_references TEXT;
)sql",
};
// An array holds kSchemaVersion entries even when fewer are written; the rest would be empty
// migrations that raise user_version without changing anything.
static_assert(std::ranges::none_of(kMigrations, [](std::string_view m) { return m.empty(); }),
              "a schema version has no migration");

// Indexes beyond the numbered schema, created when missing on every open. They add no table or
// column and leave user_version alone: the subject fallback of threading looks conversations up by
// subject instead of scanning a month of them, and the folder unread recount reads only the
// folder's unread entries of the index.
constexpr std::string_view kSecondaryIndexes = R"sql(
CREATE INDEX IF NOT EXISTS idx_threads_account_subject ON threads(account_id, subject_norm, last_date);
CREATE INDEX IF NOT EXISTS idx_messages_folder_read ON messages(folder_id, is_read);
)sql";

// The part of a migration that SQL cannot do, run after its statements in the same transaction.
Result<void> fill_after_migration(Connection& conn, std::int64_t n) {
  if (n == 22) return plan_search_index_fill(conn);
  return core::ok();
}

// The table that migration `n` builds again while other tables refer to it, or none. Such a
// migration runs with foreign keys off (they cannot be switched inside its transaction), and
// must leave no more broken references in the referring tables than it found there.
std::optional<std::string_view> rebuilt_table(std::int64_t n) {
  if (n == 28) return "drafts";
  if (n == 30) return "messages";
  return std::nullopt;
}

Result<bool> foreign_keys_on(Connection& conn) {
  auto stmt = TV_TRY(conn.prepare("PRAGMA foreign_keys"));
  auto on = TV_TRY(stmt.query_row([](const Row& r) { return r.int64(0); }));
  return on.value_or(0) != 0;
}

// The broken references from every table with a foreign key to `table`.
Result<std::int64_t> broken_references(Connection& conn, std::string_view table) {
  auto stmt = TV_TRY(conn.prepare(
      "SELECT count(*) FROM sqlite_schema s, pragma_foreign_key_list(s.name) k, pragma_foreign_key_check(s.name) c "
      "WHERE s.type = 'table' AND k.\"table\" = ?1 AND k.id = c.fkid"));
  stmt.bind(1, table);
  auto count = TV_TRY(stmt.query_row([](const Row& r) { return r.int64(0); }));
  return count.value_or(0);
}

// The statements that make the indexes of `table` and every view and trigger, in the order they
// were made. Dropping the table takes its indexes and triggers along, and renaming its rebuilt
// copy into its place fails while a view or trigger names a table that is missing meanwhile: they
// are made again from their own text once the table is back, so that they stay exactly as they
// were (the secondary indexes included).
Result<std::vector<std::string>> dependents(Connection& conn, std::string_view table) {
  auto stmt = TV_TRY(conn.prepare(
      "SELECT sql FROM sqlite_schema WHERE sql IS NOT NULL "
      "AND ((type = 'index' AND tbl_name = ?1) OR type IN ('view', 'trigger')) ORDER BY rowid"));
  stmt.bind(1, table);
  return stmt.query_all([](const Row& r) { return r.text(0); });
}

Result<void> drop_views_and_triggers(Connection& conn) {
  auto stmt = TV_TRY(conn.prepare("SELECT type, name FROM sqlite_schema WHERE type IN ('view', 'trigger')"));
  auto objects = TV_TRY(stmt.query_all([](const Row& r) -> Result<std::pair<std::string, std::string>> {
    return std::pair{TV_TRY(r.text(0)), TV_TRY(r.text(1))};
  }));
  for (const auto& [type, name] : objects) {
    // Names of the program's own schema, quoted as identifiers.
    TV_TRY(conn.execute_batch(fmt::format("DROP {} \"{}\"", type == "view" ? "VIEW" : "TRIGGER", name)));
  }
  return core::ok();
}

Result<void> apply_one(Connection& conn, std::int64_t n) {
  const auto rebuilt = rebuilt_table(n);
  auto tx = TV_TRY(Transaction::begin(conn));
  // Rows a restored backup brought without their parent are kept as they are; only references
  // the rebuild itself broke fail it.
  const std::int64_t broken_before = rebuilt ? TV_TRY(broken_references(conn, *rebuilt)) : 0;
  std::vector<std::string> remade;
  if (rebuilt) {
    remade = TV_TRY(dependents(conn, *rebuilt));
    TV_TRY(drop_views_and_triggers(conn));
  }
  TV_TRY(conn.execute_batch(kMigrations[static_cast<std::size_t>(n - 1)]));
  for (const std::string& sql : remade) TV_TRY(conn.execute_batch(sql));
  TV_TRY(fill_after_migration(conn, n));
  if (rebuilt && TV_TRY(broken_references(conn, *rebuilt)) > broken_before) {
    return AppError::db(fmt::format("migration {} broke references to {}", n, *rebuilt));
  }
  TV_TRY(conn.execute_batch("PRAGMA user_version = " + std::to_string(n)));
  return tx.commit();
}

Result<void> apply(Connection& conn, std::int64_t from, std::int64_t target) {
  for (std::int64_t n = from + 1; n <= target; ++n) {
    // With foreign keys on, dropping the old table deletes by cascade every row that refers to it.
    const bool keys_off = rebuilt_table(n) && TV_TRY(foreign_keys_on(conn));
    if (keys_off) TV_TRY(conn.execute_batch("PRAGMA foreign_keys = OFF"));
    auto applied = apply_one(conn, n);
    if (keys_off) {
      auto restored = conn.execute_batch("PRAGMA foreign_keys = ON");
      if (applied && !restored) return restored;
    }
    if (!applied) return applied;
    core::logger("vund_lib::db")->info("applied database migration migration={}", n);
  }
  return core::ok();
}

}  // namespace

Result<std::int64_t> schema_version(Connection& conn) {
  auto stmt = TV_TRY(conn.prepare("PRAGMA user_version"));
  auto version = TV_TRY(stmt.query_row([](const Row& row) { return row.int64(0); }));
  return version.value_or(0);
}

Result<std::vector<SchemaObject>> read_schema(Connection& conn, std::string_view database) {
  auto stmt = TV_TRY(conn.prepare(
      fmt::format("SELECT type, name, tbl_name, sql FROM \"{}\".sqlite_schema ORDER BY type, name, tbl_name, sql",
                  database)));
  return stmt.query_all([](const Row& r) -> Result<SchemaObject> {
    return SchemaObject{TV_TRY(r.text_or_empty(0)), TV_TRY(r.text_or_empty(1)), TV_TRY(r.text_or_empty(2)),
                        TV_TRY(r.text_or_empty(3))};
  });
}

namespace {

// The schema a new store has after migrations 1 to `version`, and that with the secondary indexes.
Result<std::pair<std::set<SchemaObject>, std::set<SchemaObject>>> written_schema(std::int64_t version) {
  auto conn = TV_TRY(Connection::open(":memory:"));
  TV_TRY(migrate_to(conn, version));
  auto bare = TV_TRY(read_schema(conn));
  TV_TRY(conn.execute_batch(kSecondaryIndexes));
  auto indexed = TV_TRY(read_schema(conn));
  return std::pair{std::set<SchemaObject>(bare.begin(), bare.end()),
                   std::set<SchemaObject>(indexed.begin(), indexed.end())};
}

}  // namespace

Result<bool> is_written_schema(std::int64_t version, const std::vector<SchemaObject>& objects) {
  if (version < 1 || version > kSchemaVersion) return false;
  auto [required, allowed] = TV_TRY(written_schema(version));
  std::set<SchemaObject> given(objects.begin(), objects.end());
  if (given.size() != objects.size()) return false;
  auto named = [](const std::set<SchemaObject>& set, std::string_view name) {
    return std::find_if(set.begin(), set.end(), [&](const SchemaObject& o) { return o.name == name; });
  };
  // Below version 22 the message full-text table may have the prefix indexes already (some builds
  // made it so at every version); migration 22 makes it again either way.
  if (version < 22) {
    const std::set<SchemaObject> later = TV_TRY(written_schema(22)).first;
    auto with_prefixes = named(later, "messages_fts");
    auto current = named(required, "messages_fts");
    if (with_prefixes != later.end() && current != required.end() && given.erase(*with_prefixes) == 1) {
      given.insert(*current);
    }
  }
  // At versions 22 and 23 the record of a search index fill may be missing (the migration 22 of
  // some builds made none); migration 24 adds it.
  if (version == 22 || version == 23) {
    if (auto fill = named(required, "search_index_fill"); fill != required.end()) required.erase(fill);
  }
  return std::includes(given.begin(), given.end(), required.begin(), required.end()) &&
         std::includes(allowed.begin(), allowed.end(), given.begin(), given.end());
}

Result<void> migrate_to(Connection& conn, std::int64_t target) {
  std::int64_t current = TV_TRY(schema_version(conn));
  return apply(conn, current, std::min(target, kSchemaVersion));
}

Result<void> run_migrations(Connection& conn) {
  // The busy timeout comes first: switching the journal mode already locks the file, and a lock
  // another process holds for a moment (its last connection checkpointing as it closes) must be
  // waited for, not turned into a failed start.
  TV_TRY(enable_foreign_keys(conn));
  // A store written by a newer version may hold tables and rows this version would misread or
  // damage when it writes: it is refused before anything is written to it, journal mode included.
  const std::int64_t current = TV_TRY(schema_version(conn));
  if (current > kSchemaVersion) {
    return AppError::other(kNewerStoreCode,
                           fmt::format("the mail database was written by a newer version of Tavrin (store format {}; "
                                       "this version reads formats up to {})",
                                       current, kSchemaVersion));
  }
  // A new file gets pages of 16 KiB: a stored body with its full-text entries then spans a few
  // pages instead of many, and storing headers and bodies writes a fifth to a third fewer pages
  // to the log. The size only takes effect before the first table exists; an existing store
  // keeps the pages it was made with.
  TV_TRY(conn.execute_batch("PRAGMA page_size = " + std::to_string(kNewStorePageSize)));
  TV_TRY(conn.execute_batch("PRAGMA journal_mode = WAL"));
  TV_TRY(conn.execute_batch("PRAGMA synchronous = NORMAL"));
  {
    auto stmt = TV_TRY(conn.prepare(
        "SELECT 1 FROM pragma_compile_options WHERE compile_options = 'ENABLE_FTS5'"));
    bool has_fts5 = TV_TRY(stmt.step());
    if (!has_fts5) return AppError::other("db", "bundled SQLite is missing FTS5 support");
  }
  TV_TRY(apply(conn, current, kSchemaVersion));
  TV_TRY(conn.execute_batch(kSecondaryIndexes));
  return core::ok();
}

}  // namespace tavrin::store
