// The shell in this process, on a private X display and session bus: set-up, tray, windows, the
// real web view with the embedded front end, the bridge, events, the inline-image scheme,
// navigation rules, and notifications through a test notification server.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "accounts/commands/account_commands.h"
#include "ai/commands_test_env.h"
#include "mailbox/lists.h"
#include "platform/linux/libsecret_vault.h"
#include "shell/data_folder_lock.h"
#include "shell/gtk_shell.h"
#include "shell/recording_opener.h"
#include "shell/shell_test_support.h"
#include "shell/window_state.h"
#include "store/accounts.h"
#include "store/db.h"
#include "store/messages.h"
#include "store/settings.h"
#include "store/test_support.h"
#include "support/display.h"
#include "support/dovecot.h"
#include "support/main_loop.h"
#include "support/notify_daemon.h"
#include "support/status_notifier_panel.h"
#include "support/temp_dir.h"
#include "support/x_input.h"
#include "sync/engine.h"
#include "sync/sync_test_support.h"

namespace tavrin::shell {
namespace {

namespace fs = std::filesystem;
using tavrin::testing::TempDir;

// A 2 × 1 PNG image.
constexpr unsigned char kPng[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
    0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00, 0x00, 0x7b, 0x40, 0xe8, 0xdd, 0x00, 0x00, 0x00,
    0x0f, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0, 0x1f, 0x08, 0x00, 0x00, 0x00, 0xff,
    0xff, 0x03, 0x00, 0x0b, 0xf9, 0x02, 0xfe, 0x7a, 0x6c, 0x2c, 0x34, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e,
    0x44, 0xae, 0x42, 0x60, 0x82};

class ShellTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tavrin::testing::use_private_desktop();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }

  void TearDown() override {
    shell_.reset();
    pump_for_a_moment();
  }

  fs::path data_dir() const { return root_ / "data" / "com.tavrin.mail"; }

  // Writes settings into the store before the shell opens it.
  void preset(std::vector<std::pair<std::string, std::string>> settings) {
    auto db = store::open_database(data_dir() / "tavrin.db");
    ASSERT_TRUE(db.has_value()) << db.error().debug();
    for (const auto& [key, value] : settings) {
      ASSERT_TRUE(db->with_conn([&](store::Connection& c) { return store::write_setting(c, key, value); }));
    }
  }

  // Writes the account "acc" with its inbox into the store before the shell opens it.
  void preset_account() {
    auto db = store::open_database(data_dir() / "tavrin.db");
    ASSERT_TRUE(db.has_value()) << db.error().debug();
    ASSERT_TRUE(db->with_conn([](store::Connection& c) -> core::Result<void> {
      TV_TRY(store::insert_account(c, store::testing::make_account("acc", "me@example.org")));
      return c.execute_batch(
          "INSERT INTO folders (account_id, imap_name, role, display_name) VALUES ('acc', 'INBOX', 'inbox', 'Inbox')");
    }));
  }

  void start(std::vector<std::string> args, bool use_libnotify = false) {
    auto ready = try_start(std::move(args), use_libnotify);
    ASSERT_TRUE(ready.has_value()) << ready.error().debug();
  }

  // The set-up's outcome; what it would tell the user in a window is kept in start_failures_.
  core::Result<void> try_start(std::vector<std::string> args, bool use_libnotify = false) {
    ShellOptions options = test_shell_options(root_.path());
    options.data_dir = data_dir();
    auto opener = std::make_unique<RecordingOpener>();
    opener_ = opener.get();
    options.opener = std::move(opener);
    if (use_libnotify) options.notifier.reset();
    options.on_quit = [this] { quit_ = true; };
    options.add_commands = add_commands_;
    options.show_start_failure = [this](const StartFailureText& text) { start_failures_.push_back(text); };
    fs::create_directories(root_ / "tmp");
    shell_ = std::make_unique<GtkShell>(std::move(options));
    return shell_->setup(args);
  }

