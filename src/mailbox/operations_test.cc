/*
 * Drives the message and folder commands through the fixture's harness and checks what each leaves
 * behind: stored rows, queued operations with their exact payload text, emitted events, opened
 * links and badge refreshes. SetUp gives each test the same two accounts and four mails, and the
 * tests add what else they need. Several tests run their steps in sequence on one store, so later
 * expectations build on earlier commands. Queue and event counts add up within a test, which is
 * why many checks compare with a count taken just before.
 */
#include "mailbox/operations.h"

#include <gtest/gtest.h>

#include "mailbox/folders.h"
#include "mailbox/test_fixture.h"

namespace tavrin::mailbox {
namespace {

using Json = nlohmann::json;

class OperationsTest : public testing::MailboxTest {
 protected:
  void SetUp() override {
    // The "." is this account's folder delimiter; it is why a typed "Work/Été" is expected as
    // "Work.Été" further down.
    add_account("a1", "me@example.org", "custom", ".");
    add_account("a2", "me@example.net");
    inbox_ = add_folder("a1", "INBOX", "inbox", "Inbox");
    news_ = add_folder("a1", "News", std::nullopt, "News");
    other_inbox_ = add_folder("a2", "INBOX", "inbox", "Inbox");
    // The uids differ in every folder, so a payload shows by its uids which folder it was built
    // for. a1 holds mail in two folders, and m4 is the one mail of a2.
    m1_ = add_mail("a1", inbox_, 11, "m1", "one", 100).message_id;
    m2_ = add_mail("a1", inbox_, 12, "m2", "two", 200).message_id;
    m3_ = add_mail("a1", news_, 31, "m3", "three", 300).message_id;
    m4_ = add_mail("a2", other_inbox_, 41, "m4", "four", 400).message_id;
  }
  std::int64_t inbox_ = 0, news_ = 0, other_inbox_ = 0;
  std::int64_t m1_ = 0, m2_ = 0, m3_ = 0, m4_ = 0;
};

TEST_F(OperationsTest, FlagChangesApplyAtOnceAndQueueOneSortedRowPerFolder) {
  // The ids mix two folders and include 9999, which is not stored. It is skipped without an error,
  // leaving three read messages and two queue rows.
  EXPECT_EQ(ok("mark_read", Json{{"messageIds", {m1_, m3_, m2_, 9999}}, {"read", true}}), nullptr);
  EXPECT_EQ(scalar("SELECT count(*) FROM messages WHERE is_read = 1"), 3);
  // Both inbox mails started unread, so the folder's counter has to fall from 2 to 0 along with
  // the flags.
  EXPECT_EQ(scalar("SELECT unread_count FROM folders WHERE id = " + std::to_string(inbox_)), 0);

  auto rows = queued();
  ASSERT_EQ(rows.size(), 2u);
  std::vector<std::string> payloads{rows[0].payload, rows[1].payload};
  // Makes the check independent of which folder was queued first. The texts first differ at the
  // folder id, and the inbox was added before News.
  std::sort(payloads.begin(), payloads.end());
  EXPECT_EQ(payloads[0], R"({"flag":"seen","folderId":)" + std::to_string(inbox_) +
                             R"(,"imapName":"INBOX","on":true,"uids":[11,12],"uidvalidity":null})");
  EXPECT_EQ(payloads[1], R"({"flag":"seen","folderId":)" + std::to_string(news_) +
                             R"(,"imapName":"News","on":true,"uids":[31],"uidvalidity":null})");
  EXPECT_EQ(rows[0].kind, "set_flag");
  // Two rows were queued, but the command emits a single event.
  EXPECT_EQ(events("mail:updated"), std::vector<std::string>{"{}"});

  EXPECT_EQ(ok("set_starred", Json{{"messageIds", {m4_}}, {"starred", true}}), nullptr);
  EXPECT_EQ(scalar("SELECT is_starred FROM messages WHERE id = " + std::to_string(m4_)), 1);
  EXPECT_EQ(queued().back().account_id, "a2");
  EXPECT_NE(queued().back().payload.find(R"("flag":"flagged")"), std::string::npos);

  // Two rows from mark_read and one from set_starred make the 3 expected below.
  EXPECT_EQ(ok("mark_read", Json{{"messageIds", Json::array()}, {"read", false}}), nullptr);
  EXPECT_EQ(queued().size(), 3u) << "an empty selection queues nothing";
}

TEST_F(OperationsTest, RemovalsDropTheMessagesAndQueueTheirKind) {
  struct Case {
    const char* command;
    const char* kind;
  };
  const Case kCases[] = {{"archive_messages", "archive"}, {"delete_messages", "delete"}, {"report_spam", "junk"}};
  // Raised before each use, so the three mails get uids 101 to 103, clear of those in SetUp.
  std::int64_t uid = 100;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.command);
    ++uid;
    auto id = add_mail("a1", inbox_, static_cast<std::uint32_t>(uid), std::string("r") + c.kind, "x", 50).message_id;
    // Rows of the earlier cases stay in the queue, so each case checks for one more than before.
    const auto before = queued().size();
    EXPECT_EQ(ok(c.command, Json{{"messageIds", {id}}}), nullptr);
    EXPECT_EQ(scalar("SELECT count(*) FROM messages WHERE id = " + std::to_string(id)), 0);
    // The text index is keyed by the message id and has to lose its entry together with the
    // message.
    EXPECT_EQ(scalar("SELECT count(*) FROM messages_fts WHERE rowid = " + std::to_string(id)), 0);
    auto rows = queued();
    ASSERT_EQ(rows.size(), before + 1);
    EXPECT_EQ(rows.back().kind, c.kind);
    // A removal carries just the folder, its IMAP name, the uids and the uidvalidity; the kind
    // stands in the row, not in the payload.
    EXPECT_EQ(rows.back().payload, R"({"folderId":)" + std::to_string(inbox_) + R"(,"imapName":"INBOX","uids":[)" +
                                       std::to_string(uid) + R"(],"uidvalidity":null})");
  }
}

