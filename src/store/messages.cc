#include "store/messages.h"

#include <string_view>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/unicode.h"
#include "store/queries.h"
#include "store/threading.h"

namespace tavrin::store {

namespace {

constexpr std::size_t kRewrittenSnippetChars = 200;
constexpr std::string_view kInsertFts =
    "INSERT INTO messages_fts (rowid, subject, from_text, to_text, body) VALUES (?1, ?2, ?3, ?4, ?5)";

Result<void> refresh_thread_of(Connection& conn, std::int64_t message_id) {
  auto stmt = TV_TRY(conn.prepare_cached("SELECT thread_id FROM messages WHERE id = ?1"));
  stmt.bind_all(message_id);
  auto thread = TV_TRY(stmt.query_row([](const Row& r) { return r.opt_int64(0); }));
  if (thread && *thread) TV_TRY(refresh_thread(conn, **thread));
  return core::ok();
}

}  // namespace

std::string fts_from_text(const std::optional<std::string>& name, const std::optional<std::string>& addr) {
  std::string text = name.value_or("") + " " + addr.value_or("");
  return std::string(core::trim(text));
}

std::string fts_to_text(const std::vector<Address>& to, const std::vector<Address>& cc) {
  std::string out;
  bool first = true;
  for (const auto* list : {&to, &cc}) {
    for (const auto& a : *list) {
      if (!first) out += ' ';
      first = false;
      out += a.name.value_or("");
      out += ' ';
      out += a.addr;
    }
  }
  return out;
}

Result<std::optional<StoredMessage>> store_message(Connection& conn, const NewMessage& m, bool answered) {
  auto tx = TV_TRY(Transaction::begin(conn));
  auto stored = TV_TRY(store_message_in_transaction(conn, m, answered));
  TV_TRY(tx.commit());
  return stored;
}

PreparedMessage prepare_message(NewMessage message) {
  PreparedMessage p;
  if (message.message_id) p.message_id = normalize_message_id(*message.message_id);
  if (message.in_reply_to) p.in_reply_to = normalize_message_id(*message.in_reply_to);
  for (const auto& ref : message.references_ids) {
    if (auto id = normalize_message_id(ref)) p.refs.push_back(std::move(*id));
  }
  if (p.in_reply_to) p.refs.push_back(*p.in_reply_to);
  // The reference rows are the References and In-Reply-To identifiers in the order threading
  // reads them; the Message-ID comes last.
  std::vector<std::string> ids = p.refs;
  if (p.message_id) ids.push_back(*p.message_id);
  p.thread_keys = thread_keys_of(std::move(ids), message.subject);
  p.refs_json = core::dump_json(nlohmann::json(p.refs));
  p.to_json = addresses_to_json(message.to_addrs);
  p.cc_json = addresses_to_json(message.cc_addrs);
  p.fts_from = fts_from_text(message.from_name, message.from_addr);
  p.fts_to = fts_to_text(message.to_addrs, message.cc_addrs);
  p.message = std::move(message);
  return p;
}

void mark_referenced_alongside(const std::vector<PreparedMessage*>& batch) {
  std::unordered_set<std::string_view> referenced;
  for (const PreparedMessage* p : batch) referenced.insert(p->refs.begin(), p->refs.end());
  for (PreparedMessage* p : batch) {
    // Only a message without references of its own is ever threaded by subject; for it, the set
    // holds the other messages' references alone.
    if (p->message_id && p->refs.empty()) p->thread_keys.referenced_alongside = referenced.contains(*p->message_id);
  }
}

Result<std::optional<StoredMessage>> store_message_in_transaction(Connection& conn, const NewMessage& m,
                                                                  bool answered) {
  return store_message_in_transaction(conn, prepare_message(m), answered);
}

Result<std::optional<StoredMessage>> store_message_in_transaction(Connection& conn, const PreparedMessage& p,
                                                                  bool answered) {
  const NewMessage& m = p.message;
  {
    auto stmt = TV_TRY(conn.prepare_cached("SELECT 1 FROM messages WHERE folder_id = ?1 AND uid = ?2"));
    stmt.bind_all(m.folder_id, m.uid);
    if (TV_TRY(stmt.step())) return std::optional<StoredMessage>();
  }
  // A message that starts a conversation gets its conversation row with the summary already
  // right, instead of an empty row recomputed from the messages table after the insert.
  const std::optional<FoundThread> joined = TV_TRY(find_thread(conn, m, p.thread_keys));
  const std::int64_t thread_id =
      joined ? joined->id : TV_TRY(insert_thread_of(conn, m, p.thread_keys.subject_norm));
  {
    auto stmt = TV_TRY(conn.prepare_cached(
        "INSERT INTO messages (account_id, folder_id, uid, thread_id, message_id, in_reply_to, references_ids, "
        "subject, from_name, from_addr, to_addrs, cc_addrs, date, snippet, size, is_read, is_starred, "
        "has_attachments, body_state, list_unsubscribe, list_unsubscribe_one_click, reply_to_addr, auth_spf, "
        "auth_dkim, auth_dmarc, tavrin_answered) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
        "?14, ?15, ?16, ?17, ?18, 0, ?19, ?20, ?21, ?22, ?23, ?24, ?25)"));
    stmt.bind_all(m.account_id, m.folder_id, m.uid, thread_id, p.message_id, p.in_reply_to, p.refs_json, m.subject,
                  m.from_name, m.from_addr, p.to_json, p.cc_json, m.date, m.snippet, m.size, m.is_read, m.is_starred,
                  m.has_attachments, m.list_unsubscribe, m.list_unsubscribe_one_click, m.reply_to_addr, m.auth_spf,
                  m.auth_dkim, m.auth_dmarc, answered);
    TV_TRY(stmt.run());
  }
  std::int64_t row_id = conn.last_insert_rowid();
  for (const auto& ref : p.refs) {
    TV_TRY(conn.execute_cached("INSERT INTO message_refs (message_id, ref) VALUES (?1, ?2)", row_id, ref));
  }
  if (joined) TV_TRY(refresh_thread(conn, thread_id));
  // The full-text row of a new message: its headers, no body yet.
  TV_TRY(conn.execute_cached(kInsertFts, row_id, m.subject.value_or(""), p.fts_from, p.fts_to, std::string_view()));
  // The new row is the only change to the folder, so adding it to the stored count gives the
  // recount's result without counting the whole folder on every stored message.
  if (!m.is_read) {
    TV_TRY(conn.execute_cached("UPDATE folders SET unread_count = unread_count + 1 WHERE id = ?1", m.folder_id));
  }
  return std::optional<StoredMessage>(
      StoredMessage{row_id, thread_id, joined && joined->by_subject});
}

namespace {

// The header columns a full-text row is made of, in the order fts_headers_of reads them.
constexpr std::string_view kFtsHeaderColumns = "subject, from_name, from_addr, to_addrs, cc_addrs";

// The header columns of a full-text row.
struct FtsHeaders {
  std::string subject;
  std::string from_text;
  std::string to_text;
};

// The full-text header columns of a row whose first five columns are kFtsHeaderColumns.
Result<FtsHeaders> fts_headers_of(const Row& r) {
  FtsHeaders out;
  out.subject = TV_TRY(r.text_or_empty(0));
  out.from_text = fts_from_text(TV_TRY(r.opt_text(1)), TV_TRY(r.opt_text(2)));
  out.to_text = fts_to_text(addresses_from_json(TV_TRY(r.opt_text(3))), addresses_from_json(TV_TRY(r.opt_text(4))));
  return out;
}

Result<void> insert_fts_row(Connection& conn, std::int64_t message_id, const FtsHeaders& h, std::string_view body) {
  TV_TRY(conn.execute_cached(kInsertFts, message_id, h.subject, h.from_text, h.to_text, body));
  return core::ok();
}

// Replaces the message's full-text row (its header-only row, or an earlier body's).
Result<void> rewrite_fts_row(Connection& conn, std::int64_t message_id, const FtsHeaders& h, std::string_view body) {
  TV_TRY(conn.execute_cached("DELETE FROM messages_fts WHERE rowid = ?1", message_id));
  return insert_fts_row(conn, message_id, h, body);
}

// What storing a body reads from the message's row, once, before it writes.
struct StoredFacts {
  FtsHeaders headers;
  std::optional<std::int64_t> thread_id;
  std::optional<std::string> snippet;
};

Result<std::optional<StoredFacts>> stored_facts(Connection& conn, std::int64_t message_id) {
  static const std::string kFacts =
      fmt::format("SELECT {}, thread_id, snippet FROM messages WHERE id = ?1", kFtsHeaderColumns);
  auto stmt = TV_TRY(conn.prepare_cached(kFacts));
  stmt.bind_all(message_id);
  return stmt.query_row([](const Row& r) -> Result<StoredFacts> {
    return StoredFacts{TV_TRY(fts_headers_of(r)), TV_TRY(r.opt_int64(5)), TV_TRY(r.opt_text(6))};
  });
}

}  // namespace

Result<void> reindex_message_fts(Connection& conn, std::int64_t message_id, std::string_view body) {
  static const std::string kHeaders = fmt::format("SELECT {} FROM messages WHERE id = ?1", kFtsHeaderColumns);
  auto stmt = TV_TRY(conn.prepare_cached(kHeaders));
  stmt.bind_all(message_id);
  auto headers = TV_TRY(stmt.query_row(fts_headers_of));
  if (!headers) return core::ok();
  return rewrite_fts_row(conn, message_id, *headers, body);
}

Result<std::optional<std::int64_t>> index_unindexed_messages(Connection& conn, std::int64_t first, std::int64_t last,
                                                             std::int64_t limit) {
  // A row a writer wrote already is the message's current one; each id keeps one row
  // (messages_fts_docsize, which FTS5 keeps for a contentless table, holds one row per indexed id).
  static const std::string kUnindexed = fmt::format(
      "SELECT {}, m.id, coalesce(b.body_text, '') FROM messages m "
      "LEFT JOIN message_bodies b ON b.message_id = m.id "
      "WHERE m.id BETWEEN ?1 AND ?2 AND NOT EXISTS (SELECT 1 FROM messages_fts_docsize d WHERE d.id = m.id) "
      "ORDER BY m.id LIMIT ?3",
      kFtsHeaderColumns);
  auto stmt = TV_TRY(conn.prepare(kUnindexed));
  stmt.bind_all(first, last, limit);
  std::optional<std::int64_t> written;
  while (TV_TRY(stmt.step())) {
    const Row r = stmt.row();
    written = TV_TRY(r.int64(5));
    TV_TRY(insert_fts_row(conn, *written, TV_TRY(fts_headers_of(r)), TV_TRY(r.text(6))));
  }
  return written;
}

Result<std::size_t> index_pending_bodies(Connection& conn, std::int64_t limit,
                                         const std::function<bool()>& give_way) {
  static const std::string kPending = fmt::format(
      "SELECT {}, p.message_id, m.id IS NOT NULL, coalesce(b.body_text, '') FROM search_index_pending p "
      "LEFT JOIN messages m ON m.id = p.message_id LEFT JOIN message_bodies b ON b.message_id = p.message_id "
      "ORDER BY p.message_id LIMIT +?1",
      kFtsHeaderColumns);
  struct Pending {
    std::int64_t id = 0;
    std::optional<FtsHeaders> headers;  // nothing when the message is gone
    std::string body;
  };
  // Read first, written after: the rows are taken off the table the statement reads.
  auto stmt = TV_TRY(conn.prepare_cached(kPending));
  stmt.bind_all(limit);
  const std::vector<Pending> pending = TV_TRY(stmt.query_all([](const Row& r) -> Result<Pending> {
    Pending p{TV_TRY(r.int64(5)), std::nullopt, TV_TRY(r.text(7))};
    if (TV_TRY(r.int64(6)) != 0) p.headers = TV_TRY(fts_headers_of(r));
    return p;
  }));
  stmt = Statement();
  std::size_t taken = 0;
  for (const Pending& p : pending) {
    if (p.headers) TV_TRY(rewrite_fts_row(conn, p.id, *p.headers, p.body));
    TV_TRY(conn.execute_cached("DELETE FROM search_index_pending WHERE message_id = ?1", p.id));
    ++taken;
    if (give_way && give_way()) break;
  }
  return taken;
}

Result<void> recount_folder_unread(Connection& conn, std::int64_t folder_id) {
  TV_TRY(conn.execute_cached(
      "UPDATE folders SET unread_count = (SELECT count(*) FROM messages WHERE folder_id = ?1 AND is_read = 0) "
      "WHERE id = ?1",
      folder_id));
  return core::ok();
}

Result<void> store_body(Connection& conn, std::int64_t message_id, const std::optional<std::string>& html,
                        const std::optional<std::string>& text, std::string_view snippet,
                        const std::vector<BodyAttachment>& attachments) {
  auto tx = TV_TRY(Transaction::begin(conn));
  TV_TRY(store_body_in_transaction(conn, message_id, html, text, snippet, attachments, BodyIndexing::Now));
  return tx.commit();
}

Result<void> store_body_in_transaction(Connection& conn, std::int64_t message_id,
                                       const std::optional<std::string>& html, const std::optional<std::string>& text,
                                       std::string_view snippet, const std::vector<BodyAttachment>& attachments,
                                       BodyIndexing indexing) {
  const std::optional<StoredFacts> facts = TV_TRY(stored_facts(conn, message_id));
  TV_TRY(conn.execute_cached(
      "INSERT INTO message_bodies (message_id, body_html, body_text) VALUES (?1, ?2, ?3) "
      "ON CONFLICT(message_id) DO UPDATE SET body_html = excluded.body_html, body_text = excluded.body_text",
      message_id, html, text));
  BodyState state = (html && !html->empty()) || (text && !text->empty()) ? BodyState::Stored : BodyState::Empty;
  bool has_attachments = std::any_of(attachments.begin(), attachments.end(),
                                     [](const BodyAttachment& a) { return !a.is_inline; });
  TV_TRY(conn.execute_cached(
      "UPDATE messages SET body_state = ?4, has_attachments = ?2, "
      "snippet = CASE WHEN snippet IS NULL OR snippet = '' THEN ?3 ELSE snippet END WHERE id = ?1",
      message_id, has_attachments, snippet, static_cast<std::int64_t>(state)));
  // Deleting from attachments opens a statement savepoint (its rows cascade to the file index),
  // and every savepoint makes the full-text index write out the rows it holds for the open
  // transaction: a batch of bodies would write the index once per body. Most bodies are stored
  // for the first time and have no rows to delete.
  bool had_attachments = false;
  {
    auto stmt = TV_TRY(conn.prepare_cached("SELECT 1 FROM attachments WHERE message_id = ?1 LIMIT 1"));
    stmt.bind_all(message_id);
    had_attachments = TV_TRY(stmt.step());
  }
  if (had_attachments) TV_TRY(conn.execute_cached("DELETE FROM attachments WHERE message_id = ?1", message_id));
  for (const auto& a : attachments) {
    TV_TRY(conn.execute_cached(
        "INSERT INTO attachments (message_id, part_id, filename, mime_type, size, content_id, is_inline, cache_path) "
        "VALUES (?1, '', ?2, ?3, ?4, ?5, ?6, ?7)",
        message_id, a.filename, a.mime_type, a.size, a.content_id, a.is_inline, a.cache_path));
  }
  if (!facts) return core::ok();
  if (text) {
    switch (indexing) {
      case BodyIndexing::Now:
        TV_TRY(rewrite_fts_row(conn, message_id, facts->headers, *text));
        break;
      case BodyIndexing::Later:
        TV_TRY(conn.execute_cached("INSERT OR IGNORE INTO search_index_pending (message_id) VALUES (?1)", message_id));
        break;
    }
  }
  // Of the conversation's summary only the snippet can follow from a body, and only when the
  // message's own snippet changed (it had none): the counts, date and star stay.
  const bool snippet_changed = !facts->snippet || (facts->snippet->empty() && !snippet.empty());
  if (facts->thread_id && *facts->thread_id && snippet_changed) TV_TRY(refresh_thread_snippet(conn, *facts->thread_id));
  return core::ok();
}

Result<void> rewrite_message_text(Connection& conn, std::int64_t message_id, std::string_view subject,
                                  std::string_view text) {
  std::string collapsed = core::collapse_white_space(text);
  std::string snippet(core::code_point_prefix(collapsed, kRewrittenSnippetChars));
  auto tx = TV_TRY(Transaction::begin(conn));
  TV_TRY(conn.execute("UPDATE messages SET subject = ?2, snippet = ?3 WHERE id = ?1", message_id, subject, snippet));
  TV_TRY(conn.execute(
      "INSERT INTO message_bodies (message_id, body_html, body_text) VALUES (?1, NULL, ?2) "
      "ON CONFLICT(message_id) DO UPDATE SET body_html = NULL, body_text = excluded.body_text",
      message_id, text));
  TV_TRY(reindex_message_fts(conn, message_id, text));
  TV_TRY(refresh_thread_of(conn, message_id));
  return tx.commit();
}

}  // namespace tavrin::store
