// Queued operations replayed against a private Dovecot (and an aiosmtpd server for sending):
// message operations, folder operations, counted failures that hold back only what depends on
// them, giving up with the undo, a changed UIDVALIDITY, uncounted transport failures, sending with
// the Sent copy and the draft clean-up, messages the outgoing server cannot take yet, server drafts.
#include "sync/operations.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>

#include "store/drafts.h"
#include "store/mail_state.h"
#include "support/answer_limits.h"
#include "support/http_fake.h"
#include "support/smtp_server.h"
#include "sync/folder_sweep.h"
#include "sync/sync_test_support.h"

namespace tavrin::sync {
namespace {

using namespace std::chrono_literals;
using store::testing::must;
using testing::kUser;
using testing::MailFixture;

class Replay : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(f.dovecot);
    inbox = f.add_folder("INBOX", "inbox");
    for (auto [name, role] : {std::pair{"Sent", "sent"}, {"Drafts", "drafts"}, {"Trash", "trash"}, {"Junk", "junk"},
                              {"Archive", "archive"}})
      role_ids[name] = f.add_folder(name, std::string(role));
  }

  // Saves n messages into a server mailbox and answers their UIDs.
  std::vector<std::uint32_t> put(std::string_view mailbox, int n, int first = 1) {
    for (int i = 0; i < n; ++i) EXPECT_TRUE(f.dovecot->save(kUser, mailbox, testing::raw_message(first + i)));
    return f.dovecot->uids(kUser, mailbox);
  }

  std::uint32_t uidvalidity(std::string_view mailbox) {
    auto out = f.dovecot->doveadm({"mailbox", "status", "-u", std::string(kUser), "uidvalidity", std::string(mailbox)});
    EXPECT_TRUE(out.has_value());
    return out ? static_cast<std::uint32_t>(std::stoul(out->substr(out->find('=') + 1))) : 0;
  }

  void enqueue(std::string_view kind, const nlohmann::ordered_json& payload, std::int64_t attempts = 0) {
    must(f.db->with_conn([&](store::Connection& c) -> core::Result<void> {
      TV_TRY(store::enqueue_pending_op(c, f.account.id, kind, payload));
      if (attempts > 0) TV_TRY(c.execute("UPDATE pending_ops SET attempts = ?1 WHERE id = ?2", attempts, c.last_insert_rowid()));
      return core::ok();
    }));
  }

  nlohmann::ordered_json message_op(std::string_view mailbox, std::vector<std::uint32_t> uids,
                                    std::optional<std::int64_t> folder_id = std::nullopt) {
    return store::MessageOpPayload{folder_id.value_or(inbox), std::string(mailbox), std::move(uids), uidvalidity(mailbox)}
        .to_json();
  }

  std::int64_t pending() { return f.scalar("SELECT count(*) FROM pending_ops WHERE state = 'pending'"); }

  // Stars the messages of a server mailbox (queued).
  void enqueue_star(std::string_view mailbox, std::vector<std::uint32_t> uids) {
    enqueue("set_flag", store::SetFlagPayload{store::MessageOpPayload::from_json(message_op(mailbox, std::move(uids))),
                                              {"flagged", true}}
                            .to_json());
  }

  // Puts the account on a server of its own that keeps every folder of the user below "INBOX."
  // (and says so with NAMESPACE), with "." between names.
  void serve_folders_below_inbox() {
    tavrin::testing::DovecotOptions options;
    options.separator = '.';
    options.inbox_prefix = true;
    f.dovecot = tavrin::testing::Dovecot::start(std::move(options));
    ASSERT_TRUE(f.dovecot);
    f.dovecot->add_user(kUser, testing::kPassword);
  }

  testing::MailFixture f;
  std::int64_t inbox = 0;
  std::map<std::string, std::int64_t> role_ids;
};

TEST_F(Replay, MessageOperationsReachTheServer) {
  auto uids = put("INBOX", 6);
  ASSERT_EQ(uids.size(), 6u);
  enqueue("set_flag", store::SetFlagPayload{store::MessageOpPayload::from_json(message_op("INBOX", {uids[0]})),
                                            {"seen", true}}
                          .to_json());
  enqueue("set_flag", store::SetFlagPayload{store::MessageOpPayload::from_json(message_op("INBOX", {uids[1]})),
                                            {"flagged", true}}
                          .to_json());
  enqueue("move", store::MovePayload{store::MessageOpPayload::from_json(message_op("INBOX", {uids[2]})), "Work",
                                     std::nullopt, true}
                      .to_json());
  enqueue("delete", message_op("INBOX", {uids[3]}));
  enqueue("archive", message_op("INBOX", {uids[4]}));
  enqueue("junk", message_op("INBOX", {uids[5]}));

  auto ctx = f.context();
  replay_pending_ops(ctx);

  EXPECT_EQ(pending(), 0);
  EXPECT_EQ(f.dovecot->uids(kUser, "INBOX"), (std::vector<std::uint32_t>{uids[0], uids[1]}));
  EXPECT_NE(f.dovecot->flags(kUser, "INBOX", uids[0]).find("\\Seen"), std::string::npos);
  EXPECT_NE(f.dovecot->flags(kUser, "INBOX", uids[1]).find("\\Flagged"), std::string::npos);
  EXPECT_EQ(f.dovecot->flags(kUser, "INBOX", uids[1]).find("\\Seen"), std::string::npos);
  for (const char* box : {"Work", "Trash", "Archive", "Junk"}) {
    SCOPED_TRACE(box);
    EXPECT_EQ(f.dovecot->uids(kUser, box).size(), 1u);
  }
  EXPECT_TRUE(f.events.payloads("ops:failed").empty());
}