TEST_F(OperationsTest, MoveIntoANewFolderCreatesItWithTheAccountsDelimiter) {
  // Both destinations are given and the typed name wins: had the folder id been used, the mail
  // would already be in place and nothing would be queued. The outer spaces are trimmed and "/"
  // becomes the account's ".".
  EXPECT_EQ(ok("move_messages", Json{{"messageIds", {m1_}}, {"destFolderId", inbox_}, {"newFolderName", "  Work/Été  "}}),
            nullptr);
  const auto dest = scalar("SELECT id FROM folders WHERE display_name = 'Work.Été'");
  ASSERT_GT(dest, 0);
  EXPECT_EQ(scalar("SELECT sort_order FROM folders WHERE id = " + std::to_string(dest)), 100);
  EXPECT_EQ(scalar("SELECT count(*) FROM messages WHERE id = " + std::to_string(m1_)), 0);
  auto rows = queued();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].kind, "move");
  // IMAP names use modified UTF-7: É is written &AMk- and é &AOk-, while the plain t between them
  // stays as it is. The store shows the readable name, and the server operation carries the
  // encoded one.
  EXPECT_EQ(rows[0].payload, R"({"createDest":true,"destFolderId":)" + std::to_string(dest) +
                                 R"(,"destImapName":"Work.&AMk-t&AOk-","folderId":)" + std::to_string(inbox_) +
                                 R"(,"imapName":"INBOX","uids":[11],"uidvalidity":null})");
  EXPECT_EQ(events("folders:updated").size(), 1u);

  // An existing folder chosen by id gives createDest false, since there is nothing to create.
  EXPECT_EQ(ok("move_messages", Json{{"messageIds", {m2_}}, {"destFolderId", news_}, {"newFolderName", nullptr}}), nullptr);
  EXPECT_NE(queued().back().payload.find(R"("createDest":false,"destFolderId":)" + std::to_string(news_)),
            std::string::npos);

  const auto before = queued().size();
  // m3 already lies in News, so the command succeeds but must neither queue a row nor drop the
  // message.
  EXPECT_EQ(ok("move_messages", Json{{"messageIds", {m3_}}, {"destFolderId", news_}, {"newFolderName", nullptr}}), nullptr);
  EXPECT_EQ(queued().size(), before) << "moving into the folder that holds the message does nothing";
  EXPECT_EQ(scalar("SELECT count(*) FROM messages WHERE id = " + std::to_string(m3_)), 1);
}

