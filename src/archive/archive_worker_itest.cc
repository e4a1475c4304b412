// The archive pass and worker against a private Dovecot (the archive mailbox) and a loopback
// archive service: what gets uploaded and in which order, the spool, how each kind of failure is
// booked on its job and whether it stops the pass, and when a pass does nothing at all.
#include "archive/archive_worker.h"

#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "archive/archive_service.h"
#include "archive/archive_test_env.h"
#include "archive/record.h"
#include "net/imap/connect.h"
#include "support/answer_limits.h"
#include "support/dovecot.h"
#include "support/imap_options.h"

namespace tavrin::archive {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavrin::testing::Dovecot;
using tavrin::testing::FakeReply;
using tavrin::testing::FakeRequest;

using archive::testing::kMailbox;

// The fixture saves these bytes on the server and upload_path() hashes the same bytes again, so
// the text may change freely but both sides must go on calling this function.
std::string message(int n) {
  return "From: Bob <bob@example.org>\r\nTo: archive@example.org\r\nSubject: message " + std::to_string(n) +
         "\r\n\r\nBody " + std::to_string(n) + "\r\n";
}

// Public: the case tables arrange their failures through the fixture.
class ArchivePass : public ::testing::Test {
 public:
  // The five saves go into a fresh INBOX in order, which is what gives message n the UID n that
  // store_message() and upload_path() count on. Only the server holds mail after this; a message
  // is a candidate for the pass once a test stores its row.
  void SetUp() override {
    server_ = Dovecot::start();
    ASSERT_NE(server_, nullptr);
    server_->add_user(kMailbox, "pw");
    for (int n = 1; n <= 5; ++n) ASSERT_TRUE(server_->save(kMailbox, "INBOX", message(n)));
    auto session = net::imap::imap_connect("localhost", server_->tls_port(), kMailbox,
                                           net::LoginCredential::password("pw"),
                                           tavrin::testing::imap_test_options(tavrin::testing::kAnsweredStep));
    ASSERT_TRUE(session.has_value()) << session.error().debug();
    // Taken from the server rather than made up: the value goes into the folder row, and from
    // there into the job, as well as into the digest of upload_path().
    uid_validity_ = static_cast<std::int64_t>(session->status("INBOX").value().item("UIDVALIDITY").value());
    env_.add_account("a1", std::string(kMailbox), "password", "localhost", server_->tls_port());
    env_.vault().put_raw("mail:a1", "pw");
    env_.services().connect = tavrin::testing::imap_test_options(tavrin::testing::kAnsweredStep);
    env_.install_policy();
    env_.accept_enrolment();
    policy_ = env_.policy();
    inbox_ = env_.add_folder("a1", "INBOX", uid_validity_);
  }

  // Stores message n (UID n) of the server's INBOX with date n.
  std::int64_t store_message(int n) { return env_.add_message("a1", inbox_, n, n); }

  // The upload address of message n of INBOX.
  std::string upload_path(int n) const {
    // The address is computed here from the expected metadata instead of being read from the pass.
    // A request that matches it therefore also shows that the pass used the right folder,
    // UIDVALIDITY, UID and message bytes; for n = 5 that is UID 5 and the hash of message(5).
    ArchiveMetadata metadata;
    metadata.mailbox = std::string(kMailbox);
    metadata.folder = "INBOX";
    metadata.uid_validity = static_cast<std::uint32_t>(uid_validity_);
    metadata.uid = static_cast<std::uint32_t>(n);
    metadata.source_sha256 = hex_lower(sha256_of(message(n)));
    return "/archive/v1/mailboxes/" + hex_lower(sha256_of(kMailbox)) + "/messages/" +
           hex_lower(archive_source_digest(metadata, policy_.recovery_key));
  }
  // A later call for the same message takes over from an earlier one. Tests use this to refuse an
  // upload first and accept its retry afterwards.
  void answer_upload(int n, FakeReply reply) { env_.service().route("PUT", upload_path(n), std::move(reply)); }
  void accept_upload(int n) { answer_upload(n, FakeReply::http(200, R"({"status":"staged"})")); }

