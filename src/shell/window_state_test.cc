/*
 * Checks the window-state rules from label to file to screen: which key a label falls under, which
 * entries a parse keeps, what a load does with a missing, broken or unreadable file, and where a
 * window may be put. The parsing and placement tests work on literals alone. The two file tests
 * each make a temporary folder, and in the second the steps build on each other, since every load
 * sees what the one before left in the folder.
 */
#include "shell/window_state.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tavrin::shell {
namespace {

namespace fs = std::filesystem;
using tavrin::testing::TempDir;

TEST(WindowStateTest, KeysGroupPopOutWindowsByKind) {
  // Grouping needs the kind, a hyphen and something after it: "compose-17" becomes "compose",
  // while "compose-" with nothing behind the hyphen and "composer" with no hyphen stay as they
  // are.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"main", "main"},       {"compose-17", "compose"}, {"ai-chat-3", "ai-chat"},
      {"compose-", "compose-"}, {"composer", "composer"}, {"ai-chat", "ai-chat"},
  };
  for (auto [label, key] : cases) EXPECT_EQ(window_state_key(label), key) << label;
}

TEST(WindowStateTest, ParseKeepsGoodEntriesAndDropsBadOnes) {
  // One fault per bad entry, so each check is tested alone. 18446744073709551615 is 2^64 - 1:
  // turned into a signed 64-bit number it would be -1, a believable position, so the range has to
  // be checked before any conversion. The "above int" and "below int" entries lie one step outside
  // the two values "int edges" keeps.
  auto states = parse_window_states(R"({
    "main": {"x": -20, "y": 40, "width": 1200, "height": 800, "maximized": true, "fullscreen": false,
             "decorated": false},
    "compose": {"x": 1, "y": 2, "width": 700, "height": 500},
    "zero": {"x": 0, "y": 0, "width": 0, "height": 500},
    "text": {"x": "1", "y": 0, "width": 10, "height": 10},
    "fraction": {"x": 1.5, "y": 0, "width": 10, "height": 10},
    "huge": {"x": 99999999999, "y": 0, "width": 10, "height": 10},
    "unsigned x": {"x": 18446744073709551615, "y": 0, "width": 10, "height": 10},
    "unsigned y": {"x": 0, "y": 18446744073709551615, "width": 10, "height": 10},
    "unsigned width": {"x": 0, "y": 0, "width": 18446744073709551615, "height": 10},
    "above int": {"x": 2147483648, "y": 0, "width": 10, "height": 10},
    "below int": {"x": -2147483649, "y": 0, "width": 10, "height": 10},
    "int edges": {"x": -2147483648, "y": 2147483647, "width": 10, "height": 10},
    "missing": {"x": 0, "width": 10, "height": 10},
    "scalar": 5
  })");
  ASSERT_TRUE(states.has_value()) << states.error().debug();
  // "compose" names no flags in the text, so it gets the defaults: not maximised, not full screen,
  // decorated.
  EXPECT_EQ(*states, (WindowStates{{"main", {-20, 40, 1200, 800, true, false, false}},
                                   {"compose", {1, 2, 700, 500, false, false, true}},
                                   {"int edges", {-2147483648, 2147483647, 10, 10, false, false, true}}}));
}

TEST(WindowStateTest, ParseRefusesTextThatIsNoObject) {
  // Covers empty and cut-off text, valid JSON of other types, and a whole object followed by more
  // text.
  for (std::string_view text : {"", "{", "[]", "null", "\"main\"", "{\"main\": {}} trailing"}) {
    EXPECT_FALSE(parse_window_states(text).has_value()) << text;
  }
}

TEST(WindowStateTest, SaveAndLoadRoundTrip) {
  TempDir dir("tavrin-window-state");
  // The two entries have opposite maximised and full-screen flags, so swapping those fields on the
  // way out or in would show.
  WindowStates states{{"main", {10, 20, 1000, 700, false, true, true}}, {"ai-chat", {5, 6, 900, 700, true, false, true}}};
  ASSERT_TRUE(save_window_states(dir.path(), states).has_value());
  EXPECT_EQ(load_window_states(dir.path()), states);
  // The rename has used up the temporary file; one left behind would mean the save did not finish
  // its last step.
  EXPECT_FALSE(fs::exists(dir / ".window-state.json.tmp"));
}

