/*
 * Starts another program with posix_spawn, detached from this one's standard streams and process
 * group. The argument list and spawn settings are local to each call, so the shared starter holds
 * no state.
 */
#include "platform/program_start.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace tavrin::platform {

namespace {

class SpawnStarter final : public ProgramStarter {
 public:
  core::Result<void> start(const std::filesystem::path& program,
                           const std::vector<std::string>& args) override {
    std::vector<std::string> argv_text{program.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // Pointers are taken only once argv_text is complete; adding a string later could move the
    // others and leave them dangling.
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd : {0, 1, 2}) {
      posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own process group, so the program outlives the end of this one undisturbed.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Zero makes the child the leader of a new group numbered by its own process id.
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv_text[0].c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns the error number itself, so `rc` is used and not errno.
    if (rc != 0) return std::unexpected(core::AppError::from_errno(rc, "cannot start the installer"));
    return core::ok();
  }
};

}  // namespace

ProgramStarter& system_program_starter() {
  static SpawnStarter starter;
  return starter;
}

}  // namespace tavrin::platform
