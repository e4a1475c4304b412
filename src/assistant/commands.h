// The assistant's IPC commands.
//
// Thread contract: ai_cancel is answered in place on the thread that delivers calls; it only
// takes the request registry's lock for one removal.
#pragma once

#include <string>

#include "core/error.h"
#include "ipc/command.h"

namespace tavrin::assistant {

// Fires and forgets the cancel handle of the request; an unknown, finished or already cancelled
// id does nothing. Always answers null.
core::Result<void> ai_cancel(ipc::CommandContext& ctx, std::string request_id);

void add_assistant_commands(ipc::CommandTable& table);

}  // namespace tavrin::assistant
