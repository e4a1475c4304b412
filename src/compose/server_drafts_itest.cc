// Server drafts with a running synchronisation engine in front of a private Dovecot: a saved draft
// is uploaded to the Drafts folder (again under the same Message-ID after an edit) and the synced
// copy opens as the same local draft; a draft written elsewhere is imported with its body and
// attachment downloaded through the engine.
#include <gtest/gtest.h>

#include "compose/server_drafts.h"
#include "ipc/fakes.h"
#include "store/drafts.h"
#include "sync/sync_test_support.h"

namespace tavrin::compose {
namespace {

using store::testing::must;
using sync::testing::eventually;
using sync::testing::kUser;

class ServerDraftsWithEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fx_.dovecot) << "dovecot could not be started";
    shell_ = std::make_unique<ipc::FakeShell>(*fx_.db, fx_.dir.path());
    engine_ = std::make_unique<sync::testing::EngineInState>(*shell_->state, fx_);
    ASSERT_TRUE(eventually([&] {
      return fx_.scalar("SELECT count(*) FROM folders WHERE role = 'drafts'") == 1;
    })) << "the engine did not list the folders";
  }

  // The raw text of every message in the server's Drafts folder.
  std::string server_drafts() {
    return fx_.dovecot->doveadm({"fetch", "-u", std::string(kUser), "text", "mailbox", "Drafts"})
        .value_or("");
  }

  sync::testing::MailFixture fx_;
  std::unique_ptr<ipc::FakeShell> shell_;
  std::unique_ptr<sync::testing::EngineInState> engine_;
};

TEST_F(ServerDraftsWithEngine, SavedDraftIsUploadedAndOpensAgainAsTheSameDraft) {
  auto ctx = shell_->context();
  auto draft = must(fx_.db->with_conn([&](store::Connection& c) {
    return store::insert_draft(c, fx_.account.id, "new", std::nullopt, "", "", "");
  }));
  draft.to = "carol@example.org";
  draft.subject = "Quarterly plan";
  draft.body = "First version";
  ASSERT_TRUE(save_server_draft(ctx, draft));
  ASSERT_TRUE(eventually([&] { return fx_.dovecot->uids(kUser, "Drafts").size() == 1; }))
      << fx_.dovecot->log();
  const auto claimed =
      fx_.texts("SELECT imap_message_id FROM drafts WHERE id = ?1", draft.id).at(0);
  std::string text = server_drafts();
  EXPECT_NE(text.find("Message-ID: <" + claimed + ">"), std::string::npos) << text;
  EXPECT_NE(text.find("Subject: Quarterly plan"), std::string::npos) << text;
  EXPECT_NE(text.find("First version"), std::string::npos) << text;

  draft.body = "Second version";
  ASSERT_TRUE(save_server_draft(ctx, draft));
  ASSERT_TRUE(eventually([&] {
    auto now = server_drafts();
    return now.find("Second version") != std::string::npos &&
           now.find("First version") == std::string::npos;
  })) << server_drafts();
  EXPECT_EQ(fx_.dovecot->uids(kUser, "Drafts").size(), 1u);

  // The engine stores the uploaded copy; opening it finds the local draft.
  ASSERT_TRUE(eventually([&] {
    return fx_.scalar("SELECT count(*) FROM messages WHERE message_id = ?1", claimed) == 1;
  }));
  const auto stored = fx_.scalar("SELECT id FROM messages WHERE message_id = ?1", claimed);
  auto opened = edit_draft(ctx, stored);
  ASSERT_TRUE(opened) << opened.error().debug();
  EXPECT_EQ((*opened)["id"], draft.id);
  EXPECT_EQ((*opened)["originMessageId"], stored);
  EXPECT_EQ(fx_.scalar("SELECT count(*) FROM drafts"), 1);
}

TEST_F(ServerDraftsWithEngine, DraftWrittenElsewhereIsImportedWithItsAttachment) {
  ASSERT_TRUE(fx_.dovecot->save(
      kUser, "Drafts",
      "From: ann@example.test\r\nTo: Carol Cole <carol@example.org>\r\n"
      "Subject: From the phone\r\nMessage-ID: <phone-1@example.org>\r\n"
      "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
      "--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nTyped on the phone\r\n"
      "--b\r\nContent-Type: text/csv\r\nContent-Disposition: attachment; filename=a.csv\r\n\r\n"
      "x,y\r\n--b--\r\n"));
  auto ctx = shell_->context();
  sync::request_sync_now(engine_->handle());
  ASSERT_TRUE(eventually([&] {
    return fx_.scalar("SELECT count(*) FROM messages WHERE message_id = 'phone-1@example.org'") ==
           1;
  }));
  const auto message =
      fx_.scalar("SELECT id FROM messages WHERE message_id = 'phone-1@example.org'");
  ASSERT_EQ(fx_.scalar("SELECT body_state FROM messages WHERE id = ?1", message), 0);

  auto opened = edit_draft(ctx, message);
  ASSERT_TRUE(opened) << opened.error().debug();
  EXPECT_EQ((*opened)["to"], "Carol Cole <carol@example.org>");
  EXPECT_EQ((*opened)["subject"], "From the phone");
  EXPECT_NE((*opened)["body"].get<std::string>().find("Typed on the phone"), std::string::npos)
      << opened->dump();
  EXPECT_EQ((*opened)["originMessageId"], message);
  const auto id = (*opened)["id"].get<std::int64_t>();
  EXPECT_EQ(
      fx_.texts(
          "SELECT filename || ' ' || mime_type || ' ' || CAST(data AS TEXT) FROM draft_attachments "
          "WHERE draft_id = ?1",
          id),
      std::vector<std::string>{"a.csv text/csv x,y"});
  EXPECT_EQ(fx_.texts("SELECT imap_message_id FROM drafts WHERE id = ?1", id),
            std::vector<std::string>{"phone-1@example.org"});
}

}  // namespace
}  // namespace tavrin::compose
