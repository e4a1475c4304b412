// The send hand-off end to end: a draft written and sent through the commands is replayed by a
// running engine, accepted by the SMTP server, filed in Sent on a private Dovecot, and cleaned up;
// a draft the server refuses comes back in Drafts to be mended and sent again.
#include <gtest/gtest.h>

#include "compose/commands.h"
#include "core/pool.h"
#include "ipc/dispatcher.h"
#include "ipc/fakes.h"
#include "mailbox/commands.h"
#include "store/accounts.h"
#include "store/messages.h"
#include "support/smtp_server.h"
#include "sync/operations.h"
#include "sync/sync_test_support.h"

namespace tavrin::compose {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using sync::testing::eventually;
using sync::testing::kUser;

ipc::CommandTable compose_table() {
  ipc::CommandTable table;
  add_compose_commands(table);
  mailbox::add_mailbox_commands(table);
  return table;
}

class SendThroughEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fx_.dovecot) << "dovecot could not be started";
    smtp_ = std::make_unique<tavrin::testing::SmtpServer>(
        tavrin::testing::SmtpServer::Accounts{{{std::string(kUser), std::string(sync::testing::kPassword)}}, {}});
    fx_.account.smtp_host = "127.0.0.1";
    fx_.account.smtp_port = smtp_->port("tls");
    fx_.account.smtp_security = "tls";
    store::testing::must(fx_.db->with_conn([&](store::Connection& c) -> core::Result<void> {
      TV_TRY(c.execute("UPDATE accounts SET smtp_host = ?1, smtp_port = ?2, smtp_security = 'tls' WHERE id = ?3",
                       fx_.account.smtp_host, static_cast<std::int64_t>(fx_.account.smtp_port), fx_.account.id));
      return core::ok();
    }));
    shell_ = std::make_unique<ipc::FakeShell>(*fx_.db, fx_.dir.path());
    dispatcher_ = std::make_unique<ipc::Dispatcher>(compose_table(), shell_->services(), pool_);
    engine_ = std::make_unique<sync::testing::EngineInState>(*shell_->state, fx_);
    ASSERT_TRUE(eventually([&] { return fx_.scalar("SELECT count(*) FROM folders WHERE role = 'sent'") == 1; }))
        << "the engine did not list the folders";
  }

  json ok(std::string name, json args) {
    auto call = ipc::dispatch_call(*dispatcher_, name, std::move(args));
    auto reply = call.reply.wait();
    if (!reply) throw std::runtime_error(name + " was dropped without an answer");
    EXPECT_EQ(reply->kind, ipc::Reply::Kind::Value) << name << ": " << reply->json_text();
    return json(reply->value);
  }

  // Writes `draft` with the recipient `to`, sends it, and checks that it goes out to that one
  // recipient alone.
  void expect_sent_to(json draft, const std::string& to) {
    draft["to"] = to;
    ok("update_draft", {{"draft", draft}});
    ok("send_draft", {{"draftId", draft.at("id")}});
    ASSERT_TRUE(eventually([&] { return fx_.scalar("SELECT count(*) FROM drafts") == 0; }));
    auto mails = smtp_->received();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].rcpt_tos, std::vector<std::string>{to});
  }

  // A new draft of the default account with this subject and a short body.
  json new_draft(const std::string& subject) {
    auto draft = ok("create_draft", {{"accountId", nullptr}});
    draft["subject"] = subject;
    draft["body"] = "Hello.";
    return draft;
  }

  // Writes `to` into `draft` and checks that sending it is refused at once with the "send" error
  // `message`, with nothing queued and the field kept as written.
  void expect_refused_at_send(json& draft, const std::string& to, const std::string& message) {
    draft["to"] = to;
    ok("update_draft", {{"draft", draft}});
    EXPECT_EQ(refused("send_draft", {{"draftId", draft.at("id")}}),
              (json{{"code", "send"}, {"message", message}}));
    EXPECT_EQ(fx_.scalar("SELECT count(*) FROM pending_ops"), 0);
    const auto id = draft.at("id").get<std::int64_t>();
    EXPECT_EQ(fx_.texts("SELECT to_addrs FROM drafts WHERE id = ?1", id),
              std::vector<std::string>{to});
  }

  // The error payload of a call that must fail.
  json refused(std::string name, json args) {
    auto call = ipc::dispatch_call(*dispatcher_, name, std::move(args));
    auto reply = call.reply.wait();
    if (!reply) throw std::runtime_error(name + " was dropped without an answer");
    EXPECT_EQ(reply->kind, ipc::Reply::Kind::Error) << name << ": " << reply->json_text();
    return json::parse(reply->json_text());
  }

  sync::testing::MailFixture fx_;
  std::unique_ptr<tavrin::testing::SmtpServer> smtp_;
  std::unique_ptr<ipc::FakeShell> shell_;
  core::CommandPool pool_{2};
  std::unique_ptr<ipc::Dispatcher> dispatcher_;
  std::unique_ptr<sync::testing::EngineInState> engine_;
};

