// Texts of the tray menu and of the notification's mark-read button in the interface languages,
// chosen by the two-letter `locale` setting. Pure functions; thread-safe.
#pragma once

#include <string_view>

namespace tavrin::shell {

struct TrayLabels {
  std::string_view open;
  std::string_view quit;
};

// The labels of the tray's `open` and `quit` items; English for a locale that is not one of the
// eleven others (or not exactly two characters).
TrayLabels tray_labels(std::string_view locale);

// The label of the notification's mark-read button; "Mark read" for any locale without its own.
std::string_view mark_read_label(std::string_view locale);

}  // namespace tavrin::shell
