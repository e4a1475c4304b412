#include "shell/desktop_services.h"

#include "mailbox/desktop.h"

namespace tavrin::shell {

void install_desktop_services(platform::Opener& links) {
  auto dialog = std::make_shared<platform::GtkFileDialog>();
  // The shell owns its opener; the shared pointer only refers to it.
  mailbox::set_mailbox_desktop({.links = std::shared_ptr<platform::Opener>(std::shared_ptr<void>(), &links),
                                .documents = std::make_shared<platform::GioDocumentOpener>(),
                                .save_dialog = dialog});
  platform::set_file_chooser(std::make_shared<platform::DialogFileChooser>(dialog));
}

void remove_desktop_services() {
  // A command still waiting on a dialog gets its answer before the UI loop is gone.
  if (auto dialog = std::dynamic_pointer_cast<platform::GtkFileDialog>(mailbox::mailbox_desktop().save_dialog)) {
    dialog->close_all();
  }
  mailbox::set_mailbox_desktop({});
  platform::set_file_chooser(nullptr);
}

}  // namespace tavrin::shell
