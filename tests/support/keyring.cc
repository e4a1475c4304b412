/*
 * Gives tests a D-Bus session bus and a gnome-keyring of their own, run as child processes with
 * temporary directories. SessionBus starts the bus daemon and learns its address through a pipe;
 * Keyring starts the keyring daemon on such a bus and waits until it owns the secrets name. The
 * use_private functions then point this process's environment at them until it exits. Because that
 * setting is process-wide, a test can also run itself again in a fresh process, marked by an
 * environment variable.
 */
#include "support/keyring.h"

#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <string_view>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "support/harness.h"

extern char** environ;

namespace tavrin::testing {

namespace {

constexpr const char* kIsolatedVariable = "TAVRIN_ISOLATED_TEST";

// The environment of this process with `extra` entries ("NAME=value") replacing same-named ones.
std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
  std::vector<std::string> result;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& x : extra) {
      // The "=" belongs to the compared name, so "HOME=" does not also drop "HOMEPAGE=x". An entry
      // without "=" would give an empty name, which matches the whole environment.
      auto name = x.substr(0, x.find('=') + 1);
      if (entry.starts_with(name)) replaced = true;
    }
    if (!replaced) result.emplace_back(entry);
  }
  result.insert(result.end(), extra.begin(), extra.end());
  return result;
}

// Builds the null-terminated array that exec expects. The pointers lead into the given strings,
// which must outlive the result unchanged.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (auto& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

// Starts a program with stdin from `stdin_fd` (or /dev/null) and stdout to `stdout_fd` (or
// /dev/null); stderr is kept when `keep_stderr`, else /dev/null. The child gets SIGTERM when the
// test process dies, so a crashed test leaves no daemon behind.
pid_t spawn(std::vector<std::string> argv, std::vector<std::string> env, int stdin_fd = -1, int stdout_fd = -1,
            bool keep_stderr = false) {
  // Built before the fork, because allocating memory in the child of a multi-threaded process can
  // deadlock.
  auto args = pointers(argv);
  auto envp = pointers(env);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) harness_failure("keyring harness", std::string("fork failed: ") + std::strerror(errno));
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no signal will come; a changed parent id shows
    // this.
    if (getppid() != parent) _exit(127);
    int null_fd = open("/dev/null", O_RDWR);
    // dup2 clears close-on-exec on the copy, so a pipe end opened with O_CLOEXEC reaches the
    // program as its standard stream alone.
    dup2(stdin_fd >= 0 ? stdin_fd : null_fd, 0);
    dup2(stdout_fd >= 0 ? stdout_fd : null_fd, 1);
    if (!keep_stderr) dup2(null_fd, 2);
    execvpe(args[0], args.data(), envp.data());
    _exit(127);
  }
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by SIGTERM (15) yields 143, as in a shell.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void stop(pid_t& pid) {
  // kill() with 0 or -1 would signal a whole group of processes. Setting pid to -1 below makes a
  // second call harmless.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  wait_for(pid);
  pid = -1;
}

// Runs a program to its end and returns what it wrote to stdout.
std::string run_capture(std::vector<std::string> argv) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) harness_failure("keyring harness", "pipe failed");
  pid_t pid = spawn(std::move(argv), environment_with({}), -1, fds[1]);
  // While this process holds a write end, the read loop would never see the end of the output.
  close(fds[1]);
  std::string out;
  std::array<char, 4096> buffer;
  ssize_t n;
  while ((n = read(fds[0], buffer.data(), buffer.size())) > 0) out.append(buffer.data(), static_cast<std::size_t>(n));
  close(fds[0]);
  // Waiting comes after reading: a child blocked on a full pipe would never exit.
  wait_for(pid);
  return out;
}

}  // namespace

