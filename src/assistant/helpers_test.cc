/*
 * Checks the date and text helpers against fixed tables, and the mail queries against a store
 * filled through the mail fixture. Messages are created under short names, grouped into
 * conversations and given bodies by the helpers of AssistantQueriesTest; resulting ids are turned
 * back into names so that expected lists stay readable. Queries that should succeed mostly run
 * through `w`, which hands back the plain value, while failures go through the database object to
 * keep the error.
 */
#include "assistant/helpers.h"

#include <gtest/gtest.h>


#include "assistant/mail_fixture.h"
#include "support/time_zone.h"

namespace tavrin::assistant {
namespace {

using Ids = std::vector<std::int64_t>;
using Texts = std::vector<std::string>;

TEST(AssistantText, FormatYmdWritesTheUtcDate) {
  // The cases sit on both sides of a day's edge: 86399 is still the first day and 86400 the next.
  // Before 1970, -1 and -86400 are the last and first second of the same day, and -86401 belongs
  // to the day before.
  const std::pair<std::int64_t, const char*> kCases[] = {
      {0, "1970-01-01"},          {86399, "1970-01-01"},          {86400, "1970-01-02"},
      {1709164800, "2024-02-29"}, {1709251199, "2024-02-29"},     {1709251200, "2024-03-01"},
      {951782400, "2000-02-29"},  {4102444800, "2100-01-01"},     {253402300799, "9999-12-31"},
      {-1, "1969-12-31"},         {-86400, "1969-12-31"},         {-86401, "1969-12-30"},
  };
  for (const auto& [seconds, expected] : kCases) EXPECT_EQ(format_ymd(seconds), expected) << seconds;
}

// The filter decides but never trims: "  a  " and a trailing line break come back as they were.
TEST(AssistantText, NonBlankTextDropsOnlyWhiteSpace) {
  const std::pair<std::optional<std::string>, std::optional<std::string>> kCases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"  \n\t \n", std::nullopt},
      {"\u00a0\u2003\u3000", std::nullopt},  // no-break, em and ideographic spaces
      {"  a  ", "  a  "},
      {"gpt-5\n", "gpt-5\n"},
  };
  for (const auto& [text, expected] : kCases) EXPECT_EQ(non_blank_text(text), expected) << text.value_or("(none)");
}

TEST(AssistantText, DatetimeLineWritesLocalTimeAndItsOffset) {
  const std::time_t tuesday = 1796727900;  // 2026-12-08 11:05:00 UTC
  // POSIX zone strings count hours west of UTC, so "-3" means three hours ahead. For the one
  // instant 11:05 UTC, 9:30 behind gives 01:35 the same day, and 14 hours ahead passes midnight
  // into Wednesday 01:05.
  const std::pair<const char*, const char*> kCases[] = {
      {"UTC0", "Tuesday, 2026-12-08 11:05 (UTC+00:00)"},
      {"<+03>-3", "Tuesday, 2026-12-08 14:05 (UTC+03:00)"},
      {"<-0930>9:30", "Tuesday, 2026-12-08 01:35 (UTC-09:30)"},
      {"<+14>-14", "Wednesday, 2026-12-09 01:05 (UTC+14:00)"},
  };
  for (const auto& [tz, expected] : kCases) {
    tavrin::testing::ScopedTimeZone zone(tz);
    EXPECT_EQ(datetime_line(tuesday), expected) << tz;
  }
  tavrin::testing::ScopedTimeZone zone("UTC0");
  // The clock moves on, so only the offset at the end can be compared.
  EXPECT_TRUE(current_datetime_line().ends_with(" (UTC+00:00)")) << current_datetime_line();
}

// "a1" with an inbox, a sent folder and an archive; "a2" with an inbox and a sent folder.
class AssistantQueriesTest : public testing::MailFixture {
 protected:
  void SetUp() override {
    MailFixture::SetUp();
    folder("inbox", "a1", "inbox");
    folder("sent", "a1", "sent");
    folder("archive", "a1", "archive");
    folder("a2 inbox", "a2", "inbox");
    folder("a2 sent", "a2", "sent");
  }

