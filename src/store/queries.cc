/*
 * Turns rows of the folders, messages and threads tables into the records the mailbox screens
 * show. The conversation and message lists are built from two SQL templates whose placeholders are
 * filled for one folder or for a folder set spanning accounts, and a shared row reader maps their
 * common column layout. Merged folders are grouped in memory by a text key, and the same key
 * yields their negative ids, so grouping and ids must change together. Address lists pass through
 * a strict JSON reader that takes a list whole or not at all. No state is kept here between calls.
 */
#include "store/queries.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/unicode.h"

namespace tavrin::store {

namespace {

// Conversation rows: the newest message of each conversation within the listed folders, among
// equally new ones one with attachments. Conversations are walked newest first along the
// last_date index and the walk stops at the page's end, so a page costs the same in a folder of
// any size; among conversations of the same second the newer one (higher id) comes first, so that
// the order, and with it each page, is the same at every load. "+u.is_read" keeps the unread test
// on the conversation's index entries rather than on every unread message of the folder.
constexpr std::string_view kThreadRowsSql = R"sql(
SELECT t.id, m.id, t.account_id, m.from_name, m.from_addr, m.subject, m.snippet, t.last_date,
       NOT EXISTS (SELECT 1 FROM messages u WHERE u.thread_id = t.id AND u.folder_id {F} AND +u.is_read = 0),
       t.starred, m.has_attachments, t.message_count
FROM threads t
JOIN messages m ON m.id = (SELECT r.id FROM messages r WHERE r.thread_id = t.id AND r.folder_id {F}
                           ORDER BY r.date DESC, r.has_attachments DESC LIMIT 1)
{W}
ORDER BY t.last_date DESC, t.id DESC
LIMIT {L} OFFSET {O})sql";

// The columns match the conversation statement one for one, with a constant 1 as the message
// count, so a column added to one must be added to the other and to list_row. The id in the
// ordering settles equal dates, without which a message could appear on two pages or on none.
constexpr std::string_view kMessageRowsSql = R"sql(
SELECT m.thread_id, m.id, m.account_id, m.from_name, m.from_addr, m.subject, m.snippet, m.date,
       m.is_read, m.is_starred, m.has_attachments, 1
FROM messages m
WHERE m.folder_id {F}
ORDER BY m.date DESC, m.id DESC
LIMIT {L} OFFSET {O})sql";

// The folder set of the all-accounts lists: ?1 the role, ?2 the label.
constexpr std::string_view kUnifiedFolderSet =
    "WITH fs AS (SELECT id FROM folders WHERE (?1 IS NOT NULL AND role = ?1) "
    "OR (?1 IS NULL AND role IS NULL AND tv_lower(display_name) = tv_lower(?2)))";

// Fills the placeholders of a list template. The arguments go into the statement as SQL text, so
// callers pass fixed fragments and parameter markers, and the values themselves are bound
// afterwards. {F} occurs twice in the conversation template, hence the replacement of each
// occurrence.
std::string list_sql(std::string_view base, std::string_view folder_test, std::string_view where,
                     std::string_view limit, std::string_view offset) {
  std::string sql(base);
  auto replace_all = [&](std::string_view from, std::string_view to) {
    // The search resumes behind the inserted text, so a replacement is not scanned again and the
    // loop ends even if it contained the placeholder.
    for (auto at = sql.find(from); at != std::string::npos; at = sql.find(from, at + to.size())) {
      sql.replace(at, from.size(), to);
    }
  };
  replace_all("{F}", folder_test);
  replace_all("{W}", where);
  replace_all("{L}", limit);
  replace_all("{O}", offset);
  return sql;
}

// An empty name counts as no name: "" with "a@x" gives "a@x", and with neither the result is
// empty.
std::string from_name_or_addr(std::optional<std::string> name, const std::optional<std::string>& addr) {
  if (name && !name->empty()) return std::move(*name);
  return addr.value_or("");
}

