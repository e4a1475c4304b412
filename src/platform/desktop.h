// What the desktop provides to the shell besides windows: notifications with actions, start at
// login, the registration of the program's desktop entry (its `tavrin://` link scheme and its
// notification identity), and opening links in the user's default application.
// Implementations: linux/ (libnotify, XDG files, GIO) and fake/ (in memory, for tests).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tavrin::platform {

// One notification: a title and a body, a link followed when the notification itself is
// clicked, and one button that follows its own link.
struct Notification {
  std::string title;
  // Plain text; the implementation escapes it for servers that read markup.
  std::string body;
  std::string default_link;
  std::string action_label;
  std::string action_link;
};

// Thread contract: UI thread only (the action callbacks arrive on the UI thread's main loop).
class Notifier {
 public:
  virtual ~Notifier() = default;
  // Shows the notification. Failure: code "notify" with the desktop's description.
  virtual core::Result<void> show(const Notification& notification) = 0;
};

// Starting the program when the user logs in, with `--minimized`.
// Thread contract: thread-safe (files only); calls block briefly on the file system.
class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual core::Result<bool> is_enabled() = 0;
  virtual core::Result<void> enable() = 0;
  virtual core::Result<void> disable() = 0;
};

// Opening an address with the user's default application. UI thread only.
class Opener {
 public:
  virtual ~Opener() = default;
  // Failure: code "opener" with the desktop's description.
  virtual core::Result<void> open_url(std::string_view url) = 0;
};

}  // namespace tavrin::platform