TEST_F(SendThroughEngine, WrittenDraftGoesOutAndIsFiledInSent) {
  auto draft = ok("create_draft", {{"accountId", nullptr}});
  const auto id = draft.at("id").get<std::int64_t>();
  draft["to"] = "carol@example.org";
  draft["cc"] = "dave@example.org";
  draft["subject"] = "Quarterly figures";
  draft["body"] = "The figures are attached.";
  ok("update_draft", {{"draft", draft}});
  ok("add_draft_attachment",
     {{"draftId", id}, {"filename", "figures.csv"}, {"mimeType", "text/csv"}, {"data", {97, 44, 98, 10}}});
  EXPECT_EQ(ok("send_draft", {{"draftId", id}}), nullptr);
  EXPECT_EQ(shell_->events.payloads_of("drafts:updated"), std::vector<std::string>{"{}"});

  ASSERT_TRUE(eventually([&] { return fx_.scalar("SELECT count(*) FROM drafts") == 0; }))
      << "the draft was not sent; queue attempts: " << fx_.scalar("SELECT attempts FROM pending_ops");
  auto mails = smtp_->received();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].rcpt_tos, (std::vector<std::string>{"carol@example.org", "dave@example.org"}));
  EXPECT_EQ(mails[0].login, kUser);
  EXPECT_NE(mails[0].raw.find("Subject: Quarterly figures"), std::string::npos);
  EXPECT_NE(mails[0].raw.find("figures.csv"), std::string::npos);
  EXPECT_TRUE(eventually([&] { return fx_.dovecot->uids(kUser, "Sent").size() == 1; }));
  EXPECT_TRUE(fx_.events.wait_for("mail:sent", json{{"draftId", id}}.dump(), 5s));
  EXPECT_EQ(fx_.scalar("SELECT count(*) FROM draft_attachments"), 0);
  EXPECT_EQ(fx_.scalar("SELECT count(*) FROM pending_ops"), 0);
  EXPECT_EQ(fx_.texts("SELECT kind FROM tavrin_activity ORDER BY id"), (std::vector<std::string>{"send_queued", "sent"}));
}