  // The paths of the uploads received so far, in order.
  std::vector<std::string> uploads() const {
    // Refused uploads are listed too, and nothing resets the list between passes, so tests with
    // several passes compare sizes or remember where the earlier part ended.
    std::vector<std::string> out;
    for (const auto& r : env_.service().requests())
      if (r.method == "PUT") out.push_back(r.target);
    return out;
  }
  std::size_t enrolments() const {
    std::size_t n = 0;
    for (const auto& r : env_.service().requests()) n += r.method == "GET";
    return n;
  }

  // Success here only means that the pass itself did not fail; a job it handled may still have a
  // failure booked. The assertion leaves just this helper, so the calling test runs on after it
  // has failed.
  void pass_ok() {
    auto passed = run_archive_pass(env_.state(), env_.services());
    ASSERT_TRUE(passed.has_value()) << passed.error().debug();
  }
  // The wall clock the pass books its times by (SQLite's unixepoch() for a job's retry time, the
  // services' clock for the pass's back-off): both read the precise clock. std::time reads the
  // kernel's coarse clock instead, which lags it by up to a tick and so can name the second before.
  std::int64_t now() const { return env_.services().clock->unix_now(); }
  fs::path spool(std::int64_t job) { return archive_spool_path(env_.state().data_dir, job); }
  // Reads as 0 when the message has no job, which the failure table uses to see whether a message
  // was queued. A message that changed its place can have several jobs, so such a test keeps the
  // job's own id instead.
  std::int64_t job_of(std::int64_t message_id) {
    return env_.scalar("SELECT id FROM tavrin_archive_jobs WHERE message_id = " + std::to_string(message_id));
  }
  // A NULL reads as 0, so 0 for `staged_at` means that the job is not staged.
  std::int64_t column(std::string_view name, std::int64_t job) {
    return env_.scalar(fmt::format("SELECT {} FROM tavrin_archive_jobs WHERE id = {}", name, job));
  }

