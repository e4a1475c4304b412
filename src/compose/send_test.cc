/*
 * Checks what the send_draft command and sync::finish_sent_draft leave behind in the database.
 * Drafts are written straight into the store, the command is called with a draft id, and the
 * outcome is read back with SQL from the queue, activity, draft and message tables, together with
 * the drafts:updated events. The tests go from refusal before queueing, through one pending entry
 * per draft, to the bookkeeping after delivery. Two of them drop a table to show that a failing
 * step leaves none of the other steps' work in place.
 */
#include "compose/send.h"

#include <gtest/gtest.h>

#include "compose/draft_test_fixture.h"
#include "store/drafts.h"
#include "sync/operations.h"

namespace tavrin::compose {
namespace {

using nlohmann::json;

// Every test starts with the account ann, which draft() writes into. The helper w hands back the
// plain value of a store call, so a test that expects such a call to fail uses db().with_conn and
// looks at the result itself.
class SendDraft : public testing::ComposeTest {
 protected:
  void SetUp() override { add_account("ann"); }

  // insert_draft takes no Cc or Bcc, so the row is inserted first and its fields are then written
  // again with both set. The returned row id is what the commands take as draftId.
  std::int64_t draft(const std::string& to, const std::string& cc = "",
                     std::optional<std::int64_t> reply_to = std::nullopt, const std::string& bcc = "") {
    auto d = w([&](store::Connection& c) { return store::insert_draft(c, "ann", "new", reply_to, to, "Hi", "Body"); });
    d.cc = cc;
    d.bcc = bcc;
    w([&](store::Connection& c) { return store::write_draft_fields(c, d); });
    return d.id;
  }

