// A whole engine against a private Dovecot: the first round on start, new mail arriving through
// IDLE without waiting for the periodic tick, the request answers of an engine that stopped, and
// the end of all three workers on stop and on dropping the handle.
#include "sync/engine.h"

#include <gtest/gtest.h>

#include "store/messages.h"
#include "support/imap_options.h"
#include "support/imap_peer.h"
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
