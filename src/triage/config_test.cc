/*
 * Exercises the triage configuration through its IPC commands and checks the replies, the emitted
 * events and the stored rows. Helpers write settings, failures and insights straight into the
 * store to set up states that the configure command does not create. The last two tests go below
 * the commands, calling the provider reset and the consent check directly. Generation numbers link
 * many of the cases: a first save gives 1, and later saves or a reset of an enabled account add
 * one.
 */
#include "triage/config.h"

#include "store/settings.h"
#include "triage/consent.h"
#include "triage/test_fixture.h"

namespace tavrin::triage {
namespace {

using nlohmann::json;

class TriageConfigTest : public testing::TriageTest {
 protected:
  void SetUp() override {
    add_account("a1", "me@example.org");
    inbox_ = add_folder("a1", "INBOX", "inbox");
  }

  // Takes the hours as JSON, so a test can pass any value through the same argument reading as a
  // real call.
  ipc::Reply configure(const std::string& account, bool enabled, json hours = 48) {
    return call("tavrin_triage_configure",
                {{"accountId", account}, {"enabled", enabled}, {"followupHours", hours}});
  }
  json status(const std::string& account = "a1") {
    auto reply = call("tavrin_triage_status", {{"accountId", account}});
    EXPECT_EQ(reply.kind, ipc::Reply::Kind::Value) << reply.json_text();
    return json::parse(reply.json_text());
  }
  // Writes the setting alone. No provider reset follows, so rows saved earlier keep their recorded
  // provider and stay enabled.
  void set_provider(const std::string& provider) {
    w([&](store::Connection& c) {
      return store::write_setting(c, "tavrin_ai_provider", provider);
    });
  }
  // Reads the table because the status reply does not contain the generation.
  std::int64_t generation(const std::string& account = "a1") {
    return scalar("SELECT generation FROM tavrin_triage_config WHERE account_id = '" + account +
                  "'");
  }
  // The values follow the table's column order: message, failures, retry time. A negative retry_in
  // puts the retry time in the past, so -10 means that the wait ended ten seconds ago.
  void fail_message(std::int64_t message, int failures, std::int64_t retry_in) {
    sql("INSERT INTO tavrin_triage_retry VALUES (" + std::to_string(message) + ", " +
        std::to_string(failures) + ", unixepoch() + " + std::to_string(retry_in) + ")");
  }

  std::int64_t inbox_ = 0;
};

TEST_F(TriageConfigTest, FollowupHoursOutsideTheRangeAreRefused) {
  for (json hours : {json(721), json(-1), json(100000)}) {
    auto reply = configure("a1", true, hours);
    ASSERT_EQ(reply.kind, ipc::Reply::Kind::Error) << hours;
    EXPECT_EQ(
        reply.json_text(),
        R"({"code":"tavrin_triage_hours","message":"Choose a follow-up from 0 to 720 hours"})");
  }
  // The refusal must come before the store and the events, so no row and no event may exist after
  // the three attempts.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tavrin_triage_config"), 0);
  EXPECT_TRUE(harness_.shell().events.emitted().empty());

  for (json hours : {json(0), json(720)})
    EXPECT_EQ(configure("a1", true, hours).kind, ipc::Reply::Kind::Value);
}

TEST_F(TriageConfigTest, EverySaveMovesTheGenerationOnAndClearsThePause) {
  auto reply = configure("a1", true, 24);
  ASSERT_EQ(reply.kind, ipc::Reply::Kind::Value) << reply.json_text();
  // Compares the raw text, which also fixes the order of the members.
  EXPECT_EQ(
      reply.json_text(),
      R"({"enabled":true,"followupHours":24,"pending":0,"analyzed":0,"deferred":0,"lastError":null,)"
      R"("retryAt":null})");
  EXPECT_EQ(generation(), 1);
  EXPECT_EQ(harness_.shell().events.payloads_of("tavrin:triage").size(), 1u);
  EXPECT_EQ(harness_.shell().events.payloads_of("tavrin:changed").size(), 1u);

  // The retry time lies decades ahead, so the account counts as paused whenever the test runs.
  // checked_at is set as well, to show below that a save leaves it alone.
  sql("UPDATE tavrin_triage_config SET last_error = 'chatgpt_limit', retry_at = 4000000000, checked_at = 7");
  EXPECT_EQ(status()["lastError"], "chatgpt_limit");
  EXPECT_EQ(status()["retryAt"], 4000000000);
  // Saves the same settings again; an unchanged save must still raise the generation and clear the
  // pause.
  ASSERT_EQ(configure("a1", true, 24).kind, ipc::Reply::Kind::Value);
  EXPECT_EQ(generation(), 2);
  EXPECT_EQ(status()["lastError"], nullptr);
  EXPECT_EQ(status()["retryAt"], nullptr);
  EXPECT_EQ(scalar("SELECT retry_at FROM tavrin_triage_config"), 0);
  EXPECT_EQ(scalar("SELECT checked_at FROM tavrin_triage_config"), 7);
}

TEST_F(TriageConfigTest, EnablingRecordsTheProviderInUse) {
  set_provider("claude");
  ASSERT_EQ(configure("a1", true).kind, ipc::Reply::Kind::Value);
  set_provider("Claude");  // anything but exactly "claude" means ChatGPT
  add_account("a2", "two@example.org");
  ASSERT_EQ(configure("a2", true).kind, ipc::Reply::Kind::Value);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tavrin_triage_config WHERE account_id = 'a1' AND provider "
                   "= 'claude'"),
            1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tavrin_triage_config WHERE account_id = 'a2' AND provider "
                   "= 'chatgpt'"),
            1);
}

