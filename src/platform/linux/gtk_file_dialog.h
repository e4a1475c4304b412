// The GTK file dialog for saving and opening one local file, shown on the UI thread for callers
// on other threads, and the GIO document opener.
//
// Thread contract (GtkFileDialog): thread-safe, but never from the UI thread (the thread that runs
// the default main context): the caller blocks until the user answers, which the UI thread itself
// would never let happen. Such a call fails with code "dialog".
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/file_chooser.h"
#include "platform/files.h"

namespace tavrin::platform {

struct FileDialogRequest {
  bool open_mode = false;     // open one existing file; otherwise save
  std::string default_name{}; // preset name in save mode (empty: none)
  std::string filter_name{};  // one file-type filter when `extension` is set
  std::string extension{};    // without the dot; empty: no filter
};

class GtkFileDialog final : public SaveDialog {
 public:
  // The chosen local path, nothing when the user cancelled or closed the dialog. Failure: code
  // "dialog" on the UI thread, code "io" when the choice is no local path, file_chooser_closed()
  // when close_all ended the dialog.
  core::Result<std::optional<std::filesystem::path>> choose(const FileDialogRequest& request);

  core::Result<std::optional<std::filesystem::path>> choose_save_path(std::string_view default_name) override;

  // Closes every dialog still open or about to open, each caller getting file_chooser_closed(),
  // so that no caller waits on a UI loop that has stopped (the shell, as it goes). UI thread only.
  void close_all();

  struct Pending;

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<Pending>> open_;
};

// The file chooser of backup, restore and the work report over a GtkFileDialog: one "Tavrin"
// filter on the extension, the preset name in save mode only.
class DialogFileChooser final : public FileChooser {
 public:
  explicit DialogFileChooser(std::shared_ptr<GtkFileDialog> dialog) : dialog_(std::move(dialog)) {}
  core::Result<std::optional<std::filesystem::path>> choose_file_path(std::string_view default_name,
                                                                      std::string_view extension,
                                                                      bool open_mode) override;

 private:
  std::shared_ptr<GtkFileDialog> dialog_;
};

// Opens a local file with the default application for its content type. Refused with code
// "opener": a missing file, an executable content type (programs, libraries, launchers, scripts
// marked executable), no application for the type, or an application that would run the file as
// a program (a shell or script interpreter).
class GioDocumentOpener final : public DocumentOpener {
 public:
  core::Result<void> open_document(const std::filesystem::path& path) override;
};

}  // namespace tavrin::platform
