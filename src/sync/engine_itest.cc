// A whole engine against a private Dovecot: the first round on start, new mail arriving through
// IDLE without waiting for the periodic tick, the request answers of an engine that stopped, and
// the end of all three workers on stop and on dropping the handle.
#include "sync/engine.h"

#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "store/messages.h"
#include "support/imap_options.h"
#include "support/imap_peer.h"
#include "support/small_disk.h"
#include "sync/sync_test_support.h"

namespace tavrin::sync {
namespace {

using testing::MailFixture;
using testing::WaitingEventSink;

constexpr auto kGenerous = std::chrono::seconds(60);

bool has_status(const std::vector<WaitingEventSink::Event>& events, std::string_view state) {
  for (const auto& e : events)
    if (e.name == "sync:status" && e.payload["state"] == state) return true;
  return false;
}

// An inbox synchronisation that stored new mail has ended: mail:new, then mail:updated.
bool new_mail_synced(const std::vector<WaitingEventSink::Event>& events) {
  bool announced = false;
  for (const auto& e : events) {
    if (e.name == "mail:new") announced = true;
    if (announced && e.name == "mail:updated") return true;
  }
  return false;
}

// An engine whose periodic round never comes during a test: only its first round, requests and
// IDLE make it work.
std::shared_ptr<EngineHandle> start_without_ticks(MailFixture& f) {
  auto services = f.services();
  services.timeouts.sync_tick = std::chrono::hours(1);
  return start_sync_engine(services, f.account);
}

bool wait_status(MailFixture& f, std::string_view state) {
  return f.events.wait_until([&](const auto& events) { return has_status(events, state); }, kGenerous);
}

// Waits until all three workers have returned.
bool wait_finished(EngineHandle& handle) {
  auto until = std::chrono::steady_clock::now() + kGenerous;
  while (!handle.finished()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST(Engine, FirstRoundThenIdleDeliversNewInboxMailWithoutWaitingForTheTick) {
  MailFixture f;
  ASSERT_TRUE(f.dovecot);
  ASSERT_TRUE(f.dovecot->save(testing::kUser, "INBOX", testing::raw_message(1)));
  auto services = f.services();
  services.timeouts.sync_tick = std::chrono::hours(1);  // nothing but IDLE can bring the new mail
  auto engine = start_sync_engine(services, f.account);

  ASSERT_TRUE(f.events.wait_until([](const auto& events) { return has_status(events, "idle"); }, kGenerous))
      << f.dovecot->log();
  EXPECT_EQ(f.events.payloads("sync:status").front(), R"({"accountId":"acct-1","state":"syncing","message":null})");
  EXPECT_EQ(f.scalar("SELECT count(*) FROM messages"), 1);
  // The badge is refreshed right after the round's status goes out, on the worker's thread.
  EXPECT_TRUE(testing::eventually([&] { return f.host.badge_refreshes() >= 1; }));

  // The IDLE watcher may still be connecting; new mail saved now is reported either by its first
  // SyncInbox or by IDLE itself.
  f.events.clear();
  ASSERT_TRUE(f.dovecot->save(testing::kUser, "INBOX", testing::raw_message(2, "Pushed")));
  ASSERT_TRUE(f.events.wait_until(new_mail_synced, kGenerous));
  EXPECT_EQ(f.events.payloads("mail:new"), std::vector<std::string>{R"({"count":1})"});
  EXPECT_EQ(f.texts("SELECT subject FROM messages ORDER BY uid"), (std::vector<std::string>{"Message 1", "Pushed 2"}));
  ASSERT_EQ(f.host.notified().size(), 1u);

  // A second message while the watcher sits in IDLE.
  f.events.clear();
  ASSERT_TRUE(f.dovecot->save(testing::kUser, "INBOX", testing::raw_message(3, "Pushed")));
  ASSERT_TRUE(f.events.wait_until(new_mail_synced, kGenerous));
  EXPECT_EQ(f.host.notified().size(), 2u);
  EXPECT_EQ(f.scalar("SELECT count(*) FROM messages"), 3);
  // Only the inbox was synchronised: no round status for it.
  EXPECT_TRUE(f.events.payloads("sync:status").empty());

  request_stop(*engine);
  EXPECT_TRUE(wait_finished(*engine));
}

TEST(Engine, SyncNowRunsAnotherRound) {
  MailFixture f;
  ASSERT_TRUE(f.dovecot);
  auto engine = start_without_ticks(f);
  ASSERT_TRUE(wait_status(f, "idle"));
  ASSERT_TRUE(f.dovecot->create_mailbox(testing::kUser, "Later"));
  f.events.clear();
  request_sync_now(*engine);
  ASSERT_TRUE(wait_status(f, "idle"));
  EXPECT_EQ(f.scalar("SELECT count(*) FROM folders WHERE imap_name = 'Later'"), 1);
}

TEST(Engine, FailedSignInReportsTheRoundAsError) {
  MailFixture f;
  ASSERT_TRUE(f.dovecot);
  auto services = f.services();
  services.timeouts.sync_tick = std::chrono::hours(1);
  services.credentials = [](const store::Account&, accounts::AccessTokenCache::Locked&) {
    return core::Result<net::LoginCredential>(net::LoginCredential::password("wrong"));
  };
  auto engine = start_sync_engine(services, f.account);
  ASSERT_TRUE(f.events.wait_until([](const auto& events) { return has_status(events, "error"); }, kGenerous));
  auto statuses = f.events.payloads("sync:status");
  ASSERT_EQ(statuses.size(), 2u);
  auto error = nlohmann::json::parse(statuses[1]);
  EXPECT_TRUE(error["message"].get<std::string>().starts_with("sign-in failed: no response: ")) << statuses[1];
}

TEST(Engine, StopEndsAllWorkersAndLaterRequestsSayTheEngineIsNotRunning) {
  MailFixture f;
  ASSERT_TRUE(f.dovecot);
  auto engine = start_without_ticks(f);
  ASSERT_TRUE(wait_status(f, "idle"));
  request_stop(*engine);
  ASSERT_TRUE(wait_finished(*engine));

  auto answer = request_message_body(*engine, 1);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), core::AppError::other("sync", "sync engine is not running"));
  // Fire-and-forget requests to an ended engine are dropped silently.
  request_sync_now(*engine);
  request_ops_replay(*engine);
  request_warm_up(*engine);
  request_stop(*engine);
  prefetch_bodies(*engine, {1, 2});
}

TEST(Engine, WaitForABodyEndsOnceTheRequestIsCancelled) {
  MailFixture f;
  ASSERT_TRUE(f.dovecot);
  auto inbox = f.add_folder("INBOX", "inbox");
  auto m = store::testing::make_message(f.account.id, inbox, 1, "waiting@example.org", "Waiting", 1700000000);
  auto id = store::testing::must(f.db->with_conn([&](store::Connection& c) { return store::store_message(c, m, false); }))
                ->message_id;
  // A server that accepts every connection and never says a word: the body worker's download
  // stalls for as long as the connection limits allow (a minute).
  tavrin::testing::ImapPeerOptions po;
  po.implicit_tls = true;
  po.read_limit = std::chrono::seconds(60);
  tavrin::testing::ImapPeer peer({"EOF", "EOF", "EOF", "EOF"}, po);
  auto services = f.services();
  services.timeouts.sync_tick = std::chrono::hours(1);
  services.connect = tavrin::testing::imap_test_options(std::chrono::seconds(60));
  auto account = f.account;
  account.imap_port = peer.port();
  auto engine = start_sync_engine(services, account);

  core::CancelToken cancel;
  cancel.cancel();
  core::Timeouts timeouts;
  timeouts.engine_request = std::chrono::seconds(60);
  const auto started = std::chrono::steady_clock::now();
  auto answer = request_message_body(*engine, id, timeouts, cancel);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), core::AppError::other("sync", "cancelled")) << answer.error().debug();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

// Waits until a full round has ended with `state`: its "syncing" and then `state` (an inbox
// synchronisation may report "idle" on its own, without a "syncing").
bool wait_round_end(MailFixture& f, std::string_view state) {
  return f.events.wait_until(
      [&](const auto& events) {
        bool started = false;
        for (const auto& e : events) {
          if (e.name != "sync:status") continue;
          if (e.payload["state"] == "syncing") started = true;
          else if (started && e.payload["state"] == state) return true;
        }
        return false;
      },
      kGenerous);
}

std::string status_lines(MailFixture& f) { return fmt::format("{}", fmt::join(f.events.payloads("sync:status"), "\n")); }

// What a failed round left of the inbox: the runs of stored UIDs and where the folder says its
// download got to.
std::string inbox_state(MailFixture& f) {
  return fmt::format(
      "stored UIDs {}; last_seen_uid {}, backfill floor {}, backfill done {}",
      fmt::join(f.texts("SELECT min(uid) || '-' || max(uid) FROM (SELECT uid, uid - row_number() OVER (ORDER BY uid) "
                        "AS run FROM messages) GROUP BY run ORDER BY min(uid)"),
                " "),
      f.scalar("SELECT last_seen_uid FROM folders WHERE imap_name = 'INBOX'"),
      f.scalar("SELECT backfill_seq_floor FROM folders WHERE imap_name = 'INBOX'"),
      f.scalar("SELECT backfill_done FROM folders WHERE imap_name = 'INBOX'"));
}

// The first round of an engine on `f` must fail with `message` as the round's error (which the
// sidebar shows), storing nothing twice and leaving the inbox's backfill unfinished; once `mend`
// has put the store right, the next round must succeed, hold each of the server's `count` messages
// exactly once and only then call the backfill done.
void expect_failed_round_then_recovery(MailFixture& f, std::string_view message, int count,
                                       const std::function<void()>& mend) {
  auto engine = start_without_ticks(f);
  ASSERT_TRUE(wait_round_end(f, "error")) << status_lines(f);
  EXPECT_EQ(f.events.payloads("sync:status").back(),
            nlohmann::ordered_json({{"accountId", "acct-1"}, {"state", "error"}, {"message", message}}).dump())
      << status_lines(f);
  const std::string left = inbox_state(f);
  EXPECT_LT(f.scalar("SELECT count(*) FROM messages"), count) << left;
  EXPECT_EQ(f.scalar("SELECT count(*) - count(DISTINCT uid) FROM messages"), 0) << left;
  EXPECT_EQ(f.scalar("SELECT count(*) FROM folders WHERE backfill_done != 0"), 0) << left;

  mend();
  f.events.clear();
  request_sync_now(*engine);
  ASSERT_TRUE(wait_round_end(f, "idle")) << status_lines(f);
  EXPECT_EQ(f.scalar("SELECT count(*) FROM messages"), count) << left;
  EXPECT_EQ(f.scalar("SELECT count(DISTINCT uid) FROM messages"), count) << left;
  EXPECT_EQ(f.scalar("SELECT min(uid) FROM messages"), 1);
  EXPECT_EQ(f.scalar("SELECT max(uid) FROM messages"), count);
  EXPECT_EQ(f.scalar("SELECT count(*) FROM messages_fts"), count);
  EXPECT_EQ(f.scalar("SELECT backfill_done FROM folders WHERE imap_name = 'INBOX'"), 1) << left;
  request_stop(*engine);
  EXPECT_TRUE(wait_finished(*engine));
}

// Messages whose headers and index rows take room: one round fetches all of them (the first
// window and the backfill's windows), and they need several times the size of a small disk that
// holds a new store and little more.
constexpr int kBulkyMessages = 1500;
void import_bulky_messages(MailFixture& f) {
  testing::import_messages(*f.dovecot, "INBOX", kBulkyMessages, 1, "", [](int n) {
    return testing::raw_message(n, fmt::format("A subject long enough to take room in the store and its index, {}",
                                               std::string(200, static_cast<char>('a' + n % 26))));
  });
}

// A full disk: the round ends with the reason, and once space is freed the next round stores what
// is missing.
TEST(Engine, FullDiskFailsTheRoundWithItsReasonAndTheNextRoundRecoversOnceThereIsSpace) {
  tavrin::testing::SmallDisk disk("2m");
  ASSERT_TRUE(disk.mounted()) << "cannot mount a small tmpfs for the data folder: " << disk.error();
  MailFixture f({}, disk.path());
  ASSERT_TRUE(f.dovecot);
  ASSERT_NO_FATAL_FAILURE(import_bulky_messages(f));
  expect_failed_round_then_recovery(f, "database error: database or disk is full", kBulkyMessages,
                                    [&] { ASSERT_EQ(disk.resize("256m"), ""); });
}

// The disk fills at a different point of the first round for each size: during the first
// download, or in the backfill, whose pipelined windows a server may answer interleaved, so that
// what is stored when the disk runs full has gaps. Whatever was stored, the round after space
// came back stores every message exactly once, and only then does the folder count as complete.
// One server and one disk serve every size; each size starts from an empty store.
TEST(Engine, NothingLostWhenTheDiskFillsAtAnyPointOfTheFirstRound) {
  tavrin::testing::SmallDisk disk("256m");
  ASSERT_TRUE(disk.mounted()) << "cannot mount a small tmpfs for the data folder: " << disk.error();
  MailFixture f({}, disk.path());
  ASSERT_TRUE(f.dovecot);
  ASSERT_NO_FATAL_FAILURE(import_bulky_messages(f));
  for (const char* size : {"3m", "3328k", "3584k", "4m", "4352k", "4544k", "4576k", "4608k", "4640k", "4672k"}) {
    SCOPED_TRACE(size);
    f.db.reset();
    for (const auto& entry : std::filesystem::directory_iterator(disk.path())) std::filesystem::remove_all(entry);
    ASSERT_EQ(disk.resize(size), "");
    f.open_store("tavrin.db");
    f.events.clear();
    expect_failed_round_then_recovery(f, "database error: database or disk is full", kBulkyMessages,
                                      [&] { ASSERT_EQ(disk.resize("256m"), ""); });
  }
}

// A store that cannot be written (here the writer made query-only, as a read-only file would
// answer): the round ends with the reason, and recovers once the store takes writes again.
TEST(Engine, ReadOnlyStoreFailsTheRoundWithItsReasonAndTheNextRoundRecovers) {
  MailFixture f;
  ASSERT_TRUE(f.dovecot);
  constexpr int kMessages = 20;
  ASSERT_NO_FATAL_FAILURE(testing::import_messages(*f.dovecot, "INBOX", kMessages));
  f.set_query_only(true);
  expect_failed_round_then_recovery(f, "database error: attempt to write a readonly database", kMessages,
                                    [&] { f.set_query_only(false); });
}

// New mail that IDLE announces is synchronised between rounds; when that synchronisation fails
// (here on a store that takes no writes), the sidebar is told as from a round, and the next one
// that succeeds takes the error back.
TEST(Engine, InboxSyncStartedByIdleThatFailsReportsItsErrorUntilTheNextSucceeds) {
  MailFixture f;
  ASSERT_TRUE(f.dovecot);
  auto engine = start_without_ticks(f);
  ASSERT_TRUE(wait_status(f, "idle")) << status_lines(f);

  f.set_query_only(true);
  f.events.clear();
  ASSERT_TRUE(f.dovecot->save(testing::kUser, "INBOX", testing::raw_message(1, "Pushed")));
  ASSERT_TRUE(wait_status(f, "error")) << status_lines(f);
  const nlohmann::ordered_json read_only = {
      {"accountId", "acct-1"}, {"state", "error"}, {"message", "database error: attempt to write a readonly database"}};
  EXPECT_EQ(f.events.payloads("sync:status").front(), read_only.dump())
      << "no round ran; the inbox synchronisation reported";

  // Cleared first: the synchronisation that takes the error back may run the moment the store
  // takes writes again. IDLE may announce the first message more than once, so that
  // synchronisation can end before the second message is there; another one stores it.
  f.events.clear();
  f.set_query_only(false);
  ASSERT_TRUE(f.dovecot->save(testing::kUser, "INBOX", testing::raw_message(2, "Pushed")));
  ASSERT_TRUE(wait_status(f, "idle")) << status_lines(f);
  EXPECT_TRUE(testing::eventually([&] { return f.scalar("SELECT count(*) FROM messages") == 2; }, kGenerous))
      << f.scalar("SELECT count(*) FROM messages") << " messages stored";
  EXPECT_EQ(f.events.payloads("sync:status").back(),
            nlohmann::ordered_json({{"accountId", "acct-1"}, {"state", "idle"}, {"message", nullptr}}).dump())
      << status_lines(f);
  request_stop(*engine);
  EXPECT_TRUE(wait_finished(*engine));
}

TEST(Engine, DroppingTheHandleEndsTheEngineEvenInTheMiddleOfIdle) {
  MailFixture f;
  ASSERT_TRUE(f.dovecot);
  auto engine = start_without_ticks(f);
  ASSERT_TRUE(wait_status(f, "idle"));
  // The destructor stops and joins all three threads; it returns only once they have ended.
  engine.reset();
  SUCCEED();
}

}  // namespace
}  // namespace tavrin::sync
