/*
 * Checks window_background against a table of stored theme values, both well formed and malformed,
 * with the desktop asking for dark colours or not.
 */
#include "shell/window_background.h"

#include <gtest/gtest.h>

namespace tavrin::shell {
namespace {

TEST(WindowBackground, FollowsTheStoredTheme) {
  const Rgb light{0xf3, 0xf6, 0xfb};
  const Rgb dark{0x10, 0x1b, 0x2a};
  struct Case {
    const char* theme;  // nullptr: no setting
    bool system_dark;
    Rgb expected;
  };
  // Where a theme names light or dark itself, most rows set system_dark the other way, to show
  // that the desktop has no say. Wrong case, an unknown prefix, extra characters, a missing mode
  // and an empty string all give light.
  const Case kCases[] = {
      {nullptr, true, light},          {"warm-light", true, light},   {"cold-light", false, light},
      {"warm-dark", false, dark},      {"cold-dark", false, dark},    {"dark", false, dark},
      {"light", true, light},          {"warm-system", true, dark},   {"cold-system", false, light},
      {"system", true, dark},          {"system", false, light},      {"Dark", false, light},
      {"hot-dark", false, light},      {"warm-darker", false, light}, {"", true, light},
      {"cold-", false, light},         {"warm-dark ", false, light},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.theme ? c.theme : "(none)");
    auto theme = c.theme ? std::optional<std::string_view>(c.theme) : std::nullopt;
    Rgb got = window_background(theme, c.system_dark);
    EXPECT_EQ(got, c.expected) << int(got.red) << "," << int(got.green) << "," << int(got.blue);
  }
}

}  // namespace
}  // namespace tavrin::shell
