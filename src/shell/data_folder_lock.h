// The lock that lets one running Tavrin at a time use a data folder. The single-instance name on
// the session bus only joins starts made in the same desktop session; a second login or a remote
// session has a bus of its own, and two programs writing one store would each replay its queue and
// send the same mail twice. The lock is an advisory lock on a file inside the folder: the kernel
// releases it when the process ends, however it ends, so a crash never leaves the folder locked.
//
// Thread contract: a plain value; the lock is held from `take` until the value is destroyed.
// Processes started by Tavrin do not inherit it.
#pragma once

#include <filesystem>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace tavrin::shell {

// The name of the lock file in the data folder.
inline constexpr std::string_view kDataFolderLockName = "tavrin.lock";
// The error code of a data folder that another process holds.
inline constexpr std::string_view kDataFolderInUse = "data_folder_in_use";
// The error code of a data folder whose file system takes no locks.
inline constexpr std::string_view kDataFolderCannotLock = "data_folder_cannot_lock";

class DataFolderLock {
 public:
  // Takes the lock on <folder>/tavrin.lock (made private when missing) without waiting. Errors:
  //   Other data_folder_in_use       another process holds the lock
  //   Other data_folder_cannot_lock  the folder's file system does not support locks
  //   Io                             the file cannot be made or opened (a folder or a link stands
  //                                  in its place, say), or the lock fails otherwise
  static core::Result<DataFolderLock> take(const std::filesystem::path& folder);

  DataFolderLock(DataFolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  DataFolderLock& operator=(DataFolderLock&& other) noexcept;
  DataFolderLock(const DataFolderLock&) = delete;
  DataFolderLock& operator=(const DataFolderLock&) = delete;
  ~DataFolderLock();

 private:
  explicit DataFolderLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace tavrin::shell
