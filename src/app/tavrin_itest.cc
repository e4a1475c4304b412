// The tavrin executable as a process on a private X display and session bus: the data folder and
// its store, single-instance hand-off, one program per data folder across session buses, links on
// the command line, the clean-up of left-over installers, the environment its child processes
// receive, the files WebKit leaves, the fatal end of a start whose data folder cannot be used, and
// new mail from a private Dovecot reaching the store, a notification and, through its action, the
// server.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "accounts/login_credentials.h"
#include "accounts/secrets.h"
#include "platform/linux/libsecret_vault.h"
#include "store/accounts.h"
#include "store/db.h"
#include "store/drafts.h"
#include "store/messages.h"
#include "store/mail_state.h"
#include "store/pending_ops.h"
#include "store/test_support.h"
#include "support/display.h"
#include "support/x_input.h"
#include "support/dovecot.h"
#include "support/keyring.h"
#include "support/notify_daemon.h"
#include "support/smtp_server.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

extern char** environ;

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using tavrin::testing::TempDir;

class TavrinProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop_ = &tavrin::testing::use_private_desktop();
    bus_address_ = desktop_->bus_address;
    for (const char* sub : {"appdata", "config", "share", "tmp", "home"}) fs::create_directories(root_ / sub);
    fs::create_directories(root_ / "run");
    fs::permissions(root_ / "run", fs::perms::owner_all);
  }

  void TearDown() override {
    for (pid_t pid : running_) {
      kill(pid, SIGTERM);
      wait_for(pid);
    }
  }

  fs::path data_dir() const { return root_ / "appdata" / "com.tavrin.mail"; }

  // Starts tavrin with `args`; its output goes to <root>/out-<n>.log.
  pid_t spawn(const std::vector<std::string>& args) {
    std::vector<std::string> env = {
        "APPDATA=" + (root_ / "appdata").string(),  "XDG_CONFIG_HOME=" + (root_ / "config").string(),
        "XDG_DATA_HOME=" + (root_ / "share").string(), "XDG_RUNTIME_DIR=" + (root_ / "run").string(),
        "TMPDIR=" + (root_ / "tmp").string(),          "HOME=" + (root_ / "home").string(),
        "DISPLAY=" + desktop_->display,                "DBUS_SESSION_BUS_ADDRESS=" + bus_address_,
        "NO_AT_BRIDGE=1",                              "PATH=/usr/bin:/bin"};
    env.insert(env.end(), extra_env_.begin(), extra_env_.end());
    std::vector<std::string> argv = {TAVRIN_EXECUTABLE};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string log = (root_ / ("out-" + std::to_string(spawned_++) + ".log")).string();
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(127);
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      std::vector<char*> a, e;
      for (auto& s : argv) a.push_back(s.data());
      a.push_back(nullptr);
      for (auto& s : env) e.push_back(s.data());
      e.push_back(nullptr);
      execve(a[0], a.data(), e.data());
      _exit(127);
    }
    return pid;
  }

  pid_t start(const std::vector<std::string>& args) {
    pid_t pid = spawn(args);
    running_.push_back(pid);
    return pid;
  }

  static int wait_for(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // The exit status of `pid` once it ended within `seconds`, or nothing while it still runs.
  static std::optional<int> ended_within(pid_t pid, int seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      pid_t done = waitpid(pid, &status, WNOHANG);
      if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

  template <class F>
  static bool eventually(F done, int seconds = 60) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return true;
  }

  bool running_as_first_instance() {
    return eventually([&] { return tavrin::testing::use_private_bus_without_keyring().has_owner("com.tavrin.mail"); });
  }

  // Stores one unread message in a new store or the running program's store; returns its id.
  std::int64_t store_unread_message() {
    auto db = store::open_database(data_dir() / "tavrin.db");
    EXPECT_TRUE(db.has_value());
    std::int64_t id = 0;
    EXPECT_TRUE(db->with_conn([&](store::Connection& c) -> store::Result<void> {
      TV_TRY(store::insert_account(c, store::testing::make_account("acc", "me@example.org")));
      TV_TRY(c.execute("INSERT INTO folders (account_id, imap_name, role, display_name) VALUES ('acc', 'INBOX', "
                       "'inbox', 'Inbox')"));
      auto stored = TV_TRY(store::store_message(
          c, store::testing::make_message("acc", c.last_insert_rowid(), 1, "m1", "Hello", 100), false));
      id = stored->message_id;
      return core::ok();
    }));
    return id;
  }

  bool is_read(std::int64_t id) { return scalar("SELECT is_read FROM messages WHERE id = " + std::to_string(id)) == 1; }

  // The first column of the first row of the program's store, as an integer; -1 for none or a
  // failed read. Reads through one connection kept for the whole test, opened without migrating:
  // opening the store at every poll would parse its schema each time and, with many tests at
  // once, take the processor time the program under test needs to start.
  std::int64_t scalar(const std::string& sql) {
    if (!reader_) {
      auto opened = store::Connection::open(data_dir() / store::kDatabaseFileName);
      if (!opened || !store::enable_foreign_keys(*opened)) return -1;
      reader_.emplace(std::move(*opened));
    }
    auto stmt = reader_->prepare(sql);
    if (!stmt) return -1;
    auto value = stmt->query_row([](const store::Row& r) { return r.int64(0); });
    return value && *value ? **value : -1;
  }

  // Closes the window titled "Tavrin" (the window that tells why a start cannot go on) with Escape,
  // as a user does, once it is there.
  void close_window_titled_tavrin() {
    ::setenv("DISPLAY", desktop_->display.c_str(), 1);
    tavrin::testing::XInput keyboard;
    ASSERT_TRUE(keyboard.ok()) << keyboard.problem();
    EXPECT_TRUE(eventually([&] { return keyboard.focus_window("Tavrin"); })) << program_output();
    keyboard.press("Escape");
  }

  // What the first started program wrote and its panic log, for a failure's message.
  std::string program_output() const {
    return "program output:\n" + tavrin::testing::read_file(root_ / "out-0.log") +
           "\npanic log:\n" + tavrin::testing::read_file(data_dir() / "vund-panic.log");
  }

  // The IMAP account "acct-1" of kUser on `dovecot` in a new store. The program finds its
  // password in a private keyring, which becomes its session bus, and trusts the test CA as its
  // only authority.
  void add_dovecot_account(tavrin::testing::Dovecot& dovecot) {
    dovecot.add_user(kUser, "pw");
    bus_address_ = tavrin::testing::use_private_keyring().bus_address();
    extra_env_ = {"SSL_CERT_FILE=" + tavrin::testing::test_ca().ca_cert.string()};
    ASSERT_TRUE(accounts::store_secret(platform::system_secret_vault(), accounts::account_secret_name("acct-1"), "pw"));
    fs::create_directories(data_dir());
    auto db = store::open_database(data_dir() / "tavrin.db");
    ASSERT_TRUE(db.has_value());
    auto account = store::testing::make_account("acct-1", std::string(kUser));
    account.imap_host = "127.0.0.1";
    account.imap_port = dovecot.tls_port();
    ASSERT_TRUE(db->with_conn([&](store::Connection& c) { return store::insert_account(c, account); }));
  }

  static std::string server_message(int n, std::string_view subject) {
    return fmt::format(
        "From: Bob Sender <bob@example.org>\r\nTo: ann@example.test\r\nSubject: {}\r\n"
        "Date: Mon, 0{} Dec 2026 10:00:00 +0000\r\nMessage-ID: <m{}@example.org>\r\n\r\nHello {}\r\n",
        subject, n, n, n);
  }

  // Waits until the first started program has set up and its first round stored the one message
  // on the server.
  void wait_for_first_round(tavrin::testing::Dovecot& dovecot) {
    // Opening the store from here while the program migrates it would make its set-up fail.
    ASSERT_TRUE(eventually([&] {
      return tavrin::testing::read_file(root_ / "out-0.log").find("set-up done") != std::string::npos;
    })) << tavrin::testing::read_file(root_ / "out-0.log");
    ASSERT_TRUE(eventually([&] { return scalar("SELECT count(*) FROM messages") == 1; }))
        << tavrin::testing::read_file(root_ / "out-0.log") << dovecot.log();
  }

  static constexpr std::string_view kUser = "ann@example.test";

  TempDir root_{"tavrin-process"};
  std::optional<store::Connection> reader_;  // closed before root_ is removed
  const tavrin::testing::PrivateDesktop* desktop_ = nullptr;
  // The session bus the program is started on, and environment entries added to every start.
  std::string bus_address_;
  std::vector<std::string> extra_env_;
  std::vector<pid_t> running_;
  int spawned_ = 0;
};

