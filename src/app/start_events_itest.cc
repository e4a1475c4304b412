// The program's window at start-up over its real engines, in this process on a private X display,
// with a private Dovecot and SMTP server: what the engines report while the page is still loading
// (a send that a kill cut off, a first round that fails on a full disk) is on screen once the
// window has painted, without the user asking for anything.
#include <fcntl.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "app/desktop_engines.h"
#include "shell/gtk_shell.h"
#include "shell/shell_test_support.h"
#include "store/drafts.h"
#include "store/mail_state.h"
#include "store/settings.h"
#include "support/display.h"
#include "support/main_loop.h"
#include "support/small_disk.h"
#include "support/smtp_server.h"
#include "support/temp_dir.h"
#include "sync/sync_test_support.h"

namespace tavrin::app {
namespace {

namespace fs = std::filesystem;
using sync::testing::MailFixture;

// The notice the sidebar shows, in English, for a queued message whose end went out unanswered.
constexpr std::string_view kMayHaveGoneOutNotice = "A message may have gone out: check Sent before you send it again";
// The sidebar's sync error, whose title is the round's error.
constexpr std::string_view kSyncErrorNotice = "Sync error — retry";

class StartEvents : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tavrin::testing::use_private_desktop(); }

  void TearDown() override { shell_.reset(); }

  // The fixture's store and account in `data_dir` (the program's data folder), with the page's
  // language set to English.
  void make_account(const fs::path& data_dir) {
    mail_ = std::make_unique<MailFixture>(tavrin::testing::DovecotOptions{}, data_dir);
    ASSERT_TRUE(mail_->dovecot);
    store::testing::must(
        mail_->db->with_conn([](store::Connection& c) { return store::write_setting(c, "locale", "en"); }));
  }

  // Starts the program's shell in this process on the fixture's data folder, its engines trusting
  // the test CA and signing in with the test password, and shows the main window.
  void start_program() {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    shell::ShellOptions options = shell::test_shell_options(root_.path());
    options.data_dir = mail_->data_dir;
    options.engines = std::make_unique<DesktopEngines>([](sync::EngineServices& services) {
      services.connect = sync::testing::fast_connect();
      services.credentials = [](const store::Account&, accounts::AccessTokenCache::Locked&) {
        return core::Result<net::LoginCredential>(
            net::LoginCredential::password(std::string(sync::testing::kPassword)));
      };
    });
    shell_ = std::make_unique<shell::GtkShell>(std::move(options));
    auto ready = shell_->setup({"tavrin"});
    ASSERT_TRUE(ready.has_value()) << ready.error().debug();
  }

  // Whether the sidebar shows a notice reading `text` (with `title`, when given) inside the window
  // once the page has painted its next frame; waits up to a minute for it.
  bool sidebar_shows(std::string_view text, std::optional<std::string_view> title = std::nullopt) {
    const std::string find =
        "const notice = [...document.querySelectorAll('nav .notice.error')].find((e) => e.textContent.trim() === " +
        nlohmann::json(text).dump() + (title ? " && e.title === " + nlohmann::json(*title).dump() : "") + ");";
    const std::string painted_in_view =
        "if (!notice) return false;"
        "await new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0)));"
        "const r = notice.getBoundingClientRect();"
        "return r.width > 0 && r.height > 0 && r.left >= 0 && r.top >= 0 && r.right <= innerWidth &&"
        " r.bottom <= innerHeight";
    return tavrin::testing::run_main_loop_until(
        [&] { return shell::page_json(*shell_, find + painted_in_view) == "true"; }, 60);
  }

  std::string page_text() { return shell::page_json(*shell_, "return document.body.innerText.slice(0, 1500)"); }

  tavrin::testing::TempDir root_{"tavrin-start-events"};
  // Declared before the shell, which goes first: its engines and store use them.
  std::optional<tavrin::testing::SmallDisk> disk_;
  std::unique_ptr<MailFixture> mail_;
  std::unique_ptr<shell::GtkShell> shell_;
};

// A message is on its way out when the program is killed; at the next start the queue is
// replayed before the window's page exists, and the failure that says the message may have gone
// out is on screen once the window is up.
TEST_F(StartEvents, SendCutOffByAKillIsReportedOnScreenAfterTheRestart) {
  ASSERT_NO_FATAL_FAILURE(make_account(root_.path() / "data"));
  tavrin::testing::SmtpServer smtp({{{std::string(sync::testing::kUser), std::string(sync::testing::kPassword)}}, {}});
  store::testing::must(mail_->db->with_conn([&](store::Connection& c) -> core::Result<void> {
    TV_TRY(c.execute("UPDATE accounts SET smtp_host = '127.0.0.1', smtp_port = ?1, smtp_security = 'tls' WHERE id = ?2",
                     static_cast<std::int64_t>(smtp.port("tls")), mail_->account.id));
    auto draft = TV_TRY(store::insert_draft(c, mail_->account.id, "new", std::nullopt, "erin@example.org",
                                            "Cut off", "Hello there"));
    return store::enqueue_pending_op(c, mail_->account.id, "send", store::DraftOpPayload{draft.id}.to_json());
  }));

  // Killed once the message was marked as on its way, as its end was about to go out.
  const int killed = sync::testing::replay_in_child(*mail_, "ending");
  ASSERT_TRUE(WIFSIGNALED(killed) && WTERMSIG(killed) == SIGKILL) << "child status " << killed;
  ASSERT_EQ(mail_->scalar("SELECT count(*) FROM pending_ops WHERE state = 'pending'"), 1);

  ASSERT_NO_FATAL_FAILURE(start_program());
  EXPECT_TRUE(sidebar_shows(kMayHaveGoneOutNotice)) << page_text();
  EXPECT_EQ(mail_->scalar("SELECT count(*) FROM pending_ops WHERE state = 'failed'"), 1);
}

// The data folder is on a disk that the store fills within the first round, which fails while the
// window's page is still loading: the sidebar shows the error with its reason, and nobody has
// pressed "Sync now".
TEST_F(StartEvents, FirstRoundFailingOnAFullDiskShowsItsErrorInTheSidebar) {
  disk_.emplace("4m");
  ASSERT_TRUE(disk_->mounted()) << "cannot mount a small tmpfs for the data folder: " << disk_->error();
  ASSERT_NO_FATAL_FAILURE(make_account(disk_->path()));
  ASSERT_NO_FATAL_FAILURE(sync::testing::import_messages(*mail_->dovecot, "INBOX", 200, 1, "", [](int n) {
    return sync::testing::raw_message(n, "A subject long enough to take room in the store and its index " +
                                             std::string(200, static_cast<char>('a' + n % 26)));
  }));
  // What is left is room for the program's start and its first folders, not for the mail.
  struct statvfs space {};
  ASSERT_EQ(::statvfs(disk_->path().c_str(), &space), 0);
  const off_t left = 256 * 1024;
  const off_t fill = static_cast<off_t>(space.f_bavail) * static_cast<off_t>(space.f_frsize) - left;
  ASSERT_GT(fill, 0);
  const int fd = ::open((disk_->path() / "fill").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::posix_fallocate(fd, 0, fill), 0);
  ::close(fd);

  ASSERT_NO_FATAL_FAILURE(start_program());
  EXPECT_TRUE(sidebar_shows(kSyncErrorNotice, "database error: database or disk is full")) << page_text();
}

}  // namespace
}  // namespace tavrin::app
