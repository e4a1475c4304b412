// tavrin_archive_status, tavrin_archive_run and tavrin_archive_enroll through the dispatcher, on a
// migrated store, with the device policy in a private policy folder and a loopback archive service.
#include "archive/archive_commands.h"

#include <gtest/gtest.h>

#include "archive/archive_test_env.h"
#include "ipc/test_harness.h"

namespace tavrin::archive {
namespace {

using nlohmann::ordered_json;
using tavrin::testing::FakeReply;

// Runs the three commands through a dispatch harness whose AppState env_ also prepares and
// inspects. Members are built in declaration order: table() needs services_, and env_ needs the
// harness's state, so reordering them breaks the constructor. Destruction goes the other way, so
// env_ is gone before the state it points to.
class ArchiveCommands : public ::testing::Test {
 protected:
  ArchiveCommands() : harness_(table()), env_(harness_.shell().state.get()) {
    // The commands were registered before env_ existed, but they share this ArchiveServices
    // object, so the private policy folder set here still reaches them.
    services_->policy_root = env_.services().policy_root;
  }

  // Called from the constructor's initialiser list, when only services_ exists; harness_ and env_
  // must not be touched here.
  ipc::CommandTable table() {
    ipc::CommandTable t;
    add_archive_commands(t, services_);
    return t;
  }

  // A wrong reply kind is a non-fatal failure that prints the reply; the helper still returns, so
  // the test's own comparison runs as well.
  ordered_json answer(const std::string& name) {
    auto reply = harness_.answer(name, nlohmann::json::object());
    EXPECT_EQ(reply.kind, ipc::Reply::Kind::Value) << reply.json_text();
    return reply.value;
  }
  core::ErrorPayload error(const std::string& name) {
    auto reply = harness_.answer(name, nlohmann::json::object());
    EXPECT_EQ(reply.kind, ipc::Reply::Kind::Error) << reply.json_text();
    return reply.error;
  }

  static ordered_json status(bool provisioned, ordered_json mailbox, std::int64_t queued, std::int64_t staged,
                             std::int64_t failed, ordered_json last_staged, ordered_json last_error,
                             bool running = false) {
    // Every element is a pair that starts with a string, so the list becomes an object.
    // ordered_json compares keys in order, so the answer must have this key order too. A nullptr
    // argument becomes JSON null, not a missing key.
    return {{"folderUrl", std::string(archive_folder_url())},
            {"provisioned", provisioned},
            {"mailbox", std::move(mailbox)},
            {"queued", queued},
            {"staged", staged},
            {"failed", failed},
            {"running", running},
            {"lastStaged", std::move(last_staged)},
            {"lastError", std::move(last_error)}};
  }

  // Whether the worker's wake-up is set (consumes it).
  bool woken() { return env_.state().archive_wake.wait_for(std::stop_token(), std::chrono::milliseconds(0)); }

  // A job of the current policy (or `policy_key`) for message `message_id` of folder `folder`.
  void add_job(std::int64_t message_id, std::int64_t folder, std::int64_t uid_validity, std::int64_t uid,
               std::int64_t failures, std::optional<std::int64_t> staged_at, std::optional<std::string> last_error,
               std::string policy_key = {}) {
    // An empty key stands for the installed policy's key, so a test installs the policy before it
    // adds such a job.
    if (policy_key.empty()) policy_key = env_.policy().policy_key;
    env_.write([&](store::Connection& c) -> core::Result<void> {
      TV_TRY(c.execute("INSERT INTO tavrin_archive_jobs (account_id, policy_key, message_id, folder_id, folder_name, "
                       "uid_validity, uid, failures, staged_at, last_error) VALUES ('a1', ?1, ?2, ?3, 'INBOX', ?4, ?5, "
                       "?6, ?7, ?8)",
                       policy_key, message_id, folder, uid_validity, uid, failures, staged_at, last_error));
      return core::ok();
    });
  }
  // ASSERT returns only from this helper: after a failed write the test goes on, marked as failed.
  void set_transport_error(std::string_view text) {
    ASSERT_TRUE(write_archive_transport_error(env_.db(), text).has_value());
  }

