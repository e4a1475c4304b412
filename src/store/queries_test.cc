/*
 * Checks the store's read queries by the rows they give back: folder, conversation and message
 * lists, the merged lists over all accounts, an opened conversation and the unread figures. The
 * first two tests call plain conversions without a database. The rest share a fixture with two
 * accounts, each holding an inbox and a sent folder; a test stores messages or edits rows with
 * SQL, runs queries on a connection and compares the results. Message times are offsets from one
 * base time, so the expected order follows from the offsets and, at equal times, from the ids.
 */
#include "store/queries.h"

#include <gtest/gtest.h>

#include "store/mail_state.h"
#include "store/test_support.h"

namespace tavrin::store {
namespace {

using testing::make_message;
using testing::kT0;
using testing::must;

// A known role alone decides the id: seven of the eight role rows pass the label "x" and still get
// their fixed number. Without a role the label is folded before hashing, so "Projects" and
// "projects" both give -193104273. Hashed ids are expected at or below -1000, clear of the fixed
// -1 to -8.
TEST(UnifiedFolderId, FixedAndHashedIds) {
  struct Case {
    const char* name;
    std::optional<std::string> role;
    const char* display;
    std::int64_t id;
  } kCases[] = {
      {"inbox", "inbox", "Inbox", -1},       {"starred", "starred", "x", -2}, {"sent", "sent", "x", -3},
      {"drafts", "drafts", "x", -4},         {"archive", "archive", "x", -5}, {"trash", "trash", "x", -6},
      {"junk", "junk", "x", -7},             {"all", "all", "x", -8},
      {"Projects", std::nullopt, "Projects", -193104273},
      {"projects", std::nullopt, "projects", -193104273},
      {"Work (top bit dropped)", std::nullopt, "Work", -932382086},
  };
  for (const auto& c : kCases) {
    // All rows share one assertion, so the trace is what names the failing row.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unified_folder_id(c.role, c.display), c.id);
  }
  // Unknown or differently cased roles are hashed, never fixed.
  EXPECT_LE(unified_folder_id(std::string("Inbox"), "Inbox"), -1000);
  EXPECT_LE(unified_folder_id(std::string("spam"), "Spam"), -1000);
}

// Parsing is all or nothing: one element without an address, a pair of three or a key given twice
// empties the whole list instead of dropping that element. Extra keys are ignored, and a missing
// name reads the same as a null one. Both objects and [name, address] pairs are accepted.
TEST(AddressLists, JsonForms) {
  struct Case {
    const char* name;
    std::optional<std::string> text;
    std::vector<Address> parsed;
  } kCases[] = {
      {"null", std::nullopt, {}},
      {"empty", "[]", {}},
      {"not json", "bob@example.org", {}},
      {"one bad element empties all", R"([{"name":null,"addr":"a@x"},{"name":"B"}])", {}},
      {"name missing or null", R"([{"addr":"a@x"},{"name":null,"addr":"b@x"},{"name":"C","addr":"c@x","extra":1}])",
       {{std::nullopt, "a@x"}, {std::nullopt, "b@x"}, {"C", "c@x"}}},
      {"name and address pairs", R"([["Ann","a@x"],[null,"b@x"]])", {{"Ann", "a@x"}, {std::nullopt, "b@x"}}},
      {"a pair of three", R"([["Ann","a@x","more"]])", {}},
      {"a key given twice", R"([{"addr":"a@x","addr":"b@x"}])", {}},
      {"address not text", R"([{"addr":7}])", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(addresses_from_json(c.text), c.parsed);
  }
  EXPECT_EQ(addresses_to_json({}), "[]");
  // Writing uses the object form, and an absent name becomes an explicit null, which the parser
  // reads back as absent.
  EXPECT_EQ(addresses_to_json({{std::nullopt, "a@x"}, {"Ann", "b@x"}}),
            R"([{"name":null,"addr":"a@x"},{"name":"Ann","addr":"b@x"}])");
}

// The four folder ids are filled in anew for each test, since GoogleTest builds a fresh fixture
// object per test.
class QueriesTest : public testing::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    add_account("a", "ann@example.org");
    add_account("b", "bob@example.org");
    // The last argument is the sort order. The two accounts label the same roles differently
    // (Inbox and Posteingang, Sent and Gesendet), so merging them can only work by role.
    inbox_a_ = add_folder("a", "INBOX", "inbox", "Inbox", 0);
    sent_a_ = add_folder("a", "Sent", "sent", "Sent", 1);
    inbox_b_ = add_folder("b", "INBOX", "inbox", "Posteingang", 0);
    sent_b_ = add_folder("b", "Gesendet", "sent", "Gesendet", 1);
  }
  // Loads the first page with room for 50 rows, more than any test here stores, so the result is
  // the whole list.
  std::vector<ThreadRow> threads(std::int64_t folder) {
    return w([&](Connection& c) { return load_thread_rows(c, folder, 50, 0); });
  }
  std::int64_t inbox_a_ = 0, sent_a_ = 0, inbox_b_ = 0, sent_b_ = 0;
};

// The delimiter is a column of the account, not of the folder, yet each folder row has to carry
// it.
TEST_F(QueriesTest, FolderListCarriesTheDelimiter) {
  w([](Connection& c) { return c.execute("UPDATE accounts SET folder_delimiter = '.' WHERE id = 'a'"); });
  auto folders = w([](Connection& c) { return load_folders(c, "a"); });
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(folders[0], (Folder{inbox_a_, "a", "INBOX", std::string("inbox"), "Inbox", 0, 0, std::string(".")}));
  EXPECT_EQ(folders[1].imap_name, "Sent");
}

// A conversation is listed in a folder when one of its messages is there, but the row mixes two
// scopes: subject, sender and latest message come from the listed folder, while date and count
// cover the whole conversation.
TEST_F(QueriesTest, ConversationWhoseNewestMessageIsInSentStillShowsInTheInbox) {
  auto first = make_message("a", inbox_a_, 1, "m1", "Plan", kT0, "carl@example.org");
  first.from_name = "";
  auto in = store(first);
  auto reply = make_message("a", sent_a_, 1, "m2", "Re: Plan", kT0 + 500, "ann@example.org");
  // This header is what joins the reply to the first message's conversation; the subject alone is
  // not relied on.
  reply.in_reply_to = "<m1>";
  store(reply);
  auto other = store(make_message("a", inbox_a_, 2, "m3", "Other", kT0 + 100));
  auto rows = threads(inbox_a_);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, in.thread_id);
  // The newest message of the conversation is the reply in Sent, but the row points at the newest
  // one inside the inbox.
  EXPECT_EQ(rows[0].latest_message_id, in.message_id);
  EXPECT_EQ(rows[0].subject, "Plan");
  EXPECT_EQ(rows[0].from_name, "carl@example.org");  // empty name falls back to the address
  // The reply's time sorts the row: 500 beats the other conversation's 100, although the inbox
  // message itself, at 0, is older than both.
  EXPECT_EQ(rows[0].date, kT0 + 500);
  EXPECT_EQ(rows[0].message_count, 2);
  // A conversation row leaves message_id empty; the ids helper further down tells the two row
  // kinds apart by this.
  EXPECT_EQ(rows[0].message_id, std::nullopt);
  EXPECT_EQ(rows[1].id, other.thread_id);
}

