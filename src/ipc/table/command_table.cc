/*
 * Builds the whole command table by passing one CommandTable through the registration function of
 * each subsystem, then returns it by value. The settings commands are registered here as lambdas,
 * because writing a setting must also notify the windows, which the store call is not given.
 */
#include "ipc/table/command_table.h"

#include <string>

#include "accounts/commands/account_commands.h"
#include "ai/commands.h"
#include "ai/product_commands.h"
#include "archive/archive_commands.h"
#include "archive/update_commands.h"
#include "archive/backup.h"
#include "assistant/commands.h"
#include "compose/commands.h"
#include "files/commands.h"
#include "ipc/commands.h"
#include "mailbox/commands.h"
#include "store/settings_commands.h"
#include "triage/commands.h"
#include "triage/config.h"

namespace tavrin::ipc {

namespace {

void add_settings_commands(CommandTable& table) {
  table.add("get_settings", Placement::Pooled,
            [](CommandContext& ctx) { return store::get_settings(ctx.state.db); });
  table.add("set_setting", Placement::Pooled, {"key", "value"},
            [](CommandContext& ctx, std::string key, std::string value) -> core::Result<void> {
              // A failed write returns here, so the windows are not told of a value that was not
              // stored.
              TV_TRY(store::set_setting(ctx.state.db, key, value));
              // The shell draws a few things without a page (the tray menu, a window before its
              // page paints); they follow the settings written here.
              ctx.windows.setting_changed(key, value);
              return core::ok();
            });
}

}  // namespace

CommandTable build_command_table() {
  CommandTable table;
  add_ipc_commands(table);
  add_settings_commands(table);
  accounts::add_account_commands(table);
  mailbox::add_mailbox_commands(table);
  compose::add_compose_commands(table);
  ai::add_ai_commands(table);
  // The triage reset is handed in as a function, so this registration receives it from the table
  // instead of having to name the triage subsystem itself.
  ai::add_product_ai_commands(table, triage::reset_triage_for_provider);
  assistant::add_assistant_commands(table);
  triage::add_triage_commands(table);
  archive::add_update_commands(table);
  archive::add_backup_commands(table);
  archive::add_archive_commands(table);
  files::add_files_commands(table);
  return table;
}

}  // namespace tavrin::ipc
