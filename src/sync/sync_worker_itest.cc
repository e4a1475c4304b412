// The sync worker's round and inbox synchronisation against a private Dovecot: what the front end
// is told about the account's state.
#include "sync/sync_worker.h"

#include <atomic>
#include <memory>

#include <gtest/gtest.h>

#include "sync/sync_test_support.h"

namespace tavrin::sync {
namespace {

using testing::MailFixture;

const std::string kIdle = R"({"accountId":"acct-1","state":"idle","message":null})";
const std::string kSyncing = R"({"accountId":"acct-1","state":"syncing","message":null})";

TEST(SyncWorker, InboxSyncAfterAFailedRoundClearsTheErrorOnce) {
  MailFixture f;
  ASSERT_TRUE(f.dovecot);
  ASSERT_TRUE(f.dovecot->save(testing::kUser, "INBOX", testing::raw_message(1)));
  f.add_folder("INBOX", "inbox");
  // The server refuses the sign-in until it is "back".
  auto back = std::make_shared<std::atomic<bool>>(false);
  auto ctx = f.context();
  ctx.slot = make_session_slot(
      {"127.0.0.1", f.dovecot->tls_port(), std::string(testing::kUser)},
      [back] {
        return core::Result<net::LoginCredential>(
            net::LoginCredential::password(back->load() ? std::string(testing::kPassword) : "wrong"));
      },
      testing::fast_connect());

  sync_account(ctx);
  auto failed = f.events.payloads("sync:status");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_NE(failed[1].find(R"("state":"error")"), std::string::npos) << failed[1];

  // An inbox synchronisation that fails too leaves the error as it is.
  f.events.clear();
  sync_inbox(ctx);
  EXPECT_TRUE(f.events.payloads("sync:status").empty());

  back->store(true);
  sync_inbox(ctx);
  EXPECT_EQ(f.events.payloads("sync:status"), std::vector<std::string>{kIdle}) << f.dovecot->log();
  EXPECT_EQ(f.scalar("SELECT count(*) FROM messages"), 1);

  // Once cleared, inbox synchronisations report nothing again, and rounds only their own states.
  f.events.clear();
  sync_inbox(ctx);
  sync_account(ctx);
  sync_inbox(ctx);
  EXPECT_EQ(f.events.payloads("sync:status"), (std::vector<std::string>{kSyncing, kIdle}));
}

}  // namespace
}  // namespace tavrin::sync
