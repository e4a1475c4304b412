// What the user is told in a window when the start cannot go on because the store in the data
// folder cannot be opened: the file's path, the reason, and what to do about it. The program
// never replaces or repairs the file itself.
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

// The text for a database at `db_path` that could not be opened with `error`: advice for a full
// disk, for a store that cannot be written, for a damaged file, and a general one otherwise.
StartFailureText database_failure_text(const std::filesystem::path& db_path, const core::AppError& error);

}  // namespace tavrin::shell
