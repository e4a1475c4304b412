/*
 * Starts Xvfb as a child process, learns its display number over a pipe and points the test
 * process's environment at that display.
 */
#include "support/display.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "support/harness.h"

namespace tavrin::testing {

namespace {

class Xvfb {
 public:
  Xvfb() {
    int fds[2];
    if (pipe(fds) != 0) harness_failure("display harness", "pipe failed");
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) harness_failure("display harness", "fork failed");
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      // The death signal covers only a parent that dies after prctl; a changed parent pid means it
      // had already gone.
      if (getppid() != parent) _exit(127);
      close(fds[0]);
      int null_fd = open("/dev/null", O_RDWR);
      dup2(null_fd, 0);
      dup2(null_fd, 1);
      dup2(null_fd, 2);
      std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "1600x1000x24",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    // Leaves the child side with the only write end: if Xvfb exits without printing a number, read
    // returns 0 and the loop below ends instead of blocking.
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    close(fds[0]);
    if (number.empty()) harness_failure("display harness", "Xvfb printed no display number");
    display_ = ":" + number;
  }
  ~Xvfb() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace

const PrivateDesktop& use_private_desktop() {
  // The statics are set up once, in this order, because the last one reads the first two.
  static Xvfb xvfb;
  static SessionBus& bus = use_private_bus_without_keyring();
  static PrivateDesktop desktop = [] {
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    setenv("GDK_BACKEND", "x11", 1);
    // No accessibility bus: it would be activated on the private bus and only slow start-up.
    setenv("NO_AT_BRIDGE", "1", 1);
    // As the program runs its web views (shell::run): without WebKit's DMA-BUF renderer.
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
    return PrivateDesktop{xvfb.display(), bus.address()};
  }();
  return desktop;
}

}  // namespace tavrin::testing
