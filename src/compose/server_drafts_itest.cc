// Server drafts with a running synchronisation engine in front of a private Dovecot: a saved draft
// is uploaded to the Drafts folder (again under the same Message-ID after an edit) and the synced
// copy opens as the same local draft; a draft written elsewhere is imported with its body and
// attachment downloaded through the engine.
#include <gtest/gtest.h>

#include "compose/server_drafts.h"
#include "ipc/fakes.h"
#include "store/accounts.h"
#include "store/drafts.h"
#include "store/json_forms.h"
#include "store/messages.h"
#include "sync/sync_test_support.h"

namespace tavrin::compose {
namespace {

using store::testing::must;
using sync::testing::eventually;
using sync::testing::kUser;

// Joins three parts that share one database: the fixture with the mail server, a fake shell that
// supplies the command context, and an engine working on the shell's state. The tests call the
// commands directly and then poll, because the engine uploads and syncs on its own schedule.
class ServerDraftsWithEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fx_.dovecot) << "dovecot could not be started";
    shell_ = std::make_unique<ipc::FakeShell>(*fx_.db, fx_.dir.path());
    engine_ = std::make_unique<sync::testing::EngineInState>(*shell_->state, fx_);
    // Waits until the engine has stored the Drafts folder. A test that began sooner could save a
    // draft before its target folder is known.
    ASSERT_TRUE(eventually([&] {
      return fx_.scalar("SELECT count(*) FROM folders WHERE role = 'drafts'") == 1;
    })) << "the engine did not list the folders";
  }

  // The raw text of every message in the server's Drafts folder.
  std::string server_drafts() {
    // A failed doveadm call gives the empty text, so a poll for some wording simply goes on. A
    // check that wording is absent proves nothing alone and needs a positive one beside it.
    return fx_.dovecot->doveadm({"fetch", "-u", std::string(kUser), "text", "mailbox", "Drafts"})
        .value_or("");
  }

  // Members are destroyed in reverse order of declaration, so the engine goes first, then the
  // shell whose state it uses, and the fixture with the database last. Keep this order.
  sync::testing::MailFixture fx_;
  std::unique_ptr<ipc::FakeShell> shell_;
  std::unique_ptr<sync::testing::EngineInState> engine_;
};

TEST_F(ServerDraftsWithEngine, SavedDraftIsUploadedAndOpensAgainAsTheSameDraft) {
  auto ctx = shell_->context();
  // The row starts out empty and the fields are set in the record alone, so the text found on the
  // server must have passed through save_server_draft.
  auto draft = must(fx_.db->with_conn([&](store::Connection& c) {
    return store::insert_draft(c, fx_.account.id, "new", std::nullopt, "", "", "");
  }));
  draft.to = "carol@example.org";
  draft.subject = "Quarterly plan";
  draft.body = "First version";
  ASSERT_TRUE(save_server_draft(ctx, draft));
  ASSERT_TRUE(eventually([&] { return fx_.dovecot->uids(kUser, "Drafts").size() == 1; }))
      << fx_.dovecot->log();
  // Read from the row because the command takes the draft by value: the id it claims does not
  // reach the test's own record.
  const auto claimed =
      fx_.texts("SELECT imap_message_id FROM drafts WHERE id = ?1", draft.id).at(0);
  std::string text = server_drafts();
  // The column holds the id without angle brackets, while the header on the server has them.
  EXPECT_NE(text.find("Message-ID: <" + claimed + ">"), std::string::npos) << text;
  EXPECT_NE(text.find("Subject: Quarterly plan"), std::string::npos) << text;
  EXPECT_NE(text.find("First version"), std::string::npos) << text;

  draft.body = "Second version";
  // The record still lacks the claimed id. The second upload can replace the first one because the
  // id is taken from the stored row.
  ASSERT_TRUE(save_server_draft(ctx, draft));
  // Both conditions are needed: the old and the new copy may lie in the folder together for a
  // moment, and an empty answer would satisfy the second condition by itself.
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
  // Still one draft: the synced copy was matched to the existing row and not imported as a second
  // one.
  EXPECT_EQ(fx_.scalar("SELECT count(*) FROM drafts"), 1);
}

TEST_F(ServerDraftsWithEngine, DraftWrittenElsewhereIsImportedWithItsAttachment) {
  // A message with one text part and one attachment, put into the mailbox directly, so that no
  // local draft exists for it.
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
  // Checked before opening: the sync has stored the message without its body, so the text and the
  // attachment found below must have been fetched by edit_draft.
  ASSERT_EQ(fx_.scalar("SELECT body_state FROM messages WHERE id = ?1", message), 0);

  auto opened = edit_draft(ctx, message);
  ASSERT_TRUE(opened) << opened.error().debug();
  EXPECT_EQ((*opened)["to"], "Carol Cole <carol@example.org>");
  EXPECT_EQ((*opened)["subject"], "From the phone");
  EXPECT_NE((*opened)["body"].get<std::string>().find("Typed on the phone"), std::string::npos)
      << opened->dump();
  EXPECT_EQ((*opened)["originMessageId"], message);
  const auto id = (*opened)["id"].get<std::int64_t>();
  // Name, type and content are joined into one string per attachment. The content is x,y with no
  // line end, because in MIME the line break before a boundary belongs to the boundary.
  EXPECT_EQ(
      fx_.texts(
          "SELECT filename || ' ' || mime_type || ' ' || CAST(data AS TEXT) FROM draft_attachments "
          "WHERE draft_id = ?1",
          id),
      std::vector<std::string>{"a.csv text/csv x,y"});
  // The import keeps the Message-ID the other client wrote, so a later upload replaces that
  // message on the server.
  EXPECT_EQ(fx_.texts("SELECT imap_message_id FROM drafts WHERE id = ?1", id),
            std::vector<std::string>{"phone-1@example.org"});
}