  static void pump_once() {
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  }
  static void pump_for_a_moment() {
    for (int i = 0; i < 20; ++i) {
      pump_once();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Runs the main loop until `done` holds; false when it did not within `seconds`.
  static bool pump_until(const std::function<bool()>& done, int seconds = 30) {
    return tavrin::testing::run_main_loop_until(done, seconds);
  }

  // Script expression: the main window's booted frame is on screen (it is built under the launch
  // splash, which then goes).
  inline static const std::string kBootedWindowShown =
      "document.querySelector('.tavrin-app') !== null && document.querySelector('section.splash') === null";

  // The JSON text of what the async function `body` returns in the window's page.
  std::string js(const std::string& body, std::string_view label = "main") { return page_json(*shell_, body, label); }

  // Waits until the front end in the main window has loaded and asked for its settings.
  // The page has loaded, read its settings through the bridge and replaced its launch splash with
  // the app frame.
  void wait_for_front_end() {
    ASSERT_TRUE(pump_until([&] {
      return shell_->page_uri("main").starts_with("tavrin-app://localhost/") &&
             js("return " + kBootedWindowShown) == "true";
    })) << "front end did not load; page: " << js("return document.body?.innerHTML.slice(0, 400) ?? null");
  }

  // The main window, found as a window manager would: the toplevel titled "Tavrin".
  static GtkWindow* main_gtk_window() {
    GList* toplevels = gtk_window_list_toplevels();
    GtkWindow* found = nullptr;
    for (GList* l = toplevels; l != nullptr; l = l->next) {
      const char* title = gtk_window_get_title(GTK_WINDOW(l->data));
      if (title != nullptr && std::string_view(title) == "Tavrin") found = GTK_WINDOW(l->data);
    }
    g_list_free(toplevels);
    return found;
  }

  // The main window's web view (under its launch splash while that shows).
  static WebKitWebView* main_web_view() { return window_web_view(main_gtk_window()); }

  // The colour (0xRRGGBB) that the X server shows at (x, y) of the main window; nullopt while it
  // is not on screen.
  static std::optional<std::uint32_t> main_window_pixel(int x, int y) {
    return shown_colour(GTK_WIDGET(main_gtk_window()), x, y);
  }

  // What the state file says of the main window now.
  std::optional<WindowGeometry> saved_main_place() const {
    auto states = parse_window_states(tavrin::testing::read_file(data_dir() / ".window-state.json"));
    if (!states || !states->contains("main")) return std::nullopt;
    return states->at("main");
  }

  TempDir root_{"tavrin-shell"};
  std::function<void(ipc::CommandTable&)> add_commands_;
  std::unique_ptr<GtkShell> shell_;
  std::vector<StartFailureText> start_failures_;
  RecordingOpener* opener_ = nullptr;
  bool quit_ = false;
};

TEST_F(ShellTest, FreshStartCreatesTheStoreAndShowsTheMainWindow) {
  start({"tavrin"});
  EXPECT_TRUE(fs::exists(data_dir() / "tavrin.db"));
  EXPECT_TRUE(shell_->main_window_visible());
  // No locale setting: the tray speaks Arabic.
  EXPECT_EQ(shell_->tray_menu_labels(), (std::vector<std::string>{"افتح تافرين", "إنهاء"}));
  ASSERT_TRUE(shell_->tray_image_path().has_value());
  EXPECT_TRUE(fs::exists(*shell_->tray_image_path()));
  // The application entry names the link scheme.
  std::string entry = tavrin::testing::read_file(root_ / "share" / "applications" / "com.tavrin.mail.desktop");
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/tavrin;"), std::string::npos);
  EXPECT_NE(entry.find("Exec=\"/opt/tavrin/bin/tavrin\" %u"), std::string::npos);
}

// The web process and the page take most of a second to start: the main window's first frame is
// its own launch splash (the splash's colour, the mark in the middle), which stays until the page
// has painted and then gives way to it; the page learns when the splash first showed.
TEST_F(ShellTest, MainWindowShowsItsSplashFromItsFirstFrameUntilThePageHasPainted) {
  constexpr std::uint32_t kSplash = 0x14283d;
  constexpr std::uint32_t kMark = 0x2463cd;
  const auto started_at = std::chrono::system_clock::now();
  start({"tavrin"});
  // Every colour the window's corner and middle showed, in order, until the page's frame is up.
  std::vector<std::uint32_t> corner, middle;
  auto note = [](std::vector<std::uint32_t>& seen, std::optional<std::uint32_t> colour) {
    if (colour && (seen.empty() || seen.back() != *colour)) seen.push_back(*colour);
  };
  ASSERT_TRUE(pump_until([&] {
    note(corner, main_window_pixel(10, 10));
    note(middle,
         main_window_pixel(1340 / 2 - 36, 850 / 2));  // the mark's blue, left of the envelope
    return js("return " + kBootedWindowShown) == "true";
  }));
  // A window mapped but not drawn yet shows the screen's black.
  std::erase(corner, 0u);
  std::erase(middle, 0u);
  ASSERT_FALSE(corner.empty()) << "the window was never on screen";
  ASSERT_FALSE(middle.empty());
  EXPECT_EQ(corner.front(), kSplash) << "first colours: " << ::testing::PrintToString(corner);
  EXPECT_EQ(std::ranges::count_if(corner, [&](auto c) { return c != kSplash; }), 0)
      << "the window showed something else before the page's frame: "
      << ::testing::PrintToString(corner);
  EXPECT_EQ(middle.front(), kMark) << ::testing::PrintToString(middle);
  // Then the page's frame (here the first-run page) is what shows.
  EXPECT_TRUE(pump_until([&] { return main_window_pixel(10, 10) != kSplash; }));
  const auto shown_at = std::stoll(js("return window.__tavrinSplashShownAt ?? -1"));
  EXPECT_GE(
      shown_at,
      std::chrono::duration_cast<std::chrono::milliseconds>(started_at.time_since_epoch()).count() -
          1);
  EXPECT_LE(shown_at, std::stoll(js("return Date.now()")));
}

TEST_F(ShellTest, MinimizedStartShowsOnlyTheTray) {
  start({"tavrin", "--minimized"});
  pump_for_a_moment();
  EXPECT_FALSE(shell_->main_window_visible());
  EXPECT_EQ(shell_->tray_menu_labels().size(), 2u);
  // The tray's open item (as a second start does) brings it up.
  shell_->on_second_instance({"tavrin", "--minimized"});
  EXPECT_TRUE(shell_->main_window_visible());
}

TEST_F(ShellTest, TrayLabelsFollowTheLocaleSetting) {
  preset({{"locale", "de"}});
  start({"tavrin", "--minimized"});
  EXPECT_EQ(shell_->tray_menu_labels(), (std::vector<std::string>{"Vund öffnen", "Beenden"}));
}

TEST_F(ShellTest, TrayLabelsFollowALanguageChosenInThePage) {
  preset({{"locale", "de"}});
  start({"tavrin"});
  wait_for_front_end();
  EXPECT_EQ(js("await window.__tavrin.invoke('set_setting', {key: 'locale', value: 'fr'}); return 'set'"),
            "\"set\"");
  const std::vector<std::string> french{"Ouvrir Vund", "Quitter"};
  EXPECT_TRUE(pump_until([&] { return shell_->tray_menu_labels() == french; }))
      << "tray menu: " << ::testing::PrintToString(shell_->tray_menu_labels());
}

TEST_F(ShellTest, FirstOpenLinkOnTheCommandLineIsHeld) {
  start({"tavrin", "--minimized", "tavrin://open?folder=1&thread=2&message=3",
         "tavrin://open?folder=4&thread=5&message=6"});
  EXPECT_EQ(shell_->state()->take_pending_open(), (state::OpenLocation{1, 2, 3}));
  EXPECT_EQ(shell_->state()->take_pending_open(), std::nullopt);
  EXPECT_FALSE(shell_->main_window_visible());
}

TEST_F(ShellTest, SettingOfTheWrongTypeDoesNotStopTheWindowFromLoading) {
  preset({{"group_threads", "off"}});
  {
    auto db = store::open_database(data_dir() / "tavrin.db");
    ASSERT_TRUE(db.has_value()) << db.error().debug();
    auto planted = db->with_conn([](store::Connection& c) {
      return c.execute_batch("INSERT INTO settings (key, value) VALUES ('theme', x'00ff'), ('locale', x'6172')");
    });
    ASSERT_TRUE(planted) << planted.error().debug();
  }
  start({"tavrin"});
  wait_for_front_end();
  // Without an account a booted mail store shows the first-run page.
  EXPECT_TRUE(pump_until([&] { return js("return document.querySelector('main.first-run') !== null") == "true"; }))
      << js("return document.body?.innerHTML.slice(0, 400) ?? null");
  // The unreadable rows count as unset (the page may write its own theme meanwhile); the rest is read.
  EXPECT_EQ(js("const s = await window.__tavrin.invoke('get_settings', {}); return [s.group_threads, s.locale ?? null]"),
            R"(["off",null])");
}

// A store the program cannot use stops the start with a window that names the file, the reason
// and what to do; the file is left byte for byte as it was.
TEST_F(ShellTest, NothingLostUnusableStoreStopsTheStartAndIsLeftByteForByte) {
  const fs::path file = data_dir() / "tavrin.db";
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* advice;
  };
  auto make_store = [&] {
    fs::remove_all(data_dir());
    preset_account();
  };
  const Case kCases[] = {
      {"not a database",
       [&] {
         fs::remove_all(data_dir());
         fs::create_directories(data_dir());
         tavrin::testing::write_file(file, std::string(8192, 'x'));
       },
       "The file is damaged."},
      // The header and the schema read well; the folders' table does not.
      {"damaged pages",
       [&] {
         make_store();
         store::testing::damage_table(file, "folders");
       },
       "The file is damaged."},
      {"written by a newer version",
       [&] {
         make_store();
         auto conn = store::Connection::open(file);
         ASSERT_TRUE(conn.has_value());
         ASSERT_TRUE(conn->execute_batch("PRAGMA user_version = 9999"));
       },
       "A newer version of Tavrin wrote this file"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    c.make();
    const std::string before = tavrin::testing::read_file(file);
    start_failures_.clear();
    quit_ = false;
    // The set-up fails, or (damage found by the check that runs beside the window's first reads)
    // the program ends once the user closed the window.
    auto ready = try_start({"tavrin"});
    if (ready) {
      ASSERT_TRUE(pump_until([&] { return quit_; })) << "the program went on";
      EXPECT_EQ(shell_->exit_status(), 1);
    }
    ASSERT_EQ(start_failures_.size(), 1u);
    EXPECT_EQ(start_failures_[0].primary, "Tavrin cannot open its mail database");
    EXPECT_NE(start_failures_[0].secondary.find("File: " + file.string()), std::string::npos)
        << start_failures_[0].secondary;
    EXPECT_NE(start_failures_[0].secondary.find(c.advice), std::string::npos) << start_failures_[0].secondary;
    shell_.reset();
    EXPECT_TRUE(tavrin::testing::read_file(file) == before) << "the file changed";
  }
  EXPECT_NE(start_failures_[0].secondary.find("store format 9999"), std::string::npos) << start_failures_[0].secondary;
}

// Damage that the running program meets (a page that went bad after the start) is told as at
// start, and the program ends.
TEST_F(ShellTest, NothingLostDamageMetWhileRunningIsToldAndEndsTheProgram) {
  preset_account();
  start({"tavrin"});
  wait_for_front_end();
  store::testing::damage_table(data_dir() / "tavrin.db", "folders");
  {
    // A write through another connection makes the program's connections read their pages again.
    auto other = store::Connection::open(data_dir() / "tavrin.db");
    ASSERT_TRUE(other.has_value());
    ASSERT_TRUE(other->execute_batch("INSERT OR REPLACE INTO settings (key, value) VALUES ('theme', 'dark')"));
  }
  EXPECT_EQ(js("try { await window.__tavrin.invoke('list_folders', {accountId: 'acc'}); return 'listed'; } "
               "catch (e) { return e.code ?? String(e); }"),
            "\"db\"");
  ASSERT_TRUE(pump_until([&] { return quit_; })) << "the program did not end";
  EXPECT_EQ(shell_->exit_status(), 1);
  ASSERT_EQ(start_failures_.size(), 1u);
  EXPECT_EQ(start_failures_[0].primary, "Tavrin cannot open its mail database");
  EXPECT_NE(start_failures_[0].secondary.find("The file is damaged."), std::string::npos)
      << start_failures_[0].secondary;
}

// A second program on the same data folder (as from another session bus, where the single-instance
// name does not reach) tells the user and ends before it reads or writes anything there.
TEST_F(ShellTest, NothingLostSecondShellOnTheSameFolderEndsWithoutTouchingIt) {
  start({"tavrin", "--minimized"});
  const std::string store_before = tavrin::testing::read_file(data_dir() / "tavrin.db");
  const std::string wal_before = tavrin::testing::read_file(data_dir() / "tavrin.db-wal");
  std::vector<StartFailureText> told;
  ShellOptions options = test_shell_options(root_ / "second");
  options.data_dir = data_dir();
  options.show_start_failure = [&](const StartFailureText& text) { told.push_back(text); };
  auto second = std::make_unique<GtkShell>(std::move(options));
  auto refused = second->setup({"tavrin"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is_other(kDataFolderInUse)) << refused.error().debug();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], folder_in_use_text(data_dir()));
  EXPECT_EQ(second->state(), nullptr);
  EXPECT_FALSE(fs::exists(root_ / "second" / "share")) << "the second program went on after the lock";
  second.reset();
  // The first program keeps the store in WAL mode: a write by the second would land in the log.
  EXPECT_TRUE(tavrin::testing::read_file(data_dir() / "tavrin.db") == store_before);
  EXPECT_TRUE(tavrin::testing::read_file(data_dir() / "tavrin.db-wal") == wal_before);

  // Once the first has ended, the folder is free.
  shell_.reset();
  start({"tavrin", "--minimized"});
}

// A lock file that cannot be opened (something else stands at its path) would leave the folder
// unguarded: the program says so and ends without opening the store.
TEST_F(ShellTest, NothingLostALockFileThatCannotBeOpenedStopsTheStart) {
  const fs::path lock = data_dir() / std::string(kDataFolderLockName);
  const struct {
    const char* name;
    std::function<void()> make;
  } kCases[] = {
      {"a folder", [&] { fs::create_directories(lock); }},
      {"a link", [&] { fs::create_symlink(root_ / "elsewhere", lock); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_dir());
    fs::create_directories(data_dir());
    c.make();
    start_failures_.clear();
    auto refused = try_start({"tavrin"});
    ASSERT_FALSE(refused.has_value()) << "the program went on without its lock";
    ASSERT_EQ(start_failures_.size(), 1u);
    EXPECT_EQ(start_failures_[0].primary, "Tavrin cannot use its data folder");
    EXPECT_NE(start_failures_[0].secondary.find(lock.string()), std::string::npos) << start_failures_[0].secondary;
    EXPECT_EQ(shell_->state(), nullptr);
    shell_.reset();
    EXPECT_FALSE(fs::exists(data_dir() / "tavrin.db"));
  }
}

TEST_F(ShellTest, StartAtLoginFollowsTheAutostartSetting) {
  fs::path entry = root_ / "config" / "autostart" / "com.tavrin.mail.desktop";
  preset({{"autostart", "1"}});
  start({"tavrin", "--minimized"});
  std::string text = tavrin::testing::read_file(entry);
  EXPECT_NE(text.find("Exec=\"/opt/tavrin/bin/tavrin\" --minimized"), std::string::npos) << text;

  shell_.reset();
  preset({{"autostart", "0"}});
  start({"tavrin", "--minimized"});
  EXPECT_FALSE(fs::exists(entry));
}

TEST_F(ShellTest, FrontEndTalksThroughTheBridge) {
  start({"tavrin"});
  wait_for_front_end();
  EXPECT_EQ(js("return await window.__tavrin.invoke('shell:app_version', {})"), "\"0.3.2\"");
  EXPECT_EQ(js("return await window.__tavrin.invoke('set_setting', {key: 'theme', value: 'dark'})"), "null");
  EXPECT_EQ(js("return (await window.__tavrin.invoke('get_settings', {})).theme"), "\"dark\"");
  // A command's failure is its ErrorPayload; the shell's own refusals are plain texts.
  EXPECT_EQ(nlohmann::json::parse(js("return await window.__tavrin.invoke('set_setting', "
                                     "{key: 'nope', value: 'x'}).catch(e => e)")),
            nlohmann::json::parse(R"({"code":"settings","message":"unknown setting: nope"})"));
  EXPECT_EQ(js("return await window.__tavrin.invoke('no_such_command', {}).catch(e => e)"),
            "\"command no_such_command not found\"");
  EXPECT_EQ(js("return await window.__tavrin.invoke('set_setting', {key: 'theme'}).catch(e => typeof e)"),
            "\"string\"");
}

// The message handler lives in the bridge's own script world. The page's world, in which the
// scripts of the page and of every frame run, has no handler to post to: only window.__tavrin,
// whose calls the bridge relays for the top page alone.
TEST_F(ShellTest, PageWorldHasNoMessageHandler) {
  start({"tavrin"});
  wait_for_front_end();
  EXPECT_EQ(js("return typeof window.webkit?.messageHandlers?.tavrin"), "\"undefined\"");
  EXPECT_EQ(js("return await window.__tavrin.invoke('shell:app_version', {})"), "\"0.3.2\"");
}

TEST_F(ShellTest, PageMovesItsWindowFromItsTitleBar) {
  start({"tavrin"});
  wait_for_front_end();
  EXPECT_EQ(js("return await window.__tavrin.invoke('shell:window_start_drag', {})"), "null");
}

TEST_F(ShellTest, NativeEventsReachThePage) {
  start({"tavrin"});
  wait_for_front_end();
  js("const previous = window.__tavrinReceive;"
     "window.__seen = [];"
     "window.__tavrinReceive = (m) => { window.__seen.push(m); return previous(m); };"
     "return null");
  shell_->emit_all("mail:updated", nlohmann::ordered_json{{"folderId", 5}});
  std::string seen;
  EXPECT_TRUE(pump_until([&] {
    seen = js("return window.__seen");
    return seen != "[]";
  }));
  EXPECT_EQ(nlohmann::json::parse(seen), nlohmann::json::parse(R"([{"event":"mail:updated","payload":{"folderId":5}}])"));

  // The command that emits from the native side reaches the page as well.
  js("window.__seen = []; return null");
  EXPECT_EQ(js("return await window.__tavrin.invoke('open_thread_in_main', {folderId: 1, messageId: 3})"), "null");
  EXPECT_TRUE(pump_until([&] {
    seen = js("return window.__seen.map(m => m.event)");
    return seen.find("window:shown") != std::string::npos;
  })) << seen;
  EXPECT_EQ(nlohmann::json::parse(js("return window.__seen[0]")),
            nlohmann::json::parse(
                R"({"event":"mail:open-thread","payload":{"folderId":1,"threadId":null,"messageId":3}})"));
}

// Installs a recorder in the page: every delivery for channel `id` lands in window.__frames, and
// is still handed on to the front end.
std::string record_channel(int id) {
  return "window.__frames = []; const previous = window.__tavrinReceive;"
         "window.__tavrinReceive = (m) => { if (m.channel === " + std::to_string(id) +
         ") window.__frames.push(m); return previous(m); };";
}

TEST_F(ShellTest, StreamingCommandReachesThePageInOrder) {
  std::atomic<int> late_send{-1};
  add_commands_ = [&](ipc::CommandTable& table) {
    static constexpr std::string_view kKeys[] = {"count", "channel"};
    table.add("test_stream", ipc::Placement::Pooled, kKeys,
              [&](ipc::CommandContext&, std::int64_t count, ipc::ChannelPtr channel) -> core::Result<void> {
                for (std::int64_t n = 0; n < count; ++n) channel->send(nlohmann::ordered_json{{"n", n}});
                channel->end();
                late_send = channel->send("after the end") ? 1 : 0;
                return core::ok();
              });
  };
  start({"tavrin"});
  wait_for_front_end();
  // A few frames, and as many as a fast answer sends while the page is busy: the frames that
  // come while the main loop is busy reach the page together, and must do so whole and in order.
  for (const int count : {6, 5000}) {
    SCOPED_TRACE(count);
    const std::string id = std::to_string(40 + count);
    late_send = -1;
    std::string outcome = js(record_channel(40 + count) +
                             "const answer = await window.__tavrin.invoke('test_stream', "
                             "{count: " + std::to_string(count) + ", channel: {__channel: " + id + "}});"
                             "await new Promise((done) => { const look = () => window.__frames.some((m) => m.end)"
                             " ? done() : setTimeout(look, 5); look(); });"
                             "return {answer, frames: window.__frames}");
    nlohmann::json expected = {{"answer", nullptr}, {"frames", nlohmann::json::array()}};
    for (int n = 0; n < count; ++n)
      expected["frames"].push_back({{"channel", 40 + count}, {"index", n}, {"message", {{"n", n}}}});
    expected["frames"].push_back({{"channel", 40 + count}, {"index", count}, {"end", true}});
    EXPECT_EQ(nlohmann::json::parse(outcome), expected);
    // Once ended, the channel takes nothing more.
    EXPECT_EQ(late_send.load(), 0);
    pump_for_a_moment();
    EXPECT_EQ(js("return window.__frames.length"), std::to_string(count + 1));
  }

  // A channel reference of the wrong shape is the shell's plain-text refusal, and opens nothing.
  EXPECT_EQ(js("return await window.__tavrin.invoke('test_stream', {count: 1, channel: {__channel: -3}})"
               ".catch((e) => typeof e)"),
            "\"string\"");
}

TEST_F(ShellTest, ChannelOfAReloadedPageIsForgotten) {
  // Shared with the command, which may outlive a failed test's body; it waits a bounded time.
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  auto sent_after_reload = std::make_shared<std::promise<bool>>();
  add_commands_ = [=](ipc::CommandTable& table) {
    static constexpr std::string_view kKeys[] = {"channel"};
    table.add("test_stream_held", ipc::Placement::Pooled, kKeys,
              [=](ipc::CommandContext&, ipc::ChannelPtr channel) -> core::Result<void> {
                channel->send("before");
                released.wait_for(std::chrono::seconds(30));
                sent_after_reload->set_value(channel->send("after"));
                channel->end();
                return core::ok();
              });
  };
  start({"tavrin"});
  wait_for_front_end();
  EXPECT_EQ(nlohmann::json::parse(js(record_channel(52) +
                                     "window.__tavrin.invoke('test_stream_held', {channel: {__channel: 52}});"
                                     "await new Promise((done) => { const look = () => window.__frames.length"
                                     " ? done() : setTimeout(look, 5); look(); });"
                                     "return window.__frames")),
            nlohmann::json::parse(R"([{"channel":52,"index":0,"message":"before"}])"));

  js("window.__before_reload = true; location.reload(); return null");
  ASSERT_TRUE(pump_until([&] {
    return js("return window.__before_reload === undefined && " + kBootedWindowShown) == "true";
  }));
  js(record_channel(52) + "return null");
  release->set_value();
  auto sent = sent_after_reload->get_future();
  ASSERT_TRUE(pump_until([&] { return sent.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  EXPECT_FALSE(sent.get());
  pump_for_a_moment();
  EXPECT_EQ(js("return window.__frames"), "[]");
}

// A fast AI stream while the page is busy: the deltas sent meanwhile reach it joined into one
// message (after the one already on its way), not one message each, with the whole text in order.
TEST_F(ShellTest, DeltasSentWhileThePageIsBusyReachItJoined) {
  // When the command had sent everything, in milliseconds of the wall clock.
  auto sent_at = std::make_shared<std::atomic<std::int64_t>>(0);
  add_commands_ = [sent_at](ipc::CommandTable& table) {
    static constexpr std::string_view kKeys[] = {"count", "channel"};
    table.add("test_deltas", ipc::Placement::Pooled, kKeys,
              [sent_at](ipc::CommandContext&, std::int64_t count,
                        ipc::ChannelPtr channel) -> core::Result<void> {
                for (std::int64_t n = 0; n < count; ++n) {
                  channel->send(
                      nlohmann::ordered_json{{"type", "delta"}, {"text", std::to_string(n % 10)}});
                }
                channel->end();
                *sent_at = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
                return core::ok();
              });
  };
  start({"tavrin"});
  wait_for_front_end();
  std::string expected;
  for (int n = 0; n < 2000; ++n) expected += std::to_string(n % 10);
  // The page takes two seconds over something else once the stream has begun.
  const std::string kUntil =
      "(met) => new Promise((done) => { const look = () => met() ? done() : setTimeout(look, 5);"
      " look(); })";
  const auto seen = nlohmann::json::parse(
      js(record_channel(61) + "const until = " + kUntil + ";" +
         "window.__tavrin.invoke('test_deltas', {count: 2000, channel: {__channel: 61}});"
         "await until(() => window.__frames.length > 0);"
         "const busy = window.__frames.length; const end = performance.now() + 2000;"
         "while (performance.now() < end);"
         "const free = Date.now();"
         "await until(() => window.__frames.some((m) => m.end));"
         "return {busy, free, frames: window.__frames}"));
  ASSERT_LT(sent_at->load(), seen["free"].get<std::int64_t>())
      << "the command sent for longer than the page was busy";
  const auto& frames = seen["frames"];
  ASSERT_GE(frames.size(), 2u) << frames.dump().substr(0, 500);
  std::string text;
  for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
    EXPECT_EQ(frames[i]["index"], i);
    text += frames[i]["message"]["text"].get<std::string>();
  }
  EXPECT_EQ(text, expected);
  EXPECT_EQ(frames.back(),
            (nlohmann::json{{"channel", 61}, {"index", frames.size() - 1}, {"end", true}}));
  // After the page got busy: the batch on its way to it then, and one with all the rest.
  EXPECT_LE(frames.size() - seen["busy"].get<std::size_t>(), 3u)
      << frames.size() << " messages for 2,000 deltas, " << seen["busy"]
      << " of them before the page got busy";
}

TEST_F(ShellTest, InlineImagesOfStoredMessages) {
  start({"tavrin"});
  store::Db db = shell_->state()->db;
  // Cached parts live in the data folder; a stored path outside it is never served.
  fs::create_directories(data_dir() / "attachments");
  fs::path file = data_dir() / "attachments" / "logo.png";
  tavrin::testing::write_file(file, std::string_view(reinterpret_cast<const char*>(kPng), sizeof kPng));
  std::int64_t message = 0;
  ASSERT_TRUE(db.with_conn([&](store::Connection& c) -> store::Result<void> {
    TV_TRY(store::insert_account(c, store::testing::make_account("acc", "me@example.org")));
    TV_TRY(c.execute("INSERT INTO folders (account_id, imap_name, role, display_name) VALUES ('acc', 'INBOX', "
                     "'inbox', 'Inbox')"));
    auto stored = TV_TRY(store::store_message(
        c, store::testing::make_message("acc", c.last_insert_rowid(), 1, "m1", "Pictures", 100), false));
    message = stored->message_id;
    TV_TRY(c.execute("INSERT INTO attachments (message_id, part_id, filename, mime_type, content_id, is_inline, "
                     "cache_path) VALUES (?1, '2', 'logo.png', 'image/png', 'logo@x', 1, ?2)",
                     message, file.string()));
    return core::ok();
  }));
  wait_for_front_end();
  // The status of every inline-image response, as the web view received it. The page goes on
  // loading its own assets meanwhile (fonts the view now showing the account needs): only the
  // image scheme counts.
  std::map<std::string, unsigned> statuses;
  WebKitWebView* view = main_web_view();
  g_signal_connect(view, "resource-load-started",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebResource* resource, WebKitURIRequest*, gpointer data) {
                     if (!std::string_view(webkit_web_resource_get_uri(resource)).starts_with("vund-cid:")) return;
                     g_signal_connect(resource, "finished", G_CALLBACK(+[](WebKitWebResource* r, gpointer seen) {
                                        WebKitURIResponse* response = webkit_web_resource_get_response(r);
                                        (*static_cast<std::map<std::string, unsigned>*>(seen))[webkit_web_resource_get_uri(r)] =
                                            response != nullptr ? webkit_uri_response_get_status_code(response) : 0;
                                      }),
                                      data);
                   }),
                   &statuses);
  auto load = [&](const std::string& path) {
    return js("return await new Promise(r => { const i = new Image();"
              "i.onload = () => r('load ' + i.naturalWidth); i.onerror = () => r('error');"
              "i.src = 'vund-cid://localhost/" + path + "'; })");
  };
  EXPECT_EQ(load(std::to_string(message) + "/logo%40x"), "\"load 2\"");
  EXPECT_EQ(load(std::to_string(message) + "/missing%40x"), "\"error\"");
  pump_for_a_moment();
  g_signal_handlers_disconnect_by_data(view, &statuses);
  const std::string base = "vund-cid://localhost/" + std::to_string(message);
  EXPECT_EQ(statuses, (std::map<std::string, unsigned>{{base + "/logo%40x", 200}, {base + "/missing%40x", 404}}));
}

TEST_F(ShellTest, NavigationToAnotherOriginIsRefused) {
  start({"tavrin"});
  wait_for_front_end();
  std::string before = shell_->page_uri("main");
  js("location.href = 'https://example.org/elsewhere'; return null");
  EXPECT_TRUE(pump_until([&] { return !opener_->opened().empty(); }));
  EXPECT_EQ(opener_->opened(), std::vector<std::string>{"https://example.org/elsewhere"});
  js("location.href = 'file:///etc/hostname'; return null");
  pump_for_a_moment();
  EXPECT_EQ(shell_->page_uri("main"), before);
  EXPECT_EQ(opener_->opened().size(), 1u);
  EXPECT_EQ(js("return location.origin"), "\"tavrin-app://localhost\"");
}

// An account with its inbox holding two unread messages from Alice, "New mail"; their ids.
std::vector<std::int64_t> add_unread_inbox_mail(store::Db& db) {
  std::vector<std::int64_t> ids;
  EXPECT_TRUE(db.with_conn([&](store::Connection& c) -> store::Result<void> {
    TV_TRY(store::insert_account(c, store::testing::make_account("acc", "me@example.org")));
    TV_TRY(c.execute("INSERT INTO folders (account_id, imap_name, role, display_name) VALUES ('acc', 'INBOX', "
                     "'inbox', 'Inbox')"));
    std::int64_t folder = c.last_insert_rowid();
    for (std::uint32_t uid : {1u, 2u}) {
      auto m = store::testing::make_message("acc", folder, uid, "m" + std::to_string(uid), "New mail", 100 + uid);
      m.from_name = "Alice";
      auto stored = TV_TRY(store::store_message(c, m, false));
      ids.push_back(stored->message_id);
    }
    return core::ok();
  }));
  return ids;
}

// What the native side emits before the page listens — while the window's first page loads, and
// from the start of a reload until the new page has registered its listeners — reaches the page
// once it does: here an account's sync error, which the sidebar shows with its message.
TEST_F(ShellTest, EventsEmittedBeforeThePageListensReachItOnceItDoes) {
  {
    auto db = store::open_database(data_dir() / "tavrin.db");
    ASSERT_TRUE(db.has_value()) << db.error().debug();
    ASSERT_EQ(add_unread_inbox_mail(*db).size(), 2u);
  }
  auto sync_error = [](std::string_view message) {
    return nlohmann::ordered_json{{"accountId", "acc"}, {"state", "error"}, {"message", message}};
  };
  auto sidebar_shows = [&](const std::string& message) {
    return pump_until([&] {
      return js("return [...document.querySelectorAll('nav .notice.error')].some((e) => e.title === " +
                nlohmann::json(message).dump() + ")") == "true";
    });
  };

  start({"tavrin"});
  shell_->emit_all(ipc::SyncStatus::kName, sync_error("emitted while the page loaded"));
  wait_for_front_end();
  EXPECT_TRUE(sidebar_shows("emitted while the page loaded")) << js("return document.body.innerText");

  // The event goes out as the reload starts, before the new page exists.
  struct Reload {
    GtkShell* shell;
    nlohmann::ordered_json payload;
  } reload{shell_.get(), sync_error("emitted during the reload")};
  WebKitWebView* view = main_web_view();
  const gulong handler = g_signal_connect(
      view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        auto* r = static_cast<Reload*>(data);
        if (event == WEBKIT_LOAD_STARTED) r->shell->emit_all(ipc::SyncStatus::kName, r->payload);
      }),
      &reload);
  js("window.__before_reload = true; location.reload(); return null");
  ASSERT_TRUE(pump_until([&] {
    return js("return window.__before_reload === undefined && " + kBootedWindowShown) == "true";
  }));
  g_signal_handler_disconnect(view, handler);
  EXPECT_TRUE(sidebar_shows("emitted during the reload")) << js("return document.body.innerText");
}