TEST_F(TavrinProcess, SecondStartHandsItsLinkToTheFirstAndExits) {
  pid_t first = start({"--minimized"});
  ASSERT_TRUE(running_as_first_instance());
  ASSERT_TRUE(eventually([&] {
    return tavrin::testing::read_file(root_ / "out-0.log").find("set-up done") != std::string::npos;
  }));
  EXPECT_TRUE(fs::exists(data_dir() / "tavrin.db"));
  std::int64_t id = store_unread_message();

  pid_t second = spawn({"tavrin://read?ids=" + std::to_string(id)});
  EXPECT_EQ(ended_within(second, 60), 0);
  EXPECT_TRUE(eventually([&] { return is_read(id); })) << program_output();
  EXPECT_EQ(ended_within(first, 0), std::nullopt) << "the first instance must keep running";
}

// Two logins of one user (or a desktop and a remote session) have two session buses, which the
// single-instance name does not join: the second program must still leave the first's data folder
// alone, or both replay the queue and a queued mail goes out twice.
TEST_F(TavrinProcess, NothingLostSecondProgramOnAnotherSessionBusRefusesAndQueuedMailGoesOnce) {
  auto dovecot = tavrin::testing::Dovecot::start();
  ASSERT_TRUE(dovecot);
  ASSERT_NO_FATAL_FAILURE(add_dovecot_account(*dovecot));
  tavrin::testing::SmtpServer smtp({{{std::string(kUser), "pw"}}, {}});
  {
    auto db = store::open_database(data_dir() / "tavrin.db");
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(db->with_conn([&](store::Connection& c) -> core::Result<void> {
      TV_TRY(c.execute("UPDATE accounts SET smtp_host = '127.0.0.1', smtp_port = ?1, smtp_security = 'tls'",
                       static_cast<std::int64_t>(smtp.port("tls"))));
      auto draft = TV_TRY(store::insert_draft(c, "acct-1", "new", std::nullopt, "carol@example.org", "Only once",
                                              "Hello Carol"));
      return store::enqueue_pending_op(c, "acct-1", "send", store::DraftOpPayload{draft.id}.to_json());
    }));
  }
  start({"--minimized"});
  ASSERT_TRUE(eventually([&] {
    return tavrin::testing::read_file(root_ / "out-0.log").find("set-up done") != std::string::npos;
  })) << program_output();

  // The second program, on another session bus, says why in a window and ends once it is closed.
  bus_address_ = desktop_->bus_address;
  const pid_t second = start({"--minimized"});
  ASSERT_NO_FATAL_FAILURE(close_window_titled_tavrin());
  EXPECT_EQ(ended_within(second, 60), 1);
  std::erase(running_, second);
  const std::string second_output = tavrin::testing::read_file(root_ / "out-1.log");
  EXPECT_NE(second_output.find("another Tavrin is using the data folder " + data_dir().string()), std::string::npos)
      << second_output;
  EXPECT_EQ(second_output.find("applied database migration"), std::string::npos) << second_output;
  EXPECT_EQ(second_output.find("set-up done"), std::string::npos) << second_output;

  ASSERT_TRUE(eventually([&] { return scalar("SELECT count(*) FROM pending_ops") == 0; })) << program_output();
  const auto mails = smtp.received();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_NE(mails[0].raw.find("Subject: Only once"), std::string::npos);
}

