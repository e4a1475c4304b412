/*
 * Keeps notifications and the autostart switch in memory, each object behind its own mutex, so a
 * test can set a failure, run the shell's logic and read back what it did.
 */
#include "platform/fake/fake_desktop.h"

namespace tavrin::platform {

core::Result<void> FakeNotifier::show(const Notification& notification) {
  std::lock_guard lock(mutex_);
  // Checked before recording, so a refused notification is absent from shown(). The failure stays
  // set for later calls.
  if (failure_) return *failure_;
  shown_.push_back(notification);
  return core::ok();
}

std::vector<Notification> FakeNotifier::shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

void FakeNotifier::fail_with(core::AppError error) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(error);
}

core::Result<bool> FakeAutostart::is_enabled() {
  std::lock_guard lock(mutex_);
  if (fail_query_) return core::AppError::io("autostart query failed");
  return enabled_;
}

core::Result<void> FakeAutostart::enable() {
  std::lock_guard lock(mutex_);
  // Counts calls, not changes: enabling twice gives 2 while the state stays true.
  ++enable_calls_;
  enabled_ = true;
  return core::ok();
}

core::Result<void> FakeAutostart::disable() {
  std::lock_guard lock(mutex_);
  ++disable_calls_;
  enabled_ = false;
  return core::ok();
}

void FakeAutostart::fail_query(bool fail) {
  std::lock_guard lock(mutex_);
  fail_query_ = fail;
}

bool FakeAutostart::enabled() const {
  std::lock_guard lock(mutex_);
  return enabled_;
}

int FakeAutostart::enable_calls() const {
  std::lock_guard lock(mutex_);
  return enable_calls_;
}

int FakeAutostart::disable_calls() const {
  std::lock_guard lock(mutex_);
  return disable_calls_;
}

}  // namespace tavrin::platform
