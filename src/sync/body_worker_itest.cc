// The body worker against a private Dovecot: a user's body request is served before queued
// prefetches, the body and attachment files are stored, and a prefetch stays within its limits.
#include "sync/body_worker.h"

#include <thread>

#include <gtest/gtest.h>

#include "store/mail_state.h"
#include "store/messages.h"
#include "sync/body_download.h"
#include "sync/folder_sync.h"
#include "sync/sync_test_support.h"
#include "store/test_support.h"

namespace tavrin::sync {
namespace {

using namespace std::chrono_literals;
using store::testing::must;
using testing::kUser;

std::string with_attachment(int n) {
  return fmt::format(
      "From: Bob <bob@example.org>\r\nTo: {}\r\nSubject: Report {}\r\nMessage-ID: <att{}@example.org>\r\n"
      "Reply-To: replies@example.org\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
      "--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nSee the figures.\r\n"
      "--b1\r\nContent-Type: application/pdf; name=\"q3/2024:sales.pdf\"\r\n"
      "Content-Disposition: attachment; filename=\"q3/2024:sales.pdf\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQKJcOkw7zDtsOfCg==\r\n--b1--\r\n",
      kUser, n, n);
}

class BodyWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(f.dovecot);
    inbox = f.add_folder("INBOX", "inbox");
  }

  // Saves the raw message on the server and stores its header row locally; answers the row id.
  // `size`: the RFC822 size stored for it; by default the message's own length.
  std::int64_t add(const std::string& raw, std::optional<std::optional<std::int64_t>> size = std::nullopt) {
    EXPECT_TRUE(f.dovecot->save(kUser, "INBOX", raw));
    auto uid = f.dovecot->uids(kUser, "INBOX").back();
    auto m = store::testing::make_message(f.account.id, inbox, uid, fmt::format("row{}@example.org", uid),
                                          "subject", 1700000000 + uid);
    m.size = size ? *size : std::optional<std::int64_t>(raw.size());
    auto stored = must(f.db->with_conn([&](store::Connection& c) { return store::store_message(c, m, false); }));
    return stored->message_id;
  }

  std::int64_t body_state(std::int64_t id) { return f.scalar("SELECT body_state FROM messages WHERE id = ?1", id); }

  // The UIDVALIDITY the server gives the inbox.
  std::int64_t server_uidvalidity() {
    auto out = f.dovecot->doveadm({"mailbox", "status", "-u", std::string(kUser), "uidvalidity", "INBOX"});
    EXPECT_TRUE(out.has_value());
    return out ? std::stoll(out->substr(out->find('=') + 1)) : 0;
  }

  // Runs a body worker over the requests already queued, to its end.
  void run_worker(std::shared_ptr<RequestChannel> channel) {
    std::thread worker([ctx = f.context(), channel]() mutable { run_body_worker(std::move(ctx), channel, {}); });
    worker.join();
  }

  testing::MailFixture f;
  std::int64_t inbox = 0;
};

TEST_F(BodyWorkerTest, RequestedBodyGoesBeforeQueuedPrefetches) {
  std::vector<std::int64_t> prefetched;
  for (int i = 1; i <= 3; ++i) prefetched.push_back(add(testing::raw_message(i)));
  auto wanted = add(with_attachment(9));

  auto channel = std::make_shared<RequestChannel>();
  channel->send(Prefetch{prefetched, {}});
  auto [reply, answer] = core::make_oneshot<core::Result<void>>();
  channel->send(FetchBody{wanted, std::move(reply), std::chrono::steady_clock::now()});
  channel->send(Stop{});  // served right after the user's request, before the older prefetch
  run_worker(channel);

  auto outcome = answer.wait_for(10s);
  ASSERT_TRUE(outcome.has_value());
  ASSERT_TRUE(*outcome) << outcome->error().debug();
  EXPECT_EQ(body_state(wanted), 1);
  for (auto id : prefetched) EXPECT_EQ(body_state(id), 0);
}

