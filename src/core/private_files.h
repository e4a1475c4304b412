// The data folder holds the user's mail: only its user may read it. The folder and every folder
// in it are 0700, every file 0600. New files get that mode from the process's file-creation mask
// (the shell sets 077 before anything starts) and from the modes their writers pass; a folder
// left by an earlier version or another tool is tightened once at start.
//
// Thread contract: any thread; the functions touch only the file system.
#pragma once

#include <filesystem>
#include <system_error>

namespace tavrin::core {

// The mode of the data folder and of each folder in it.
inline constexpr std::filesystem::perms kPrivateFolderMode = std::filesystem::perms::owner_all;
// The mode of each file in the data folder.
inline constexpr std::filesystem::perms kPrivateFileMode =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

// Creates `folder` (with any missing parents) and gives it kPrivateFolderMode. Error: the file
// system's, when the folder cannot be created or its mode set.
std::error_code create_private_folder(const std::filesystem::path& folder);

// Gives `folder`, every folder below it kPrivateFolderMode and every other entry below it
// kPrivateFileMode. Symbolic links are neither followed nor changed. Entries that cannot be
// changed are skipped; the first such error is answered, after the rest were done.
std::error_code tighten_private_folder(const std::filesystem::path& folder);

}  // namespace tavrin::core