TEST_F(SendThroughEngine, RefusedDraftIsReportedAtOnceAndOpensFromDraftsToBeSentAgain) {
  auto draft = ok("create_draft", {{"accountId", nullptr}});
  const auto id = draft.at("id").get<std::int64_t>();
  draft["to"] = "reject-me@example.org";
  draft["subject"] = "Budget";
  draft["body"] = "Numbers inside.";
  ok("update_draft", {{"draft", draft}});
  ok("add_draft_attachment",
     {{"draftId", id}, {"filename", "budget.csv"}, {"mimeType", "text/csv"}, {"data", {49, 44, 50, 10}}});
  ok("send_draft", {{"draftId", id}});

  // Told by the send itself, not by a later round, with what the server said.
  const nlohmann::ordered_json refused = {{"kind", "send"},
                                          {"message", "550 5.1.1 <reject-me@example.org>: Recipient address rejected"},
                                          {"code", "send_refused"},
                                          {"draftId", id}};
  EXPECT_TRUE(fx_.events.wait_for("ops:failed", refused.dump(), tavrin::testing::kAnsweredStep));
  EXPECT_EQ(fx_.scalar("SELECT count(*) FROM pending_ops WHERE kind = 'send' AND state = 'pending'"), 0);

  // Listed in Drafts; opening it gives back the same draft, attachment included.
  const auto drafts_folder = fx_.scalar("SELECT id FROM folders WHERE role = 'drafts'");
  json listed;
  ASSERT_TRUE(eventually([&] {
    listed = ok("list_messages", {{"folderId", drafts_folder}, {"offset", 0}, {"limit", 50}});
    return listed.size() == 1;
  })) << listed.dump();
  auto opened = ok("edit_draft", {{"messageId", listed[0].at("id")}});
  EXPECT_EQ(opened.at("id"), id);
  EXPECT_EQ(opened.at("to"), "reject-me@example.org");
  EXPECT_EQ(opened.at("subject"), "Budget");
  EXPECT_EQ(ok("list_draft_attachments", {{"draftId", id}}).size(), 1u);

  // Mended and sent again: it goes out, and its copy leaves Drafts.
  expect_sent_to(opened, "carol@example.org");
  EXPECT_TRUE(eventually([&] { return fx_.dovecot->uids(kUser, "Drafts").empty(); }));
}

// A draft id names one draft for ever. The engine stops after a sent message is recorded (its
// draft is gone) and before its copy is filed in Sent, so its operation is still queued; the user
// writes and sends a new draft meanwhile. The new draft has an id of its own and an operation of
// its own, and both messages reach the server, each once.
TEST_F(SendThroughEngine, NothingLostDraftSentWhileAnotherIsFiledGetsItsOwnIdAndGoesOut) {
  // The account's replay runs here instead of on its engine, to stop at that step.
  engine_.reset();
  auto first = new_draft("First message");
  first["to"] = "carol@example.org";
  ok("update_draft", {{"draft", first}});
  ok("send_draft", {{"draftId", first.at("id")}});

  json second;
  sync::OpServices services;
  services.reached = [&](std::string_view step) {
    if (step != "recorded" || !second.is_null()) return;
    EXPECT_EQ(fx_.scalar("SELECT count(*) FROM drafts"), 0);
    second = new_draft("Second message");
    second["to"] = "dave@example.org";
    ok("update_draft", {{"draft", second}});
    ok("send_draft", {{"draftId", second.at("id")}});
    EXPECT_EQ(fx_.texts("SELECT payload FROM pending_ops WHERE kind = 'send' AND state = 'pending' "
                        "ORDER BY id")
                  .size(),
              2u);
  };
  auto ctx = fx_.context();
  for (int round = 0; round < 2; ++round) sync::replay_pending_ops(ctx, services);

  ASSERT_FALSE(second.is_null()) << "the first message was not sent";
  EXPECT_NE(second.at("id"), first.at("id"));
  const auto mails = smtp_->received();
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_EQ(mails[0].rcpt_tos, std::vector<std::string>{"carol@example.org"});
  EXPECT_EQ(mails[1].rcpt_tos, std::vector<std::string>{"dave@example.org"});
  EXPECT_NE(mails[1].raw.find("Subject: Second message"), std::string::npos);
  EXPECT_EQ(fx_.scalar("SELECT count(*) FROM drafts"), 0);
  EXPECT_EQ(fx_.scalar("SELECT count(*) FROM pending_ops"), 0);
  EXPECT_EQ(fx_.dovecot->uids(kUser, "Sent").size(), 2u);
  EXPECT_EQ(fx_.events.payloads("mail:sent"),
            (std::vector<std::string>{json{{"draftId", first.at("id")}}.dump(),
                                      json{{"draftId", second.at("id")}}.dump()}));
}

