/*
 * Calls the insight commands by name and checks their JSON answers, the rows they leave and the
 * events they emit. The fixture sets up one account with an inbox, an archive and a sent folder;
 * each test adds its own mail there. insight() writes analysis rows straight into the table, and
 * thread_of() joins messages into one conversation. value() expects success and parses the answer,
 * while refusals are read from the reply itself.
 */
#include "triage/insight_commands.h"

#include "triage/test_fixture.h"

namespace tavrin::triage {
namespace {

using nlohmann::json;

class InsightCommandsTest : public testing::TriageTest {
 protected:
  void SetUp() override {
    add_account("a1", "me@example.org");
    inbox_ = add_folder("a1", "INBOX", "inbox");
    archive_ = add_folder("a1", "Archive", "archive");
    sent_ = add_folder("a1", "Sent", "sent");
  }

  // The arguments are pasted into both SQL and JSON, so they must not contain quotes. The deadline
  // 1893456000 is midnight UTC on 2030-01-01, matching the due text.
  void insight(std::int64_t message, const std::string& category, const std::string& summary) {
    sql("INSERT INTO tavrin_insights (message_id, category, details, deadline_at) VALUES (" +
        std::to_string(message) + ", '" + category + "', '{\"category\":\"" + category +
        "\",\"summaryAr\":\"" + summary +
        "\",\"summaryOriginal\":\"s\",\"requiredAction\":\"\",\"due\":\"2030-01-01\",\"evidence\":"
        "\"e\"}', 1893456000)");
  }
  // Puts the messages into the thread of the first one; answers its id.
  std::int64_t thread_of(std::vector<std::int64_t> messages) {
    // The list must not be empty, since its first message supplies the thread.
    const auto thread =
        scalar("SELECT thread_id FROM messages WHERE id = " + std::to_string(messages[0]));
    for (auto m : messages)
      sql("UPDATE messages SET thread_id = " + std::to_string(thread) +
          " WHERE id = " + std::to_string(m));
    return thread;
  }
  json value(const ipc::Reply& reply) {
    EXPECT_EQ(reply.kind, ipc::Reply::Kind::Value) << reply.json_text();
    return json::parse(reply.json_text());
  }

