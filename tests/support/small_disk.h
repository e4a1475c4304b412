// A tmpfs of a given size mounted on a fresh folder: a data folder that runs out of space.
// Unmounted when the value goes. Mounting needs the right to (root, as CI runs the tests); a test
// that needs the disk fails when mounted() is false, since a skip would pass unseen.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "support/temp_dir.h"

namespace tavrin::testing {

class SmallDisk {
 public:
  explicit SmallDisk(std::string_view size);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  // Why mounting failed.
  const std::string& error() const { return error_; }
  const std::filesystem::path& path() const { return parent_.path(); }
  // Gives the disk a new size, keeping what is on it; the error text, empty on success.
  std::string resize(std::string_view size);

 private:
  TempDir parent_{"tavrin-small-disk"};
  bool mounted_ = false;
  std::string error_;
};

}  // namespace tavrin::testing
