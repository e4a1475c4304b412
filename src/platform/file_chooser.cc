/*
 * Keeps one process-wide file chooser behind a mutex and hands out shared ownership, so a caller
 * that already fetched it can go on using it after another thread replaces or removes it.
 */
#include "platform/file_chooser.h"

#include <mutex>
#include <utility>

namespace tavrin::platform {

namespace {

std::mutex chooser_mutex;
std::shared_ptr<FileChooser>& chooser_slot() {
  static std::shared_ptr<FileChooser> chooser;
  return chooser;
}

}  // namespace

core::AppError file_chooser_closed() { return core::AppError::other("tavrin", "File chooser closed"); }

void set_file_chooser(std::shared_ptr<FileChooser> chooser) {
  std::lock_guard lock(chooser_mutex);
  chooser_slot() = std::move(chooser);
}

std::shared_ptr<FileChooser> installed_file_chooser() {
  std::lock_guard lock(chooser_mutex);
  return chooser_slot();
}

}  // namespace tavrin::platform
