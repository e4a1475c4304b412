// In-memory stand-ins for the desktop services, for tests of the shell's logic.
// Thread contract: thread-safe.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop.h"

namespace tavrin::platform {

class FakeNotifier final : public Notifier {
 public:
  core::Result<void> show(const Notification& notification) override;
  std::vector<Notification> shown() const;
  // From now on show() fails with this error.
  void fail_with(core::AppError error);

 private:
  mutable std::mutex mutex_;
  std::vector<Notification> shown_;
  std::optional<core::AppError> failure_;
};

class FakeAutostart final : public Autostart {
 public:
  core::Result<bool> is_enabled() override;
  core::Result<void> enable() override;
  core::Result<void> disable() override;

  // Makes is_enabled() fail.
  void fail_query(bool fail);
  bool enabled() const;
  int enable_calls() const;
  int disable_calls() const;

 private:
  mutable std::mutex mutex_;
  bool enabled_ = false;
  bool fail_query_ = false;
  int enable_calls_ = 0;
  int disable_calls_ = 0;
};

}  // namespace tavrin::platform
