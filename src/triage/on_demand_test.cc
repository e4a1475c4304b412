/*
 * Drives the analyze_post and tavrin_reply commands against a fake model service and checks the
 * answer, the request the model received and the rows left in the store. The fixture prepares one
 * inbox message with text and a Claude provider, and each test then scripts the model's answer
 * before issuing the command. Two tests use the model's route handler as a hook: it runs after the
 * message was read and before anything is saved, which is the moment to swap the message for
 * another under the same row id.
 */
#include "triage/on_demand.h"

#include "store/mail_state.h"
#include "triage/analysis.h"
#include "triage/test_fixture.h"
#include "store/test_support.h"

namespace tavrin::triage {
namespace {

using nlohmann::json;

// 2025-03-06 09:00 UTC.
constexpr std::int64_t kSent = 1'741'251'600;
// Holds word for word the evidence and deadlineQuote of model_analysis, so the quotes can be found
// in the message.
constexpr const char* kBody = "Hello,\nPlease send the signed report by 10 March 2025.\nRegards";

// A complete model answer whose `due` and `evidence` differ from what is finally stored, which
// makes the effect of verification visible. The category is a parameter so that a test can send
// another valid one or an unknown one.
json model_analysis(const std::string& category = "action") {
  return {{"category", category},
          {"summaryAr", "إرسال التقرير"},
          {"summaryOriginal", "Send the report"},
          {"requiredAction", "أرسل التقرير"},
          {"due", "10 March"},
          {"evidence", "Please send the signed report"},
          {"priority", "urgent"},
          {"deadlineDate", "2025-03-10"},
          {"deadlineQuote", "by 10 March 2025"}};
}

// Issues the commands through the fixture's `call`, so argument names and the JSON form of answers
// and errors are tested along with the functions.
class OnDemandTest : public testing::TriageTest {
 protected:
  void SetUp() override {
    add_account("a1", "me@example.org");
    inbox_ = add_folder("a1", "INBOX", "inbox");
    sent_ = add_folder("a1", "Sent", "sent");
    message_ = add_mail("a1", inbox_, 1, kSent);
    // With the text already stored, the message loads without an engine to download it.
    put_body(message_, kBody);
    use_claude();
  }
  ipc::Reply analyze(std::int64_t message) {
    return call("analyze_post", {{"messageId", message}});
  }

