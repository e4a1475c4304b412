// The commands of reply and forward templates, server drafts, address suggestions and compose
// windows, registered into the program's command table by add_compose_template_commands.
#pragma once

#include "ipc/command.h"

namespace tavrin::compose {

// Registers get_reply_template, save_server_draft, edit_draft, suggest_addresses and
// open_compose_window (all pooled).
void add_compose_template_commands(ipc::CommandTable& table);

}  // namespace tavrin::compose
