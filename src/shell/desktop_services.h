// The desktop services the commands use, installed by the shell at set-up: the link opener, the
// GIO document opener and the GTK file dialog for the mailbox commands, and the same dialog for
// backup, restore and the work report.
#pragma once

#include <memory>

#include "platform/desktop.h"
#include "platform/linux/gtk_file_dialog.h"

namespace tavrin::shell {

// Installs the services with `links` as the link opener. `links` is the shell's own and must
// stay alive until `remove_desktop_services`.
void install_desktop_services(platform::Opener& links);
// Closes the dialogs still open (their callers get the "File chooser closed" error) and drops every installed service
// (the shell, as it goes). UI thread only.
void remove_desktop_services();

}  // namespace tavrin::shell
