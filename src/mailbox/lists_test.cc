/*
 * Runs the listing and folder look-up commands by name against a store filled through the fixture
 * and compares the JSON they answer. Each test inserts its own accounts, folders and mails first,
 * and the expected counts, dates and orders follow from those inserts. `ok` hands back the answer
 * of a command that has to succeed, `fails` the error as text, so an error is compared whole, code
 * and message together.
 */
#include "mailbox/lists.h"

#include <gtest/gtest.h>

#include "mailbox/test_fixture.h"
#include "store/queries.h"

namespace tavrin::mailbox {
namespace {

using Json = nlohmann::json;

class ListsTest : public testing::MailboxTest {};

TEST_F(ListsTest, PagesAreClampedToOneThroughTwoHundredRows) {
  add_account("a1", "me@example.org");
  const auto inbox = add_folder("a1", "INBOX", "inbox", "Inbox");
  // Mail i is dated 1000 + i, so the newest of the 205 has date 1205 and heads the list. The count
  // exceeds the 200-row cap by five, which leaves a short second page.
  for (std::uint32_t i = 1; i <= 205; ++i) add_mail("a1", inbox, i, "m" + std::to_string(i), "subject " + std::to_string(i), 1000 + i);

  struct Case {
    const char* name;
    const char* command;
    std::int64_t offset;
    std::int64_t limit;
    std::size_t rows;
    std::int64_t first_date;
  };
  // A limit below 1 acts as 1, one above 200 acts as 200, and a negative offset acts as 0. Offset
  // 200 skips the dates 1205 down to 1006, so that page starts at 1005 and holds the 5 rows left,
  // although 100 were asked for.
  const Case kCases[] = {
      {"threads limit 0", "list_threads", 0, 0, 1, 1205},
      {"threads limit -5", "list_threads", 0, -5, 1, 1205},
      {"threads limit 500", "list_threads", 0, 500, 200, 1205},
      {"messages limit 500", "list_messages", 0, 500, 200, 1205},
      {"messages negative offset", "list_messages", -10, 3, 3, 1205},
      {"messages second page", "list_messages", 200, 100, 5, 1005},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Json rows = ok(c.command, Json{{"folderId", inbox}, {"offset", c.offset}, {"limit", c.limit}});
    // Ends the test on a wrong row count, before rows[0] is read from an answer that may be empty.
    ASSERT_EQ(rows.size(), c.rows);
    EXPECT_EQ(rows[0]["date"], c.first_date);
  }
}

TEST_F(ListsTest, RowsOfBothListsAndTheOpenedConversation) {
  add_account("a1", "me@example.org");
  const auto inbox = add_folder("a1", "INBOX", "inbox", "Inbox");
  const auto archive = add_folder("a1", "Archive", "archive", "Archive");
  // The sender's name has to be blanked before the message is stored, so the lambda edits it on
  // the way into add_message.
  auto first = add_message([&] {
    auto m = store::testing::make_message("a1", inbox, 1, "root", "Plan", 100, "ann@example.org");
    m.from_name = "";
    return m;
  }());
  auto reply = store::testing::make_message("a1", archive, 1, "reply", "Re: Plan", 200);
  // These two headers tie the reply to the first mail's conversation although it lies in another
  // folder.
  reply.in_reply_to = "<root>";
  reply.references_ids = {"<root>"};
  add_message(reply);
  // The same mail copied into the archive: one entry in the conversation.
  add_message([&] {
    // Same message key, date and sender as the inbox mail, but uid 2, because the reply already
    // holds uid 1 in the archive.
    auto m = store::testing::make_message("a1", archive, 2, "root", "Plan", 100, "ann@example.org");
    m.from_name = "";
    return m;
  }());

  Json threads = ok("list_threads", Json{{"folderId", inbox}, {"offset", 0}, {"limit", 100}});
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads[0]["messageId"], nullptr);
  // The row describes the conversation as seen from the inbox: its latest message there is the
  // first mail, while the date 200 comes from the reply in the archive.
  EXPECT_EQ(threads[0]["latestMessageId"], first.message_id);
  EXPECT_EQ(threads[0]["date"], 200) << "the conversation's last date over every folder";
  EXPECT_EQ(threads[0]["fromName"], "ann@example.org") << "an empty name shows the address";

  Json messages = ok("list_messages", Json{{"folderId", inbox}, {"offset", 0}, {"limit", 100}});
  ASSERT_EQ(messages.size(), 1u);
  // A row of the message list stands for one mail, so it counts 1 and leaves latestMessageId null;
  // a row of the thread list leaves messageId null instead.
  EXPECT_EQ(messages[0]["messageCount"], 1);
  EXPECT_EQ(messages[0]["latestMessageId"], nullptr);