// A draft opened from a server copy, saved after that copy left the server (expunged by another
// client) and another account's message was stored, changes nothing of that message: its subject,
// text, index entry and conversation stay its own, while the draft itself is saved and uploaded.
// Opening that message never opens the draft.
TEST_F(ServerDraftsWithEngine, ServerDraftSavedAfterItsCopyWasReplacedChangesNoOtherMessage) {
  ASSERT_TRUE(fx_.dovecot->save(kUser, "Drafts",
                                "From: ann@example.test\r\nTo: landlord@example.org\r\n"
                                "Subject: Heating\r\nMessage-ID: <phone-2@example.org>\r\n\r\n"
                                "Typed on the phone\r\n"));
  auto ctx = shell_->context();
  sync::request_sync_now(engine_->handle());
  ASSERT_TRUE(eventually([&] {
    return fx_.scalar("SELECT count(*) FROM messages WHERE message_id = 'phone-2@example.org'") == 1;
  }));
  const auto copy = fx_.scalar("SELECT id FROM messages WHERE message_id = 'phone-2@example.org'");
  auto opened = edit_draft(ctx, copy);
  ASSERT_TRUE(opened) << opened.error().debug();
  // Turns the returned JSON back into a record, as happens when a front end sends the draft back.
  // The record still refers to the copy that is about to vanish.
  auto draft = must(store::draft_from_json(*opened));

  ASSERT_TRUE(fx_.dovecot->expunge(kUser, "Drafts", fx_.dovecot->uids(kUser, "Drafts").at(0)));
  sync::request_sync_now(engine_->handle());
  // The payslip must not be stored until the old row is gone. If the table then hands out the
  // freed id again, the payslip gets the number that the draft's record still holds as its origin.
  ASSERT_TRUE(eventually([&] { return fx_.scalar("SELECT count(*) FROM messages WHERE id = ?1", copy) == 0; }))
      << "the expunged copy is still stored";
  const auto payslip = must(fx_.db->with_conn([&](store::Connection& c) -> core::Result<std::int64_t> {
    TV_TRY(store::insert_account(c, store::testing::make_account("acct-2", "ann@payroll.example")));
    TV_TRY(c.execute("INSERT INTO folders (account_id, imap_name, role, display_name, uidvalidity) "
                     "VALUES ('acct-2', 'INBOX', 'inbox', 'Inbox', 1)"));
    auto m = store::testing::make_message("acct-2", c.last_insert_rowid(), 1, "payslip@payroll.example", "Payslip",
                                          store::testing::kT0);
    auto stored = TV_TRY(store::store_message(c, m, false));
    TV_TRY(store::store_body(c, stored->message_id, std::nullopt, std::string("Net pay 4,321.00"), "Net pay 4,321.00", {}));
    return stored->message_id;
  }));
  // Gathers what a wrong mirror write could alter into one string: subject, snippet, text and
  // conversation. In SQL a NULL operand makes the whole concatenation NULL, hence the coalesce
  // around both snippets.
  const std::string kPayslipRow =
      "SELECT m.subject || '|' || coalesce(m.snippet, '') || '|' || b.body_text || '|' || m.thread_id || '|' || "
      "t.subject_norm || '|' || coalesce(t.snippet, '') FROM messages m JOIN message_bodies b ON b.message_id = m.id "
      "JOIN threads t ON t.id = m.thread_id WHERE m.id = ?1";
  const auto before = fx_.texts(kPayslipRow, payslip);
  // Without this, two empty results would compare equal below and the test would pass without
  // looking at anything.
  ASSERT_EQ(before.size(), 1u);

  draft.subject = "My reply to the landlord";
  draft.body = "The heating is broken again";
  ASSERT_TRUE(save_server_draft(ctx, draft));
  EXPECT_EQ(fx_.texts(kPayslipRow, payslip), before);
  // The word is in the draft's new subject, so a hit would mean that the subject was indexed under
  // a stored message. This is asked before the wait for the upload, since the draft's own copy may
  // bring the word in once it is synced.
  EXPECT_EQ(fx_.scalar("SELECT count(*) FROM messages_fts WHERE messages_fts MATCH 'landlord'"), 0);
  EXPECT_EQ(fx_.scalar("SELECT rowid FROM messages_fts WHERE messages_fts MATCH 'payslip'"), payslip);
  EXPECT_EQ(fx_.texts("SELECT subject FROM drafts WHERE id = ?1", draft.id),
            std::vector<std::string>{"My reply to the landlord"});
  // Losing the stored copy does not stop the save: the new text still reaches the server.
  ASSERT_TRUE(eventually([&] {
    return server_drafts().find("The heating is broken again") != std::string::npos;
  })) << server_drafts();

  auto payslip_opened = edit_draft(ctx, payslip);
  ASSERT_TRUE(payslip_opened) << payslip_opened.error().debug();
  // The payslip has no draft linked to it, so opening it gives a newly imported one that belongs
  // to acct-2.
  EXPECT_NE((*payslip_opened)["id"], draft.id);
  EXPECT_EQ((*payslip_opened)["accountId"], "acct-2");
}

}  // namespace
}  // namespace tavrin::compose