// Recipients the message could never go to are refused when the user sends, naming the text,
// instead of being queued and tried round after round (or dropped): nothing is queued, and the
// draft stays as written for the composer that is still open.
TEST_F(SendThroughEngine, NeverHeldBackUnreadableRecipientIsRefusedAtSendWithNothingQueued) {
  struct Case {
    const char* to;
    const char* message;
  } const kCases[] = {
      {"bob@example.test, Cyrus send test 4711", "invalid recipient Cyrus send test 4711: Missing domain or user"},
      {"bob@xn--zz.de", "invalid recipient bob@xn--zz.de: Invalid email domain"},
  };
  auto draft = new_draft("Send test");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.to);
    expect_refused_at_send(draft, c.to, c.message);
  }
  EXPECT_EQ(fx_.scalar("SELECT count(*) FROM tavrin_activity WHERE kind = 'send_queued'"), 0);

  // Mended, it goes to the one recipient written.
  expect_sent_to(draft, "bob@example.test");
}

// The unfolded value of the first header field `name` of a raw message ("" when it has none).
std::string header_value(const std::string& raw, const std::string& name) {
  const std::string head = "\r\n" + raw.substr(0, raw.find("\r\n\r\n") + 2);
  std::size_t at = head.find("\r\n" + name + ":");
  if (at == std::string::npos) return "";
  std::string value;
  for (std::size_t i = at + 3 + name.size(); i < head.size(); ++i) {
    if (head.compare(i, 2, "\r\n") == 0) {
      if (i + 2 >= head.size() || (head[i + 2] != ' ' && head[i + 2] != '\t')) break;
      ++i;
      continue;
    }
    value += head[i];
  }
  return value;
}

