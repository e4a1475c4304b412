#include "shell/data_folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

namespace tavrin::shell {

core::Result<DataFolderLock> DataFolderLock::take(const std::filesystem::path& folder) {
  const std::filesystem::path file = folder / kDataFolderLockName;
  // flock, not fcntl: its lock belongs to this open file, so two opens conflict even inside one
  // process, and closing another descriptor of the same file does not drop it. It needs no write
  // access, so a lock file left read-only still locks.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return core::AppError::from_errno(errno, file.string());
  int taken = 0;
  do {
    taken = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (taken != 0 && errno == EINTR);
  if (taken != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) {
      return core::AppError::other(kDataFolderInUse,
                                   fmt::format("another Tavrin is using the data folder {}", folder.string()));
    }
    if (error == ENOLCK || error == EOPNOTSUPP) {
      return core::AppError::other(kDataFolderCannotLock,
                                   fmt::format("the file system of {} takes no locks", folder.string()));
    }
    return core::AppError::from_errno(error, file.string());
  }
  return DataFolderLock(fd);
}

DataFolderLock& DataFolderLock::operator=(DataFolderLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

DataFolderLock::~DataFolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace tavrin::shell