  std::int64_t inbox_ = 0, archive_ = 0, sent_ = 0;
};

// The archived message at 3000 is newer than both inbox messages, so the answer shows whether the
// folder or the date decided.
TEST_F(InsightCommandsTest, ConversationsShowTheInsightOfTheirNewestMessageInTheFolder) {
  const auto older_in_inbox = add_mail("a1", inbox_, 1, 1000);
  const auto newest_in_inbox = add_mail("a1", inbox_, 2, 2000);
  const auto newest_overall = add_mail("a1", archive_, 3, 3000);
  const auto plain = add_mail("a1", inbox_, 4, 1500);
  const auto thread = thread_of({older_in_inbox, newest_in_inbox, newest_overall});
  insight(older_in_inbox, "review", "old");
  insight(newest_in_inbox, "reply", "inbox");
  insight(newest_overall, "action", "archived");
  insight(plain, "waiting", "plain");
  const auto conversation = std::to_string(-thread);

  // Asks for a message, a conversation, and one unknown id of each kind. The unknown ones add no
  // key and raise no error, hence two entries.
  auto in_inbox = value(
      call("tavrin_insights", {{"ids", {plain, -thread, 999999, -999999}}, {"folderId", inbox_}}));
  // Checked first, because indexing a missing key of a mutable json object inserts a null.
  ASSERT_EQ(in_inbox.size(), 2u) << in_inbox;
  EXPECT_EQ(in_inbox[std::to_string(plain)]["summaryAr"], "plain");
  EXPECT_EQ(in_inbox[conversation]["summaryAr"], "inbox");
  EXPECT_EQ(in_inbox[conversation]["deadlineAt"], 1893456000);
  EXPECT_EQ(in_inbox[conversation]["deadlineSource"], "explicit");

  // Without a folder only the date ranks the messages, so the archived one wins.
  auto anywhere = value(call("tavrin_insights", {{"ids", {-thread}}, {"folderId", nullptr}}));
  EXPECT_EQ(anywhere[conversation]["summaryAr"], "archived");

  // The smallest integer names the largest thread id, which does not exist.
  auto extreme = value(call("tavrin_insights", {{"ids", {std::numeric_limits<std::int64_t>::min()}},
                                                {"folderId", nullptr}}));
  EXPECT_TRUE(extreme.empty());
}

// A message counts as replied through either of its flags or through a reply in the sent folder.
// The reply in the archive carries the account's own address and a matching in_reply_to, yet
// leaves its target open.
TEST_F(InsightCommandsTest, RepliedFollowsTheAnsweredFlagsAndSentReplies) {
  const auto answered = add_mail("a1", inbox_, 1, 1000);
  const auto replied_here = add_mail("a1", inbox_, 2, 1001);
  const auto replied_in_sent = add_mail("a1", inbox_, 3, 1002);
  const auto open = add_mail("a1", inbox_, 4, 1003);
  const auto reply = add_mail("a1", sent_, 5, 1004, "me@example.org");
  const auto draft_reply = add_mail("a1", archive_, 6, 1005, "me@example.org");
  sql("UPDATE messages SET tavrin_answered = 1 WHERE id = " + std::to_string(answered));
  sql("UPDATE messages SET tavrin_replied_locally = 1 WHERE id = " + std::to_string(replied_here));
  sql("UPDATE messages SET in_reply_to = (SELECT message_id FROM messages WHERE id = " +
      std::to_string(replied_in_sent) + ") WHERE id = " + std::to_string(reply));
  sql("UPDATE messages SET in_reply_to = (SELECT message_id FROM messages WHERE id = " +
      std::to_string(open) + ") WHERE id = " + std::to_string(draft_reply));
  // With one message nothing moves; the call only fetches the thread id. Its negative is requested
  // below and must not come back, although that thread's message is answered.
  const auto thread = thread_of({answered});

  auto replied = value(
      call("tavrin_replied", {{"ids", {open, replied_in_sent, -thread, answered, replied_here}}}));
  // The order is that of the request: replied_in_sent was added third but asked for before the
  // other two.
  EXPECT_EQ(replied, json({replied_in_sent, answered, replied_here}));
}

TEST_F(InsightCommandsTest, OnlyTheFirst3000IdsAreConsidered) {
  const auto answered = add_mail("a1", inbox_, 1, 1000);
  sql("UPDATE messages SET tavrin_answered = 1 WHERE id = " + std::to_string(answered));
  insight(answered, "reply", "x");
  // The 3000 filler ids match no message and use up the whole limit, so the answered one at index
  // 3000 is the first to be cut off.
  std::vector<std::int64_t> ids(3000, 424242);
  ids.push_back(answered);
  EXPECT_EQ(value(call("tavrin_replied", {{"ids", ids}})), json::array());
  EXPECT_EQ(value(call("tavrin_insights", {{"ids", ids}, {"folderId", nullptr}})), json::object());
  // Index 2999 is the last one considered. The id now stands in the list twice, but only this
  // place counts, so it is answered once.
  ids[2999] = answered;
  EXPECT_EQ(value(call("tavrin_replied", {{"ids", ids}})), json({answered}));
}

TEST_F(InsightCommandsTest, HandSetCategoryKeepsTheAnalysisAndSurvivesReanalysis) {
  const auto analysed = add_mail("a1", inbox_, 1, 1000);
  const auto never_analysed = add_mail("a1", inbox_, 2, 1001);
  insight(analysed, "information", "kept");

  // A wrong capital, an unknown word and an empty text are each refused by the category check,
  // before the database is touched.
  for (const char* wrong : {"Reply", "todo", ""}) {
    auto reply = call("tavrin_category", {{"messageId", analysed}, {"category", wrong}});
    EXPECT_EQ(reply.json_text(), R"({"code":"tavrin","message":"Choose a valid category"})")
        << wrong;
  }
  // The category is valid here, so the call gets as far as set_manual_category and fails on the
  // unknown message.
  EXPECT_EQ(call("tavrin_category", {{"messageId", 777777}, {"category", "reply"}}).error.code,
            "db");
  // Has to come before the successful calls below, which do emit: neither a refusal nor a failed
  // write may announce a change.
  EXPECT_TRUE(harness_.shell().events.emitted().empty());

  EXPECT_EQ(value(call("tavrin_category", {{"messageId", analysed}, {"category", "action"}})),
            nullptr);
  EXPECT_EQ(value(call("tavrin_category", {{"messageId", never_analysed}, {"category", "reply"}})),
            nullptr);
  // One event for each of the two successful calls.
  EXPECT_EQ(harness_.shell().events.payloads_of("tavrin:changed").size(), 2u);

  auto shown =
      value(call("tavrin_insights", {{"ids", {analysed, never_analysed}}, {"folderId", nullptr}}));
  // The category follows the user while summary and deadline stay those of the inserted analysis.
  EXPECT_EQ(shown[std::to_string(analysed)]["category"], "action");
  EXPECT_EQ(shown[std::to_string(analysed)]["summaryAr"], "kept");
  EXPECT_EQ(shown[std::to_string(analysed)]["deadlineAt"], 1893456000);
  // This row was created by the category command and has no details, so its texts come back empty.
  EXPECT_EQ(shown[std::to_string(never_analysed)]["category"], "reply");
  EXPECT_EQ(shown[std::to_string(never_analysed)]["summaryAr"], "");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tavrin_insights WHERE manual = 1"), 2);
  // Both successful calls left a record; the refused and failed ones left none.
  EXPECT_EQ(
      scalar(
          "SELECT COUNT(*) FROM tavrin_activity WHERE kind = 'categorized' AND account_id = 'a1'"),
      2);
  // A message never analysed still waits for its analysis.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tavrin_insights WHERE details IS NULL"), 1);
}

}  // namespace
}  // namespace tavrin::triage
