// A temporary folder removed with everything in it when the value goes out of scope.
#pragma once

#include <filesystem>
#include <string_view>

namespace tavrin::testing {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "tavrin-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Whole content of a file (empty when it cannot be read).
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view content);

}  // namespace tavrin::testing
