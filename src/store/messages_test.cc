/*
 * Runs the message-writing functions against a migrated store and checks what ends up in the
 * tables. The tests store header-only messages, may then add or rewrite a body, and read the rows,
 * counters and full-text index back with plain SQL. The folder and conversation summaries and the
 * full-text rows are derived from the message rows, so many checks compare them with what was
 * stored. The failure tests inspect the returned error and then look for leftovers, because a
 * failed operation must leave nothing of its own behind.
 */
#include "store/messages.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/unicode.h"
#include "store/bodies.h"
#include "store/threading.h"
#include "store/test_support.h"

namespace tavrin::store {
namespace {

using testing::make_message;
using testing::kT0;
using testing::must;

// Gives each test one account with two folders. UIDs are unique only within a folder, so the
// second one is needed to store the same message twice.
class MessagesTest : public testing::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    add_account("a", "ann@example.org");
    inbox_ = add_folder("a", "INBOX", "inbox", "Inbox");
    other_ = add_folder("a", "Work", std::nullopt, "Work");
  }
  // Answers the row ids matching an FTS5 expression. The full-text row id is the message id, so
  // results compare directly with StoredMessage::message_id; the table is contentless and could
  // not give its text back. Binding the query does not turn off FTS5 syntax: an address with "@"
  // and "." must be written inside double quotes.
  std::vector<std::int64_t> search(const std::string& query) {
    return w([&](Connection& c) -> Result<std::vector<std::int64_t>> {
      auto stmt = TV_TRY(c.prepare("SELECT rowid FROM messages_fts WHERE messages_fts MATCH ?1 ORDER BY rowid"));
      stmt.bind_all(query);
      return stmt.query_all([](const Row& r) { return r.int64(0); });
    });
  }
  std::int64_t inbox_ = 0, other_ = 0;
};

TEST_F(MessagesTest, StoringTheSameUidTwiceKeepsOneRow) {
  auto m = make_message("a", inbox_, 5, "m-1", "Hi", kT0);
  EXPECT_TRUE(w([&](Connection& c) { return store_message(c, m, false); }).has_value());
  EXPECT_FALSE(w([&](Connection& c) { return store_message(c, m, false); }).has_value());
  EXPECT_EQ(scalar("SELECT count(*) FROM messages"), 1);
  auto copy = m;
  // Same UID and Message-ID in another folder: UNIQUE(folder_id, uid) allows the second row, and
  // the shared identifier must put it in the first one's conversation, whose message_count then
  // becomes 2.
  copy.folder_id = other_;
  auto second = store(copy);
  EXPECT_EQ(scalar("SELECT count(*) FROM messages"), 2);
  EXPECT_EQ(scalar("SELECT count(DISTINCT thread_id) FROM messages"), 1);
  EXPECT_EQ(scalar("SELECT message_count FROM threads WHERE id = " + std::to_string(second.thread_id)), 2);
}

TEST_F(MessagesTest, IdentifiersAreNormalisedAndReferencesKeepDuplicates) {
  auto m = make_message("a", inbox_, 1, std::nullopt, "Hi", kT0);
  // An identifier with nothing between its brackets counts as none and is stored as NULL, not as
  // an empty string that other such messages could match.
  m.message_id = " <> ";
  m.in_reply_to = "<p-2>";
  // The blank entry is dropped, leaving p-1 and p-2; In-Reply-To is then appended without removing
  // duplicates. That gives p-1, p-2, p-2 in the JSON column and two message_refs rows for p-2.
  m.references_ids = {"<p-1>", "< >", "<p-2>"};
  auto stored = store(m, true);
  auto row = w([&](Connection& c) -> Result<std::vector<std::optional<std::string>>> {
    auto stmt = TV_TRY(c.prepare("SELECT message_id, in_reply_to, references_ids FROM messages WHERE id = ?1"));
    stmt.bind_all(stored.message_id);
    TV_TRY(stmt.step());
    Row r = stmt.row();
    return std::vector<std::optional<std::string>>{TV_TRY(r.opt_text(0)), TV_TRY(r.opt_text(1)), TV_TRY(r.opt_text(2))};
  });
  EXPECT_EQ(row[0], std::nullopt);
  EXPECT_EQ(row[1], "p-2");
  EXPECT_EQ(row[2], R"(["p-1","p-2","p-2"])");
  EXPECT_EQ(scalar("SELECT count(*) FROM message_refs WHERE ref = 'p-2'"), 2);
  EXPECT_EQ(scalar("SELECT tavrin_answered FROM messages"), 1);
}

