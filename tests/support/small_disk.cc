/*
 * Mounts, resizes and unmounts a tmpfs on the folder that parent_ owns; a failed mount is kept as
 * text in error_ rather than thrown.
 */
#include "support/small_disk.h"

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace tavrin::testing {

SmallDisk::SmallDisk(std::string_view size) {
  const std::string options = "size=" + std::string(size) + ",mode=0700";
  mounted_ = ::mount("tmpfs", parent_.path().c_str(), "tmpfs", 0, options.c_str()) == 0;
  if (!mounted_) error_ = std::strerror(errno);
}

SmallDisk::~SmallDisk() {
  // A lazy unmount works even with files still open; parent_ is destroyed after it.
  if (mounted_) ::umount2(parent_.path().c_str(), MNT_DETACH);
}

std::string SmallDisk::resize(std::string_view size) {
  const std::string options = "size=" + std::string(size);
  if (::mount("tmpfs", path().c_str(), "tmpfs", MS_REMOUNT, options.c_str()) == 0) return {};
  return std::strerror(errno);
}

}  // namespace tavrin::testing