// The main window's page is handed the answers to its first calls with its document: its first
// rows come from there, not from a call of its own. What is stored after those answers were worked
// out, before the page listens, reaches it as an event once its first rows are in.
TEST_F(ShellTest, FirstRowsComeFromTheAnswersHandedWithThePageAndLaterMailFollows) {
  {
    auto db = store::open_database(data_dir() / "tavrin.db");
    ASSERT_TRUE(db.has_value()) << db.error().debug();
    ASSERT_EQ(add_unread_inbox_mail(*db).size(), 2u);
  }
  std::atomic<int> listed{0};
  add_commands_ = [&listed](ipc::CommandTable& table) {
    table.remove("list_threads");
    table.add("list_threads", ipc::Placement::Pooled, {"folderId", "offset", "limit"},
              [&listed](ipc::CommandContext& ctx, std::int64_t folder, std::int64_t offset, std::int64_t limit) {
                ++listed;
                return mailbox::list_threads(ctx, folder, offset, limit);
              });
  };
  start({"tavrin"});
  ASSERT_TRUE(pump_until([&] { return listed.load() == 1; })) << "the answers were not worked out";

  // New mail arrives while the page is still loading.
  std::int64_t inbox = 0;
  ASSERT_TRUE(shell_->state()->db.with_conn([&](store::Connection& c) -> store::Result<void> {
    auto stmt = TV_TRY(c.prepare("SELECT id FROM folders WHERE role = 'inbox'"));
    inbox = TV_TRY(stmt.query_row([](const store::Row& r) { return r.int64(0); })).value_or(0);
    auto m = store::testing::make_message("acc", inbox, 3, "m3", "Later mail", 300);
    TV_TRY(store::store_message(c, m, false));
    return core::ok();
  }));
  shell_->emit_all(ipc::MailUpdated::kName, ipc::MailUpdated::folder(inbox).payload());

  wait_for_front_end();
  
  auto rows = [&] { return js("return [...document.querySelectorAll('.row[data-key]')].map((r) => r.innerText.includes('Later mail'))"); };
  ASSERT_TRUE(pump_until([&] { return rows() == "[true,false]"; })) << "rows: " << rows();
  pump_for_a_moment();
  // One call worked out the answers and one followed the event; the page asked nothing at boot.
  EXPECT_EQ(listed.load(), 2);
}

