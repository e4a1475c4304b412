// The mailbox commands with a running synchronisation engine in front of a private Dovecot: a body
// not yet downloaded is fetched through the engine, local-first changes reach the server after the
// engine's replay, and an archived conversation stays one conversation when its copies come back.
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "ipc/fakes.h"
#include "mailbox/body.h"
#include "mailbox/folders.h"
#include "mailbox/lists.h"
#include "mailbox/operations.h"
#include "support/answer_limits.h"
#include "sync/sync_test_support.h"

namespace tavrin::mailbox {
namespace {

using namespace std::chrono_literals;
using sync::testing::kUser;

using tavrin::testing::eventually;

class EngineCommandsTest : public ::testing::Test {
 protected:
  explicit EngineCommandsTest(tavrin::testing::DovecotOptions options = {}) : fx_(std::move(options)) {}

  void SetUp() override {
    ASSERT_TRUE(fx_.dovecot) << "dovecot could not be started";
    ASSERT_TRUE(fx_.dovecot->create_mailbox(kUser, server_name("Projects")));
    sync::testing::import_messages(*fx_.dovecot, "INBOX", 3);
    shell_ = std::make_unique<ipc::FakeShell>(*fx_.db, fx_.dir.path());
    {
      std::lock_guard lock(shell_->state->engines_mutex);
      shell_->state->engines[fx_.account.id] = sync::start_sync_engine(fx_.services(), fx_.account);
    }
    ASSERT_TRUE(eventually([&] { return fx_.scalar("SELECT count(*) FROM messages") == 3; }))
        << "the engine did not store the inbox";
  }
  void TearDown() override {
    if (!shell_) return;
    std::shared_ptr<sync::EngineHandle> engine;
    {
      std::lock_guard lock(shell_->state->engines_mutex);
      engine = std::move(shell_->state->engines[fx_.account.id]);
      shell_->state->engines.clear();
    }
    engine.reset();
  }

  // Saves a message into the server's inbox and waits until the engine has stored it; answers its
  // row id.
  std::int64_t deliver(const std::string& raw, const std::string& message_id) {
    EXPECT_TRUE(fx_.dovecot->save(kUser, "INBOX", raw));
    auto ctx = shell_->context();
    EXPECT_TRUE(sync_now(ctx, std::nullopt));
    EXPECT_TRUE(eventually([&] { return id_of(message_id) > 0; })) << message_id << " was not stored";
    return id_of(message_id);
  }
  std::int64_t id_of(const std::string& message_id) {
    return fx_.scalar("SELECT id FROM messages WHERE message_id = ?1", message_id);
  }

  // The server's name of a folder of the user: below "INBOX." where the server keeps them there.
  std::string server_name(const std::string& name) const {
    const auto& options = fx_.dovecot->options();
    return options.inbox_prefix ? fmt::format("INBOX{}{}", options.separator, name) : name;
  }

  std::int64_t id_of_uid(std::uint32_t uid) {
    return fx_.scalar("SELECT m.id FROM messages m JOIN folders f ON f.id = m.folder_id "
                      "WHERE f.imap_name = 'INBOX' AND m.uid = ?1",
                      static_cast<std::int64_t>(uid));
  }