  // Mutable because const helpers such as uploads() and now() reach the service and the clock
  // through it.
  mutable testing::ArchiveEnv env_;
  std::unique_ptr<Dovecot> server_;
  std::int64_t uid_validity_ = 0;
  std::int64_t inbox_ = 0;
  ArchivePolicy policy_;
};

TEST_F(ArchivePass, UploadsFourMessagesNewestFirstThenTheRest) {
  for (int n = 1; n <= 5; ++n) {
    store_message(n);
    accept_upload(n);
  }
  // An error left by an earlier pass, so that the empty text expected below shows that a good pass
  // clears it.
  env_.exec("INSERT INTO settings (key, value) VALUES ('tavrin_archive_transport_error', 'old failure')");
  pass_ok();
  // The dates are 1 to 5 and one pass takes four jobs, so 5, 4, 3 and 2 go out now and message 1
  // is left for the second pass.
  EXPECT_EQ(uploads(), (std::vector<std::string>{upload_path(5), upload_path(4), upload_path(3), upload_path(2)}));
  EXPECT_EQ(env_.text("SELECT value FROM settings WHERE key = 'tavrin_archive_transport_error'"), "");
  EXPECT_EQ(env_.scalar("SELECT COUNT(*) FROM tavrin_archive_jobs WHERE staged_at IS NOT NULL"), 4);

  pass_ok();
  EXPECT_EQ(uploads().size(), 5u);
  EXPECT_EQ(uploads().back(), upload_path(1));
  // Each record is removed once its upload is accepted. The folder itself stays, otherwise
  // is_empty would throw.
  EXPECT_TRUE(fs::is_empty(env_.state().data_dir / "managed-archive-outbound"));
  // Nothing left: the next pass only checks the enrolment.
  pass_ok();
  EXPECT_EQ(uploads().size(), 5u);
  EXPECT_EQ(enrolments(), 3u);
  // Reading for the archive never marks mail read on the server.
  EXPECT_EQ(server_->flags(kMailbox, "INBOX", 1).find("\\Seen"), std::string::npos);
}

TEST_F(ArchivePass, SpooledRecordIsResentUnchangedWithoutImap) {
  const auto id = store_message(3);
  accept_upload(3);
  answer_upload(3, FakeReply::http(503, ""));
  pass_ok();
  const auto job = job_of(id);
  ASSERT_TRUE(fs::is_regular_file(spool(job)));
  const std::string first = env_.service().requests().back().body;

  // The mailbox is now unreachable over IMAP; the retry still goes out from the spool.
  server_.reset();
  // The 503 set two separate waits, one on the job and one on the whole pass. Both have to be
  // lifted, since either alone would keep the second pass from sending anything.
  env_.exec("UPDATE tavrin_archive_jobs SET retry_at = 0");
  env_.state().archive_not_before = 0;
  // This status means the service has the record from before; the job has to end as staged just as
  // with a fresh upload.
  answer_upload(3, FakeReply::http(200, R"({"status":"already_staged"})"));
  pass_ok();
  EXPECT_EQ(env_.service().requests().back().body, first);
  EXPECT_NE(column("staged_at", job), 0);
  EXPECT_FALSE(fs::exists(spool(job)));
}

// After a restore the job ids start again from the backup's: a spool file left under an id holds
// another message's record. The job uploads its own message, read over IMAP, never that record.
TEST_F(ArchivePass, SpoolFileOfAnotherMessageIsNeverUsedForAJob) {
  const auto earlier = store_message(3);
  answer_upload(3, FakeReply::http(503, ""));
  pass_ok();
  const auto job = job_of(earlier);
  ASSERT_TRUE(fs::is_regular_file(spool(job)));

  // The jobs go back to before that one, and a newer message takes its id.
  env_.exec("DELETE FROM tavrin_archive_jobs");
  // SQLite gives the next row the larger of this value and the highest id in the table, plus one.
  // With the rows deleted first and the value at job - 1, the next job gets exactly the old id:
  // for job 1 the value is 0.
  env_.exec("UPDATE sqlite_sequence SET seq = " + std::to_string(job - 1) + " WHERE name = 'tavrin_archive_jobs'");
  env_.state().archive_not_before = 0;
  // Message 5 is newer than message 3, so it is queued first and is the one that gets the reused
  // id.
  const auto newer = store_message(5);
  accept_upload(5);
  // Marks where the second pass begins in the running list. Message 3 is queued again in that pass
  // too, so only the first new upload is compared.
  const auto before = uploads().size();
  pass_ok();
  ASSERT_EQ(job_of(newer), job);
  ASSERT_GT(uploads().size(), before);
  EXPECT_EQ(uploads()[before], upload_path(5));
  EXPECT_NE(column("staged_at", job), 0);
}

TEST_F(ArchivePass, BooksEachFailureByItsKind) {
  // An empty `last_error` leaves the text unchecked. `failures` 6 is a job given up at once, 1 a
  // job that will be retried. The delays fit a doubling from 60 s: 60 after the first failure, 60
  // * 32 = 1920 at the sixth.
  struct Case {
    const char* name;
    std::function<void(ArchivePass&)> arrange;  // message 5 is stored; arrange its failure
    std::string last_error;
    std::int64_t failures;
    std::int64_t delay;
    bool stops;
  };
  const Case kCases[] = {
      {"service conflict fails the job for good",
       [](ArchivePass& t) { t.answer_upload(5, FakeReply::http(409, "")); },
       "The archive service could not verify this record", 6, 1920, false},
      {"transport failure stops the pass",
       [](ArchivePass& t) { t.answer_upload(5, FakeReply::http(500, "")); },
       "The managed archive service is unreachable", 1, 60, true},
      {"refused device stops the pass",
       [](ArchivePass& t) { t.answer_upload(5, FakeReply::http(401, "")); },
       "The archive service rejected this device", 1, 60, true},
      {"a directory in the spool is over the size limit",
       [](ArchivePass& t) {
         // Puts a directory where the spool file of the coming job belongs. Its id is the last one
         // given out plus one, or 1 while the sequence has no row; deleting jobs between cases
         // does not set the sequence back, so the id has to be looked up.
         fs::create_directories(t.spool(t.env_.scalar(
             "SELECT COALESCE((SELECT seq FROM sqlite_sequence WHERE name = 'tavrin_archive_jobs'), 0) + 1")));
       },
       "The local archive record exceeds its size limit", 6, 1920, false},
      {"an IMAP refusal is retried",
       [](ArchivePass& t) { t.env_.exec("UPDATE folders SET imap_name = 'Gone' WHERE imap_name = 'INBOX'"); },
       "The IMAP server could not provide this archive message", 1, 60, false},
      {"an unreachable mailbox stops the pass",
       [](ArchivePass& t) { t.env_.exec("UPDATE accounts SET imap_port = 1"); }, "", 1, 60, true},
      {"a wrong password stops the pass", [](ArchivePass& t) { t.env_.vault().put_raw("mail:a1", "wrong"); }, "", 1,
       60, true},
  };
  const auto other = env_.add_folder("a1", "Other", 1);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Undoes what earlier cases changed, so that the order of the table does not matter. The
    // folder is found by id because its name may be 'Gone' by now.
    env_.exec("DELETE FROM messages; DELETE FROM tavrin_archive_jobs; UPDATE accounts SET imap_port = " +
              std::to_string(server_->tls_port()) + "; UPDATE folders SET imap_name = 'INBOX' WHERE id = " +
              std::to_string(inbox_));
    env_.vault().put_raw("mail:a1", "pw");
    // Failed cases leave their record, or the directory, behind, and a restored
    // `archive_not_before` alone would not remove them.
    fs::remove_all(env_.state().data_dir / "managed-archive-outbound");
    env_.state().archive_not_before = 0;
    const auto failing = store_message(5);
    // Older than the failing message, so it is queued only if the pass goes on. It sits in another
    // folder so that renaming INBOX does not touch it; how its own read ends is not checked.
    const auto next = env_.add_message("a1", other, 1, 4);
    c.arrange(*this);
    // The retry time is set somewhere between this moment and the check, so it must lie between
    // both times plus the delay.
    const auto before = now();
    pass_ok();
    const auto job = job_of(failing);
    EXPECT_EQ(column("failures", job), c.failures);
    EXPECT_EQ(column("staged_at", job), 0);
    const auto retry_at = column("retry_at", job);
    EXPECT_GE(retry_at, before + c.delay);
    EXPECT_LE(retry_at, now() + c.delay);
    if (!c.last_error.empty()) {
      EXPECT_EQ(env_.text(fmt::format("SELECT last_error FROM tavrin_archive_jobs WHERE id = {}", job)), c.last_error);
    }
    // A stopping failure leaves the next message unqueued and holds later passes back.
    EXPECT_EQ(job_of(next) == 0, c.stops);
    if (c.stops) {
      EXPECT_GE(env_.state().archive_not_before.load(), before + c.delay);
    } else {
      EXPECT_EQ(env_.state().archive_not_before.load(), 0);
    }
  }
}

