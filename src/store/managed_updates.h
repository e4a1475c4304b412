// The marker file that says updates of this installation are managed outside the program: a file
// system entry named ".managed-updates.xml" in the folder of the running executable. Its content is
// never read. Thread-safe; blocks only on a file-system lookup.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace tavrin::store {

inline constexpr std::string_view kManagedUpdatesMarker = ".managed-updates.xml";

// The folder of the running executable, or nothing when it cannot be determined.
std::optional<std::filesystem::path> executable_dir();

// True when the marker exists in `exe_dir`; false when it does not or when `exe_dir` is nothing.
// No failure.
bool managed_updates_marker_exists(const std::optional<std::filesystem::path>& exe_dir);

// The same for the running executable's folder.
bool managed_updates_marker_exists();

}  // namespace tavrin::store
