// The composing commands: local drafts and their attachments and the send hand-off, together with
// the reply templates, server drafts, address suggestions and compose windows.
#pragma once

#include "ipc/command.h"

namespace tavrin::compose {

// Registers every composing command under its IPC name (add_compose_template_commands included).
void add_compose_commands(ipc::CommandTable& table);

}  // namespace tavrin::compose
