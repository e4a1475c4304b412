// Files the store names by path (downloaded attachments and inline parts in the attachment cache)
// are opened only through these functions. A stored path is trusted only to name a file of the
// data folder: a row changed by another tool or a damaged restore must not make the program read
// or hand out a file from anywhere else (say /etc/passwd as a draft attachment).
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

#include "core/error.h"

namespace tavrin::store {

// The file `stored` names, resolved with every link followed, when it lies inside `data_dir`;
// nothing when it lies anywhere else. Errors: Io (the file or the data folder cannot be resolved,
// say because the file is gone).
core::Result<std::optional<std::filesystem::path>> confined_stored_path(const std::filesystem::path& data_dir,
                                                                        const std::filesystem::path& stored);

// The bytes of the file `stored` names; nothing when it lies outside `data_dir` or holds more
// than `limit` bytes (the limit holds while reading too, so a file that grows meanwhile is
// refused as well). Errors: Io.
core::Result<std::optional<std::string>> read_stored_file(
    const std::filesystem::path& data_dir, const std::filesystem::path& stored,
    std::uint64_t limit = std::numeric_limits<std::uint64_t>::max());

}  // namespace tavrin::store