// One conversation has a read message in the inbox and an unread one in Sent. It must look read in
// the first list and unread in the second, while the stored count on the thread covers both
// folders and is 1.
TEST_F(QueriesTest, ReadStateIsPerListedFolder) {
  auto read_here = make_message("a", inbox_a_, 1, "m1", "Plan", kT0);
  read_here.is_read = true;
  auto stored = store(read_here);
  auto unread_elsewhere = make_message("a", sent_a_, 1, "m2", "Re: Plan", kT0 + 1);
  unread_elsewhere.in_reply_to = "<m1>";
  store(unread_elsewhere);
  EXPECT_TRUE(threads(inbox_a_)[0].is_read);
  EXPECT_FALSE(threads(sent_a_)[0].is_read);
  EXPECT_EQ(scalar("SELECT unread_count FROM threads WHERE id = " + std::to_string(stored.thread_id)), 1);
}

// Two conversations share one time, so the higher id must break the tie. Without a fixed
// tie-break, separate LIMIT and OFFSET queries could repeat one conversation and skip another.
TEST_F(QueriesTest, ConversationsOfOneSecondKeepOneOrderAcrossPages) {
  auto older_id = store(make_message("a", inbox_a_, 1, "m1", "A", kT0)).thread_id;
  auto newer_id = store(make_message("a", inbox_a_, 2, "m2", "B", kT0)).thread_id;
  store(make_message("a", inbox_a_, 3, "m3", "C", kT0 - 10));
  // The expectations below rest on the later conversation having the higher id, so this is checked
  // first.
  ASSERT_LT(older_id, newer_id);
  std::vector<std::int64_t> paged;
  for (std::int64_t offset = 0; offset < 3; ++offset) {
    auto page = w([&](Connection& c) { return load_thread_rows(c, inbox_a_, 1, offset); });
    ASSERT_EQ(page.size(), 1u);
    paged.push_back(page[0].id);
  }
  auto whole = threads(inbox_a_);
  ASSERT_EQ(whole.size(), 3u);
  EXPECT_EQ(paged[0], newer_id);
  EXPECT_EQ(paged[1], older_id);
  // Three pages of one row must join up to the same sequence as a single large page.
  for (std::size_t i = 0; i < whole.size(); ++i) EXPECT_EQ(whole[i].id, paged[i]);
}