  Json view = ok("get_thread", Json{{"threadId", first.thread_id}});
  // Three rows are stored but two entries come back. The inbox copy represents the duplicated
  // mail, and the older mail comes first.
  ASSERT_EQ(view["messages"].size(), 2u);
  EXPECT_EQ(view["messages"][0]["id"], first.message_id);
  EXPECT_EQ(view["messages"][0]["from"]["name"], "") << "the stored name is kept as it is";
  EXPECT_EQ(view["subject"], "Re: Plan");

  // An unknown folder gives an empty list here, whereas the look-ups in the next test answer it
  // with an error.
  EXPECT_EQ(ok("list_threads", Json{{"folderId", 999}, {"offset", 0}, {"limit", 10}}), Json::array());
}

TEST_F(ListsTest, FolderLookUpsAndTheirErrors) {
  add_account("a1", "me@example.org");
  const auto inbox = add_folder("a1", "INBOX", "inbox", "Inbox");
  const auto projects = add_folder("a1", "Projects", std::nullopt, "Projects");

  EXPECT_EQ(ok("folder_account_id", Json{{"folderId", inbox}}), "a1");
  // The parentheses keep the commas inside the braces from being read as separators of macro
  // arguments.
  EXPECT_EQ(ok("folder_ref", Json{{"folderId", projects}}), (Json{{"role", nullptr}, {"displayName", "Projects"}}));

  struct Case {
    const char* name;
    const char* command;
    Json args;
    const char* error;
  };
  const Case kCases[] = {
      {"account of unknown folder", "folder_account_id", Json{{"folderId", 404}},
       R"({"code":"mail","message":"folder not found"})"},
      {"ref of unknown folder", "folder_ref", Json{{"folderId", 404}}, R"({"code":"mail","message":"folder not found"})"},
      {"unknown conversation", "get_thread", Json{{"threadId", 404}}, R"({"code":"mail","message":"thread not found"})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fails(c.command, c.args), c.error);
  }
}

TEST_F(ListsTest, AllInboxesViewsMergeAccountsUnderStableIds) {
  add_account("a1", "me@example.org");
  add_account("a2", "me@example.net");
  const auto inbox1 = add_folder("a1", "INBOX", "inbox", "Inbox");
  const auto inbox2 = add_folder("a2", "INBOX", "inbox", "Inbox");
  add_folder("a1", "Projects", std::nullopt, "Projects");
  add_folder("a2", "projects", std::nullopt, "projects");
  add_mail("a1", inbox1, 1, "x1", "one", 100);
  add_mail("a2", inbox2, 1, "x2", "two", 200);
  add_mail("a2", inbox2, 2, "x3", "three", 300);

  Json folders = ok("list_unified_folders", Json::object());
  Json by_id = Json::object();
  // Keyed by id as text, since JSON object keys are strings; the look-ups below then do not depend
  // on the order of the folders.
  for (const auto& f : folders) by_id[std::to_string(f["id"].get<std::int64_t>())] = f;
  ASSERT_TRUE(by_id.contains("-1")) << folders.dump();
  EXPECT_EQ(by_id["-1"]["unreadCount"], 3);
  EXPECT_EQ(by_id["-1"]["accountId"], "*");
  // A folder without a role gets an id computed from its label, at or below -1000 and so well
  // apart from the inbox view's -1.
  const auto projects_id = store::unified_folder_id(std::nullopt, "Projects");
  EXPECT_LE(projects_id, -1000);
  ASSERT_TRUE(by_id.contains(std::to_string(projects_id))) << folders.dump();
  EXPECT_EQ(by_id[std::to_string(projects_id)]["displayName"], "Projects");
  EXPECT_EQ(ok("list_unified_folders", Json::object()), folders) << "ids are stable between calls";

  // The same three unread mails split by account: 1 + 2 matches the 3 of the merged inbox.
  EXPECT_EQ(ok("inbox_unread_counts", Json::object()), (Json{{"a1", 1}, {"a2", 2}}));

  Json threads = ok("list_unified_threads", Json{{"role", "inbox"}, {"label", "ignored"}, {"offset", 0}, {"limit", 1000}});
  ASSERT_EQ(threads.size(), 3u);
  EXPECT_EQ(threads[0]["subject"], "three");
  // Newest first across both accounts, so offset 1 passes over "three" (300) and lands on "two"
  // (200).
  Json messages = ok("list_unified_messages", Json{{"role", "inbox"}, {"label", nullptr}, {"offset", 1}, {"limit", 1}});
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["subject"], "two");
  // With neither a role nor a label no folder is selected, and the answer is an empty list instead
  // of an error.
  EXPECT_EQ(ok("list_unified_threads", Json{{"role", nullptr}, {"label", nullptr}, {"offset", 0}, {"limit", 5}}),
            Json::array());
}

}  // namespace
}  // namespace tavrin::mailbox
