#include "platform/program_start.h"

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tavrin::platform {
namespace {

namespace fs = std::filesystem;
using tavrin::testing::read_file;
using tavrin::testing::TempDir;
using tavrin::testing::write_file;

void make_executable(const fs::path& path) { ASSERT_EQ(::chmod(path.c_str(), 0700), 0); }

TEST(ProgramStart, StartsTheFileWithItsArgumentsWithoutAShell) {
  TempDir dir("tavrin-start");
  const fs::path out = dir / "args";
  const fs::path program = dir / "tavrin-updater-abc123";
  write_file(program, "#!/bin/sh\nprintf '%s|' \"$@\" > \"" + out.string() + ".part\"\nmv \"" + out.string() +
                          ".part\" \"" + out.string() + "\"\n");
  make_executable(program);

  // An argument a shell would expand stays one literal argument.
  ASSERT_TRUE(system_program_starter().start(program, {"/P", "/UPDATE", "/R", "$HOME;x"}));
  for (int i = 0; i < 500 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(read_file(out), "/P|/UPDATE|/R|$HOME;x|");
}

TEST(ProgramStart, AFileTheSystemCannotRunIsAnIoError) {
  TempDir dir("tavrin-start");
  const fs::path foreign = dir / "foreign";
  write_file(foreign, std::string("MZ\x90\0\x03\0\0\0", 8) + "not a program for this system");
  make_executable(foreign);
  const fs::path not_executable = dir / "plain";
  write_file(not_executable, "#!/bin/sh\nexit 0\n");

  for (const auto& path : {foreign, not_executable, dir / "missing"}) {
    auto started = system_program_starter().start(path, {"/P"});
    ASSERT_FALSE(started) << path;
    EXPECT_EQ(started.error().code(), "io") << path;
  }
}

}  // namespace
}  // namespace tavrin::platform
