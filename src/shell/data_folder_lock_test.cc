/*
 * Checks that a data folder lock shuts out a second holder and is free again once the holder lets
 * go or is killed. One test takes the lock twice inside a single process while a spawned program
 * runs; the other puts the holder in a forked child and uses a pipe to learn when the lock is
 * held.
 */
#include "shell/data_folder_lock.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

extern char** environ;

namespace tavrin::shell {
namespace {

namespace fs = std::filesystem;
using tavrin::testing::TempDir;

// Starts `sleep 60` as this process starts the programs it opens; answers its id.
pid_t start_sleeper() {
  char sleep_path[] = "/bin/sleep";
  char seconds[] = "60";
  char* argv[] = {sleep_path, seconds, nullptr};
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, sleep_path, nullptr, nullptr, argv, environ), 0);
  return pid;
}

// SIGKILL runs no destructor, so a lock held by the process is released by the kernel alone.
// waitpid returns once the process has ended, so a `take` after this call does not race with its
// exit.
void end_process(pid_t pid) {
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
}

TEST(DataFolderLock, NothingLostOneHolderAtATimeUntilItEnds) {
  TempDir dir;
  std::optional<DataFolderLock> first(DataFolderLock::take(dir.path()).value());
  EXPECT_EQ(fs::status(dir / std::string(kDataFolderLockName)).permissions() & fs::perms::mask, fs::perms(0600));

  auto second = DataFolderLock::take(dir.path());
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is_other(kDataFolderInUse)) << second.error().debug();
  EXPECT_EQ(second.error().message(), "another Tavrin is using the data folder " + dir.path().string());

  // A program the holder started does not keep the folder locked once the holder lets go.
  const pid_t sleeper = start_sleeper();
  // The sleeper is still running here. O_CLOEXEC closed its copy of the descriptor at exec;
  // otherwise that copy would share the flock and the next `take` would fail.
  first.reset();
  auto again = DataFolderLock::take(dir.path());
  EXPECT_TRUE(again) << again.error().debug();
  end_process(sleeper);
}

TEST(DataFolderLock, NothingLostAKilledHolderLeavesTheFolderFree) {
  TempDir dir;
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t holder = fork();
  if (holder == 0) {
    auto lock = DataFolderLock::take(dir.path());
    const char answer = lock ? 'y' : 'n';
    (void)!write(ready[1], &answer, 1);
    // Keeps `lock` alive until the parent kills the child.
    pause();
    _exit(0);
  }
  // With the parent's write end closed, a child that dies before answering makes the read return 0
  // instead of blocking forever.
  close(ready[1]);
  char answer = 0;
  ASSERT_EQ(read(ready[0], &answer, 1), 1);
  close(ready[0]);
  ASSERT_EQ(answer, 'y');
  auto while_held = DataFolderLock::take(dir.path());
  EXPECT_FALSE(while_held);
  end_process(holder);
  auto after = DataFolderLock::take(dir.path());
  EXPECT_TRUE(after) << after.error().debug();
}

}  // namespace
}  // namespace tavrin::shell
