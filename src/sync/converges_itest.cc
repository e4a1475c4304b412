// The store converges to the server: what another client changes reaches the store, every new
// inbox message is fetched ahead, history is complete, files are listed, and odd server answers
// are read for what they are. Against a private Dovecot where it can show the behaviour (doveadm
// plays the other client), and the scripted peer for what Dovecot cannot be made to do.
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/log.h"
#include "store/mail_state.h"
#include "support/imap_peer.h"
#include "sync/body_download.h"
#include "sync/folder_sweep.h"
#include "sync/folder_sync.h"
#include "sync/idle_watcher.h"
#include "sync/sync_test_support.h"
#include "sync/sync_worker.h"

// Its own namespace: the folder's tests are compiled as one unit, and helper names repeat.
namespace tavrin::sync::converges_test {
namespace {

using namespace std::chrono_literals;
using tavrin::testing::ImapPeer;
using testing::import_messages;
using testing::kUser;
using testing::MailFixture;

constexpr auto kGenerous = std::chrono::seconds(60);

// What Dovecot names without CONDSTORE (and QRESYNC): a server that cannot say which flags changed.
constexpr std::string_view kWithoutCondstore =
    "IMAP4rev1 SASL-IR LOGIN-REFERRALS ID ENABLE IDLE SORT LITERAL+ UNSELECT CHILDREN NAMESPACE UIDPLUS "
    "LIST-EXTENDED MOVE SPECIAL-USE";

std::int64_t folder_id(MailFixture& f, std::string_view imap_name) {
  return f.scalar("SELECT id FROM folders WHERE imap_name = ?1", imap_name);
}

std::int64_t mark(MailFixture& f, std::string_view column, std::int64_t folder, std::uint32_t uid) {
  return f.scalar(fmt::format("SELECT {} FROM messages WHERE folder_id = ?1 AND uid = ?2", column), folder, uid);
}

// Puts `count` messages into the server's Archive folder and synchronises it once on `ctx`;
// answers the folder's id.
std::int64_t synced_archive(MailFixture& f, EngineContext& ctx, int count) {
  import_messages(*f.dovecot, "Archive", count);
  const auto archive = f.add_folder("Archive", "archive");
  auto synced = sync_folder(ctx, archive, "Archive");
  EXPECT_TRUE(synced.has_value()) << synced.error().debug();
  return archive;
}

// Sets folder columns as an earlier call or an older version left them, e.g. "flag_pass_uid = 1000".
void set_folder(MailFixture& f, std::int64_t folder, std::string_view assignments) {
  store::testing::must(f.db->with_conn([&](store::Connection& c) {
    return c.execute(fmt::format("UPDATE folders SET {} WHERE id = ?1", assignments), folder);
  }));
}

// ---- Flags and expunges of older messages ---------------------------------------------------

struct Server {
  const char* name;
  std::string_view capability;  // empty: Dovecot's own, with CONDSTORE
};

class ServerConverges : public ::testing::TestWithParam<Server> {
 protected:
  tavrin::testing::DovecotOptions options() const {
    tavrin::testing::DovecotOptions o;
    o.imap_capability = std::string(GetParam().capability);
    return o;
  }
};

// Another client stars, answers and expunges messages far below the newest 500 of a folder of
// 2,000; star and answer leave the folder's STATUS counts as they were. Each change reaches the
// store at the next round, whether the server reports HIGHESTMODSEQ or not.
TEST_P(ServerConverges, FlagsAndExpungesOfTheOldestMessagesOfA2000MessageFolder) {
  MailFixture f(options());
  ASSERT_TRUE(f.dovecot);
  import_messages(*f.dovecot, "Archive", 2000);
  auto ctx = f.context();
  // Without HIGHESTMODSEQ an unchanged folder is looked at again every round here.
  ctx.timeouts.unchanged_folder_recheck = 0ms;
  auto swept = sweep_folders(ctx);
  ASSERT_TRUE(swept.has_value()) << swept.error().debug();
  const auto archive = folder_id(f, "Archive");
  ASSERT_EQ(f.scalar("SELECT count(*) FROM messages WHERE folder_id = ?1", archive), 2000);
  ASSERT_EQ(f.scalar("SELECT backfill_done FROM folders WHERE id = ?1", archive), 1);
  ASSERT_EQ(f.scalar("SELECT highest_modseq IS NOT NULL FROM folders WHERE id = ?1", archive),
            GetParam().capability.empty() ? 1 : 0);

  ASSERT_TRUE(f.dovecot->add_flag(kUser, "Archive", 1, "\\Flagged"));
  ASSERT_TRUE(f.dovecot->add_flag(kUser, "Archive", 6, "\\Flagged"));
  ASSERT_TRUE(f.dovecot->add_flag(kUser, "Archive", 8, "\\Answered"));
  swept = sweep_folders(ctx);
  ASSERT_TRUE(swept.has_value()) << swept.error().debug();
  EXPECT_EQ(mark(f, "is_starred", archive, 1), 1);
  EXPECT_EQ(mark(f, "is_starred", archive, 6), 1);
  EXPECT_EQ(mark(f, "tavrin_answered", archive, 8), 1);
  EXPECT_EQ(mark(f, "is_starred", archive, 2), 0);

  // Flags taken back and an old message expunged elsewhere.
  ASSERT_TRUE(f.dovecot->remove_flag(kUser, "Archive", 1, "\\Flagged"));
  ASSERT_TRUE(f.dovecot->expunge(kUser, "Archive", 3));
  swept = sweep_folders(ctx);
  ASSERT_TRUE(swept.has_value()) << swept.error().debug();
  EXPECT_EQ(mark(f, "is_starred", archive, 1), 0);
  EXPECT_EQ(mark(f, "count(*)", archive, 3), 0);
  EXPECT_EQ(f.scalar("SELECT count(*) FROM messages WHERE folder_id = ?1", archive), 1999);
}

// Without CONDSTORE each call compares one part of the older messages, going on where the previous
// call stopped and starting again below the newest after the oldest.
TEST(FlagPassConverges, PassOverOlderMessagesGoesOnWhereItStopped) {
  tavrin::testing::DovecotOptions options;
  options.imap_capability = std::string(kWithoutCondstore);
  MailFixture f(options);
  ASSERT_TRUE(f.dovecot);
  auto ctx = f.context();
  const auto archive = synced_archive(f, ctx, 2000);
  ASSERT_TRUE(f.dovecot->add_flag(kUser, "Archive", 1200, "\\Flagged"));
  // As if the previous call had stopped at UID 1000: this one compares the messages below it.
  set_folder(f, archive, "flag_pass_uid = 1000");
  ASSERT_TRUE(sync_folder(ctx, archive, "Archive").has_value());
  EXPECT_EQ(mark(f, "is_starred", archive, 1200), 0);
  EXPECT_EQ(f.scalar("SELECT flag_pass_uid FROM folders WHERE id = ?1", archive), -1);  // the oldest reached
  ASSERT_TRUE(sync_folder(ctx, archive, "Archive").has_value());
  EXPECT_EQ(mark(f, "is_starred", archive, 1200), 1);
}

// A store synchronised before mod-sequences were recorded: the first synchronisation on a
// CONDSTORE server compares every older message once, then records the folder's HIGHESTMODSEQ.
TEST(UpgradeConverges, FolderWithoutARecordedModSequenceComparesEveryOlderMessageOnce) {
  MailFixture f;
  ASSERT_TRUE(f.dovecot);
  auto ctx = f.context();
  const auto archive = synced_archive(f, ctx, 700);
  ASSERT_TRUE(f.dovecot->add_flag(kUser, "Archive", 2, "\\Flagged"));
  set_folder(f, archive, "highest_modseq = NULL");
  ASSERT_TRUE(sync_folder(ctx, archive, "Archive").has_value());
  EXPECT_EQ(mark(f, "is_starred", archive, 2), 1);
  EXPECT_GT(f.scalar("SELECT highest_modseq FROM folders WHERE id = ?1", archive), 0);
}

INSTANTIATE_TEST_SUITE_P(Servers, ServerConverges,
                         ::testing::Values(Server{"condstore", ""}, Server{"without_condstore", kWithoutCondstore}),
                         [](const ::testing::TestParamInfo<Server>& param) { return std::string(param.param.name); });

// Without CONDSTORE a star set elsewhere leaves a folder's STATUS as it was: the folder is looked
// at again at the round of the tick the recheck interval after the tick of the round that last
// synchronised it, however far into its tick each round's sweep began.
TEST(RecheckConverges, StarInAnUnchangedFolderArrivesAtTheRecheckInterval) {
  tavrin::testing::DovecotOptions options;
  options.imap_capability = std::string(kWithoutCondstore);
  MailFixture f(options);
  ASSERT_TRUE(f.dovecot);
  import_messages(*f.dovecot, "Archive", 3);
  auto ctx = f.context();
  core::FakeClock clock;
  ctx.clock = &clock;
  const auto tick = ctx.timeouts.sync_tick;
  const auto ticks_to_recheck = ctx.timeouts.unchanged_folder_recheck / tick;
  ASSERT_GT(ticks_to_recheck, 1);
  // The round of the sync worker's tick n (its ticks count from the clock's start), whose sweep
  // begins `into` the tick, after the replay before it.
  auto round_at = [&](std::int64_t n, std::chrono::milliseconds into) {
    clock.advance(n * tick + into -
                  std::chrono::duration_cast<std::chrono::milliseconds>(
                      clock.steady_now().time_since_epoch()));
    auto swept = sweep_folders(ctx);
    ASSERT_TRUE(swept.has_value()) << swept.error().debug();
  };
  ASSERT_NO_FATAL_FAILURE(round_at(0, 2s));
  const auto archive = folder_id(f, "Archive");
  ASSERT_EQ(mark(f, "is_starred", archive, 1), 0);

  ASSERT_TRUE(f.dovecot->add_flag(kUser, "Archive", 1, "\\Flagged"));
  for (std::int64_t n = 1; n < ticks_to_recheck; ++n) {
    SCOPED_TRACE(n);
    ASSERT_NO_FATAL_FAILURE(round_at(n, 100ms));
    EXPECT_EQ(mark(f, "is_starred", archive, 1), 0) << "looked at again before the interval";
  }
  ASSERT_NO_FATAL_FAILURE(round_at(ticks_to_recheck, 100ms));
  EXPECT_EQ(mark(f, "is_starred", archive, 1), 1);
}

// ---- History -------------------------------------------------------------------------------

// Another client removes more messages than were downloaded so far: the stored backfill floor lies
// above the folder's end. The backfill still reaches the first message, and the stored messages
// that went are removed.
TEST(HistoryConverges, BackfillCompletesWhenMoreWereExpungedElsewhereThanDownloaded) {
  MailFixture f;
  ASSERT_TRUE(f.dovecot);
  auto ctx = f.context();
  const auto archive = synced_archive(f, ctx, 3000);
  // The newest 200 and ten windows of 200 below them: 801 to 3000.
  ASSERT_EQ(f.scalar("SELECT count(*) FROM messages WHERE folder_id = ?1", archive), 2200);
  ASSERT_EQ(f.scalar("SELECT backfill_seq_floor FROM folders WHERE id = ?1", archive), 801);

  ASSERT_TRUE(f.dovecot->doveadm({"expunge", "-u", std::string(kUser), "mailbox", "Archive", "uid", "501:2900"}));
  ASSERT_EQ(f.dovecot->uids(kUser, "Archive").size(), 600u);

  auto changed = sync_folder(ctx, archive, "Archive");
  ASSERT_TRUE(changed.has_value()) << changed.error().debug();
  EXPECT_TRUE(*changed);
  EXPECT_EQ(f.scalar("SELECT backfill_done FROM folders WHERE id = ?1", archive), 1);
  std::vector<std::string> server;
  for (auto uid : f.dovecot->uids(kUser, "Archive")) server.push_back(std::to_string(uid));
  EXPECT_EQ(f.texts("SELECT CAST(uid AS TEXT) FROM messages WHERE folder_id = ?1 ORDER BY uid", archive), server);
}

// A store that an older version left with a gap in the middle and the backfill marked done: the
// missing messages are fetched, those stored are not fetched again, and a shortfall the store
// already knows of (messages it cannot store) does not make it search again.
TEST(HistoryConverges, StoreWithAnOldGapIsRepairedOnce) {
  MailFixture f;
  ASSERT_TRUE(f.dovecot);
  auto ctx = f.context();
  const auto archive = synced_archive(f, ctx, 450);
  ASSERT_EQ(f.scalar("SELECT backfill_done FROM folders WHERE id = ?1", archive), 1);
  auto drop_stored = [&](std::string_view uids) {
    store::testing::must(f.db->with_conn([&](store::Connection& c) -> core::Result<void> {
      auto stmt = TV_TRY(c.prepare(fmt::format("SELECT id FROM messages WHERE folder_id = ?1 AND uid {}", uids)));
      stmt.bind_all(archive);
      return store::delete_messages_local(c, TV_TRY(stmt.query_all([](const store::Row& r) { return r.int64(0); })));
    }));
  };
  auto stored = [&] { return f.scalar("SELECT count(*) FROM messages WHERE folder_id = ?1", archive); };
  drop_stored("BETWEEN 101 AND 300");
  ASSERT_EQ(stored(), 250);

  auto changed = sync_folder(ctx, archive, "Archive");
  ASSERT_TRUE(changed.has_value()) << changed.error().debug();
  EXPECT_TRUE(*changed);
  EXPECT_EQ(stored(), 450);
  EXPECT_EQ(f.scalar("SELECT count(DISTINCT uid) FROM messages WHERE folder_id = ?1", archive), 450);
  EXPECT_EQ(f.scalar("SELECT backfill_shortfall FROM folders WHERE id = ?1", archive), 0);

  // Two messages the store knows it could not store: no search for them at every call.
  drop_stored("IN (10, 11)");
  set_folder(f, archive, "backfill_shortfall = 2");
  ASSERT_TRUE(sync_folder(ctx, archive, "Archive").has_value());
  EXPECT_EQ(stored(), 448);
  // One more missing than known: the gap is searched again, and everything found is fetched.
  drop_stored("= 12");
  ASSERT_TRUE(sync_folder(ctx, archive, "Archive").has_value());
  EXPECT_EQ(stored(), 450);
  EXPECT_EQ(f.scalar("SELECT backfill_shortfall FROM folders WHERE id = ?1", archive), 0);
}

// ---- Changes made here that the server has not had yet ---------------------------------------

// The user's change to a message, made the way the mailbox commands make it (the local change and
// its queued operation in one transaction), while the operation waits: it is queued while the
// round runs, or its replay failed and is tried again later.
struct LocalChange {
  const char* name;
  std::uint32_t uid;
  std::string_view kind;  // "delete", "move" or "set_flag"
  std::string_view flag;  // set_flag: "seen" or "flagged"
};

void PrintTo(const LocalChange& change, std::ostream* os) { *os << change.name; }

class PendingChangeConverges : public ::testing::TestWithParam<LocalChange> {
 protected:

  void SetUp() override {
    ASSERT_TRUE(f.dovecot);
    ctx.emplace(f.context());
    archive = synced_archive(f, *ctx, 5);
    ASSERT_EQ(f.scalar("SELECT backfill_done FROM folders WHERE id = ?1", archive), 1);
  }

  // Makes the change here and queues its operation, as the mailbox commands do.
  void change_here() {
    const LocalChange& change = GetParam();
    const auto id = f.scalar("SELECT id FROM messages WHERE folder_id = ?1 AND uid = ?2", archive, change.uid);
    store::testing::must(f.db->with_conn([&](store::Connection& c) -> core::Result<void> {
      if (change.kind == "set_flag") {
        TV_TRY(store::apply_flag_change(c, {id}, {std::string(change.flag), true}));
        return core::ok();
      }
      auto tx = TV_TRY(store::Transaction::begin(c));
      for (const auto& group : TV_TRY(store::locate_messages_by_folder(c, {id}))) {
        auto source = store::message_op_payload(group);
        auto payload = change.kind == "move"
                           ? store::MovePayload{source, "Work", std::nullopt, true}.to_json()
                           : source.to_json();
        TV_TRY(store::enqueue_pending_op(c, group.account_id, change.kind, payload));
      }
      TV_TRY(store::delete_messages_local(c, {id}));
      return tx.commit();
    }));
  }