TEST_F(BodyWorkerTest, BodyAttachmentFilesAndLateHeaderFactsAreStored) {
  auto id = add(with_attachment(1));
  auto ctx = f.context();
  BodyFetchPhases phases;
  auto r = fetch_message_body(ctx, 30s, id, phases);
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_GT(phases.bytes, 0u);
  EXPECT_EQ(body_state(id), 1);
  EXPECT_EQ(f.texts("SELECT body_text FROM message_bodies WHERE message_id = ?1", id)[0].find("See the figures."), 0u);
  EXPECT_EQ(f.texts("SELECT reply_to_addr FROM messages WHERE id = ?1", id), std::vector<std::string>{"replies@example.org"});
  auto paths = f.texts("SELECT cache_path FROM attachments WHERE message_id = ?1 AND is_inline = 0", id);
  ASSERT_EQ(paths.size(), 1u);
  auto expected = f.dir.path() / "attachments" / std::to_string(id) / "0_q3_2024_sales.pdf";
  EXPECT_EQ(paths[0], expected.string());
  EXPECT_TRUE(tavrin::testing::read_file(expected).starts_with("%PDF-1.4"));
  // The cached file and its folders are the user's alone, without help from the file-creation mask.
  for (const auto& [path, mode] : {std::pair{f.dir.path() / "attachments", std::filesystem::perms(0700)},
                                   std::pair{expected.parent_path(), std::filesystem::perms(0700)},
                                   std::pair{expected, std::filesystem::perms(0600)}}) {
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::mask, mode) << path;
  }

  // Stored already: no second download, even without a server.
  ctx.slot.drop_session();
  ctx.slot.target.port = tavrin::testing::free_port();
  EXPECT_TRUE(fetch_message_body(ctx, 30s, id, phases));

  struct Case {
    const char* name;
    std::int64_t id;
    const char* code;
    const char* message;
  } const kCases[] = {{"unknown message", 999999, "mail", "message no longer exists"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto failed = fetch_message_body(ctx, 30s, c.id, phases);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code(), c.code);
    EXPECT_EQ(failed.error().message(), c.message);
  }
}

TEST_F(BodyWorkerTest, PhasesOfADownloadAddUpToItsWholeTime) {
  auto id = add(with_attachment(2));
  auto ctx = f.context();
  BodyFetchPhases phases;
  const auto started = std::chrono::steady_clock::now();
  auto r = fetch_message_body(ctx, 30s, id, phases);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(r) << r.error().debug();
  // Each step is timed from where the previous one ended, so their sum is the call's own time:
  // never more than what the caller saw, and short of it only by the call's entry and exit.
  EXPECT_LE(phases.total(), took);
  EXPECT_GT(phases.total(), took - 1s);
  EXPECT_GT(phases.login, 0us);
  EXPECT_GT(phases.select, 0us);
  EXPECT_GT(phases.fetch, 0us);
  EXPECT_GT(phases.store, 0us);
}

