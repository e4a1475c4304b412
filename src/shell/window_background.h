// The colour a window shows before its page has painted: the page background of the theme the
// user chose, so that a dark theme never starts with white frames. Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string_view>

#include "shell/badge.h"

namespace tavrin::shell {

// The page background of the stored `theme` setting: "<cold|warm>-<light|dark|system>" or an
// older single word "light", "dark" or "system"; absent or anything else is the page's default,
// a light theme. The "system" forms follow `system_dark`, whether the desktop asks for dark
// colours.
Rgb window_background(std::optional<std::string_view> theme, bool system_dark);

}  // namespace tavrin::shell
