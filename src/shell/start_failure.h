// What the user is told in a window when the program cannot go on with the store in its data
// folder (it cannot be opened, it is damaged, or another Tavrin uses the folder): the path, the
// reason, and what to do about it. The program never replaces or repairs the file itself.
#pragma once

#include <filesystem>
#include <string>

#include "core/error.h"

namespace tavrin::shell {

struct StartFailureText {
  std::string primary;    // one line: what went wrong
  std::string secondary;  // where the file is, why, and what the user can do
  bool operator==(const StartFailureText&) const = default;
};

// The text for a database at `db_path` that could not be opened with `error`, or that a running
// program found damaged: advice for a full disk, for a store that cannot be written, for a damaged
// file, for a file that a newer version wrote, and a general one otherwise.
StartFailureText database_failure_text(const std::filesystem::path& db_path, const core::AppError& error);

// The text for a data folder that another running Tavrin holds.
StartFailureText folder_in_use_text(const std::filesystem::path& data_dir);

// The text for a data folder whose lock file could not be opened or locked with `error`.
StartFailureText folder_lock_failure_text(const std::filesystem::path& data_dir, const core::AppError& error);

}  // namespace tavrin::shell