// Whichever list the page shows first (conversations or messages, of one account or of every
// inbox together), its rows come from the answers handed with it: the page asks for none itself.
TEST_F(ShellTest, EveryKindOfFirstListComesFromTheHandedAnswers) {
  struct Case {
    const char* name;
    bool second_account;
    bool messages;
    const char* rows;
  } const kCases[] = {
      {"one account, conversations", false, false, "1"},
      {"one account, messages", false, true, "2"},
      {"two accounts, every inbox together", true, false, "1"},
      {"two accounts, their messages together", true, true, "2"},
  };
  std::atomic<int> listed{0};
  add_commands_ = [&listed](ipc::CommandTable& table) {
    using ipc::CommandContext;
    using Role = std::optional<std::string>;
    for (const char* name : {"list_threads", "list_messages", "list_unified_threads", "list_unified_messages"}) {
      table.remove(name);
    }
    table.add("list_threads", ipc::Placement::Pooled, {"folderId", "offset", "limit"},
              [&listed](CommandContext& ctx, std::int64_t folder, std::int64_t offset, std::int64_t limit) {
                ++listed;
                return mailbox::list_threads(ctx, folder, offset, limit);
              });
    table.add("list_messages", ipc::Placement::Pooled, {"folderId", "offset", "limit"},
              [&listed](CommandContext& ctx, std::int64_t folder, std::int64_t offset, std::int64_t limit) {
                ++listed;
                return mailbox::list_messages(ctx, folder, offset, limit);
              });
    table.add("list_unified_threads", ipc::Placement::Pooled, {"role", "label", "offset", "limit"},
              [&listed](CommandContext& ctx, Role role, Role label, std::int64_t offset, std::int64_t limit) {
                ++listed;
                return mailbox::list_unified_threads(ctx, std::move(role), std::move(label), offset, limit);
              });
    table.add("list_unified_messages", ipc::Placement::Pooled, {"role", "label", "offset", "limit"},
              [&listed](CommandContext& ctx, Role role, Role label, std::int64_t offset, std::int64_t limit) {
                ++listed;
                return mailbox::list_unified_messages(ctx, std::move(role), std::move(label), offset, limit);
              });
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    shell_.reset();
    pump_for_a_moment();
    fs::remove_all(data_dir());
    {
      auto db = store::open_database(data_dir() / "tavrin.db");
      ASSERT_TRUE(db.has_value()) << db.error().debug();
      ASSERT_EQ(add_unread_inbox_mail(*db).size(), 2u);
      ASSERT_TRUE(db->with_conn([&](store::Connection& conn) -> core::Result<void> {
        if (c.messages) TV_TRY(store::write_setting(conn, "group_threads", "off"));
        if (!c.second_account) return core::ok();
        TV_TRY(store::insert_account(conn, store::testing::make_account("acc2", "you@example.org")));
        return conn.execute_batch(
            "INSERT INTO folders (account_id, imap_name, role, display_name) VALUES ('acc2', 'INBOX', 'inbox', 'Inbox')");
      }));
    }
    listed = 0;
    start({"tavrin"});
    wait_for_front_end();
    const std::string count = "return document.querySelectorAll('.row[data-key]').length";
    ASSERT_TRUE(pump_until([&] { return js(count) == c.rows; })) << "rows: " << js(count);
    pump_for_a_moment();
    EXPECT_EQ(listed.load(), 1) << "one list for the answers, none from the page";
  }
}

