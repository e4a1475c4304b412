/*
 * Reads mail rows for the assistant's tools and for the reminder of earlier citations. Each query
 * runs as one closure on one connection, so the rows and the identities that name them are read
 * together. Rows are decoded by column position through shared readers, which ties the order of
 * the SELECT lists to those readers. A message id alone is not trusted to name the same message
 * later, so the thread and snippet reads check the identity first.
 */
#include "assistant/agent_queries.h"

#include <algorithm>
#include <set>
#include <variant>

#include "assistant/citations.h"
#include "store/search_index.h"

namespace tavrin::assistant {

namespace {

// SQL parameters count from 1. The visit hands each value to bind with its own type, integer or
// text.
void bind_params(store::Statement& stmt, const std::vector<SearchParam>& params) {
  int index = 1;
  for (const auto& param : params) {
    std::visit([&](const auto& value) { stmt.bind(index, value); }, param);
    ++index;
  }
}

// The columns id, thread_id, folder_id, subject, from_name, from_addr.
core::Result<ThreadMessage> thread_message(const store::Row& r) {
  // Columns are read by position, so a SELECT that uses this reader must keep this order; a swap
  // of two text columns would go unnoticed.
  ThreadMessage m;
  m.id = TV_TRY(r.int64(0));
  m.thread_id = TV_TRY(r.opt_int64(1));
  m.folder_id = TV_TRY(r.int64(2));
  m.subject = TV_TRY(r.text_or_empty(3));
  m.from_name = TV_TRY(r.opt_text(4));
  m.from_addr = TV_TRY(r.opt_text(5));
  return m;
}

// thread_message's columns, then date, snippet, the three flags, the folder role and to_addrs.
core::Result<SearchRow> search_row(const store::Row& r) {
  SearchRow row;
  // Assigns through a reference to the base part of the row, so the six shared columns are decoded
  // in one place.
  static_cast<ThreadMessage&>(row) = TV_TRY(thread_message(r));
  row.date = TV_TRY(r.int64(6));
  row.snippet = TV_TRY(r.text_or_empty(7));
  row.has_attachments = TV_TRY(r.boolean(8));
  row.is_read = TV_TRY(r.boolean(9));
  row.is_starred = TV_TRY(r.boolean(10));
  row.folder_role = TV_TRY(r.opt_text(11));
  row.to_addrs = TV_TRY(r.opt_text(12));
  return row;
}

constexpr int kThreadLimit = 15;

// The identity of each message, read on the connection its row was read on.
template <class Message>
core::Result<void> read_identities(store::Connection& conn, std::vector<Message>& messages) {
  for (auto& m : messages) {
    auto identity = TV_TRY(store::read_message_identity(conn, m.id));
    // A row without an identity keeps the default one and stays in the list; a failed read ends
    // the whole query.
    if (identity) m.identity = *identity;
  }
  return core::ok();
}

}  // namespace

core::Result<SearchPage> run_agent_search(store::Db& db, const std::string& rows_sql, const std::string& count_sql,
                                          const std::vector<SearchParam>& params, std::size_t limit, bool full_text) {
  return db.with_conn([&](store::Connection& conn) -> core::Result<SearchPage> {
    if (full_text) TV_TRY(store::require_search_index(conn));
    SearchPage page;
    auto stmt = TV_TRY(conn.prepare(rows_sql));
    bind_params(stmt, params);
    std::set<std::int64_t> seen;
    // The limit is tested first, so no further row is read once enough are kept.
    while (page.rows.size() < limit && TV_TRY(stmt.step())) {
      auto row = TV_TRY(search_row(stmt.row()));
      // insert reports true for a key not seen yet, so the first row of a conversation wins.
      // Messages 7 and 9 without a thread get the keys -7 and -9 and stay separate.
      if (seen.insert(row.thread_id.value_or(-row.id)).second) page.rows.push_back(std::move(row));
    }
    TV_TRY(read_identities(conn, page.rows));
    page.total = static_cast<std::int64_t>(page.rows.size());
    // Fewer rows than the limit means the statement ran out, so the number kept is exact: 4 rows
    // under a limit of 10 give a total of 4 without a second query.
    if (page.rows.size() == limit) {
      auto count = TV_TRY(conn.prepare(count_sql));
      bind_params(count, params);
      page.total = TV_TRY(count.query_row([](const store::Row& r) { return r.int64(0); })).value_or(page.total);
    }
    return page;
  });
}

core::Result<std::optional<std::vector<ThreadMessage>>> load_agent_thread(store::Db& db,
                                                                          const store::MessageIdentity& identity) {
  using Thread = std::optional<std::vector<ThreadMessage>>;
  const std::int64_t message_id = identity.message_id;
  return db.with_conn([&](store::Connection& conn) -> core::Result<Thread> {
    // Comes before the reads, because the row id may by now belong to another message whose
    // conversation must not be returned.
    if (!TV_TRY(store::still_that_message(conn, identity))) return Thread();
    auto stmt = TV_TRY(conn.prepare_cached(
        "SELECT id, thread_id, folder_id, COALESCE(subject,''), from_name, from_addr FROM messages "
        "WHERE thread_id = (SELECT thread_id FROM messages WHERE id = ?1) ORDER BY date DESC LIMIT +?2"));
    stmt.bind_all(message_id, kThreadLimit);
    auto rows = TV_TRY(stmt.query_all(thread_message));
    // The query sorts newest first so that the limit cuts off the oldest messages; reversing
    // restores reading order.
    std::reverse(rows.begin(), rows.end());
    const bool present = std::any_of(rows.begin(), rows.end(), [&](const ThreadMessage& m) { return m.id == message_id; });
    // Happens when the message is older than the newest 15, which makes 16 rows in the end, or
    // when its thread_id is NULL, since an SQL comparison with NULL matches no row.
    if (!present) {
      auto one = TV_TRY(conn.prepare_cached(
          "SELECT id, thread_id, folder_id, COALESCE(subject,''), from_name, from_addr FROM messages WHERE id = ?1"));
      one.bind_all(message_id);
      auto self = TV_TRY(one.query_row(thread_message));
      if (!self) return core::AppError::db("Query returned no rows");
      rows.insert(rows.begin(), std::move(*self));
    }
    TV_TRY(read_identities(conn, rows));
    return Thread(std::move(rows));
  });
}

core::Result<std::map<std::uint64_t, std::pair<std::int64_t, std::string>>> load_citation_snippets(
    store::Db& db, const std::vector<Citation>& citations) {
  return db.with_conn([&](store::Connection& conn)
                          -> core::Result<std::map<std::uint64_t, std::pair<std::int64_t, std::string>>> {
    std::map<std::uint64_t, std::pair<std::int64_t, std::string>> found;
    for (const auto& citation : citations) {
      // Handled without TV_TRY, so a failed check costs this one citation, while a statement that
      // cannot be prepared ends the load.
      auto still = still_cited(conn, citation);
      if (!still || !*still) continue;
      auto stmt = TV_TRY(conn.prepare_cached("SELECT date, COALESCE(snippet, '') FROM messages WHERE id = ?1"));
      stmt.bind_all(citation.message_id);
      auto row = stmt.query_row([](const store::Row& r) -> core::Result<std::pair<std::int64_t, std::string>> {
        return std::pair{TV_TRY(r.int64(0)), TV_TRY(r.text_or_empty(1))};
      });
      // The row is a result holding an optional, so both the read and the presence of a row are
      // tested.
      if (row && *row) found.emplace(citation.index, std::move(**row));
    }
    return found;
  });
}

}  // namespace tavrin::assistant
