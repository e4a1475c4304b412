#include "core/private_files.h"

#include <sys/stat.h>

#include <cstdio>

#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tavrin::core {
namespace {

namespace fs = std::filesystem;

std::string mode_of(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  char text[8];
  std::snprintf(text, sizeof text, "%04o", st.st_mode & 07777);
  return text;
}

// A data folder as an earlier version left it (readable by all, one file writable by all), with a
// link to a file outside that must stay as it is.
TEST(PrivateFiles, TighteningReachesEveryFolderAndFileButNoLinkTarget) {
  tavrin::testing::TempDir root{"tavrin-private"};
  const fs::path data = root.path() / "data";
  const fs::path outside = root.path() / "outside.txt";
  fs::create_directories(data / "attachments" / "12");
  tavrin::testing::write_file(data / "tavrin.db", "db");
  tavrin::testing::write_file(data / "tavrin.db-wal", "wal");
  tavrin::testing::write_file(data / "attachments" / "12" / "0-report.pdf", "pdf");
  tavrin::testing::write_file(outside, "not ours");
  fs::create_symlink(outside, data / "link");
  const std::map<fs::path, fs::perms> before = {
      {data, fs::perms(0755)},
      {data / "tavrin.db", fs::perms(0644)},
      {data / "tavrin.db-wal", fs::perms(0666)},
      {data / "attachments", fs::perms(0755)},
      {data / "attachments" / "12", fs::perms(0775)},
      {data / "attachments" / "12" / "0-report.pdf", fs::perms(0444)},
      {outside, fs::perms(0644)},
  };
  for (const auto& [path, mode] : before) fs::permissions(path, mode);

  EXPECT_FALSE(tighten_private_folder(data));

  const std::map<fs::path, std::string> expected = {
      {data, "0700"},
      {data / "tavrin.db", "0600"},
      {data / "tavrin.db-wal", "0600"},
      {data / "attachments", "0700"},
      {data / "attachments" / "12", "0700"},
      {data / "attachments" / "12" / "0-report.pdf", "0600"},
      {outside, "0644"},
  };
  for (const auto& [path, mode] : expected) EXPECT_EQ(mode_of(path), mode) << path;
}

TEST(PrivateFiles, CreatedFolderIsPrivateAndAMissingFolderIsAnError) {
  tavrin::testing::TempDir root{"tavrin-private"};
  const fs::path data = root.path() / "share" / "com.tavrin.mail";
  // Whatever the file-creation mask, no folder made on the way is open to others.
  const mode_t mask = ::umask(0);
  auto created = create_private_folder(data);
  ::umask(mask);
  EXPECT_FALSE(created) << created.message();
  EXPECT_EQ(mode_of(root.path() / "share"), "0700");
  EXPECT_EQ(mode_of(data), "0700");
  EXPECT_TRUE(is_private_folder(data));
  // Made again over a loosened folder: the mode is set again.
  fs::permissions(data, fs::perms(0755));
  EXPECT_FALSE(is_private_folder(data));
  EXPECT_FALSE(create_private_folder(data));
  EXPECT_EQ(mode_of(data), "0700");
  // A folder made in one that exists is 0700 too, under a mask that takes the owner's bits away.
  const mode_t strict = ::umask(0277);
  auto below = create_private_folder(data / "below");
  ::umask(strict);
  EXPECT_FALSE(below) << below.message();
  EXPECT_EQ(mode_of(data / "below"), "0700");

  tavrin::testing::write_file(root.path() / "file", "x");
  EXPECT_TRUE(create_private_folder(root.path() / "file" / "below"));
  EXPECT_TRUE(create_private_folder(root.path() / "file"));
  EXPECT_FALSE(is_private_folder(root.path() / "file"));
  EXPECT_FALSE(is_private_folder(root.path() / "missing"));
  EXPECT_TRUE(tighten_private_folder(root.path() / "missing"));
}

}  // namespace
}  // namespace tavrin::core
