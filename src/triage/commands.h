// The IPC commands of triage: the activity history and the work report.
#pragma once

#include "ipc/command.h"

namespace tavrin::triage {

void add_triage_commands(ipc::CommandTable& table);

}  // namespace tavrin::triage