  // Row ids made by SetUp; message_ is the inbox message dated kSent with kBody as its text.
  std::int64_t inbox_ = 0, sent_ = 0, message_ = 0;
};

TEST_F(OnDemandTest, AnalysisIsVerifiedStoredAndAnswered) {
  // The Markdown fence around the JSON is deliberate: an answer wrapped this way must still be
  // accepted.
  model_answers("```json\n" + model_analysis().dump() + "\n```");
  auto reply = analyze(message_);
  // In the expected text `due` has become the ISO date instead of "10 March", and `evidence` the
  // deadline quote instead of the model's own evidence. The deadline is the end of the day at
  // UTC+3, 20:59:59 UTC, which gives 1741640399.
  ASSERT_EQ(reply.kind, ipc::Reply::Kind::Value) << reply.json_text();
  // 10 March 2025 23:59:59 in Baghdad.
  EXPECT_EQ(
      reply.json_text(),
      R"({"category":"action","summaryAr":"إرسال التقرير","summaryOriginal":"Send the report",)"
      R"("requiredAction":"أرسل التقرير","due":"2025-03-10","evidence":"by 10 March 2025","priority":"urgent",)"
      R"("deadlineAt":1741640399,"followupAt":null,"deadlineSource":"explicit","overdue":true})");
  EXPECT_EQ(harness_.shell().events.payloads_of("tavrin:changed").size(), 1u);
  EXPECT_EQ(
      scalar("SELECT COUNT(*) FROM tavrin_activity WHERE kind = 'analyzed' AND message_id = " +
             std::to_string(message_)),
      1);

  auto requests = model_requests();
  ASSERT_EQ(requests.size(), 1u);
  // The reference date comes from the message's own date, not from the clock, so relative dates in
  // an old message are read from the day it was sent.
  EXPECT_EQ(requests[0]["system"], analysis_instructions(reference_date(kSent)));
  EXPECT_EQ(requests[0]["messages"][0]["content"], json({{"body", kBody},
                                                         {"date", "2025-03-06"},
                                                         {"sender", "bob@example.org"},
                                                         {"subject", "Subject"},
                                                         {"timestamp", kSent}})
                                                       .dump());
}

TEST_F(OnDemandTest, WorksWithoutTriageAndKeepsAHandSetCategory) {
  // Mail from the account's own address in the Sent folder, to show that analysis on request is
  // not limited to received mail.
  const auto in_sent = add_mail("a1", sent_, 2, kSent, "me@example.org");
  put_body(in_sent, kBody);
  // The category has to be set before the analysis, because the test is about a later save leaving
  // it alone.
  ASSERT_EQ(call("tavrin_category", {{"messageId", in_sent}, {"category", "waiting"}}).kind,
            ipc::Reply::Kind::Value);
  model_answers(model_analysis("reply").dump());
  auto reply = analyze(in_sent);
  ASSERT_EQ(reply.kind, ipc::Reply::Kind::Value) << reply.json_text();
  auto insight = json::parse(reply.json_text());
  // The model said "reply" and the hand-set "waiting" stays, while the summary still comes from
  // the model: the save merges the two and does not skip the row.
  EXPECT_EQ(insight["category"], "waiting");
  EXPECT_EQ(insight["summaryOriginal"], "Send the report");
  EXPECT_EQ(insight["overdue"], false);
}

TEST_F(OnDemandTest, FailuresStoreNothing) {
  // `requests` is the number of model calls the case may cause: 1 when the answer itself is bad, 0
  // when the command must stop before asking.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::int64_t message;
    std::string code;
    std::string message_text;
    std::size_t requests;
  };
  // Has no stored body, so loading refuses it before a provider is chosen.
  const auto empty = add_mail("a1", inbox_, 3, kSent);
  // The case that deletes the key stays last, since the cases that need a model answer could not
  // reach the model after it. "urgent" is a valid priority in model_analysis but not a category,
  // which makes it a believable wrong answer.
  const std::vector<Case> cases{
      {"answer not JSON", [&] { model_answers("Sure! This email asks for a report."); }, message_,
       "tavrin", "The AI provider returned an invalid message analysis", 1},
      {"unknown category", [&] { model_answers(model_analysis("urgent").dump()); }, message_,
       "tavrin", "The AI provider did not return a complete message analysis", 1},
      {"no text", [&] {}, empty, "tavrin",
       "Open the email and wait until its text is downloaded before analyzing it", 0},
      {"no Claude key", [&] { (void)accounts::delete_secret(vault_, ai::kClaudeKeySecret); },
       message_, "ai_key", "Connect Claude Console in Tavrin settings", 0},
  };
  for (const auto& c : cases) {
    const auto before = model_requests().size();
    c.arrange();
    auto reply = analyze(c.message);
    ASSERT_EQ(reply.kind, ipc::Reply::Kind::Error) << c.name;
    EXPECT_EQ(reply.error.code, c.code) << c.name;
    EXPECT_EQ(reply.error.message, c.message_text) << c.name;
    // Compared as a difference because the recorded requests add up over the cases.
    EXPECT_EQ(model_requests().size() - before, c.requests) << c.name;
  }
  // An unknown row id fails while the identity is read, ahead of any body download or model call.
  EXPECT_EQ(analyze(987654).error.code, "db");
  // Checked once after all the cases: no insight, no retry entry, no activity and no event may
  // remain from any of them.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tavrin_insights"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tavrin_triage_retry"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tavrin_activity"), 0);
  EXPECT_TRUE(harness_.shell().events.emitted().empty());
}

// A message deleted while its analysis is asked for takes the analysis with it: a message stored
// meanwhile under the same row id never shows the deleted one's insight.
TEST_F(OnDemandTest, AnalysisOfAMessageDeletedMeanwhileGoesToNoOtherMessage) {
  std::optional<std::int64_t> newcomer;
  service_.route(
      "POST", std::string(testing::kModelPath), [&](const tavrin::testing::FakeRequest&) {
        // Swaps the message on the first request only; a repeated request would otherwise delete
        // the newcomer as well.
        if (!newcomer) {
          w([&](store::Connection& c) -> store::Result<void> {
            TV_TRY(store::delete_messages_local(c, {message_}));
            // Makes the freed row id available again, so the next add_mail receives the id of the
            // deleted message.
            return store::testing::hand_out_message_ids_again(c);
          });
          newcomer = add_mail("a1", inbox_, 2, kSent + 60);
        }
        return tavrin::testing::FakeReply::streamed(
            200, ai::testing::kEventStreamHeaders,
            {ai::testing::anthropic_stream({model_analysis().dump()}, "end_turn")});
      });
  auto reply = analyze(message_);
  ASSERT_TRUE(newcomer);
  // Guards the premise: if the newcomer had another id, the checks below would pass without
  // testing the reuse.
  ASSERT_EQ(*newcomer, message_);  // the row id was taken again
  EXPECT_EQ(reply.kind, ipc::Reply::Kind::Error) << reply.json_text();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tavrin_insights"), 0);
}

// What is asked for a message lands on that message alone: its analysis, or the record that a
// reply was prepared for it. While the provider answers, the message's folder is made again on the
// server: a synchronisation purges it here under the new UIDVALIDITY, and the folder's new message,
// with the same UID and date, takes the row id. It gets neither; an analysis tells the user the
// message went away, a reply's text is still handed back.
TEST_F(OnDemandTest, StillThatMessageAloneGetsItsAnalysisOrReplyRecord) {
  // `extra` holds the arguments beyond messageId, and `reply` the exact JSON text expected: an
  // error object for the analysis, a quoted string for the reply.
  struct Case {
    const char* name;
    std::string answer;
    std::string command;
    nlohmann::json extra;
    std::string reply;
  };
  const Case kCases[] = {
      {"an analysis", model_analysis().dump(), "analyze_post", json::object(),
       R"({"code":"tavrin","message":"The message is no longer available"})"},
      {"a reply", "Thank you, it is on its way.", "tavrin_reply", {{"direction", "thank them"}},
       R"("Thank you, it is on its way.")"},
  };
  // Gives the folders a known number to start from, as adding 1 to an SQL NULL would leave it
  // NULL. The inbox goes to 1700000001 in the first case and 1700000002 in the second.
  sql("UPDATE folders SET uidvalidity = 1700000000");
  std::uint32_t uid = 100;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto read = add_mail("a1", inbox_, ++uid, kSent);
    put_body(read, kBody);
    std::optional<std::int64_t> newcomer;
    service_.route(
        "POST", std::string(testing::kModelPath), [&](const tavrin::testing::FakeRequest&) {
          if (!newcomer) {
            w([&](store::Connection& conn) -> store::Result<void> {
              TV_TRY(store::delete_messages_local(conn, {read}));
              return store::testing::hand_out_message_ids_again(conn);
            });
            // Runs between the deletion and the new mail, so the newcomer arrives under the new
            // UIDVALIDITY. Its UID and date equal those of the deleted message, so neither can
            // tell the two apart.
            sql("UPDATE folders SET uidvalidity = uidvalidity + 1 WHERE id = " + std::to_string(inbox_));
            newcomer = add_mail("a1", inbox_, uid, kSent);
            put_body(*newcomer, kBody);
          }
          return tavrin::testing::FakeReply::streamed(200, ai::testing::kEventStreamHeaders,
                                                      {ai::testing::anthropic_stream({c.answer}, "end_turn")});
        });
    auto args = c.extra;
    args["messageId"] = read;
    auto reply = call(c.command, args);
    ASSERT_EQ(newcomer, read);  // the row id was taken again
    EXPECT_EQ(reply.json_text(), c.reply);
    // The tables are not cleared between cases, so a row written by the analysis would also show
    // up in the reply case.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM tavrin_insights"), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM tavrin_activity"), 0);
  }
}