TEST_F(ArchivePass, SixthFailureEndsTheJobAndTheQueueMovesOn) {
  const auto first = store_message(5);
  const auto second = store_message(4);
  const auto job = next_archive_job(env_.db(), "a1", policy_.policy_key).value().value();
  ASSERT_EQ(job.message_id, first);
  // With a delay of 0 the job is due again at once, so only its failure count decides: at 5 it is
  // handed out once more, at 6 it is passed over.
  ASSERT_TRUE(record_archive_failure(env_.db(), job.id, 5, 0, "fifth").has_value());
  EXPECT_EQ(next_archive_job(env_.db(), "a1", policy_.policy_key).value()->id, job.id);
  ASSERT_TRUE(record_archive_failure(env_.db(), job.id, 6, 0, "sixth").has_value());
  auto queued = next_archive_job(env_.db(), "a1", policy_.policy_key).value();
  ASSERT_TRUE(queued.has_value());
  EXPECT_EQ(queued->message_id, second);
  EXPECT_NE(queued->id, job.id);
}

TEST_F(ArchivePass, JobWaitingForItsRetryDoesNotBlockTheQueue) {
  const auto newest = store_message(5);
  const auto older = store_message(4);
  auto first = next_archive_job(env_.db(), "a1", policy_.policy_key).value();
  ASSERT_TRUE(first && first->message_id == newest);
  EXPECT_EQ(*first, (ArchiveJob{first->id, newest, "INBOX", uid_validity_, 5, 0}));
  // Still due: the same job again.
  EXPECT_EQ(next_archive_job(env_.db(), "a1", policy_.policy_key).value()->id, first->id);
  // The job stays pending but is not due for 60 s, so the queue has to move on to the older
  // message.
  ASSERT_TRUE(record_archive_failure(env_.db(), first->id, 1, 60, "later").has_value());
  EXPECT_EQ(next_archive_job(env_.db(), "a1", policy_.policy_key).value()->message_id, older);
  // Another policy key starts its own jobs.
  EXPECT_EQ(next_archive_job(env_.db(), "a1", std::string(64, '0')).value()->message_id, newest);
}

