#include "files/style_summary.h"

#include <string>

#include <gtest/gtest.h>

#include "files/files_fixture.h"

namespace tavrin::files {
namespace {

class StyleSummaryTest : public testing::FilesTest {
 protected:
  StyleSummaryTest() {
    add_account("acc", "me@example.org");
    use_claude();
  }
};

TEST_F(StyleSummaryTest, ShowsTheReadableSentMailNewestFirstAndAnswersTheModelText) {
  const auto sent = add_folder("acc", "Sent", "sent");
  put_body(add_mail("acc", sent, 1'700'000'300), "Thanks, see you Monday.\nNoor");
  put_body(add_mail("acc", sent, 1'700'000'200), "");
  put_body(add_mail("acc", sent, 1'700'000'100), std::string(5000, 'w'));
  put_body(add_mail("acc", add_folder("acc", "INBOX", std::nullopt), 1'700'000'400), "not mine");
  model_answers({"- Warm and brief\n"});

  EXPECT_EQ(ok("tavrin_style", {{"accountId", "acc"}}), "- Warm and brief\n");

  const auto requests = model_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0]["system"].dump().find("at most 6 short Arabic bullet points"), std::string::npos);
  const auto user = requests[0]["messages"][0]["content"].get<std::string>();
  const auto newline = user.find('\n', user.find("see you Monday") + 20);
  ASSERT_NE(newline, std::string::npos);
  const auto first = user.substr(0, newline);
  const auto second = user.substr(newline + 1);
  EXPECT_TRUE(first.starts_with(R"({"body":"Thanks, see you Monday.\nNoor")")) << first;
  EXPECT_TRUE(second.starts_with(R"({"body":"wwww)")) << second;
  EXPECT_EQ(second.size(), 1100u);
  EXPECT_EQ(second.find('\n'), std::string::npos);
}

TEST_F(StyleSummaryTest, WithoutReadableSentMailNothingIsAsked) {
  const std::string none = "tavrin: No readable samples in this account's Sent folder yet";
  EXPECT_EQ(failure("tavrin_style", {{"accountId", "acc"}}), none);
  EXPECT_EQ(failure("tavrin_style", {{"accountId", "unknown"}}), none);
  put_body(add_mail("acc", add_folder("acc", "Sent", "sent"), 1), "   ");
  EXPECT_EQ(failure("tavrin_style", {{"accountId", "acc"}}), none);
  EXPECT_TRUE(model_requests().empty());
}

TEST_F(StyleSummaryTest, SavedStyleIsReadPerAccount) {
  EXPECT_EQ(store::testing::must(read_style_summary(db(), "test", "acc")), std::nullopt);
  w([&](store::Connection& c) { return store::write_setting(c, "tavrin_style:acc", "short and warm"); });
  EXPECT_EQ(store::testing::must(read_style_summary(db(), "test", "acc")), "short and warm");
  EXPECT_EQ(store::testing::must(read_style_summary(db(), "test", "other")), std::nullopt);
}

}  // namespace
}  // namespace tavrin::files