TEST_F(TavrinProcess, ReadLinkOnTheCommandLineMarksReadAtStart) {
  std::int64_t id = store_unread_message();
  extra_env_ = {"TAVRIN_LOG=vund_lib=debug"};
  start({"--minimized", "tavrin://read?ids=" + std::to_string(id)});
  EXPECT_TRUE(eventually([&] { return is_read(id); })) << program_output();
}

TEST_F(TavrinProcess, LeftOverInstallersAreRemovedFoldersStay) {
  tavrin::testing::write_file(root_ / "tmp" / "tavrin-updater-0.3.1.run", "old installer");
  fs::create_directories(root_ / "tmp" / "tavrin-updater-folder");
  start({"--minimized"});
  EXPECT_TRUE(eventually([&] { return !fs::exists(root_ / "tmp" / "tavrin-updater-0.3.1.run"); }));
  EXPECT_TRUE(fs::is_directory(root_ / "tmp" / "tavrin-updater-folder"));
}

// The environment a process started by Tavrin after its start-up received: that of the first child
// whose command name begins with `comm` (WebKit's network process is started once the main window
// is built). Nothing when there is none (yet) or it is still being started.
std::optional<std::vector<std::string>> child_environment(pid_t parent, std::string_view comm) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = tavrin::testing::read_file(entry.path() / "stat");
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (!std::string_view(stat).substr(open + 1, close - open - 1).starts_with(comm)) continue;
    // After ") " come the state and the parent's id.
    if (std::atoi(stat.c_str() + close + 4) != parent) continue;
    // A process that has just taken its new name may not have its new environment set up yet:
    // its environ reads empty for that moment.
    const std::string environment = tavrin::testing::read_file(entry.path() / "environ");
    if (environment.empty()) return std::nullopt;
    std::vector<std::string> variables;
    for (std::size_t at = 0; at < environment.size();) {
      const auto end = std::min(environment.find('\0', at), environment.size());
      variables.push_back(environment.substr(at, end - at));
      at = end + 1;
    }
    return variables;
  }
  return std::nullopt;
}

