// Machine policies: values that the organisation's administrators place in root-owned files
// <policy root>/<Key>/<Value> (the managed archive's device policy, the managed update policy).
// Both kinds come from the same source and are read the same way, by one reader.
//
// Thread contract: any thread; reads the file system only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tavrin::platform {

// The largest policy value file that is read at all (1 MiB); each policy limits its text further.
inline constexpr std::uintmax_t kMaxMachinePolicyFileBytes = std::uintmax_t{1} << 20;

struct MachinePolicyValue {
  bool key_found = false;           // the key's folder exists
  std::optional<std::string> text;  // the value, none when the key or its value file is missing
};

// Reads the value `value` of the key `key` under `root`. The bytes are decoded as UTF-8 with
// invalid sequences replaced by U+FFFD, and trailing NUL characters are removed (a tool that
// writes a string value as it would store it may add them). Errors (code "io"): the key is no
// folder, the value no regular file or larger than kMaxMachinePolicyFileBytes, or either cannot
// be read (access denied among others).
core::Result<MachinePolicyValue> read_machine_policy(const std::filesystem::path& root, std::string_view key,
                                                     std::string_view value);

}  // namespace tavrin::platform