// Both list statements give the same columns; the conversation lists put the newest message's id
// in column 1 and the conversation's size in column 11, the message lists the message's id and 1.
Result<ThreadRow> list_row(const Row& r, bool conversation) {
  ThreadRow t;
  // Column 0 is the conversation's id in both statements; only the meaning of column 1 depends on
  // the kind of list.
  t.id = TV_TRY(r.int64(0));
  (conversation ? t.latest_message_id : t.message_id) = TV_TRY(r.int64(1));
  t.account_id = TV_TRY(r.text(2));
  // The address is read ahead of the name because it is the fallback for a missing or empty one.
  auto from_addr = TV_TRY(r.opt_text(4));
  t.from_name = from_name_or_addr(TV_TRY(r.opt_text(3)), from_addr);
  t.from_addr = from_addr.value_or("");
  t.subject = TV_TRY(r.text_or_empty(5));
  t.snippet = TV_TRY(r.text_or_empty(6));
  t.date = TV_TRY(r.int64(7));
  t.is_read = TV_TRY(r.boolean(8));
  t.is_starred = TV_TRY(r.boolean(9));
  t.has_attachments = TV_TRY(r.boolean(10));
  t.message_count = TV_TRY(r.int64(11));
  return t;
}

Result<ThreadRow> thread_row(const Row& r) { return list_row(r, true); }
Result<ThreadRow> message_row(const Row& r) { return list_row(r, false); }

// Runs either list over the all-accounts folder set. The template and the row reader must be of
// the same kind: the reader decides whether column 1 is stored as the newest message's id or as
// the message's own.
Result<std::vector<ThreadRow>> unified_rows(Connection& conn, std::string_view base,
                                            Result<ThreadRow> (*map)(const Row&),
                                            const std::optional<std::string>& role,
                                            const std::optional<std::string>& label, std::int64_t limit,
                                            std::int64_t offset) {
  // The folder set already uses ?1 and ?2, so limit and offset become ?3 and ?4 here, against ?2
  // and ?3 in the single-folder lists. The conversation list gets no account condition;
  // conversations without a message in the set fall out at the join.
  std::string sql = std::string(kUnifiedFolderSet) + list_sql(base, "IN (SELECT id FROM fs)", "", "+?3", "+?4");
  auto stmt = TV_TRY(conn.prepare_cached(sql));
  stmt.bind_all(role, label, limit, offset);
  return stmt.query_all(map);
}

}  // namespace

Result<std::vector<Folder>> load_folders(Connection& conn, std::string_view account_id) {
  // The left join keeps a folder whose account row is absent; its delimiter is then NULL, which is
  // why column 7 is read as optional.
  auto stmt = TV_TRY(conn.prepare_cached(
      "SELECT f.id, f.account_id, f.imap_name, f.role, f.display_name, f.unread_count, f.sort_order, "
      "a.folder_delimiter FROM folders f LEFT JOIN accounts a ON a.id = f.account_id "
      "WHERE f.account_id = ?1 ORDER BY f.sort_order, f.display_name"));
  stmt.bind_all(account_id);
  return stmt.query_all([](const Row& r) -> Result<Folder> {
    Folder f;
    f.id = TV_TRY(r.int64(0));
    f.account_id = TV_TRY(r.text(1));
    f.imap_name = TV_TRY(r.text(2));
    f.role = TV_TRY(r.opt_text(3));
    f.display_name = TV_TRY(r.text(4));
    f.unread_count = TV_TRY(r.int64(5));
    f.sort_order = TV_TRY(r.int64(6));
    f.delimiter = TV_TRY(r.opt_text(7));
    return f;
  });
}

Result<std::vector<ThreadRow>> load_thread_rows(Connection& conn, std::int64_t folder_id, std::int64_t limit,
                                                std::int64_t offset) {
  // The folder id serves three times as ?1: in both message tests and to find the account whose
  // conversations are walked. For an unknown folder the account lookup gives NULL, which equals
  // nothing, so the list is empty. The statement text is the same for every folder and page, as
  // only bound values differ.
  auto stmt = TV_TRY(conn.prepare_cached(
      list_sql(kThreadRowsSql, "= ?1", "WHERE t.account_id = (SELECT account_id FROM folders WHERE id = ?1)", "+?2", "+?3")));
  stmt.bind_all(folder_id, limit, offset);
  return stmt.query_all(thread_row);
}