// Tavrin turns GTK's GL and WebKit's DMA-BUF renderer off for itself, and with that renderer off
// names no GPU device for the web process. WebKit's processes keep those settings; GDK_GL leaves
// the environment again once GTK has read it, so that programs Tavrin starts keep theirs, and a
// value the user set is left as it is.
TEST_F(TavrinProcess, ChildProcessesKeepOnlyTheRendererSetting) {
  struct Case {
    std::vector<std::string> env;
    std::vector<std::string> expected;
  };
  const Case kCases[] = {
      {{}, {"WEBKIT_DISABLE_DMABUF_RENDERER=1", "WEBKIT_WEB_RENDER_DEVICE_FILE=/dev/null"}},
      {{"GDK_GL=gles", "WEBKIT_DISABLE_DMABUF_RENDERER=0"}, {"GDK_GL=gles", "WEBKIT_DISABLE_DMABUF_RENDERER=0"}},
      {{"WEBKIT_WEB_RENDER_DEVICE_FILE=/dev/dri/renderD129"},
       {"WEBKIT_DISABLE_DMABUF_RENDERER=1", "WEBKIT_WEB_RENDER_DEVICE_FILE=/dev/dri/renderD129"}},
  };
  for (const auto& c : kCases) {
    extra_env_ = c.env;
    const pid_t pid = start({"--minimized"});
    std::optional<std::vector<std::string>> child;
    EXPECT_TRUE(eventually([&] { return (child = child_environment(pid, "WebKitNetwork")).has_value(); }))
        << program_output();
    std::vector<std::string> seen;
    for (const auto& variable : child.value_or(std::vector<std::string>{})) {
      if (variable.starts_with("GDK_GL=") || variable.starts_with("WEBKIT_DISABLE_DMABUF_RENDERER=") ||
          variable.starts_with("WEBKIT_WEB_RENDER_DEVICE_FILE=")) {
        seen.push_back(variable);
      }
    }
    std::ranges::sort(seen);
    EXPECT_EQ(seen, c.expected) << (c.env.empty() ? "no setting of the user" : c.env.front());
    kill(pid, SIGTERM);
    wait_for(pid);
    std::erase(running_, pid);
  }
}

// The pages are drawn without the GPU, so the program's own process never loads a GL driver
// (Mesa's, with LLVM, is tens of MiB), not even while WebKit starts the web process.
TEST_F(TavrinProcess, OwnProcessLoadsNoGlDriver) {
  extra_env_ = {"TAVRIN_LOG=vund_lib::shell=debug"};
  const pid_t pid = start({});
  ASSERT_TRUE(eventually([&] {
    return tavrin::testing::read_file(root_ / "out-0.log").find("window main: page loaded and painted") !=
           std::string::npos;
  })) << program_output();
  std::vector<std::string> drivers;
  std::istringstream maps(tavrin::testing::read_file(fs::path("/proc") / std::to_string(pid) / "maps"));
  for (std::string line; std::getline(maps, line);) {
    for (std::string_view driver : {"libEGL_mesa", "libGLX_mesa", "/dri/", "libLLVM"}) {
      const std::string file = line.substr(line.rfind(' ') + 1);
      if (line.find(driver) != std::string::npos && std::ranges::find(drivers, file) == drivers.end()) {
        drivers.push_back(file);
      }
    }
  }
  EXPECT_TRUE(drivers.empty()) << fmt::format("{}", fmt::join(drivers, ", "));
}

