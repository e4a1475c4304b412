/*
 * Tests local flag changes, deletions, folder grouping, body state and operation queueing by
 * storing small messages, calling one function and reading the resulting rows back with SQL. The
 * tests share the accounts and folders made in SetUp, and those that need messages store their
 * own. Expected counts are worked out by hand from the messages stored, so an extra message in a
 * test shifts them.
 */
#include "store/mail_state.h"

#include <gtest/gtest.h>

#include "store/test_support.h"

namespace tavrin::store {
namespace {

using testing::make_message;
using testing::kT0;
using testing::must;

class MailStateTest : public testing::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    add_account("a", "ann@example.org");
    add_account("b", "bob@example.org");
    inbox_ = add_folder("a", "INBOX", "inbox", "Inbox");
    archive_ = add_folder("a", "Archive", "archive", "Archive");
    other_ = add_folder("b", "INBOX", "inbox", "Inbox");
    // Gives each folder its own UIDVALIDITY, so a group or payload carrying another folder's value
    // fails the comparison: folder 3 must show 103.
    w([&](Connection& c) { return c.execute("UPDATE folders SET uidvalidity = 100 + id"); });
  }
  std::int64_t folder_unread(std::int64_t folder) {
    return scalar("SELECT unread_count FROM folders WHERE id = " + std::to_string(folder));
  }
  // The column name is spliced into the SQL because a name cannot be a bound parameter; callers
  // pass literals.
  std::int64_t thread_value(const char* column, std::int64_t thread) {
    return scalar(std::string("SELECT ") + column + " FROM threads WHERE id = " + std::to_string(thread));
  }
  std::int64_t inbox_ = 0, archive_ = 0, other_ = 0;
};

TEST_F(MailStateTest, FlagChangesKeepConversationAndFolderCounts) {
  auto m1 = store(make_message("a", inbox_, 1, "m1", "Plan", kT0));
  auto reply = make_message("a", archive_, 1, "m2", "Re: Plan", kT0 + 1);
  // Naming m1 here puts both messages in one conversation although their folders differ, so the
  // conversation has 2 unread and each folder 1.
  reply.in_reply_to = "<m1>";
  auto m2 = store(reply);
  ASSERT_EQ(m1.thread_id, m2.thread_id);
  EXPECT_EQ(thread_value("unread_count", m1.thread_id), 2);

  w([&](Connection& c) { return set_messages_flag(c, {m1.message_id}, "seen", true); });
  EXPECT_EQ(thread_value("unread_count", m1.thread_id), 1);
  EXPECT_EQ(folder_unread(inbox_), 0);
  EXPECT_EQ(folder_unread(archive_), 1);

  // Marking an already read message read again, after the stored counts drifted, repairs them.
  w([&](Connection& c) { return c.execute_batch("UPDATE folders SET unread_count = 7; UPDATE threads SET unread_count = 9"); });
  // The id 424242 names no message and must neither fail the call nor stop the repair: the inbox
  // goes from 7 to 0 and the conversation from 9 to 1, as m2 is still unread.
  w([&](Connection& c) { return set_messages_flag(c, {m1.message_id, 424242}, "seen", true); });
  EXPECT_EQ(folder_unread(inbox_), 0);
  EXPECT_EQ(thread_value("unread_count", m1.thread_id), 1);

  w([&](Connection& c) { return set_messages_flag(c, {m2.message_id}, "flagged", true); });
  EXPECT_EQ(thread_value("starred", m1.thread_id), 1);
  // The drift above set this folder to 7 too, so 1 shows that it has been recounted since and that
  // starring left m2 unread.
  EXPECT_EQ(folder_unread(archive_), 1);
  w([&](Connection& c) { return set_messages_flag(c, {m2.message_id}, "flagged", false); });
  EXPECT_EQ(thread_value("starred", m1.thread_id), 0);
}

