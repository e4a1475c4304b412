/*
 * Checks title normalization through a table, then the open_ai_window command through the dispatch
 * harness, whose shell records the window requests. The command test is one running sequence:
 * windows opened early stay open and set the cascade steps expected later.
 */
#include "assistant/ai_windows.h"

#include <gtest/gtest.h>

#include "assistant/completion_fixture.h"

namespace tavrin::assistant {
namespace {

// The limit counts characters, not bytes: exactly 60 pass unchanged, while 61 letters x and one
// accented letter are 62 characters and become 59 and the ellipsis. The em space in the last row
// counts as white space, so nothing is left of that title.
TEST(AiWindowTitle, WhiteSpaceCollapsesAndLongTitlesAreCut) {
  const std::string sixty(60, 'a');
  const struct {
    std::string in;
    std::string out;
  } kCases[] = {
      {"  Rent \t\n  question ", "Rent question"},
      {sixty, sixty},
      {sixty + "b", std::string(59, 'a') + "\u2026"},
      {std::string(58, 'a') + " bcd", std::string(58, 'a') + "\u2026"},  // the blank before the cut goes
      {std::string(61, 'x') + "\u00e9", std::string(59, 'x') + "\u2026"},
      {"\t\n \u2003", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(normalize_window_title(c.in), c.out) << c.in;
}

class AiWindowTest : public testing::StreamsFixture {};

TEST_F(AiWindowTest, OpensOneWindowPerSession) {
  auto& windows = harness_.shell().windows;
  EXPECT_EQ(harness_.answer("open_ai_window", {{"sessionId", 7}, {"title", "\t\n"}}).json_text(), "null");
  EXPECT_EQ(harness_.answer("open_ai_window", {{"sessionId", 7}, {"title", "Other"}}).json_text(), "null");
  EXPECT_EQ(windows.open_labels(), (std::vector<std::string>{"ai-chat-7"}));
  const auto spec = windows.open_requests().front();
  EXPECT_EQ(spec.page, "index.html#/chat/7");
  EXPECT_EQ(spec.title, "Vund AI");
  EXPECT_EQ(std::tuple(spec.width, spec.height, spec.min_width, spec.min_height), std::tuple(640, 760, 420, 420));
  EXPECT_FALSE(spec.decorations);

  // The window of an open session is brought forward, not built again nor stepped.
  EXPECT_EQ(windows.open_requests().back().cascade_steps, 0);
  // With ai-chat-7 already open, sessions 10 to 16 find 1 to 7 chat windows, and those counts
  // modulo 6 give the steps 1, 2, 3, 4, 5, 0, 1.
  for (int session = 10; session < 17; ++session) {
    harness_.answer("open_ai_window", {{"sessionId", session}, {"title", "t"}});
  }
  std::vector<int> steps;
  for (const auto& request : windows.open_requests()) steps.push_back(request.cascade_steps);
  // Windows 2 to 6 step down, the seventh starts again, and so on.
  EXPECT_EQ(steps, (std::vector<int>{0, 0, 1, 2, 3, 4, 5, 0, 1}));
  windows.close_window("ai-chat-10");
  harness_.answer("open_ai_window", {{"sessionId", 20}, {"title", "t"}});
  EXPECT_EQ(windows.open_requests().back().cascade_steps, 1);  // seven open again: 7 mod 6

  // Session 8 has no window yet; the shell's own text must come back as the message.
  windows.open_failure = "no display";
  auto failed = harness_.answer("open_ai_window", {{"sessionId", 8}, {"title", "Rent"}});
  EXPECT_EQ(failed.json_text(), R"({"code":"window","message":"no display"})");
}

}  // namespace
}  // namespace tavrin::assistant