// WebKit keeps its own files (HSTS list, caches, storage) under the program's name in the user's
// data and cache folders, readable by all: nothing of it may be left there that others can read.
// What the program leaves outside its data folder on purpose is its desktop entry and icon.
TEST_F(TavrinProcess, NothingLostWebKitLeavesNoFileOthersCanRead) {
  extra_env_ = {"XDG_CACHE_HOME=" + (root_ / "cache").string(), "TAVRIN_LOG=vund_lib::shell=debug"};
  start({});
  ASSERT_TRUE(eventually([&] {
    return tavrin::testing::read_file(root_ / "out-0.log").find("window main: page loaded and painted") !=
           std::string::npos;
  })) << program_output();
  std::vector<std::string> open_to_others;
  for (const char* top : {"share", "cache", "config", "home"}) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root_ / top, ec), end; !ec && it != end; it.increment(ec)) {
      const auto name = fs::relative(it->path(), root_.path()).string();
      if (name.starts_with("share/applications") || name.starts_with("share/icons")) continue;
      std::error_code gone;
      const auto status = fs::symlink_status(it->path(), gone);
      if (gone) continue;
      const auto mode = status.permissions() & fs::perms::mask;
      if ((mode & (fs::perms::group_all | fs::perms::others_all)) != fs::perms::none) open_to_others.push_back(name);
    }
  }
  EXPECT_TRUE(open_to_others.empty()) << fmt::format("{}", fmt::join(open_to_others, ", "));
}

TEST_F(TavrinProcess, UnusableDataFolderEndsTheStartWithAPanic) {
  // The database's place is taken by a folder, so the store cannot be opened.
  fs::create_directories(data_dir() / "tavrin.db");
  pid_t pid = start({"--minimized"});
  // The failure is shown in a window first; the start ends once the user closes it.
  ASSERT_NO_FATAL_FAILURE(close_window_titled_tavrin());
  auto status = ended_within(pid, 60);
  ASSERT_TRUE(status.has_value());
  running_.clear();
  EXPECT_NE(*status, 0);
  std::string panic = tavrin::testing::read_file(data_dir() / "vund-panic.log");
  EXPECT_NE(panic.find("Failed to setup app: "), std::string::npos) << panic;
}

// The start check of a build (scripts/test): with --quit-after-start the program ends by itself,
// with status 0 only once set-up is done and the main window (shown even with --minimized) has
// painted the program's page; a failing set-up ends it at once, without a window to close.
TEST_F(TavrinProcess, QuitAfterStartEndsCleanlyOnlyAfterASetUpAndAPaintedMainWindow) {
  extra_env_ = {"TAVRIN_LOG=vund_lib=info,vund_lib::shell=debug"};
  const pid_t good = start({"--quit-after-start", "--minimized"});
  EXPECT_EQ(wait_for(good), 0) << program_output();
  std::erase(running_, good);
  const std::string output = tavrin::testing::read_file(root_ / "out-0.log");
  const auto checked = output.find("start checked");
  ASSERT_NE(checked, std::string::npos) << output;
  for (std::string_view before : {"set-up done", "window main: page loaded and painted"}) {
    EXPECT_LT(output.find(before), checked) << before << "\n" << output;
  }
  EXPECT_TRUE(fs::exists(data_dir() / "tavrin.db"));

  // The database's place is taken by a folder, so the store cannot be opened.
  fs::remove_all(data_dir());
  fs::create_directories(data_dir() / "tavrin.db");
  const pid_t failing = start({"--quit-after-start"});
  EXPECT_NE(wait_for(failing), 0);
  std::erase(running_, failing);
  const std::string failed = tavrin::testing::read_file(root_ / "out-1.log");
  EXPECT_EQ(failed.find("start checked"), std::string::npos) << failed;
  EXPECT_NE(tavrin::testing::read_file(data_dir() / "vund-panic.log").find("Failed to setup app: "), std::string::npos);
}

