// In-memory stand-ins for the desktop's file services and the link opener, for tests of the
// commands that use them: each records what it was asked and can be told to fail.
// Thread contract: thread-safe.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop.h"
#include "platform/files.h"

namespace tavrin::platform {

class FakeOpener final : public Opener {
 public:
  core::Result<void> open_url(std::string_view url) override;
  std::vector<std::string> opened() const;
  // From now on open_url() fails with this error.
  void fail_with(core::AppError error);

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
  std::optional<core::AppError> failure_;
};

class FakeDocumentOpener final : public DocumentOpener {
 public:
  // Records the path; fails with code "opener" when no file exists there, as a desktop would.
  core::Result<void> open_document(const std::filesystem::path& path) override;
  std::vector<std::filesystem::path> opened() const;
  void fail_with(core::AppError error);

 private:
  mutable std::mutex mutex_;
  std::vector<std::filesystem::path> opened_;
  std::optional<core::AppError> failure_;
};

class FakeSaveDialog final : public SaveDialog {
 public:
  // Answers the path set by choose() (nothing = the user cancelled) and records the preset name.
  core::Result<std::optional<std::filesystem::path>> choose_save_path(
      std::string_view default_name) override;
  void choose(std::optional<std::filesystem::path> path);
  void fail_with(core::AppError error);
  std::vector<std::string> preset_names() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> choice_;
  std::vector<std::string> preset_names_;
  std::optional<core::AppError> failure_;
};

}  // namespace tavrin::platform
