// The native file dialog that backup, restore and the work report share: one file-type filter
// "Tavrin" on a given extension; save mode presets a file name, open mode picks one existing file.
// The shell installs the desktop's dialog at set-up and removes it as it goes; tests install a
// fake.
//
// Thread contract: set_file_chooser and installed_file_chooser are thread-safe. A chooser's
// choose_file_path blocks its caller until the user answers, so the UI thread never calls it.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "core/error.h"

namespace tavrin::platform {

class FileChooser {
 public:
  virtual ~FileChooser() = default;
  // The chosen local path, nothing when the user cancelled. Failure: code "tavrin" "File chooser
  // closed" when the dialog ended without an answer (the program closing), and the dialog's own
  // errors.
  virtual core::Result<std::optional<std::filesystem::path>> choose_file_path(std::string_view default_name,
                                                                              std::string_view extension,
                                                                              bool open_mode) = 0;
};

// The error of a dialog that ended without an answer.
core::AppError file_chooser_closed();

// Installs the dialog (null removes it).
void set_file_chooser(std::shared_ptr<FileChooser> chooser);
// The installed dialog; null when none is installed.
std::shared_ptr<FileChooser> installed_file_chooser();

}  // namespace tavrin::platform
