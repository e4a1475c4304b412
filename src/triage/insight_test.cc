/*
 * Tests how insights are loaded, saved and written as JSON, using a test database and a clock
 * fixed by each call. The fixture holds one message dated kDate in account a1, plus a second
 * account for the ownership check. put_row() writes a row directly, which allows broken or missing
 * details that save_insight would not be given in normal use. analysis() builds a request that
 * passes as it stands, so a test can spoil one thing at a time. load() and save() hand back plain
 * values, and the one test that needs an error calls save_insight itself.
 */
#include "triage/insight.h"

#include <limits>

#include "store/activity.h"
#include "triage/test_fixture.h"

namespace tavrin::triage {
namespace {

// The tests place their other instants relative to this one, in steps of kHour.
constexpr std::int64_t kDate = 1'700'000'000;
constexpr std::int64_t kHour = 3600;

// The category in this text is action and the priority is urgent, so a test can tell the text from
// the category column and from the default priority.
const char* kDetails =
    R"({"category":"action","summaryAr":"ملخص","summaryOriginal":"Summary","requiredAction":"ارسل التقرير",)"
    R"("due":"2026-01-05","evidence":"by 5 January","priority":"urgent"})";

class InsightTest : public testing::TriageTest {
 protected:
  void SetUp() override {
    add_account("a1", "me@example.org");
    add_account("a2", "other@example.org");
    inbox_ = add_folder("a1", "INBOX", "inbox");
    message_ = add_mail("a1", inbox_, 1, kDate);
  }

  // A plain insert without conflict handling: a test that writes a second row for the message must
  // delete the first. Missing details become NULL, as after a category set by hand.
  void put_row(const std::string& category, std::optional<std::string> details, std::optional<std::int64_t> deadline,
               int manual = 0) {
    w([&](store::Connection& c) -> store::Result<void> {
      TV_TRY(c.execute("INSERT INTO tavrin_insights (message_id, category, manual, details, deadline_at) "
                       "VALUES (?1, ?2, ?3, ?4, ?5)",
                       message_, category, manual, details, deadline));
      return core::ok();
    });
  }
  // An id of 0 stands for the fixture's message. The clock stays at now, so a comparison can be
  // tested to the second.
  std::optional<Insight> load(std::int64_t now, std::int64_t id = 0) {
    core::FakeClock clock(now);
    return store::testing::must(db().with_read_conn(
        "test", [&](store::Connection& c) { return load_insight(c, id ? id : message_, clock); }));
  }
  bool save(InsightSave request) {
    return w([&](store::Connection& c) { return save_insight(c, request); });
  }
  // The members are given by position, so this must follow any change to the order in InsightSave.
  // Candidate and analysed are left empty, which leaves the account check as the only one that
  // applies.
  InsightSave analysis(const std::string& category, std::optional<std::int64_t> deadline = std::nullopt) {
    Insight insight;
    insight.category = category;
    insight.summary_ar = "ملخص";
    return InsightSave{
        message_, "a1", category, insight_details_text(insight), deadline, std::nullopt, std::nullopt};
  }