TEST_F(ArchivePass, MessageThatLeftItsPlace) {
  const auto id = store_message(5);
  // Queued before the row changes, so that the job holds UID 5 while the message has moved to UID
  // 4.
  auto job = next_archive_job(env_.db(), "a1", policy_.policy_key).value().value();
  // The stored row now names another UID: retried, and the new place is queued as a new job.
  env_.exec(fmt::format("UPDATE messages SET uid = 4 WHERE id = {}", id));
  accept_upload(4);
  pass_ok();
  EXPECT_EQ(column("failures", job.id), 1);
  EXPECT_EQ(env_.text(fmt::format("SELECT last_error FROM tavrin_archive_jobs WHERE id = {}", job.id)),
            "The message changed before it could be archived");
  EXPECT_EQ(uploads(), std::vector<std::string>{upload_path(4)});

  // The row is gone: failed for good.
  env_.exec(fmt::format("UPDATE tavrin_archive_jobs SET retry_at = 0 WHERE id = {}", job.id));
  env_.exec(fmt::format("DELETE FROM messages WHERE id = {}", id));
  pass_ok();
  EXPECT_EQ(column("failures", job.id), 6);
  EXPECT_EQ(env_.text(fmt::format("SELECT last_error FROM tavrin_archive_jobs WHERE id = {}", job.id)),
            "Message not found in this mailbox");
}