// Three inbox or user-folder messages end up pending (fresh, ready_again and the one in Projects),
// one analysed and two deferred. The account's own mail is recognised despite different letter
// case and, like the Sent message, is in none of the counts.
TEST_F(TriageConfigTest, CountsSplitTheTriageViewIntoPendingAnalysedAndDeferred) {
  const auto sent = add_folder("a1", "Sent", "sent");
  const auto user_folder = add_folder("a1", "Projects", std::nullopt);
  add_folder("a1", "Junk", "junk");
  const auto fresh = add_mail("a1", inbox_, 1, 1000);
  const auto analysed = add_mail("a1", inbox_, 2, 1001);
  const auto waiting = add_mail("a1", inbox_, 3, 1002);
  const auto given_up = add_mail("a1", inbox_, 4, 1003);
  const auto ready_again = add_mail("a1", inbox_, 5, 1004);
  add_mail("a1", user_folder, 6, 1005);               // a folder without a role counts
  add_mail("a1", inbox_, 7, 1006, "ME@Example.org");  // the account's own mail does not
  add_mail("a1", sent, 8, 1007);                      // nor Sent
  sql("INSERT INTO tavrin_insights (message_id, category, details) VALUES (" +
      std::to_string(analysed) + ", 'reply', '{}'), (" + std::to_string(fresh) +
      ", 'action', NULL)");  // a hand-set category alone
  // One failure with 600 seconds to wait defers a message, and so do five failures although their
  // retry time has passed. Two failures with a past retry time leave the message pending.
  fail_message(waiting, 1, 600);
  fail_message(given_up, 5, -10);
  fail_message(ready_again, 2, -10);

  // Never configured: off, 48 hours, and still counted.
  EXPECT_EQ(
      status(),
      json::parse(R"({"enabled":false,"followupHours":48,"pending":3,"analyzed":1,"deferred":2,)"
                  R"("lastError":null,"retryAt":null})"));

  // Switching off keeps the retry rows; switching on again gives every failed message a fresh
  // start.
  ASSERT_EQ(configure("a1", false).kind, ipc::Reply::Kind::Value);
  EXPECT_EQ(status()["deferred"], 2);
  auto on = configure("a1", true);
  // The two deferred messages join the three pending ones once their retry rows are gone; the
  // analysed message stays out.
  EXPECT_EQ(json::parse(on.json_text())["pending"], 5);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tavrin_triage_retry"), 0);
}

