// The command table of the program: every IPC command name the front end may call, mapped to the
// function of the subsystem that owns it. This library sits above every subsystem; the
// dispatcher (ipc/dispatcher.h) and the types a command uses (ipc/command.h, ipc/args.h,
// ipc/events.h, ipc/channel.h, state/app_state.h) sit below them, so a subsystem's commands
// never depend on this table.
//
// Adding a subsystem's commands:
//   1. Write each command in the subsystem's folder as a plain function taking
//      `ipc::CommandContext&` and then its arguments as C++ values (std::optional<T> for an
//      argument that may be null or absent, ipc::ChannelPtr for a channel), returning
//      `core::Result<T>`; give records that cross the boundary `to_json(ordered_json&, …)` and,
//      for arguments, an `ipc::ArgType<Record>` specialisation.
//   2. Give the subsystem one function `void add_<subsystem>_commands(ipc::CommandTable&)` that
//      registers them:
//        table.add("list_folders", ipc::Placement::Pooled, {"accountId"}, &list_folders);
//      Placement::InPlace only for the light commands answered on the UI thread.
//   3. Call it from build_command_table() and add the subsystem's library to DEPS in
//      src/ipc/table/CMakeLists.txt.
// A name that is not registered is not handled: the shell rejects it as an unknown command.
//
// Emitting events from a command: `ipc::emit(ctx.events, ipc::MailUpdated::folder(id));`
// (records in ipc/events.h). Streaming: declare an `ipc::ChannelPtr channel` parameter, then
// `channel->send_record(event)` for every message and `channel->end()` after the last.
#pragma once

#include "ipc/command.h"

namespace tavrin::ipc {

// The full table, registered once at start-up.
CommandTable build_command_table();

}  // namespace tavrin::ipc
