// Storing a batch of fetched headers against SQLite's own floor, on the same data in the same run:
//   - the product: 10,000 realistic messages (the header blocks of realistic_message, parsed and
//     prepared with prepare_message before the clock starts, as a header fetch does on its parsing
//     thread) stored in one transaction through the store's insert path,
//     store_message_in_transaction, as a header fetch stores its batches (duplicate check,
//     conversation lookup, message row, reference rows, conversation row, full-text row, folder
//     unread count);
//   - the anchor: a bare SQLite program (the plain sqlite3 C API, every statement prepared once,
//     one transaction) writing the same rows into a store made with the same schema and settings
//     (the migrations, WAL, synchronous=NORMAL, foreign keys on): for each message its
//     conversation row, its message row with the same column values, its reference rows and its
//     full-text row, and the folder's unread count once at the end. The anchor is handed the
//     column values ready made (computed before its clock starts) and does no lookups, so it is
//     the cost of the writes alone: the same tables, indexes and full-text rows the product writes.
// Both stores are compared afterwards (every row of the message, conversation and reference
// tables, the folder's count, the full-text row sizes): a difference ends the run with an error.
// Prints `bench store_batch_vs_sqlite_10k <product seconds / anchor seconds> x` and both rates.
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "bench_support.h"
#include "content/headers.h"
#include "core/json.h"
#include "core/log.h"
#include "realistic_message.h"
#include "store/accounts.h"
#include "store/db.h"
#include "store/messages.h"
#include "store/queries.h"
#include "store/threading.h"

namespace {

using namespace tavrin;
using Clock = std::chrono::steady_clock;

constexpr int kMessages = 10'000;
constexpr std::string_view kAccount = "acc";  // the account bench::add_account_with_inbox adds

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A store with the account and its inbox; answers the inbox's id.
std::int64_t prepare_store(const std::filesystem::path& dir) {
  store::Db db = bench::open_quiet_store(dir);
  return bench::add_account_with_inbox(db);
}

std::vector<store::NewMessage> parsed_messages(std::int64_t folder) {
  std::vector<store::NewMessage> out;
  out.reserve(kMessages);
  for (int n = 1; n <= kMessages; ++n) {
    std::string raw = bench::realistic_message(n);
    raw.resize(raw.find("\r\n\r\n") + 4);
    out.push_back(content::parse_fetched_headers(kAccount, folder, static_cast<std::uint32_t>(n), raw,
                                                 1'700'000'000 + n * 60, static_cast<std::uint32_t>(raw.size() + 20),
                                                 n % 3 == 0, n % 50 == 0, false));
  }
  return out;
}

double product_seconds(const std::filesystem::path& dir, const std::vector<store::NewMessage>& parsed) {
  std::vector<store::PreparedMessage> messages;
  messages.reserve(parsed.size());
  for (const auto& m : parsed) messages.push_back(store::prepare_message(m));
  store::Db db = bench::open_quiet_store(dir);
  auto start = Clock::now();
  bench::must(db.with_conn([&](store::Connection& c) -> core::Result<void> {
    auto tx = TV_TRY(store::Transaction::begin(c));
    for (const auto& m : messages) TV_TRY(store::store_message_in_transaction(c, m, false));
    return tx.commit();
  }));
  return seconds_since(start);
}

// The column values of one message's rows, as the product writes them.
struct Rows {
  std::optional<std::string> subject_norm;
  std::optional<std::string> message_id;
  std::optional<std::string> in_reply_to;
  std::string refs_json;
  std::vector<std::string> refs;
  std::string to_json;
  std::string cc_json;
  std::string fts_subject;
  std::string fts_from;
  std::string fts_to;
};

Rows rows_of(const store::NewMessage& m) {
  Rows r;
  if (m.subject) r.subject_norm = store::normalize_subject(*m.subject);
  if (m.message_id) r.message_id = store::normalize_message_id(*m.message_id);
  if (m.in_reply_to) r.in_reply_to = store::normalize_message_id(*m.in_reply_to);
  for (const auto& ref : m.references_ids)
    if (auto id = store::normalize_message_id(ref)) r.refs.push_back(*id);
  if (r.in_reply_to) r.refs.push_back(*r.in_reply_to);
  r.refs_json = core::dump_json(nlohmann::json(r.refs));
  r.to_json = store::addresses_to_json(m.to_addrs);
  r.cc_json = store::addresses_to_json(m.cc_addrs);
  r.fts_subject = m.subject.value_or("");
  r.fts_from = store::fts_from_text(m.from_name, m.from_addr);
  r.fts_to = store::fts_to_text(m.to_addrs, m.cc_addrs);
  return r;
}

[[noreturn]] void sqlite_fail(sqlite3* db, const char* what) {
  std::fprintf(stderr, "bare sqlite: %s: %s\n", what, sqlite3_errmsg(db));
  std::exit(1);
}

sqlite3_stmt* prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) sqlite_fail(db, sql);
  return stmt;
}

void exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) sqlite_fail(db, sql);
}

void bind_text(sqlite3_stmt* s, int i, const std::optional<std::string>& v) {
  if (v) sqlite3_bind_text(s, i, v->data(), static_cast<int>(v->size()), SQLITE_STATIC);
  else sqlite3_bind_null(s, i);
}
void bind_text(sqlite3_stmt* s, int i, const std::string& v) {
  sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
}

void run(sqlite3* db, sqlite3_stmt* s) {
  if (sqlite3_step(s) != SQLITE_DONE) sqlite_fail(db, sqlite3_sql(s));
  sqlite3_reset(s);
}

double bare_seconds(const std::filesystem::path& dir, const std::vector<store::NewMessage>& messages,
                    std::int64_t folder) {
  std::vector<Rows> rows;
  rows.reserve(messages.size());
  for (const auto& m : messages) rows.push_back(rows_of(m));
  sqlite3* db = nullptr;
  if (sqlite3_open_v2((dir / "tavrin.db").c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK)
    sqlite_fail(db, "open");
  exec(db, "PRAGMA foreign_keys = ON");
  exec(db, "PRAGMA synchronous = NORMAL");
  sqlite3_stmt* thread = prepare(db,
                                 "INSERT INTO threads (account_id, subject_norm, last_date, message_count, "
                                 "unread_count, starred, snippet) VALUES (?1, ?2, ?3, 1, ?4, ?5, NULL)");
  sqlite3_stmt* message = prepare(
      db,
      "INSERT INTO messages (account_id, folder_id, uid, thread_id, message_id, in_reply_to, references_ids, "
      "subject, from_name, from_addr, to_addrs, cc_addrs, date, snippet, size, is_read, is_starred, "
      "has_attachments, body_state, list_unsubscribe, list_unsubscribe_one_click, reply_to_addr, auth_spf, "
      "auth_dkim, auth_dmarc, tavrin_answered) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
      "NULL, ?14, ?15, ?16, ?17, 0, ?18, ?19, ?20, ?21, ?22, ?23, 0)");
  sqlite3_stmt* ref = prepare(db, "INSERT INTO message_refs (message_id, ref) VALUES (?1, ?2)");
  sqlite3_stmt* fts =
      prepare(db, "INSERT INTO messages_fts (rowid, subject, from_text, to_text, body) VALUES (?1, ?2, ?3, ?4, '')");
  sqlite3_stmt* unread = prepare(db, "UPDATE folders SET unread_count = unread_count + ?2 WHERE id = ?1");

  auto start = Clock::now();
  exec(db, "BEGIN");
  std::int64_t unread_count = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const store::NewMessage& m = messages[i];
    const Rows& r = rows[i];
    bind_text(thread, 1, m.account_id);
    bind_text(thread, 2, r.subject_norm);
    sqlite3_bind_int64(thread, 3, m.date);
    sqlite3_bind_int64(thread, 4, m.is_read ? 0 : 1);
    sqlite3_bind_int64(thread, 5, m.is_starred ? 1 : 0);
    run(db, thread);
    const std::int64_t thread_id = sqlite3_last_insert_rowid(db);

    bind_text(message, 1, m.account_id);
    sqlite3_bind_int64(message, 2, m.folder_id);
    sqlite3_bind_int64(message, 3, m.uid);
    sqlite3_bind_int64(message, 4, thread_id);
    bind_text(message, 5, r.message_id);
    bind_text(message, 6, r.in_reply_to);
    bind_text(message, 7, r.refs_json);
    bind_text(message, 8, m.subject);
    bind_text(message, 9, m.from_name);
    bind_text(message, 10, m.from_addr);
    bind_text(message, 11, r.to_json);
    bind_text(message, 12, r.cc_json);
    sqlite3_bind_int64(message, 13, m.date);
    if (m.size) sqlite3_bind_int64(message, 14, *m.size);
    else sqlite3_bind_null(message, 14);
    sqlite3_bind_int64(message, 15, m.is_read);
    sqlite3_bind_int64(message, 16, m.is_starred);
    sqlite3_bind_int64(message, 17, m.has_attachments);
    bind_text(message, 18, m.list_unsubscribe);
    sqlite3_bind_int64(message, 19, m.list_unsubscribe_one_click);
    bind_text(message, 20, m.reply_to_addr);
    bind_text(message, 21, m.auth_spf);
    bind_text(message, 22, m.auth_dkim);
    bind_text(message, 23, m.auth_dmarc);
    run(db, message);
    const std::int64_t row_id = sqlite3_last_insert_rowid(db);

    for (const auto& id : r.refs) {
      sqlite3_bind_int64(ref, 1, row_id);
      bind_text(ref, 2, id);
      run(db, ref);
    }
    sqlite3_bind_int64(fts, 1, row_id);
    bind_text(fts, 2, r.fts_subject);
    bind_text(fts, 3, r.fts_from);
    bind_text(fts, 4, r.fts_to);
    run(db, fts);
    if (!m.is_read) ++unread_count;
  }
  sqlite3_bind_int64(unread, 1, folder);
  sqlite3_bind_int64(unread, 2, unread_count);
  run(db, unread);
  exec(db, "COMMIT");
  double took = seconds_since(start);
  for (sqlite3_stmt* s : {thread, message, ref, fts, unread}) sqlite3_finalize(s);
  sqlite3_close(db);
  return took;
}