TEST_F(ShellTest, NotificationActionMarksRead) {
  tavrin::testing::NotifyDaemon daemon(tavrin::testing::use_private_desktop().bus_address);
  start({"tavrin", "--minimized"}, /*use_libnotify=*/true);
  store::Db db = shell_->state()->db;
  const std::vector<std::int64_t> ids = add_unread_inbox_mail(db);
  ASSERT_EQ(ids.size(), 2u);
  std::thread sync_task([&] { shell_->core()->notify_new_mail(ids); });
  sync_task.join();
  std::vector<nlohmann::json> shown;
  ASSERT_TRUE(pump_until([&] {
    shown = daemon.notifications();
    return !shown.empty();
  }));
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]["summary"], "Alice");
  EXPECT_EQ(shown[0]["body"], "New mail  (+1)");
  EXPECT_EQ(shown[0]["actions"], nlohmann::json::parse(R"(["default","Open","mark-read","Mark read"])"));

  daemon.invoke_action(shown[0]["id"].get<std::uint32_t>(), "mark-read");
  auto unread = [&] {
    auto n = db.with_conn([](store::Connection& c) -> store::Result<std::int64_t> {
      auto stmt = TV_TRY(c.prepare("SELECT COUNT(*) FROM messages WHERE is_read = 0"));
      auto v = TV_TRY(stmt.query_row([](const store::Row& r) { return r.int64(0); }));
      return v.value_or(-1);
    });
    return n ? *n : -1;
  };
  EXPECT_TRUE(pump_until([&] { return unread() == 0; }));
  EXPECT_TRUE(pump_until([&] { return shell_->shown_unread_count() == 0; }));
}

// The labels of a menu popped up on the display now (empty when none is).
std::vector<std::string> popped_up_menu() {
  std::vector<std::string> labels;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* l = toplevels; l != nullptr; l = l->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data));
    if (!gtk_widget_get_visible(GTK_WIDGET(l->data)) || child == nullptr || !GTK_IS_MENU(child)) continue;
    GList* items = gtk_container_get_children(GTK_CONTAINER(child));
    for (GList* i = items; i != nullptr; i = i->next) labels.emplace_back(gtk_menu_item_get_label(GTK_MENU_ITEM(i->data)));
    g_list_free(items);
    gtk_menu_shell_deactivate(GTK_MENU_SHELL(child));
  }
  g_list_free(toplevels);
  return labels;
}

