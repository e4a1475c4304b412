/*
 * Drives triage passes over stored mail with a faked model service, then checks the outcome in the
 * database, the emitted events and the requests the model received. A test stores messages,
 * switches triage on through the command interface, sets the model's answer and calls pass(), so
 * the steps run one by one on the test's own thread. Retry and check times are moved by SQL
 * instead of being waited for. Only the last test starts a real TriageWorker thread and polls for
 * its results.
 */
#include "triage/worker.h"

#include <thread>

#include "store/mail_state.h"
#include "triage/config.h"
#include "support/answer_limits.h"
#include "triage/test_fixture.h"
#include "store/test_support.h"

namespace tavrin::triage {
namespace {

using nlohmann::json;
using tavrin::testing::FakeReply;
using tavrin::testing::FakeRequest;

// The evidence in kAnalysis quotes this text word for word, so change the two together.
constexpr const char* kPlanBody = "Please review the attached plan by Thursday.";
const std::string kAnalysis =
    R"({"category":"review","summaryAr":"مراجعة","summaryOriginal":"Review the plan","requiredAction":"",)"
    R"("due":"","evidence":"Please review the attached plan","priority":"normal"})";

// The flag says whether the provider pauses, the number for how many seconds. A {false, 0} code
// such as "tavrin" brings no delay of its own: the wait then grows with the message's failure
// count, as the back-off test below shows.
TEST(RetryDelayForError, ProviderFailuresPauseTheProviderOthersCountAgainstTheMessage) {
  const std::vector<std::pair<std::string_view, RetryDelay>> cases{
      {"chatgpt_limit", {true, 3600}},
      {"quota_exceeded", {true, 3600}},
      {"ai_rate", {true, 3600}},
      {"chatgpt_auth", {true, 600}},
      {"chatgpt_plan", {true, 600}},
      {"ai_provider", {true, 600}},
      {"secrets", {true, 600}},
      {"ai_key", {true, 600}},
      {"network", {true, 60}},
      {"ai_overloaded", {true, 60}},
      {"imap_network", {true, 60}},
      {"tavrin", {false, 0}},
      {"db", {false, 0}},
      {"internal", {false, 0}},
      {"io", {false, 0}},
      {"chatgpt_response", {false, 0}},
      {"secrets_unavailable", {true, 600}},
      {"secrets_full", {true, 600}},
  };
  for (const auto& [code, delay] : cases) EXPECT_EQ(retry_delay_for_error(code), delay) << code;
}

// Gives each test two accounts with one inbox apiece. Triage stays off for both until the test
// calls enable().
class TriageWorkerTest : public testing::TriageTest {
 protected:
  void SetUp() override {
    // Must come before any enable(): an account is served only under the provider it was enabled
    // with, see AccountsOfAnotherProviderAreNotServed.
    use_claude();
    add_account("a1", "me@example.org");
    add_account("a2", "two@example.org");
    inbox1_ = add_folder("a1", "INBOX", "inbox");
    inbox2_ = add_folder("a2", "INBOX", "inbox");
  }

  // With its body: a message the worker thread found without one would wait for the account's
  // engine and then 30 s for its retry.
  std::int64_t mail(const std::string& account, std::int64_t folder, std::int64_t date) {
    // The UID counter is shared by all folders and raised before use, so two messages of one test
    // never get the same UID from here.
    return store_mail(account, folder, ++uid_, date, "Subject", "bob@example.org", kPlanBody);
  }
  // A failed ASSERT leaves only this helper; the calling test is marked as failed but runs on.
  void enable(const std::string& account) {
    auto reply = call("tavrin_triage_configure",
                      {{"accountId", account}, {"enabled", true}, {"followupHours", 48}});
    ASSERT_EQ(reply.kind, ipc::Reply::Kind::Value) << reply.json_text();
  }
  PassOutcome pass() {
    return run_triage_pass(*harness_.shell().state, harness_.shell().events, *services_);
  }
  bool analysed(std::int64_t message) {
    // A row whose details are NULL does not count as an analysis.
    return scalar(
               "SELECT COUNT(*) FROM tavrin_insights WHERE details IS NOT NULL AND message_id = " +
               std::to_string(message)) == 1;
  }
  // Seconds from now until the row's retry time.
  std::int64_t retry_in(const std::string& where) {
    // The argument is pasted in after FROM, so it may carry a WHERE clause. The clock is read
    // again here, which is why callers allow a second of difference.
    return scalar("SELECT retry_at - unixepoch() FROM " + where);
  }