TEST_F(TavrinProcess, NewServerMailIsStoredNotifiedOnceAndItsMarkReadReachesTheServer) {
  auto dovecot = tavrin::testing::Dovecot::start();
  ASSERT_TRUE(dovecot);
  ASSERT_NO_FATAL_FAILURE(add_dovecot_account(*dovecot));
  // The notification server shares the program's bus, the private keyring's.
  tavrin::testing::NotifyDaemon daemon(bus_address_);
  // Mail already there at start is the first round's, which raises nothing.
  ASSERT_TRUE(dovecot->save(kUser, "INBOX", server_message(1, "Already there")));

  start({"--minimized"});
  ASSERT_NO_FATAL_FAILURE(wait_for_first_round(*dovecot));

  ASSERT_TRUE(dovecot->save(kUser, "INBOX", server_message(2, "Pushed")));
  ASSERT_TRUE(eventually([&] { return scalar("SELECT count(*) FROM messages WHERE subject = 'Pushed'") == 1; }))
      << tavrin::testing::read_file(root_ / "out-0.log");
  auto shown = daemon.wait_for(1, 60);
  ASSERT_EQ(shown.size(), 1u) << tavrin::testing::read_file(root_ / "out-0.log");
  EXPECT_EQ(shown[0]["summary"], "Bob Sender");
  EXPECT_EQ(shown[0]["body"], "Pushed");

  // The notification's mark-read button: read in the store, and \Seen on the server once the
  // engine replayed the queued change.
  std::string mark_read;
  const auto& actions = shown[0]["actions"];  // key, label, key, label, …
  for (std::size_t i = 0; i + 1 < actions.size(); i += 2) {
    if (actions[i] != "default") mark_read = actions[i].get<std::string>();
  }
  ASSERT_FALSE(mark_read.empty()) << shown[0].dump();
  daemon.invoke_action(shown[0]["id"].get<std::uint32_t>(), mark_read);
  EXPECT_TRUE(eventually([&] { return scalar("SELECT is_read FROM messages WHERE subject = 'Pushed'") == 1; }));
  EXPECT_TRUE(eventually([&] { return dovecot->flags(kUser, "INBOX", 2).find("\\Seen") != std::string::npos; }))
      << dovecot->flags(kUser, "INBOX", 2);
  EXPECT_EQ(dovecot->flags(kUser, "INBOX", 1).find("\\Seen"), std::string::npos);
}

// Mail stays private to its user: a data folder left readable by all (as earlier versions made it)
// is tightened at start, and what the program writes in it during a start and a synchronisation
// (the store with its journals, logs, window state) is its user's alone.
TEST_F(TavrinProcess, DataFolderAndEveryFileInItArePrivateAfterAStartAndASync) {
  auto dovecot = tavrin::testing::Dovecot::start();
  ASSERT_TRUE(dovecot);
  ASSERT_NO_FATAL_FAILURE(add_dovecot_account(*dovecot));
  tavrin::testing::write_file(data_dir() / "vund-frontend.log", "[1] an old line\n");
  fs::create_directories(data_dir() / "attachments" / "7");
  tavrin::testing::write_file(data_dir() / "attachments" / "7" / "0-old.pdf", "pdf");
  for (const auto& entry : fs::recursive_directory_iterator(data_dir())) {
    fs::permissions(entry.path(), entry.is_directory() ? fs::perms(0755) : fs::perms(0644));
  }
  fs::permissions(data_dir(), fs::perms(0755));
  ASSERT_TRUE(dovecot->save(kUser, "INBOX", server_message(1, "Private")));

  const pid_t pid = start({"--minimized"});
  ASSERT_NO_FATAL_FAILURE(wait_for_first_round(*dovecot));

  // Every entry with its mode; folders must be 0700 and files 0600.
  auto check_private = [&](std::string_view when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(fs::status(data_dir()).permissions() & fs::perms::mask, fs::perms(0700));
    std::vector<std::string> seen;
    std::error_code ec;
    // A file the program removes meanwhile (a finished temporary file) is passed over.
    for (fs::recursive_directory_iterator it(data_dir(), ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code gone;
      const auto status = fs::symlink_status(it->path(), gone);
      if (gone) continue;
      const auto name = fs::relative(it->path(), data_dir()).string();
      seen.push_back(name);
      EXPECT_EQ(status.permissions() & fs::perms::mask, fs::is_directory(status) ? fs::perms(0700) : fs::perms(0600))
          << name;
    }
    EXPECT_FALSE(ec) << ec.message();
    return seen;
  };
  // While it runs, the store's write-ahead log and shared memory are there too.
  auto running = check_private("running");
  for (const char* name : {"tavrin.db", "tavrin.db-wal", "tavrin.db-shm", "vund-frontend.log"}) {
    EXPECT_NE(std::ranges::find(running, name), running.end()) << name << " in " << fmt::format("{}", fmt::join(running, ", "));
  }
  reader_.reset();
  kill(pid, SIGTERM);
  EXPECT_TRUE(ended_within(pid, 60).has_value()) << program_output();
  std::erase(running_, pid);
  check_private("after the end");
}

}  // namespace
}  // namespace tavrin