TEST_F(OperationsTest, MoveRefusals) {
  struct Case {
    const char* name;
    Json args;
    const char* error;
  };
  // The first two cases name a valid destination of a1, so only the check of the sources can
  // refuse them. The blank name is refused as empty instead of being treated as not given.
  const Case kCases[] = {
      {"nothing stored", Json{{"messageIds", {9999}}, {"destFolderId", news_}, {"newFolderName", nullptr}},
       R"({"code":"mail","message":"no messages to move"})"},
      {"two accounts", Json{{"messageIds", {m1_, m4_}}, {"destFolderId", news_}, {"newFolderName", nullptr}},
       R"({"code":"mail","message":"cannot move mail between accounts"})"},
      {"blank name", Json{{"messageIds", {m1_}}, {"destFolderId", nullptr}, {"newFolderName", " \t "}},
       R"({"code":"mail","message":"folder name is empty"})"},
      {"folder of another account", Json{{"messageIds", {m1_}}, {"destFolderId", other_inbox_}, {"newFolderName", nullptr}},
       R"({"code":"mail","message":"destination folder not found"})"},
      {"no destination", Json{{"messageIds", {m1_}}, {"destFolderId", nullptr}, {"newFolderName", nullptr}},
       R"({"code":"mail","message":"no destination folder"})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fails("move_messages", c.args), c.error);
  }
  // Each refusal happens before the queueing step, so none of the five may leave a row.
  EXPECT_TRUE(queued().empty());
}

TEST_F(OperationsTest, MoveTargetsLeaveOutSourcesAndTheUnmovableRoles) {
  add_folder("a1", "Starred", "starred", "Starred");
  add_folder("a1", "Drafts", "drafts", "Drafts");
  add_folder("a1", "All", "all", "All Mail");
  // Trash has a role too but stays on offer; only starred, drafts and all are held back.
  add_folder("a1", "Trash", "trash", "Trash");
  Json targets = ok("move_targets", Json{{"messageIds", {m1_}}});
  std::vector<std::string> names;
  for (const auto& f : targets) names.push_back(f["displayName"]);
  // Inbox is missing because m1 lies in it, and the three roles above are filtered out.
  EXPECT_EQ(names, (std::vector<std::string>{"News", "Trash"}));
  // A selection from two accounts has no common destination and gets an empty list, not an error.
  EXPECT_EQ(ok("move_targets", Json{{"messageIds", {m1_, m4_}}}), Json::array());
}

TEST_F(OperationsTest, RenameAndDeleteFolderChangeTheStoreAndQueue) {
  EXPECT_EQ(fails("rename_folder", Json{{"folderId", news_}, {"newName", "   "}}),
            R"({"code":"folder","message":"folder name is empty"})");
  // Reported as a success although nothing changes, unlike the blank name above, which is an
  // error.
  EXPECT_EQ(ok("rename_folder", Json{{"folderId", inbox_}, {"newName", "Other"}}), nullptr);
  EXPECT_TRUE(queued().empty()) << "a folder with a role is never renamed";

  // The spaces are trimmed and "/" turns into the delimiter, giving "Press.Daily" for both stored
  // names, as the text is plain ASCII.
  EXPECT_EQ(ok("rename_folder", Json{{"folderId", news_}, {"newName", " Press/Daily "}}), nullptr);
  EXPECT_EQ(scalar("SELECT count(*) FROM folders WHERE imap_name = 'Press.Daily' AND display_name = 'Press.Daily'"), 1);
  auto rows = queued();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].kind, "rename_folder");
  // imapName and displayName hold the old names and destImapName the new one. The keys are not in
  // ascending order, so this text also pins the order in which they are written.
  EXPECT_EQ(rows[0].payload, R"({"folderId":)" + std::to_string(news_) +
                                 R"(,"imapName":"News","displayName":"News","destImapName":"Press.Daily"})");
  // Typed with "/" again, the name converts to the "Press.Daily" already stored, and the
  // comparison is made on that converted form.
  EXPECT_EQ(ok("rename_folder", Json{{"folderId", news_}, {"newName", "Press/Daily"}}), nullptr);
  EXPECT_EQ(queued().size(), 1u) << "an unchanged IMAP name queues nothing";

  // m3 still lies in the folder. It has to be deleted first, and the next delete_folder then
  // succeeds.
  EXPECT_EQ(fails("delete_folder", Json{{"folderId", news_}}), R"({"code":"folder","message":"folder is not empty"})");
  EXPECT_EQ(ok("folder_message_count", Json{{"folderId", news_}}), 1);
  EXPECT_EQ(ok("delete_messages", Json{{"messageIds", {m3_}}}), nullptr);
  EXPECT_EQ(ok("delete_folder", Json{{"folderId", news_}}), nullptr);
  EXPECT_EQ(scalar("SELECT count(*) FROM folders WHERE id = " + std::to_string(news_)), 0);
  EXPECT_EQ(queued().back().kind, "delete_folder");
  // The store already holds the new name, so the delete row says "Press.Daily" and not the "News"
  // of the rename row.
  EXPECT_EQ(queued().back().payload, R"({"folderId":)" + std::to_string(news_) + R"(,"imapName":"Press.Daily"})");
  // A folder that does not exist counts as 0 messages rather than failing.
  EXPECT_EQ(ok("folder_message_count", Json{{"folderId", 4242}}), 0);
  // One event from the real rename and one from the deletion; refused and unchanged requests emit
  // none.
  EXPECT_EQ(events("folders:updated").size(), 2u);
}