TEST(WindowStateTest, MissingOrCorruptFileGivesNoStates) {
  TempDir dir("tavrin-window-state");
  EXPECT_TRUE(load_window_states(dir.path()).empty());

  // A corrupt file is moved aside rather than overwritten by the next save.
  tavrin::testing::write_file(dir / ".window-state.json", "{\"main\": {\"x\": 1,");
  EXPECT_TRUE(load_window_states(dir.path()).empty());
  // The load itself moves the file, with no save needed, and the moved copy keeps its text
  // unchanged.
  EXPECT_FALSE(fs::exists(dir / ".window-state.json"));
  EXPECT_EQ(tavrin::testing::read_file(dir / ".window-state.json.corrupt"), "{\"main\": {\"x\": 1,");

  // A folder in the file's place cannot be read: nothing restored, and it is left where it is.
  fs::create_directory(dir / ".window-state.json");
  EXPECT_TRUE(load_window_states(dir.path()).empty());
  EXPECT_TRUE(fs::is_directory(dir / ".window-state.json"));
}

TEST(WindowStateTest, PositionMustOverlapAMonitor) {
  // The second monitor covers x 1600 to 2880 and y 200 to 1224, so the strip above y 200 to the
  // right of the first belongs to no monitor.
  const std::vector<Rect> monitors = {{0, 0, 1600, 1000}, {1600, 200, 1280, 1024}};
  struct Case {
    WindowGeometry window;
    bool on_screen;
  };
  // A window at x -880 and 900 wide ends at x 20, too little; at -852 it ends at 48, just enough.
  // The 30 × 30 window at x 1580 has to fit whole on one monitor: it shows 20 columns on the first
  // and 10 on the second, and the two are not added up.
  const Case cases[] = {
      {{100, 100, 900, 600}, true},
      {{2000, 500, 900, 600}, true},     // on the second monitor
      {{5000, 5000, 900, 600}, false},   // where no monitor is
      {{1700, 0, 900, 150}, false},      // above the second monitor, right of the first
      {{-880, 100, 900, 600}, false},    // only 20 pixels left on screen
      {{-852, 100, 900, 600}, true},     // 48 pixels left on screen
      {{1580, 950, 30, 30}, false},      // a small window half off the bottom edge
      {{1560, 960, 30, 30}, true},       // the same, wholly inside
  };
  for (const auto& c : cases) {
    EXPECT_EQ(position_on_screen(c.window, monitors), c.on_screen) << c.window.x << "," << c.window.y;
  }
  // With no monitors there is nothing to overlap, so no position counts as reachable.
  EXPECT_FALSE(position_on_screen({0, 0, 100, 100}, {}));
}

TEST(WindowStateTest, PopOutWindowsCentreOnTheMainWindow) {
  const Rect area{0, 32, 1920, 1048};  // a panel takes the top 32 pixels
  struct Case {
    const char* name;
    Rect parent;
    int width, height;
    std::pair<int, int> corner;
  };
  // Centring adds half the size difference to the parent's corner: 290 + (1340 - 720) / 2 = 600.
  // The result is then held between the area's near edge and its far edge less the window's size:
  // 1590 is pulled back to 1920 - 720 = 1200, and 860 to 1080 - 680 = 400. For the 2000 wide
  // window the far limit is -80, so the near edge has to win, giving 0.
  const Case kCases[] = {
      {"centred", {290, 115, 1340, 850}, 720, 680, {600, 200}},
      {"odd difference rounds towards the top left", {100, 100, 901, 881}, 720, 680, {190, 200}},
      {"main window larger than the pop-out by nothing", {300, 200, 720, 680}, 720, 680, {300, 200}},
      {"held inside the right edge", {1500, 300, 900, 700}, 720, 680, {1200, 310}},
      {"held below the panel", {0, 0, 900, 600}, 720, 680, {90, 32}},
      {"held above the bottom edge", {400, 900, 900, 600}, 720, 680, {490, 400}},
      {"main window off to the left", {-1000, 100, 900, 600}, 720, 680, {0, 60}},
      {"pop-out larger than the work area keeps its corner in view", {0, 32, 1920, 1048}, 2000, 1200, {0, 32}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto corner = centred_over(c.parent, c.width, c.height, area);
    EXPECT_EQ(corner, c.corner) << corner.first << "," << corner.second;
  }
}

}  // namespace
}  // namespace tavrin::shell
