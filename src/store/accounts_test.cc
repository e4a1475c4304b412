/*
 * Exercises the account operations against a real store: round trips, rejected values, the rules
 * for settling a display name, and deletion with its rollback. Closures run through w, which hands
 * back the value inside the Result; where a failure is expected, the test calls db().with_conn and
 * inspects the Result itself. Raw SQL puts the store into states that the typed functions do not
 * produce, such as a port of 70000.
 */
#include "store/accounts.h"

#include <gtest/gtest.h>

#include "store/settings.h"
#include "store/test_support.h"

namespace tavrin::store {
namespace {

using testing::make_account;
using testing::must;

// Wraps the two lookups that the tests repeat, each in a closure of its own, so that an assertion
// sees what earlier closures left stored.
class AccountsTest : public testing::StoreFixture {
 protected:
  std::optional<Account> load(const std::string& id) {
    return w([&](Connection& c) { return load_account(c, id); });
  }
  bool settled(const std::string& id) {
    return w([&](Connection& c) { return identity_settled(c, id); });
  }
};

TEST_F(AccountsTest, RowsRoundTrip) {
  EXPECT_TRUE(w([](Connection& c) { return load_accounts(c); }).empty());
  Account full = make_account("a", "ann@example.org");
  full.imap_user = "ann";
  full.display_name = "Ann";
  full.imap_port = 143;
  // The largest port that the range check accepts; one more would fail the read.
  full.smtp_port = 65535;
  full.smtp_security = "tls";
  full.auth_kind = "oauth";
  full.signature = "Ann\nExample";
  Account bare = make_account("b", "bob@example.org");
  w([&](Connection& c) -> Result<void> {
    TV_TRY(insert_account(c, full));
    return insert_account(c, bare);
  });
  EXPECT_EQ(load("a"), full);
  EXPECT_EQ(load("b"), bare);
  // An unknown id is an empty optional, not an error.
  EXPECT_EQ(load("zzz"), std::nullopt);
  auto all = w([](Connection& c) { return load_accounts(c); });
  EXPECT_EQ(all.size(), 2u);
  // The id is new and only the email repeats, so the constraint on the email alone has to reject
  // the row.
  auto dup = db().with_conn([](Connection& c) { return insert_account(c, make_account("c", "ann@example.org")); });
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().code(), "db");
}

TEST_F(AccountsTest, BadStoredValuesFailTheRead) {
  add_account("a", "ann@example.org");
  // The two cases fail at different steps: 70000 is read as an integer and then fails the range
  // check, while 'x' is not an integer at all.
  struct Case {
    const char* name;
    const char* sql;
  } kCases[] = {
      {"port out of range", "UPDATE accounts SET imap_port = 70000"},
      {"port as text", "UPDATE accounts SET imap_port = 'x'"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The statements need no WHERE because the table holds a single account.
    w([&](Connection& conn) { return conn.execute(c.sql); });
    auto r = db().with_conn([](Connection& conn) { return load_account(conn, "a"); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "db");
    // Puts a readable port back, so that the next case can fail only through its own value.
    w([](Connection& conn) { return conn.execute("UPDATE accounts SET imap_port = 993"); });
  }
}

TEST_F(AccountsTest, SetIdentityTrimsAndSettles) {
  // The field before is the name stored at first, the _in fields are the arguments and the _out
  // fields the expected columns. The last two cases differ only in what was stored: NULL is no
  // name and leaves the identity open, while "" has a value and settles it.
  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::optional<std::string> name_in, signature_in;
    std::optional<std::string> name_out, signature_out;
    bool settled;
  } kCases[] = {
      {"trimmed name, blank signature", std::nullopt, "  Ann  ", "   ", "Ann", std::nullopt, true},
      {"clearing an existing name", "Old", "", "Regards", std::nullopt, "Regards", true},
      {"clearing when there was none", std::nullopt, "", std::nullopt, std::nullopt, std::nullopt, false},
      {"an empty stored name counts as a name", "", std::nullopt, std::nullopt, std::nullopt, std::nullopt, true},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own account, acc1 to acc4, because the marker is keyed by id and would
    // carry over from one case to the next.
    std::string id = "acc" + std::to_string(++n);
    Account a = make_account(id, id + "@example.org");
    a.display_name = c.before;
    w([&](Connection& conn) { return insert_account(conn, a); });
    w([&](Connection& conn) { return set_account_identity(conn, id, c.name_in, c.signature_in); });
    auto stored = load(id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->display_name, c.name_out);
    EXPECT_EQ(stored->signature, c.signature_out);
    EXPECT_EQ(settled(id), c.settled);
  }
}

TEST_F(AccountsTest, DisplayNameFromSentMailIsAdoptedAtMostOnce) {
  add_account("a", "ann@example.org");
  EXPECT_TRUE(w([](Connection& c) { return settle_display_name(c, "a", "Ann A."); }));
  EXPECT_EQ(load("a")->display_name, "Ann A.");
  EXPECT_TRUE(settled("a"));
  // The marker from the first call stops this one before it reaches the UPDATE.
  EXPECT_FALSE(w([](Connection& c) { return settle_display_name(c, "a", "Someone Else"); }));
  EXPECT_EQ(load("a")->display_name, "Ann A.");

  // Here the marker is not set yet; the stored name alone keeps the UPDATE from matching, and the
  // call still has to settle the identity.
  Account named = make_account("b", "bob@example.org");
  named.display_name = "Bob";
  w([&](Connection& c) { return insert_account(c, named); });
  EXPECT_FALSE(w([](Connection& c) { return settle_display_name(c, "b", "Robert"); }));
  EXPECT_EQ(load("b")->display_name, "Bob");
  EXPECT_TRUE(settled("b"));

  // A name the user cleared is not replaced from sent mail later.
  add_account("c", "cat@example.org");
  // Setting the name stores the marker and clearing it leaves NULL in the column, so afterwards
  // only the marker can keep "Catherine" out.
  w([](Connection& c) { return set_account_identity(c, "c", std::string("Cat"), std::nullopt); });
  w([](Connection& c) { return set_account_identity(c, "c", std::string(""), std::nullopt); });
  EXPECT_FALSE(w([](Connection& c) { return settle_display_name(c, "c", "Catherine"); }));
  EXPECT_EQ(load("c")->display_name, std::nullopt);
}

TEST_F(AccountsTest, DeletingAnAccountRemovesItsRowsAndFullTextRows) {
  // Account b mirrors a, down to the same word in the full-text index, so a delete that reaches
  // too far shows up in the counts.
  add_account("a", "ann@example.org");
  add_account("b", "bob@example.org");
  std::int64_t fa = add_folder("a", "INBOX", "inbox", "Inbox");
  std::int64_t fb = add_folder("b", "INBOX", "inbox", "Inbox");
  w([&](Connection& c) -> Result<void> {
    TV_TRY(c.execute("INSERT INTO threads (id, account_id, last_date) VALUES (1, 'a', 1), (2, 'b', 1)"));
    TV_TRY(c.execute("INSERT INTO messages (id, account_id, folder_id, uid, thread_id, date) VALUES "
                     "(1, 'a', ?1, 1, 1, 1), (2, 'b', ?2, 1, 2, 1)", fa, fb));
    TV_TRY(c.execute("INSERT INTO messages_fts (rowid, subject, from_text, to_text, body) VALUES "
                     "(1, 'quarterly', '', '', ''), (2, 'quarterly', '', '', '')"));
    // Only account a gets a pending operation and a draft, which is why the checks below can count
    // the whole tables.
    TV_TRY(c.execute("INSERT INTO pending_ops (account_id, kind, payload, created_at) VALUES ('a', 'send', '{}', 1)"));
    TV_TRY(c.execute("INSERT INTO drafts (account_id, updated_at) VALUES ('a', 1)"));
    return write_setting(c, "identity_settled_a", "1");
  });
  w([](Connection& c) { return delete_account_rows(c, "a"); });
  EXPECT_EQ(scalar("SELECT count(*) FROM messages_fts WHERE messages_fts MATCH 'quarterly'"), 1);
  // The count of 1 does not say which row survived; the highest rowid being 2 shows that it is
  // b's.
  EXPECT_EQ(scalar("SELECT max(rowid) FROM messages_fts WHERE messages_fts MATCH 'quarterly'"), 2);
  EXPECT_EQ(scalar("SELECT count(*) FROM messages WHERE account_id = 'a'"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM threads WHERE account_id = 'a'"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM folders WHERE account_id = 'a'"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM pending_ops"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM drafts"), 0);
  // The marker is a settings row tied to the account only by the text of its key, and deleting the
  // account leaves it there.
  EXPECT_EQ(scalar("SELECT count(*) FROM settings WHERE key = 'identity_settled_a'"), 1);
}

// Checks that the two deletes of delete_account_rows stand or fall together.
TEST_F(AccountsTest, FailedAccountDeleteKeepsTheFullTextRows) {
  add_account("a", "ann@example.org");
  std::int64_t fa = add_folder("a", "INBOX", "inbox", "Inbox");
  w([&](Connection& c) -> Result<void> {
    TV_TRY(c.execute("INSERT INTO messages (id, account_id, folder_id, uid, date) VALUES (1, 'a', ?1, 1, 1)", fa));
    TV_TRY(c.execute("INSERT INTO messages_fts (rowid, subject, from_text, to_text, body) VALUES (1, 'kept', '', '', '')"));
    // A row that blocks the account's deletion: a plain reference from another account's table.
    TV_TRY(c.execute_batch("CREATE TABLE blocker (account_id TEXT REFERENCES accounts(id))"));
    TV_TRY(c.execute("INSERT INTO blocker VALUES ('a')"));
    return core::ok();
  });
  // The reference in blocker has no delete action, so the foreign key refuses to let the account
  // go. By then the full-text delete has already run, and only the rollback can bring its row
  // back.
  auto r = db().with_conn([](Connection& c) { return delete_account_rows(c, "a"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "db");
  EXPECT_EQ(scalar("SELECT count(*) FROM accounts"), 1);
  // A match on the word shows that the index entry itself was restored.
  EXPECT_EQ(scalar("SELECT count(*) FROM messages_fts WHERE messages_fts MATCH 'kept'"), 1);
}

}  // namespace
}  // namespace tavrin::store