TEST_F(Replay, ClearingFlagsAndDeletingFromTrashForGood) {
  auto inbox_uids = put("INBOX", 1);
  ASSERT_TRUE(f.dovecot->add_flag(kUser, "INBOX", inbox_uids[0], "\\Flagged"));
  auto trash_uids = put("Trash", 2);
  enqueue("set_flag", store::SetFlagPayload{store::MessageOpPayload::from_json(message_op("INBOX", inbox_uids)),
                                            {"flagged", false}}
                          .to_json());
  // The stored trash folder's name differs in letter case only: still the trash folder.
  must(f.db->with_conn([&](store::Connection& c) {
    return c.execute("UPDATE folders SET imap_name = 'TRASH' WHERE id = ?1", role_ids["Trash"]);
  }));
  enqueue("delete", message_op("Trash", {trash_uids[0]}, role_ids["Trash"]));
  auto ctx = f.context();
  replay_pending_ops(ctx);
  EXPECT_EQ(pending(), 0);
  EXPECT_EQ(f.dovecot->flags(kUser, "INBOX", inbox_uids[0]).find("\\Flagged"), std::string::npos);
  EXPECT_EQ(f.dovecot->uids(kUser, "Trash"), std::vector<std::uint32_t>{trash_uids[1]});
}

TEST_F(Replay, FolderRenameAndDeletion) {
  ASSERT_TRUE(f.dovecot->create_mailbox(kUser, "Old"));
  ASSERT_TRUE(f.dovecot->create_mailbox(kUser, "Empty"));
  auto renamed = f.add_folder("New", std::nullopt);
  enqueue("rename_folder", store::RenameFolderPayload{renamed, "Old", "Old", "New"}.to_json());
  enqueue("delete_folder", store::DeleteFolderPayload{std::nullopt, "Empty"}.to_json());
  enqueue("delete_folder", store::DeleteFolderPayload{std::nullopt, "Never There"}.to_json());
  auto ctx = f.context();
  replay_pending_ops(ctx);
  EXPECT_EQ(pending(), 0);
  auto list = f.dovecot->doveadm({"mailbox", "list", "-u", std::string(kUser)});
  ASSERT_TRUE(list);
  EXPECT_NE(list->find("New"), std::string::npos);
  EXPECT_EQ(list->find("Old"), std::string::npos);
  EXPECT_EQ(list->find("Empty"), std::string::npos);
}

// A folder operation the server refuses is counted and waits for the next run; a flag change
// queued behind it reaches the server in the same run, while an operation on that folder waits
// with it, untried.
TEST_F(Replay, NeverHeldBackRefusedFolderOperationLetsAFlagChangeThrough) {
  struct Row {
    const char* kind;
    nlohmann::ordered_json payload;
  };
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, int>> mailboxes;  // made on the server, with that many messages
    Row refused;
    Row dependent;
  } const kCases[] = {
      {"server refuses a rename onto an existing folder",
       {{"Left", 0}, {"Right", 0}},
       {"rename_folder", store::RenameFolderPayload{std::nullopt, "Left", "Left", "Right"}.to_json()},
       {"delete_folder", store::DeleteFolderPayload{std::nullopt, "Left"}.to_json()}},
      {"folder no longer empty on the server",
       {{"Busy", 1}},
       {"delete_folder", store::DeleteFolderPayload{std::nullopt, "Busy"}.to_json()},
       {"rename_folder", store::RenameFolderPayload{std::nullopt, "Busy", "Busy", "Renamed"}.to_json()}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    f.events.clear();
    for (const auto& [mailbox, messages] : c.mailboxes) {
      ASSERT_TRUE(f.dovecot->create_mailbox(kUser, mailbox));
      put(mailbox, messages);
    }
    enqueue(c.refused.kind, c.refused.payload);
    put("INBOX", 1, 100);
    const auto star = f.dovecot->uids(kUser, "INBOX").back();
    enqueue_star("INBOX", {star});
    enqueue(c.dependent.kind, c.dependent.payload);
    auto ctx = f.context();
    replay_pending_ops(ctx);

    EXPECT_NE(f.dovecot->flags(kUser, "INBOX", star).find("\\Flagged"), std::string::npos);
    EXPECT_EQ(f.texts("SELECT kind || ' ' || attempts FROM pending_ops WHERE state = 'pending' ORDER BY id"),
              (std::vector<std::string>{fmt::format("{} 1", c.refused.kind), fmt::format("{} 0", c.dependent.kind)}));
    EXPECT_TRUE(f.events.payloads("ops:failed").empty());
    must(f.db->with_conn([](store::Connection& conn) { return conn.execute_batch("DELETE FROM pending_ops"); }));
  }

  auto ctx = f.context();
  auto direct = execute_pending_op(ctx, "delete_folder", store::DeleteFolderPayload{std::nullopt, "Busy"}.to_json());
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().code(), "folder");
  EXPECT_EQ(direct.error().message(), "Busy is no longer empty");
}

// On a server that keeps the user's folders below "INBOX.", a refused rename of one of them holds
// back neither a star in INBOX nor anything else of INBOX's own messages; a delete of the renamed
// folder waits with the rename.
TEST_F(Replay, NeverHeldBackRefusedRenameBelowInboxLetsAStarInInboxThrough) {
  ASSERT_NO_FATAL_FAILURE(serve_folders_below_inbox());
  // The rename is refused: its new name exists.
  ASSERT_TRUE(f.dovecot->create_mailbox(kUser, "INBOX.Left"));
  ASSERT_TRUE(f.dovecot->create_mailbox(kUser, "INBOX.Right"));
  const auto star = put("INBOX", 1).back();
  auto ctx = f.context();
  auto swept = sweep_folders(ctx);
  ASSERT_TRUE(swept) << swept.error().debug();
  ASSERT_EQ(f.texts("SELECT folder_prefix FROM accounts"), std::vector<std::string>{"INBOX."});

  enqueue("rename_folder",
          store::RenameFolderPayload{std::nullopt, "INBOX.Left", "Left", "INBOX.Right"}.to_json());
  enqueue_star("INBOX", {star});
  enqueue("delete_folder", store::DeleteFolderPayload{std::nullopt, "INBOX.Left"}.to_json());
  replay_pending_ops(ctx);

  EXPECT_NE(f.dovecot->flags(kUser, "INBOX", star).find("\\Flagged"), std::string::npos);
  EXPECT_EQ(
      f.texts(
          "SELECT kind || ' ' || attempts FROM pending_ops WHERE state = 'pending' ORDER BY id"),
      (std::vector<std::string>{"rename_folder 1", "delete_folder 0"}));
  EXPECT_TRUE(f.events.payloads("ops:failed").empty());
}