// Both commands fail with the same code by different routes: the status query finds no account
// row, and the save breaks the foreign key. The failed save must not emit its events.
TEST_F(TriageConfigTest, UnknownAccountsAreStoreErrors) {
  for (const char* name : {"tavrin_triage_status", "tavrin_triage_configure"}) {
    auto reply = call(name, {{"accountId", "nobody"}, {"enabled", true}, {"followupHours", 48}});
    ASSERT_EQ(reply.kind, ipc::Reply::Kind::Error) << name;
    EXPECT_EQ(reply.error.code, "db") << name;
  }
  EXPECT_TRUE(harness_.shell().events.emitted().empty());
}

TEST_F(TriageConfigTest, ProviderResetSwitchesOffOnlyThatProvidersAccounts) {
  add_account("a2", "two@example.org");
  add_account("a3", "three@example.org");
  set_provider("claude");
  ASSERT_EQ(configure("a1", true).kind, ipc::Reply::Kind::Value);
  // Saving while off still records the provider, so a3 has a row under claude that the reset must
  // pass over because it is not enabled.
  ASSERT_EQ(configure("a3", false).kind, ipc::Reply::Kind::Value);
  set_provider("chatgpt");
  ASSERT_EQ(configure("a2", true).kind, ipc::Reply::Kind::Value);
  // Gives every row an error and a pause, so the cleared error on a1 can be put down to the reset.
  sql("UPDATE tavrin_triage_config SET last_error = 'ai_key', retry_at = unixepoch() + 600");

  ASSERT_TRUE(reset_triage_for_provider(*harness_.shell().state, "claude"));
  EXPECT_EQ(status("a1")["enabled"], false);
  EXPECT_EQ(status("a1")["lastError"], nullptr);
  EXPECT_EQ(generation("a1"), 2);
  EXPECT_EQ(status("a2")["enabled"], true);
  EXPECT_EQ(generation("a2"), 1);
  EXPECT_EQ(generation("a3"), 1);  // already off: left alone
}

TEST_F(TriageConfigTest, ConsentHoldsOnlyWhileNothingChanged) {
  const auto message = add_mail("a1", inbox_, 9, 2000);
  ASSERT_EQ(configure("a1", true).kind, ipc::Reply::Kind::Value);
  // A snapshot of the state in which work was taken: the account, its provider, the message
  // identity, generation 1 and the message date 2000. It matches the store until one of these
  // changes.
  const TriageCandidate taken{"a1", "chatgpt", identity_of(message), 1, 2000};
  auto valid = [&](const TriageCandidate& candidate) {
    return w([&](store::Connection& c) { return triage_consent_still_valid(c, candidate); });
  };
  EXPECT_TRUE(valid(taken));

  // Each variant starts from a fresh copy of the valid candidate and differs in one field, so a
  // refusal can be traced to that field.
  auto other = taken;
  other.provider = "claude";
  EXPECT_FALSE(valid(other));
  other = taken;
  other.message.folder_id = add_folder("a1", "Archive", "archive");
  EXPECT_FALSE(valid(other));
  other = taken;
  other.message.uidvalidity = 7;
  EXPECT_FALSE(valid(other));
  other = taken;
  other.date = 2001;
  EXPECT_FALSE(valid(other));

  // Nothing but the generation moves here. The old candidate fails, and the same candidate with
  // generation 2 passes, which shows that the number alone decided it.
  ASSERT_EQ(configure("a1", true).kind, ipc::Reply::Kind::Value);  // generation 2
  EXPECT_FALSE(valid(taken));
  other = taken;
  other.generation = 2;
  EXPECT_TRUE(valid(other));
  // Stored details mark the message as analysed, so even a candidate of the current generation is
  // refused.
  sql("INSERT INTO tavrin_insights (message_id, category, details) VALUES (" +
      std::to_string(message) + ", 'reply', '{}')");
  EXPECT_FALSE(valid(other));
}

}  // namespace
}  // namespace tavrin::triage
