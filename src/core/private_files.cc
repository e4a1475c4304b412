#include "core/private_files.h"

namespace tavrin::core {

namespace fs = std::filesystem;

std::error_code create_private_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return ec;
  fs::permissions(folder, kPrivateFolderMode, ec);
  return ec;
}

std::error_code tighten_private_folder(const fs::path& folder) {
  std::error_code first;
  auto keep_first = [&](const std::error_code& ec) {
    if (ec && !first) first = ec;
  };
  std::error_code ec;
  fs::permissions(folder, kPrivateFolderMode, ec);
  keep_first(ec);
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  keep_first(ec);
  for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    const fs::file_status status = it->symlink_status(entry_ec);
    if (entry_ec) {
      keep_first(entry_ec);
      continue;
    }
    if (fs::is_symlink(status)) continue;
    const fs::perms wanted = fs::is_directory(status) ? kPrivateFolderMode : kPrivateFileMode;
    if ((status.permissions() & fs::perms::mask) == wanted) continue;
    // The entry is no link (checked above): the change reaches the entry itself.
    fs::permissions(it->path(), wanted, entry_ec);
    keep_first(entry_ec);
  }
  keep_first(ec);
  return first;
}

}  // namespace tavrin::core