TEST_F(Replay, FifthFailureGivesUpUndoesAndReports) {
  // A rename onto an existing folder is refused; the local rename is taken back.
  ASSERT_TRUE(f.dovecot->create_mailbox(kUser, "Left"));
  ASSERT_TRUE(f.dovecot->create_mailbox(kUser, "Right"));
  auto folder = f.add_folder("Right-local", std::nullopt);
  enqueue("rename_folder", store::RenameFolderPayload{folder, "Left", "Left Shown", "Right"}.to_json(), 4);

  // A move to a folder that does not exist is refused (MOVE and COPY); the message that the
  // move removed locally comes back into the source folder.
  auto uids = put("INBOX", 1);
  enqueue("move", store::MovePayload{store::MessageOpPayload::from_json(message_op("INBOX", uids)), "Nowhere",
                                     std::nullopt, false}
                      .to_json(),
          4);
  auto ctx = f.context();
  replay_pending_ops(ctx);

  EXPECT_EQ(f.scalar("SELECT count(*) FROM pending_ops WHERE state = 'failed'"), 2);
  EXPECT_EQ(f.texts("SELECT imap_name || '|' || display_name FROM folders WHERE id = ?1", folder),
            std::vector<std::string>{"Left|Left Shown"});
  EXPECT_EQ(f.scalar("SELECT count(*) FROM messages WHERE folder_id = ?1 AND uid = ?2", inbox, uids[0]), 1);
  auto failed = f.events.payloads("ops:failed");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_TRUE(failed[0].starts_with(R"({"kind":"rename_folder","message":"bad response:)") ||
              failed[0].starts_with(R"({"kind":"rename_folder","message":"no response:)"))
      << failed[0];
  EXPECT_TRUE(failed[1].starts_with(R"({"kind":"move","message":)")) << failed[1];
  // Each names the change undone: the folder by the name it had, the message by its folder (never
  // synchronised here, so that which message its UID names under the folder's UIDVALIDITY is not
  // known: no subject).
  EXPECT_EQ(nlohmann::json::parse(failed[0])["change"],
            (nlohmann::json{{"action", "rename_folder"}, {"folder", "Left Shown"}}));
  EXPECT_EQ(nlohmann::json::parse(failed[1])["change"],
            (nlohmann::json{{"action", "move"}, {"messages", 1}, {"folder", "INBOX"}}));
  // folders:updated comes before the rename's ops:failed.
  auto events = f.events.events();
  auto pos = [&](std::string_view name) {
    for (std::size_t i = 0; i < events.size(); ++i)
      if (events[i].name == name) return i;
    return events.size();
  };
  EXPECT_LT(pos("folders:updated"), pos("ops:failed"));
  EXPECT_EQ(f.dovecot->uids(kUser, "INBOX"), uids);
}

TEST_F(Replay, ChangedUidValidityGivesUpWithoutTouchingTheServer) {
  auto uids = put("INBOX", 1);
  auto payload = message_op("INBOX", uids);
  payload["uidvalidity"] = uidvalidity("INBOX") + 1;
  enqueue("delete", payload);
  auto ctx = f.context();
  replay_pending_ops(ctx);
  EXPECT_EQ(f.scalar("SELECT count(*) FROM pending_ops WHERE state = 'failed'"), 1);
  EXPECT_EQ(f.dovecot->uids(kUser, "INBOX"), uids);
  EXPECT_TRUE(f.dovecot->uids(kUser, "Trash").empty());
  auto failed = f.events.payloads("ops:failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("was recreated on the server"), std::string::npos);
}

TEST_F(Replay, TransportAndSignInFailuresAreNotCounted) {
  struct Case {
    const char* name;
    bool closed_port;
    const char* password;
  } const kCases[] = {{"nothing listening", true, "pw"}, {"wrong password", false, "wrong"}};
  enqueue("delete_folder", store::DeleteFolderPayload{std::nullopt, "Whatever"}.to_json());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto ctx = f.context();
    if (c.closed_port) ctx.slot.target.port = tavrin::testing::free_port();
    std::string password = c.password;
    ctx.slot.resolve_credentials = [password] {
      return core::Result<net::LoginCredential>(net::LoginCredential::password(password));
    };
    for (int i = 0; i < 6; ++i) replay_pending_ops(ctx);
    EXPECT_EQ(f.scalar("SELECT attempts FROM pending_ops"), 0);
    EXPECT_EQ(pending(), 1);
  }
  EXPECT_TRUE(f.events.payloads("ops:failed").empty());
}

TEST_F(Replay, OneClickUnsubscribePostReachesTheListServerOnlyThroughTheGuard) {
  tavrin::testing::HttpFake list_server(tavrin::testing::HttpFake::Mode::Tls);
  list_server.route("POST", "/unsub", tavrin::testing::FakeReply::http(200, "", {}));
  list_server.route("POST", "/gone", tavrin::testing::FakeReply::http(404, "", {}));
  list_server.route("POST", "/moved", tavrin::testing::FakeReply::http(302, "", {{"Location", "https://localhost/"}}));
  // The name resolves to a public address (the guard accepts it); the connection to that address
  // is then pointed at the loopback server.
  OpServices services;
  std::vector<std::string> looked_up;
  services.url_resolver = [&](const std::string& host, std::uint16_t port)
      -> std::expected<std::vector<net::SocketAddress>, std::string> {
    looked_up.push_back(host);
    return std::vector<net::SocketAddress>{{net::IpAddress::v4(93, 184, 216, 34), port}};
  };
  services.connect_to = [](const net::SocketAddress& a) { return net::SocketAddress{net::IpAddress::v4(127, 0, 0, 1), a.port}; };
  auto ctx = f.context();
  auto url = [&](std::string_view path) { return fmt::format("https://localhost:{}{}", list_server.port(), path); };
  auto post = [&](std::string_view target) {
    nlohmann::json payload = {{"method", "post"}, {"url", std::string(target)}};
    return execute_pending_op(ctx, "unsubscribe", payload, services);
  };

  auto ok = post(url("/unsub?list=42"));
  ASSERT_TRUE(ok) << ok.error().debug();
  EXPECT_TRUE(ok->empty());
  auto requests = list_server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/unsub?list=42");
  EXPECT_EQ(requests[0].body, "List-Unsubscribe=One-Click");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(looked_up, std::vector<std::string>{"localhost"});

  struct Case {
    const char* name;
    std::string url;
    const char* message;
  } const kCases[] = {
      {"not found", url("/gone"), "list server returned 404 Not Found"},
      {"redirect not followed", url("/moved"), "list server returned 302 Found"},
      {"plain http", fmt::format("http://localhost:{}/unsub", list_server.port()), "url is not https"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = post(c.url);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "unsubscribe");
    EXPECT_EQ(r.error().message(), c.message);
  }

  // A name that resolves to a private address is refused before any connection.
  services.url_resolver = [](const std::string&, std::uint16_t port)
      -> std::expected<std::vector<net::SocketAddress>, std::string> {
    return std::vector<net::SocketAddress>{{net::IpAddress::v4(10, 0, 0, 7), port}};
  };
  auto refused = post(url("/unsub"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "localhost resolves to a non-public address");
  EXPECT_EQ(list_server.requests().size(), 3u);
}

class Sending : public Replay {
 protected:
  void SetUp() override {
    Replay::SetUp();
    smtp = std::make_unique<tavrin::testing::SmtpServer>(
        tavrin::testing::SmtpServer::Accounts{{{std::string(kUser), std::string(testing::kPassword)}}, {}});
    must(f.db->with_conn([&](store::Connection& c) {
      return c.execute("UPDATE accounts SET smtp_host = '127.0.0.1', smtp_port = ?1, smtp_security = 'tls' WHERE id = ?2",
                       static_cast<std::int64_t>(smtp->port("tls")), f.account.id);
    }));
  }

  void use_smtp_port(std::uint16_t port) {
    must(f.db->with_conn([&](store::Connection& c) {
      return c.execute("UPDATE accounts SET smtp_port = ?1 WHERE id = ?2", static_cast<std::int64_t>(port), f.account.id);
    }));
  }

  // The fixture account's engine, whose periodic round never comes during a test.
  std::shared_ptr<EngineHandle> start_engine() {
    auto services = f.services();
    services.timeouts.sync_tick = std::chrono::hours(1);
    return start_sync_engine(services, f.account);
  }

  std::int64_t draft(std::string_view to, std::string_view subject) {
    return must(f.db->with_conn([&](store::Connection& c) {
                  return store::insert_draft(c, f.account.id, "new", std::nullopt, to, subject, "Hello there");
                })).id;
  }

  std::unique_ptr<tavrin::testing::SmtpServer> smtp;
};

TEST_F(Sending, QueuedSendGoesOutIsFiledInSentAndCleansUpTheDraft) {
  auto id = draft("carol@example.org", "Queued send");
  // The draft was saved on the server before: its copy there is removed after the send.
  auto claimed = must(f.db->with_conn([&](store::Connection& c) {
    return store::claim_draft_imap_id(c, id, "draft-1@example.test");
  }));
  ASSERT_TRUE(f.dovecot->save(kUser, "Drafts",
                              "From: ann@example.test\r\nMessage-ID: <" + claimed +
                                  ">\r\nSubject: Queued send\r\n\r\nHello\r\n"));
  ASSERT_TRUE(f.dovecot->save(kUser, "Drafts",
                              "From: ann@example.test\r\nMessage-ID: <x" + claimed +
                                  ">\r\nSubject: Other draft\r\n\r\nKeep me\r\n"));
  enqueue("send", store::DraftOpPayload{id}.to_json());
  auto ctx = f.context();
  replay_pending_ops(ctx);

  EXPECT_EQ(pending(), 0);
  auto mails = smtp->received();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].rcpt_tos, std::vector<std::string>{"carol@example.org"});
  EXPECT_NE(mails[0].raw.find("Subject: Queued send"), std::string::npos);
  EXPECT_NE(mails[0].raw.find("<" + claimed + ">"), std::string::npos);
  EXPECT_EQ(f.dovecot->uids(kUser, "Sent").size(), 1u);
  EXPECT_NE(f.dovecot->flags(kUser, "Sent", f.dovecot->uids(kUser, "Sent")[0]).find("\\Seen"), std::string::npos);
  EXPECT_EQ(f.dovecot->uids(kUser, "Drafts").size(), 1u);  // only the exact Message-ID went
  EXPECT_EQ(f.scalar("SELECT count(*) FROM drafts WHERE id = ?1", id), 0);
  EXPECT_EQ(f.scalar("SELECT count(*) FROM tavrin_activity WHERE kind = 'sent'"), 1);
  EXPECT_EQ(f.events.payloads("mail:sent"), std::vector<std::string>{fmt::format(R"({{"draftId":{}}})", id)});
}