// A reply keeps what it answers from the moment it is made. Whatever becomes of the answered
// message before the reply goes out (archived: moved on the server and stored again under another
// row id; deleted, and another account's mail stored after it, which may take its row id), the
// reply is threaded under the answered message and names nothing of any other message. A draft
// made before drafts kept what they answer reads the answered row at send time, and only while that
// row is its account's.
TEST_F(SendThroughEngine, ReplyKeepsWhatItAnswersWhateverBecomesOfTheOriginal) {
  enum class Then { Untouched, Archived, DeletedAndAnotherAccountsMailStored };
  struct Case {
    const char* name;
    Then then;
    bool made_before_drafts_kept_it;
    bool threaded;
  };
  const Case kCases[] = {
      {"archived", Then::Archived, false, true},
      {"deleted, another account's mail stored after it", Then::DeletedAndAnotherAccountsMailStored, false, true},
      {"made before drafts kept it, the original in place", Then::Untouched, true, true},
      {"made before drafts kept it, deleted, another account's mail stored after it",
       Then::DeletedAndAnotherAccountsMailStored, true, false},
  };
  const auto payroll_inbox = store::testing::must(fx_.db->with_conn([](store::Connection& c) -> core::Result<std::int64_t> {
    TV_TRY(store::insert_account(c, store::testing::make_account("acct-2", "ann@payroll.example")));
    TV_TRY(c.execute("INSERT INTO folders (account_id, imap_name, role, display_name, uidvalidity) "
                     "VALUES ('acct-2', 'INBOX', 'inbox', 'Inbox', 1)"));
    return c.last_insert_rowid();
  }));
  auto id_of = [&](const std::string& message_id) {
    return fx_.scalar("SELECT id FROM messages WHERE message_id = ?1 ORDER BY id DESC LIMIT 1", message_id);
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ++n;
    const std::string original = fmt::format("asked-{}@example.org", n);
    const std::string root = fmt::format("root-{}@example.org", n);
    ASSERT_TRUE(fx_.dovecot->save(
        kUser, "INBOX",
        fmt::format("From: Bob <bob@example.org>\r\nTo: {}\r\nSubject: Rent {}\r\nMessage-ID: <{}>\r\n"
                    "References: <{}>\r\nDate: Mon, 1 Jun 2026 10:00:00 +0000\r\n\r\nWhen is it due?\r\n",
                    kUser, n, original, root)));
    ok("sync_now", {{"accountId", nullptr}});
    ASSERT_TRUE(eventually([&] { return id_of(original) > 0; })) << original << " was not stored";
    const auto answered = id_of(original);
    auto draft = ok("get_reply_template", {{"messageId", answered}, {"mode", "reply"}});
    const auto draft_id = draft.at("id").get<std::int64_t>();
    if (c.made_before_drafts_kept_it) {
      store::testing::must(fx_.db->with_conn([&](store::Connection& conn) {
        return conn.execute("UPDATE drafts SET reply_message_id = NULL, reply_references = NULL WHERE id = ?1",
                            draft_id);
      }));
    }

    std::optional<std::int64_t> newcomer;
    switch (c.then) {
      case Then::Untouched:
        break;
      case Then::Archived:
        ok("archive_messages", {{"messageIds", {answered}}});
        ASSERT_TRUE(eventually([&] { return fx_.dovecot->uids(kUser, "Archive").size() == 1; })) << fx_.dovecot->log();
        ok("sync_now", {{"accountId", nullptr}});
        ASSERT_TRUE(eventually([&] { return id_of(original) > answered; })) << "the archived copy was not stored";
        EXPECT_EQ(fx_.scalar("SELECT count(*) FROM messages WHERE id = ?1", answered), 0);
        ASSERT_TRUE(fx_.dovecot->expunge(kUser, "Archive", fx_.dovecot->uids(kUser, "Archive").at(0)));
        break;
      case Then::DeletedAndAnotherAccountsMailStored: {
        ASSERT_TRUE(fx_.dovecot->expunge(kUser, "INBOX", fx_.dovecot->uids(kUser, "INBOX").at(0)));
        ok("sync_now", {{"accountId", nullptr}});
        ASSERT_TRUE(eventually([&] { return fx_.scalar("SELECT count(*) FROM messages WHERE id = ?1", answered) == 0; }))
            << "the deleted original is still stored";
        auto payslip = store::testing::make_message("acct-2", payroll_inbox, static_cast<std::uint32_t>(n),
                                                    "payslip@payroll.example", "Payslip", store::testing::kT0);
        payslip.references_ids = {"<salary-2026@payroll.example>"};
        newcomer = store::testing::must(fx_.db->with_conn(
                                            [&](store::Connection& conn) { return store::store_message(conn, payslip, false); }))
                       ->message_id;
        break;
      }
    }

    const auto before = smtp_->received().size();
    ok("send_draft", {{"draftId", draft_id}});
    ASSERT_TRUE(eventually([&] { return fx_.scalar("SELECT count(*) FROM drafts WHERE id = ?1", draft_id) == 0; }))
        << "the reply was not sent";
    auto mails = smtp_->received();
    ASSERT_EQ(mails.size(), before + 1);
    const std::string& raw = mails.back().raw;
    if (c.threaded) {
      EXPECT_EQ(header_value(raw, "In-Reply-To"), " <" + original + ">");
      EXPECT_EQ(header_value(raw, "References"), " <" + root + "> <" + original + ">");
    } else {
      EXPECT_EQ(header_value(raw, "In-Reply-To"), "");
      EXPECT_EQ(header_value(raw, "References"), "");
    }
    EXPECT_EQ(raw.find("payroll.example"), std::string::npos) << raw;
    if (newcomer) {
      EXPECT_EQ(fx_.scalar("SELECT tavrin_replied_locally FROM messages WHERE id = ?1", *newcomer), 0);
    }
    // The next case starts with an empty inbox.
    for (auto uid : fx_.dovecot->uids(kUser, "INBOX")) ASSERT_TRUE(fx_.dovecot->expunge(kUser, "INBOX", uid));
    ok("sync_now", {{"accountId", nullptr}});
    ASSERT_TRUE(eventually([&] {
      return fx_.scalar("SELECT count(*) FROM messages m JOIN folders f ON f.id = m.folder_id "
                        "WHERE f.account_id = ?1 AND f.role IN ('inbox', 'archive')", fx_.account.id) == 0;
    }));
  }
}