TEST_F(ShellTest, TrayAnswersAPanelsClicks) {
  tavrin::testing::StatusNotifierPanel panel(tavrin::testing::use_private_desktop().bus_address);
  preset({{"locale", "de"}});
  start({"tavrin", "--minimized"});
  ASSERT_TRUE(panel.wait_for_item());
  EXPECT_EQ(panel.item_property("Title"), "'Tavrin'");
  // Not a menu-only item: a panel calls Activate on a left click instead of opening the menu.
  EXPECT_EQ(panel.item_property("ItemIsMenu"), "false");

  // The menu the panel draws on a right click: the two items in the locale's words.
  auto menu = panel.menu();
  ASSERT_EQ(menu.size(), 2u);
  EXPECT_EQ(menu[0].label, "Vund öffnen");
  EXPECT_EQ(menu[1].label, "Beenden");

  // A left click shows the main window and opens no menu.
  panel.left_click();
  EXPECT_TRUE(pump_until([&] { return shell_->main_window_visible(); }));
  pump_for_a_moment();
  EXPECT_EQ(popped_up_menu(), std::vector<std::string>{});

  // A right click on a panel that leaves the menu to the item: the item pops it up, and the main
  // window is not touched.
  gtk_widget_hide(GTK_WIDGET(main_gtk_window()));
  panel.right_click();
  std::vector<std::string> shown;
  EXPECT_TRUE(pump_until([&] { return !(shown = popped_up_menu()).empty(); }, 10));
  EXPECT_EQ(shown, (std::vector<std::string>{"Vund öffnen", "Beenden"}));
  EXPECT_FALSE(shell_->main_window_visible());

  // The menu's items, chosen in the panel's menu.
  panel.choose(menu[0].id);
  EXPECT_TRUE(pump_until([&] { return shell_->main_window_visible(); }));
  EXPECT_FALSE(quit_);
  panel.choose(menu[1].id);
  EXPECT_TRUE(pump_until([&] { return quit_; }));
}

// What a command running on the pool asks of the shell: the labels of the windows that exist, and
// the orderly exit, which runs the tray's quit on the UI thread and sets the process's status.
TEST_F(ShellTest, CommandsListTheWindowsAndAskForTheExit) {
  start({"tavrin", "--minimized"});
  ipc::WindowSpec spec;
  spec.label = "compose-3";
  spec.page = "index.html#/compose/3";
  ASSERT_EQ(shell_->open_window(spec), true);

  std::optional<std::expected<std::vector<std::string>, std::string>> listed;
  std::thread pool_thread([&] {
    listed = shell_->window_labels();
    shell_->exit_app(3);
  });
  EXPECT_TRUE(pump_until([&] { return quit_; }));
  pool_thread.join();
  ASSERT_TRUE(listed && *listed);
  auto labels = **listed;
  std::ranges::sort(labels);
  EXPECT_EQ(labels, (std::vector<std::string>{"compose-3", "main"})) << "the hidden main window exists";
  EXPECT_EQ(shell_->exit_status(), 3);
}

// Whether an icon of the older notification area (XEmbed) is among the windows of the process.
bool notification_area_icon_present() {
  GList* toplevels = gtk_window_list_toplevels();
  bool found = false;
  for (GList* l = toplevels; l != nullptr; l = l->next) {
    found = found || std::string_view(G_OBJECT_TYPE_NAME(l->data)) == "GtkTrayIcon";
  }
  g_list_free(toplevels);
  return found;
}

TEST_F(ShellTest, TrayFallsBackToTheNotificationAreaWhileNoPanelTakesItems) {
  start({"tavrin", "--minimized"});
  EXPECT_TRUE(pump_until(notification_area_icon_present, 10));
  // A panel that starts later gets the item, and the stand-in goes.
  tavrin::testing::StatusNotifierPanel panel(tavrin::testing::use_private_desktop().bus_address);
  ASSERT_TRUE(panel.wait_for_item());
  EXPECT_TRUE(pump_until([] { return !notification_area_icon_present(); }, 10));
}

// The display runs no window manager, so the test plays its part where one is needed: it grants
// a maximise request by setting the window's _NET_WM_STATE, which GDK reads back as the state.
void maximize_as_window_manager(GtkWindow* window) {
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  GdkAtom states[] = {gdk_atom_intern_static_string("_NET_WM_STATE_MAXIMIZED_VERT"),
                      gdk_atom_intern_static_string("_NET_WM_STATE_MAXIMIZED_HORZ")};
  gdk_property_change(gdk_window, gdk_atom_intern_static_string("_NET_WM_STATE"),
                      gdk_atom_intern_static_string("ATOM"), 32, GDK_PROP_MODE_REPLACE,
                      reinterpret_cast<const guchar*>(states), 2);
}

TEST_F(ShellTest, WindowPlacesSurviveARestart) {
  start({"tavrin"});
  GtkWindow* window = main_gtk_window();
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)); }));
  gtk_window_move(window, 120, 80);
  gtk_window_resize(window, 1000, 700);
  // Written soon after the change, before any exit.
  const WindowGeometry moved{120, 80, 1000, 700, false, false, true};
  EXPECT_TRUE(pump_until([&] { return saved_main_place() == moved; }, 10)) << tavrin::testing::read_file(
      data_dir() / ".window-state.json");

  maximize_as_window_manager(window);
  WindowGeometry maximized = moved;
  maximized.maximized = true;
  EXPECT_TRUE(pump_until([&] { return saved_main_place() == maximized; }, 10));

  // Closing hides the main window; hidden is not a state that is kept.
  gtk_window_close(window);
  pump_for_a_moment();
  shell_.reset();
  EXPECT_EQ(saved_main_place(), maximized);

  start({"tavrin"});
  window = main_gtk_window();
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)); }));
  EXPECT_TRUE(pump_until([&] { return gtk_window_is_maximized(window); }, 10));
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(window, &x, &y);
  gtk_window_get_default_size(window, &width, &height);
  EXPECT_EQ(std::tuple(x, y, width, height), std::tuple(120, 80, 1000, 700));
}

TEST_F(ShellTest, UnusableWindowPlacesGiveTheDefaults) {
  struct Case {
    const char* file;
    bool moved_aside;
  };
  const Case cases[] = {
      // Smaller than the main window's minimum and where no monitor is.
      {R"({"main": {"x": 5000, "y": 5000, "width": 400, "height": 300}})", false},
      {"{\"main\": [1, 2", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    fs::create_directories(data_dir());
    tavrin::testing::write_file(data_dir() / ".window-state.json", c.file);
    start({"tavrin"});
    GtkWindow* window = main_gtk_window();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)); }));
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(window, &x, &y);
    gtk_window_get_size(window, &width, &height);
    EXPECT_LT(x, 1600);
    EXPECT_LT(y, 1000);
    EXPECT_GE(width, 900);
    EXPECT_GE(height, 600);
    EXPECT_EQ(fs::exists(data_dir() / ".window-state.json.corrupt"), c.moved_aside);
    shell_.reset();
    pump_for_a_moment();
  }
}

TEST_F(ShellTest, MailboxCommandsRedrawTheTrayBadge) {
  start({"tavrin"});
  const std::string plain = tavrin::testing::read_file(*shell_->tray_image_path());
  const std::vector<std::int64_t> ids = add_unread_inbox_mail(shell_->state()->db);
  ASSERT_EQ(ids.size(), 2u);
  wait_for_front_end();
  std::thread([&] { shell_->core()->refresh_unread_badge(); }).join();
  ASSERT_TRUE(pump_until([&] { return shell_->shown_unread_count() == 2; }));
  const std::string two = tavrin::testing::read_file(*shell_->tray_image_path());
  EXPECT_NE(two, plain);

  // Each command goes from the page through the dispatcher to the store, then redraws the badge.
  auto invoke = [&](const std::string& command, const std::string& args) {
    return js("return await window.__tavrin.invoke('" + command + "', " + args + ")");
  };
  EXPECT_EQ(invoke("mark_read", "{messageIds: [" + std::to_string(ids[0]) + "], read: true}"), "null");
  ASSERT_TRUE(pump_until([&] { return shell_->shown_unread_count() == 1; }));
  const std::string one = tavrin::testing::read_file(*shell_->tray_image_path());
  EXPECT_NE(one, two);
  EXPECT_NE(one, plain);

  EXPECT_EQ(invoke("archive_messages", "{messageIds: [" + std::to_string(ids[1]) + "]}"), "null");
  ASSERT_TRUE(pump_until([&] { return shell_->shown_unread_count() == 0; }));
  EXPECT_EQ(tavrin::testing::read_file(*shell_->tray_image_path()), plain) << "no unread mail: the plain icon";
}


// The main window with an inbox of one conversation (two messages from Alice) and the settings
// dialog open over it.
class SettingsOverMailboxTest : public ShellTest {
 protected:
  void SetUp() override {
    {
      auto db = store::open_database(data_dir() / "tavrin.db");
      ASSERT_TRUE(db.has_value()) << db.error().debug();
      ASSERT_EQ(add_unread_inbox_mail(*db).size(), 2u);
    }
    start({"tavrin"});
    db_ = shell_->state()->db;
    wait_for_front_end();
    ASSERT_TRUE(pump_until([&] { return js("return document.querySelectorAll('.row[data-key]').length") == "1"; }))
        << "rows: " << js("return document.querySelector('.panes')?.innerText ?? null");
    js("document.querySelector('button.item.settings').click(); return null");
    ASSERT_TRUE(pump_until([&] { return js("return !!document.querySelector('[role=dialog] .settings section')") == "true"; }));
    // Every key the page receives, in order, whoever handles it.
    js("window.__keysSeen = []; addEventListener('keydown', (e) => __keysSeen.push(e.code), true); return null");
  }

