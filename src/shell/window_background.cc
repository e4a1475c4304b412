#include "shell/window_background.h"

namespace tavrin::shell {

namespace {

// The page's --bg of the light and of the dark themes (both temperatures share them).
constexpr Rgb kLight{0xf3, 0xf6, 0xfb};
constexpr Rgb kDark{0x10, 0x1b, 0x2a};

// The mode part of a stored theme, as the page reads it; nothing when the page falls back to its
// default.
std::optional<std::string_view> theme_mode(std::string_view theme) {
  for (std::string_view mode : {"light", "dark", "system"}) {
    if (theme == mode) return mode;
    for (std::string_view temperature : {"cold-", "warm-"}) {
      if (theme.size() == temperature.size() + mode.size() && theme.starts_with(temperature) &&
          theme.ends_with(mode)) {
        return mode;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

Rgb window_background(std::optional<std::string_view> theme, bool system_dark) {
  auto mode = theme ? theme_mode(*theme) : std::nullopt;
  if (!mode) return kLight;
  if (*mode == "dark") return kDark;
  if (*mode == "system") return system_dark ? kDark : kLight;
  return kLight;
}

}  // namespace tavrin::shell
