// The sync worker's round and inbox synchronisation against a private Dovecot: what the front end
// is told about the account's state.
#include "sync/sync_worker.h"

#include <atomic>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "sync/sync_test_support.h"

namespace tavrin::sync {
namespace {

using testing::MailFixture;

const std::string kIdle = R"({"accountId":"acct-1","state":"idle","message":null})";
const std::string kSyncing = R"({"accountId":"acct-1","state":"syncing","message":null})";

std::string error_status(std::string_view message) {
  return nlohmann::ordered_json({{"accountId", "acct-1"}, {"state", "error"}, {"message", message}}).dump();
}

// A context on `f` whose sign-in the server refuses until `signs_in` is set.
EngineContext context_signing_in_when(MailFixture& f, std::shared_ptr<std::atomic<bool>> signs_in) {
  auto ctx = f.context();
  ctx.slot = make_session_slot(
      {"127.0.0.1", f.dovecot->tls_port(), std::string(testing::kUser)},
      [signs_in] {
        return core::Result<net::LoginCredential>(
            net::LoginCredential::password(signs_in->load() ? std::string(testing::kPassword) : "wrong"));
      },
      testing::fast_connect());
  return ctx;
}

TEST(SyncWorker, InboxSyncAfterARoundRefusedAtSignInReportsItsFailureAndClearsTheErrorOnce) {
  MailFixture f;
  ASSERT_TRUE(f.dovecot);
  ASSERT_TRUE(f.dovecot->save(testing::kUser, "INBOX", testing::raw_message(1)));
  f.add_folder("INBOX", "inbox");
  auto signs_in = std::make_shared<std::atomic<bool>>(false);
  auto ctx = context_signing_in_when(f, signs_in);

  sync_account(ctx);
  auto failed = f.events.payloads("sync:status");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_NE(failed[1].find(R"("state":"error")"), std::string::npos) << failed[1];

  // An inbox synchronisation (the IDLE watcher's) that fails reports its own failure.
  f.events.clear();
  sync_inbox(ctx);
  EXPECT_EQ(f.events.payloads("sync:status"), std::vector<std::string>{failed[1]});

  // Signing in again proves the round's failure gone too.
  f.events.clear();
  signs_in->store(true);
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

// A round that failed on the store (here the writer made query-only, as a read-only file answers)
// is not proven mended by an inbox synchronisation that succeeds: that one may have written
// nothing. Its error stays until a round succeeds, and comes back once an inbox synchronisation's
// own failure is over.
TEST(SyncWorker, InboxSyncLeavesTheErrorOfARoundThatFailedOnTheStore) {
  MailFixture f;
  ASSERT_TRUE(f.dovecot);
  ASSERT_TRUE(f.dovecot->save(testing::kUser, "INBOX", testing::raw_message(1)));
  auto signs_in = std::make_shared<std::atomic<bool>>(true);
  auto ctx = context_signing_in_when(f, signs_in);
  const std::string kStoreError = error_status("database error: attempt to write a readonly database");

  // The round stores the folders before it fails, so the inbox is known to the inbox sync.
  sync_account(ctx);
  f.set_query_only(true);
  ASSERT_TRUE(f.dovecot->save(testing::kUser, "INBOX", testing::raw_message(2)));
  f.events.clear();
  sync_account(ctx);
  ASSERT_EQ(f.events.payloads("sync:status"), (std::vector<std::string>{kSyncing, kStoreError}));

  f.set_query_only(false);
  f.events.clear();
  sync_inbox(ctx);
  EXPECT_EQ(f.events.payloads("sync:status"), std::vector<std::string>{}) << "the store error stays shown";
  EXPECT_EQ(f.scalar("SELECT count(*) FROM messages"), 2);

  // The kept session goes, and signing in again is refused once.
  ctx.slot.drop_session();
  signs_in->store(false);
  sync_inbox(ctx);
  signs_in->store(true);
  sync_inbox(ctx);
  auto shown = f.events.payloads("sync:status");
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_NE(shown[0].find(R"("state":"error")"), std::string::npos) << shown[0];
  EXPECT_NE(shown[0], kStoreError);
  EXPECT_EQ(shown[1], kStoreError) << "the inbox's own failure is over, the round's is not";

  f.events.clear();
  sync_account(ctx);
  sync_inbox(ctx);
  EXPECT_EQ(f.events.payloads("sync:status"), (std::vector<std::string>{kSyncing, kIdle}));
}

// A round reads and writes through the store's two connections; what their caches kept would
// stay for the program's life (up to 2 MiB each) until the next round. After the round they hold
// nothing, whether it read from the server or only found nothing new.
TEST(SyncWorker, RoundLeavesNothingInTheStoresCaches) {
  MailFixture f;
  ASSERT_TRUE(f.dovecot);
  for (int n = 1; n <= 60; ++n)
    ASSERT_TRUE(f.dovecot->save(testing::kUser, "INBOX", testing::raw_message(n)));
  f.add_folder("INBOX", "inbox");
  auto ctx = f.context();
  auto cached = store::testing::cached_bytes;
  for (const char* round :
       {"the first, which stores the mail", "the next, which finds nothing new"}) {
    SCOPED_TRACE(round);
    // What the window reads between rounds fills the reader's cache.
    ASSERT_TRUE(f.db->with_read_conn("t", [](store::Connection& c) -> core::Result<bool> {
      auto every_page = TV_TRY(c.prepare("PRAGMA quick_check"));
      return every_page.step();
    }));
    sync_account(ctx);
    EXPECT_EQ(f.events.payloads("sync:status").back(), kIdle) << f.dovecot->log();
    EXPECT_LT(store::testing::must(f.db->with_conn(cached)), 128 * 1024) << "the writer";
    EXPECT_LT(store::testing::must(f.db->with_read_conn("t", cached)), 128 * 1024) << "the reader";
  }
}

}  // namespace
}  // namespace tavrin::sync
