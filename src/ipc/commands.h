// The commands of the IPC layer itself, all answered in place (they run on the UI thread and
// only touch small in-memory values, the event sink, the shell's windows and one log file):
//   take_pending_open     → the OpenLocation held from a link on the command line, or null
//   open_thread_in_main   → emits mail:open-thread and brings the main window forward
//   log_frontend_error    → writes the front end's error text to the log and vund-frontend.log
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "ipc/command.h"
#include "state/open_location.h"

namespace tavrin::ipc {

// Log file of the front end's errors, in the data folder.
inline constexpr std::string_view kFrontendLogFileName = "vund-frontend.log";
// Characters (code points) of a front-end error text that are kept.
inline constexpr std::size_t kFrontendLogLimit = 2000;

// Takes the pending open target of AppState, leaving none. Never fails.
core::Result<std::optional<state::OpenLocation>> take_pending_open(CommandContext& ctx);

// Emits mail:open-thread {folderId, threadId (null when absent), messageId} to every window, then
// asks the shell to show the main window. Never fails.
core::Result<void> open_thread_in_main(CommandContext& ctx, std::int64_t folder_id,
                                       std::optional<std::int64_t> thread_id,
                                       std::int64_t message_id);

// The text kept of a front-end report: every line break (CR LF, LF or a lone CR) replaced by
// " | " so that one report stays one line and cannot forge further log lines, then cut to its
// first kFrontendLogLimit characters.
std::string frontend_log_text(std::string_view message);

// Logs "frontend: <kept text>" at error level under "vund_lib" and appends the kept text to
// vund-frontend.log. A failed write is silent. Never fails.
core::Result<void> log_frontend_error(CommandContext& ctx, std::string message);

// Registers the three commands above in `table`.
void add_ipc_commands(CommandTable& table);

}  // namespace tavrin::ipc
