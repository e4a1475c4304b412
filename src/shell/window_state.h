// Where the windows were: size, position, maximised, full-screen and decorated state of each
// window (never whether it is shown), kept in `.window-state.json` in the data folder between
// starts. This half knows nothing of GTK: the file's format, reading it forgivingly, writing it
// atomically, and the placement rules a restored window follows.
//
// The file is one JSON object keyed by window kind: "main", "compose" (every pop-out composer)
// and "ai-chat" (every AI conversation window). Composer and chat windows carry a fresh id each
// time, so keying them by their full label would never restore anything and would grow the file
// without end; the last one closed sets the size the next one opens with (its place is over the
// main window, wherever the last one was).
//
// Thread contract: pure functions, except load_window_states and save_window_states, which block
// on the file system; call from one thread at a time.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace tavrin::shell {

inline constexpr std::string_view kWindowStateFileName = ".window-state.json";

struct WindowGeometry {
  // The window's size and position when neither maximised nor full screen (so that leaving those
  // states returns it to where it was).
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool maximized = false;
  bool fullscreen = false;
  bool decorated = true;

  bool operator==(const WindowGeometry&) const = default;
};

using WindowStates = std::map<std::string, WindowGeometry, std::less<>>;

// The key a window's state is kept under: "main", "compose" or "ai-chat"; the label itself for any
// other window.
std::string window_state_key(std::string_view label);
// Whether the label is a pop-out window's (a composer or an AI conversation).
bool is_pop_out_window(std::string_view label);

// The file's text, and back. Parsing fails on text that is not a JSON object; an entry that is not
// an object with whole numbers `x`, `y`, `width` > 0, `height` > 0 is left out (the others stay).
std::string serialize_window_states(const WindowStates& states);
core::Result<WindowStates> parse_window_states(std::string_view text);

// Reads the file in `data_dir`. A missing file gives no states. An unreadable file is logged and
// gives no states. A corrupt file is logged and moved aside to `.window-state.json.corrupt` (so
// the next save does not destroy what was in it without trace) and gives no states.
WindowStates load_window_states(const std::filesystem::path& data_dir);
// Writes the file through a temporary file and a rename.
core::Result<void> save_window_states(const std::filesystem::path& data_dir, const WindowStates& states);

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// Whether a window at `geometry` can be reached on one of `monitors`: it overlaps one of them by at
// least 48 × 48 pixels (or by its whole size when it is smaller). A window placed elsewhere (a
// monitor that is gone, a smaller screen) is given the default placement instead.
bool position_on_screen(const WindowGeometry& geometry, const std::vector<Rect>& monitors);

// The top-left corner of a window of `width` × `height` centred on `parent`, moved the least needed
// to lie within `work_area` (the monitor without its panels); a window larger than the work area
// keeps the area's top-left corner in view.
std::pair<int, int> centred_over(const Rect& parent, int width, int height, const Rect& work_area);

}  // namespace tavrin::shell