// Every row the two runs wrote, as text (type and value of each column), to compare them.
std::string table_dump(const std::filesystem::path& dir) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2((dir / "tavrin.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
    sqlite_fail(db, "open");
  std::string out;
  for (const char* sql : {"SELECT * FROM messages ORDER BY id", "SELECT * FROM threads ORDER BY id",
                          "SELECT * FROM message_refs ORDER BY message_id, ref",
                          "SELECT id, unread_count FROM folders ORDER BY id",
                          "SELECT id, hex(sz) FROM messages_fts_docsize ORDER BY id"}) {
    sqlite3_stmt* stmt = prepare(db, sql);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      for (int col = 0; col < sqlite3_column_count(stmt); ++col) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
        out += fmt::format("{}:{}|", sqlite3_column_type(stmt, col), text != nullptr ? text : "");
      }
      out += '\n';
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return out;
}

}  // namespace

int main() {
  core::logger("vund_lib::db")->set_level(spdlog::level::warn);
  auto ours_dir = bench::scratch_dir("store-batch-product");
  auto bare_dir = bench::scratch_dir("store-batch-sqlite");
  const std::int64_t folder = prepare_store(ours_dir);
  if (prepare_store(bare_dir) != folder) {
    std::fprintf(stderr, "the two stores differ\n");
    return 1;
  }
  const auto messages = parsed_messages(folder);
  double bare = bare_seconds(bare_dir, messages, folder);
  double ours = product_seconds(ours_dir, messages);
  bool same = table_dump(ours_dir) == table_dump(bare_dir);
  std::filesystem::remove_all(ours_dir);
  std::filesystem::remove_all(bare_dir);
  if (!same) {
    std::fprintf(stderr, "the product and the bare program wrote different rows\n");
    return 1;
  }
  bench::print("store_batch_product_10k", kMessages / ours, "messages/s");
  bench::print("store_batch_sqlite_10k", kMessages / bare, "messages/s");
  bench::print("store_batch_vs_sqlite_10k", ours / bare, "x");
  return 0;
}