  std::int64_t inbox_ = 0;
  std::int64_t message_ = 0;
};

TEST_F(InsightTest, ComputedMembersFollowDeadlineFollowupAndRepliedState) {
  struct Case {
    const char* name;
    std::string category;
    std::optional<std::int64_t> deadline;
    std::optional<std::int64_t> followup_hours;  // nothing: no configuration row (48)
    bool replied;
    std::int64_t now;
    std::optional<std::int64_t> followup_at;
    std::optional<std::string> source;
    bool overdue;
  };
  // Ten hours after the message, well inside the default 48. A case with this deadline would still
  // have a follow-up ahead of it if the deadline did not rule that out.
  const std::int64_t past = kDate + 10 * kHour;
  // The first two cases sit on either side of the instant: 1700172799 is not yet overdue and
  // 1700172800 is. The answered cases differ by category, as an answer settles a reply but not an
  // action.
  const std::vector<Case> cases{
      {"reply, default 48 h, before", "reply", {}, {}, false, kDate + 48 * kHour - 1, kDate + 48 * kHour, "policy", false},
      {"reply, default 48 h, at the instant", "reply", {}, {}, false, kDate + 48 * kHour, kDate + 48 * kHour, "policy", true},
      {"reply, configured 5 h", "reply", {}, 5, false, kDate + 6 * kHour, kDate + 5 * kHour, "policy", true},
      {"reply answered", "reply", {}, {}, true, kDate + 100 * kHour, {}, {}, false},
      {"reply, follow-up off", "reply", {}, 0, false, kDate + 1000 * kHour, {}, {}, false},
      {"reply, explicit deadline passed", "reply", past, {}, false, past, {}, "explicit", true},
      {"reply, explicit deadline, answered", "reply", past, {}, true, past + 1, {}, "explicit", false},
      {"action, deadline passed, answered", "action", past, {}, true, past, {}, "explicit", true},
      {"action, deadline ahead", "action", past, {}, false, past - 1, {}, "explicit", false},
      {"action, no deadline", "action", {}, {}, false, kDate + 1000 * kHour, {}, {}, false},
      {"waiting, deadline passed", "waiting", past, {}, false, past + 1, {}, "explicit", false},
      {"information, deadline passed", "information", past, {}, false, past + 1, {}, "explicit", false},
      {"review, no deadline", "review", {}, {}, false, kDate + 1000 * kHour, {}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one message, so everything an earlier one set is cleared. A leftover
    // configuration of 5 hours, for example, would displace the default of 48.
    sql("DELETE FROM tavrin_insights; DELETE FROM tavrin_triage_config; UPDATE messages SET tavrin_answered = 0");
    put_row(c.category, kDetails, c.deadline);
    // No row and a row with 0 are different cases: the first takes the default, the second
    // switches the follow-up off.
    if (c.followup_hours) {
      sql("INSERT INTO tavrin_triage_config (account_id, provider, followup_hours) VALUES ('a1', 'claude', " +
          std::to_string(*c.followup_hours) + ")");
    }
    if (c.replied) sql("UPDATE messages SET tavrin_answered = 1");
    auto insight = load(c.now);
    // Stops the test here, because the checks below dereference the optional.
    ASSERT_TRUE(insight);
    EXPECT_EQ(insight->category, c.category);
    EXPECT_EQ(insight->deadline_at, c.deadline);
    EXPECT_EQ(insight->followup_at, c.followup_at);
    EXPECT_EQ(insight->deadline_source, c.source);
    EXPECT_EQ(insight->overdue, c.overdue);
  }
}

// Leaves both answered flags alone and relies on the sent reply, which is tied to the message by
// in_reply_to.
TEST_F(InsightTest, RepliedFromTheSentFolderCountsAsAnswered) {
  put_row("reply", std::nullopt, std::nullopt);
  auto sent = add_folder("a1", "Sent", "sent");
  sql("UPDATE messages SET message_id = '<m1@example.org>' WHERE id = " + std::to_string(message_));
  auto reply = add_mail("a1", sent, 9, kDate + kHour, "me@example.org");
  sql("UPDATE messages SET in_reply_to = '<m1@example.org>' WHERE id = " + std::to_string(reply));
  // A thousand hours is far past the default of 48, so without the reply this would be overdue.
  auto insight = load(kDate + 1000 * kHour);
  EXPECT_EQ(insight->followup_at, std::nullopt);
  EXPECT_FALSE(insight->overdue);
}

TEST_F(InsightTest, StoredDetailsAreReadLeniently) {
  struct Case {
    const char* name;
    std::optional<std::string> details;
    std::string summary_ar;
    std::string priority;
  };
  // An object that lacks a required member is dropped as a whole: its summary "x" is lost too, not
  // kept in part. A missing priority or an extra member does no such harm.
  const std::vector<Case> cases{
      {"full", kDetails, "ملخص", "urgent"},
      {"manual category only", std::nullopt, "", "normal"},
      {"not JSON", "{broken", "", "normal"},
      {"missing a required member", R"({"category":"reply","summaryAr":"x"})", "", "normal"},
      {"no priority, extra member",
       R"({"category":"reply","summaryAr":"s","summaryOriginal":"o","requiredAction":"","due":"","evidence":"",)"
       R"("extra":1})",
       "s", "normal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sql("DELETE FROM tavrin_insights");
    // The column says waiting, which none of the details do, so the category check below shows
    // where the value came from.
    put_row("waiting", c.details, std::nullopt);
    auto insight = load(kDate);
    ASSERT_TRUE(insight);
    EXPECT_EQ(insight->category, "waiting");  // the column wins over the details
    EXPECT_EQ(insight->summary_ar, c.summary_ar);
    EXPECT_EQ(insight->priority, c.priority);
  }
  // A message without a row gives nothing at all, unlike the row with NULL details above, which
  // gives an empty insight.
  EXPECT_EQ(load(kDate, message_ + 1000), std::nullopt);
}

TEST_F(InsightTest, JsonCarriesAllElevenMembersInOrder) {
  // The column says reply and the details say action; the JSON below must begin with reply.
  put_row("reply", kDetails, std::nullopt);
  nlohmann::ordered_json out;
  to_json(out, *load(kDate));
  // Compares the text and not parsed objects, so that the order of members counts. followupAt is
  // 1700000000 + 48 × 3600 = 1700172800, and at kDate that is still ahead.
  EXPECT_EQ(out.dump(),
            R"({"category":"reply","summaryAr":"ملخص","summaryOriginal":"Summary","requiredAction":"ارسل التقرير",)"
            R"("due":"2026-01-05","evidence":"by 5 January","priority":"urgent","deadlineAt":null,)"
            R"("followupAt":1700172800,"deadlineSource":"policy","overdue":false})");
}

TEST_F(InsightTest, FollowupSaturatesInsteadOfWrapping) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // Leaves room for 3600 seconds while the default follow-up adds 172800, so the sum passes the
  // limit.
  sql("UPDATE messages SET date = " + std::to_string(kMax - kHour));
  put_row("reply", std::nullopt, std::nullopt);
  auto insight = load(kDate);
  EXPECT_EQ(insight->followup_at, kMax);
  // A wrapped sum would be negative, hence long past, and would show as overdue.
  EXPECT_FALSE(insight->overdue);
}

TEST_F(InsightTest, SaveUpsertsKeepsAManualCategoryAndRecordsTheAnalysis) {
  EXPECT_TRUE(save(analysis("action", kDate + kHour)));
  EXPECT_EQ(load(kDate)->deadline_at, kDate + kHour);
  EXPECT_EQ(scalar("SELECT count(*) FROM tavrin_activity WHERE kind = 'analyzed' AND account_id = 'a1' "
                   "AND message_id = " + std::to_string(message_)),
            1);

  // A category chosen by hand stays; details and deadline follow the new analysis.
  sql("UPDATE tavrin_insights SET category = 'review', manual = 1");
  // No deadline is passed this time, so the one stored by the first save has to disappear.
  auto again = analysis("reply");
  again.details = R"({"category":"reply","summaryAr":"new","summaryOriginal":"","requiredAction":"","due":"","evidence":""})";
  EXPECT_TRUE(save(again));
  auto insight = load(kDate);
  EXPECT_EQ(insight->category, "review");
  EXPECT_EQ(insight->summary_ar, "new");
  EXPECT_EQ(insight->deadline_at, std::nullopt);
  EXPECT_EQ(scalar("SELECT manual FROM tavrin_insights"), 1);
  // Two saves give two records; the direct update in between adds none.
  EXPECT_EQ(scalar("SELECT count(*) FROM tavrin_activity"), 2);
}

TEST_F(InsightTest, NothingIsSavedForAnotherAccountAGoneMessageOrAVoidConsent) {
  sql("INSERT INTO tavrin_triage_config (account_id, enabled, provider) VALUES ('a1', 1, 'claude')");
  // Generation 1 is what the configuration row inserted above starts with, as the accepted case
  // below needs it to match.
  const TriageCandidate valid{"a1", "claude", identity_of(message_), 1, kDate};
  struct Case {
    const char* name;
    std::function<void(InsightSave&)> change;
    bool saved;
  };
  // The order matters, since the cases share one database. The first six are refused and leave the
  // message without an analysis, the seventh stores one, and the eighth repeats the same request
  // and is refused because details now exist.
  const std::vector<Case> cases{
      {"another account expected", [](InsightSave& s) { s.account_id = "a2"; }, false},
      {"message gone", [](InsightSave& s) { s.message_id += 1000; }, false},
      {"another message under its row id",
       [&](InsightSave& s) { s.analysed = identity_of(message_); s.analysed->uid = 2; }, false},
      {"consent of an older generation", [&](InsightSave& s) { s.candidate = valid; s.candidate->generation = 0; }, false},
      {"consent under another provider", [&](InsightSave& s) { s.candidate = valid; s.candidate->provider = "chatgpt"; }, false},
      {"consent for another folder", [&](InsightSave& s) { s.candidate = valid; s.candidate->message.folder_id += 1; }, false},
      {"consent still valid", [&](InsightSave& s) { s.candidate = valid; }, true},
      {"consent after the message was analysed", [&](InsightSave& s) { s.candidate = valid; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = scalar("SELECT count(*) FROM tavrin_activity");
    // Each case starts from a fresh request that would be saved, so the one change made to it
    // explains a refusal.
    auto request = analysis("information");
    c.change(request);
    EXPECT_EQ(save(request), c.saved);
    // A refusal must leave no activity behind either.
    EXPECT_EQ(scalar("SELECT count(*) FROM tavrin_activity"), before + (c.saved ? 1 : 0));
  }
  // Only the accepted case wrote a row.
  EXPECT_EQ(scalar("SELECT count(*) FROM tavrin_insights"), 1);
}

TEST_F(InsightTest, AFailedActivityRecordLeavesNothingWritten) {
  // Without this table the activity record fails after the upsert has already run inside the
  // transaction.
  sql("DROP TABLE tavrin_activity");
  // Goes through with_conn directly, because save() answers a plain bool and this test needs the
  // error.
  auto result = db().with_conn([&](store::Connection& c) { return save_insight(c, analysis("reply")); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), "db");
  // The upsert was undone with the transaction that never reached its commit.
  EXPECT_EQ(scalar("SELECT count(*) FROM tavrin_insights"), 0);
}

}  // namespace
}  // namespace tavrin::triage
