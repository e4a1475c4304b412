// Compose windows: a draft popped out of the main window into a window of its own, labelled
// "compose-<draft id>", showing the front end's route "#/compose/<draft id>".
//
// Thread contract: the command runs on the command pool and waits for the shell's UI thread.
#pragma once

#include <cstdint>

#include "core/error.h"
#include "ipc/command.h"

namespace tavrin::compose {

// The window of a draft: label "compose-<id>", page "index.html#/compose/<id>", title "Tavrin",
// inner size 720 × 680, at least 520 × 420, without the system title bar and frame.
ipc::WindowSpec compose_window_spec(std::int64_t draft_id);

// Command open_compose_window {draftId}: brings the draft's window forward when it is open,
// otherwise opens it. The draft is not looked up (the page loads it). Error: "window" with the
// shell's description when the window cannot be built.
core::Result<void> open_compose_window(ipc::CommandContext& ctx, std::int64_t draft_id);

}  // namespace tavrin::compose