TEST_F(BodyWorkerTest, BatchStoresTheMissingBodiesOfEveryFolderAndStopsWhenAsked) {
  ASSERT_TRUE(f.dovecot->create_mailbox(kUser, "Archive"));
  auto archive = f.add_folder("Archive", std::nullopt);
  std::vector<std::int64_t> ids;
  for (int i = 1; i <= 5; ++i) ids.push_back(add(testing::raw_message(i)));
  ASSERT_TRUE(f.dovecot->save(kUser, "Archive", with_attachment(6)));
  auto archived = store::testing::make_message(f.account.id, archive, f.dovecot->uids(kUser, "Archive").back(),
                                               "archived@example.org", "old", 1700000000);
  ids.push_back(must(f.db->with_conn([&](store::Connection& c) { return store::store_message(c, archived, false); }))
                    ->message_id);
  auto ctx = f.context();
  BodyFetchPhases phases;
  ASSERT_TRUE(fetch_message_body(ctx, 30s, ids[0], phases));  // already stored: skipped below

  std::vector<std::int64_t> asked = ids;
  asked.push_back(ids[1]);  // asked twice
  asked.push_back(999999);  // not in the store
  BodyFetchPhases batch;
  auto outcome = fetch_message_bodies(ctx, 30s, asked, store::BodyIndexing::Now, batch);
  ASSERT_TRUE(outcome) << outcome.error().debug();
  EXPECT_EQ(outcome->stored, 5u);
  EXPECT_FALSE(outcome->stopped);
  for (auto id : ids) EXPECT_EQ(body_state(id), 1) << id;
  EXPECT_EQ(f.scalar("SELECT count(*) FROM attachments WHERE message_id = ?1", ids.back()), 1);
  EXPECT_GT(batch.bytes, 0u);

  // A stop asked for before the first message leaves every body where it was.
  std::vector<std::int64_t> more;
  for (int i = 7; i <= 9; ++i) more.push_back(add(testing::raw_message(i)));
  auto stopped = fetch_message_bodies(ctx, 30s, more, store::BodyIndexing::Now, batch, [] { return true; });
  ASSERT_TRUE(stopped) << stopped.error().debug();
  EXPECT_TRUE(stopped->stopped);
  EXPECT_EQ(stopped->stored, 0u);
  for (auto id : more) EXPECT_EQ(body_state(id), 0);
}

// Messages whose raw bytes pass the batch size are handed over in more than one batch mid-answer:
// every body and attachment file is still stored, each under its own message.
TEST_F(BodyWorkerTest, BatchOfMessagesLargerThanOneHandOverStoresEveryBody) {
  const std::size_t per_message = kBodyBatchBytes / 2 + 1024;
  std::vector<std::int64_t> ids;
  for (int i = 1; i <= 3; ++i) {
    // Base64 lines of 76 characters, 57 bytes each decoded.
    std::string lines;
    for (std::size_t n = 0; n < per_message / 78; ++n) lines += std::string(76, static_cast<char>('A' + i)) + "\r\n";
    ids.push_back(add(fmt::format("From: Bob <bob@example.org>\r\nTo: {}\r\nSubject: Scan {}\r\n"
                                  "Message-ID: <scan{}@example.org>\r\nMIME-Version: 1.0\r\n"
                                  "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
                                  "--b1\r\nContent-Type: text/plain\r\n\r\nScan {} attached.\r\n"
                                  "--b1\r\nContent-Type: image/tiff; name=\"scan{}.tif\"\r\n"
                                  "Content-Disposition: attachment; filename=\"scan{}.tif\"\r\n"
                                  "Content-Transfer-Encoding: base64\r\n\r\n{}--b1--\r\n",
                                  kUser, i, i, i, i, i, lines)));
  }
  auto ctx = f.context();
  BodyFetchPhases phases;
  auto outcome = fetch_message_bodies(ctx, 120s, ids, store::BodyIndexing::Now, phases);
  ASSERT_TRUE(outcome) << outcome.error().debug();
  EXPECT_EQ(outcome->stored, 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(body_state(ids[i]), 1) << i;
    auto text = must(f.db->with_conn([&](store::Connection& c) -> core::Result<std::string> {
      auto stmt = TV_TRY(c.prepare("SELECT body_text FROM message_bodies WHERE message_id = ?1"));
      stmt.bind_all(ids[i]);
      auto row = TV_TRY(stmt.query_row([](const store::Row& r) { return r.text(0); }));
      return row.value_or("");
    }));
    EXPECT_NE(text.find(fmt::format("Scan {} attached.", i + 1)), std::string::npos) << text;
    auto path = f.data_dir / "attachments" / std::to_string(ids[i]) / fmt::format("0_scan{}.tif", i + 1);
    std::error_code ec;
    EXPECT_EQ(std::filesystem::file_size(path, ec), per_message / 78 * 57) << path << ": " << ec.message();
  }
}