  // Presses and releases `keyval` with `modifiers` on the main window, as the keyboard does: the
  // window hands the event to the focused web view, which passes it to the page.
  static void press_key(guint keyval, GdkModifierType modifiers = static_cast<GdkModifierType>(0)) {
    GtkWindow* window = main_gtk_window();
    ASSERT_NE(window, nullptr);
    GtkWidget* view = GTK_WIDGET(main_web_view());
    gtk_widget_grab_focus(view);
    GdkDisplay* display = gtk_widget_get_display(view);
    GdkKeymapKey* keys = nullptr;
    gint count = 0;
    ASSERT_TRUE(gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &count));
    for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
      GdkEvent* event = gdk_event_new(type);
      event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(window))));
      event->key.send_event = TRUE;
      event->key.time = GDK_CURRENT_TIME;
      event->key.state = modifiers;
      event->key.keyval = keyval;
      event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
      event->key.group = static_cast<guint8>(keys[0].group);
      gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
      gtk_main_do_event(event);
      gdk_event_free(event);
    }
    g_free(keys);
  }

  // Waits until the page has received the keys `codes` (a JSON list) since the dialog opened.
  void wait_for_keys(const std::string& codes) {
    ASSERT_TRUE(pump_until([&] { return js("return __keysSeen") == codes; })) << "keys seen: " << js("return __keysSeen");
  }

  std::int64_t count(const std::string& sql) {
    auto n = db_->with_conn([&](store::Connection& c) -> store::Result<std::int64_t> {
      auto stmt = TV_TRY(c.prepare(sql));
      auto v = TV_TRY(stmt.query_row([](const store::Row& r) { return r.int64(0); }));
      return v.value_or(-1);
    });
    EXPECT_TRUE(n.has_value()) << n.error().debug();
    return n ? *n : -1;
  }

  std::optional<store::Db> db_;
};

TEST_F(SettingsOverMailboxTest, KeysOfTheMailboxRestWhileTheDialogIsOpen) {
  press_key(GDK_KEY_a, GDK_CONTROL_MASK);
  press_key(GDK_KEY_e);
  wait_for_keys(R"(["KeyA","KeyE"])");
  EXPECT_EQ(js("return [document.querySelectorAll('.row[data-key]').length, document.querySelectorAll('.row[data-key].ticked').length,"
               " !!document.querySelector('.selection-bar')]"),
            "[1,0,false]");

  // Escape closes the dialog; the same Ctrl+A now ticks the row, so the keys did arrive before.
  press_key(GDK_KEY_Escape);
  ASSERT_TRUE(pump_until([&] { return js("return document.querySelector('[role=dialog]') === null") == "true"; }));
  press_key(GDK_KEY_a, GDK_CONTROL_MASK);
  EXPECT_TRUE(pump_until([&] { return js("return document.querySelectorAll('.row[data-key].ticked').length") == "1"; }))
      << "ticked: " << js("return document.querySelectorAll('.row[data-key].ticked').length");
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_ops"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages m JOIN folders f ON f.id = m.folder_id WHERE f.role = 'inbox'"), 2);
}

TEST_F(SettingsOverMailboxTest, DialogTallerThanTheWindowScrollsInsideItself) {
  // The last line of the dialog (its footer, under the AI set-up) is below the window until the
  // dialog's content is scrolled to its end.
  const std::string footer_bottom =
      "const f = document.querySelector('[role=dialog] .footer'); return f.getBoundingClientRect().bottom <= innerHeight";
  ASSERT_EQ(js(footer_bottom), "false") << "the dialog fits the window; height " << js("return innerHeight");
  EXPECT_EQ(js("const p = document.querySelector('[role=dialog]').getBoundingClientRect(); return p.bottom <= innerHeight"),
            "true");
  js("const s = document.querySelector('[role=dialog] .scroll'); s.scrollTop = s.scrollHeight; return null");
  EXPECT_TRUE(pump_until([&] { return js(footer_bottom) == "true"; }))
      << "scroll: " << js("const s = document.querySelector('[role=dialog] .scroll'); return [s.scrollTop, s.scrollHeight, s.clientHeight]");
}

// ---- The first run in the real window ------------------------------------------------------

// Answers the connection form's mail-exchanger checks as the test says: at once with "no answer"
// (a lookup then proposes nothing, and nothing is cached), or, once held, only when released, with
// an exchanger of Microsoft's business zone (the lookup then proposes the Microsoft 365 servers).
class HeldMxResolver {
 public:
  core::Result<std::vector<std::string>> answer() {
    std::unique_lock lock(mutex_);
    ++calls_;
    changed_.notify_all();
    if (!hold_) return core::AppError::other("network", "no answer");
    changed_.wait(lock, [&] { return released_; });
    return std::vector<std::string>{"late-example.mail.protection.outlook.com"};
  }
  void hold() {
    std::lock_guard lock(mutex_);
    hold_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  int calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int calls_ = 0;
  bool hold_ = false;
  bool released_ = false;
};

// A fresh data folder, a private Dovecot with the user's mail, gnome-keyring for the mail password
// and the AI keys, and the account commands signing in to that Dovecot (trusting the test CA) and
// starting the account's real engine. libsecret binds to the session bus once per process; CTest
// runs each test in a process of its own.
class FirstRunTest : public ShellTest {
 protected:
  void SetUp() override {
    tavrin::testing::use_private_keyring();
    dovecot_ = tavrin::testing::Dovecot::start();
    ASSERT_TRUE(dovecot_);
    dovecot_->add_user(sync::testing::kUser, sync::testing::kPassword);
    accounts::AccountServices services = accounts::default_account_services();
    services.imap = sync::testing::fast_connect();
    services.smtp.extra_trust_anchor = tavrin::testing::test_ca().ca_cert;
    services.client_config = [](accounts::OAuthProvider) { return std::optional<accounts::OAuthClientConfig>(); };
    services.start_engine = [](state::AppState& state, ipc::EventSink& events, const store::Account& account) {
      sync::EngineServices engine{.db = state.db, .events = &events, .host = nullptr, .data_dir = state.data_dir};
      engine.connect = sync::testing::fast_connect();
      return sync::start_sync_engine(std::move(engine), account);
    };
    services.autoconfig.resolve = [mx = mx_](std::string_view) { return mx->answer(); };
    services.autoconfig.limit = std::chrono::seconds(120);
    services.autoconfig.cache = &mx_cache_;
    accounts::install_account_services(std::move(services));
    preset({{"locale", "en"}});
  }

  void TearDown() override {
    mx_->release();
    ShellTest::TearDown();
  }

  // Runs `script` in the page until it returns true; false after `seconds`.
  bool page_until(const std::string& script, int seconds = 60) {
    return pump_until([&] { return js(script) == "true"; }, seconds);
  }

  // The page's text, for failure messages.
  std::string page_text() { return js("return document.body.innerText.slice(0, 1500)"); }

  // Clicks the page's button named `name` once it is there.
  void click(const std::string& name) {
    ASSERT_TRUE(page_until(kFindButton + "return !!button(" + quoted(name) + ")")) << name << "\n" << page_text();
    ASSERT_EQ(js(kFindButton + "button(" + quoted(name) + ").click(); return true"), "true");
  }

  // Sets a field of the form, found by its label, as typing would (an input event).
  void fill(const std::string& label, const std::string& value) {
    ASSERT_TRUE(page_until(kFindField + "return !!field(" + quoted(label) + ")")) << label << "\n" << page_text();
    ASSERT_EQ(js(kFindField + "const f = field(" + quoted(label) + "); f.focus(); f.value = " + quoted(value) +
                 "; f.dispatchEvent(new Event('input', {bubbles: true})); return true"),
              "true");
  }

  std::string field_value(const std::string& label) {
    return js(kFindField + "return field(" + quoted(label) + ")?.value ?? null");
  }

  // The onboarding through the page: its welcome, then the connection form with the server
  // settings of the private Dovecot.
  void connect_mailbox() {
    wait_for_front_end();
    click("Get started");
    fill("Email address", std::string(sync::testing::kUser));
    ASSERT_EQ(js("document.activeElement.blur(); return true"), "true");
    fill("Password", std::string(sync::testing::kPassword));
    fill("IMAP host", "127.0.0.1");
    fill("IMAP Port", std::to_string(dovecot_->tls_port()));
    fill("SMTP host", "127.0.0.1");
    click("Connect");
  }

  // The subjects of the rows the thread list shows.
  std::string listed_subjects() {
    return js("return [...document.querySelectorAll('[role=option] .subject')].map((e) => e.textContent.trim())"
              ".sort().join('|')");
  }

  static std::string quoted(const std::string& text) { return nlohmann::json(text).dump(); }

  inline static const std::string kFindButton =
      "const button = (n) => [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === n);";
  inline static const std::string kFindField =
      "const field = (n) => [...document.querySelectorAll('input')].find((i) => i.getAttribute('aria-label') === n "
      "|| i.closest('label')?.querySelector('span')?.textContent === n);";