TEST_F(MessagesTest, AddressListsAreStoredAsCompactJson) {
  auto m = make_message("a", inbox_, 1, "m", "Hi", kT0);
  // Covers a name whose quotes need escaping and a missing name, which must stay in the JSON as an
  // explicit null.
  m.to_addrs = {Address{"Bob \"B\"", "bob@example.org"}, Address{std::nullopt, "c@example.org"}};
  store(m);
  auto to = w([](Connection& c) -> Result<std::string> {
    // An empty list must be stored as [] and not NULL: in SQL, joining with a NULL makes the whole
    // result NULL.
    auto stmt = TV_TRY(c.prepare("SELECT to_addrs || '|' || cc_addrs FROM messages"));
    TV_TRY(stmt.step());
    return stmt.row().text(0);
  });
  EXPECT_EQ(to, R"([{"name":"Bob \"B\"","addr":"bob@example.org"},{"name":null,"addr":"c@example.org"}]|[])");
}

TEST_F(MessagesTest, FullTextFindsHeadersFirstAndBodyWordsAfterTheBody) {
  auto m = make_message("a", inbox_, 1, "m", "Quarterly figures", kT0, "zoe@sender.example");
  m.from_name = "Zoë Quinn";
  m.to_addrs = {Address{"Robert Roe", "rob@example.org"}};
  m.cc_addrs = {Address{std::nullopt, "cat@example.org"}};
  auto stored = store(m);
  std::vector<std::int64_t> found{stored.message_id};
  struct Case {
    const char* query;
    bool before_body;
    bool after_body;
  } kCases[] = {
      {"quarterly", true, true},
      {"zoe", true, true},  // diacritics removed
      {"\"zoe@sender.example\"", true, true},
      {"robert", true, true},
      {"cat", true, true},
      {"pineapple", false, true},
  };
  // Equality with the one-element list demands exactly this message as the hit, and before the
  // body is stored only header words may give it.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(search(c.query) == found, c.before_body);
  }
  // Storing the body replaces the whole full-text row, so the header columns must be written again
  // with it. The second loop repeats the header queries to catch a rewrite that loses them.
  w([&](Connection& c) { return store_body(c, stored.message_id, std::nullopt, std::string("a pineapple cake"), "a pineapple", {}); });
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string("after: ") + c.query);
    EXPECT_EQ(search(c.query) == found, c.after_body);
  }
}

// Empty strings count as no body, so they give state 2 just as missing ones do. Inline parts get
// attachment rows but do not raise has_attachments; the last case has two rows and a flag of 1.
TEST_F(MessagesTest, BodyStatesAndAttachments) {
  struct Case {
    const char* name;
    std::optional<std::string> html, text;
    std::vector<BodyAttachment> attachments;
    std::int64_t state;
    std::int64_t has_attachments;
  } kCases[] = {
      {"empty html and text", std::string(""), std::string(""), {}, 2, 0},
      {"neither", std::nullopt, std::nullopt, {}, 2, 0},
      {"text only", std::nullopt, std::string("hello"), {}, 1, 0},
      {"html only", std::string("<p>x</p>"), std::nullopt, {}, 1, 0},
      {"inline parts only", std::nullopt, std::string("x"), {BodyAttachment{"/c/1", "a.png", "image/png", "cid1", 3, true}}, 1, 0},
      {"a real attachment", std::nullopt, std::string("x"),
       {BodyAttachment{"/c/1", "a.png", "image/png", "cid1", 3, true}, BodyAttachment{"/c/2", "b.pdf", "application/pdf", std::nullopt, 9, false}},
       1, 1},
  };
  // Each case needs its own UID, since a repeated one in the same folder would store nothing.
  std::uint32_t uid = 1;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto stored = store(make_message("a", inbox_, uid++, std::nullopt, "Hi", kT0));
    w([&](Connection& conn) { return store_body(conn, stored.message_id, c.html, c.text, "snip", c.attachments); });
    std::string id = std::to_string(stored.message_id);
    EXPECT_EQ(scalar("SELECT body_state FROM messages WHERE id = " + id), c.state);
    EXPECT_EQ(scalar("SELECT has_attachments FROM messages WHERE id = " + id), c.has_attachments);
    EXPECT_EQ(scalar("SELECT count(*) FROM attachments WHERE part_id = '' AND message_id = " + id),
              static_cast<std::int64_t>(c.attachments.size()));
  }
}