// New and renamed folders go where the server keeps the user's folders: the prefix of its
// personal namespace when it said one, else below INBOX when every folder already sits there.
TEST_F(OperationsTest, TypedFolderNamesGoWhereTheServerKeepsTheUsersFolders) {
  struct Case {
    const char* name;
    std::optional<std::string> said;  // the NAMESPACE prefix the last sweep stored
    const char* other_folder;         // a folder of the account beside INBOX and News
    const char* typed;
    const char* imap_name;
    const char* display_name;
  } const kCases[] = {
      {"namespace below INBOX", "INBOX.", "INBOX.Work", "Press/Daily", "INBOX.Press.Daily", "INBOX.Press.Daily"},
      {"typed with the prefix", "INBOX.", "INBOX.Work", "INBOX/Press", "INBOX.Press", "INBOX.Press"},
      {"prefix in other letter case", "INBOX.", "INBOX.Work", "inbox/Press", "inbox.Press", "inbox.Press"},
      {"non-ASCII name", "INBOX.", "INBOX.Work", "Projets Zürich", "INBOX.Projets Z&APw-rich",
       "INBOX.Projets Zürich"},
      {"namespace at the top", "", "INBOX.Work", "Press", "Press", "Press"},
      {"not said, one folder beside INBOX", std::nullopt, "Work", "Press", "Press", "Press"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto named = w([&](store::Connection& conn) -> store::Result<std::pair<std::string, std::string>> {
      TV_TRY(conn.execute("UPDATE accounts SET folder_prefix = ?2 WHERE id = ?1", "a1", c.said));
      // Clears the folder added by the case before, so each case starts from INBOX and News alone.
      TV_TRY(conn.execute("DELETE FROM folders WHERE account_id = 'a1' AND id NOT IN (?1, ?2)", inbox_, news_));
      // Puts News below INBOX, so the case's own folder decides whether all the others sit there.
      TV_TRY(conn.execute("UPDATE folders SET imap_name = 'INBOX.News' WHERE id = ?1", news_));
      TV_TRY(conn.execute("INSERT INTO folders (account_id, imap_name, display_name) VALUES ('a1', ?1, ?1)",
                          c.other_folder));
      return imap_folder_name(conn, "a1", c.typed);
    });
    EXPECT_EQ(named.first, c.imap_name);
    EXPECT_EQ(named.second, c.display_name);
  }
  // Without the server's word, every folder but the inbox below "INBOX." puts new ones there too.
  auto fallback = w([&](store::Connection& conn) -> store::Result<std::pair<std::string, std::string>> {
    TV_TRY(conn.execute("UPDATE accounts SET folder_prefix = NULL WHERE id = 'a1'"));
    // "Work" was left by the last case; without it the one folder beside the inbox is INBOX.News,
    // and the fallback applies.
    TV_TRY(conn.execute("DELETE FROM folders WHERE account_id = 'a1' AND imap_name = 'Work'"));
    return imap_folder_name(conn, "a1", "Press");
  });
  EXPECT_EQ(fallback.first, "INBOX.Press");

  // The move command's new folder takes the same place.
  w([&](store::Connection& conn) {
    return conn.execute("UPDATE accounts SET folder_prefix = 'INBOX.' WHERE id = 'a1'");
  });
  // m1 lies in the inbox, so this is a real move, and its payload has to carry the same prefixed
  // name as the stored folder.
  EXPECT_EQ(ok("move_messages", Json{{"messageIds", {m1_}}, {"destFolderId", nullptr}, {"newFolderName", "Zurich"}}),
            nullptr);
  EXPECT_EQ(scalar("SELECT count(*) FROM folders WHERE imap_name = 'INBOX.Zurich' AND display_name = 'INBOX.Zurich'"),
            1);
  EXPECT_NE(queued().back().payload.find(R"("destImapName":"INBOX.Zurich")"), std::string::npos)
      << queued().back().payload;
}

TEST_F(OperationsTest, FolderWithSubfoldersIsNotDeleted) {
  const auto parent = add_folder("a1", "Trips", std::nullopt, "Trips");
  const auto child = add_folder("a1", "Trips.2024", std::nullopt, "Trips.2024");
  // Only a name that continues after the delimiter lies below; another account's folders do not count.
  const auto lookalike = add_folder("a1", "Trips 2", std::nullopt, "Trips 2");
  // "Trips 2x" continues without a delimiter and "Trips 2.old" belongs to a2, so neither keeps
  // "Trips 2" from being deleted below.
  add_folder("a1", "Trips 2x", std::nullopt, "Trips 2x");
  add_folder("a2", "Trips 2.old", std::nullopt, "Trips 2.old");
  EXPECT_EQ(fails("delete_folder", Json{{"folderId", parent}}),
            R"({"code":"folder","message":"folder has subfolders"})");
  EXPECT_EQ(scalar("SELECT count(*) FROM folders WHERE id = " + std::to_string(parent)), 1);
  // A refused deletion leaves no trace: the folder stays, nothing is queued and no event goes out.
  EXPECT_TRUE(queued().empty());
  EXPECT_TRUE(events("folders:updated").empty());

  EXPECT_EQ(ok("delete_folder", Json{{"folderId", lookalike}}), nullptr);
  // The child has to go before the parent; once it is gone, the deletion refused above succeeds.
  EXPECT_EQ(ok("delete_folder", Json{{"folderId", child}}), nullptr);
  EXPECT_EQ(ok("delete_folder", Json{{"folderId", parent}}), nullptr);
  EXPECT_EQ(queued().size(), 3u);
}

TEST_F(OperationsTest, UnsubscribeChoosesPostThenMailThenTheBrowser) {
  struct Case {
    const char* name;
    const char* header;
    bool one_click;
    const char* answer;
    const char* payload;  // null: nothing queued
    const char* opened;   // null: nothing opened
  };
  // The first two cases share one header and differ only in the one-click flag, which turns the
  // choice from the mailto to the https address. A mailto without a subject is sent with
  // "unsubscribe". The last case has one-click set, yet a plain http address is opened and not
  // posted to.
  const Case kCases[] = {
      {"one click wins over an earlier mailto", "<mailto:leave@list.example?subject=bye>, <https://list.example/u/1>",
       true, "submitted", R"({"method":"post","url":"https://list.example/u/1"})", nullptr},
      {"without one click the mail is sent", "<mailto:leave@list.example?subject=bye>, <https://list.example/u/1>",
       false, "submitted", R"({"method":"mail","to":"leave@list.example","subject":"bye"})", nullptr},
      {"mailto without subject", "<mailto:leave@list.example>", false, "submitted",
       R"({"method":"mail","to":"leave@list.example","subject":"unsubscribe"})", nullptr},
      {"plain http is only opened", "<http://list.example/u/2>", true, "opened", nullptr, "http://list.example/u/2"},
  };
  // Each case stores a mail of its own, with a fresh uid and a message key made from it.
  std::uint32_t uid = 500;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ++uid;
    auto m = store::testing::make_message("a1", inbox_, uid, "u" + std::to_string(uid), "list", 10);
    m.list_unsubscribe = c.header;
    m.list_unsubscribe_one_click = c.one_click;
    const auto id = add_message(m).message_id;
    // Queued rows and opened links pile up over the cases, so both are compared with their counts
    // before the command.
    const auto queued_before = queued().size();
    const auto opened_before = links_->opened().size();
    EXPECT_EQ(ok("unsubscribe", Json{{"messageId", id}}), c.answer);
    if (c.payload) {
      ASSERT_EQ(queued().size(), queued_before + 1);
      EXPECT_EQ(queued().back().kind, "unsubscribe");
      EXPECT_EQ(queued().back().payload, c.payload);
    } else {
      EXPECT_EQ(queued().size(), queued_before);
    }
    if (c.opened) {
      ASSERT_EQ(links_->opened().size(), opened_before + 1);
      EXPECT_EQ(links_->opened().back(), c.opened);
    }
  }

  // Two different refusals follow: this mail has no header at all, while the next has one whose
  // ftp address is neither a mailto nor a usable web target.
  auto bare = add_mail("a1", inbox_, 900, "bare", "no list", 10).message_id;
  EXPECT_EQ(fails("unsubscribe", Json{{"messageId", bare}}),
            R"({"code":"unsubscribe","message":"this message has no unsubscribe option"})");
  auto junk = store::testing::make_message("a1", inbox_, 901, "junkheader", "list", 10);
  junk.list_unsubscribe = "<ftp://list.example/x>";
  auto junk_id = add_message(junk).message_id;
  EXPECT_EQ(fails("unsubscribe", Json{{"messageId", junk_id}}),
            R"({"code":"unsubscribe","message":"no usable unsubscribe target"})");
  auto web = store::testing::make_message("a1", inbox_, 902, "webonly", "list", 10);
  web.list_unsubscribe = "<https://list.example/page>";
  auto web_id = add_message(web).message_id;
  // The opener's own code "opener" reaches the caller as "io", with its message kept.
  links_->fail_with(core::AppError::other("opener", "no browser"));
  EXPECT_EQ(fails("unsubscribe", Json{{"messageId", web_id}}), R"({"code":"io","message":"no browser"})");
}

TEST_F(OperationsTest, BadgeIsRefreshedAfterEveryCommittedMessageChangeOnly) {
  struct Case {
    const char* name;
    const char* command;
    Json args;
    bool refreshes;
  };
  const Json none = nullptr;
  // The cases share one store and their order matters: m3 has to be in News for the move into its
  // own folder and is archived only later. An empty selection still commits, so it refreshes the
  // badge, while a move that ends early or is refused never reaches that step.
  const Case kCases[] = {
      {"mark read", "mark_read", Json{{"messageIds", {m1_}}, {"read", true}}, true},
      {"mark unread", "mark_read", Json{{"messageIds", {m1_}}, {"read", false}}, true},
      {"star", "set_starred", Json{{"messageIds", {m2_}}, {"starred", true}}, true},
      {"empty selection", "mark_read", Json{{"messageIds", Json::array()}, {"read", true}}, true},
      {"move", "move_messages", Json{{"messageIds", {m2_}}, {"destFolderId", news_}, {"newFolderName", none}}, true},
      {"move into its own folder", "move_messages",
       Json{{"messageIds", {m3_}}, {"destFolderId", news_}, {"newFolderName", none}}, false},
      {"refused move", "move_messages", Json{{"messageIds", {9999}}, {"destFolderId", news_}, {"newFolderName", none}},
       false},
      {"move targets", "move_targets", Json{{"messageIds", {m3_}}}, false},
      {"manual sync", "sync_now", Json{{"accountId", none}}, false},
      {"archive", "archive_messages", Json{{"messageIds", {m3_}}}, true},
      {"delete", "delete_messages", Json{{"messageIds", {m1_}}}, true},
      {"junk", "report_spam", Json{{"messageIds", {m4_}}}, true},
  };
  // A reference to the live counter, so reading it after a command gives the new value.
  auto& refreshes = harness_.shell().windows.badge_refreshes;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const int before = refreshes;
    // Takes any answer, because the refused move ends in an error while the other cases succeed.
    harness_.answer(c.command, c.args);
    EXPECT_EQ(refreshes - before, c.refreshes ? 1 : 0);
  }

  // A queue that refuses the row: the whole job is undone, and nothing follows it.
  const auto fresh = add_mail("a1", inbox_, 77, "fresh", "unread", 500).message_id;
  w([](store::Connection& c) -> store::Result<void> {
    // Makes each insert into the queue fail, which stands for a job that breaks off inside the
    // transaction.
    TV_TRY(c.execute("CREATE TRIGGER refuse_ops BEFORE INSERT ON pending_ops BEGIN SELECT RAISE(ABORT, 'queue full'); END"));
    return {};
  });
  const auto updates = events("mail:updated").size();
  const int before = refreshes;
  EXPECT_EQ(fails("mark_read", Json{{"messageIds", {fresh}}, {"read", true}}),
            R"({"code":"db","message":"database error: queue full"})");
  // The mail stays unread: the queue row is written before the local change, and its failure ends
  // the job.
  EXPECT_EQ(scalar("SELECT is_read FROM messages WHERE id = " + std::to_string(fresh)), 0);
  EXPECT_EQ(events("mail:updated").size(), updates);
  EXPECT_EQ(refreshes, before);
}

// With no engine to signal, both the request for all accounts and the one for an unknown account
// answer null instead of an error.
TEST_F(OperationsTest, SyncNowWithoutEnginesDoesNothing) {
  EXPECT_EQ(ok("sync_now", Json{{"accountId", nullptr}}), nullptr);
  EXPECT_EQ(ok("sync_now", Json{{"accountId", "nobody"}}), nullptr);
}

}  // namespace
}  // namespace tavrin::mailbox
