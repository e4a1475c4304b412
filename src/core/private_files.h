// The data folder holds the user's mail: only its user may read it. The folder and every folder
// in it are 0700, every file 0600. Each writer in the data folder creates its files and folders
// with these modes itself (the process's file-creation mask is left as the user set it, for the
// programs Tavrin starts and the files the user saves elsewhere); a folder left readable by others
// by an earlier version or another tool is tightened once at start.
//
// Thread contract: any thread; the functions touch only the file system.
#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

namespace tavrin::core {

// The mode of the data folder and of each folder in it.
inline constexpr std::filesystem::perms kPrivateFolderMode = std::filesystem::perms::owner_all;
// The mode of each file in the data folder.
inline constexpr std::filesystem::perms kPrivateFileMode =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

// The mode of a file made for the user outside the data folder (a saved attachment, a desktop
// entry): readable and writable by all, less the user's file-creation mask when it is created.
inline constexpr std::filesystem::perms kUsualFileMode =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write | std::filesystem::perms::group_read |
    std::filesystem::perms::group_write | std::filesystem::perms::others_read | std::filesystem::perms::others_write;

// Creates `folder` and any missing parents, each made with kPrivateFolderMode, and gives `folder`
// kPrivateFolderMode. Error: the file system's, when a folder cannot be created or its mode set.
std::error_code create_private_folder(const std::filesystem::path& folder);

// Whether `folder` is a folder with kPrivateFolderMode: nothing in it can then be reached by
// other users, whatever the modes of its entries.
bool is_private_folder(const std::filesystem::path& folder);

// Writes `bytes` to `path`: a new file is created with `mode` (less the file-creation mask), an
// existing one is emptied first and keeps its mode. Error: the file system's.
std::error_code write_file_with_mode(const std::filesystem::path& path, std::string_view bytes,
                                     std::filesystem::perms mode = kPrivateFileMode);

// Gives `folder`, every folder below it kPrivateFolderMode and every other entry below it
// kPrivateFileMode. Symbolic links are neither followed nor changed. Entries that cannot be
// changed are skipped; the first such error is answered, after the rest were done.
std::error_code tighten_private_folder(const std::filesystem::path& folder);

}  // namespace tavrin::core