// On a second download the body and the attachment list are replaced, while the first snippet
// stays in both the message and its conversation.
TEST_F(MessagesTest, SecondBodyKeepsTheSnippetAndReplacesAttachments) {
  auto stored = store(make_message("a", inbox_, 1, "m", "Hi", kT0));
  w([&](Connection& c) {
    return store_body(c, stored.message_id, std::nullopt, std::string("first"), "first snippet",
                      {BodyAttachment{"/c/a", "a.txt", "text/plain", std::nullopt, 1, false}});
  });
  w([&](Connection& c) {
    return store_body(c, stored.message_id, std::string("<b>second</b>"), std::string("second"), "second snippet",
                      {BodyAttachment{"/c/b", "b.txt", "text/plain", std::nullopt, 2, false}});
  });
  auto files = w([&](Connection& c) { return load_attachment_files(c, stored.message_id); });
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename, "b.txt");
  auto snippets = w([](Connection& c) -> Result<std::string> {
    auto stmt = TV_TRY(c.prepare("SELECT m.snippet || '|' || t.snippet FROM messages m JOIN threads t ON t.id = m.thread_id"));
    TV_TRY(stmt.step());
    return stmt.row().text(0);
  });
  EXPECT_EQ(snippets, "first snippet|first snippet");
  EXPECT_EQ(w([&](Connection& c) { return load_body(c, stored.message_id); }),
            (StoredBody{std::string("<b>second</b>"), std::string("second")}));
}

// Storing a body touches only the snippet of the conversation's summary, and only when the
// message had no snippet yet: after each body the summary must equal a full recount.
TEST_F(MessagesTest, ConversationSummaryAfterEachBodyEqualsAFullRecount) {
  // A chain of three replies, a minute apart. Only the middle one has a snippet and a star, so the
  // summary shows whether its snippet is taken from the newest message or from whichever has one.
  auto oldest = make_message("a", inbox_, 1, "c1", "Plans", kT0);
  auto middle = make_message("a", inbox_, 2, "c2", "Re: Plans", kT0 + 60);
  middle.in_reply_to = "<c1>";
  middle.snippet = "from the headers";
  middle.is_starred = true;
  auto newest = make_message("a", inbox_, 3, "c3", "Re: Plans", kT0 + 120);
  newest.in_reply_to = "<c2>";
  const auto a = store(oldest), b = store(middle), c = store(newest);
  ASSERT_EQ(a.thread_id, b.thread_id);
  ASSERT_EQ(a.thread_id, c.thread_id);
  // Puts the summary into one comparable string. The coalesce keeps a NULL snippet apart from an
  // empty one and stops it from turning the whole string into NULL.
  auto summary = [&] {
    return w([&](Connection& conn) -> Result<std::string> {
      auto stmt = TV_TRY(conn.prepare(
          "SELECT message_count || '|' || last_date || '|' || unread_count || '|' || starred || '|' || "
          "coalesce(snippet, '<null>') FROM threads WHERE id = ?1"));
      stmt.bind_all(a.thread_id);
      TV_TRY(stmt.step());
      return stmt.row().text(0);
    });
  };
  // The steps build on each other. The empty snippet stored in the second step still counts as
  // none, so the third may fill it; the last changes nothing, as the middle message keeps its
  // header snippet and is not the newest.
  struct Step {
    const char* name;
    std::int64_t message_id;
    const char* snippet;
    const char* thread_snippet;  // what the summary shows afterwards
  } kSteps[] = {
      {"older message's body", a.message_id, "oldest text", "<null>"},
      {"newest message's body without a snippet", c.message_id, "", ""},
      {"newest message's second body", c.message_id, "newest text", "newest text"},
      {"body of a message with a snippet", b.message_id, "middle text", "newest text"},
  };
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step.name);
    w([&](Connection& conn) {
      return store_body(conn, step.message_id, std::nullopt, std::string("words"), step.snippet, {});
    });
    // Taken before refresh_thread overwrites the row; otherwise the recount would be compared with
    // itself.
    const std::string stored = summary();
    EXPECT_EQ(stored, fmt::format("3|{}|3|1|{}", kT0 + 120, step.thread_snippet));
    w([&](Connection& conn) { return refresh_thread(conn, a.thread_id); });
    EXPECT_EQ(stored, summary());
  }
}