  void sync_twice() {
    for (int round = 0; round < 2; ++round) {
      auto synced = sync_folder(*ctx, archive, "Archive");
      ASSERT_TRUE(synced.has_value()) << synced.error().debug();
    }
  }

  // The store shows the change made here, or the server's state of the message (which the server
  // never had the change of).
  void expect_changed(bool changed) {
    const LocalChange& change = GetParam();
    if (change.kind == "set_flag") {
      EXPECT_EQ(mark(f, change.flag == "seen" ? "is_read" : "is_starred", archive, change.uid), changed ? 1 : 0);
      return;
    }
    EXPECT_EQ(mark(f, "count(*)", archive, change.uid), changed ? 0 : 1);
    EXPECT_EQ(f.scalar("SELECT count(*) FROM messages WHERE folder_id = ?1", archive), changed ? 4 : 5);
  }

  MailFixture f{testing::with_rights()};
  std::optional<EngineContext> ctx;
  std::int64_t archive = 0;
};

// Until its operation has reached the server, a synchronisation neither fetches back a message the
// user removed (as a gap in the history, or as new mail above a lowered high-water UID) nor takes
// back a mark the user set.
TEST_P(PendingChangeConverges, SyncKeepsTheChangeUntilItsOperationReachesTheServer) {
  change_here();
  ASSERT_NO_FATAL_FAILURE(sync_twice());
  expect_changed(true);
}

// An operation given up never reaches the server: from then on the server's state of the message
// is the truth, and a synchronisation brings it back (or its mark) even when the undo at the
// give-up could not reach the server. Here the server stops letting the user open the folder at
// all for a while: the last attempt and the undo after it both fail.
TEST_P(PendingChangeConverges, SyncTakesTheServersStateOnceTheOperationIsGivenUp) {
  change_here();
  ASSERT_NO_FATAL_FAILURE(sync_twice());
  ASSERT_TRUE(f.dovecot->set_rights(kUser, "Archive", {"lookup"}));
  ctx->slot.drop_session();
  store::testing::must(f.db->with_conn(
      [&](store::Connection& c) { return c.execute("UPDATE pending_ops SET attempts = ?1", kMaxOpAttempts - 1); }));
  replay_pending_ops(*ctx);
  ASSERT_EQ(f.texts("SELECT state FROM pending_ops"), std::vector<std::string>{"failed"});
  expect_changed(true);

  ASSERT_TRUE(f.dovecot->restore_rights(kUser, "Archive"));
  ctx->slot.drop_session();
  ASSERT_NO_FATAL_FAILURE(sync_twice());
  expect_changed(false);
}

// The folder's UIDVALIDITY changes on the server while the operation waits: its UIDs name other
// messages now, which it must neither keep out of the store nor mark.
TEST_P(PendingChangeConverges, OperationOfAnEarlierUidvalidityHoldsNothing) {
  change_here();
  const auto before = f.scalar("SELECT uidvalidity FROM folders WHERE id = ?1", archive);
  ASSERT_TRUE(f.dovecot->doveadm({"mailbox", "update", "-u", std::string(kUser), "--uid-validity",
                                  std::to_string(before + 1000), "Archive"}));
  ASSERT_NO_FATAL_FAILURE(sync_twice());
  ASSERT_EQ(f.scalar("SELECT uidvalidity FROM folders WHERE id = ?1", archive), before + 1000);
  EXPECT_EQ(f.scalar("SELECT count(*) FROM pending_ops WHERE state = 'pending'"), 1);
  expect_changed(false);
}

INSTANTIATE_TEST_SUITE_P(Changes, PendingChangeConverges,
                         ::testing::Values(LocalChange{"DeletedOlder", 2, "delete", {}},
                                           LocalChange{"MovedOlder", 2, "move", {}},
                                           LocalChange{"DeletedNewest", 5, "delete", {}},
                                           LocalChange{"Read", 3, "set_flag", "seen"},
                                           LocalChange{"Starred", 3, "set_flag", "flagged"}),
                         [](const ::testing::TestParamInfo<LocalChange>& param) {
                           return std::string(param.param.name);
                         });

// ---- Bodies and attachments ------------------------------------------------------------------

std::string large_message(int n) {
  std::string body;
  for (int line = 0; body.size() < 200 * 1024; ++line) body += fmt::format("Line {} of message {}.\r\n", line, n);
  return fmt::format("From: Bob <bob@example.org>\r\nTo: {}\r\nSubject: Batch mail {}\r\n"
                     "Message-ID: <big{}@example.org>\r\nDate: Mon, 1 Jan 2024 10:{:02}:00 +0000\r\n\r\n{}",
                     kUser, n, n, n % 60, body);
}

// New mail arrives in three batches while the engine runs, its body worker having selected the
// inbox before any of it: every message's body is fetched ahead.
TEST(BodyConverges, EveryBatchOfNewInboxMailIsFetchedAhead) {
  MailFixture f;
  ASSERT_TRUE(f.dovecot);
  ASSERT_TRUE(f.dovecot->save(kUser, "INBOX", testing::raw_message(1, "Before the start")));
  f.host.visible = true;  // the engine warms its body worker up: the inbox is selected there early
  auto services = f.services();
  services.timeouts.sync_tick = std::chrono::hours(1);
  auto engine = start_sync_engine(services, f.account);
  ASSERT_TRUE(f.events.wait_for_status("idle", kGenerous));
  int sent = 0;
  for (int batch = 1; batch <= 3; ++batch) {
    SCOPED_TRACE(batch);
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(f.dovecot->save(kUser, "INBOX", large_message(++sent)));
    const auto expected = sent;
    EXPECT_TRUE(tavrin::testing::eventually(
        [&] {
          return f.scalar("SELECT count(*) FROM messages WHERE subject LIKE 'Batch mail %' AND body_state = 1") ==
                 expected;
        },
        kGenerous))
        << f.scalar("SELECT count(*) FROM messages WHERE subject LIKE 'Batch mail %' AND body_state = 1") << " of "
        << expected;
  }
  request_stop(*engine);
}

// A file sent without Content-Disposition (a scanner's PDF, a named binary) is listed and written
// where it can be opened; a picture that the HTML shows by its Content-ID stays inline.
TEST(BodyConverges, PartsWithoutDispositionAreListedAsFiles) {
  MailFixture f;
  ASSERT_TRUE(f.dovecot);
  const std::string raw =
      "From: Scanner <scan@example.org>\r\nTo: ann@example.test\r\nSubject: Scan\r\nMessage-ID: <scan@example.org>\r\n"
      "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n"
      "--outer\r\nContent-Type: multipart/related; boundary=\"rel\"\r\n\r\n"
      "--rel\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
      "<html><body><p>Scan attached.</p><img src=\"cid:logo@example.org\"></body></html>\r\n"
      "--rel\r\nContent-Type: image/png; name=\"logo.png\"\r\nContent-ID: <logo@example.org>\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\niVBORw0KGgo=\r\n--rel--\r\n"
      "--outer\r\nContent-Type: application/octet-stream; name=\"big.bin\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\nAAECAw==\r\n"
      "--outer\r\nContent-Type: application/pdf\r\nContent-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQK\r\n"
      "--outer--\r\n";
  ASSERT_TRUE(f.dovecot->save(kUser, "INBOX", raw));
  const auto inbox = f.add_folder("INBOX", "inbox");
  auto ctx = f.context();
  ASSERT_TRUE(sync_folder(ctx, inbox, "INBOX").has_value());
  const auto id = mark(f, "id", inbox, 1);
  BodyFetchPhases phases;
  auto fetched = fetch_message_body(ctx, 30s, id, phases);
  ASSERT_TRUE(fetched.has_value()) << fetched.error().debug();

  EXPECT_EQ(f.texts("SELECT coalesce(filename, '-') || ' ' || mime_type || ' ' || is_inline FROM attachments "
                    "WHERE message_id = ?1 ORDER BY id",
                    id),
            (std::vector<std::string>{"logo.png image/png 1", "big.bin application/octet-stream 0",
                                      "- application/pdf 0"}));
  EXPECT_EQ(f.scalar("SELECT has_attachments FROM messages WHERE id = ?1", id), 1);
  for (const auto& path : f.texts("SELECT cache_path FROM attachments WHERE message_id = ?1 AND is_inline = 0", id))
    EXPECT_TRUE(std::filesystem::exists(path)) << path;
}

// ---- Server answers that must not be misread (scripted peer) -----------------------------------

std::vector<std::string> header_answer(int uid, std::string_view flags = "") {
  const std::string header = fmt::format(
      "From: Bob <bob@example.org>\r\nSubject: Message {}\r\nMessage-ID: <{}@example.org>\r\n\r\n", uid, uid);
  return {fmt::format("S: * {} FETCH (UID {} FLAGS ({}) INTERNALDATE \"01-Jan-2024 10:00:00 +0000\" RFC822.SIZE 200 "
                      "BODY[HEADER] {{{}}}",
                      uid, uid, flags, header.size()),
          "S: " + ImapPeer::line_text(header), "S: )"};
}

class Transcript {
 public:
  Transcript& add(const std::vector<std::string>& lines) {
    for (const auto& line : lines) text_ += line + "\n";
    return *this;
  }
  // Greeting, sign-in and the question of what the server offers (no CONDSTORE).
  Transcript& signed_in() { return greeted().capabilities(); }
  // A full round up to the inbox selected with `exists` messages: sign-in, the listing (INBOX and
  // Receipts), the capabilities (asked for the namespace, then with the first probe) and the
  // inbox's probe.
  Transcript& round_with_inbox_selected(int exists) {
    greeted().add({"C: LIST \"\" \"*\"", "S: * LIST (\\HasNoChildren) \"/\" INBOX",
                   "S: * LIST (\\HasNoChildren) \"/\" Receipts", "S: $tag OK listed"});
    return capabilities().capabilities().add(
        {"C: STATUS \"INBOX\" (UIDVALIDITY UIDNEXT MESSAGES UNSEEN)",
         fmt::format("S: * STATUS INBOX (UIDVALIDITY 9 UIDNEXT {} MESSAGES {} UNSEEN 0)", exists + 1, exists),
         "S: $tag OK done", "C: SELECT \"INBOX\"", fmt::format("S: * {} EXISTS", exists), "S: * OK [UIDVALIDITY 9] ok",
         "S: $tag OK [READ-WRITE] selected"});
  }
  const std::string& text() const { return text_; }

