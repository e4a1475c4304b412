/*
 * Decides which conversation a message belongs to and keeps the summary rows in `threads` in step
 * with `messages`. A message is first reduced to its keys, which are looked up by identifier and
 * then, under narrower conditions, by subject and shared participants; when neither finds
 * anything, a new row is inserted. The lookup also writes, since identifiers that reach several
 * conversations merge them. Summaries are recomputed from the stored messages rather than
 * adjusted, so a refresh has to come after the message rows have changed.
 */
#include "store/threading.h"

#include <algorithm>
#include <iterator>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "core/unicode.h"
#include "store/queries.h"

namespace tavrin::store {

namespace {

constexpr std::int64_t kSubjectWindowSeconds = 2'592'000;  // 30 days
constexpr int kSubjectCandidates = 8;

// Compared with lower-cased text, so an entry containing a capital letter would never match.
constexpr std::string_view kReplyPrefixes[] = {
    "re:", "fwd:", "fw:", "aw:", "sv:", "vs:", "odp:", "antw:", "回复:", "回覆:", "转发:", "答复:", "res:", "rif:",
};

// Removes "Re[<digits>]:" (the bracket forms some clients number replies with) from the start.
std::optional<std::string_view> strip_numbered_reply(std::string_view text) {
  // For "Re[2]: Hello" the closing "]:" is found at 4, the characters between are "2", and "
  // Hello" is returned for the caller to trim. Anything but ASCII digits in the brackets leaves
  // the subject untouched, so "Re[draft]: x" keeps its start.
  if (!(text.starts_with("Re[") || text.starts_with("re[") || text.starts_with("RE["))) return std::nullopt;
  auto close = text.find("]:");
  if (close == std::string_view::npos) return std::nullopt;
  for (char c : text.substr(3, close - 3)) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return text.substr(close + 2);
}

void add_participant(std::set<std::string>& set, std::string_view addr) { set.insert(core::to_lower(addr)); }

}  // namespace

std::optional<std::string> normalize_message_id(std::string_view id) {
  std::string_view text = core::trim(id);
  while (text.starts_with('<')) text.remove_prefix(1);
  while (text.ends_with('>')) text.remove_suffix(1);
  // Trims again because white space may have stood inside the brackets: "< a@b >" becomes "a@b".
  text = core::trim(text);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> normalize_subject(std::string_view subject) {
  std::string_view text = core::trim(subject);
  // Each pass removes one prefix and starts over, so stacked ones go in any order: "Re: Fwd:
  // Re[2]: Hi" ends as "hi". It terminates because every pass that continues has shortened the
  // text.
  for (;;) {
    std::string lower = core::to_lower(text);
    bool matched = false;
    for (std::string_view prefix : kReplyPrefixes) {
      if (lower.starts_with(prefix)) {
        // Remove as many characters as the prefix has; lower-casing may change byte lengths.
        std::size_t bytes = core::code_point_prefix(text, core::code_point_count(prefix)).size();
        text = core::trim_start(text.substr(bytes));
        matched = true;
        break;
      }
    }
    if (matched) continue;
    if (auto rest = strip_numbered_reply(text)) {
      text = core::trim_start(*rest);
      continue;
    }
    break;
  }
  std::string collapsed = core::to_lower(core::collapse_white_space(text));
  // A subject made only of prefixes, such as "Re:", gives nothing, which keeps such messages from
  // being grouped by an empty subject.
  if (collapsed.empty()) return std::nullopt;
  return collapsed;
}

ThreadKeys thread_keys_of(std::vector<std::string> ids, const std::optional<std::string>& subject) {
  ThreadKeys keys;
  for (auto& id : ids) {
    if (std::find(keys.ids.begin(), keys.ids.end(), id) == keys.ids.end()) keys.ids.push_back(std::move(id));
  }
  if (subject) keys.subject_norm = normalize_subject(*subject);
  return keys;
}

ThreadKeys thread_keys_of(const NewMessage& message) {
  std::vector<std::string> ids;
  auto add = [&](const std::string& raw) {
    if (auto id = normalize_message_id(raw)) ids.push_back(std::move(*id));
  };
  for (const auto& ref : message.references_ids) add(ref);
  if (message.in_reply_to) add(*message.in_reply_to);
  // The message's own identifier is looked up too: replies stored before it are found through
  // their references to it.
  if (message.message_id) add(*message.message_id);
  return thread_keys_of(std::move(ids), message.subject);
}

Result<std::optional<FoundThread>> find_thread(Connection& conn, const NewMessage& message,
                                               const ThreadKeys& keys) {
  if (!keys.ids.empty()) {
    // The set drops repeats and sorts ascending, which is what makes its first element the
    // smallest id below.
    std::set<std::int64_t> found;
    // Both statements passed in must use ?1 for the account and ?2 for the identifier, as they
    // share this binding.
    auto collect = [&](std::string_view sql, const std::string& key) -> Result<void> {
      auto stmt = TV_TRY(conn.prepare_cached(sql));
      stmt.bind_all(message.account_id, key);
      while (TV_TRY(stmt.step())) found.insert(TV_TRY(stmt.row().int64(0)));
      return core::ok();
    };
    for (const auto& key : keys.ids) {
      TV_TRY(collect("SELECT DISTINCT thread_id FROM messages "
                     "WHERE account_id = ?1 AND message_id = ?2 AND thread_id IS NOT NULL",
                     key));
      // Finds conversations with messages that refer to the identifier, even when no message
      // carrying it is stored. Two replies to an absent message can meet this way.
      TV_TRY(collect("SELECT DISTINCT m.thread_id FROM message_refs r JOIN messages m ON m.id = r.message_id "
                     "WHERE r.ref = ?2 AND m.account_id = ?1 AND m.thread_id IS NOT NULL",
                     key));
    }
    if (!found.empty()) {
      std::int64_t survivor = *found.begin();
      if (found.size() > 1) {
        // With 4, 9 and 12 found, the messages of 9 and 12 move to 4. Messages move before their
        // old row is deleted, so none is left pointing at a removed conversation.
        for (auto it = std::next(found.begin()); it != found.end(); ++it) {
          TV_TRY(conn.execute("UPDATE messages SET thread_id = ?1 WHERE thread_id = ?2", survivor, *it));
          TV_TRY(conn.execute("DELETE FROM threads WHERE id = ?1", *it));
        }
        // The survivor's counts, date and snippet now have to cover the messages it took over; its
        // normalised subject stays as it was.
        TV_TRY(refresh_thread(conn, survivor));
      }
      return std::optional(FoundThread{survivor, false});
    }
  }

  const std::optional<std::string>& subject_norm = keys.subject_norm;
  // A message that has references which led nowhere does not fall back to its subject; it is left
  // to start a conversation of its own.
  if (!keys.referenced_alongside && message.references_ids.empty() && !message.in_reply_to && subject_norm) {
    std::vector<std::int64_t> candidates;
    {
      // The limit is part of the text: SQLite plans a LIMIT parameter with its bound value, so such
      // a statement is compiled again each time it is bound anew, here once per stored message.
      static const std::string sql = fmt::format(
          "SELECT id FROM threads WHERE account_id = ?1 AND subject_norm = ?2 "
          "AND last_date BETWEEN ?3 - ?4 AND ?3 + ?4 ORDER BY last_date DESC LIMIT {}",
          kSubjectCandidates);
      auto stmt = TV_TRY(conn.prepare_cached(sql));
      // The window is measured from the conversation's last date, in both directions and with both
      // ends included, so mail stored out of order can match too. A message dated 10000000 accepts
      // last dates from 7408000 to 12592000.
      stmt.bind_all(message.account_id, *subject_norm, message.date, kSubjectWindowSeconds);
      while (TV_TRY(stmt.step())) candidates.push_back(TV_TRY(stmt.row().int64(0)));
    }
    if (candidates.empty()) return std::optional<FoundThread>();
    std::set<std::string> participants;
    if (message.from_addr) add_participant(participants, *message.from_addr);
    for (const auto& a : message.to_addrs) add_participant(participants, a.addr);
    for (const auto& a : message.cc_addrs) add_participant(participants, a.addr);

    if (!participants.empty()) {
      // Candidates come newest first and the first with a common address wins, so a more recent
      // conversation is preferred over one sharing more participants.
      for (std::int64_t candidate : candidates) {
        auto stmt = TV_TRY(conn.prepare_cached("SELECT from_addr, to_addrs, cc_addrs FROM messages WHERE thread_id = ?1"));
        stmt.bind_all(candidate);
        while (TV_TRY(stmt.step())) {
          Row row = stmt.row();
          auto is_participant = [&](std::string_view addr) { return participants.contains(core::to_lower(addr)); };
          if (auto from = TV_TRY(row.opt_text(0)); from && is_participant(*from))
            return std::optional(FoundThread{candidate, true});
          for (int col : {1, 2}) {
            for (const auto& a : addresses_from_json(TV_TRY(row.opt_text(col)))) {
              if (is_participant(a.addr)) return std::optional(FoundThread{candidate, true});
            }
          }
        }
      }
    }
  }

  return std::optional<FoundThread>();
}

namespace {

constexpr std::string_view kInsertThread =
    "INSERT INTO threads (account_id, subject_norm, last_date, message_count, unread_count, starred, snippet) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

}  // namespace

Result<std::int64_t> assign_thread(Connection& conn, const NewMessage& message) {
  const ThreadKeys keys = thread_keys_of(message);
  if (auto found = TV_TRY(find_thread(conn, message, keys))) return found->id;
  // The row starts with zero counts, and refresh_thread deletes a conversation without messages,
  // so it must not be refreshed until the message has been stored under this id.
  TV_TRY(conn.execute_cached(kInsertThread, message.account_id, keys.subject_norm, message.date, 0, 0, 0,
                             std::nullopt));
  return conn.last_insert_rowid();
}

Result<std::int64_t> insert_thread_of(Connection& conn, const NewMessage& message,
                                      const std::optional<std::string>& subject_norm) {
  TV_TRY(conn.execute_cached(kInsertThread, message.account_id, subject_norm, message.date, 1,
                             message.is_read ? 0 : 1, message.is_starred ? 1 : 0, message.snippet));
  return conn.last_insert_rowid();
}

namespace {

// The snippet of the conversation's newest message, the one its summary shows.
Result<std::optional<std::string>> newest_snippet(Connection& conn, std::int64_t thread_id) {
  auto stmt = TV_TRY(conn.prepare_cached("SELECT snippet FROM messages WHERE thread_id = ?1 ORDER BY date DESC LIMIT 1"));
  stmt.bind_all(thread_id);
  auto row = TV_TRY(stmt.query_row([](const Row& r) { return r.opt_text(0); }));
  // Having no message and having a newest message without a snippet both come out as nothing.
  return row ? std::move(*row) : std::nullopt;
}

}  // namespace

Result<bool> refresh_thread(Connection& conn, std::int64_t thread_id) {
  std::int64_t count = 0, last_date = 0, unread = 0, starred = 0;
  {
    // An aggregate without GROUP BY yields a row even when no message matches, with NULL for max
    // and sum, hence the optional reads. Three messages of which two are unread and one is starred
    // give count 3, unread 2, starred 1.
    auto stmt = TV_TRY(conn.prepare_cached(
        "SELECT count(*), max(date), sum(is_read = 0), max(is_starred) FROM messages WHERE thread_id = ?1"));
    stmt.bind_all(thread_id);
    if (TV_TRY(stmt.step())) {
      Row row = stmt.row();
      count = TV_TRY(row.int64(0));
      last_date = TV_TRY(row.opt_int64(1)).value_or(0);
      unread = TV_TRY(row.opt_int64(2)).value_or(0);
      starred = TV_TRY(row.opt_int64(3)).value_or(0);
    }
  }
  if (count == 0) {
    TV_TRY(conn.execute_cached("DELETE FROM threads WHERE id = ?1", thread_id));
    return false;
  }
  std::optional<std::string> snippet = TV_TRY(newest_snippet(conn, thread_id));
  TV_TRY(conn.execute_cached(
      "UPDATE threads SET message_count = ?2, last_date = ?3, unread_count = ?4, starred = ?5, snippet = ?6 "
      "WHERE id = ?1",
      thread_id, count, last_date, unread, starred, snippet));
  return true;
}

Result<void> move_to_own_thread(Connection& conn, std::int64_t message_id) {
  auto stmt = TV_TRY(conn.prepare_cached(
      "SELECT account_id, subject, date, thread_id FROM messages WHERE id = ?1"));
  stmt.bind_all(message_id);
  struct Placed {
    std::string account_id;
    std::optional<std::string> subject;
    std::int64_t date = 0;
    std::optional<std::int64_t> thread_id;
  };
  auto row = TV_TRY(stmt.query_row([](const Row& r) -> Result<Placed> {
    return Placed{TV_TRY(r.text(0)), TV_TRY(r.opt_text(1)), TV_TRY(r.int64(2)),
                  TV_TRY(r.opt_int64(3))};
  }));
  // Lets go of the SELECT before the writes below; the values needed were already copied into
  // `row`.
  stmt = Statement();
  // An unknown message id is not an error: nothing is changed.
  if (!row) return core::ok();
  const std::optional<std::string> subject_norm =
      row->subject ? normalize_subject(*row->subject) : std::nullopt;
  TV_TRY(conn.execute_cached(kInsertThread, row->account_id, subject_norm, row->date, 0, 0, 0,
                             std::nullopt));
  const std::int64_t own = conn.last_insert_rowid();
  TV_TRY(conn.execute_cached("UPDATE messages SET thread_id = ?2 WHERE id = ?1", message_id, own));
  // Must follow the UPDATE above: before it the new conversation has no messages, and the refresh
  // would delete it.
  TV_TRY(refresh_thread(conn, own));
  // The old conversation is refreshed only after the message has left it, so its summary no longer
  // counts that message. A message that had no conversation skips this.
  if (row->thread_id) TV_TRY(refresh_thread(conn, *row->thread_id));
  return core::ok();
}

Result<void> refresh_thread_snippet(Connection& conn, std::int64_t thread_id) {
  // Unlike refresh_thread this never deletes: a conversation without messages keeps its row and
  // gets a NULL snippet.
  TV_TRY(conn.execute_cached("UPDATE threads SET snippet = ?2 WHERE id = ?1", thread_id,
                             TV_TRY(newest_snippet(conn, thread_id))));
  return core::ok();
}

}  // namespace tavrin::store