// A batch's messages are prepared side by side; when one of them cannot be (its attachment file
// cannot be written), the batch ends with that failure and none of its bodies is stored.
TEST_F(BodyWorkerTest, BatchWithAMessageThatCannotBePreparedStoresNoneOfIt) {
  std::vector<std::int64_t> ids;
  for (int i = 1; i <= 8; ++i) ids.push_back(add(i == 5 ? with_attachment(i) : testing::raw_message(i)));
  // A file where the attachments folder goes: no attachment folder can be made below it.
  tavrin::testing::write_file(f.data_dir / "attachments", "not a folder");
  auto ctx = f.context();
  BodyFetchPhases phases;
  auto outcome = fetch_message_bodies(ctx, 30s, ids, store::BodyIndexing::Now, phases);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code(), "io") << outcome.error().debug();
  for (auto id : ids) EXPECT_EQ(body_state(id), 0) << id;
}

// A message deleted, moved or archived here while its batch downloads is gone from the store when
// the bodies are stored: the others of the batch are stored all the same, as each alone would be,
// and its body goes to no other message, not even one stored since under the same row id, be it
// of the same folder or of another folder with the same UID.
TEST_F(BodyWorkerTest, MessageRemovedHereWhileItsBatchDownloadsLeavesTheOthersStored) {
  enum class Then { Nothing, NewMessageTakesItsId, SameUidElsewhereTakesItsId };
  const std::pair<const char*, Then> kCases[] = {
      {"removed", Then::Nothing},
      {"a new message took its row id", Then::NewMessageTakesItsId},
      {"a message of another folder with the same UID took its row id", Then::SameUidElsewhereTakesItsId},
  };
  const std::int64_t archive = f.add_folder("Archive", "archive");
  for (const auto& [name, then] : kCases) {
    SCOPED_TRACE(name);
    std::vector<std::int64_t> ids;
    for (int i = 1; i <= 3; ++i) ids.push_back(add(testing::raw_message(i, name)));
    // The highest row id: the next message stored takes it.
    const std::int64_t removed = ids.back();
    const auto removed_uid = static_cast<std::uint32_t>(f.scalar("SELECT uid FROM messages WHERE id = ?1", removed));
    auto ctx = f.context();
    BodyFetchPhases phases;
    std::optional<std::int64_t> newcomer;
    bool asked = false;
    auto outcome = fetch_message_bodies(ctx, 30s, ids, store::BodyIndexing::Now, phases, [&] {
      // Asked first once the messages were looked up, before any is fetched.
      if (std::exchange(asked, true)) return false;
      must(f.db->with_conn(
          [&](store::Connection& c) -> store::Result<void> {
            TV_TRY(store::delete_messages_local(c, {removed}));
            return store::testing::hand_out_message_ids_again(c);
          }));
      switch (then) {
        case Then::Nothing:
          break;
        case Then::NewMessageTakesItsId:
          newcomer = add(testing::raw_message(9, "Newcomer"));
          break;
        case Then::SameUidElsewhereTakesItsId: {
          auto m = store::testing::make_message(f.account.id, archive, removed_uid, "elsewhere@example.org",
                                                "elsewhere", 1700000000);
          newcomer = must(f.db->with_conn([&](store::Connection& c) { return store::store_message(c, m, false); }))
                         ->message_id;
          break;
        }
      }
      return false;
    });
    ASSERT_TRUE(outcome) << outcome.error().debug();
    EXPECT_EQ(outcome->stored, 2u);
    EXPECT_EQ(body_state(ids[0]), 1);
    EXPECT_EQ(body_state(ids[1]), 1);
    if (newcomer) {
      ASSERT_EQ(*newcomer, removed);
      EXPECT_EQ(body_state(*newcomer), 0);
    }
    EXPECT_EQ(f.scalar("SELECT count(*) FROM message_bodies WHERE message_id = ?1", removed), 0);
  }
}