  sync::testing::MailFixture fx_;
  std::unique_ptr<ipc::FakeShell> shell_;
};

TEST_F(EngineCommandsTest, BodyNotYetDownloadedIsFetchedThroughTheEngine) {
  auto ctx = shell_->context();
  const auto id = id_of_uid(2);
  ASSERT_EQ(fx_.scalar("SELECT body_state FROM messages WHERE id = ?1", id), 0);
  auto body = get_message_body(ctx, id, std::nullopt, std::nullopt);
  ASSERT_TRUE(body) << body.error().debug();
  EXPECT_NE((*body)["html"].get<std::string>().find("Body of message 2."), std::string::npos) << body->dump();
  EXPECT_EQ(fx_.scalar("SELECT body_state FROM messages WHERE id = ?1", id), 1);
}

TEST_F(EngineCommandsTest, LocalChangesReachTheServerAfterReplay) {
  auto ctx = shell_->context();
  ASSERT_TRUE(mark_read(ctx, {id_of_uid(1)}, true));
  ASSERT_TRUE(set_starred(ctx, {id_of_uid(2)}, true));
  EXPECT_TRUE(eventually([&] { return fx_.dovecot->flags(kUser, "INBOX", 1).find("\\Seen") != std::string::npos; }))
      << fx_.dovecot->flags(kUser, "INBOX", 1);
  EXPECT_TRUE(eventually([&] { return fx_.dovecot->flags(kUser, "INBOX", 2).find("\\Flagged") != std::string::npos; }));

  ASSERT_TRUE(move_messages(ctx, {id_of_uid(3)}, std::nullopt, std::string("Filed")));
  EXPECT_EQ(fx_.scalar("SELECT count(*) FROM messages WHERE uid = 3"), 0) << "gone from the store at once";
  EXPECT_TRUE(eventually([&] { return fx_.dovecot->uids(kUser, "Filed").size() == 1; })) << fx_.dovecot->log();
  EXPECT_TRUE(eventually([&] { return fx_.dovecot->uids(kUser, "INBOX").size() == 2; }));

  const auto projects = fx_.scalar("SELECT id FROM folders WHERE imap_name = 'Projects'");
  if (projects > 0) {
    ASSERT_TRUE(rename_folder(ctx, projects, "Plans"));
    EXPECT_TRUE(eventually([&] {
      auto list = fx_.dovecot->doveadm({"mailbox", "list", "-u", std::string(kUser)});
      return list && list->find("Plans") != std::string::npos && list->find("Projects") == std::string::npos;
    }));
  }
}

// A server that keeps every folder of the user below "INBOX." (and says so with NAMESPACE): a
// folder made by a move and a renamed one go there, while the user types, and is shown, the name
// alone; the front end shows a folder by its path without the INBOX above it.
tavrin::testing::DovecotOptions below_inbox() {
  tavrin::testing::DovecotOptions options;
  options.separator = '.';
  options.inbox_prefix = true;
  return options;
}

class PrefixedNamespaceTest : public EngineCommandsTest {
 protected:
  PrefixedNamespaceTest() : EngineCommandsTest(below_inbox()) {}
};

TEST_F(PrefixedNamespaceTest, NeverHeldBackNewAndRenamedFoldersGoBelowInboxUnderTheNameTyped) {
  EXPECT_EQ(fx_.texts("SELECT folder_prefix FROM accounts"), std::vector<std::string>{"INBOX."});
  auto ctx = shell_->context();
  auto folder_named = [&](const std::string& imap_name) {
    return fx_.texts("SELECT f.display_name || '|' || a.folder_delimiter FROM folders f JOIN accounts a "
                     "ON a.id = f.account_id WHERE f.imap_name = ?1",
                     imap_name);
  };

  ASSERT_TRUE(move_messages(ctx, {id_of_uid(3)}, std::nullopt, std::string("Projets Zurich")));
  EXPECT_EQ(folder_named("INBOX.Projets Zurich"), std::vector<std::string>{"INBOX.Projets Zurich|."});
  EXPECT_TRUE(eventually([&] { return fx_.dovecot->uids(kUser, "INBOX.Projets Zurich").size() == 1; }))
      << fx_.dovecot->log();
  EXPECT_TRUE(eventually([&] { return fx_.dovecot->uids(kUser, "INBOX").size() == 2; }));

  const auto projects = fx_.scalar("SELECT id FROM folders WHERE imap_name = 'INBOX.Projects'");
  ASSERT_GT(projects, 0);
  ASSERT_TRUE(rename_folder(ctx, projects, "Plans 2026"));
  EXPECT_EQ(folder_named("INBOX.Plans 2026"), std::vector<std::string>{"INBOX.Plans 2026|."});
  EXPECT_TRUE(eventually([&] {
    auto list = fx_.dovecot->doveadm({"mailbox", "list", "-u", std::string(kUser)});
    return list && list->find("INBOX.Plans 2026") != std::string::npos && list->find("Projects") == std::string::npos;
  })) << fx_.dovecot->log();
  EXPECT_TRUE(eventually([&] { return fx_.scalar("SELECT count(*) FROM pending_ops") == 0; }));
  EXPECT_TRUE(fx_.events.payloads("ops:failed").empty());
}

// The copies that an archived conversation leaves in the Archive folder arrive as new messages. One
// of them refers to the other; a message of the inbox with the same subject in another conversation
// shares a participant with them (the user), so the subject alone would take them in.
TEST_F(EngineCommandsTest, ArchivingAConversationLeavesNoSameSubjectStrangerHoldingIt) {
  // A message `id` from `from`, in reply to `parent` when there is one; delivered and stored.
  auto deliver_mail = [&](const std::string& id, const std::string& from, const std::string& subject,
                          const std::string& parent) {
    const std::string refs = parent.empty() ? "" : fmt::format("In-Reply-To: <{0}>\r\nReferences: <{0}>\r\n", parent);
    return deliver(fmt::format("From: {}\r\nTo: {}\r\nSubject: {}\r\nMessage-ID: <{}>\r\n{}"
                               "Date: Mon, 1 Jun 2026 10:00:00 +0000\r\n\r\nAbout the move.\r\n",
                               from, kUser, subject, id, refs),
                   id);
  };
  const auto forwarded = deliver_mail("fwd@example.org", "bob@example.org", "Fwd: Office move", "");
  const auto answer = deliver_mail("answer@example.org", "bob@example.org", "Re: Fwd: Office move", "fwd@example.org");
  // A reply in another conversation, whose start is not in this mailbox.
  const auto stranger =
      deliver_mail("other@example.org", "carol@example.org", "Re: Office move", "elsewhere@example.org");
  auto thread_of = [&](std::int64_t id) { return fx_.scalar("SELECT thread_id FROM messages WHERE id = ?1", id); };
  ASSERT_EQ(thread_of(forwarded), thread_of(answer));
  const auto stranger_thread = thread_of(stranger);
  ASSERT_NE(stranger_thread, thread_of(forwarded));

  auto ctx = shell_->context();
  ASSERT_TRUE(archive_messages(ctx, {forwarded, answer}));
  EXPECT_TRUE(eventually([&] { return fx_.dovecot->uids(kUser, "Archive").size() == 2; })) << fx_.dovecot->log();
  ASSERT_TRUE(sync_now(ctx, std::nullopt));
  ASSERT_TRUE(eventually([&] { return id_of("fwd@example.org") > 0 && id_of("answer@example.org") > 0; }))
      << "the archived copies were not stored";

  EXPECT_EQ(thread_of(id_of("fwd@example.org")), thread_of(id_of("answer@example.org")));
  auto stranger_view = get_thread(ctx, stranger_thread);
  ASSERT_TRUE(stranger_view) << stranger_view.error().debug();
  const auto& shown = (*stranger_view)["messages"];
  ASSERT_EQ(shown.size(), 1u) << stranger_view->dump();
  EXPECT_EQ(shown[0]["id"], stranger);
}

}  // namespace
}  // namespace tavrin::mailbox