// Every list runs its statement from the connection's cache, page after page: the limit and the
// offset are bound without making SQLite compile the statement again at each run.
TEST_F(QueriesTest, ListsRunTheirStatementsWithoutCompilingThemAgain) {
  must(db_->with_conn([&](Connection& c) -> Result<void> {
    // Both numbers vary between runs, so a statement whose plan depended on a bound limit or
    // offset would show up as compiled again.
    for (auto [limit, offset] : {std::pair{1, 0}, {2, 1}, {50, 0}, {1, 2}}) {
      TV_TRY(load_thread_rows(c, inbox_a_, limit, offset));
      TV_TRY(load_message_rows(c, inbox_a_, limit, offset));
      TV_TRY(load_unified_thread_rows(c, std::string("inbox"), std::nullopt, limit, offset));
      TV_TRY(load_unified_message_rows(c, std::string("inbox"), std::nullopt, limit, offset));
    }
    // Checked inside the closure because the statement cache belongs to this connection.
    EXPECT_EQ(testing::statements_compiled_again(c), std::vector<std::string>{});
    return core::ok();
  }));
}

// Messages a and b have the same time, so b comes first by its higher id, and c is last because it
// is 10 seconds older.
TEST_F(QueriesTest, MessageRowsOrderByDateThenHigherIdFirst) {
  auto a = store(make_message("a", inbox_a_, 1, "m1", "A", kT0));
  auto b = store(make_message("a", inbox_a_, 2, "m2", "B", kT0));
  auto c = store(make_message("a", inbox_a_, 3, "m3", "C", kT0 - 10));
  auto rows = w([&](Connection& conn) { return load_message_rows(conn, inbox_a_, 10, 0); });
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].message_id, b.message_id);
  EXPECT_EQ(rows[1].message_id, a.message_id);
  EXPECT_EQ(rows[2].message_id, c.message_id);
  // A message row is the mirror of a conversation row: message_id is set, latest_message_id is
  // empty and the count is 1.
  EXPECT_EQ(rows[0].latest_message_id, std::nullopt);
  EXPECT_EQ(rows[0].message_count, 1);
  // Limit 1 with offset 1 skips b and must give a, so the tie-break holds across pages as well.
  auto page = w([&](Connection& conn) { return load_message_rows(conn, inbox_a_, 1, 1); });
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0].message_id, a.message_id);
}