  // A message whose subject is its name.
  std::int64_t mail(const std::string& name, const std::string& folder_name, std::int64_t date) {
    return MailFixture::mail(name, folder_name, name, date);
  }

  // Puts the messages into one conversation (that of the first), or into none.
  void converse(const std::vector<std::string>& names) {
    // The first message's thread is read before anything is written and is then given to all
    // names, so the order of the list matters: the first name decides which conversation the
    // others join.
    const auto thread = scalar("SELECT thread_id FROM messages WHERE id = " + std::to_string(ids_.at(names[0])));
    for (const auto& name : names) set_thread(name, thread);
  }
  // No thread writes NULL, which takes the message out of any conversation.
  void set_thread(const std::string& name, std::optional<std::int64_t> thread) {
    w([&](store::Connection& c) { return c.execute("UPDATE messages SET thread_id = ?1 WHERE id = ?2", thread, ids_.at(name)); });
  }
  // No text still inserts a row, with a null body_text. That differs from not calling this at all,
  // which leaves the message without a body row.
  void body(const std::string& name, std::optional<std::string> text) {
    w([&](store::Connection& c) {
      return c.execute("INSERT INTO message_bodies (message_id, body_text) VALUES (?1, ?2)", ids_.at(name), text);
    });
  }
};

TEST_F(AssistantQueriesTest, InboxHistoryHorizonIsTheLatestOldestDateOfUnfinishedInboxes) {
  auto horizon = [&] { return w([](store::Connection& c) { return inbox_history_horizon(c); }); };
  auto backfill = [&](const std::string& name, int done) {
    w([&](store::Connection& c) {
      return c.execute("UPDATE folders SET backfill_done = ?1 WHERE id = ?2", done, folders_.at(name));
    });
  };
  EXPECT_EQ(horizon(), std::nullopt) << "no mail at all";

  // Both inboxes still count as unfinished here, since `backfill` has not been called. Their
  // oldest dates are 100 and 300; the mail of 900 plays no part, and the later of the two, 300, is
  // the horizon.
  mail("old a1", "inbox", 100);
  mail("new a1", "inbox", 900);
  mail("old a2", "a2 inbox", 300);
  mail("older sent", "sent", 10);  // not an inbox
  EXPECT_EQ(horizon(), 300) << "the later of the two oldest inbox dates";

  backfill("a2 inbox", 1);
  EXPECT_EQ(horizon(), 100) << "a finished inbox no longer limits";
  backfill("inbox", 1);
  EXPECT_EQ(horizon(), std::nullopt) << "every inbox finished";
}

TEST_F(AssistantQueriesTest, ThreadContextEndsWithTheMessage) {
  std::vector<std::string> conversation;
  // t1 to t10 are dated 100 to 1000, so the number in a name gives its place in the conversation.
  for (int i = 1; i <= 10; ++i) {
    conversation.push_back("t" + std::to_string(i));
    mail(conversation.back(), "inbox", 100 * i);
  }
  converse(conversation);
  mail("alone", "inbox", 500);
  set_thread("alone", std::nullopt);
  mail("same date", "archive", 1000);  // dated like t10: not earlier, so not context of t10
  // t1 comes first, so "same date" joins the existing conversation and t1 to t10 stay together.
  converse({"t1", "same date"});

  auto context = [&](const std::string& name, std::int64_t limit) {
    return names_of(w([&](store::Connection& c) { return thread_context_ids(c, ids_.at(name), limit); }));
  };
  struct Case {
    const char* message;
    std::int64_t limit;
    Texts expected;
  };
  // The limit includes the message itself: 5 gives t10 and the four before it. A short
  // conversation gives fewer, and limit 0 still returns the message.
  const Case kCases[] = {
      {"t10", 5, {"t6", "t7", "t8", "t9", "t10"}},
      {"t3", 5, {"t1", "t2", "t3"}},
      {"t1", 5, {"t1"}},
      {"t10", 1, {"t10"}},
      {"t10", 0, {"t10"}},
      {"alone", 5, {"alone"}},
  };
  for (const auto& c : kCases) EXPECT_EQ(context(c.message, c.limit), c.expected) << c.message << " " << c.limit;

  // Calls with_conn directly, because the failed result itself is examined here.
  auto unknown = db().with_conn([](store::Connection& c) { return thread_context_ids(c, 424242, 5); });
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code(), "db");
}

