/*
 * Records the links, documents and save names that the code under test passes in, and answers with
 * a result or failure set beforehand. A set failure persists and, in both openers, keeps the
 * request out of the record.
 */
#include "platform/fake/fake_files.h"

#include <system_error>

namespace tavrin::platform {

core::Result<void> FakeOpener::open_url(std::string_view url) {
  std::lock_guard lock(mutex_);
  if (failure_) return std::unexpected(*failure_);
  // Copies the view into an owned string, so the record outlives the caller's buffer.
  opened_.emplace_back(url);
  return {};
}

std::vector<std::string> FakeOpener::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

void FakeOpener::fail_with(core::AppError error) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(error);
}

core::Result<void> FakeDocumentOpener::open_document(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  if (failure_) return std::unexpected(*failure_);
  std::error_code ec;
  // The error_code overload reports trouble as false instead of throwing; a directory is refused
  // too.
  if (!std::filesystem::is_regular_file(path, ec)) {
    return std::unexpected(core::AppError::other("opener", "no such file: " + path.string()));
  }
  opened_.push_back(path);
  return {};
}

std::vector<std::filesystem::path> FakeDocumentOpener::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

void FakeDocumentOpener::fail_with(core::AppError error) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(error);
}

core::Result<std::optional<std::filesystem::path>> FakeSaveDialog::choose_save_path(
    std::string_view default_name) {
  std::lock_guard lock(mutex_);
  // Recorded before the failure check, so a failing dialog still shows which name it was offered.
  preset_names_.emplace_back(default_name);
  if (failure_) return std::unexpected(*failure_);
  // Until choose() sets a path this is empty, which means cancelled, not failed.
  return choice_;
}

void FakeSaveDialog::choose(std::optional<std::filesystem::path> path) {
  std::lock_guard lock(mutex_);
  choice_ = std::move(path);
}

void FakeSaveDialog::fail_with(core::AppError error) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(error);
}

std::vector<std::string> FakeSaveDialog::preset_names() const {
  std::lock_guard lock(mutex_);
  return preset_names_;
}

}  // namespace tavrin::platform