TEST_F(ArchivePass, DoesNothingWhenItHasNothingToDo) {
  store_message(5);
  accept_upload(5);
  struct Case {
    const char* name;
    std::function<void(ArchivePass&)> arrange;
    std::function<void(ArchivePass&)> undo;
  };
  // Each case is undone before the next, and the upload at the end shows that nothing but these
  // conditions had held the message back.
  const Case kCases[] = {
      {"no policy", [](ArchivePass& t) { fs::remove_all(t.env_.services().policy_root); },
       [](ArchivePass& t) { t.env_.install_policy(); }},
      {"only an OAuth account has the mailbox",
       [](ArchivePass& t) { t.env_.exec("UPDATE accounts SET auth_kind = 'oauth'"); },
       [](ArchivePass& t) { t.env_.exec("UPDATE accounts SET auth_kind = 'password'"); }},
      {"a back-off in force", [](ArchivePass& t) { t.env_.state().archive_not_before = t.now() + 100; },
       [](ArchivePass& t) { t.env_.state().archive_not_before = 0; }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    c.arrange(*this);
    pass_ok();
    // Not even the enrolment may be asked for: these conditions are checked before the first
    // request.
    EXPECT_TRUE(env_.service().requests().empty());
    EXPECT_EQ(env_.scalar("SELECT COUNT(*) FROM settings WHERE key = 'tavrin_archive_transport_error'"), 0);
    c.undo(*this);
  }
  {
    std::lock_guard running(env_.state().archive_lock);
    pass_ok();
    EXPECT_TRUE(env_.service().requests().empty());
  }
  pass_ok();
  EXPECT_EQ(uploads().size(), 1u);
}

TEST_F(ArchivePass, FailedEnrolmentBacksOffForTwoMinutes) {
  store_message(5);
  env_.service().route("GET", "/archive/v1/device", FakeReply::http(403, ""));
  const auto before = now();
  auto passed = run_archive_pass(env_.state(), env_.services());
  ASSERT_FALSE(passed.has_value());
  EXPECT_EQ(passed.error().code(), "archive_unauthorized");
  EXPECT_GE(env_.state().archive_not_before.load(), before + 120);
  EXPECT_LE(env_.state().archive_not_before.load(), now() + 120);
  EXPECT_EQ(env_.text("SELECT value FROM settings WHERE key = 'tavrin_archive_transport_error'"),
            "The archive service rejected this device");
  // The enrolment is checked before the queue is touched, so a refused device leaves no job
  // behind.
  EXPECT_EQ(env_.scalar("SELECT COUNT(*) FROM tavrin_archive_jobs"), 0);
  // Falls within the two minutes, so it succeeds without a request and the count stays at one.
  pass_ok();
  EXPECT_EQ(enrolments(), 1u);
}

TEST_F(ArchivePass, InvalidPolicyFailsThePass) {
  // Unlike a missing policy, which makes the pass succeed with nothing done, a policy that is
  // there but unusable is an error.
  env_.install_policy_text("{}");
  auto passed = run_archive_pass(env_.state(), env_.services());
  ASSERT_FALSE(passed.has_value());
  EXPECT_EQ(passed.error().code(), "archive_policy");
}

TEST_F(ArchivePass, WorkerRunsAtOnceAndWhenWokenAndStoresFailures) {
  store_message(5);
  store_message(4);
  accept_upload(5);
  accept_upload(4);
  // Far longer than the test, so a pass can come only from the start of the worker or from the
  // wake-up.
  env_.services().tick = std::chrono::hours(1);
  auto wait_for = [&](auto done) {
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  std::jthread worker = start_archive_worker(env_.state(), env_.shared_services());
  // Both uploads must be finished before the route changes below, or the first pass could meet the
  // failing answer.
  ASSERT_TRUE(wait_for([&] { return env_.scalar("SELECT COUNT(*) FROM tavrin_archive_jobs WHERE staged_at IS NOT NULL") == 2; }));

  env_.service().route("GET", "/archive/v1/device", FakeReply::http(500, ""));
  env_.state().archive_wake.notify();
  ASSERT_TRUE(wait_for([&] {
    return env_.text("SELECT value FROM settings WHERE key = 'tavrin_archive_transport_error'") ==
           std::optional<std::string>("The managed archive service is unreachable");
  }));
  // Assigning an empty thread asks the worker to stop and joins it, so it is gone before the
  // fixture's state is.
  worker = std::jthread();
}

TEST_F(ArchivePass, StoppingTheWorkerCutsAnUploadShortAndBooksNothing) {
  const auto id = store_message(5);
  FakeReply silent;
  // The service takes the request and never answers, which keeps the upload waiting until the
  // worker is stopped.
  silent.hold_open = true;
  answer_upload(5, silent);
  std::jthread worker = start_archive_worker(env_.state(), env_.shared_services());
  for (auto until = std::chrono::steady_clock::now() + 30s; uploads().empty() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(uploads().size(), 1u);
  const auto stopping = std::chrono::steady_clock::now();
  worker = std::jthread();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 5s);
  const auto job = job_of(id);
  // Being stopped is not a failure of the job: no attempt is counted and no back-off set, and the
  // spooled record stays for a later pass to send.
  EXPECT_EQ(column("failures", job), 0);
  EXPECT_EQ(column("staged_at", job), 0);
  EXPECT_TRUE(fs::is_regular_file(spool(job)));
  EXPECT_EQ(env_.state().archive_not_before.load(), 0);
}

}  // namespace
}  // namespace tavrin::archive