Result<std::vector<ThreadRow>> load_message_rows(Connection& conn, std::int64_t folder_id, std::int64_t limit,
                                                 std::int64_t offset) {
  // This template has no {W}, so the empty condition changes nothing.
  auto stmt = TV_TRY(conn.prepare_cached(list_sql(kMessageRowsSql, "= ?1", "", "+?2", "+?3")));
  stmt.bind_all(folder_id, limit, offset);
  return stmt.query_all(message_row);
}

// A conversation with messages in several of the matching folders still gives one row, since rows
// come from threads and each joins a single message.
Result<std::vector<ThreadRow>> load_unified_thread_rows(Connection& conn, const std::optional<std::string>& role,
                                                        const std::optional<std::string>& label,
                                                        std::int64_t limit, std::int64_t offset) {
  return unified_rows(conn, kThreadRowsSql, thread_row, role, label, limit, offset);
}

// Here every stored message is a row of its own, so copies of one mail in two matching folders are
// both listed.
Result<std::vector<ThreadRow>> load_unified_message_rows(Connection& conn, const std::optional<std::string>& role,
                                                         const std::optional<std::string>& label,
                                                         std::int64_t limit, std::int64_t offset) {
  return unified_rows(conn, kMessageRowsSql, message_row, role, label, limit, offset);
}

Result<std::vector<Folder>> load_unified_folders(Connection& conn) {
  struct Group {
    std::optional<std::string> role;
    std::string display_name;
    std::int64_t unread = 0;
    std::int64_t sort_order = 0;
    std::optional<std::string> delimiter;
  };
  // Grouping happens here rather than in SQL so that the group and its id fold case alike.
  std::map<std::string, Group> groups;
  // The rows come in no set order, so whatever is merged below has to give the same result for any
  // order.
  auto stmt = TV_TRY(conn.prepare_cached(
      "SELECT f.role, f.display_name, f.unread_count, f.sort_order, a.folder_delimiter "
      "FROM folders f LEFT JOIN accounts a ON a.id = f.account_id"));
  while (TV_TRY(stmt.step())) {
    Row r = stmt.row();
    auto role = TV_TRY(r.opt_text(0));
    auto name = TV_TRY(r.text(1));
    auto unread = TV_TRY(r.int64(2));
    auto sort_order = TV_TRY(r.int64(3));
    auto delimiter = TV_TRY(r.opt_text(4));
    std::string key = unified_folder_key(role, name);
    auto [it, fresh] = groups.try_emplace(key);
    Group& g = it->second;
    if (fresh) {
      g.role = role;
      g.display_name = name;
      g.sort_order = sort_order;
    } else {
      // The smallest name and sort order win whichever row came first. Names compare by bytes, so
      // "Work" and "work" merge under "Work".
      g.display_name = std::min(g.display_name, name);
      g.sort_order = std::min(g.sort_order, sort_order);
    }
    g.unread += unread;
    // A folder without a delimiter leaves the group's as it is; among differing ones the smallest
    // is kept, so "." wins over "/".
    if (delimiter && (!g.delimiter || *delimiter < *g.delimiter)) g.delimiter = delimiter;
  }
  std::vector<Folder> out;
  out.reserve(groups.size());
  for (auto& [key, g] : groups) {
    Folder f;
    // In a group without a role all names lower-case to the same text, so the id does not depend
    // on which spelling was kept.
    f.id = unified_folder_id(g.role, g.display_name);
    // A merged folder belongs to no single account, so "*" stands in the account's place and
    // imap_name is left unset.
    f.account_id = "*";
    f.role = g.role;
    f.display_name = g.display_name;
    f.unread_count = g.unread;
    f.sort_order = g.sort_order;
    f.delimiter = g.delimiter;
    out.push_back(std::move(f));
  }
  // Folders equal in both order and name keep the map's key order, which puts a plain label ("l:")
  // before a role ("r:").
  std::stable_sort(out.begin(), out.end(), [](const Folder& a, const Folder& b) {
    if (a.sort_order != b.sort_order) return a.sort_order < b.sort_order;
    return a.display_name < b.display_name;
  });
  return out;
}

