// The desktop services the commands use, installed by the shell at set-up: the link opener, the
// GIO document opener and the GTK file dialog for the mailbox commands, and the same dialog for
// backup, restore and the work report.
#pragma once

#include <memory>

#include "archive/backup.h"
#include "platform/desktop.h"
#include "platform/linux/gtk_file_dialog.h"

namespace tavrin::shell {

// The file dialog of backup, restore and the work report over the GTK dialog: one "Tavrin"
// filter on the extension, the preset name in save mode only.
class BackupFileChooser final : public archive::FileChooser {
 public:
  explicit BackupFileChooser(std::shared_ptr<platform::GtkFileDialog> dialog) : dialog_(std::move(dialog)) {}
  core::Result<std::optional<std::filesystem::path>> choose_file_path(std::string_view default_name,
                                                                      std::string_view extension,
                                                                      bool open_mode) override;

 private:
  std::shared_ptr<platform::GtkFileDialog> dialog_;
};

// Installs the services with `links` as the link opener. `links` is the shell's own and must
// stay alive until `remove_desktop_services`.
void install_desktop_services(platform::Opener& links);
// Closes the dialogs still open (their callers get nothing) and drops every installed service
// (the shell, as it goes). UI thread only.
void remove_desktop_services();

}  // namespace tavrin::shell