  std::shared_ptr<ArchiveServices> services_ = std::make_shared<ArchiveServices>();
  ipc::testing::DispatchHarness harness_;
  testing::ArchiveEnv env_;
};

TEST_F(ArchiveCommands, WithoutPolicyReportsNothingAndWakesNothing) {
  // A cleared back-off reads 0, so finding 500 at the end shows that neither run nor enroll
  // touched it.
  env_.state().archive_not_before = 500;
  const auto unprovisioned = status(false, nullptr, 0, 0, 0, nullptr, nullptr);
  EXPECT_EQ(answer("tavrin_archive_status"), unprovisioned);
  EXPECT_EQ(answer("tavrin_archive_run"), unprovisioned);
  EXPECT_EQ(answer("tavrin_archive_enroll"), unprovisioned);
  EXPECT_FALSE(woken());
  EXPECT_EQ(env_.state().archive_not_before.load(), 500);
  EXPECT_TRUE(env_.service().requests().empty());
}

TEST_F(ArchiveCommands, MailboxWithoutPasswordAccount) {
  env_.install_policy();
  // The address matches apart from letter case, which the next test shows is ignored; the account
  // is passed over because it signs in with OAuth, not a password.
  env_.add_account("a1", "Archive@Example.org", "oauth");
  EXPECT_EQ(answer("tavrin_archive_status"),
            status(true, "archive@example.org", 0, 0, 0, nullptr, "Connect the cPanel mailbox authorized for this device"));
}

// Of the ten inbox messages, three have a job under the current key: one staged, one failed, one
// pending. The other seven have none, so queued is 7 + 1 = 8. The failed job, with six failures,
// counts only in failed.
TEST_F(ArchiveCommands, CountsTheCurrentPolicysJobsAndBacklog) {
  env_.install_policy();
  env_.add_account("a1", "ARCHIVE@example.org");
  const auto inbox = env_.add_folder("a1", "INBOX", 7);
  const auto unsynced = env_.add_folder("a1", "Unsynced", std::nullopt);
  std::vector<std::int64_t> ids;
  for (int uid = 1; uid <= 10; ++uid) ids.push_back(env_.add_message("a1", inbox, uid, uid));
  env_.add_message("a1", unsynced, 1, 1);  // never counted: no UIDVALIDITY
  add_job(ids[0], inbox, 7, 1, 0, 1'740'821'400, std::nullopt);
  add_job(ids[1], inbox, 7, 2, 6, std::nullopt, "The archive service could not verify this record");
  add_job(ids[2], inbox, 7, 3, 2, std::nullopt, "The IMAP server could not provide this archive message");
  // Staged later than ids[0] but under another key, so it must change neither staged nor
  // lastStaged, and its message counts as not yet queued.
  add_job(ids[3], inbox, 7, 4, 0, 1'900'000'000, std::nullopt, std::string(64, 'e'));  // an earlier policy key
  EXPECT_EQ(answer("tavrin_archive_status"),
            status(true, "archive@example.org", 8, 1, 1, "2025-03-01T09:30:00+00:00",
                   "The IMAP server could not provide this archive message"));

  // The transport error wins over the job error; a job staged at 0 is the epoch.
  set_transport_error("The managed archive service is unreachable");
  // Matches only the job of ids[0], by its old time. Zero is a real time here, so lastStaged must
  // not turn null.
  env_.exec("UPDATE tavrin_archive_jobs SET staged_at = 0 WHERE staged_at = 1740821400");
  EXPECT_EQ(answer("tavrin_archive_status"),
            status(true, "archive@example.org", 8, 1, 1, "1970-01-01T00:00:00+00:00",
                   "The managed archive service is unreachable"));

  // Held to the end of the test, in place of a running pass; the status fails to get it and
  // reports that instead of waiting.
  std::lock_guard running(env_.state().archive_lock);
  EXPECT_EQ(answer("tavrin_archive_status")["running"], true);
}

TEST_F(ArchiveCommands, RunClearsTheBackOffAndWakesTheWorker) {
  env_.install_policy();
  // A back-off far in the future. No account is added, so the test also shows that run wakes the
  // worker even when its answer carries an error.
  env_.state().archive_not_before = 4'000'000'000;
  EXPECT_EQ(answer("tavrin_archive_run"), status(true, "archive@example.org", 0, 0, 0, nullptr,
                                                 "Connect the cPanel mailbox authorized for this device"));
  EXPECT_EQ(env_.state().archive_not_before.load(), 0);
  EXPECT_TRUE(woken());
}

TEST_F(ArchiveCommands, EnrolClearsTheTransportErrorOnlyWhenConfirmed) {
  env_.install_policy();
  env_.add_account("a1", "archive@example.org");
  const auto inbox = env_.add_folder("a1", "INBOX", 7);
  // This job error stays hidden behind the transport error and surfaces once enrolment clears
  // that.
  add_job(env_.add_message("a1", inbox, 1, 1), inbox, 7, 1, 1, std::nullopt, "Message not found in this mailbox");
  set_transport_error("The managed archive service is unreachable");
  env_.state().archive_not_before = 4'000'000'000;

  env_.service().route("GET", "/archive/v1/device", FakeReply::http(403, ""));
  EXPECT_EQ(error("tavrin_archive_enroll"),
            (core::ErrorPayload{"archive_unauthorized", "The archive service rejected this device"}));
  EXPECT_EQ(env_.state().archive_not_before.load(), 4'000'000'000);
  EXPECT_FALSE(woken());
  EXPECT_EQ(answer("tavrin_archive_status")["lastError"], "The managed archive service is unreachable");

  env_.accept_enrolment();
  EXPECT_EQ(answer("tavrin_archive_enroll"),
            status(true, "archive@example.org", 1, 0, 0, nullptr, "Message not found in this mailbox"));
  EXPECT_EQ(env_.text("SELECT value FROM settings WHERE key = 'tavrin_archive_transport_error'"), "");
  EXPECT_EQ(env_.state().archive_not_before.load(), 0);
  EXPECT_TRUE(woken());
  auto requests = env_.service().requests();
  // The refused and the accepted enrolment; the status call between them sends nothing, so index 1
  // is the accepted one.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer " + std::string(testing::kToken));
}

TEST_F(ArchiveCommands, InvalidPolicyFailsEveryCommand) {
  env_.install_policy_text(R"({"version":2})");
  for (const char* name : {"tavrin_archive_status", "tavrin_archive_run", "tavrin_archive_enroll"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(error(name), (core::ErrorPayload{"archive_policy", "The administrator's archive policy is invalid"}));
  }
  EXPECT_FALSE(woken());
}

// The last two cases lie one second outside the range: after the end of 9999 and before the start
// of year 0. The -1 case fails if the split into days rounds toward zero.
TEST(ArchiveRfc3339, FormatsUtcSecondsWithAnExplicitOffset) {
  struct Case {
    std::int64_t seconds;
    std::optional<std::string> text;
  } const kCases[] = {
      {0, "1970-01-01T00:00:00+00:00"},
      {1'740'821'400, "2025-03-01T09:30:00+00:00"},
      {-1, "1969-12-31T23:59:59+00:00"},
      {253'402'300'799, "9999-12-31T23:59:59+00:00"},
      {253'402'300'800, std::nullopt},
      {-62'167'219'201, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(archive_rfc3339(c.seconds), c.text);
  }
}

}  // namespace
}  // namespace tavrin::archive
