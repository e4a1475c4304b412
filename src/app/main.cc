/*
 * Runs the shell with one engines object that the account commands also use.
 */
#include <memory>

#include "accounts/commands/account_commands.h"
#include "app/desktop_engines.h"
#include "shell/gtk_shell.h"

int main(int argc, char** argv) {
  using namespace tavrin;
  return shell::run(argc, argv, [](shell::ShellOptions& options) {
    auto engines = std::make_unique<app::DesktopEngines>();
    accounts::install_account_services(app::desktop_account_services(*engines));
    // The move changes the owner, not the object's address, so the installed starter stays valid.
    options.engines = std::move(engines);
  });
}