// The second pair needs folding beyond ASCII, which SQLite's built-in lower() does not do.
// Grouping and id must use the same folding, or a merged folder's id would not lead back to its
// members.
TEST_F(QueriesTest, UnifiedFoldersMergeByRoleAndByNameFoldedAlikeForGroupAndId) {
  add_folder("a", "Projects", std::nullopt, "Projects", 5);
  add_folder("b", "projects", std::nullopt, "projects", 6);
  add_folder("a", "Arger", std::nullopt, "ÄRGER", 7);
  add_folder("b", "arger", std::nullopt, "ärger", 8);
  // Both members get 2 unread, so the merged folder below must show 2 + 2 = 4.
  w([](Connection& c) { return c.execute("UPDATE folders SET unread_count = 2 WHERE display_name IN ('Projects', 'projects')"); });
  w([](Connection& c) { return c.execute("UPDATE accounts SET folder_delimiter = '/' WHERE id = 'b'"); });
  auto folders = w([](Connection& c) { return load_unified_folders(c); });
  ASSERT_EQ(folders.size(), 4u);
  EXPECT_EQ(folders[0], (Folder{-1, "*", "", std::string("inbox"), "Inbox", 0, 0, std::string("/")}));
  EXPECT_EQ(folders[1].id, -3);
  EXPECT_EQ(folders[1].display_name, "Gesendet");
  // Of the sort orders 5 and 6 the merged folder keeps the lower, and of the two spellings the one
  // first in byte order, just as "Gesendet" wins over "Sent" above.
  EXPECT_EQ(folders[2], (Folder{-193104273, "*", "", std::nullopt, "Projects", 4, 5, std::string("/")}));
  EXPECT_EQ(folders[3].display_name, "ÄRGER");
  // The id computed from the lower-case spelling must match the group shown in upper case.
  EXPECT_EQ(folders[3].id, unified_folder_id(std::nullopt, "ärger"));
}

// The label asked for, "Ärger", equals neither stored spelling, so the match can only come from
// folding.
TEST_F(QueriesTest, UnifiedListsSelectFoldersByRoleOrFoldedLabel) {
  std::int64_t upper = add_folder("a", "Arger", std::nullopt, "ÄRGER");
  std::int64_t lower = add_folder("b", "arger", std::nullopt, "ärger");
  auto x = store(make_message("a", upper, 1, "x", "X", kT0));
  auto y = store(make_message("b", lower, 1, "y", "Y", kT0 + 1));
  auto i = store(make_message("a", inbox_a_, 1, "i", "I", kT0 + 2));
  auto j = store(make_message("b", inbox_b_, 1, "j", "J", kT0 + 3));
  auto ids = [](const std::vector<ThreadRow>& rows) {
    std::vector<std::int64_t> out;
    // Serves both list kinds: a message row gives its message id, a conversation row its thread
    // id.
    for (const auto& r : rows) out.push_back(r.message_id ? *r.message_id : r.id);
    return out;
  };
  auto by_label = w([](Connection& c) { return load_unified_message_rows(c, std::nullopt, std::string("Ärger"), 10, 0); });
  EXPECT_EQ(ids(by_label), (std::vector<std::int64_t>{y.message_id, x.message_id}));
  auto inboxes = w([](Connection& c) { return load_unified_thread_rows(c, std::string("inbox"), std::nullopt, 10, 0); });
  EXPECT_EQ(ids(inboxes), (std::vector<std::int64_t>{j.thread_id, i.thread_id}));
  // With neither role nor label the query selects no folder and gives an empty list, not every
  // folder.
  EXPECT_TRUE(w([](Connection& c) { return load_unified_thread_rows(c, std::nullopt, std::nullopt, 10, 0); }).empty());
  // A label with LIKE wildcards matches only itself.
  EXPECT_TRUE(w([](Connection& c) { return load_unified_message_rows(c, std::nullopt, std::string("%"), 10, 0); }).empty());
}

