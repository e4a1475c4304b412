/*
 * Runs read_assistant_sources against small seeded stores and checks which messages come back, in
 * what order and with which columns. The fixture tests share one folder layout, add mail under
 * short names and compare the names of the rows found, so an expected list pins both choice and
 * order. The last test opens a database of its own, because it needs a clock and a slow log that
 * it controls.
 */
#include "assistant/sources.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "assistant/mail_fixture.h"

namespace tavrin::assistant {
namespace {

// Account "a1" gets two folders with ordinary roles, one without a role, and four whose role keeps
// their mail out of the results; "a2" is there to show up any mixing of accounts.
class SourcesTest : public testing::MailFixture {
 protected:
  void SetUp() override {
    MailFixture::SetUp();
    folder("inbox", "a1", "inbox");
    folder("archive", "a1", "archive");
    folder("user", "a1", std::nullopt);
    for (const char* role : {"junk", "spam", "trash", "drafts"}) folder(role, "a1", role);
    folder("other account", "a2", "inbox");
  }

  // The order of the rows is kept, so callers compare rank as well as membership. A failed read is
  // recorded as a test failure and then yields an empty list. The base method has to be named in
  // full, because this overload hides it.
  std::vector<std::string> names_of(const std::vector<std::string>& texts) {
    auto found = read_assistant_sources(db(), "a1", texts);
    EXPECT_TRUE(found) << found.error().debug();
    std::vector<std::int64_t> ids;
    if (found) {
      for (const auto& s : *found) ids.push_back(s.id);
    }
    return MailFixture::names_of(ids);
  }
};

using Names = std::vector<std::string>;

TEST_F(SourcesTest, EachTextGivesItsNewestMatchesOnceUpToEight) {
  // Dates give the order; "b3" and "b4" share a date, so the higher id comes first.
  mail("b1", "inbox", "budget draft", 100);
  mail("b2", "archive", "budget review", 200);
  mail("b3", "user", "budget numbers", 300);
  mail("b4", "inbox", "budget totals", 300);
  // Holds both "budget" and "travel", so it is the one message that two texts can find.
  mail("b5", "inbox", "budget travel", 500);
  mail("t1", "inbox", "travel plans", 50);
  mail("t2", "inbox", "travel tickets", 60);
  mail("h1", "inbox", "hotel booking", 70);
  mail("h2", "inbox", "hotel invoice", 80);
  mail("h3", "inbox", "hotel receipt", 90);
  mail("q1", "inbox", "quarterly report", 10);
  // These match three of the searched words and are newer than every permitted match, so a leak
  // would appear at the front of a result.
  for (const char* excluded : {"junk", "spam", "trash", "drafts"}) mail(excluded, excluded, "budget hotel travel", 900);
  mail("elsewhere", "other account", "budget hotel travel", 900);
  // Holds none of the searched words, so it can appear only when the newest messages stand in for
  // matches.
  mail("newest", "inbox", "nothing to find", 1000);

  struct Case {
    const char* name;
    std::vector<std::string> texts;
    Names expected;
  };
  // In the case that stops at 8, "budget" gives 4 and "hotel" 3, then "travel" adds t2 as the
  // eighth after skipping b5; t1 and q1 are not reached. With "travel" before "budget", b5 still
  // uses one of the four places of "budget", so b1 does not move up.
  const Case kCases[] = {
      {"the 4 newest of a text, excluded folders and other accounts left out", {"budget"}, {"b5", "b4", "b3", "b2"}},
      {"every word must match, as a prefix", {"bud trav"}, {"b5"}},
      {"overlapping texts: a message once, where it was first found",
       {"travel", "budget"},
       {"b5", "t2", "t1", "b4", "b3", "b2"}},
      {"the search stops at 8", {"budget", "hotel", "travel", "quarterly"}, {"b5", "b4", "b3", "b2", "h3", "h2", "h1", "t2"}},
      {"a text without a word is skipped", {"\"\"", "  ", "quarterly"}, {"q1"}},
      {"no text finds anything: the 5 newest outside the excluded folders",
       {"\"\"", "zebra"},
       {"newest", "b5", "b4", "b3", "b2"}},
      {"no text at all", {}, {"newest", "b5", "b4", "b3", "b2"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(names_of(c.texts), c.expected);
  }
  // An account the store does not know is an empty answer, not an error.
  auto unknown = read_assistant_sources(db(), "nobody", {"budget"});
  ASSERT_TRUE(unknown);
  EXPECT_TRUE(unknown->empty());
}

// While the store fills its index after an upgrade, the newest messages must not stand in for the
// matches the index cannot give yet.
TEST_F(SourcesTest, ATextIsRefusedWhileTheIndexIsFilled) {
  mail("b1", "inbox", "budget draft", 100);
  // A row in this table is enough to put the store in the state where searches are refused; no
  // real upgrade is needed.
  w([](store::Connection& c) {
    return c.execute_batch("INSERT INTO search_index_fill (next_id, last_id) VALUES (1, 4)");
  });
  // Called directly, since names_of would report the expected refusal as a failure.
  auto refused = read_assistant_sources(db(), "a1", {"budget"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_other(store::kSearchNotReadyCode)) << refused.error().debug();
  EXPECT_EQ(names_of({"\"\""}), Names{"b1"}) << "without a word nothing is searched";
}

// The dates 10, 20 and 30 fix the positions: with no texts the newest comes first, so the rows are
// the empty body, the long body and the one without a subject.
TEST_F(SourcesTest, SourcesCarryTheirColumnsAndAnExcerptOf2200Characters) {
  auto with_names = store::testing::make_message("a1", folders_["inbox"], 100, "n1", std::nullopt, 10, "");
  with_names.from_name = "Bob Example";
  with_names.snippet = "the snippet";
  const auto no_subject = store(with_names).message_id;
  const auto long_body = mail("long", "inbox", "long body", 20);
  const auto empty_body = mail("empty", "archive", "empty body", 30);

  // Each "é" takes two bytes in UTF-8, so a cut at 2200 bytes would keep only 1100 characters and
  // fail the comparison below.
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "é";
  w([&](store::Connection& c) -> store::Result<void> {
    TV_TRY(store::store_body(c, long_body, std::nullopt, text, "long snippet", {}));
    TV_TRY(store::store_body(c, empty_body, std::string("<p>html only</p>"), std::string(), "empty snippet", {}));
    return {};
  });

  auto found = read_assistant_sources(db(), "a1", {});
  ASSERT_TRUE(found) << found.error().debug();
  ASSERT_EQ(found->size(), 3u);
  const AssistantSource& empty = (*found)[0];
  EXPECT_EQ(empty.id, empty_body);
  EXPECT_EQ(empty.folder_id, folders_["archive"]);
  EXPECT_EQ(empty.subject, "empty body");
  EXPECT_EQ(empty.sender, "bob@example.org");
  EXPECT_EQ(empty.date, 30);
  EXPECT_EQ(empty.excerpt, "empty snippet") << "an empty body text gives way to the snippet";
  // A body row that holds only HTML does not count as a body here.
  EXPECT_FALSE(empty.has_body);

  const AssistantSource& full = (*found)[1];
  EXPECT_EQ(full.id, long_body);
  EXPECT_TRUE(full.has_body);
  EXPECT_EQ(full.excerpt, text.substr(0, 2 * kSourceExcerptChars)) << "2200 characters, not bytes";

  const AssistantSource& bare = (*found)[2];
  EXPECT_EQ(bare.id, no_subject);
  EXPECT_EQ(bare.subject, "");
  EXPECT_EQ(bare.sender, "Bob Example") << "an empty address gives way to the name";
  EXPECT_EQ(bare.excerpt, "the snippet") << "no body row: the snippet";
  EXPECT_FALSE(bare.has_body);
  EXPECT_EQ(bare.thread_id, scalar("SELECT thread_id FROM messages WHERE id = " + std::to_string(no_subject)));
}

// A clock on which every read takes a whole second, so each one is logged as slow.
class SlowClock final : public core::Clock {
 public:
  // Any two reads are at least a second apart, so every measured span looks slow without real
  // waiting. The lock keeps the steps whole if several threads read the clock; the fields are
  // mutable because the method is const.
  std::chrono::steady_clock::time_point steady_now() const override {
    std::lock_guard lock(mutex_);
    now_ += std::chrono::seconds(1);
    return now_;
  }
  std::int64_t unix_now() const override { return 1'700'000'000; }

 private:
  mutable std::mutex mutex_;
  mutable std::chrono::steady_clock::time_point now_{};
};

TEST(SourcesReadTest, EachReadOfAQuestionIsLoggedUnderItsOwnLabel) {
  // The directory, clock and log are declared before the database, which uses them, so they are
  // destroyed after it.
  tavrin::testing::TempDir dir{"tavrin-sources"};
  SlowClock clock;
  std::vector<std::string> logged;
  store::DbOptions options;
  options.clock = &clock;
  options.slow_log = [&](std::string_view line) { logged.emplace_back(line); };
  auto db = store::testing::must(store::Db::open(dir / "tavrin.db", std::move(options)));
  for (auto read : {SourcesRead::Search, SourcesRead::Context}) {
    // Drops what opening the database or the previous read logged, so the count below covers one
    // read.
    logged.clear();
    ASSERT_TRUE(read_assistant_sources(db, "a1", {"anything"}, read));
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find(sources_read_label(read)), std::string::npos) << logged[0];
  }
  // The check in the loop compares the log with the function's own answer, so the wording itself
  // is pinned here.
  EXPECT_EQ(sources_read_label(SourcesRead::Search), "Tavrin assistant email search");
  EXPECT_EQ(sources_read_label(SourcesRead::Context), "Tavrin assistant email context");
}

}  // namespace
}  // namespace tavrin::assistant
