// What the desktop provides for files the user works with: opening a local file as a document
// with the application registered for its type, and the native save-file dialog.
// Implementations: linux/ (with the shell) and fake/ (in memory, for tests).
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/error.h"

namespace tavrin::platform {

// Opens a local file with the default application registered for its type. The file is handed
// over as a document to view: an executable file is never started, whatever its mode or name.
// Thread contract: thread-safe; may block briefly while the desktop starts the application.
class DocumentOpener {
 public:
  virtual ~DocumentOpener() = default;
  // Failure: code "opener" with the desktop's description (no handler, file missing, refused).
  virtual core::Result<void> open_document(const std::filesystem::path& path) = 0;
};

// The native save-file dialog with a preset file name and nothing else set (no title, no filter,
// no start folder). Thread contract: thread-safe; blocks its caller until the user chooses a
// path or cancels (the implementation runs the dialog on the UI thread and waits for it, so the
// UI thread itself must never call it).
class SaveDialog {
 public:
  virtual ~SaveDialog() = default;
  // The chosen local path, nothing when the user cancelled. Failure: code "dialog" when the
  // dialog cannot be shown, code "io" when the choice is no usable local path.
  virtual core::Result<std::optional<std::filesystem::path>> choose_save_path(
      std::string_view default_name) = 0;
};

}  // namespace tavrin::platform