// The same mail lies in the inbox and in Sent. The view shows it once, under the row stored first,
// followed by the reply.
TEST_F(QueriesTest, ThreadViewShowsEachMailOnceOldestFirst) {
  auto original = make_message("a", inbox_a_, 1, "m1", "Plan", kT0);
  original.to_addrs = {Address{"Ann", "ann@example.org"}};
  original.list_unsubscribe = "<mailto:x@y>";
  auto stored = store(original);
  auto copy = original;
  copy.folder_id = sent_a_;
  store(copy);
  // This message has no Message-ID of its own and uses uid 2, since the copy already holds uid 1
  // in Sent.
  auto reply = make_message("a", sent_a_, 2, std::nullopt, "Re: Plan", kT0 + 5, "ann@example.org");
  reply.in_reply_to = "<m1>";
  auto second = store(reply);
  // Only Sent gets a UIDVALIDITY, so the field reveals which folder a shown message came from:
  // none for the inbox row, 77 for the reply.
  w([&](Connection& c) { return c.execute("UPDATE folders SET uidvalidity = 77 WHERE id = ?1", sent_a_); });
  auto view = w([&](Connection& c) { return load_thread_view(c, stored.thread_id); });
  ASSERT_TRUE(view);
  ASSERT_EQ(view->messages.size(), 2u);
  EXPECT_EQ(view->messages[0].id, stored.message_id);
  // What each message is, as the page keeps what it shows on it.
  EXPECT_EQ(view->messages[0].uidvalidity, std::nullopt);
  EXPECT_EQ(view->messages[0].uid, 1);
  EXPECT_EQ(view->messages[1].uidvalidity, 77);
  EXPECT_EQ(view->messages[1].uid, 2);
  EXPECT_EQ(view->messages[0].to, (std::vector<Address>{{"Ann", "ann@example.org"}}));
  EXPECT_TRUE(view->messages[0].can_unsubscribe);
  EXPECT_EQ(view->messages[0].from, (Address{std::nullopt, "bob@example.org"}));
  EXPECT_EQ(view->messages[1].id, second.message_id);
  EXPECT_FALSE(view->messages[1].can_unsubscribe);
  // The conversation takes its subject from the reply here, not from the message that opened it.
  EXPECT_EQ(view->subject, "Re: Plan");
  // An unknown thread id gives no view at all, rather than an error or a view without messages.
  EXPECT_EQ(w([](Connection& c) { return load_thread_view(c, 999); }), std::nullopt);
}

// A SQL sum over no rows is NULL, so the total must still read as 0.
TEST_F(QueriesTest, NoAccountsNoInboxFigures) {
  w([](Connection& c) { return c.execute("DELETE FROM accounts"); });
  EXPECT_EQ(w([](Connection& c) { return total_inbox_unread(c); }), 0);
  EXPECT_TRUE(w([](Connection& c) { return inbox_unread_by_account(c); }).empty());
}

TEST_F(QueriesTest, InboxUnreadFigures) {
  EXPECT_EQ(w([](Connection& c) { return total_inbox_unread(c); }), 0);
  // Accounts without unread mail are listed too, so both appear before anything is stored.
  EXPECT_EQ(w([](Connection& c) { return inbox_unread_by_account(c); }).size(), 2u);
  store(make_message("a", inbox_a_, 1, "m1", "x", kT0));
  store(make_message("a", inbox_a_, 2, "m2", "y", kT0));
  store(make_message("b", inbox_b_, 1, "m3", "z", kT0));
  store(make_message("b", sent_b_, 1, "m4", "z", kT0));
  // Four unread messages are stored, but the one in b's sent folder does not count: 2 + 1 = 3.
  EXPECT_EQ(w([](Connection& c) { return total_inbox_unread(c); }), 3);
  auto per = w([](Connection& c) { return inbox_unread_by_account(c); });
  // Sorted here because the query's order is not part of what is tested.
  std::sort(per.begin(), per.end());
  EXPECT_EQ(per, (std::vector<std::pair<std::string, std::int64_t>>{{"a", 2}, {"b", 1}}));
}

}  // namespace
}  // namespace tavrin::store
