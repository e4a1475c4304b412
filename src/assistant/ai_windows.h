// AI conversation windows: a conversation of the main window moved into a window of its own,
// labelled "ai-chat-<session id>" and showing the route "#/chat/<session id>". The conversation
// stays in the main window's memory; the windows keep in step through their own events.
//
// Thread contract: the command runs on the command pool and waits for the shell's UI thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "ipc/command.h"

namespace tavrin::assistant {

// White-space runs become one blank and the ends are dropped; a text of more than 60 characters
// becomes its first 59, trailing white space removed, and "…".
std::string normalize_window_title(std::string_view title);

// The window of a session: page "index.html#/chat/<id>", title normalize_window_title(title) or
// "Vund AI" when that is empty, inner size 640 × 760, at least 420 × 420, without the system title
// bar and frame.
ipc::WindowSpec ai_window_spec(std::uint64_t session_id, std::string_view title);

// Command open_ai_window {sessionId, title}: brings the session's window forward when it is open,
// otherwise opens it. Error: "window" with the shell's description when it cannot be built.
core::Result<void> open_ai_window(ipc::CommandContext& ctx, std::uint64_t session_id, std::string title);

}  // namespace tavrin::assistant
