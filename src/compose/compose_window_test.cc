/*
 * Sends open_compose_window through the full command table and checks what reaches the harness's
 * window shell, which records requests instead of showing windows. No draft is created first, so
 * the ids 12, 3 and 1 are arbitrary.
 */
#include "compose/compose_window.h"

#include <gtest/gtest.h>

#include "compose/draft_test_fixture.h"

namespace tavrin::compose {
namespace {

class ComposeWindows : public testing::ComposeTest {
 protected:
  ipc::CountingWindows& windows() { return harness_.shell().windows; }
};

TEST_F(ComposeWindows, OpensOneWindowPerDraft) {
  // The draft is not looked up: the page loads it.
  EXPECT_EQ(ok("open_compose_window", {{"draftId", 12}}), nullptr);
  // Asking again for an open draft answers null like the first call, but must not add a second
  // label.
  EXPECT_EQ(ok("open_compose_window", {{"draftId", 12}}), nullptr);
  EXPECT_EQ(ok("open_compose_window", {{"draftId", 3}}), nullptr);
  EXPECT_EQ(windows().open_labels(), (std::vector<std::string>{"compose-12", "compose-3"}));

  // Each call reaches the shell, repeats included: three requests, though only two labels are
  // open.
  auto requests = windows().open_requests();
  ASSERT_EQ(requests.size(), 3u);
  const auto& spec = requests[0];
  EXPECT_EQ(spec.label, "compose-12");
  EXPECT_EQ(spec.page, "index.html#/compose/12");
  EXPECT_EQ(spec.title, "Tavrin");
  EXPECT_EQ(std::pair(spec.width, spec.height), std::pair(720, 680));
  EXPECT_EQ(std::pair(spec.min_width, spec.min_height), std::pair(520, 420));
  EXPECT_FALSE(spec.decorations);
}

TEST_F(ComposeWindows, AWindowThatCannotBeBuiltIsAWindowError) {
  // The shell's own text must come back unchanged as the message, under the code "window".
  windows().open_failure = "no display";
  EXPECT_EQ(reply_text("open_compose_window", {{"draftId", 1}}),
            R"({"code":"window","message":"no display"})");
}

}  // namespace
}  // namespace tavrin::compose