TEST_F(Sending, MailThatWentOutIsNeverSentAgainAndItsDraftGoesWhenTheStoreAllowsIt) {
  struct Case {
    const char* name;
    const char* break_store;  // makes part of the bookkeeping after the send fail
    const char* mend_store;
    bool draft_gone_at_once;
  };
  const Case kCases[] = {
      // The draft cannot be removed (so the send cannot be recorded either): the engine remembers
      // the send, tells the user, and records it once the store takes it.
      {"draft removal refused",
       "CREATE TRIGGER keep_drafts BEFORE DELETE ON drafts BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END",
       "DROP TRIGGER keep_drafts", false},
      // The activity cannot be recorded: the draft still goes with the record of the send.
      {"activity refused", "DROP TABLE tavrin_activity", "", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    f.events.clear();
    const auto mails_before = smtp->received().size();
    const auto sent_before = f.dovecot->uids(kUser, "Sent").size();
    auto id = draft("dave@example.org", c.name);
    enqueue("send", store::DraftOpPayload{id}.to_json());
    must(f.db->with_conn([&](store::Connection& conn) { return conn.execute_batch(c.break_store); }));
    auto ctx = f.context();
    replay_pending_ops(ctx);
    replay_pending_ops(ctx);
    EXPECT_EQ(smtp->received().size(), mails_before + 1);
    if (c.draft_gone_at_once) {
      EXPECT_EQ(f.scalar("SELECT count(*) FROM drafts WHERE id = ?1", id), 0);
      EXPECT_EQ(f.events.payloads("mail:sent"), std::vector<std::string>{fmt::format(R"({{"draftId":{}}})", id)});
      EXPECT_TRUE(f.events.payloads("ops:failed").empty());
    } else {
      // Not announced as sent while the draft is still there; the user is told once, and the row
      // is neither counted nor given up (either would let the mail be sent again).
      EXPECT_EQ(f.scalar("SELECT count(*) FROM drafts WHERE id = ?1", id), 1);
      EXPECT_TRUE(f.events.payloads("mail:sent").empty());
      auto failed = f.events.payloads("ops:failed");
      ASSERT_EQ(failed.size(), 1u);
      auto event = nlohmann::json::parse(failed[0]);
      EXPECT_EQ(event["message"], "The message was sent, but this could not be saved: database error: "
                                  "database or disk is full");
      EXPECT_EQ(event["code"], "send_unrecorded");
      EXPECT_EQ(event["draftId"], id);
      EXPECT_EQ(f.scalar("SELECT attempts FROM pending_ops WHERE state = 'pending'"), 0);
      must(f.db->with_conn([&](store::Connection& conn) { return conn.execute_batch(c.mend_store); }));
      replay_pending_ops(ctx);
      EXPECT_EQ(smtp->received().size(), mails_before + 1);
      EXPECT_EQ(f.scalar("SELECT count(*) FROM drafts WHERE id = ?1", id), 0);
      EXPECT_EQ(f.events.payloads("mail:sent"), std::vector<std::string>{fmt::format(R"({{"draftId":{}}})", id)});
    }
    EXPECT_EQ(f.scalar("SELECT count(*) FROM pending_ops"), 0);
    EXPECT_EQ(f.dovecot->uids(kUser, "Sent").size(), sent_before + 1);
  }
}

TEST_F(Sending, KilledAroundTheSendTheMessageNeverGoesOutTwice) {
  enum class After {
    SentOnce,      // the restart sends it or finishes its steps: one mail, row and draft gone
    ReportedOnce,  // went out, but the record was cut off: not sent again, the row given up (the
                   // user is told), the draft kept to be sent again by hand
    ReportedNone,  // cut off with the whole message but its end handed over: the server dropped it;
                   // not sent again either, since that cannot be told apart from the case above
  };
  struct Case {
    const char* kind;
    const char* kill_at;
    After after;
  };
  const Case kCases[] = {
      {"send", "sending", After::SentOnce},      {"send", "ending", After::ReportedNone},
      {"send", "accepted", After::ReportedOnce}, {"send", "recorded", After::SentOnce},
      {"send", "filing", After::SentOnce},       {"send", "filed", After::SentOnce},
      {"rsvp", "sending", After::SentOnce},      {"rsvp", "ending", After::ReportedNone},
      {"rsvp", "accepted", After::ReportedOnce}, {"rsvp", "filing", After::SentOnce},
  };
  int n = 0;
  for (const auto& c : kCases) {
    const std::string subject = fmt::format("Crash {} {} {}", ++n, c.kind, c.kill_at);
    SCOPED_TRACE(subject);
    std::int64_t id = 0;
    if (std::string_view(c.kind) == "send") {
      id = draft("erin@example.org", subject);
      enqueue("send", store::DraftOpPayload{id}.to_json());
    } else {
      enqueue("rsvp", store::RsvpPayload{"org@example.org", subject, "I will come.",
                                         "BEGIN:VCALENDAR\r\nMETHOD:REPLY\r\nEND:VCALENDAR\r\n", "ev-1"}
                          .to_json());
    }
    const auto sent_before = f.dovecot->uids(kUser, "Sent").size();

    const int killed = testing::replay_in_child(f, c.kill_at);
    ASSERT_TRUE(WIFSIGNALED(killed) && WTERMSIG(killed) == SIGKILL) << "child status " << killed;
    const int restarted = testing::replay_in_child(f, "");
    ASSERT_TRUE(WIFEXITED(restarted) && WEXITSTATUS(restarted) == 0) << "child status " << restarted;

    std::size_t copies = 0;
    for (const auto& mail : smtp->received()) copies += mail.raw.find("Subject: " + subject) != std::string::npos;
    EXPECT_EQ(f.scalar("SELECT count(*) FROM pending_ops WHERE state = 'pending'"), 0);
    switch (c.after) {
      case After::SentOnce:
        EXPECT_EQ(copies, 1u);
        EXPECT_EQ(f.scalar("SELECT count(*) FROM pending_ops"), 0);
        if (id != 0) {
          EXPECT_EQ(f.scalar("SELECT count(*) FROM drafts WHERE id = ?1", id), 0);
        }
        // Filed once, also when the kill came after the copy was stored but before its step was
        // recorded as done.
        EXPECT_EQ(f.dovecot->uids(kUser, "Sent").size(), sent_before + 1);
        break;
      case After::ReportedOnce:
      case After::ReportedNone:
        EXPECT_EQ(copies, c.after == After::ReportedOnce ? 1u : 0u);
        EXPECT_EQ(f.scalar("SELECT count(*) FROM pending_ops WHERE state = 'failed'"), 1);
        if (id != 0) {
          EXPECT_EQ(f.scalar("SELECT count(*) FROM drafts WHERE id = ?1", id), 1);
        }
        must(f.db->with_conn([](store::Connection& conn) { return conn.execute_batch("DELETE FROM pending_ops"); }));
        break;
    }
  }
}

TEST_F(Sending, MessageIsHeldBackWhenItsRowCannotBeMarkedFirst) {
  auto id = draft("frank@example.org", "Held back");
  enqueue("send", store::DraftOpPayload{id}.to_json());
  must(f.db->with_conn([](store::Connection& c) {
    return c.execute_batch(
        "CREATE TRIGGER no_marks BEFORE UPDATE OF payload ON pending_ops "
        "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  }));
  auto ctx = f.context();
  core::FakeClock clock;
  ctx.clock = &clock;
  replay_pending_ops(ctx);
  EXPECT_TRUE(smtp->received().empty());
  EXPECT_EQ(f.scalar("SELECT attempts FROM pending_ops WHERE state = 'pending'"), 1);
  EXPECT_EQ(f.scalar("SELECT count(*) FROM drafts WHERE id = ?1", id), 1);

  must(f.db->with_conn([](store::Connection& c) { return c.execute_batch("DROP TRIGGER no_marks"); }));
  clock.advance(kOpRetryDelays[0]);
  replay_pending_ops(ctx);
  EXPECT_EQ(smtp->received().size(), 1u);
  EXPECT_EQ(f.scalar("SELECT count(*) FROM pending_ops"), 0);
}

// The end of the message went out and the server's reply never came (the connection was cut, or
// the reply came later than the wait allows): the server may have the message, so it is never
// sent again by itself; the user is told, and the draft goes back into Drafts to be sent by hand.
// A reply that comes after the old idle bound but within the wait for it is a plain success.
TEST_F(Sending, MessageWithoutTheServersReplyIsNeverSentAgain) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    const char* to;
    milliseconds final_reply;
    bool sent;
  } const kCases[] = {
      {"connection cut after the end", "cut@example.org", tavrin::testing::kAnsweredStep, false},
      {"reply later than the wait for it", "late@example.org", milliseconds(1000), false},
      {"reply after the idle bound", "late@example.org", tavrin::testing::kAnsweredStep, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    f.events.clear();
    const auto received_before = smtp->received().size();
    const auto id = draft(c.to, c.name);
    enqueue("send", store::DraftOpPayload{id}.to_json());
    auto ctx = f.context();
    // Longer than any step of a loaded machine takes, shorter than the server's late reply.
    ctx.timeouts.smtp_send = tavrin::testing::kShortAnsweredStep;
    ctx.timeouts.smtp_final_reply = c.final_reply;
    for (int round = 0; round < 3; ++round) replay_pending_ops(ctx);

    EXPECT_EQ(smtp->received().size(), received_before + 1);
    EXPECT_EQ(f.scalar("SELECT count(*) FROM pending_ops WHERE state = 'pending'"), 0);
    if (c.sent) {
      EXPECT_EQ(f.scalar("SELECT count(*) FROM drafts WHERE id = ?1", id), 0);
      EXPECT_EQ(f.events.payloads("mail:sent"), std::vector<std::string>{fmt::format(R"({{"draftId":{}}})", id)});
      EXPECT_TRUE(f.events.payloads("ops:failed").empty());
      continue;
    }
    auto failed = f.events.payloads("ops:failed");
    ASSERT_EQ(failed.size(), 1u);
    auto event = nlohmann::json::parse(failed[0]);
    EXPECT_EQ(event["code"], "send_interrupted");
    EXPECT_EQ(event["draftId"], id);
    EXPECT_TRUE(f.events.payloads("mail:sent").empty());
    EXPECT_TRUE(f.events.payloads("send:waiting").empty());
    // The draft is kept, and is in the server's Drafts folder under the Message-ID it claimed.
    auto claimed = f.texts("SELECT imap_message_id FROM drafts WHERE id = ?1", id);
    ASSERT_EQ(claimed.size(), 1u);
    EXPECT_EQ(f.scalar("SELECT count(*) FROM messages WHERE folder_id = ?1 AND message_id = ?2", role_ids["Drafts"],
                       claimed[0]),
              1);
    must(f.db->with_conn([](store::Connection& conn) { return conn.execute_batch("DELETE FROM pending_ops"); }));
  }
}

// A message that cannot go now stays queued and is tried again, and from its first failure on the
// user sees which message waits and why.
TEST_F(Sending, MessageThatCannotGoNowWaitsAndSaysWhy) {
  struct Case {
    const char* name;
    const char* to;
    bool trust_server;
    const char* password;
    const char* code;
    const char* message_prefix;
    std::int64_t attempts;
  } const kCases[] = {
      {"server certificate not trusted", "gina@example.org", false, "pw", "send_deferred", "tls error: ", 0},
      {"mailbox busy", "tempfail@example.org", true, "pw", "send_deferred", "transient error (451): ", 0},
      {"password refused", "gina@example.org", true, "wrong", "send",
       "the mail server refused the sign-in: 535 ", 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    f.events.clear();
    const auto id = draft(c.to, c.name);
    enqueue("send", store::DraftOpPayload{id}.to_json());
    auto ctx = f.context();
    core::FakeClock clock;
    ctx.clock = &clock;
    if (!c.trust_server) ctx.slot.connect_options.tls.extra_trust_anchor.reset();
    ctx.slot.resolve_credentials = [password = std::string(c.password)] {
      return core::Result<net::LoginCredential>(net::LoginCredential::password(password));
    };
    replay_pending_ops(ctx);

    auto waiting = f.events.payloads("send:waiting");
    ASSERT_EQ(waiting.size(), 1u);
    auto event = nlohmann::json::parse(waiting[0]);
    EXPECT_EQ(event["draftId"], id);
    EXPECT_EQ(event["code"], c.code);
    EXPECT_EQ(event["subject"], c.name);
    EXPECT_TRUE(event["message"].get<std::string>().starts_with(c.message_prefix)) << waiting[0];
    EXPECT_TRUE(f.events.payloads("ops:failed").empty());
    EXPECT_EQ(f.scalar("SELECT attempts FROM pending_ops WHERE state = 'pending'"), c.attempts);
    EXPECT_EQ(f.scalar("SELECT count(*) FROM drafts WHERE id = ?1", id), 1);
    // Tried again, and said again: at the next replay when the outgoing server could not take it,
    // else once its wait after the counted failure is over.
    replay_pending_ops(ctx);
    EXPECT_EQ(f.events.payloads("send:waiting").size(), c.attempts == 0 ? 2u : 1u);
    clock.advance(kOpRetryDelays[0]);
    replay_pending_ops(ctx);
    EXPECT_EQ(f.events.payloads("send:waiting").size(), c.attempts == 0 ? 3u : 2u);
    must(f.db->with_conn([](store::Connection& conn) { return conn.execute_batch("DELETE FROM pending_ops"); }));
  }
  EXPECT_TRUE(smtp->received().empty());
}

// The outgoing server cannot take a message (451, then a certificate nobody trusts): the star and
// the move queued behind it reach the IMAP server in the same run, the second message waits behind
// the first, and once the server takes mail again both go, in order, each exactly once.
TEST_F(Sending, NeverHeldBackDeferredSendLetsTheOtherChangesGoAndSendsFollowInOrder) {
  auto uids = put("INBOX", 2);
  ASSERT_EQ(uids.size(), 2u);
  const auto first = draft("hank@example.org", "First of two");
  enqueue("send", store::DraftOpPayload{first}.to_json());
  enqueue_star("INBOX", {uids[0]});
  enqueue("move", store::MovePayload{store::MessageOpPayload::from_json(message_op("INBOX", {uids[1]})), "Work",
                                     std::nullopt, true}
                      .to_json());
  const auto second = draft("ivy@example.org", "Second of two");
  enqueue("send", store::DraftOpPayload{second}.to_json());
  auto use_listener = [&](const char* listener) { use_smtp_port(smtp->port(listener)); };

  struct Fault {
    const char* listener;
    const char* message_prefix;
  } const kFaults[] = {{"defer", "transient error (451): "}, {"untrusted", "tls error: "}};
  auto ctx = f.context();
  for (const auto& fault : kFaults) {
    SCOPED_TRACE(fault.listener);
    f.events.clear();
    use_listener(fault.listener);
    replay_pending_ops(ctx);

    EXPECT_NE(f.dovecot->flags(kUser, "INBOX", uids[0]).find("\\Flagged"), std::string::npos);
    EXPECT_EQ(f.dovecot->uids(kUser, "INBOX"), std::vector<std::uint32_t>{uids[0]});
    EXPECT_EQ(f.dovecot->uids(kUser, "Work").size(), 1u);
    EXPECT_EQ(f.texts("SELECT kind || ' ' || attempts FROM pending_ops WHERE state = 'pending' ORDER BY id"),
              (std::vector<std::string>{"send 0", "send 0"}));
    // Only the first was tried: it says why it waits; the second waits behind it untried.
    auto waiting = f.events.payloads("send:waiting");
    ASSERT_EQ(waiting.size(), 1u);
    auto event = nlohmann::json::parse(waiting[0]);
    EXPECT_EQ(event["draftId"], first);
    EXPECT_EQ(event["subject"], "First of two");
    EXPECT_EQ(event["code"], "send_deferred");
    EXPECT_TRUE(event["message"].get<std::string>().starts_with(fault.message_prefix)) << waiting[0];
    EXPECT_TRUE(f.events.payloads("ops:failed").empty());
    EXPECT_TRUE(smtp->received().empty());
  }

  use_listener("tls");
  replay_pending_ops(ctx);
  replay_pending_ops(ctx);
  auto mails = smtp->received();
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_EQ(mails[0].rcpt_tos, std::vector<std::string>{"hank@example.org"});
  EXPECT_EQ(mails[1].rcpt_tos, std::vector<std::string>{"ivy@example.org"});
  EXPECT_EQ(f.scalar("SELECT count(*) FROM pending_ops"), 0);
  EXPECT_EQ(f.scalar("SELECT count(*) FROM drafts"), 0);
  EXPECT_EQ(f.dovecot->uids(kUser, "Sent").size(), 2u);
  EXPECT_EQ(f.events.payloads("mail:sent"),
            (std::vector<std::string>{fmt::format(R"({{"draftId":{}}})", first),
                                      fmt::format(R"({{"draftId":{}}})", second)}));
}

// Every kind of message goes out on the engine's sender: while the outgoing server holds back its
// reply to the end of one, a star reaches the IMAP server at once and the next message waits; once
// the server answers, the next goes too, each exactly once. A message whose connection is lost
// instead of answered may have been taken: it is given up and reported, never sent again, and the
// next message still goes.
TEST_F(Sending, NeverHeldBackAnyMessageInFlightLetsAStarThroughAndTheNextMessageWaits) {
  const auto uids = put("INBOX", 4);
  ASSERT_EQ(uids.size(), 4u);
  struct Case {
    const char* name;
    const char* kind;
    nlohmann::ordered_json payload;
    const char* failed_code;  // the code of ops:failed for the held message; none when it is sent
  };
  const Case kCases[] = {
      {"send", "send", store::DraftOpPayload{draft("hold@example.org", "Scanned at length")}.to_json(), nullptr},
      {"rsvp", "rsvp",
       store::RsvpPayload{"hold@example.org", "Accepted: Meeting", "I will come.",
                          "BEGIN:VCALENDAR\r\nMETHOD:REPLY\r\nEND:VCALENDAR\r\n", "ev-1"}
           .to_json(),
       nullptr},
      {"unsubscribe", "unsubscribe", {{"method", "mail"}, {"to", "hold@lists.example.org"}, {"subject", nullptr}},
       nullptr},
      {"connection lost", "send", store::DraftOpPayload{draft("holdcut@example.org", "Cut off")}.to_json(),
       "send_interrupted"},
  };
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const auto& c = kCases[i];
    SCOPED_TRACE(c.name);
    f.events.clear();
    smtp = std::make_unique<tavrin::testing::SmtpServer>(
        tavrin::testing::SmtpServer::Accounts{{{std::string(kUser), std::string(testing::kPassword)}}, {}});
    use_smtp_port(smtp->port("tls"));
    enqueue(c.kind, c.payload);
    enqueue_star("INBOX", {uids[i]});
    enqueue("send", store::DraftOpPayload{draft("ivy@example.org", "Next message")}.to_json());
    auto engine = start_engine();

    // The message is with the server, unanswered, and the star queued after it is on the IMAP server.
    EXPECT_TRUE(testing::eventually([&] {
      return smtp->received().size() == 1 &&
             f.dovecot->flags(kUser, "INBOX", uids[i]).find("\\Flagged") != std::string::npos;
    })) << ::testing::PrintToString(f.texts("SELECT kind || ' ' || attempts FROM pending_ops"));
    // The replay that carried the star met the next message: it waits behind the one in flight.
    EXPECT_TRUE(testing::eventually([&] {
      return f.texts("SELECT kind FROM pending_ops WHERE state = 'pending' ORDER BY id") ==
             std::vector<std::string>{c.kind, "send"};
    })) << ::testing::PrintToString(f.texts("SELECT kind FROM pending_ops WHERE state = 'pending' ORDER BY id"));
    EXPECT_EQ(smtp->received().size(), 1u);

    smtp->release_held();
    ASSERT_TRUE(testing::eventually([&] {
      return f.scalar("SELECT count(*) FROM pending_ops WHERE state = 'pending'") == 0;
    }));
    auto mails = smtp->received();
    ASSERT_EQ(mails.size(), 2u);
    EXPECT_TRUE(mails[0].rcpt_tos.at(0).starts_with("hold")) << mails[0].rcpt_tos.at(0);
    EXPECT_EQ(mails[1].rcpt_tos, std::vector<std::string>{"ivy@example.org"});
    auto failed = f.events.payloads("ops:failed");
    if (c.failed_code) {
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_EQ(nlohmann::json::parse(failed[0])["code"], c.failed_code);
      EXPECT_EQ(f.scalar("SELECT count(*) FROM drafts WHERE subject = 'Cut off'"), 1);
    } else {
      EXPECT_TRUE(failed.empty()) << ::testing::PrintToString(failed);
    }
  }
}

// A message handed to the engine's sender is held while the sender has it: the server copy of
// its draft, queued behind it, waits until the message went out (and then has nothing left to
// save), while a star queued after both reaches the server.
TEST_F(Sending, MessageInFlightHoldsBackTheServerCopyOfItsDraft) {
  const auto uids = put("INBOX", 1);
  const auto id = draft("hold@example.org", "Still with the server");
  must(f.db->with_conn([&](store::Connection& c) {
    return store::claim_draft_imap_id(c, id, "inflight@example.test");
  }));
  enqueue("send", store::DraftOpPayload{id}.to_json());
  enqueue("save_draft", store::DraftOpPayload{id}.to_json());
  enqueue_star("INBOX", uids);
  auto engine = start_engine();

  // The star is on the server: the replay has been past the server copy.
  ASSERT_TRUE(testing::eventually([&] {
    return smtp->received().size() == 1 &&
           f.dovecot->flags(kUser, "INBOX", uids[0]).find("\\Flagged") != std::string::npos;
  }));
  EXPECT_TRUE(f.dovecot->uids(kUser, "Drafts").empty());
  EXPECT_EQ(f.texts("SELECT kind FROM pending_ops WHERE state = 'pending' ORDER BY id"),
            (std::vector<std::string>{"send", "save_draft"}));

  smtp->release_held();
  ASSERT_TRUE(testing::eventually([&] { return pending() == 0; }))
      << ::testing::PrintToString(f.texts("SELECT kind || ' ' || attempts FROM pending_ops"));
  EXPECT_TRUE(f.dovecot->uids(kUser, "Drafts").empty());
  EXPECT_EQ(f.scalar("SELECT count(*) FROM drafts WHERE id = ?1", id), 0);
  EXPECT_TRUE(f.events.payloads("ops:failed").empty());
}

// A message whose end is with the server when its engine ends (the account removed, the program
// closed: the exchange is cut short) or its process is killed keeps the mark that it was being
// sent: the next replay reports it as possibly sent and never sends it again.
TEST_F(Sending, NothingLostEngineEndingWhileTheSenderWaitsForTheReplyNeverSendsTheMessageTwice) {
  struct Case {
    const char* name;
    bool kill_process;
  } const kCases[] = {{"process killed", true}, {"engine dropped", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    f.events.clear();
    const auto received_before = smtp->received().size();
    const auto id = draft("hold@example.org", c.name);
    enqueue("send", store::DraftOpPayload{id}.to_json());
    auto with_server = [&] { return smtp->received().size() == received_before + 1; };
    if (c.kill_process) {
      // Forked before this process runs an engine of its own.
      const pid_t child = testing::engine_in_child(f);
      ASSERT_GT(child, 0);
      const bool held = testing::eventually(with_server);
      ::kill(child, SIGKILL);
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(held);
    } else {
      auto engine = start_engine();
      ASSERT_TRUE(testing::eventually(with_server));
      engine.reset();
    }
    auto payload = nlohmann::json::parse(f.texts("SELECT payload FROM pending_ops WHERE state = 'pending'").at(0));
    EXPECT_EQ(payload["sending"], true);
    EXPECT_FALSE(payload.contains("sent"));

    auto ctx = f.context();
    replay_pending_ops(ctx);
    EXPECT_EQ(smtp->received().size(), received_before + 1);
    EXPECT_EQ(f.scalar("SELECT count(*) FROM pending_ops WHERE kind = 'send' AND state = 'pending'"), 0);
    EXPECT_EQ(f.scalar("SELECT count(*) FROM drafts WHERE id = ?1", id), 1);
    auto failed = f.events.payloads("ops:failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(failed[0])["code"], "send_interrupted");
    must(f.db->with_conn([](store::Connection& conn) { return conn.execute_batch("DELETE FROM pending_ops"); }));
  }
}

TEST_F(Sending, ServerDraftIsAppendedToDraftsOncePerMessageId) {
  auto id = draft("", "Unfinished");
  must(f.db->with_conn([&](store::Connection& c) { return store::claim_draft_imap_id(c, id, "srv-1@example.test"); }));
  enqueue("save_draft", store::DraftOpPayload{id}.to_json());
  enqueue("save_draft", store::DraftOpPayload{id}.to_json());
  auto ctx = f.context();
  replay_pending_ops(ctx);
  EXPECT_EQ(pending(), 0);
  auto uids = f.dovecot->uids(kUser, "Drafts");
  ASSERT_EQ(uids.size(), 1u);
  EXPECT_NE(f.dovecot->flags(kUser, "Drafts", uids[0]).find("\\Draft"), std::string::npos);
  EXPECT_EQ(f.scalar("SELECT count(*) FROM tavrin_activity WHERE kind = 'draft_saved'"), 2);
  EXPECT_TRUE(smtp->received().empty());
}

TEST_F(Sending, RsvpAndUnsubscribeMail) {
  enqueue("rsvp", store::RsvpPayload{"org@example.org", "Accepted: Meeting", "I will come.",
                                     "BEGIN:VCALENDAR\r\nMETHOD:REPLY\r\nEND:VCALENDAR\r\n", "ev-1"}
                      .to_json());
  nlohmann::ordered_json unsubscribe = {{"method", "mail"}, {"to", "leave@lists.example.org"}, {"subject", nullptr}};
  enqueue("unsubscribe", unsubscribe);
  auto ctx = f.context();
  replay_pending_ops(ctx);
  EXPECT_EQ(pending(), 0);
  auto mails = smtp->received();
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_NE(mails[0].raw.find("method=REPLY"), std::string::npos);
  EXPECT_NE(mails[1].raw.find("Subject: unsubscribe"), std::string::npos);
  EXPECT_EQ(f.dovecot->uids(kUser, "Sent").size(), 1u);  // the RSVP only
}

}  // namespace
}  // namespace tavrin::sync