// Recipients typed the way RFC 5322 writes them (names quoted because they hold a comma or a
// semicolon, groups, comments, ";" typed between addresses) each reach the server as a recipient,
// and the To header reads as the user wrote it.
TEST_F(SendThroughEngine, QuotedRecipientsReachEveryRcptAndToReadsBackAsWritten) {
  struct Case {
    const char* to;
    std::vector<std::string> rcpts;
    const char* to_header;
  } const kCases[] = {
      {R"("Doe, John" <john@example.com>, b@example.com)",
       {"john@example.com", "b@example.com"},
       R"( "Doe, John" <john@example.com>, b@example.com)"},
      {R"("Doe, John" <john@example.com>)",
       {"john@example.com"},
       R"( "Doe, John" <john@example.com>)"},
      {R"(Team: ann@example.org, "Lee; Jo" <jo@example.org>; carl@example.org (Carl C))",
       {"ann@example.org", "jo@example.org", "carl@example.org"},
       R"( Team: ann@example.org, "Lee; Jo" <jo@example.org>;, Carl C <carl@example.org>)"},
      {R"("Łukasz, Żak" <lz@example.org>; dee@example.org)",
       {"lz@example.org", "dee@example.org"},
       " =?utf-8?b?xYF1a2Fzeiwgxbthaw==?= <lz@example.org>, dee@example.org"},
  };
  std::size_t sent = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.to);
    auto draft = new_draft("Quoted names");
    draft["to"] = c.to;
    ok("update_draft", {{"draft", draft}});
    EXPECT_EQ(ok("send_draft", {{"draftId", draft.at("id")}}), nullptr);
    ++sent;
    // Each send is done before the next draft is written, so that the mails arrive in the order
    // of the cases.
    ASSERT_TRUE(eventually([&] { return fx_.scalar("SELECT count(*) FROM pending_ops") == 0; }))
        << ::testing::PrintToString(fx_.texts("SELECT payload FROM pending_ops"));
    const auto mails = smtp_->received();
    ASSERT_EQ(mails.size(), sent);
    const auto& mail = mails.back();
    EXPECT_EQ(mail.rcpt_tos, c.rcpts);
    EXPECT_EQ(header_value(mail.raw, "To"), c.to_header);
  }
  EXPECT_TRUE(fx_.events.payloads("ops:failed").empty());
}

// A recipient that cannot be mailed is refused when the user sends, with its whole text however
// it is quoted, and nothing is queued.
TEST_F(SendThroughEngine, QuotedRecipientsThatCannotBeMailedAreRefusedWithTheirWholeText) {
  struct Case {
    const char* to;
    const char* message;
  } const kCases[] = {
      {R"("Doe, John" <john@>, b@example.com)",
       R"(invalid recipient "Doe, John" <john@>: Missing domain or user)"},
      {"b@example.com; Ann <ann@example.org, c@example.org",
       "invalid recipient Ann <ann@example.org, c@example.org: Unbalanced angle bracket"},
      {R"(Team: ann@example.org, "Lee, Jo" jo@example.org;)",
       R"(invalid recipient "Lee, Jo" jo@example.org: Invalid email user)"},
      {R"("Doe, John <john@example.com>, b@example.com)",
       R"(invalid recipient "Doe, John <john@example.com>, b@example.com: Invalid input)"},
  };
  auto draft = new_draft("Send test");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.to);
    expect_refused_at_send(draft, c.to, c.message);
  }
  EXPECT_TRUE(smtp_->received().empty());
}

