// The pure parts of folder synchronisation: the chunks of a first download, the comparison of
// stored and server flags, and the purge of a folder's messages.
#include "sync/folder_sync.h"

#include <gtest/gtest.h>

#include "store/test_support.h"

namespace tavrin::sync {
namespace {

TEST(FirstDownloadChunks, NewestWindowInChunksOfAHundredNewestFirst) {
  struct Case {
    const char* name;
    std::uint32_t exists;
    bool inbox;
    std::vector<SeqRange> chunks;
  };
  // The window is the newest 500 messages for an inbox and 200 for another folder, cut from the
  // top into ranges of 100. For 1234 messages in an inbox the window starts at 1234 - 500 + 1 =
  // 735, so the fifth and last chunk is 735 to 834. For 1000 messages elsewhere it stops at 801. A
  // folder smaller than its window ends at sequence 1 with a shorter chunk, as 150 gives 51 to 150
  // and then 1 to 50.
  const Case kCases[] = {
      {"large inbox", 1234, true, {{1135, 1234}, {1035, 1134}, {935, 1034}, {835, 934}, {735, 834}}},
      {"folder of 150", 150, false, {{51, 150}, {1, 50}}},
      {"large folder", 1000, false, {{901, 1000}, {801, 900}}},
      {"inbox of exactly 500", 500, true, {{401, 500}, {301, 400}, {201, 300}, {101, 200}, {1, 100}}},
      {"one message", 1, true, {{1, 1}}},
      {"empty", 0, true, {}},
      {"inbox name counts, not size", 100, false, {{1, 100}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(first_download_chunks(c.exists, c.inbox), c.chunks);
  }
}

TEST(IsInboxName, AnyLetterCaseOfInboxOnly) {
  EXPECT_TRUE(is_inbox_name("INBOX"));
  EXPECT_TRUE(is_inbox_name("Inbox"));
  EXPECT_TRUE(is_inbox_name("inbox"));
  // The whole name has to match: a child folder, a translated name or a trailing space makes it an
  // ordinary folder, which gets the smaller window.
  EXPECT_FALSE(is_inbox_name("INBOX.Sent"));
  EXPECT_FALSE(is_inbox_name("Posteingang"));
  EXPECT_FALSE(is_inbox_name("INBOX "));
}

TEST(ComputeFlagChanges, EachMarkDifferenceLandsInItsList) {
  // Each row is the local id, the UID, then the seen, flagged and answered marks. Rows are matched
  // to the server by UID, but the result lists carry local ids.
  std::vector<FlagRow> rows = {
      {10, 50, false, false, false},  // becomes seen
      {11, 49, true, false, false},   // becomes unseen
      {12, 48, false, false, false},  // becomes flagged
      {13, 47, false, true, false},   // loses the flag
      {14, 46, false, false, false},  // becomes answered
      {15, 45, false, false, true},   // no longer answered
      {16, 44, true, true, true},     // unchanged
      {17, 43, false, false, false},  // gone from the server
  };
  // UID 43 is left out, so row 17 counts as vanished. UID 99 has no stored row and must land in no
  // list.
  std::map<std::uint32_t, ServerFlags> server = {
      {50, {true, false, false}}, {49, {false, false, false}}, {48, {false, true, false}},
      {47, {false, false, false}}, {46, {false, false, true}}, {45, {false, false, false}},
      {44, {true, true, true}},    {99, {true, true, true}},
  };
  auto changes = compute_flag_changes(rows, server);
  EXPECT_EQ(changes.read_ids, std::vector<std::int64_t>{10});
  EXPECT_EQ(changes.unread_ids, std::vector<std::int64_t>{11});
  EXPECT_EQ(changes.star_ids, std::vector<std::int64_t>{12});
  EXPECT_EQ(changes.unstar_ids, std::vector<std::int64_t>{13});
  // Answered changes share one list, each id paired with the server's new value.
  EXPECT_EQ(changes.answered_changes, (std::vector<std::pair<std::int64_t, bool>>{{14, true}, {15, false}}));
  EXPECT_EQ(changes.vanished_ids, std::vector<std::int64_t>{17});
  EXPECT_FALSE(changes.empty());
}

TEST(ComputeFlagChanges, AnEmptyServerAnswerMeansEveryRowVanished) {
  // Ids rise while UIDs fall, so the expected 1, 2, 3 shows that local ids are reported, in row
  // order.
  std::vector<FlagRow> rows = {{1, 3}, {2, 2}, {3, 1}};
  auto changes = compute_flag_changes(rows, {});
  EXPECT_EQ(changes.vanished_ids, (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_TRUE(compute_flag_changes({}, {}).empty());
}

class PurgeTest : public store::testing::StoreFixture {};

TEST_F(PurgeTest, RemovesTheFolderMessagesTheirSearchRowsAndEmptiedConversationsOnly) {
  add_account("a", "ann@example.test");
  auto inbox = add_folder("a", "INBOX", "inbox", "INBOX");
  auto other = add_folder("a", "Other", std::nullopt, "Other");
  // One conversation spans both folders; one lives only in the inbox.
  auto shared_first = store(store::testing::make_message("a", inbox, 1, "x1", std::string("Shared"), 100));
  // This reply also has UID 1, but in the other folder, so a purge that selected by UID alone
  // would delete it too.
  auto reply = store::testing::make_message("a", other, 1, "x2", std::string("Re: Shared"), 200);
  reply.in_reply_to = "<x1>";
  store(reply);
  store(store::testing::make_message("a", inbox, 2, "y1", std::string("Alone"), 300));
  // Three messages in two conversations: the reply has joined the first message, which the checks
  // after the purge depend on.
  ASSERT_EQ(scalar("SELECT count(*) FROM threads"), 2);

  ASSERT_TRUE(purge_folder_messages(db(), inbox).has_value());
  EXPECT_EQ(scalar("SELECT count(*) FROM messages WHERE folder_id = " + std::to_string(inbox)), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM messages"), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM threads"), 1);
  // The shared conversation survives with its count lowered from 2 to 1, because the reply in the
  // other folder still belongs to it.
  EXPECT_EQ(scalar("SELECT message_count FROM threads WHERE id = " + std::to_string(shared_first.thread_id)), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM messages_fts WHERE messages_fts MATCH 'Alone'"), 0);
  EXPECT_EQ(scalar("SELECT unread_count FROM folders WHERE id = " + std::to_string(inbox)), 0);
}

}  // namespace
}  // namespace tavrin::sync
