/*
 * Turns a stored path and the data folder into canonical form, compares the two, and reads the
 * file only when the folder contains it. Reading goes through the confinement check first and then
 * opens the canonical path that check returned, not the stored one. A refusal (outside the folder,
 * over the limit) is a successful result holding an empty optional, while a failed system call is
 * an error, so callers have to tell the two apart.
 */
#include "store/stored_files.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <system_error>
#include <utility>

namespace tavrin::store {

namespace fs = std::filesystem;

namespace {

core::AppError io_error(const fs::path& path, const std::error_code& ec) {
  return core::AppError::io(path.string() + ": " + ec.message(), ec.value());
}

core::Result<fs::path> canonical_path(const fs::path& path) {
  std::error_code ec;
  auto resolved = fs::canonical(path, ec);
  if (ec) return io_error(path, ec);
  return resolved;
}

// Whether `path` is `folder` or lies below it, both canonical, compared component by component
// (so "/data-other" is not inside "/data").
bool lies_within(const fs::path& path, const fs::path& folder) {
  return std::mismatch(folder.begin(), folder.end(), path.begin(), path.end()).first == folder.end();
}

}  // namespace

core::Result<std::optional<fs::path>> confined_stored_path(const fs::path& data_dir, const fs::path& stored) {
  auto file = TV_TRY(canonical_path(stored));
  auto folder = TV_TRY(canonical_path(data_dir));
  if (!lies_within(file, folder)) return std::optional<fs::path>();
  return std::optional<fs::path>(std::move(file));
}

core::Result<std::optional<std::string>> read_stored_file(const fs::path& data_dir, const fs::path& stored,
                                                          std::uint64_t limit) {
  auto confined = TV_TRY(confined_stored_path(data_dir, stored));
  if (!confined) return std::optional<std::string>();
  const fs::path& path = *confined;
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return io_error(path, ec);
  if (size > limit) return std::optional<std::string>();
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::AppError::from_errno(errno, path.string());
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(size));
  char chunk[64 * 1024];
  // The last read usually comes up short and fails while still delivering bytes, hence the gcount
  // test: 100000 bytes arrive as 65536, then 34464 from a failed read, then 0 ends the loop.
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    bytes.append(chunk, static_cast<std::size_t>(in.gcount()));
    if (bytes.size() > limit) return std::optional<std::string>();
  }
  if (in.bad()) return core::AppError::io(path.string() + ": read failed");
  return std::optional<std::string>(std::move(bytes));
}

}  // namespace tavrin::store