Result<std::optional<ThreadView>> load_thread_view(Connection& conn, std::int64_t thread_id) {
  // The order by date, then id, decides which copy of a mail survives below and which message ends
  // up last. The folder's uidvalidity is fetched in the same statement as the uid, so the two
  // belong together.
  auto stmt = TV_TRY(conn.prepare_cached(
      "SELECT id, folder_id, thread_id, subject, from_name, from_addr, to_addrs, cc_addrs, date, snippet, "
      "is_read, is_starred, has_attachments, body_state, list_unsubscribe IS NOT NULL, message_id, "
      "(SELECT uidvalidity FROM folders WHERE folders.id = messages.folder_id), uid "
      "FROM messages WHERE thread_id = ?1 ORDER BY date, id"));
  stmt.bind_all(thread_id);
  ThreadView view;
  view.id = thread_id;
  std::vector<std::string> seen;
  while (TV_TRY(stmt.step())) {
    Row r = stmt.row();
    ThreadMessage m;
    m.id = TV_TRY(r.int64(0));
    m.folder_id = TV_TRY(r.int64(1));
    m.thread_id = TV_TRY(r.opt_int64(2));
    m.subject = TV_TRY(r.text_or_empty(3));
    m.from = Address{TV_TRY(r.opt_text(4)), TV_TRY(r.text_or_empty(5))};
    // A stored list that cannot be read gives no recipients here; it does not make the
    // conversation fail to open.
    m.to = addresses_from_json(TV_TRY(r.opt_text(6)));
    m.cc = addresses_from_json(TV_TRY(r.opt_text(7)));
    m.date = TV_TRY(r.int64(8));
    m.snippet = TV_TRY(r.text_or_empty(9));
    m.is_read = TV_TRY(r.boolean(10));
    m.is_starred = TV_TRY(r.boolean(11));
    m.has_attachments = TV_TRY(r.boolean(12));
    m.body_state = TV_TRY(r.int64(13));
    m.can_unsubscribe = TV_TRY(r.boolean(14));
    auto message_id = TV_TRY(r.opt_text(15));
    m.uidvalidity = TV_TRY(r.opt_int64(16));
    m.uid = TV_TRY(r.int64(17));
    // Messages without a Message-ID are keyed by their row id, so they are not taken for copies of
    // one another.
    std::string key = message_id ? *message_id : "pk:" + std::to_string(m.id);
    // Rows arrive oldest first, so the copy already kept is the oldest and later ones are skipped.
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(std::move(key));
    view.messages.push_back(std::move(m));
  }
  if (view.messages.empty()) return std::optional<ThreadView>();
  // The conversation is titled by its last kept message, which needs the list to be non-empty, as
  // checked just above.
  view.subject = view.messages.back().subject;
  return std::optional<ThreadView>(std::move(view));
}

Result<std::vector<std::pair<std::string, std::int64_t>>> inbox_unread_by_account(Connection& conn) {
  auto stmt = TV_TRY(conn.prepare_cached(
      "SELECT account_id, sum(unread_count) FROM folders WHERE role = 'inbox' GROUP BY account_id"));
  return stmt.query_all([](const Row& r) -> Result<std::pair<std::string, std::int64_t>> {
    return std::pair<std::string, std::int64_t>(TV_TRY(r.text(0)), TV_TRY(r.int64(1)));
  });
}

Result<std::int64_t> total_inbox_unread(Connection& conn) {
  // A sum over no rows is NULL in SQL, so without coalesce a store with no inbox would give NULL
  // instead of 0.
  auto stmt = TV_TRY(conn.prepare("SELECT coalesce(sum(unread_count), 0) FROM folders WHERE role = 'inbox'"));
  auto total = TV_TRY(stmt.query_row([](const Row& r) { return r.int64(0); }));
  return total.value_or(0);
}