 private:
  Transcript& greeted() {
    return add({"S: * OK ready", "C: LOGIN \"ann@example.test\" \"pw\"", "S: $tag OK signed in"});
  }
  Transcript& capabilities() {
    return add({"C: CAPABILITY", "S: * CAPABILITY IMAP4rev1 IDLE", "S: $tag OK done"});
  }

  std::string text_;
};

tavrin::testing::ImapPeerOptions tls_peer() {
  tavrin::testing::ImapPeerOptions o;
  o.implicit_tls = true;
  return o;
}

// A context of the fixture's store whose session goes to the scripted peer.
EngineContext peer_context(MailFixture& f, const ImapPeer& peer) {
  auto ctx = f.context();
  ctx.slot.target.port = peer.port();
  return ctx;
}

// A SELECT answer without UIDVALIDITY says nothing of a change: nothing is purged or downloaded
// again, and the synchronisation goes on as usual.
TEST(AnswerConverges, SelectWithoutUidvalidityKeepsTheStore) {
  MailFixture f;
  Transcript t;
  t.signed_in().add({"C: SELECT \"INBOX\"", "S: * 2 EXISTS", "S: * OK [UIDVALIDITY 9] ok",
                     "S: $tag OK [READ-WRITE] selected",
                     "C: FETCH 1:2 (UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[HEADER])"});
  t.add(header_answer(1)).add(header_answer(2));
  t.add({"S: $tag OK fetched", "C: UID FETCH 1:2 (UID FLAGS)", "S: * 1 FETCH (UID 1 FLAGS ())",
         "S: * 2 FETCH (UID 2 FLAGS ())", "S: $tag OK fetched",
         // The next synchronisation: no UIDVALIDITY in the answer.
         "C: SELECT \"INBOX\"", "S: * 2 EXISTS", "S: $tag OK [READ-WRITE] selected",
         "C: UID FETCH 3:* (UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[HEADER])", "S: * 2 FETCH (UID 2 FLAGS ())",
         "S: $tag OK fetched", "C: UID FETCH 1:2 (UID FLAGS)", "S: * 1 FETCH (UID 1 FLAGS (\\Seen))",
         "S: * 2 FETCH (UID 2 FLAGS ())", "S: $tag OK fetched"});
  ImapPeer peer({t.text()}, tls_peer());
  const auto inbox = f.add_folder("INBOX", "inbox");
  auto ctx = peer_context(f, peer);
  ASSERT_TRUE(sync_folder(ctx, inbox, "INBOX").has_value());
  const auto first_ids = f.texts("SELECT CAST(id AS TEXT) FROM messages WHERE folder_id = ?1 ORDER BY uid", inbox);

  auto changed = sync_folder(ctx, inbox, "INBOX");
  ASSERT_TRUE(changed.has_value()) << changed.error().debug();
  for (const auto& problem : peer.problems()) ADD_FAILURE() << problem;
  EXPECT_EQ(f.texts("SELECT CAST(id AS TEXT) FROM messages WHERE folder_id = ?1 ORDER BY uid", inbox), first_ids);
  EXPECT_EQ(f.scalar("SELECT uidvalidity FROM folders WHERE id = ?1", inbox), 9);
  EXPECT_EQ(mark(f, "is_read", inbox, 1), 1);
}

// The server answers a header fetch with a line that never ends, in the automatic round: the
// round ends at once as a failure of the connection, shown to the user, the session is dropped,
// and nothing more is sent on it.
TEST(AnswerConverges, EndlessLineEndsTheRoundLikeALostConnection) {
  MailFixture f;
  Transcript t;
  t.round_with_inbox_selected(2).add(
      {"C: FETCH 1:2 (UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[HEADER])",
       fmt::format("FLOOD {} * 1 FETCH (UID 1 FLAGS (", net::imap::kMaxLineLength + 1024 * 1024), "EOF"});
  ImapPeer peer({t.text()}, tls_peer());
  auto ctx = peer_context(f, peer);

  sync_account(ctx);
  const auto statuses = f.events.payloads("sync:status");
  ASSERT_EQ(statuses.size(), 2u);
  auto shown = nlohmann::json::parse(statuses.back());
  EXPECT_EQ(shown["state"], "error");
  EXPECT_TRUE(shown["message"].get<std::string>().starts_with("parse: line longer than 16 MiB")) << shown.dump();
  ASSERT_TRUE(ctx.round_error.has_value());
  EXPECT_EQ(ctx.round_error->code(), "network");
  EXPECT_FALSE(ctx.slot.session.has_value());
  EXPECT_TRUE(peer.wait_done());
  for (const auto& problem : peer.problems()) ADD_FAILURE() << problem;
  // The header fetch was the last command: no probe or SELECT of the next folder followed it.
  ASSERT_FALSE(peer.received(0).empty());
  EXPECT_NE(peer.received(0).back().find("FETCH 1:2"), std::string::npos) << peer.received(0).back();
}

// The two header fetches of a first download are completed in the other order: each completion is
// matched to its own command, so the download ends without waiting for a completion that came.
TEST(AnswerConverges, PipelinedCompletionsOutOfOrderEndTheFetch) {
  MailFixture f;
  Transcript t;
  // Commands: 1 LOGIN, 2 CAPABILITY, 3 SELECT, 4 FETCH 2:101, 5 FETCH 1:1.
  t.signed_in().add({"C: SELECT \"Archive\"", "S: * 101 EXISTS", "S: * OK [UIDVALIDITY 9] ok",
                     "S: $tag OK [READ-WRITE] selected",
                     "C: FETCH 2:101 (UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[HEADER])",
                     "C: FETCH 1:1 (UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[HEADER])"});
  t.add(header_answer(1)).add({"S: $tag5 OK fetched"});
  for (int uid = 2; uid <= 101; ++uid) t.add(header_answer(uid));
  t.add({"S: $tag4 OK fetched", "C: UID FETCH 1:101 (UID FLAGS)"});
  for (int uid = 1; uid <= 101; ++uid) t.add({fmt::format("S: * {} FETCH (UID {} FLAGS ())", uid, uid)});
  t.add({"S: $tag OK fetched"});
  ImapPeer peer({t.text()}, tls_peer());
  const auto archive = f.add_folder("Archive", "archive");
  auto ctx = peer_context(f, peer);

  auto changed = sync_folder(ctx, archive, "Archive");
  ASSERT_TRUE(changed.has_value()) << changed.error().debug();
  for (const auto& problem : peer.problems()) ADD_FAILURE() << problem;
  EXPECT_EQ(f.scalar("SELECT count(DISTINCT uid) FROM messages WHERE folder_id = ?1", archive), 101);
  EXPECT_EQ(f.scalar("SELECT backfill_seq_floor FROM folders WHERE id = ?1", archive), 1);
  EXPECT_EQ(f.scalar("SELECT backfill_done FROM folders WHERE id = ?1", archive), 1);
}

// A folder that cannot be synchronised for a reason of its own (here a SELECT refused) does not
// stop the round, but the round ends with its failure, shown to the user.
TEST(AnswerConverges, FolderThatFailsIsShownAsFailing) {
  MailFixture f;
  Transcript t;
  t.round_with_inbox_selected(0).add(
      {"C: STATUS \"Receipts\" (UIDVALIDITY UIDNEXT MESSAGES UNSEEN)",
       "S: * STATUS Receipts (UIDVALIDITY 4 UIDNEXT 9 MESSAGES 8 UNSEEN 0)", "S: $tag OK done",
       "C: SELECT \"Receipts\"", "S: $tag NO [SERVERBUG] Internal error occurred", "EOF"});
  ImapPeer peer({t.text()}, tls_peer());
  auto ctx = peer_context(f, peer);

  sync_account(ctx);
  for (const auto& problem : peer.problems()) ADD_FAILURE() << problem;
  const auto statuses = f.events.payloads("sync:status");
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back(), R"({"accountId":"acct-1","state":"error","message":"cannot open Receipts: no response: )"
                             R"(Internal error occurred"})");
  // The folder that worked was synchronised all the same.
  EXPECT_EQ(f.scalar("SELECT uidvalidity FROM folders WHERE imap_name = 'INBOX'"), 9);
}

