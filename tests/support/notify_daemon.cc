/*
 * Runs the notification server script as a child process and deals with it in three ways: its
 * first line on a pipe says that it is ready, a file in dir_ holds one JSON record per line for
 * notifications() and wait_for() to read, and a gdbus child calls its D-Bus method to play a
 * click.
 */
#include "support/notify_daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "support/harness.h"

namespace tavrin::testing {

namespace {

// Gives the exit code, or 128 plus the signal number for a killed child: SIGTERM, 15, gives 143.
int wait_child(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

NotifyDaemon::NotifyDaemon(std::string bus_address) : bus_address_(std::move(bus_address)) {
  std::string script = std::string(TAVRIN_SOURCE_DIR) + "/tests/support/notify_daemon.py";
  std::string records = (dir_ / "notifications.jsonl").string();
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) harness_failure("notification daemon harness", "pipe failed");
  pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) harness_failure("notification daemon harness", "fork failed");
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The parent may have died before prctl() took effect, and then no signal would come; a
    // changed parent id shows it.
    if (getppid() != parent) _exit(127);
    dup2(fds[1], 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_address_.c_str(), 1);
    execl("/usr/bin/python3", "python3", script.c_str(), records.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // With this copy open, read() would not see the end of the pipe when the child dies before
  // finishing its line.
  close(fds[1]);
  std::string line;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  close(fds[0]);
  if (line != "ready") harness_failure("notification daemon harness", "the server did not start: " + line);
}

NotifyDaemon::~NotifyDaemon() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    wait_child(pid_);
  }
}

std::vector<nlohmann::json> NotifyDaemon::notifications() const {
  std::vector<nlohmann::json> result;
  std::ifstream in(dir_ / "notifications.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    auto parsed = nlohmann::json::parse(line, nullptr, false);
    // A line caught half written does not parse and is left out; the next call reads the file
    // anew.
    if (!parsed.is_discarded()) result.push_back(std::move(parsed));
  }
  return result;
}

std::vector<nlohmann::json> NotifyDaemon::wait_for(std::size_t count, int seconds) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (true) {
    auto found = notifications();
    // After a time-out the result holds fewer than `count` entries, so the caller has to check its
    // size.
    if (found.size() >= count || std::chrono::steady_clock::now() > deadline) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void NotifyDaemon::invoke_action(std::uint32_t id, const std::string& key) {
  pid_t pid = fork();
  if (pid < 0) harness_failure("notification daemon harness", "fork failed");
  if (pid == 0) {
    int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 1);
    std::string address = "--address=" + bus_address_;
    std::string id_text = std::to_string(id);
    execlp("gdbus", "gdbus", "call", address.c_str(), "--dest", "org.freedesktop.Notifications", "--object-path",
           "/org/freedesktop/Notifications", "--method", "com.tavrin.TestNotifications.Invoke", id_text.c_str(),
           key.c_str(), static_cast<char*>(nullptr));
    // Reached only when exec fails; 127 then makes the wait below report a failure.
    _exit(127);
  }
  if (wait_child(pid) != 0) harness_failure("notification daemon harness", "gdbus call failed");
}

}  // namespace tavrin::testing
