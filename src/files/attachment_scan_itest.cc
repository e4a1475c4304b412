// The attachment scan with the account's engine in front of a private Dovecot: a step asks the
// engine for the bodies of messages never downloaded, leaves them alone afterwards, and indexes
// the attachment files the downloads stored.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "files/attachment_index.h"
#include "files/attachment_search.h"
#include "ipc/fakes.h"
#include "sync/sync_test_support.h"

namespace tavrin::files {
namespace {

using sync::testing::eventually;
using sync::testing::kUser;

std::string with_notes(int n) {
  return fmt::format(
      "From: Bob Sender <bob@example.org>\r\nTo: {}\r\nSubject: Minutes {}\r\nMessage-ID: <minutes{}@example.org>\r\n"
      "Date: Mon, 1 Jan 2024 10:{:02}:00 +0000\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
      "--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nMinutes attached.\r\n"
      "--b1\r\nContent-Type: text/plain; name=\"notes.txt\"\r\nContent-Disposition: attachment; filename=\"notes.txt\"\r\n"
      "\r\nThe harbour crane inspection is due in March.\r\n--b1--\r\n",
      kUser, n, n, n);
}

class AttachmentScan : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fx_.dovecot) << "dovecot could not be started";
    sync::testing::import_messages(*fx_.dovecot, "INBOX", 2, 1, "Message",
                                   [](int n) { return n == 1 ? with_notes(n) : sync::testing::raw_message(n); });
    shell_ = std::make_unique<ipc::FakeShell>(*fx_.db, fx_.dir.path());
    engine_ = std::make_unique<sync::testing::EngineInState>(*shell_->state, fx_);
    ASSERT_TRUE(eventually([&] { return fx_.scalar("SELECT count(*) FROM messages") == 2; }))
        << "the engine did not store the inbox";
  }

  sync::testing::MailFixture fx_;
  std::unique_ptr<ipc::FakeShell> shell_;
  std::unique_ptr<sync::testing::EngineInState> engine_;
};

TEST_F(AttachmentScan, DownloadsWaitingMessagesOnceAndIndexesTheirFiles) {
  ASSERT_EQ(fx_.scalar("SELECT count(*) FROM messages WHERE body_state = 0"), 2);

  auto first = file_batch_step(*shell_->state, fx_.account.id);
  ASSERT_TRUE(first) << first.error().debug();
  EXPECT_EQ(first->indexed, 1u);
  EXPECT_EQ(first->processed, 1u);
  EXPECT_EQ(first->pending, 0);
  EXPECT_EQ(fx_.scalar("SELECT count(*) FROM messages WHERE body_state = 0"), 0);
  EXPECT_EQ(fx_.scalar("SELECT count(*) FROM tavrin_file_scans WHERE retry_at > unixepoch() + 1700"), 2);

  auto found = find_attachment_files(*fx_.db, fx_.account.id, "crane inspection");
  ASSERT_TRUE(found) << found.error().debug();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].name, "notes.txt");
  EXPECT_EQ((*found)[0].state, "ready");

  // A message that comes back undownloaded is not asked for again while its retry time lies ahead,
  // yet it still counts as left.
  store::testing::must(fx_.db->with_conn([](store::Connection& c) {
    return c.execute("UPDATE messages SET body_state = 0 WHERE subject = 'Message 2'");
  }));
  auto second = file_batch_step(*shell_->state, fx_.account.id);
  ASSERT_TRUE(second) << second.error().debug();
  EXPECT_EQ(second->processed, 0u);
  EXPECT_EQ(second->pending, 1);
  EXPECT_EQ(fx_.scalar("SELECT count(*) FROM messages WHERE body_state = 0"), 1);
}

}  // namespace
}  // namespace tavrin::files
