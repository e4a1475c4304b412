#include "triage/work_report.h"

#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "triage/test_fixture.h"

namespace tavrin::triage {
namespace {

using namespace std::chrono;

class WorkReportTest : public testing::TriageTest {
 protected:
  void SetUp() override {
    add_account("a1", "me@example.org");
    add_account("a2", "other@example.org");
  }
  void record(const std::string& account, std::string_view kind, std::optional<std::int64_t> message) {
    w([&](store::Connection& c) { return store::record_activity(c, account, kind, message); });
  }
  nlohmann::json history(nlohmann::json account) {
    auto reply = call("tavrin_history", {{"accountId", account}});
    EXPECT_EQ(reply.kind, ipc::Reply::Kind::Value) << reply.json_text();
    return nlohmann::json::parse(reply.json_text());
  }
  static std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

TEST_F(WorkReportTest, HistoryIsNewestFirstPerAccountOrAllWithNullMessageIdsKept) {
  record("a1", store::activity_kind::kSendQueued, 7);
  record("a2", store::activity_kind::kDraftSaved, std::nullopt);
  record("a1", store::activity_kind::kSent, std::nullopt);  // same second as the first: id decides

  auto all = history(nullptr);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]["kind"], "sent");
  EXPECT_EQ(all[1]["accountId"], "a2");
  EXPECT_EQ(all[2]["kind"], "send_queued");
  EXPECT_EQ(all[2]["messageId"], 7);
  // Members in the front end's order, messageId present as null.
  auto a2_text = call("tavrin_history", {{"accountId", "a2"}}).json_text();
  EXPECT_TRUE(std::regex_match(a2_text, std::regex(R"(\[\{"at":\d+,"kind":"draft_saved","accountId":"a2","messageId":null\}\])")))
      << a2_text;

  EXPECT_EQ(history("a1").size(), 2u);
  EXPECT_EQ(call("tavrin_history", nlohmann::json::object()).json_text(), call("tavrin_history", {{"accountId", nullptr}}).json_text());
  EXPECT_TRUE(history("nobody").empty());

  // Removing an account removes its events.
  sql("DELETE FROM accounts WHERE id = 'a1'");
  auto left = history(nullptr);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["accountId"], "a2");
}

TEST_F(WorkReportTest, HistoryKeepsTheNewestThreeHundred) {
  w([&](store::Connection& c) -> store::Result<void> {
    for (int i = 1; i <= 301; ++i) TV_TRY(store::record_activity(c, "a1", store::activity_kind::kAnalyzed, i));
    return core::ok();
  });
  auto entries = history("a1");
  ASSERT_EQ(entries.size(), 300u);
  EXPECT_EQ(entries.front()["messageId"], 301);
  EXPECT_EQ(entries.back()["messageId"], 2);
}

TEST(Rfc3339Utc, WritesOnlyTheFractionDigitsNeededAndANumericOffset) {
  const auto base = sys_seconds{seconds{1'765'650'005}};  // 2025-12-13T18:20:05Z
  struct Case {
    system_clock::duration fraction;
    const char* text;
  };
  for (const auto& c : {Case{nanoseconds{0}, "2025-12-13T18:20:05+00:00"},
                        Case{milliseconds{120}, "2025-12-13T18:20:05.120+00:00"},
                        Case{microseconds{5}, "2025-12-13T18:20:05.000005+00:00"},
                        Case{nanoseconds{123'456'789}, "2025-12-13T18:20:05.123456789+00:00"}}) {
    EXPECT_EQ(rfc3339_utc(base + c.fraction), c.text);
  }
  EXPECT_EQ(rfc3339_utc(system_clock::time_point{}), "1970-01-01T00:00:00+00:00");
}

TEST(WorkReportText, IsCompactWithMembersInAlphabeticalOrder) {
  std::vector<store::Entry> entries{{1700000001, "sent", "a1", std::nullopt}, {1700000000, "analyzed", "a2", 9}};
  EXPECT_EQ(work_report_text(entries, "2026-12-13T18:20:05+00:00"),
            R"({"events":[{"accountId":"a1","at":1700000001,"kind":"sent","messageId":null},)"
            R"({"accountId":"a2","at":1700000000,"kind":"analyzed","messageId":9}],)"
            R"("exportedAt":"2026-12-13T18:20:05+00:00"})");
  EXPECT_EQ(work_report_text({}, "x"), R"({"events":[],"exportedAt":"x"})");
}

TEST_F(WorkReportTest, ReportIsWrittenToTheChosenFileOrNothingWhenCancelled) {
  record("a1", store::activity_kind::kSent, 3);
  record("a2", store::activity_kind::kCategorized, 4);

  // Cancelled: false and no file.
  auto cancelled = call("tavrin_report", {{"accountId", nullptr}});
  EXPECT_EQ(cancelled.json_text(), "false");
  EXPECT_EQ(chooser_->asked(), std::vector<std::string>{"tavrin-activity.json|json|save"});

  // Chosen: the file holds the account's events; an existing file is replaced.
  auto target = dir() / "report.json";
  std::ofstream(target) << "an older and much longer file that must not leave a tail behind";
  chooser_->answer(target);
  EXPECT_EQ(call("tavrin_report", {{"accountId", "a1"}}).json_text(), "true");
  auto text = read_file(target);
  auto report = nlohmann::json::parse(text);
  ASSERT_EQ(report["events"].size(), 1u);
  EXPECT_EQ(report["events"][0]["kind"], "sent");
  EXPECT_EQ(text.find(R"({"events":[{"accountId":"a1","at":)"), 0u) << text;
  std::string exported = report["exportedAt"];
  EXPECT_TRUE(std::regex_match(exported, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
      << exported;

  // An account without events: an empty list.
  add_account("a3", "third@example.org");
  EXPECT_EQ(call("tavrin_report", {{"accountId", "a3"}}).json_text(), "true");
  EXPECT_EQ(nlohmann::json::parse(read_file(target))["events"], nlohmann::json::array());
}

TEST_F(WorkReportTest, ReportFailuresArePassedUp) {
  struct Case {
    std::function<void()> arrange;
    std::string code;
    std::string message;  // a part of it
  };
  const std::vector<Case> cases{
      {[&] { chooser_->answer(dir() / "missing-folder" / "r.json"); }, "io", "No such file or directory"},
      {[&] { chooser_->fail_with(core::AppError::other("dialog", "no display")); }, "dialog", "no display"},
      {[] { platform::set_file_chooser(nullptr); }, "io", "no file dialog installed"},
  };
  for (const auto& c : cases) {
    c.arrange();
    auto reply = call("tavrin_report", {{"accountId", nullptr}});
    EXPECT_EQ(reply.kind, ipc::Reply::Kind::Error);
    auto payload = nlohmann::json::parse(reply.json_text());
    EXPECT_EQ(payload["code"], c.code) << reply.json_text();
    EXPECT_NE(payload["message"].get<std::string>().find(c.message), std::string::npos) << reply.json_text();
  }
}

TEST_F(WorkReportTest, WriteThatDoesNotFinishInTimeIsReported) {
  // Opening a FIFO for writing blocks until a reader comes, as a stuck file system would.
  auto fifo = dir() / "stuck";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto result = write_report_file(fifo, "{}", milliseconds{50});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), "tavrin");
  EXPECT_EQ(result.error().display(), "Saving the work report timed out");
  // Let the writer finish so that its thread ends.
  int fd = ::open(fifo.c_str(), O_RDONLY);
  char buf[8];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
  ::close(fd);
}

}  // namespace
}  // namespace tavrin::triage