TEST_F(MessagesTest, BodyOfAnUnknownMessageFailsAndKeepsNothing) {
  auto r = db().with_conn([](Connection& c) {
    return store_body(c, 999, std::nullopt, std::string("x"), "x", {BodyAttachment{"/c", "f", "t", std::nullopt, 1, false}});
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "db");
  EXPECT_EQ(scalar("SELECT count(*) FROM message_bodies"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM attachments"), 0);
  // The failed call must also close the transaction it opened, or later writes on this connection
  // would land inside it.
  EXPECT_FALSE(w([](Connection& c) { return Result<bool>(c.in_transaction()); }));
}

TEST_F(MessagesTest, RewriteReplacesTextSnippetAndHtml) {
  auto stored = store(make_message("a", inbox_, 1, "m", "Old", kT0));
  w([&](Connection& c) { return store_body(c, stored.message_id, std::string("<p>old</p>"), std::string("old words"), "old", {}); });
  std::string text;
  // Each 5-character group collapses to "ab ", so the 300 characters become 180 and the snippet
  // ends with 20 of the x's. Cutting to 200 before collapsing would leave a much shorter snippet.
  for (int i = 0; i < 60; ++i) text += "ab\n\t ";  // 300 characters before collapsing
  text += std::string(300, 'x');
  w([&](Connection& c) { return rewrite_message_text(c, stored.message_id, "New subject", text); });
  auto snippet = w([&](Connection& c) -> Result<std::string> {
    auto stmt = TV_TRY(c.prepare("SELECT snippet FROM messages WHERE id = ?1"));
    stmt.bind_all(stored.message_id);
    TV_TRY(stmt.step());
    return stmt.row().text(0);
  });
  EXPECT_EQ(core::code_point_count(snippet), 200u);
  EXPECT_TRUE(snippet.starts_with("ab ab ab"));
  EXPECT_EQ(w([&](Connection& c) { return load_body(c, stored.message_id); })->body_html, std::nullopt);
  EXPECT_EQ(scalar("SELECT body_state FROM messages"), 1);
  // The word stood in both the old subject and the old body, so no hit means both columns were
  // replaced.
  EXPECT_TRUE(search("old").empty());
  EXPECT_EQ(search("subject").size(), 1u);
}

TEST_F(MessagesTest, FolderUnreadCountFollowsStoredMessages) {
  for (std::uint32_t uid = 1; uid <= 6; ++uid) {
    auto m = make_message("a", inbox_, uid, "m" + std::to_string(uid), "Hi", kT0 + uid);
    // UIDs 3 and 6 are read, which leaves 4 of the 6 unread.
    m.is_read = uid % 3 == 0;
    store(m);
  }
  EXPECT_EQ(scalar("SELECT unread_count FROM folders WHERE id = " + std::to_string(inbox_)), 4);
  // A direct update bypasses the store functions and leaves the folder's counter at 4 until it is
  // recounted.
  w([&](Connection& c) { return c.execute("UPDATE messages SET is_read = 1"); });
  w([&](Connection& c) { return recount_folder_unread(c, inbox_); });
  EXPECT_EQ(scalar("SELECT unread_count FROM folders WHERE id = " + std::to_string(inbox_)), 0);
}

// A message row refers to its conversation, so the conversation has to exist before the insert
// that fails on the missing folder. It must be undone together with that insert.
TEST_F(MessagesTest, FailedStoreLeavesNoConversationBehind) {
  auto m = make_message("a", 999, 1, "m", "Orphan", kT0);  // no such folder
  auto r = db().with_conn([&](Connection& c) { return store_message(c, m, false); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "db");
  EXPECT_EQ(scalar("SELECT count(*) FROM threads"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM messages_fts WHERE messages_fts MATCH 'orphan'"), 0);
}

TEST_F(MessagesTest, StoresInsideACallersTransactionAreKeptOrDroppedWithIt) {
  w([&](Connection& c) -> Result<void> {
    auto tx = TV_TRY(Transaction::begin(c));
    TV_TRY(store_message(c, make_message("a", inbox_, 1, "m1", "One", kT0), false));
    // A failing store inside the batch undoes only itself.
    EXPECT_FALSE(store_message(c, make_message("a", 999, 1, "m2", "Two", kT0), false));
    // Shows that the caller's transaction is still usable after the failure inside it. The counts
    // below then cover the first and third messages only.
    TV_TRY(store_message(c, make_message("a", inbox_, 2, "m3", "Three", kT0), false));
    return tx.commit();
  });
  EXPECT_EQ(scalar("SELECT count(*) FROM messages"), 2);
  EXPECT_EQ(scalar("SELECT count(*) FROM threads"), 2);
  EXPECT_EQ(scalar("SELECT unread_count FROM folders WHERE id = " + std::to_string(inbox_)), 2);
}

// The full-text table has no foreign key to refuse an unknown id, so a row written for one would
// stay searchable without a message behind it.
TEST_F(MessagesTest, ReindexOfAnUnknownMessageDoesNothing) {
  w([](Connection& c) { return reindex_message_fts(c, 12345, "ghost"); });
  EXPECT_TRUE(search("ghost").empty());
}

}  // namespace
}  // namespace tavrin::store