SessionBus::SessionBus() {
  auto config = dir_ / "bus.conf";
  write_file(config,
             "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig><type>session</type><listen>unix:dir=" + dir_.path().string() + "</listen>"
             "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
             "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) harness_failure("keyring harness", "pipe failed");
  pid_ = spawn({"dbus-daemon", "--nofork", "--config-file=" + config.string(), "--print-address=1"},
               environment_with({}), -1, fds[1]);
  close(fds[1]);
  // Reads up to the line end and not to the end of the stream, since the daemon keeps running. If
  // it cannot start, the pipe closes and the address stays empty.
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') address_.push_back(c);
  close(fds[0]);
  if (address_.empty()) harness_failure("keyring harness", "dbus-daemon printed no address");
}

SessionBus::~SessionBus() { stop(pid_); }

bool SessionBus::has_owner(const std::string& bus_name) const {
  std::string reply = run_capture({"dbus-send", "--bus=" + address_, "--print-reply", "--dest=org.freedesktop.DBus",
                                   "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                                   "string:" + bus_name});
  // A failed call prints no such text and so counts as no owner.
  return reply.find("boolean true") != std::string::npos;
}

Keyring::Keyring() {
  std::filesystem::create_directories(home_ / "data");
  std::filesystem::create_directories(home_ / "config");
  std::filesystem::create_directories(home_ / "runtime");
  std::filesystem::permissions(home_ / "runtime", std::filesystem::perms::owner_all);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) harness_failure("keyring harness", "pipe failed");
  auto env = environment_with({"HOME=" + home_.path().string(), "XDG_DATA_HOME=" + (home_ / "data").string(),
                               "XDG_CONFIG_HOME=" + (home_ / "config").string(),
                               "XDG_RUNTIME_DIR=" + (home_ / "runtime").string(),
                               "DBUS_SESSION_BUS_ADDRESS=" + bus_.address()});
  pid_ = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, std::move(env), fds[0]);
  close(fds[0]);
  // The unlock password arrives on stdin; end of input ends it.
  if (write(fds[1], "test-keyring", 12) != 12) harness_failure("keyring harness", "cannot hand the keyring its password");
  // The daemon did not inherit this end (O_CLOEXEC), so closing it here delivers the end of input.
  close(fds[1]);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!bus_.has_owner("org.freedesktop.secrets")) {
    if (std::chrono::steady_clock::now() > deadline) harness_failure("keyring harness", "gnome-keyring did not come up");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Keyring::~Keyring() { stop(pid_); }

void Keyring::lock_default_collection() {
  std::string reply = run_capture({"dbus-send", "--bus=" + bus_.address(), "--print-reply",
                                   "--dest=org.freedesktop.secrets", "/org/freedesktop/secrets",
                                   "org.freedesktop.Secret.Service.Lock",
                                   "array:objpath:/org/freedesktop/secrets/collection/login"});
  // Lock replies with the objects it locked, so a missing path means that the collection was not
  // locked. Error text is not captured.
  if (reply.find("/org/freedesktop/secrets/collection/login") == std::string::npos) {
    harness_failure("keyring harness", "locking the keyring failed: " + reply);
  }
}

Keyring& use_private_keyring() {
  static Keyring keyring;  // stopped when the process exits
  // Runs once, on the first call, after the keyring is up. Connections made earlier stay on their
  // old bus.
  static bool pointed = setenv("DBUS_SESSION_BUS_ADDRESS", keyring.bus_address().c_str(), 1) == 0;
  (void)pointed;
  return keyring;
}

SessionBus& use_private_bus_without_keyring() {
  static SessionBus bus;  // stopped when the process exits
  // Sets the same variable as use_private_keyring(), so in one process the later first call wins.
  static bool pointed = setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1) == 0;
  (void)pointed;
  return bus;
}

int run_isolated_child() {
  // Null outside a running test, so this must be called from within one.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  pid_t pid = spawn({"/proc/self/exe", filter}, environment_with({std::string(kIsolatedVariable) + "=1"}), -1,
                    STDOUT_FILENO, true);
  return wait_for(pid);
}

// A test checks this before calling run_isolated_child(); otherwise each child would start
// another.
bool is_isolated_child() {
  const char* value = std::getenv(kIsolatedVariable);
  return value != nullptr && std::string_view(value) == "1";
}

}  // namespace tavrin::testing
