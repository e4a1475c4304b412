// Notifications through libnotify (the freedesktop notification service on the session bus),
// shown under the program's desktop entry. A click on the notification follows its default link,
// the button follows its action link; both arrive through `on_link` on the UI thread.
//
// Thread contract: UI thread only. The notifier keeps every shown notification alive until the
// server closes it, so that its actions can still fire.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/desktop.h"

namespace tavrin::platform {

class LibnotifyNotifier final : public Notifier {
 public:
  explicit LibnotifyNotifier(std::function<void(std::string link)> on_link);
  ~LibnotifyNotifier() override;
  LibnotifyNotifier(const LibnotifyNotifier&) = delete;
  LibnotifyNotifier& operator=(const LibnotifyNotifier&) = delete;

  // Failure: code "notify" with the desktop's description (no notification service, …).
  core::Result<void> show(const Notification& notification) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Opens http, https and mailto addresses with the desktop's default application (GIO).
class GioOpener final : public Opener {
 public:
  // Failure: code "opener", "refused to open <scheme> links" for another scheme, or the desktop's
  // description.
  core::Result<void> open_url(std::string_view url) override;
};

}  // namespace tavrin::platform