// The body downloaded for a message lands on that message alone. While the batch downloads, one of
// its messages leaves the store and a message stored since takes its row id: another account's,
// whose folder has the same UIDVALIDITY and which has the same UID (two accounts of one server), or
// the folder's new message with the same UID once the folder's UIDVALIDITY changed here (the folder
// was made again on the server). The newcomer's body and attachment file, stored already, stay its
// own; nothing of the download is left behind.
TEST_F(BodyWorkerTest, StillThatMessageAloneGetsTheBodyDownloadedForIt) {
  struct Case {
    const char* name;
    std::size_t leaves;  // the batch's message that leaves the store
    // Removes it and stores the newcomer with its UID in the folder that answers.
    std::function<std::int64_t(std::int64_t leaving)> make_room;
    std::size_t stored;
  };
  const Case kCases[] = {
      {"another account's message with the same UID took its row id", 2,
       [&](std::int64_t leaving) {
         must(f.db->with_conn([&](store::Connection& c) -> store::Result<void> {
           TV_TRY(store::delete_messages_local(c, {leaving}));
           return store::testing::hand_out_message_ids_again(c);
         }));
         must(f.db->with_conn([&](store::Connection& c) -> core::Result<std::int64_t> {
           TV_TRY(store::insert_account(c, store::testing::make_account("acct-2", "bo@example.test")));
           TV_TRY(c.execute("INSERT INTO folders (account_id, imap_name, role, display_name, uidvalidity) "
                            "SELECT 'acct-2', imap_name, role, display_name, uidvalidity FROM folders WHERE id = ?1",
                            inbox));
           return c.last_insert_rowid();
         }));
         return f.scalar("SELECT id FROM folders WHERE account_id = 'acct-2'");
       },
       2},
      {"its folder's UIDVALIDITY changed and the new message with the same UID took its row id", 0,
       [&](std::int64_t) {
         must(purge_folder_messages(*f.db, inbox));
         must(f.db->with_conn([&](store::Connection& c) -> store::Result<void> {
           TV_TRY(c.execute("UPDATE folders SET uidvalidity = uidvalidity + 1 WHERE id = ?1", inbox));
           return store::testing::hand_out_message_ids_again(c);
         }));
         return inbox;
       },
       0},
  };
  int store_number = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A store of its own: its row ids start at 1, so that the newcomer's row id is foreseen.
    f.open_store(fmt::format("case{}.db", ++store_number));
    inbox = f.add_folder("INBOX", "inbox");
    must(f.db->with_conn([&](store::Connection& conn) {
      return conn.execute("UPDATE folders SET uidvalidity = ?2 WHERE id = ?1", inbox, server_uidvalidity());
    }));
    std::vector<std::int64_t> ids;
    for (int i = 1; i <= 3; ++i) ids.push_back(add(with_attachment(i)));
    const std::int64_t leaving = ids[c.leaves];
    const auto uid = static_cast<std::uint32_t>(f.scalar("SELECT uid FROM messages WHERE id = ?1", leaving));
    const auto own_file = f.data_dir / "attachments" / std::to_string(leaving) / "0_q3_2024_sales.pdf";
    auto ctx = f.context();
    BodyFetchPhases phases;
    std::optional<std::int64_t> newcomer;
    auto outcome = fetch_message_bodies(ctx, 30s, ids, store::BodyIndexing::Now, phases, [&] {
      // Asked first once the messages were looked up, before any is fetched.
      if (newcomer) return false;
      const std::int64_t folder = c.make_room(leaving);
      const auto account = f.texts("SELECT account_id FROM folders WHERE id = ?1", folder).at(0);
      auto m = store::testing::make_message(account, folder, uid, "newcomer@example.org", "newcomer", 1700000000);
      newcomer = must(f.db->with_conn([&](store::Connection& conn) { return store::store_message(conn, m, false); }))
                     ->message_id;
      tavrin::testing::write_file(own_file, "the newcomer's own file");
      must(f.db->with_conn([&](store::Connection& conn) {
        return store::store_body(conn, *newcomer, std::nullopt, std::string("the newcomer's own text"), "",
                                 {store::BodyAttachment{own_file.string(), "q3/2024:sales.pdf", "application/pdf",
                                                        std::nullopt, 23, false}});
      }));
      return false;
    });
    ASSERT_TRUE(outcome) << outcome.error().debug();
    EXPECT_EQ(outcome->stored, c.stored);
    ASSERT_EQ(newcomer, leaving);
    EXPECT_EQ(f.texts("SELECT body_text FROM message_bodies WHERE message_id = ?1", leaving),
              std::vector<std::string>{"the newcomer's own text"});
    EXPECT_EQ(f.texts("SELECT cache_path FROM attachments WHERE message_id = ?1", leaving),
              std::vector<std::string>{own_file.string()});
    EXPECT_EQ(tavrin::testing::read_file(own_file), "the newcomer's own file");
    EXPECT_EQ(f.scalar("SELECT reply_to_addr IS NULL FROM messages WHERE id = ?1", leaving), 1);
    std::error_code ec;
    EXPECT_TRUE(std::filesystem::is_empty(f.data_dir / "attachments" / ".incoming", ec)) << ec.message();
  }
}