// The prefixes keep a role and a label of the same text apart: role "archive" gives "r:archive", a
// folder merely named "Archive" gives "l:archive". A role is used as it stands, without case
// folding.
std::string unified_folder_key(const std::optional<std::string>& role, std::string_view display_name) {
  if (role) return "r:" + *role;
  return "l:" + core::to_lower(display_name);
}

std::int64_t unified_folder_id(const std::optional<std::string>& role, std::string_view display_name) {
  static constexpr std::pair<std::string_view, std::int64_t> kFixed[] = {
      {"inbox", -1}, {"starred", -2}, {"sent", -3}, {"drafts", -4},
      {"archive", -5}, {"trash", -6}, {"junk", -7}, {"all", -8},
  };
  // A role in the table gets its fixed id whatever the display name; any other role goes on to the
  // hash, as folders without a role do.
  if (role) {
    for (const auto& [name, id] : kFixed) {
      if (*role == name) return id;
    }
  }
  std::uint32_t hash = 2166136261u;
  // Bytes are taken as unsigned, since a negative char from non-ASCII text would be sign-extended
  // and alter the upper bits of the hash. The multiplication wraps at 32 bits, as FNV-1a requires.
  for (unsigned char c : unified_folder_key(role, display_name)) {
    hash ^= c;
    hash *= 16777619u;
  }
  // Masking to 31 bits keeps the result between -1000 and -2147484647, clear of the fixed ids -1
  // to -8 and of positive ids. The lower end does not fit 32 bits, hence the widening before the
  // subtraction.
  return -1000 - static_cast<std::int64_t>(hash & 0x7fffffffu);
}

namespace {

// One Address: an object with a text "addr" and a text or null (or absent) "name", or the pair
// [name, addr].
std::optional<Address> address_from_json(const nlohmann::json& item) {
  // Both pointers refer into the item and stay null for a part that is absent or an item of
  // another shape, so one check on the address below rejects every unusable form.
  const nlohmann::json* name = nullptr;
  const nlohmann::json* addr = nullptr;
  if (item.is_object()) {
    auto a = item.find("addr");
    auto n = item.find("name");
    addr = a == item.end() ? nullptr : &*a;
    name = n == item.end() ? nullptr : &*n;
  } else if (item.is_array() && item.size() == 2) {
    name = &item[0];
    addr = &item[1];
  }
  if (addr == nullptr || !addr->is_string()) return std::nullopt;
  Address out{std::nullopt, addr->get<std::string>()};
  if (name != nullptr && !name->is_null()) {
    // A name of the wrong type rejects the item instead of being dropped, and the caller then
    // discards the list.
    if (!name->is_string()) return std::nullopt;
    out.name = name->get<std::string>();
  }
  return out;
}

}  // namespace

std::vector<Address> addresses_from_json(const std::optional<std::string>& text) {
  if (!text) return {};
  auto parsed = core::parse_json_strict(*text);
  if (!parsed || !parsed->is_array()) return {};
  std::vector<Address> out;
  out.reserve(parsed->size());
  for (const auto& item : *parsed) {
    auto address = address_from_json(item);
    // One bad item empties the whole result, so a partial list is not passed off as complete:
    // [{"addr":"a@x"},5] gives no addresses, not one.
    if (!address) return {};
    out.push_back(std::move(*address));
  }
  return out;
}

std::string addresses_to_json(const std::vector<Address>& addresses) {
  // The ordered type keeps keys as inserted, giving "name" before "addr"; the plain type would
  // sort them the other way round.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& a : addresses) {
    nlohmann::ordered_json item;
    // A missing name is written as an explicit null, which addresses_from_json reads back as no
    // name, while an empty name stays an empty string.
    item["name"] = a.name ? nlohmann::ordered_json(*a.name) : nlohmann::ordered_json(nullptr);
    item["addr"] = a.addr;
    list.push_back(std::move(item));
  }
  return core::dump_json(list);
}

}  // namespace tavrin::store