TEST_F(OnDemandTest, ReplyRequestCarriesTheConversationPreferencesAndInstruction) {
  // A conversation of twelve messages; the reply is for the tenth, so two are newer than it.
  std::vector<std::int64_t> thread;
  for (std::uint32_t i = 0; i < 12; ++i) {
    // UIDs 10 to 21 and dates 1000 to 1011, in step with the index. Each body is "body N" plus
    // 2000 dots, long enough to be cut as an excerpt and still recognisable by its start.
    thread.push_back(add_mail("a1", inbox_, 10 + i, 1000 + i));
    put_body(thread.back(), "body " + std::to_string(i) + std::string(2000, '.'));
  }
  for (auto id : thread) {
    // Puts all twelve into the thread of the first, since the excerpts are gathered by
    // conversation.
    sql("UPDATE messages SET thread_id = (SELECT thread_id FROM messages WHERE id = " +
        std::to_string(thread[0]) + ") WHERE id = " + std::to_string(id));
  }
  w([&](store::Connection& c) {
    // 100 characters over the 4000 limit for preferences; the instruction sent below is 2000 over
    // its limit of 3000.
    return store::write_setting(c, "tavrin_style:a1", std::string(4100, 'p'));
  });
  model_answers("Thanks, I will send it today.");

  auto reply =
      call("tavrin_reply", {{"messageId", thread[9]}, {"direction", std::string(5000, 'd')}});
  ASSERT_EQ(reply.kind, ipc::Reply::Kind::Value) << reply.json_text();
  EXPECT_EQ(reply.value, "Thanks, I will send it today.");
  EXPECT_EQ(
      scalar(
          "SELECT COUNT(*) FROM tavrin_activity WHERE kind = 'reply_prepared' AND message_id = " +
          std::to_string(thread[9])),
      1);

  auto requests = model_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0]["system"].get<std::string>().starts_with(
      "Propose only the plain-text reply body"));
  const std::string text = requests[0]["messages"][0]["content"];
  // Checks the raw text before parsing, because member order is lost once it is a JSON object.
  EXPECT_TRUE(text.starts_with(R"({"earlier_messages":["body 8)")) << text.substr(0, 80);
  auto input = json::parse(text);
  ASSERT_EQ(input["earlier_messages"].size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    const std::string earlier = input["earlier_messages"][i];
    // Newest first and strictly older than the message answered: index 9 gets bodies 8, 7, 6 and
    // 5, while 10 and 11 are left out. Each is cut to 1400 characters.
    EXPECT_TRUE(earlier.starts_with("body " + std::to_string(8 - i))) << earlier.substr(0, 10);
    EXPECT_EQ(earlier.size(), 1400u);
  }
  EXPECT_EQ(input["employee_preferences"], std::string(4000, 'p'));
  EXPECT_EQ(input["employee_request"], std::string(3000, 'd'));
  // 1000 + 9, the date of the tenth message, which proves that the source is the message asked
  // about and not the newest one.
  EXPECT_EQ(input["source_email"]["timestamp"], 1009);
}

TEST_F(OnDemandTest, ReplyToTheFirstMessageHasNoEarlierMessagesOrPreferences) {
  model_answers("Thank you.");
  auto reply = call("tavrin_reply", {{"messageId", message_}, {"direction", "thank them"}});
  ASSERT_EQ(reply.kind, ipc::Reply::Kind::Value) << reply.json_text();
  auto input = json::parse(model_requests().at(0)["messages"][0]["content"].get<std::string>());
  // Absent context is still sent, as an empty array and an empty string, so the input has the same
  // four members for any reply.
  EXPECT_EQ(input["earlier_messages"], json::array());
  EXPECT_EQ(input["employee_preferences"], "");
  EXPECT_EQ(input["employee_request"], "thank them");
  EXPECT_EQ(input["source_email"]["body"], kBody);

  // A message without text gets the same refusal as in an analysis, wording included, because both
  // commands load it through load_ai_source_message.
  auto no_text =
      call("tavrin_reply", {{"messageId", add_mail("a1", inbox_, 40, kSent)}, {"direction", "x"}});
  EXPECT_EQ(no_text.error.message,
            "Open the email and wait until its text is downloaded before analyzing it");
}

}  // namespace
}  // namespace tavrin::triage