TEST_F(AssistantQueriesTest, EarlierThreadExcerptsComeFromStoredBodiesOfTheSameAccount) {
  mail("r1", "inbox", 100);
  mail("r2", "sent", 200);
  mail("r3", "inbox", 300);
  mail("r4", "inbox", 400);
  mail("r5", "sent", 500);
  mail("anchor", "inbox", 600);
  mail("later", "inbox", 700);
  // Dated between r4 and r5, so it would be among the four newest if a missing body row did not
  // exclude it. The same holds for "other account" at 550, which shares the conversation but not
  // the account.
  mail("no body", "inbox", 450);
  mail("other account", "a2 inbox", 550);
  converse({"anchor", "r1", "r2", "r3", "r4", "r5", "later", "no body", "other account"});
  body("r1", "first");
  body("r2", "second");
  // The text has 1504 characters, so the cut at 1400 loses the last 100 x and "tail".
  body("r3", std::string(1500, 'x') + "tail");
  body("r4", std::nullopt);  // a body row without text
  body("r5", "fifth");
  body("later", "after the anchor");
  body("other account", "not ours");
  body("anchor", "the anchor itself");
  mail("lonely", "inbox", 800);
  set_thread("lonely", std::nullopt);
  body("lonely", "lonely body");

  auto excerpts = [&](const std::string& name) {
    auto read = read_earlier_thread_excerpts(db(), ids_.at(name));
    EXPECT_TRUE(read) << read.error().debug();
    return read.value_or(Texts{});
  };
  // Newest first, the candidates are r5, r4, r3, r2 and r1; the limit of four drops r1. The null
  // body of r4 appears as "" and uses a place. The anchor itself and "later" are excluded although
  // they have bodies.
  EXPECT_EQ(excerpts("anchor"), (Texts{"fifth", "", std::string(1400, 'x'), "second"}));
  EXPECT_EQ(excerpts("lonely"), Texts{});
  // r1 is the oldest of its conversation, so nothing comes before it.
  EXPECT_EQ(excerpts("r1"), Texts{});
}

TEST_F(AssistantQueriesTest, RecentSentIdsAreTheEightNewestOfTheAccountsSentFolders) {
  // Dates run from 999 down to 990, so the limit of eight leaves out s9 and s10. The two messages
  // dated 5000 would head the list if the folder role or the account were not checked.
  for (int i = 1; i <= 10; ++i) mail("s" + std::to_string(i), "sent", 1000 - i);  // s1 newest
  mail("received", "inbox", 5000);
  mail("theirs", "a2 sent", 5000);
  auto sent = read_recent_sent_ids(db(), "a1");
  ASSERT_TRUE(sent) << sent.error().debug();
  EXPECT_EQ(names_of(*sent), (Texts{"s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8"}));
  // An unknown account is a successful, empty result.
  auto none = read_recent_sent_ids(db(), "nobody");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(AssistantQueriesTest, PreparedReplyIsRecordedAsActivity) {
  const auto id = mail("asked", "inbox", 100);
  w([&](store::Connection& c) { return record_reply_prepared(c, "a1", id); });
  // The bound on `at` shows that the entry carries a recent time in Unix seconds, not zero or a
  // missing value.
  EXPECT_EQ(scalar("SELECT count(*) FROM tavrin_activity WHERE account_id = 'a1' AND kind = 'reply_prepared' "
                   "AND message_id = " + std::to_string(id) + " AND at > 1700000000"),
            1);
  // The message exists but the account does not, and the store answers with a db error instead of
  // recording the entry.
  auto unknown = db().with_conn([&](store::Connection& c) { return record_reply_prepared(c, "nobody", id); });
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code(), "db");
}

}  // namespace
}  // namespace tavrin::assistant
