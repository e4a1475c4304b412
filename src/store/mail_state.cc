/*
 * Changes messages in the local database and keeps what depends on them in step. Flag changes and
 * deletions collect the threads and folders they touch, and after the last message each of these
 * is refreshed once, inside the same transaction. apply_flag_change adds the server side: it sets
 * the flag, groups the messages by folder, queues one operation per folder in pending_ops and
 * returns the accounts that have new work. effective_body_state stands apart and only reads.
 */
#include "store/mail_state.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include <fmt/format.h>

#include "core/json.h"
#include "store/messages.h"
#include "store/threading.h"

namespace tavrin::store {

namespace {

// Sets, so that many messages in one thread or folder cost a single refresh: 50 messages of one
// thread in one folder lead to one refresh_thread and one recount.
struct Touched {
  std::set<std::int64_t> threads;
  std::set<std::int64_t> folders;
};

// The two levels of optional mean different things: an empty outer one says that no message has
// this id, while an empty first member says that the message exists but belongs to no thread.
Result<std::optional<std::pair<std::optional<std::int64_t>, std::int64_t>>> thread_and_folder(Connection& conn,
                                                                                                 std::int64_t id) {
  auto stmt = TV_TRY(conn.prepare_cached("SELECT thread_id, folder_id FROM messages WHERE id = ?1"));
  stmt.bind_all(id);
  return stmt.query_row([](const Row& r) -> Result<std::pair<std::optional<std::int64_t>, std::int64_t>> {
    return std::pair<std::optional<std::int64_t>, std::int64_t>(TV_TRY(r.opt_int64(0)), TV_TRY(r.int64(1)));
  });
}

Result<void> remember(Connection& conn, std::int64_t id, Touched& touched) {
  auto found = TV_TRY(thread_and_folder(conn, id));
  // An unknown id is not an error; it simply adds nothing to refresh.
  if (!found) return core::ok();
  if (found->first) touched.threads.insert(*found->first);
  touched.folders.insert(found->second);
  return core::ok();
}

// Call it after all rows have been changed and before the commit, so that threads and unread
// counts are saved together with the messages they reflect.
Result<void> bring_up_to_date(Connection& conn, const Touched& touched) {
  for (std::int64_t thread : touched.threads) TV_TRY(refresh_thread(conn, thread));
  for (std::int64_t folder : touched.folders) TV_TRY(recount_folder_unread(conn, folder));
  return core::ok();
}

}  // namespace

// Ids without a message are skipped. Groups come out by ascending folder id, and uids within a
// group follow the order of message_ids. For example, ids 7, 8 and 9 in folders 2, 1 and 2 give
// folder 1 with the uid of 8, then folder 2 with the uids of 7 and 9. An id given twice
// contributes its uid twice.
Result<std::vector<FolderMessages>> locate_messages_by_folder(Connection& conn,
                                                              const std::vector<std::int64_t>& message_ids) {
  std::map<std::int64_t, FolderMessages> groups;
  for (std::int64_t id : message_ids) {
    auto stmt = TV_TRY(conn.prepare_cached(
        "SELECT m.folder_id, m.account_id, m.uid, f.imap_name, f.uidvalidity "
        "FROM messages m JOIN folders f ON f.id = m.folder_id WHERE m.id = ?1"));
    stmt.bind_all(id);
    if (!TV_TRY(stmt.step())) continue;
    Row r = stmt.row();
    std::int64_t folder_id = TV_TRY(r.int64(0));
    std::int64_t uid = TV_TRY(r.int64(2));
    // Checked before the cast below, which would otherwise turn 4294967296 into 0 and point at
    // another message. The index in the error text is the zero-based column of m.uid in the
    // SELECT, so keep the two in step.
    if (uid < 0 || uid > std::numeric_limits<std::uint32_t>::max()) {
      return AppError::db(fmt::format("Integer {} out of range at index 2", uid));
    }
    auto [it, fresh] = groups.try_emplace(folder_id);
    // The folder's details are read only from the first row that lands in it; later rows add just
    // their uid.
    if (fresh) {
      it->second.folder_id = folder_id;
      it->second.account_id = TV_TRY(r.text(1));
      it->second.imap_name = TV_TRY(r.text(3));
      it->second.uidvalidity = TV_TRY(r.opt_int64(4));
    }
    it->second.uids.push_back(static_cast<std::uint32_t>(uid));
  }
  std::vector<FolderMessages> out;
  out.reserve(groups.size());
  for (auto& [id, group] : groups) out.push_back(std::move(group));
  return out;
}

Result<void> set_messages_flag(Connection& conn, const std::vector<std::int64_t>& message_ids,
                               std::string_view flag, bool on) {
  // Only the exact text "seen" selects is_read; any other value selects is_starred, so callers
  // must pass the right flag name.
  std::string_view sql = flag == "seen" ? "UPDATE messages SET is_read = ?2 WHERE id = ?1"
                                        : "UPDATE messages SET is_starred = ?2 WHERE id = ?1";
  auto tx = TV_TRY(Transaction::begin(conn));
  Touched touched;
  for (std::int64_t id : message_ids) {
    TV_TRY(conn.execute_cached(sql, id, on));
    // Looking up the thread and folder after the update is fine, since the update changes neither.
    // An id without a row updates nothing and is then skipped.
    TV_TRY(remember(conn, id, touched));
  }
  TV_TRY(bring_up_to_date(conn, touched));
  return tx.commit();
}

Result<void> delete_messages_local(Connection& conn, const std::vector<std::int64_t>& message_ids) {
  auto tx = TV_TRY(Transaction::begin(conn));
  Touched touched;
  for (std::int64_t id : message_ids) {
    // Must come before the deletes, because the thread and folder can't be looked up once the row
    // is gone. It also makes a repeated id harmless: the second time nothing is found.
    auto found = TV_TRY(thread_and_folder(conn, id));
    if (!found) continue;
    // The search table is keyed by the message id as its rowid, and its entry is removed by hand
    // along with the message.
    TV_TRY(conn.execute_cached("DELETE FROM messages_fts WHERE rowid = ?1", id));
    TV_TRY(conn.execute_cached("DELETE FROM messages WHERE id = ?1", id));
    if (found->first) touched.threads.insert(*found->first);
    touched.folders.insert(found->second);
  }
  TV_TRY(bring_up_to_date(conn, touched));
  return tx.commit();
}

// Opens no transaction of its own, so a caller that must save the operation together with another
// change has to hold one. The payload is stored as text, and created_at is in Unix seconds.
Result<void> enqueue_pending_op(Connection& conn, std::string_view account_id, std::string_view kind,
                                const nlohmann::ordered_json& payload) {
  std::string text = core::dump_json(payload);
  TV_TRY(conn.execute_cached(
      "INSERT INTO pending_ops (account_id, kind, payload, created_at) VALUES (?1, ?2, ?3, unixepoch())",
      account_id, kind, text));
  return core::ok();
}

// Typed form; op_kind_text supplies the text for the kind column, which selects the overload
// above.
Result<void> enqueue_pending_op(Connection& conn, std::string_view account_id, OpKind kind,
                                const nlohmann::ordered_json& payload) {
  return enqueue_pending_op(conn, account_id, op_kind_text(kind), payload);
}

// An empty result means that there is no such message. The adjusted state is only returned; the
// stored body_state stays as it is.
Result<std::optional<std::int64_t>> effective_body_state(Connection& conn, std::int64_t message_id) {
  // The LEFT JOIN keeps a message that has no message_bodies row; an inner join would make it look
  // as if the message did not exist.
  auto stmt = TV_TRY(conn.prepare_cached(
      "SELECT m.body_state, b.body_html, b.body_text FROM messages m "
      "LEFT JOIN message_bodies b ON b.message_id = m.id WHERE m.id = ?1"));
  stmt.bind_all(message_id);
  return stmt.query_row([](const Row& r) -> Result<std::int64_t> {
    std::int64_t state = TV_TRY(r.int64(0));
    auto html = TV_TRY(r.opt_text(1));
    auto text = TV_TRY(r.opt_text(2));
    // A missing column and an empty string count the same. A Stored message with null HTML and ""
    // as text is reported as NotDownloaded, while one with the text "hi" stays Stored. Other
    // states pass through unchanged.
    bool empty = (!html || html->empty()) && (!text || text->empty());
    if (state == static_cast<std::int64_t>(BodyState::Stored) && empty) {
      return static_cast<std::int64_t>(BodyState::NotDownloaded);
    }
    return state;
  });
}

MessageOpPayload message_op_payload(const FolderMessages& group) {
  // Filled by position, so the order must match the fields of MessageOpPayload.
  return MessageOpPayload{group.folder_id, group.imap_name, group.uids, group.uidvalidity};
}

// Three messages in two folders of one account queue two operations and return that account once.
// If none of the ids exists, nothing is queued and the list is empty.
Result<std::vector<std::string>> apply_flag_change(Connection& conn, const std::vector<std::int64_t>& message_ids,
                                                   const FlagChange& change) {
  // One transaction: a local change whose operation was not queued would never reach the server,
  // and the next flag resync would undo it.
  auto tx = TV_TRY(Transaction::begin(conn));
  // This begins and commits a Transaction of its own inside the outer one, so Transaction has to
  // support nesting.
  TV_TRY(set_messages_flag(conn, message_ids, change.flag, change.on));
  auto groups = TV_TRY(locate_messages_by_folder(conn, message_ids));
  std::vector<std::string> accounts;
  for (const auto& group : groups) {
    SetFlagPayload payload{message_op_payload(group), change};
    TV_TRY(enqueue_pending_op(conn, group.account_id, OpKind::SetFlag, payload.to_json()));
    // Folders of the same account can be apart in the list, so the whole result is searched;
    // accounts keep the order in which they first appear.
    if (std::find(accounts.begin(), accounts.end(), group.account_id) == accounts.end()) {
      accounts.push_back(group.account_id);
    }
  }
  // The accounts are returned only after a successful commit, so a caller never gets an account
  // whose operations were not saved.
  TV_TRY(tx.commit());
  return accounts;
}

Result<std::vector<std::string>> apply_flag_change(Db& db, const std::vector<std::int64_t>& message_ids,
                                                   const FlagChange& change) {
  return db.with_conn([&](Connection& conn) { return apply_flag_change(conn, message_ids, change); });
}

}  // namespace tavrin::store
