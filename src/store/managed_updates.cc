/*
 * Finds the running executable's folder through Linux's /proc link and looks for the marker there,
 * answering false when either step fails.
 */
#include "store/managed_updates.h"

#include <system_error>

namespace tavrin::store {

std::optional<std::filesystem::path> executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

bool managed_updates_marker_exists(const std::optional<std::filesystem::path>& exe_dir) {
  if (!exe_dir) return false;
  std::error_code ec;
  // Links are not followed, so even a dangling symbolic link counts as the marker.
  auto status = std::filesystem::symlink_status(*exe_dir / kManagedUpdatesMarker, ec);
  return !ec && std::filesystem::exists(status);
}

bool managed_updates_marker_exists() { return managed_updates_marker_exists(executable_dir()); }

}  // namespace tavrin::store
