// The mailbox commands' entry into the program's command table.
#pragma once

#include "ipc/command.h"

namespace tavrin::mailbox {

// Registers every mailbox command (lists, all-accounts views, search, message body, attachments,
// folders, message operations, sync, unsubscribe, invitations), each run on the command pool.
void add_mailbox_commands(ipc::CommandTable& table);

}  // namespace tavrin::mailbox
