// Helpers shared by the store's unit tests: a fresh store in a temporary folder and rows for
// accounts and folders. Test-only; not part of the library's interface.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "store/accounts.h"
#include "store/db.h"
#include "store/message_identity.h"
#include "store/messages.h"
#include "store/search_index.h"
#include "support/temp_dir.h"

namespace tavrin::store::testing {

// A fixed "now" for tests that store dated mail.
inline constexpr std::int64_t kT0 = 1'700'000'000;

// The schema version a store reaches, as a number rather than kSchemaVersion itself: raising the
// version without adding its migration must fail the tests, and a new migration updates this line.
inline constexpr std::int64_t kReachedSchemaVersion = 31;

// Store options that keep slow-statement reports out of the test output (or collect them in
// `slow`), optionally on an injected clock.
inline DbOptions quiet(std::vector<std::string>* slow = nullptr, const core::Clock* clock = nullptr) {
  DbOptions o;
  if (clock) o.clock = clock;
  o.slow_log = [slow](std::string_view m) {
    if (slow) slow->emplace_back(m);
  };
  return o;
}

inline Account make_account(std::string id, std::string email) {
  Account a;
  a.id = std::move(id);
  a.email = std::move(email);
  a.provider = "custom";
  a.imap_host = "imap.example.org";
  a.smtp_host = "smtp.example.org";
  return a;
}

// A fetched message from `from` with the given identifiers (angle brackets added).
inline NewMessage make_message(std::string account_id, std::int64_t folder_id, std::uint32_t uid,
                               std::optional<std::string> message_id, std::optional<std::string> subject,
                               std::int64_t date, std::string from = "bob@example.org") {
  NewMessage m;
  m.account_id = std::move(account_id);
  m.folder_id = folder_id;
  m.uid = uid;
  if (message_id) m.message_id = "<" + *message_id + ">";
  m.subject = std::move(subject);
  m.date = date;
  m.from_addr = std::move(from);
  return m;
}

// Makes the next message stored take the highest id a deleted message had, as stores did before
// message ids were kept from being handed out again: for the tests of what keeps a message id
// held since then from acting on whichever message holds it now.
inline Result<void> hand_out_message_ids_again(Connection& conn) {
  return conn.execute_batch("DELETE FROM sqlite_sequence WHERE name = 'messages'");
}

// Unwraps a Result in a test, failing the test with the error's text.
template <class T>
T must(Result<T> result) {
  if (!result) {
    ADD_FAILURE() << "unexpected error: " << result.error().debug();
    throw std::runtime_error(result.error().debug());
  }
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// A store at the current schema holding messages 1..`count` of account "a" in folder 1, each with
// the subject "subject<n>" and no body yet, stored in one transaction as a synchronisation stores
// a window of headers.
inline Db store_with_messages(const std::filesystem::path& path, int count, BodyIndexTimings timings = {}) {
  DbOptions options = quiet();
  options.body_index = timings;
  Db db = must(Db::open(path, std::move(options)));
  must(db.with_conn([&](Connection& conn) -> Result<void> {
    TV_TRY(conn.execute_batch(
        "INSERT INTO accounts (id, email, provider, imap_host, smtp_host, created_at) "
        "VALUES ('a', 'a@example.org', 'custom', 'i', 's', 1);"
        "INSERT INTO folders (id, account_id, imap_name, display_name) VALUES (1, 'a', 'INBOX', 'Inbox');"));
    auto tx = TV_TRY(Transaction::begin(conn));
    for (int n = 1; n <= count; ++n) {
      TV_TRY(store_message(conn, make_message("a", 1, static_cast<std::uint32_t>(n), "m" + std::to_string(n) + "@x",
                                              "subject" + std::to_string(n), n),
                           false));
    }
    return tx.commit();
  }));
  return db;
}

// Overwrites the root page of `table` in the store at `path`, which no connection holds open, with
// bytes that make no page: the file's header and schema stay intact, reads of the table fail as
// damaged.
inline void damage_table(const std::filesystem::path& path, std::string_view table) {
  std::int64_t root = 0;
  std::int64_t page_size = 0;
  {
    auto conn = must(Connection::open(path));
    auto stmt = must(conn.prepare("SELECT rootpage, (SELECT page_size FROM pragma_page_size) FROM sqlite_schema "
                                  "WHERE type = 'table' AND name = ?1"));
    stmt.bind(1, table);
    ASSERT_TRUE(must(stmt.step())) << "no table " << table;
    root = must(stmt.row().int64(0));
    page_size = must(stmt.row().int64(1));
  }
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp((root - 1) * page_size);
  const std::string garbage(static_cast<std::size_t>(page_size), '\xa5');
  file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  ASSERT_TRUE(file.good()) << "cannot write " << path;
}

// Waits (at most 60 s) until the store's thread has filled the search index; false when it did not.
inline bool wait_for_search_index(Db& db) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    auto pending = db.with_read_conn("test", [](Connection& c) { return pending_search_index_fill(c); });
    if (pending && !*pending) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Row helpers for a fixture that holds a store elsewhere (a dispatcher's state, say): it names the
// store through `db()`.
class StoreRows {
 public:
  virtual ~StoreRows() = default;

 protected:
  virtual Db& db() = 0;

  template <class F>
  auto w(F&& f) {
    return must(db().with_conn(std::forward<F>(f)));
  }
  void sql(const std::string& text) {
    w([&](Connection& c) { return c.execute_batch(text); });
  }
  // The first column of the first row; -1 when there is no row.
  std::int64_t scalar(const std::string& text) {
    return w([&](Connection& c) -> Result<std::int64_t> {
      auto stmt = TV_TRY(c.prepare(text));
      auto v = TV_TRY(stmt.query_row([](const Row& r) { return r.int64(0); }));
      return v.value_or(-1);
    });
  }
  void add_account(const std::string& id, const std::string& email) {
    auto account = make_account(id, email);
    w([&](Connection& c) { return insert_account(c, account); });
  }
  // A folder shown under its IMAP name.
  std::int64_t add_folder(const std::string& account, const std::string& name, std::optional<std::string> role) {
    return w([&](Connection& c) -> Result<std::int64_t> {
      TV_TRY(c.execute("INSERT INTO folders (account_id, imap_name, role, display_name) VALUES (?1, ?2, ?3, ?2)",
                       account, name, role));
      return c.last_insert_rowid();
    });
  }
  // A received message with a Message-ID made from its UID; answers its row id. With `body`, its
  // downloaded text is stored in the same transaction, so that a worker running beside the test
  // never sees the message without it.
  std::int64_t store_mail(const std::string& account, std::int64_t folder, std::uint32_t uid, std::int64_t date,
                          const std::string& subject, const std::string& from,
                          const std::optional<std::string>& body = std::nullopt) {
    auto m = make_message(account, folder, uid, "m" + std::to_string(uid) + "@example.org", subject, date, from);
    auto stored = w([&](Connection& c) -> Result<std::optional<StoredMessage>> {
      auto tx = TV_TRY(Transaction::begin(c));
      auto one = TV_TRY(store_message_in_transaction(c, m, false));
      if (one && body) TV_TRY(write_body(c, one->message_id, *body));
      TV_TRY(tx.commit());
      return one;
    });
    if (!stored) throw std::runtime_error("message was already stored");
    return stored->message_id;
  }
  // The message's downloaded text.
  void put_body(std::int64_t message, const std::string& text) {
    w([&](Connection& c) { return write_body(c, message, text); });
  }
  // The message's identity, as work for it begun now takes it.
  MessageIdentity identity_of(std::int64_t message) {
    auto found = w([&](Connection& c) { return read_message_identity(c, message); });
    if (!found) throw std::runtime_error("no such message");
    return *found;
  }

 private:
  static Result<void> write_body(Connection& c, std::int64_t message, const std::string& text) {
    TV_TRY(c.execute("INSERT INTO message_bodies (message_id, body_text) VALUES (?1, ?2)", message, text));
    TV_TRY(c.execute("UPDATE messages SET body_state = 1 WHERE id = ?1", message));
    return core::ok();
  }
};

// A migrated store in a temporary folder.
class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    DbOptions options;
    options.slow_log = [](std::string_view) {};
    db_ = std::make_unique<Db>(must(Db::open(dir_ / "tavrin.db", std::move(options))));
  }

  Db& db() { return *db_; }

  template <class F>
  auto w(F&& f) {
    return must(db_->with_conn(std::forward<F>(f)));
  }

  void add_account(const std::string& id, const std::string& email) {
    w([&](Connection& c) { return insert_account(c, make_account(id, email)); });
  }

  std::int64_t add_folder(const std::string& account_id, const std::string& imap_name,
                          std::optional<std::string> role, const std::string& display_name,
                          std::int64_t sort_order = 0) {
    return w([&](Connection& c) -> Result<std::int64_t> {
      TV_TRY(c.execute("INSERT INTO folders (account_id, imap_name, role, display_name, sort_order) "
                       "VALUES (?1, ?2, ?3, ?4, ?5)",
                       account_id, imap_name, role, display_name, sort_order));
      return c.last_insert_rowid();
    });
  }

  StoredMessage store(const NewMessage& m, bool answered = false) {
    auto stored = w([&](Connection& c) { return store_message(c, m, answered); });
    if (!stored) throw std::runtime_error("message was already stored");
    return *stored;
  }

  std::int64_t scalar(std::string_view sql) {
    return w([&](Connection& c) -> Result<std::int64_t> {
      auto stmt = TV_TRY(c.prepare(sql));
      auto v = TV_TRY(stmt.query_row([](const Row& r) -> Result<std::int64_t> {
        auto value = TV_TRY(r.opt_int64(0));
        return value.value_or(-999);
      }));
      return v.value_or(-998);
    });
  }

  tavrin::testing::TempDir dir_{"tavrin-store"};
  std::unique_ptr<Db> db_;
};

// The text of every statement of `conn` that SQLite has compiled again since it was prepared (it
// does so at every run of one whose plan depends on a bound value, such as a bare LIMIT ?N).
inline std::vector<std::string> statements_compiled_again(Connection& conn) {
  std::vector<std::string> again;
  for (sqlite3_stmt* s = sqlite3_next_stmt(conn.handle(), nullptr); s != nullptr;
       s = sqlite3_next_stmt(conn.handle(), s)) {
    if (sqlite3_stmt_status(s, SQLITE_STMTSTATUS_REPREPARE, 0) > 0) again.emplace_back(sqlite3_sql(s));
  }
  return again;
}

// The bytes of pages `conn` holds in its cache.
inline Result<int> cached_bytes(Connection& conn) {
  int now = 0, highest = 0;
  sqlite3_db_status(conn.handle(), SQLITE_DBSTATUS_CACHE_USED, &now, &highest, 0);
  return now;
}

}  // namespace tavrin::store::testing
