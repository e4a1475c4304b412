// Folder synchronisation against a private Dovecot: the first sync of a large inbox (newest
// window in chunks of 100, then the backfill), changes made with doveadm (new mail, flags,
// expunges) after a sync, a UIDVALIDITY change, and a folder that was empty at its first sync.
#include "sync/folder_sync.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "store/mail_state.h"
#include "support/cutting_proxy.h"
#include "support/imap_peer.h"
#include "sync/sync_test_support.h"

namespace tavrin::sync {
namespace {

using testing::import_messages;
using testing::MailFixture;
using tavrin::testing::ImapPeer;

// Progress payloads as {"folderId":F,"done":D,"total":T}.
std::string progress(std::int64_t folder, std::int64_t done, std::int64_t total) {
  return fmt::format(R"({{"folderId":{},"done":{},"total":{}}})", folder, done, total);
}

TEST(FolderSync, FirstSyncOfLargeInboxDownloadsNewestWindowInChunksThenBackfills) {
  MailFixture f;
  ASSERT_TRUE(f.dovecot);
  import_messages(*f.dovecot, "INBOX", 1234);
  auto inbox = f.add_folder("INBOX", "inbox");
  auto ctx = f.context();

  auto changed = sync_folder(ctx, inbox, "INBOX");
  ASSERT_TRUE(changed.has_value()) << changed.error().debug();
  EXPECT_TRUE(*changed);

  // The newest 500 in chunks of 100 (1135:1234 … 735:834), then backfill windows of 200 below
  // sequence 735 until the first message.
  std::vector<std::string> expected = {progress(inbox, 100, 500),   progress(inbox, 200, 500),
                                       progress(inbox, 300, 500),   progress(inbox, 400, 500),
                                       progress(inbox, 500, 500),   progress(inbox, 700, 1234),
                                       progress(inbox, 900, 1234),  progress(inbox, 1100, 1234),
                                       progress(inbox, 1234, 1234)};
  EXPECT_EQ(f.events.payloads("sync:progress"), expected);
  EXPECT_EQ(f.scalar("SELECT count(*) FROM messages WHERE folder_id = ?1", inbox), 1234);
  EXPECT_EQ(f.scalar("SELECT count(DISTINCT uid) FROM messages WHERE folder_id = ?1", inbox), 1234);
  EXPECT_EQ(f.scalar("SELECT last_seen_uid FROM folders WHERE id = ?1", inbox), 1234);
  EXPECT_EQ(f.scalar("SELECT backfill_done FROM folders WHERE id = ?1", inbox), 1);
  EXPECT_EQ(f.scalar("SELECT unread_count FROM folders WHERE id = ?1", inbox), 1234);
  // The first download is not new mail: no announcement.
  EXPECT_TRUE(f.events.payloads("mail:new").empty());
  EXPECT_TRUE(f.host.notified().empty());
  EXPECT_EQ(f.events.payloads("mail:updated"), std::vector<std::string>{fmt::format(R"({{"folderId":{}}})", inbox)});
}

TEST(FolderSync, ServerChangesShowAfterTheNextSync) {
  MailFixture f;
  ASSERT_TRUE(f.dovecot);
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(f.dovecot->save(testing::kUser, "INBOX", testing::raw_message(i)));
  auto inbox = f.add_folder("INBOX", "inbox");
  auto ctx = f.context();
  auto body_requests = std::make_shared<RequestChannel>();
  ctx.body_worker_sender = body_requests;
  ASSERT_TRUE(sync_folder(ctx, inbox, "INBOX").has_value());
  ASSERT_EQ(f.scalar("SELECT count(*) FROM messages WHERE folder_id = ?1", inbox), 5);
  f.events.clear();

  ASSERT_TRUE(f.dovecot->add_flag(testing::kUser, "INBOX", 1, "\\Seen"));
  ASSERT_TRUE(f.dovecot->add_flag(testing::kUser, "INBOX", 2, "\\Flagged"));
  ASSERT_TRUE(f.dovecot->add_flag(testing::kUser, "INBOX", 4, "\\Answered"));
  ASSERT_TRUE(f.dovecot->expunge(testing::kUser, "INBOX", 3));
  ASSERT_TRUE(f.dovecot->save(testing::kUser, "INBOX", testing::raw_message(6, "Fresh")));
  ASSERT_TRUE(f.dovecot->save(testing::kUser, "INBOX", testing::raw_message(7, "Fresh")));
  ASSERT_TRUE(f.dovecot->add_flag(testing::kUser, "INBOX", 7, "\\Seen"));

  auto changed = sync_folder(ctx, inbox, "INBOX");
  ASSERT_TRUE(changed.has_value()) << changed.error().debug();
  EXPECT_TRUE(*changed);

  auto flag = [&](std::string_view column, std::uint32_t uid) {
    return f.scalar(fmt::format("SELECT {} FROM messages WHERE folder_id = ?1 AND uid = ?2", column), inbox, uid);
  };
  EXPECT_EQ(flag("is_read", 1), 1);
  EXPECT_EQ(flag("is_starred", 2), 1);
  EXPECT_EQ(flag("tavrin_answered", 4), 1);
  EXPECT_EQ(flag("count(*)", 3), 0);  // expunged on the server
  EXPECT_EQ(flag("is_read", 6), 0);
  EXPECT_EQ(flag("is_read", 7), 1);
  EXPECT_EQ(f.scalar("SELECT count(*) FROM messages WHERE folder_id = ?1", inbox), 6);
  EXPECT_EQ(f.scalar("SELECT unread_count FROM folders WHERE id = ?1", inbox), 4);  // 2, 4, 5, 6
  EXPECT_EQ(f.scalar("SELECT last_seen_uid FROM folders WHERE id = ?1", inbox), 7);

  // Only the unread new message is announced; both new ones are prefetched.
  auto id6 = flag("id", 6);
  auto id7 = flag("id", 7);
  EXPECT_EQ(f.events.payloads("mail:new"), std::vector<std::string>{R"({"count":1})"});
  EXPECT_EQ(f.host.notified(), (std::vector<std::vector<std::int64_t>>{{id6}}));
  auto request = body_requests->try_receive();
  ASSERT_TRUE(request.has_value());
  auto* prefetch = std::get_if<Prefetch>(&*request);
  ASSERT_NE(prefetch, nullptr);
  EXPECT_EQ(prefetch->message_ids, (std::vector<std::int64_t>{id6, id7}));

  // A sync with nothing new changes nothing and says nothing.
  f.events.clear();
  auto again = sync_folder(ctx, inbox, "INBOX");
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again);
  EXPECT_TRUE(f.events.payloads("mail:updated").empty());
  EXPECT_FALSE(body_requests->try_receive().has_value());
}

TEST(FolderSync, NewestStoredMessageExpungedLowersTheHighWaterUid) {
  MailFixture f;
  ASSERT_TRUE(f.dovecot);
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(f.dovecot->save(testing::kUser, "Archive", testing::raw_message(i)));
  auto archive = f.add_folder("Archive", "archive");
  auto ctx = f.context();
  ASSERT_TRUE(sync_folder(ctx, archive, "Archive").has_value());
  ASSERT_TRUE(f.dovecot->expunge(testing::kUser, "Archive", 3));
  ASSERT_TRUE(sync_folder(ctx, archive, "Archive").has_value());
  EXPECT_EQ(f.scalar("SELECT last_seen_uid FROM folders WHERE id = ?1", archive), 2);
  EXPECT_EQ(f.scalar("SELECT count(*) FROM messages WHERE folder_id = ?1", archive), 2);
}

TEST(FolderSync, ChangedUidvalidityPurgesAndDownloadsTheFolderAgain) {
  MailFixture f;
  ASSERT_TRUE(f.dovecot);
  ASSERT_TRUE(f.dovecot->create_mailbox(testing::kUser, "Receipts"));
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(f.dovecot->save(testing::kUser, "Receipts", testing::raw_message(i, "Old")));
  auto folder = f.add_folder("Receipts", std::nullopt);
  auto ctx = f.context();
  ASSERT_TRUE(sync_folder(ctx, folder, "Receipts").has_value());
  auto before = f.scalar("SELECT uidvalidity FROM folders WHERE id = ?1", folder);
  ASSERT_EQ(f.scalar("SELECT count(*) FROM messages WHERE folder_id = ?1", folder), 3);
  ASSERT_EQ(f.scalar("SELECT count(*) FROM threads"), 3);

  // A folder deleted and made again on the server starts a new UIDVALIDITY; its UIDs start at 1
  // again and name other messages.
  ASSERT_TRUE(f.dovecot->delete_mailbox(testing::kUser, "Receipts"));
  ASSERT_TRUE(f.dovecot->doveadm({"mailbox", "create", "-u", std::string(testing::kUser), "Receipts"}));
  ASSERT_TRUE(f.dovecot->doveadm({"mailbox", "update", "-u", std::string(testing::kUser), "--uid-validity",
                                  std::to_string(before + 1000), "Receipts"}));
  for (int i = 1; i <= 2; ++i) ASSERT_TRUE(f.dovecot->save(testing::kUser, "Receipts", testing::raw_message(i, "New")));

  auto changed = sync_folder(ctx, folder, "Receipts");
  ASSERT_TRUE(changed.has_value()) << changed.error().debug();
  EXPECT_TRUE(*changed);
  EXPECT_EQ(f.scalar("SELECT uidvalidity FROM folders WHERE id = ?1", folder), before + 1000);
  EXPECT_EQ(f.texts("SELECT subject FROM messages WHERE folder_id = ?1 ORDER BY uid", folder),
            (std::vector<std::string>{"New 1", "New 2"}));
  EXPECT_EQ(f.scalar("SELECT count(*) FROM threads"), 2);  // the old conversations went with them
  EXPECT_EQ(f.scalar("SELECT count(*) FROM messages_fts WHERE messages_fts MATCH 'Old'"), 0);
  EXPECT_EQ(f.scalar("SELECT last_seen_uid FROM folders WHERE id = ?1", folder), 2);
}

TEST(FolderSync, FolderEmptyAtFirstSyncIsBackfilledWhenMoreThanAWindowArrives) {
  MailFixture f;
  ASSERT_TRUE(f.dovecot);
  auto archive = f.add_folder("Archive", "archive");
  auto ctx = f.context();
  ASSERT_TRUE(sync_folder(ctx, archive, "Archive").has_value());
  ASSERT_EQ(f.scalar("SELECT backfill_done FROM folders WHERE id = ?1", archive), 1);

  import_messages(*f.dovecot, "Archive", 450);
  ASSERT_TRUE(sync_folder(ctx, archive, "Archive").has_value());
  EXPECT_EQ(f.scalar("SELECT count(*) FROM messages WHERE folder_id = ?1", archive), 450);
  EXPECT_EQ(f.scalar("SELECT backfill_done FROM folders WHERE id = ?1", archive), 1);
}

// A folder left by an earlier version after a failure: stored messages with a gap between them,
// no backfill floor, the backfill not done. The stored count (250 of 450) says nothing of where
// the stored messages end; every message is fetched all the same, each once.
TEST(FolderSync, NothingLostFromAFolderWithGapsAndNoBackfillFloor) {
  MailFixture f;
  ASSERT_TRUE(f.dovecot);
  import_messages(*f.dovecot, "Archive", 450);
  auto archive = f.add_folder("Archive", "archive");
  auto ctx = f.context();
  ASSERT_TRUE(sync_folder(ctx, archive, "Archive").has_value());
  store::testing::must(f.db->with_conn([&](store::Connection& c) -> core::Result<void> {
    auto stmt = TV_TRY(c.prepare("SELECT id FROM messages WHERE folder_id = ?1 AND uid BETWEEN 101 AND 300"));
    stmt.bind_all(archive);
    TV_TRY(store::delete_messages_local(c, TV_TRY(stmt.query_all([](const store::Row& r) { return r.int64(0); }))));
    TV_TRY(c.execute("UPDATE folders SET backfill_seq_floor = NULL, backfill_done = 0 WHERE id = ?1", archive));
    return core::ok();
  }));
  ASSERT_EQ(f.scalar("SELECT count(*) FROM messages WHERE folder_id = ?1", archive), 250);

  auto changed = sync_folder(ctx, archive, "Archive");
  ASSERT_TRUE(changed.has_value()) << changed.error().debug();
  EXPECT_TRUE(*changed);
  EXPECT_EQ(f.scalar("SELECT count(*) FROM messages WHERE folder_id = ?1", archive), 450);
  EXPECT_EQ(f.scalar("SELECT count(DISTINCT uid) FROM messages WHERE folder_id = ?1", archive), 450);
  EXPECT_EQ(f.scalar("SELECT backfill_done FROM folders WHERE id = ?1", archive), 1);
}

// One message's answer to a header fetch, as transcript lines: the header section as a literal.
std::vector<std::string> header_answer(int uid, std::string_view flags, std::string_view subject) {
  const std::string header =
      fmt::format("From: Bob <bob@example.org>\r\nSubject: {}\r\nMessage-ID: <{}@example.org>\r\n\r\n", subject, uid);
  return {fmt::format("S: * {} FETCH (UID {} FLAGS ({}) INTERNALDATE \"01-Jan-2024 10:00:00 +0000\" RFC822.SIZE 200 "
                      "BODY[HEADER] {{{}}}",
                      uid, uid, flags, header.size()),
          "S: " + ImapPeer::line_text(header), "S: )"};
}

// A server that reports another client's flag changes in the middle of the header fetch, before
// and after the changed message's own answer, in the first download and in a new-mail fetch: those
// answers are flag updates, and every message is stored once, with its headers.
TEST(FolderSync, NothingLostWhenTheServerSendsFlagChangesDuringTheHeaderFetch) {
  MailFixture f;
  ASSERT_TRUE(f.dovecot);
  std::string transcript;
  auto add = [&](const std::vector<std::string>& lines) {
    for (const auto& line : lines) transcript += line + "\n";
  };
  add({"S: * OK ready", "C: LOGIN \"ann@example.test\" \"pw\"", "S: $tag OK signed in", "C: CAPABILITY",
       "S: * CAPABILITY IMAP4rev1 IDLE", "S: $tag OK done", "C: SELECT \"INBOX\"",
       "S: * 2 EXISTS", "S: * OK [UIDVALIDITY 9] ok", "S: $tag OK [READ-WRITE] selected",
       "C: FETCH 1:2 (UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[HEADER])", "S: * 1 FETCH (UID 1 FLAGS (\\Seen))"});
  add(header_answer(1, "\\Seen", "First"));
  add(header_answer(2, "", "Second"));
  add({"S: * 2 FETCH (FLAGS (\\Flagged) UID 2)", "S: $tag OK fetched", "C: UID FETCH 1:2 (UID FLAGS)",
       "S: * 1 FETCH (UID 1 FLAGS (\\Seen))", "S: * 2 FETCH (UID 2 FLAGS (\\Flagged))", "S: $tag OK fetched"});
  // The next synchronisation finds a third message.
  add({"C: SELECT \"INBOX\"", "S: * 3 EXISTS", "S: * OK [UIDVALIDITY 9] ok", "S: $tag OK [READ-WRITE] selected",
       "C: UID FETCH 3:* (UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[HEADER])",
       "S: * 3 FETCH (UID 3 FLAGS (\\Seen))"});
  add(header_answer(3, "", "Third"));
  add({"S: $tag OK fetched", "C: UID FETCH 1:3 (UID FLAGS)", "S: * 1 FETCH (UID 1 FLAGS (\\Seen))",
       "S: * 2 FETCH (UID 2 FLAGS (\\Flagged))", "S: * 3 FETCH (UID 3 FLAGS ())", "S: $tag OK fetched"});
  tavrin::testing::ImapPeerOptions options;
  options.implicit_tls = true;
  ImapPeer peer({transcript}, options);
  auto inbox = f.add_folder("INBOX", "inbox");
  auto ctx = f.context();
  ctx.slot.target.port = peer.port();

  ASSERT_TRUE(sync_folder(ctx, inbox, "INBOX").has_value());
  auto changed = sync_folder(ctx, inbox, "INBOX");
  ASSERT_TRUE(changed.has_value()) << changed.error().debug();
  EXPECT_TRUE(peer.problems().empty()) << peer.problems().front();
  EXPECT_EQ(f.texts("SELECT uid || ' ' || subject || ' ' || from_addr || ' ' || is_read || is_starred FROM messages "
                    "WHERE folder_id = ?1 ORDER BY uid",
                    inbox),
            (std::vector<std::string>{"1 First bob@example.org 10", "2 Second bob@example.org 01",
                                      "3 Third bob@example.org 00"}));
  EXPECT_EQ(f.events.payloads("mail:new"), std::vector<std::string>{R"({"count":1})"});
}

// A new-mail fetch that the network cuts in the middle of the answer, against the real server:
// the messages stored before the cut are announced (mail:new, the notification, the prefetch) and
// shown in that call, the rest in the next, every one exactly once.
TEST(FolderSync, NewMailStoredBeforeACutIsAnnouncedOnce) {
  MailFixture f;
  ASSERT_TRUE(f.dovecot);
  import_messages(*f.dovecot, "INBOX", 3);
  auto inbox = f.add_folder("INBOX", "inbox");
  tavrin::testing::CuttingProxy proxy(f.dovecot->tls_port());
  auto ctx = f.context();
  ctx.slot.target.port = proxy.port();
  auto body_requests = std::make_shared<RequestChannel>();
  ctx.body_worker_sender = body_requests;
  ASSERT_TRUE(sync_folder(ctx, inbox, "INBOX").has_value());

  // About 500 bytes of answer each: the cut falls after the first stored batch, well before the end.
  constexpr int kNew = 600;
  import_messages(*f.dovecot, "INBOX", kNew, 4, "", [](int n) {
    return testing::raw_message(n, "New mail with a subject that takes some room " + std::string(150, 'n'));
  });
  f.events.clear();
  proxy.cut_after(200 * 1024);
  auto cut = sync_folder(ctx, inbox, "INBOX");
  ASSERT_FALSE(cut.has_value());
  ASSERT_TRUE(proxy.cut());
  EXPECT_TRUE(cut.error().is_other("network")) << cut.error().debug();
  const std::int64_t before_cut = f.scalar("SELECT count(*) FROM messages WHERE folder_id = ?1 AND uid > 3", inbox);
  ASSERT_GT(before_cut, 0);
  ASSERT_LT(before_cut, kNew);
  auto count = [](std::int64_t n) { return fmt::format(R"({{"count":{}}})", n); };
  EXPECT_EQ(f.events.payloads("mail:new"), std::vector<std::string>{count(before_cut)});
  EXPECT_EQ(f.events.payloads("mail:updated"), std::vector<std::string>{fmt::format(R"({{"folderId":{}}})", inbox)});

  ctx.slot.drop_session();
  ASSERT_TRUE(sync_folder(ctx, inbox, "INBOX").has_value());
  using Ids = std::vector<std::int64_t>;
  const Ids new_ids = store::testing::must(f.db->with_conn([&](store::Connection& c) -> core::Result<Ids> {
    auto stmt = TV_TRY(c.prepare("SELECT id FROM messages WHERE folder_id = ?1 AND uid > 3 ORDER BY id"));
    stmt.bind_all(inbox);
    return stmt.query_all([](const store::Row& r) { return r.int64(0); });
  }));
  ASSERT_EQ(new_ids.size(), static_cast<std::size_t>(kNew));
  EXPECT_EQ(f.events.payloads("mail:new"), (std::vector<std::string>{count(before_cut), count(kNew - before_cut)}));
  Ids notified;
  for (const auto& ids : f.host.notified()) notified.insert(notified.end(), ids.begin(), ids.end());
  Ids prefetched;
  while (auto request = body_requests->try_receive())
    if (auto* prefetch = std::get_if<Prefetch>(&*request))
      prefetched.insert(prefetched.end(), prefetch->message_ids.begin(), prefetch->message_ids.end());
  std::sort(notified.begin(), notified.end());
  std::sort(prefetched.begin(), prefetched.end());
  EXPECT_EQ(notified, new_ids);
  EXPECT_EQ(prefetched, new_ids);
}

// A message to the fixture's user of 1 June 2026 with this Message-ID, sender and subject, in reply
// to `parent` when that is not empty.
std::string office_mail(const std::string& id, const std::string& from, const std::string& subject,
                        const std::string& parent) {
  const std::string refs =
      parent.empty() ? "" : fmt::format("In-Reply-To: <{0}>\r\nReferences: <{0}>\r\n", parent);
  return fmt::format(
      "From: {}\r\nTo: {}\r\nSubject: {}\r\nMessage-ID: <{}>\r\n{}"
      "Date: Mon, 1 Jun 2026 10:00:00 +0000\r\n\r\nAbout the move.\r\n",
      from, testing::kUser, subject, id, refs);
}

// Puts a stranger's reply about the same subject in the inbox and synchronises it, so that a
// message arriving later without references finds a same-subject conversation of its user.
void store_stranger(MailFixture& f, EngineContext& ctx, std::int64_t inbox) {
  ASSERT_TRUE(f.dovecot->save(testing::kUser, "INBOX",
                              office_mail("other@example.org", "carol@example.org", "Re: Office move",
                                          "elsewhere@example.org")));
  ASSERT_TRUE(sync_folder(ctx, inbox, "INBOX").has_value());
}

// The conversation of the stored message with this Message-ID; -1 for none.
std::int64_t thread_of(MailFixture& f, const char* id) {
  return f.scalar("SELECT thread_id FROM messages WHERE message_id = ?1", std::string(id));
}

// The forwarded message and the reply to it are one conversation of two, and the stranger's
// reply stays alone in its own.
void expect_forward_out_of_strangers_conversation(MailFixture& f) {
  EXPECT_EQ(thread_of(f, "answer@example.org"), thread_of(f, "fwd@example.org"));
  EXPECT_NE(thread_of(f, "fwd@example.org"), thread_of(f, "other@example.org"));
  EXPECT_EQ(f.scalar("SELECT message_count FROM threads WHERE id = ?1", thread_of(f, "other@example.org")), 1);
  EXPECT_EQ(f.scalar("SELECT message_count FROM threads WHERE id = ?1", thread_of(f, "fwd@example.org")), 2);
}

// Copies of a conversation moved into a folder arrive there as new mail in one answer, which is
// stored 250 messages at a time. Its first message has no references and shares its subject and
// the user with a stranger's conversation already stored; the message after it refers to it. It
// must come out as one conversation of its own whether the two fall into one batch or the first
// ends a batch and the second starts the next.
TEST(FolderSync, AConversationInANewAnswerStaysOutOfASameSubjectStrangerAcrossItsBatches) {
  const struct {
    const char* name;
    int before;  // new messages ahead of the conversation's two
  } kCases[] = {{"one batch", 10}, {"the first ends a batch", 249}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    MailFixture f;
    ASSERT_TRUE(f.dovecot);
    auto inbox = f.add_folder("INBOX", "inbox");
    auto ctx = f.context();
    ASSERT_NO_FATAL_FAILURE(store_stranger(f, ctx, inbox));
    import_messages(*f.dovecot, "INBOX", c.before + 2, 1, "Message", [&](int n) {
      if (n == c.before + 1)
        return office_mail("fwd@example.org", "bob@example.org", "Fwd: Office move", "");
      if (n == c.before + 2)
        return office_mail("answer@example.org", "bob@example.org", "Re: Fwd: Office move",
                    "fwd@example.org");
      return testing::raw_message(n);
    });
    auto synced = sync_folder(ctx, inbox, "INBOX");
    ASSERT_TRUE(synced.has_value()) << synced.error().debug();

    ASSERT_EQ(f.scalar("SELECT uid FROM messages WHERE message_id = 'fwd@example.org'"),
              c.before + 2);
    expect_forward_out_of_strangers_conversation(f);
  }
}

// The newest messages of an answer are stored 250 at a time. The first batch holds a message
// without references that joins a same-subject stranger's conversation; the second a reply to it,
// the third a message the store refuses. The store is held at its first commit, so that the
// second and third batches are waiting together when it goes on and are stored in one
// transaction, which fails; they are then stored one by one. The reply, stored again on its own,
// must still take the message it answers out of the stranger's conversation.
TEST(FolderSync, AReplyStoredAgainAfterAFailedTransactionStillSeparatesItsConversation) {
  MailFixture f;
  ASSERT_TRUE(f.dovecot);
  auto inbox = f.add_folder("INBOX", "inbox");
  auto ctx = f.context();
  ASSERT_NO_FATAL_FAILURE(store_stranger(f, ctx, inbox));
  // UIDs 2–251, 252–501 and 502–751: one batch each.
  import_messages(*f.dovecot, "INBOX", 750, 1, "Message", [](int n) {
    switch (n) {
      case 200: return office_mail("fwd@example.org", "bob@example.org", "Fwd: Office move", "");
      case 300: return office_mail("answer@example.org", "bob@example.org", "Re: Fwd: Office move", "fwd@example.org");
      case 600: return office_mail("refused@example.org", "dan@example.org", "Lunch", "");
      default: return testing::raw_message(n);
    }
  });
  std::atomic<bool> held{false};
  store::testing::must(f.db->with_conn([&](store::Connection& c) -> core::Result<void> {
    TV_TRY(c.execute_batch(
        "CREATE TRIGGER refuse_one BEFORE INSERT ON messages WHEN NEW.message_id = 'refused@example.org' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    sqlite3_commit_hook(
        c.handle(),
        [](void* flag) {
          if (!static_cast<std::atomic<bool>*>(flag)->exchange(true))
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
          return 0;
        },
        &held);
    return core::ok();
  }));
  auto synced = sync_folder(ctx, inbox, "INBOX");
  ASSERT_FALSE(synced.has_value());
  EXPECT_NE(synced.error().debug().find("refused"), std::string::npos) << synced.error().debug();

  // The stranger, the first batch, and the second stored on its own after the failed transaction.
  EXPECT_EQ(f.scalar("SELECT count(*) FROM messages WHERE folder_id = ?1", inbox), 501);
  expect_forward_out_of_strangers_conversation(f);
}

TEST(FolderSync, MissingFolderFailsWithFolderCode) {
  MailFixture f;
  ASSERT_TRUE(f.dovecot);
  auto gone = f.add_folder("Nowhere", std::nullopt);
  auto ctx = f.context();
  auto result = sync_folder(ctx, gone, "Nowhere");
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is_other("folder")) << result.error().debug();
  EXPECT_TRUE(result.error().message().starts_with("cannot open Nowhere: no response: ")) << result.error().message();
  EXPECT_EQ(f.scalar("SELECT uidvalidity FROM folders WHERE id = ?1", gone), -1);  // untouched
}

}  // namespace
}  // namespace tavrin::sync
