/*
 * Turns window geometries into JSON text and back, keeps that text in a file, and does the
 * arithmetic for placing windows. Loading hands the file's text to parse_window_states, which
 * drops unusable entries; saving goes through serialize_window_states. Labels are reduced to keys
 * by window_state_key, so numbered pop-outs of one kind share a record.
 */
#include "shell/window_state.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <limits>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/log.h"
#include "core/private_files.h"
#include "platform/linux/xdg_desktop.h"

namespace tavrin::shell {

namespace fs = std::filesystem;

namespace {

// The overlap with a monitor, in pixels each way, that position_on_screen asks for.
constexpr int kMinVisible = 48;

// Gives nothing for a missing key, a fraction such as 10.5, or a value outside int: 3000000000 is
// refused, not cut down.
std::optional<int> whole_number(const nlohmann::json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_number_integer()) return std::nullopt;
  // A number above the signed range is kept unsigned; read as signed it would wrap (2^64 - 1
  // would read as -1).
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return std::nullopt;
    return static_cast<int>(value);
  }
  const auto value = it->get<std::int64_t>();
  if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(value);
}

// A missing or non-boolean value takes the fallback, so a bad flag does not cost the whole entry,
// as a bad number does.
bool flag(const nlohmann::json& entry, const char* key, bool fallback) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// The pop-out kind a label is of ("compose" for "compose-7"); empty for any other window.
std::string_view pop_out_kind(std::string_view label) {
  for (std::string_view kind : {"compose", "ai-chat"}) {
    if (label.size() > kind.size() + 1 && label.starts_with(kind) && label[kind.size()] == '-') return kind;
  }
  return {};
}

}  // namespace

// "compose-7" and "compose-12" both give "compose". A label with nothing after the dash, such as
// "compose-", is kept as it is.
std::string window_state_key(std::string_view label) {
  const std::string_view kind = pop_out_kind(label);
  return std::string(kind.empty() ? label : kind);
}

bool is_pop_out_window(std::string_view label) { return !pop_out_kind(label).empty(); }

std::string serialize_window_states(const WindowStates& states) {
  // The ordered kind keeps the fields in the order written below instead of sorting them by name.
  nlohmann::ordered_json root = nlohmann::ordered_json::object();
  for (const auto& [key, g] : states) {
    root[key] = {{"x", g.x},
                 {"y", g.y},
                 {"width", g.width},
                 {"height", g.height},
                 {"maximized", g.maximized},
                 {"fullscreen", g.fullscreen},
                 {"decorated", g.decorated}};
  }
  return root.dump(2) + "\n";
}

core::Result<WindowStates> parse_window_states(std::string_view text) {
  // With exceptions turned off, bad syntax comes back as a discarded value, which the next check
  // turns into an error.
  auto root = nlohmann::json::parse(text, nullptr, false);
  if (root.is_discarded() || !root.is_object()) {
    return core::AppError::other("window_state", "the window-state file is not a JSON object");
  }
  WindowStates states;
  for (const auto& [key, entry] : root.items()) {
    if (!entry.is_object()) continue;
    auto x = whole_number(entry, "x");
    auto y = whole_number(entry, "y");
    auto width = whole_number(entry, "width");
    auto height = whole_number(entry, "height");
    // Skips just this entry; the others still load. Negative x and y are valid, for a monitor left
    // of or above the origin.
    if (!x || !y || !width || !height || *width <= 0 || *height <= 0) continue;
    states[key] = WindowGeometry{*x,
                                 *y,
                                 *width,
                                 *height,
                                 flag(entry, "maximized", false),
                                 flag(entry, "fullscreen", false),
                                 flag(entry, "decorated", true)};
  }
  return states;
}

WindowStates load_window_states(const fs::path& data_dir) {
  fs::path path = data_dir / kWindowStateFileName;
  auto log = core::logger("vund_lib::shell");
  std::error_code ec;
  // No file is the normal first start, so nothing is logged.
  if (!fs::exists(path, ec)) return {};
  std::ifstream in(path, std::ios::binary);
  if (!fs::is_regular_file(path, ec) || !in.is_open()) {
    log->warn("cannot read {}; windows open at their default places", path.string());
    return {};
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto states = parse_window_states(text);
  if (states) return std::move(*states);
  fs::path aside = path;
  // Appends to the file name rather than adding a path component. Moving the file aside keeps its
  // content from being overwritten by the next save.
  aside += ".corrupt";
  fs::rename(path, aside, ec);
  if (ec) {
    log->warn("{} is corrupt ({}) and cannot be moved aside ({}); windows open at their default places",
              path.string(), states.error().message(), ec.message());
  } else {
    log->warn("{} is corrupt ({}), moved to {}; windows open at their default places", path.string(),
              states.error().message(), aside.string());
  }
  return {};
}

core::Result<void> save_window_states(const fs::path& data_dir, const WindowStates& states) {
  return platform::write_file_atomically(data_dir / kWindowStateFileName, serialize_window_states(states),
                                         core::kPrivateFileMode);
}

// Works on each axis alone, in 64 bits so the sums cannot overflow. A parent at 100 with width
// 1000 and a window of width 400 give 100 + 300 = 400.
std::pair<int, int> centred_over(const Rect& parent, int width, int height, const Rect& work_area) {
  auto place = [](std::int64_t parent_start, std::int64_t parent_size, std::int64_t size, std::int64_t area_start,
                  std::int64_t area_size) {
    std::int64_t start = parent_start + (parent_size - size) / 2;
    start = std::min(start, area_start + area_size - size);
    // The start edge is applied last, so it wins when the window is larger than the work area: the
    // window then begins at that edge and runs over the far one.
    return static_cast<int>(std::max(start, area_start));
  };
  return {place(parent.x, parent.width, width, work_area.x, work_area.width),
          place(parent.y, parent.height, height, work_area.y, work_area.height)};
}

// One monitor alone must show enough of the window. With a monitor 1920 wide at 0, a window 800
// wide passes at x = 1872, showing 48 pixels, and fails at 1880, showing 40. A window smaller than
// 48 must be wholly visible in that direction.
bool position_on_screen(const WindowGeometry& g, const std::vector<Rect>& monitors) {
  const std::int64_t need_w = std::min(g.width, kMinVisible);
  const std::int64_t need_h = std::min(g.height, kMinVisible);
  for (const Rect& m : monitors) {
    std::int64_t left = std::max<std::int64_t>(g.x, m.x);
    std::int64_t top = std::max<std::int64_t>(g.y, m.y);
    std::int64_t right = std::min<std::int64_t>(std::int64_t{g.x} + g.width, std::int64_t{m.x} + m.width);
    std::int64_t bottom = std::min<std::int64_t>(std::int64_t{g.y} + g.height, std::int64_t{m.y} + m.height);
    if (right - left >= need_w && bottom - top >= need_h) return true;
  }
  return false;
}

}  // namespace tavrin::shell