TEST_F(MailStateTest, DeletingRecountsAndDropsEmptiedConversations) {
  auto m1 = store(make_message("a", inbox_, 1, "m1", "Plan", kT0));
  auto reply = make_message("a", archive_, 1, "m2", "Re: Plan", kT0 + 1);
  reply.in_reply_to = "<m1>";
  auto m2 = store(reply);
  // Shares the inbox with m1 but is alone in its conversation, so deleting it must remove the
  // conversation row, while deleting m2 only shrinks the other one.
  auto lone = store(make_message("a", inbox_, 2, "m3", "Lone", kT0 + 2));
  EXPECT_EQ(folder_unread(inbox_), 2);

  w([&](Connection& c) { return delete_messages_local(c, {m2.message_id, lone.message_id, 999}); });
  EXPECT_EQ(folder_unread(inbox_), 1);
  EXPECT_EQ(folder_unread(archive_), 0);
  EXPECT_EQ(thread_value("message_count", m1.thread_id), 1);
  // The deleted reply was the newest message, so the date falls back from kT0 + 1 to kT0.
  EXPECT_EQ(thread_value("last_date", m1.thread_id), kT0);
  EXPECT_EQ(scalar("SELECT count(*) FROM threads WHERE id = " + std::to_string(lone.thread_id)), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM messages_fts WHERE messages_fts MATCH 'lone'"), 0);
  // Both "Plan" and "Re: Plan" matched before, so a count of 1 means that m2's full-text row went
  // and m1's stayed.
  EXPECT_EQ(scalar("SELECT count(*) FROM messages_fts WHERE messages_fts MATCH 'plan'"), 1);
}

TEST_F(MailStateTest, LocatingGroupsByFolderAcrossAccounts) {
  auto a1 = store(make_message("a", inbox_, 11, "a1", "x", kT0));
  auto a2 = store(make_message("a", archive_, 21, "a2", "x", kT0));
  auto a3 = store(make_message("a", inbox_, 12, "a3", "x", kT0));
  auto b1 = store(make_message("b", other_, 31, "b1", "x", kT0));
  auto groups = w([&](Connection& c) {
    // a3 (UID 12) comes before a1 (UID 11), so the expected {12, 11} pins the input order rather
    // than UID order; 999 must leave no trace.
    return locate_messages_by_folder(c, {a3.message_id, b1.message_id, 999, a2.message_id, a1.message_id});
  });
  // Sorting by folder id makes the whole-vector comparison independent of group order; the folders
  // were created in the order listed below.
  std::sort(groups.begin(), groups.end(), [](const auto& l, const auto& r) { return l.folder_id < r.folder_id; });
  std::vector<FolderMessages> expected = {
      {inbox_, "a", "INBOX", 100 + inbox_, {12, 11}},
      {archive_, "a", "Archive", 100 + archive_, {21}},
      {other_, "b", "INBOX", 100 + other_, {31}},
  };
  EXPECT_EQ(groups, expected);
}

TEST_F(MailStateTest, LocatingAUidBeyondThirtyTwoBitsFails) {
  auto m = store(make_message("a", inbox_, 1, "m", "x", kT0));
  // This is 2^32, one above the largest 32-bit value; a truncating conversion would yield UID 0
  // instead of an error.
  w([&](Connection& c) { return c.execute("UPDATE messages SET uid = 4294967296"); });
  auto r = db().with_conn([&](Connection& c) { return locate_messages_by_folder(c, {m.message_id}); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "db");
}

TEST_F(MailStateTest, EffectiveBodyState) {
  // State 1 drops to 0 when both columns are empty or the row is absent, while state 2 comes back
  // unchanged.
  struct Case {
    const char* name;
    std::int64_t stored_state;
    const char* body_row;  // SQL values for (html, text), or nullptr for no row
    std::optional<std::int64_t> expected;
  } kCases[] = {
      {"stored but empty body", 1, "'', ''", 0},
      {"stored but no body row", 1, nullptr, 0},
      {"stored with text", 1, "NULL, 'hi'", 1},
      {"downloaded without parts", 2, "'<p>x</p>', 'x'", 2},
      {"not downloaded", 0, nullptr, 0},
  };
  std::uint32_t uid = 1;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The store skips a folder and UID pair it already holds, so each case takes the next UID.
    auto m = store(make_message("a", inbox_, uid++, std::nullopt, "x", kT0));
    w([&](Connection& conn) -> Result<void> {
      // The state is written directly because storing a body derives it from the content, which
      // could not produce state 1 with an empty body.
      TV_TRY(conn.execute("UPDATE messages SET body_state = ?2 WHERE id = ?1", m.message_id, c.stored_state));
      if (c.body_row) {
        TV_TRY(conn.execute(std::string("INSERT INTO message_bodies (message_id, body_html, body_text) VALUES (?1, ") +
                                c.body_row + ")",
                            m.message_id));
      }
      return core::ok();
    });
    EXPECT_EQ(w([&](Connection& conn) { return effective_body_state(conn, m.message_id); }), c.expected);
  }
  EXPECT_EQ(w([](Connection& conn) { return effective_body_state(conn, 999); }), std::nullopt);
}

TEST_F(MailStateTest, FlagJobQueuesOneCompactSetFlagPerFolder) {
  auto a1 = store(make_message("a", inbox_, 11, "a1", "x", kT0));
  auto a2 = store(make_message("a", archive_, 21, "a2", "x", kT0));
  auto b1 = store(make_message("b", other_, 31, "b1", "x", kT0));
  auto accounts = must(apply_flag_change(db(), {a1.message_id, a2.message_id, b1.message_id}, FlagChange{"seen", true}));
  // The order of the answered accounts is not promised. Account "a" has two of the three
  // operations and must still appear once.
  std::sort(accounts.begin(), accounts.end());
  EXPECT_EQ(accounts, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(folder_unread(inbox_), 0);
  auto payloads = w([](Connection& c) -> Result<std::vector<std::string>> {
    // Each row is joined into one string so that a single comparison covers every field; ordering
    // by folderId matches the order in which SetUp created the folders.
    auto stmt = TV_TRY(c.prepare(
        "SELECT account_id || ' ' || kind || ' ' || payload || ' ' || json_extract(payload, '$.uids[0]') || ' ' || "
        "state || ' ' || attempts FROM pending_ops ORDER BY json_extract(payload, '$.folderId')"));
    return stmt.query_all([](const Row& r) { return r.text(0); });
  });
  auto expected_payload = [](std::int64_t folder, const char* name, int uid) {
    // The text is compared exactly, so key order and the absence of spaces are part of the
    // expectation. Doubled braces are fmt's escape for literal ones.
    return fmt::format(R"({{"flag":"seen","on":true,"folderId":{},"imapName":"{}","uids":[{}],"uidvalidity":{}}})",
                       folder, name, uid, 100 + folder);
  };
  EXPECT_EQ(payloads, (std::vector<std::string>{
                          "a set_flag " + expected_payload(inbox_, "INBOX", 11) + " 11 pending 0",
                          "a set_flag " + expected_payload(archive_, "Archive", 21) + " 21 pending 0",
                          "b set_flag " + expected_payload(other_, "INBOX", 31) + " 31 pending 0",
                      }));
}

TEST_F(MailStateTest, FlagJobWhoseQueueingFailsLeavesTheMessagesAsTheyWere) {
  // A read mark kept locally without its queued operation would never reach the server, and the
  // next flag resync would take it back: the job is all or nothing.
  auto a1 = store(make_message("a", inbox_, 11, "a1", "x", kT0));
  w([](Connection& c) {
    // ABORT undoes only the failing INSERT and keeps the transaction open, so finding is_read at 0
    // and the inbox at 1 unread proves that the job rolled back its own flag change.
    return c.execute_batch(
        "CREATE TRIGGER refuse_ops BEFORE INSERT ON pending_ops BEGIN SELECT RAISE(ABORT, 'queue refused'); END");
  });
  auto accounts = apply_flag_change(db(), {a1.message_id}, FlagChange{"seen", true});
  ASSERT_FALSE(accounts);
  EXPECT_EQ(accounts.error().code(), "db");
  EXPECT_EQ(scalar("SELECT is_read FROM messages WHERE id = " + std::to_string(a1.message_id)), 0);
  EXPECT_EQ(folder_unread(inbox_), 1);
}

TEST_F(MailStateTest, QueuedPayloadIsReadableByTheDatabaseJsonFunctions) {
  w([](Connection& c) { return enqueue_pending_op(c, "a", OpKind::Send, DraftOpPayload{42}.to_json()); });
  // The exact payload text proves compact JSON, and json_extract proves that SQLite can parse it
  // as stored.
  EXPECT_EQ(scalar("SELECT count(*) FROM pending_ops WHERE kind = 'send' AND json_extract(payload, '$.draftId') = 42 "
                   "AND payload = '{\"draftId\":42}' AND created_at > 0"),
            1);
}

}  // namespace
}  // namespace tavrin::store