  std::unique_ptr<tavrin::testing::Dovecot> dovecot_;
  std::shared_ptr<HeldMxResolver> mx_ = std::make_shared<HeldMxResolver>();
  accounts::MxCache mx_cache_;
};

// The user's mail: two messages in the inbox, and a sent message whose sender name the first
// sync adopts (it then reloads the account list while the onboarding still shows).
void put_first_mail(tavrin::testing::Dovecot& dovecot) {
  ASSERT_TRUE(dovecot.save(sync::testing::kUser, "INBOX", sync::testing::raw_message(1)));
  ASSERT_TRUE(dovecot.save(sync::testing::kUser, "INBOX", sync::testing::raw_message(2)));
  ASSERT_TRUE(dovecot.save(sync::testing::kUser, "Sent",
                           "From: Ann Example <ann@example.test>\r\nTo: bob@example.org\r\nSubject: Earlier\r\n"
                           "Message-ID: <sent1@example.test>\r\nDate: Mon, 1 Jan 2024 08:00:00 +0000\r\n\r\nHi.\r\n"));
}

TEST_F(FirstRunTest, FirstRunWithTheAiStepSkippedShowsTheInboxWithoutARestart) {
  put_first_mail(*dovecot_);
  start({"tavrin"});
  connect_mailbox();
  ASSERT_TRUE(page_until(kFindButton + "return !!button('Skip for now')")) << page_text();
  // The first sync adopts the sender name of the sent mail and has the page reload its accounts.
  ASSERT_TRUE(pump_until(
      [&] {
        auto named = shell_->state()->db.with_conn_blocking([](store::Connection& c) {
          return store::load_accounts(c);
        });
        return named && named->size() == 1 && named->front().display_name == "Ann Example";
      },
      60));
  ASSERT_EQ(js("return (await window.__tavrin.invoke('list_accounts')).length"), "1");
  pump_for_a_moment();
  EXPECT_EQ(js(kFindButton + "return !!button('Skip for now')"), "true") << "the AI step went away\n" << page_text();

  click("Skip for now");
  ASSERT_TRUE(pump_until([&] { return listed_subjects() == R"("Message 1|Message 2")"; }, 60))
      << listed_subjects() << "\n" << page_text();
  EXPECT_EQ(js("return document.querySelector('main.first-run') === null"), "true");
  EXPECT_EQ(js("return [...document.querySelectorAll('nav button')].some((b) => b.textContent.includes('Inbox'))"),
            "true")
      << page_text();
}

TEST_F(FirstRunTest, FirstRunWithAnAiKeyAlreadyStoredShowsTheInboxWithoutTheAiStep) {
  put_first_mail(*dovecot_);
  ASSERT_TRUE(platform::system_secret_vault().write("anthropic_api_key", "sk-ant-earlier"));
  start({"tavrin"});
  connect_mailbox();
  ASSERT_TRUE(pump_until([&] { return listed_subjects() == R"("Message 1|Message 2")"; }, 60))
      << listed_subjects() << "\n" << page_text();
  EXPECT_EQ(js("return document.body.innerText.includes('Bring your own AI')"), "false");
  // Mail that arrives later reaches the open inbox (IDLE) without a restart either.
  ASSERT_TRUE(dovecot_->save(sync::testing::kUser, "INBOX", sync::testing::raw_message(3)));
  ASSERT_TRUE(pump_until([&] { return listed_subjects() == R"("Message 1|Message 2|Message 3")"; }, 60))
      << listed_subjects();
}

// Keys typed at 20 ms each, through the display server, while the provider lookup started by
// leaving the address answers late, land in the fields the user is in.
TEST_F(FirstRunTest, FirstRunConnectionFormKeepsKeysTypedWhileALateLookupAnswers) {
  tavrin::testing::XInput keyboard;
  ASSERT_TRUE(keyboard.ok()) << keyboard.problem();
  start({"tavrin"});
  wait_for_front_end();
  click("Get started");
  const std::string active_label =
      "const a = document.activeElement; return a?.getAttribute('aria-label') ?? "
      "a?.closest('label')?.querySelector('span')?.textContent ?? a?.tagName ?? null";
  ASSERT_TRUE(page_until("return document.activeElement?.type === 'email'")) << page_text();

  GtkWindow* window = main_gtk_window();
  ASSERT_NE(window, nullptr);
  gtk_window_present(window);
  ASSERT_TRUE(keyboard.focus_window("Tavrin"));
  ASSERT_TRUE(pump_until([&] { return gtk_window_is_active(window); }, 30));
  auto paced = [&] {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
    while (std::chrono::steady_clock::now() < until) {
      pump_once();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  };
  auto type = [&](std::string_view text) { keyboard.type(text, paced); };
  auto press = [&](std::string_view chord) {
    keyboard.press(chord);
    paced();
  };

  // The first lookup proposes nothing: the server settings open with the domain's hosts.
  type("sam@late.example");
  ASSERT_TRUE(pump_until([&] { return field_value("Email address") == R"("sam@late.example")"; }, 30))
      << field_value("Email address");
  press("Tab");
  ASSERT_TRUE(pump_until([&] { return field_value("IMAP host") == R"("imap.late.example")"; }, 60)) << page_text();

  // Back to the address and on again: the second lookup is held.
  mx_->hold();
  press("shift+Tab");
  ASSERT_TRUE(page_until("return document.activeElement?.type === 'email'")) << js(active_label);
  press("Tab");
  ASSERT_TRUE(pump_until([&] { return mx_->calls() == 2; }, 30));
  // On with Tab, each press awaited in the page, to the IMAP host while the lookup runs.
  std::string path;
  for (int i = 0; i < 8 && js(active_label) != R"("IMAP host")"; ++i) {
    const std::string before = js(active_label);
    press("Tab");
    pump_until([&] { return js(active_label) != before; }, 10);
    path += js(active_label) + " ";
  }
  ASSERT_EQ(js(active_label), R"("IMAP host")") << "focus went " << path << "\n" << page_text();

  press("ctrl+a");
  type("127.0");
  // The answer arrives while the user types; it fills the SMTP host, not yet typed in.
  mx_->release();
  ASSERT_TRUE(pump_until([&] { return field_value("SMTP host") == R"("smtp.office365.com")"; }, 60))
      << field_value("SMTP host");
  type(".0.1");
  press("Tab");
  press("ctrl+a");
  type("1143");
  press("Tab");
  press("ctrl+a");
  type("127.0.0.1");
  press("Tab");
  press("ctrl+a");
  type("2525");

  const std::string want = R"(["127.0.0.1","1143","127.0.0.1","2525","sam@late.example"])";
  auto values = [&] {
    return js(kFindField +
              "return ['IMAP host', 'IMAP Port', 'SMTP host', 'SMTP Port', 'Email address'].map((n) => field(n).value)");
  };
  // The web process may still be handling the last keys.
  pump_until([&] { return values() == want; }, 30);
  EXPECT_EQ(values(), want) << page_text();
  EXPECT_EQ(js(active_label), R"("SMTP Port")");
  EXPECT_EQ(field_value("Password"), R"("")");
}

// The onboarding's AI step with the key commands checking keys with a loopback service: a click on
// a provider's tab through the display server, then a key of 36 characters typed at 40 ms from the
// moment its field shows, and Enable: the key stored is the one typed, from its first character on.
TEST_F(FirstRunTest, FirstRunKeysAfterAClickOnAProviderTabAllReachTheStoredKey) {
  tavrin::testing::XInput input;
  ASSERT_TRUE(input.ok()) << input.problem();
  ai::testing::KeyCheckingService keys;
  add_commands_ = keys.commands(platform::system_secret_vault());
  put_first_mail(*dovecot_);
  start({"tavrin"});
  connect_mailbox();
  ASSERT_TRUE(page_until(kFindButton + "return !!button('Skip for now')")) << page_text();
  GtkWindow* window = main_gtk_window();
  ASSERT_NE(window, nullptr);
  gtk_window_present(window);
  ASSERT_TRUE(input.focus_window("Tavrin"));
  ASSERT_TRUE(pump_until([&] { return gtk_window_is_active(window); }, 30));

  const std::string tab = kFindButton + "const tab = button('OpenRouter');";
  const auto at = nlohmann::json::parse(
      js(tab + "const r = tab.getBoundingClientRect(); return [Math.round(r.left + r.width / 2), "
               "Math.round(r.top + r.height / 2)]"));
  int origin_x = 0, origin_y = 0, view_x = 0, view_y = 0;
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(window)), &origin_x, &origin_y);
  gtk_widget_translate_coordinates(GTK_WIDGET(main_web_view()), GTK_WIDGET(window), 0, 0, &view_x,
                                   &view_y);
  input.click(origin_x + view_x + at[0].get<int>(), origin_y + view_y + at[1].get<int>());
  ASSERT_TRUE(page_until(
      "return document.querySelector('input[type=password]')?.placeholder === 'sk-or-…'"))
      << page_text();
  const std::string key = "sk-or-v1-0123456789abcdefghijklmnopq";
  ASSERT_EQ(key.size(), 36u);
  input.type(key, [] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(40);
    while (std::chrono::steady_clock::now() < until) {
      pump_once();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  // The web process may still be handling the last keys.
  const std::string typed = "return document.querySelector('input[type=password]')?.value ?? null";
  EXPECT_TRUE(pump_until([&] { return js(typed) == quoted(key); })) << js(typed);
  click("Enable AI →");
  std::string stored;
  EXPECT_TRUE(pump_until([&] {
    auto read = platform::system_secret_vault().read("openrouter_api_key");
    stored = read ? read->value_or("") : "";
    return !stored.empty();
  })) << page_text();
  EXPECT_EQ(stored, key);
}

}  // namespace
}  // namespace tavrin::shell