// While the outgoing server holds back its reply to the end of a message (it may take minutes to
// scan it), a star, a read mark and a move the user makes reach the IMAP server at once; a second
// message waits behind the first. Once the server answers, both go, in order, each once, and each
// is filed in Sent.
TEST_F(SendThroughEngine, NeverHeldBackStarReadMarkAndMoveGoWhileASendWaitsForTheServersReply) {
  for (int n = 1; n <= 3; ++n) ASSERT_TRUE(fx_.dovecot->save(kUser, "INBOX", sync::testing::raw_message(n)));
  ok("sync_now", {{"accountId", nullptr}});
  ASSERT_TRUE(eventually([&] { return fx_.scalar("SELECT count(*) FROM messages") == 3; }));
  const auto uids = fx_.dovecot->uids(kUser, "INBOX");
  ASSERT_EQ(uids.size(), 3u);
  auto message_id = [&](std::uint32_t uid) { return fx_.scalar("SELECT id FROM messages WHERE uid = ?1", uid); };

  auto send = [&](const std::string& to, const std::string& subject) {
    auto draft = ok("create_draft", {{"accountId", nullptr}});
    draft["to"] = to;
    draft["subject"] = subject;
    draft["body"] = "Hello.";
    ok("update_draft", {{"draft", draft}});
    ok("send_draft", {{"draftId", draft.at("id")}});
    return draft.at("id").get<std::int64_t>();
  };
  const auto held = send("hold@example.org", "Scanned at length");
  // The whole message is with the server, which has not answered its end.
  ASSERT_TRUE(eventually([&] { return smtp_->received().size() == 1; }));
  const auto second = send("ivy@example.org", "Second message");

  ok("set_starred", {{"messageIds", {message_id(uids[0])}}, {"starred", true}});
  ok("mark_read", {{"messageIds", {message_id(uids[1])}}, {"read", true}});
  ok("move_messages", {{"messageIds", {message_id(uids[2])}}, {"destFolderId", nullptr}, {"newFolderName", "Projects"}});
  EXPECT_TRUE(eventually([&] {
    return fx_.dovecot->flags(kUser, "INBOX", uids[0]).find("\\Flagged") != std::string::npos &&
           fx_.dovecot->flags(kUser, "INBOX", uids[1]).find("\\Seen") != std::string::npos &&
           fx_.dovecot->uids(kUser, "Projects").size() == 1;
  })) << "pending: " << ::testing::PrintToString(fx_.texts("SELECT kind FROM pending_ops ORDER BY id"));
  // The replay that carried the move met the second message first: it waits, unsent.
  EXPECT_TRUE(eventually([&] {
    return fx_.texts("SELECT kind FROM pending_ops WHERE state = 'pending' ORDER BY id") ==
           std::vector<std::string>{"send", "send"};
  })) << ::testing::PrintToString(fx_.texts("SELECT kind FROM pending_ops WHERE state = 'pending' ORDER BY id"));
  EXPECT_EQ(smtp_->received().size(), 1u);
  EXPECT_TRUE(fx_.dovecot->uids(kUser, "Sent").empty());

  smtp_->release_held();
  ASSERT_TRUE(eventually([&] { return fx_.scalar("SELECT count(*) FROM pending_ops") == 0; }))
      << ::testing::PrintToString(fx_.texts("SELECT payload FROM pending_ops"));
  auto mails = smtp_->received();
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_EQ(mails[0].rcpt_tos, std::vector<std::string>{"hold@example.org"});
  EXPECT_EQ(mails[1].rcpt_tos, std::vector<std::string>{"ivy@example.org"});
  EXPECT_EQ(fx_.scalar("SELECT count(*) FROM drafts"), 0);
  EXPECT_TRUE(eventually([&] { return fx_.dovecot->uids(kUser, "Sent").size() == 2; }));
  EXPECT_EQ(fx_.events.payloads("mail:sent"),
            (std::vector<std::string>{json{{"draftId", held}}.dump(), json{{"draftId", second}}.dump()}));
  EXPECT_TRUE(fx_.events.payloads("ops:failed").empty());
}

}  // namespace
}  // namespace tavrin::compose