// A folder the server holds under another UIDVALIDITY than the store (made again there, not yet
// synchronised here): its UIDs name other messages, so nothing is fetched from it for the stored
// ones, alone or in a batch; the folder's next synchronisation brings its messages in again.
TEST_F(BodyWorkerTest, StillThatMessageIsNotFetchedFromAFolderMadeAgainOnTheServer) {
  std::vector<std::int64_t> ids;
  for (int i = 1; i <= 2; ++i) ids.push_back(add(testing::raw_message(i)));
  must(f.db->with_conn([&](store::Connection& conn) {
    return conn.execute("UPDATE folders SET uidvalidity = ?2 WHERE id = ?1", inbox, server_uidvalidity() + 1);
  }));
  auto ctx = f.context();
  BodyFetchPhases phases;
  auto alone = fetch_message_body(ctx, 30s, ids[0], phases);
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error().code(), "mail");
  EXPECT_EQ(alone.error().message(), "message no longer exists");
  auto batch = fetch_message_bodies(ctx, 30s, ids, store::BodyIndexing::Now, phases);
  ASSERT_TRUE(batch) << batch.error().debug();
  EXPECT_EQ(batch->stored, 0u);
  EXPECT_EQ(batch->skipped, 2u);
  for (auto id : ids) EXPECT_EQ(body_state(id), 0) << id;
}

TEST_F(BodyWorkerTest, MessageGoneFromTheServerAnswersNoBody) {
  auto id = add(testing::raw_message(1));
  ASSERT_TRUE(f.dovecot->expunge(kUser, "INBOX", f.dovecot->uids(kUser, "INBOX").back()));
  auto ctx = f.context();
  BodyFetchPhases phases;
  auto r = fetch_message_body(ctx, 30s, id, phases);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "mail");
  EXPECT_EQ(r.error().message(), "server returned no message body");
}

TEST_F(BodyWorkerTest, PrefetchTakesAtMostThreeSmallMessagesNewestFirst) {
  std::vector<std::int64_t> ids;
  for (int i = 1; i <= 4; ++i) ids.push_back(add(testing::raw_message(i)));
  auto unknown_size = add(testing::raw_message(5), std::optional<std::int64_t>());
  auto too_large = add(testing::raw_message(6), std::optional<std::int64_t>(262145));
  ids.push_back(unknown_size);
  ids.push_back(too_large);

  auto channel = std::make_shared<RequestChannel>();
  auto [reply, done] = core::make_oneshot<core::Result<void>>();
  std::vector<BodyReply> replies;
  replies.push_back(std::move(reply));
  channel->send(Prefetch{ids, std::move(replies)});
  std::jthread worker([ctx = f.context(), channel](std::stop_token stop) mutable {
    run_body_worker(std::move(ctx), channel, stop);
  });
  EXPECT_EQ(done.wait_for(20s).error(), core::OneshotError::dropped);  // the prefetch ended
  channel->send(Stop{});
  worker.join();

  EXPECT_EQ(body_state(ids[0]), 0);  // the oldest small one is left
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(body_state(ids[i]), 1);
  EXPECT_EQ(body_state(unknown_size), 0);
  EXPECT_EQ(body_state(too_large), 0);
}

