#include "core/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tavrin::core {

namespace fs = std::filesystem;

std::error_code create_private_folder(const fs::path& folder) {
  // Each missing folder on the way is made 0700 from the start (the file-creation mask can only
  // take permissions away), so no folder is ever open to others, not even for a moment. Most
  // callers make a folder in one that exists (a message's attachments), so the folder itself is
  // tried first and the path walked only when a folder above it is missing.
  if (::mkdir(folder.c_str(), 0700) != 0) {
    if (errno == ENOENT) {
      fs::path at;
      for (const auto& part : folder.lexically_normal()) {
        if (part.empty()) continue;
        at /= part;
        if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST)
          return {errno, std::generic_category()};
      }
    } else if (errno != EEXIST) {
      return {errno, std::generic_category()};
    }
    std::error_code ec;
    if (!fs::is_directory(folder, ec))
      return ec ? ec : std::make_error_code(std::errc::not_a_directory);
  }
  std::error_code ec;
  fs::permissions(folder, kPrivateFolderMode, ec);
  return ec;
}

bool is_private_folder(const fs::path& folder) {
  std::error_code ec;
  const fs::file_status status = fs::status(folder, ec);
  return !ec && fs::is_directory(status) && (status.permissions() & fs::perms::mask) == kPrivateFolderMode;
}

std::error_code write_file_with_mode(const fs::path& path, std::string_view bytes, fs::perms mode) {
  auto failure = [] { return std::error_code(errno, std::generic_category()); };
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return failure();
  std::error_code ec;
  while (!bytes.empty() && !ec) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ec = failure();
    else bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0 && !ec) ec = failure();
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