  // Gives one string per operation in id order, for example ann send {"draftId":2}, so a single
  // vector comparison checks content, number and order together.
  std::vector<std::string> queued(std::string_view state = "pending") {
    return w([&](store::Connection& c) -> store::Result<std::vector<std::string>> {
      auto stmt = TV_TRY(c.prepare("SELECT account_id || ' ' || kind || ' ' || payload FROM pending_ops "
                                   "WHERE state = ?1 ORDER BY id"));
      stmt.bind_all(state);
      return stmt.query_all([](const store::Row& r) { return r.text(0); });
    });
  }
};

TEST_F(SendDraft, RefusedDraftsQueueNothing) {
  struct Case {
    json draft_id;
    std::string expected;
  };
  // The eight drafts are inserted while this array is being built, so they all exist before the
  // first command runs; 999 is an id that none of them gets.
  const Case cases[] = {
      {999, R"({"code":"mail","message":"draft not found"})"},
      {draft(""), R"({"code":"send","message":"no valid recipients"})"},
      // Only To counts: separators and white space there, addresses only in Cc.
      {draft(" , ;", "erin@example.org"), R"({"code":"send","message":"no valid recipients"})"},
      // Every piece of every field is read as the envelope reads it, and the first one that is not
      // an address is named.
      {draft("bob@example.test, Cyrus send test 4711"),
       R"({"code":"send","message":"invalid recipient Cyrus send test 4711: Missing domain or user"})"},
      {draft("carol, dave ;", "erin@example.org"),
       R"({"code":"send","message":"invalid recipient carol: Missing domain or user"})"},
      {draft("bob@xn--zz.de"), R"({"code":"send","message":"invalid recipient bob@xn--zz.de: Invalid email domain"})"},
      {draft("bob@example.test", "Erin <erin@example..org>"),
       R"({"code":"send","message":"invalid recipient Erin <erin@example..org>: Invalid email domain"})"},
      {draft("bob@example.test", "", std::nullopt, "frank@"),
       R"({"code":"send","message":"invalid recipient frank@: Missing domain or user"})"},
      // Two recipients typed without the comma between them: neither is dropped in silence.
      {draft("Ann <ann@x.example> Bob <bob@x.example>"),
       R"({"code":"send","message":"invalid recipient Ann <ann@x.example> Bob <bob@x.example>: missing comma between two addresses?"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.draft_id.dump());
    // The whole reply is compared as text, so the error code, the wording and the recipient it
    // names must all agree.
    EXPECT_EQ(reply_text("send_draft", {{"draftId", c.draft_id}}), c.expected);
  }
  // Looked at once after the loop: a refused case that had queued, logged or announced something
  // would show up here.
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(scalar("SELECT count(*) FROM tavrin_activity"), 0);
  EXPECT_TRUE(events("drafts:updated").empty());
}

TEST_F(SendDraft, QueuedOnceWhilePendingAndAgainAfterAFinalFailure) {
  const auto folder = add_folder("ann", "INBOX");
  const auto answered = add_message("ann", folder, 1);
  // The reply points at a stored message and the other draft at none, which lets the activity rows
  // be told apart by message_id below.
  const auto reply = draft("bob <bob@example.org>", "", answered);
  const auto other = draft("carol@example.org");
  // A damaged row of the queue does not stand in the way.
  w([&](store::Connection& c) {
    // The payload x is not JSON, so the search for a send already queued for the same draft has to
    // get past a row it cannot parse.
    return c.execute("INSERT INTO pending_ops (account_id, kind, payload, created_at) VALUES ('ann', 'send', 'x', 0)");
  });

  // No engine runs for the account: the send waits in the queue for the next replay.
  EXPECT_EQ(ok("send_draft", {{"draftId", reply}}), nullptr);
  // The repeat is answered as a success although it adds neither a queue entry nor an activity
  // row.
  EXPECT_EQ(ok("send_draft", {{"draftId", reply}}), nullptr);
  EXPECT_EQ(ok("send_draft", {{"draftId", other}}), nullptr);
  const std::string reply_op = "ann send " + json{{"draftId", reply}}.dump();
  const std::string other_op = "ann send " + json{{"draftId", other}}.dump();
  EXPECT_EQ(queued(), (std::vector<std::string>{"ann send x", reply_op, other_op}));
  EXPECT_EQ(scalar("SELECT count(*) FROM tavrin_activity WHERE kind = 'send_queued' AND message_id = ?1", answered), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM tavrin_activity WHERE kind = 'send_queued' AND message_id IS NULL"), 1);
  // Three accepted calls give three events, the repeated one included, while just two operations
  // were added.
  EXPECT_EQ(events("drafts:updated").size(), 3u);

  // The executor gave up on the first send: the user may send again.
  w([&](store::Connection& c) {
    return c.execute("UPDATE pending_ops SET state = 'failed' WHERE payload = ?1", json{{"draftId", reply}}.dump());
  });
  EXPECT_EQ(ok("send_draft", {{"draftId", reply}}), nullptr);
  // The second send of the reply is a new row with a higher id than carol's, so it now comes last.
  // The failed row stays beside it.
  EXPECT_EQ(queued(), (std::vector<std::string>{"ann send x", other_op, reply_op}));
  EXPECT_EQ(queued("failed"), std::vector<std::string>{reply_op});
}

TEST_F(SendDraft, FailedQueueingKeepsNothing) {
  const auto id = draft("bob@example.org");
  // Without this table the activity row cannot be written. The empty queue below shows that the
  // operation is not kept without it.
  w([&](store::Connection& c) { return c.execute_batch("DROP TABLE tavrin_activity"); });
  auto reply = harness_.answer("send_draft", {{"draftId", id}});
  ASSERT_EQ(reply.kind, ipc::Reply::Kind::Error);
  EXPECT_EQ(reply.error.code, "db");
  EXPECT_TRUE(queued().empty());
  EXPECT_TRUE(events("drafts:updated").empty());
}

// The bookkeeping the engine does once the message went out. The answered row is marked replied
// only while it is still the message the reply answered.
TEST_F(SendDraft, FinishSentDraftCleansUpInOneStep) {
  add_account("bob");
  const auto inbox = add_folder("ann", "INBOX");
  const auto answered = add_message("ann", inbox, 1);
  const auto foreign = add_message("bob", add_folder("bob", "INBOX"), 2);
  const auto other = add_message("ann", inbox, 3);
  const store::ReplyTarget what_was_answered{"m1@example.org", "[]"};
  struct Case {
    std::string name;
    std::optional<std::int64_t> reply_to;
    std::optional<store::ReplyTarget> answered;
    bool marked;
  };
  const Case cases[] = {
      {"new message", std::nullopt, std::nullopt, false},
      {"reply", answered, what_was_answered, true},
      {"reply answering a message without Message-ID", answered, store::ReplyTarget{std::nullopt, "[]"}, true},
      {"reply naming another account's", foreign, store::ReplyTarget{"m2@example.org", "[]"}, false},
      {"reply whose row now holds another message", other, what_was_answered, false},
      {"reply whose answered message was not known", answered, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the mark a previous case may have left, so that the count below belongs to this case
    // alone.
    w([&](store::Connection& conn) { return conn.execute("UPDATE messages SET tavrin_replied_locally = 0"); });
    const auto id = draft("carol@example.org", "", c.reply_to);
    // Gives the draft an attachment row, so the clean-up can be seen to remove it along with the
    // draft.
    ok("add_draft_attachment", {{"draftId", id}, {"filename", "a"}, {"mimeType", "text/plain"}, {"data", {1}}});
    w([&](store::Connection& conn) { return sync::finish_sent_draft(conn, c.reply_to, c.answered, "ann", id); });
    EXPECT_EQ(scalar("SELECT count(*) FROM drafts WHERE id = ?1", id), 0);
    EXPECT_EQ(scalar("SELECT count(*) FROM draft_attachments WHERE draft_id = ?1", id), 0);
    // Here -1 stands for a NULL message_id, as in the new message case. The activity row names the
    // answered message even where that message is not marked, as with foreign.
    EXPECT_EQ(scalar("SELECT message_id FROM tavrin_activity WHERE kind = 'sent' ORDER BY id DESC LIMIT 1"),
              c.reply_to.value_or(-1));
    EXPECT_EQ(scalar("SELECT count(*) FROM messages WHERE tavrin_replied_locally = 1"), c.marked ? 1 : 0);
    if (c.marked) {
      EXPECT_EQ(scalar("SELECT tavrin_replied_locally FROM messages WHERE id = ?1", *c.reply_to), 1);
    }
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM tavrin_activity WHERE kind = 'sent'"), 6);

  // A failure keeps everything: the draft is still there to be cleaned up or sent.
  const auto kept = draft("carol@example.org", "", answered);
  w([&](store::Connection& c) { return c.execute("UPDATE messages SET tavrin_replied_locally = 0"); });
  w([&](store::Connection& c) { return c.execute_batch("DROP TABLE tavrin_activity"); });
  // The activity row cannot be written, so the deletion of the draft and the replied mark must not
  // last either. The mark was set to 0 just before, which makes the 0 read below meaningful.
  EXPECT_FALSE(db().with_conn(
      [&](store::Connection& conn) { return sync::finish_sent_draft(conn, answered, what_was_answered, "ann", kept); }));
  EXPECT_EQ(scalar("SELECT count(*) FROM drafts WHERE id = ?1", kept), 1);
  EXPECT_EQ(scalar("SELECT tavrin_replied_locally FROM messages WHERE id = ?1", answered), 0);
}

}  // namespace
}  // namespace tavrin::compose