  std::uint32_t uid_ = 0;
  std::int64_t inbox1_ = 0, inbox2_ = 0;
};

TEST_F(TriageWorkerTest, AccountsAreServedInTurnNewestMailFirst) {
  const auto old1 = mail("a1", inbox1_, 1000);
  const auto new1 = mail("a1", inbox1_, 3000);
  const auto new2 = mail("a2", inbox2_, 2000);
  add_account("a3", "three@example.org");
  // The newest mail of all, so it would be chosen first if accounts without triage were
  // considered.
  const auto off =
      mail("a3", add_folder("a3", "INBOX", "inbox"), 4000);  // triage never switched on
  enable("a1");
  enable("a2");
  model_answers(kAnalysis);

  EXPECT_EQ(pass(), PassOutcome::Analysed);  // both unchecked: the newest message wins
  EXPECT_TRUE(analysed(new1));
  EXPECT_EQ(pass(), PassOutcome::Analysed);  // a1 was just checked: a2's turn
  EXPECT_TRUE(analysed(new2));
  // The first two passes may fall within the same second. An old check time for a1 makes it
  // clearly the account that has waited longest.
  sql("UPDATE tavrin_triage_config SET checked_at = 5 WHERE account_id = 'a1'");
  EXPECT_EQ(pass(), PassOutcome::Analysed);
  EXPECT_TRUE(analysed(old1));
  // Only the mail of a3 is left without an analysis, and that account was never enabled.
  EXPECT_EQ(pass(), PassOutcome::NoCandidate);
  EXPECT_FALSE(analysed(off));

  EXPECT_EQ(model_requests().size(), 3u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tavrin_activity WHERE kind = 'analyzed'"), 3);
  EXPECT_EQ(harness_.shell().events.payloads_of("tavrin:changed").size(),
            2u + 3u);  // two saves, three insights
  EXPECT_EQ(harness_.shell().events.payloads_of("tavrin:triage").size(), 2u + 3u);
}

TEST_F(TriageWorkerTest, AFailingMessageBacksOffAndIsGivenUpAfterFiveFailures) {
  const auto message = mail("a1", inbox1_, 1000);
  enable("a1");
  model_answers("I could not read this email.");
  for (std::int64_t failure = 1; failure <= 5; ++failure) {
    ASSERT_EQ(pass(), PassOutcome::Failed) << failure;
    EXPECT_EQ(scalar("SELECT failures FROM tavrin_triage_retry"), failure);
    // Doubles with each failure: 30, 60, 120, 240 and 480 seconds.
    const std::int64_t delay = 30 << (failure - 1);
    EXPECT_NEAR(retry_in("tavrin_triage_retry"), delay, 1) << failure;
    EXPECT_EQ(pass(), PassOutcome::NoCandidate) << "waiting for its retry time";
    // Puts the retry time in the past, after the fifth failure too, so the NoCandidate that
    // follows the loop comes from the failure count and not from waiting.
    sql("UPDATE tavrin_triage_retry SET retry_at = unixepoch() - 1");
  }
  EXPECT_EQ(pass(), PassOutcome::NoCandidate);
  auto status = json::parse(call("tavrin_triage_status", {{"accountId", "a1"}}).json_text());
  EXPECT_EQ(status["deferred"], 1);
  EXPECT_EQ(status["lastError"], "tavrin");
  EXPECT_NEAR(retry_in("tavrin_triage_config"), 0, 1);  // the account itself is not paused

  // Switching triage on again gives the message a fresh start, and a success forgets its failures.
  enable("a1");
  model_answers(kAnalysis);
  EXPECT_EQ(pass(), PassOutcome::Analysed);
  EXPECT_TRUE(analysed(message));
  EXPECT_EQ(
      json::parse(call("tavrin_triage_status", {{"accountId", "a1"}}).json_text())["lastError"],
      nullptr);
}

TEST_F(TriageWorkerTest, ProviderFailuresPauseEveryAccountOfTheProvider) {
  const auto message = mail("a1", inbox1_, 1000);
  mail("a2", inbox2_, 900);
  enable("a1");
  enable("a2");
  (void)accounts::delete_secret(vault_, ai::kClaudeKeySecret);

  // One pass tries one message, yet both accounts get the 600 s pause and the error code, because
  // the missing key concerns the provider they share.
  EXPECT_EQ(pass(), PassOutcome::Failed);
  for (const char* account : {"a1", "a2"}) {
    EXPECT_NEAR(retry_in(std::string("tavrin_triage_config WHERE account_id = '") + account + "'"),
                600, 1);
    EXPECT_EQ(json::parse(
                  call("tavrin_triage_status", {{"accountId", account}}).json_text())["lastError"],
              "ai_key");
  }
  // The message is not to blame, so none of its five attempts is used up.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tavrin_triage_retry"), 0);
  EXPECT_EQ(pass(), PassOutcome::NoCandidate);
  EXPECT_FALSE(analysed(message));
}

TEST_F(TriageWorkerTest, LostConsentStoresNothingAndCountsNothing) {
  const auto message = mail("a1", inbox1_, 1000);
  enable("a1");
  // The user switches triage off while the model is answering.
  service_.route("POST", std::string(testing::kModelPath), [&](const FakeRequest&) {
    // Runs once the request has reached the service, so the pass has already picked its message
    // and must notice the change when it comes to store the answer.
    sql("UPDATE tavrin_triage_config SET enabled = 0, generation = generation + 1");
    return FakeReply::streamed(200, ai::testing::kEventStreamHeaders,
                               {ai::testing::anthropic_stream({kAnalysis}, "end_turn")});
  });
  // The answer itself is a valid analysis; only the withdrawn consent keeps it from being stored.
  EXPECT_EQ(pass(), PassOutcome::Skipped);
  EXPECT_FALSE(analysed(message));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tavrin_triage_retry"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tavrin_activity"), 0);
}

// What the triage of a message ends with (an analysis, or a failure counted against it) lands on
// that message alone. While the model answers, the message's folder is made again on the server: a
// synchronisation purges its messages here under the new UIDVALIDITY, and the folder's new message,
// with the same UID and date, takes the row id. It gets neither the analysis nor the failure.
TEST_F(TriageWorkerTest, StillThatMessageAloneGetsWhatItsTriageEndsWith) {
  struct Case {
    const char* name;
    std::string answer;
    PassOutcome outcome;
  };
  // A good answer with no message left to take it is Skipped. An unreadable one is still reported
  // as Failed, though no failure is recorded for the newcomer.
  const Case kCases[] = {
      {"an analysis", kAnalysis, PassOutcome::Skipped},
      {"an answer that is no analysis", "I could not read this email.", PassOutcome::Failed},
  };
  enable("a1");
  sql("UPDATE folders SET uidvalidity = 1700000000");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto message = mail("a1", inbox1_, 1000);
    // Read back so that the newcomer can be stored under the same UID.
    const auto uid = static_cast<std::uint32_t>(scalar("SELECT uid FROM messages WHERE id = " + std::to_string(message)));
    std::optional<std::int64_t> newcomer;
    service_.route("POST", std::string(testing::kModelPath), [&](const FakeRequest&) {
      // Swaps the message on the first request only; a further request in the same pass must not
      // delete the newcomer.
      if (!newcomer) {
        w([&](store::Connection& conn) -> store::Result<void> {
          TV_TRY(store::delete_messages_local(conn, {message}));
          return store::testing::hand_out_message_ids_again(conn);
        });
        sql("UPDATE folders SET uidvalidity = uidvalidity + 1 WHERE id = " + std::to_string(inbox1_));
        newcomer = store_mail("a1", inbox1_, uid, 1000, "Subject", "bob@example.org", kPlanBody);
      }
      return FakeReply::streamed(200, ai::testing::kEventStreamHeaders,
                                 {ai::testing::anthropic_stream({c.answer}, "end_turn")});
    });
    EXPECT_EQ(pass(), c.outcome);
    // Without the reused row id the checks below would pass for the wrong reason.
    ASSERT_EQ(newcomer, message);  // the row id was taken again
    EXPECT_FALSE(analysed(message));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM tavrin_triage_retry"), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM tavrin_activity"), 0);
    // Clears the newcomer away, or it would be a candidate in the next round, and frees its row id
    // again.
    w([&](store::Connection& conn) -> store::Result<void> {
      TV_TRY(store::delete_messages_local(conn, {message}));
      return store::testing::hand_out_message_ids_again(conn);
    });
  }
}