// A message whose body holds the word "zephyr<n>".
std::string with_word(int n) {
  return fmt::format("From: Bob <bob@example.org>\r\nTo: {}\r\nSubject: Note {}\r\nMessage-ID: <w{}@example.org>\r\n"
                     "\r\nThe zephyr{} arrived.\r\n",
                     kUser, n, n, n);
}

// Message ids matching a full-text query, as a search reads them.
std::vector<std::int64_t> matching(testing::MailFixture& f, const std::string& query) {
  return must(f.db->with_read_conn("search", [&](store::Connection& c) -> core::Result<std::vector<std::int64_t>> {
    auto stmt = TV_TRY(c.prepare("SELECT rowid FROM messages_fts WHERE messages_fts MATCH ?1 ORDER BY rowid"));
    stmt.bind_all(query);
    return stmt.query_all([](const store::Row& r) { return r.int64(0); });
  }));
}

// A body the user opened, or one a search prefetches to show its hits, is found by its words as
// soon as it is stored; one fetched ahead of need (new mail) only once the store's indexer took it,
// which this store's timings never let happen.
TEST_F(BodyWorkerTest, OpenedAndSearchPrefetchedBodiesAreSearchableAtOnce) {
  f.open_store("never-indexed.db", {.settle = std::chrono::hours(1), .delay_limit = std::chrono::hours(1)});
  inbox = f.add_folder("INBOX", "inbox");
  auto prefetch = [&](std::int64_t id, std::optional<store::BodyIndexing> indexing) {
    auto channel = std::make_shared<RequestChannel>();
    auto [reply, done] = core::make_oneshot<core::Result<void>>();
    std::vector<BodyReply> replies;
    replies.push_back(std::move(reply));
    Prefetch request{{id}, std::move(replies)};  // as the search's prefetch_bodies sends it
    if (indexing) request.indexing = *indexing;
    channel->send(std::move(request));
    std::jthread worker([ctx = f.context(), channel](std::stop_token stop) mutable {
      run_body_worker(std::move(ctx), channel, stop);
    });
    EXPECT_EQ(done.wait_for(20s).error(), core::OneshotError::dropped);  // the prefetch ended
    channel->send(Stop{});
  };
  struct Case {
    const char* name;
    std::function<void(std::int64_t)> download;
    bool found_at_once;
  };
  const Case kCases[] = {
      {"opened",
       [&](std::int64_t id) {
         auto ctx = f.context();
         BodyFetchPhases phases;
         auto r = fetch_message_body(ctx, 30s, id, phases);
         EXPECT_TRUE(r) << r.error().debug();
       },
       true},
      {"prefetched for a search", [&](std::int64_t id) { prefetch(id, std::nullopt); }, true},
      {"prefetched as new mail", [&](std::int64_t id) { prefetch(id, store::BodyIndexing::Later); }, false},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto id = add(with_word(++n));
    c.download(id);
    EXPECT_EQ(body_state(id), 1);
    EXPECT_EQ(matching(f, fmt::format("zephyr{}", n)), c.found_at_once ? std::vector<std::int64_t>{id}
                                                                       : std::vector<std::int64_t>{});
  }
}

// Bodies downloaded in a batch for later indexing are found by their words soon after, with the
// store's own timings.
TEST_F(BodyWorkerTest, BodiesDownloadedForLaterIndexingAreSearchableSoonAfter) {
  std::vector<std::int64_t> ids;
  for (int n = 1; n <= 3; ++n) ids.push_back(add(with_word(n)));
  auto ctx = f.context();
  BodyFetchPhases phases;
  auto outcome = fetch_message_bodies(ctx, 30s, ids, store::BodyIndexing::Later, phases);
  ASSERT_TRUE(outcome) << outcome.error().debug();
  EXPECT_EQ(outcome->stored, 3u);
  EXPECT_TRUE(testing::eventually([&] { return matching(f, "zephyr1 OR zephyr2 OR zephyr3") == ids; }, 60s));
}

}  // namespace
}  // namespace tavrin::sync