// ---- IDLE ---------------------------------------------------------------------------------

// Captures the pauses that the IDLE watcher logs ("IDLE connection ended … pause_ms=N").
class IdleLogCapture {
 public:
  IdleLogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    sink_->set_pattern("%v");
    auto log = engine_log();
    level_ = log->level();
    log->set_level(spdlog::level::debug);
    sink_->set_level(spdlog::level::debug);
    log->sinks().push_back(sink_);
  }
  ~IdleLogCapture() {
    auto log = engine_log();
    std::erase(log->sinks(), sink_);
    log->set_level(level_);
  }
  std::vector<long> pauses() {
    std::vector<long> out;
    std::istringstream lines(text());
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("IDLE connection ended")) continue;
      auto at = line.find("pause_ms=");
      if (at != std::string::npos) out.push_back(std::stol(line.substr(at + 9)));
    }
    return out;
  }

 private:
  std::string text() {
    sink_->flush();
    return out_.str();
  }
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  spdlog::level::level_enum level_;
};

// A server that ends IDLE by itself after a healthy stretch (a short idle time-out, then BYE) is
// not failing: the next IDLE follows after the first pause, however often it happens. Only a real
// failure (here IDLE refused) lengthens the pause.
TEST(IdleConverges, IdleEndedByTheServerAfterAHealthyStretchKeepsThePauseShort) {
  const auto sign_in = ImapPeer::script({"S: * OK ready", "C: LOGIN \"ann@example.test\" \"pw\"", "S: $tag OK in",
                                         "C: SELECT \"INBOX\"", "S: * 1 EXISTS", "S: $tag OK [READ-WRITE] selected"});
  // Well beyond healthy_idle below, so that no delay of the machine can make it look shorter.
  const auto ended_by_server = sign_in + "\n" +
                               ImapPeer::script({"C: IDLE", "S: + idling", "SLEEP 1500",
                                                 "S: * BYE Idle time-out, closing", "CLOSE"});
  const auto refused = sign_in + "\n" + ImapPeer::script({"C: IDLE", "S: $tag NO IDLE not allowed now", "EOF"});
  ImapPeer peer({ended_by_server, ended_by_server, refused, refused}, tls_peer());

  IdleWatcherTimings timings;
  timings.first_backoff = 50ms;
  timings.max_backoff = std::chrono::hours(1);
  timings.healthy_idle = 50ms;
  core::CancelToken cancel;
  auto options = testing::fast_connect();
  options.cancel = cancel;
  auto requests = std::make_shared<RequestChannel>();
  IdleLogCapture log;
  std::jthread watcher([&](std::stop_token stop) {
    run_idle_watcher({"127.0.0.1", peer.port(), "ann@example.test"},
                     [] { return core::Result<net::LoginCredential>(net::LoginCredential::password("pw")); }, options,
                     requests, timings, stop);
  });
  EXPECT_TRUE(tavrin::testing::eventually([&] { return log.pauses().size() >= 4; }, kGenerous));
  watcher.request_stop();
  cancel.cancel();
  watcher.join();
  for (const auto& problem : peer.problems()) ADD_FAILURE() << problem;
  auto pauses = log.pauses();
  pauses.resize(4);
  // After each end by the server the first pause; then the refusals' pauses grow (the second
  // pause after a good session already doubled, as the loop always does).
  EXPECT_EQ(pauses, (std::vector<long>{50, 50, 100, 200}));
}

}  // namespace
}  // namespace tavrin::sync::converges_test