TEST_F(TriageWorkerTest, AccountsOfAnotherProviderAreNotServed) {
  mail("a1", inbox1_, 1000);
  enable("a1");  // under Claude
  // Changes the provider setting alone; a1 is not enabled again under the new one.
  w([&](store::Connection& c) { return store::write_setting(c, "tavrin_ai_provider", "chatgpt"); });
  EXPECT_EQ(pass(), PassOutcome::NoCandidate);
  EXPECT_TRUE(model_requests().empty());
}

TEST_F(TriageWorkerTest, TheWorkerThreadAnalysesOnItsTicksAndStopsWhenDestroyed) {
  const auto first = mail("a1", inbox1_, 1000);
  enable("a1");
  model_answers(kAnalysis);
  {
    TriageWorker worker(*harness_.shell().state, harness_.shell().events, *services_,
                        std::chrono::milliseconds(50));
    EXPECT_TRUE(tavrin::testing::eventually([&] { return analysed(first); }));
    // Stored while the thread is running, so only a later tick can find it.
    const auto second = mail("a1", inbox1_, 2000);
    EXPECT_TRUE(tavrin::testing::eventually([&] { return analysed(second); }));
  }
  const auto after = mail("a1", inbox1_, 3000);
  // Four ticks of 50 ms: time enough for a thread that was still running to pick the message up.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(analysed(after));
}

}  // namespace
}  // namespace tavrin::triage
