// The user's everyday actions in the real main window, taken as a user takes them: keys of the
// keyboard map and clicks on the toolbar, the move picker and the command palette, sent through
// the display server. Each test runs one window over a private Dovecot holding the user's mail
// (and an SMTP server where mail goes out), performs its actions one after another and checks
// each on the servers, not only on the page; the window shows the mail it opens as written; and it
// keeps answering clicks while an AI service streams an answer without end into the ask panel.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "accounts/secrets.h"
#include "ai/commands_test_env.h"
#include "assistant/ask_chat.h"
#include "platform/linux/libsecret_vault.h"
#include "shell/app_core.h"
#include "shell/gtk_shell.h"
#include "shell/recording_opener.h"
#include "shell/shell_test_support.h"
#include "store/accounts.h"
#include "store/db.h"
#include "store/messages.h"
#include "store/settings.h"
#include "store/test_support.h"
#include "support/display.h"
#include "support/dovecot.h"
#include "support/http_fake.h"
#include "support/keyring.h"
#include "support/main_loop.h"
#include "support/paced_server.h"
#include "support/smtp_server.h"
#include "support/temp_dir.h"
#include "support/x_input.h"
#include "sync/engine.h"
#include "sync/sync_test_support.h"

// Last: Xlib's macros (None, Bool, Status, …) break every header included after it. The file also
// stays out of unity batches (CMakeLists.txt), so that they reach no other file either.
#include <gdk/gdkx.h>

namespace tavrin::shell {
namespace {

namespace fs = std::filesystem;
using sync::testing::kPassword;
using sync::testing::kUser;
using tavrin::testing::run_main_loop_until;

// The account's engine, signing in to the test servers with the account's password and trusting
// the test CA, started by the shell as the program's own engines are.
class TestServerEngines final : public SyncEngines {
 public:
  std::shared_ptr<sync::EngineHandle> start_sync_engine(state::AppState& state,
                                                         const store::Account& account) override {
    std::lock_guard lock(mutex_);
    if (events_ == nullptr) return nullptr;
    sync::EngineServices services{.db = state.db, .events = events_, .host = nullptr, .data_dir = state.data_dir};
    services.connect = sync::testing::fast_connect();
    services.credentials = [](const store::Account&, accounts::AccessTokenCache::Locked&) {
      return core::Result<net::LoginCredential>(net::LoginCredential::password(std::string(kPassword)));
    };
    return sync::start_sync_engine(std::move(services), account);
  }
  void request_warm_up(sync::EngineHandle& engine) override { sync::request_warm_up(engine); }
  void request_ops_replay(sync::EngineHandle& engine) override { sync::request_ops_replay(engine); }
  void attach(AppCore*, DesktopUi*, ipc::EventSink* events) override {
    std::lock_guard lock(mutex_);
    events_ = events;
  }

 private:
  std::mutex mutex_;
  ipc::EventSink* events_ = nullptr;  // guarded by mutex_
};

// A plain-text letter from Bob, the n-th of the day.
std::string letter(int n, std::string_view subject, std::string_view body) {
  return fmt::format(
      "From: Bob Sender <bob@example.org>\r\nTo: {}\r\nSubject: {}\r\nMessage-ID: <w{}@example.org>\r\n"
      "Date: Tue, 3 Mar 2026 {:02}:00:00 +0000\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n{}\r\n",
      kUser, subject, n, 8 + n, body);
}

// The user's inbox, one conversation per action.
const std::vector<std::string>& inbox() {
  static const std::vector<std::string> mail = {
      letter(1, "Lunch on Friday", "Shall we meet at noon?"),
      letter(2, "Quarterly report", "The figures are in."),
      letter(3, "Travel plans", "Tickets are booked."),
      letter(4, "Garden photos", "Pictures from the weekend."),
      letter(5, "Tulips for the border", "Red or yellow?"),
      letter(6, "Greetings", "مرحبا، كيف حالك؟ هذا سطر عربي.\r\nHello, this line is English."),
  };
  return mail;
}

class WindowActionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tavrin::testing::use_private_desktop();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }

  void SetUp() override {
    ASSERT_TRUE(input_.ok()) << input_.problem();
    dovecot_ = tavrin::testing::Dovecot::start();
    ASSERT_TRUE(dovecot_);
    dovecot_->add_user(kUser, kPassword);
    ASSERT_TRUE(dovecot_->create_mailbox(kUser, "Projects"));
    for (const std::string& mail : inbox()) ASSERT_TRUE(dovecot_->save(kUser, "INBOX", mail));
    smtp_ = std::make_unique<tavrin::testing::SmtpServer>(
        tavrin::testing::SmtpServer::Accounts{{{std::string(kUser), std::string(kPassword)}}, {}});

    const fs::path data_dir = root_.path() / "data";
    {
      auto db = store::open_database(data_dir / "tavrin.db");
      ASSERT_TRUE(db.has_value()) << db.error().debug();
      store::Account account = store::testing::make_account("acct-1", std::string(kUser));
      account.display_name = "Ann Example";
      account.imap_host = "127.0.0.1";
      account.imap_port = dovecot_->tls_port();
      account.smtp_host = "127.0.0.1";
      account.smtp_port = smtp_->port("tls");
      account.smtp_security = "tls";
      ASSERT_TRUE(db->with_conn([&](store::Connection& c) -> core::Result<void> {
        TV_TRY(store::insert_account(c, account));
        return store::write_setting(c, "locale", "en");
      }));
    }
    ShellOptions options = test_shell_options(root_.path());
    options.data_dir = data_dir;
    options.engines = std::make_unique<TestServerEngines>();
    auto opener = std::make_unique<RecordingOpener>();
    opener_ = opener.get();
    options.opener = std::move(opener);
    options.add_commands = add_commands_;
    shell_ = std::make_unique<GtkShell>(std::move(options));
    auto ready = shell_->setup({"tavrin"});
    ASSERT_TRUE(ready.has_value()) << ready.error().debug();
    ASSERT_NO_FATAL_FAILURE(wait_for_inbox());
    ASSERT_NO_FATAL_FAILURE(focus("main"));
  }

  void TearDown() override { shell_.reset(); }

  // ---- The page ----

  // The JSON text of what the async function `body` returns in the window's page.
  std::string js(const std::string& body, const std::string& label = "main") {
    return page_json(*shell_, kHelpers + body, label);
  }

  // Runs `script` in the page until it returns true; false after `seconds`.
  bool page_until(const std::string& script, const std::string& label = "main", int seconds = 30) {
    return run_main_loop_until([&] { return js(script, label) == "true"; }, seconds);
  }

  std::string page_text(const std::string& label = "main") {
    return js("return document.body.innerText.slice(0, 1500)", label);
  }

  // The subjects of the rows the thread list shows, sorted.
  std::string listed() {
    return js("return [...document.querySelectorAll('.row[data-key] .subject')].map((e) => e.textContent.trim())"
              ".sort().join('|')");
  }

  void wait_for_inbox() {
    ASSERT_TRUE(page_until("return !!row('Greetings') && !!row('Lunch on Friday')", "main", 60))
        << listed() << "\n" << page_text();
  }

  // ---- The display ----

  // The top-level window showing the page of `label`, and its web view.
  std::pair<GtkWindow*, GtkWidget*> window_of(const std::string& label) {
    const std::string uri = shell_->page_uri(label);
    std::pair<GtkWindow*, GtkWidget*> found{nullptr, nullptr};
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* l = toplevels; l != nullptr; l = l->next) {
      WebKitWebView* view = window_web_view(GTK_WINDOW(l->data));
      if (view != nullptr && webkit_web_view_get_uri(view) == uri) found = {GTK_WINDOW(l->data), GTK_WIDGET(view)};
    }
    g_list_free(toplevels);
    return found;
  }

  // Gives the window of `label` the keyboard, as a click on it would under a window manager.
  void focus(const std::string& label) {
    auto [window, view] = window_of(label);
    ASSERT_NE(window, nullptr) << label;
    ASSERT_TRUE(run_main_loop_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)); }));
    input_.focus_window(gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(window))));
    ASSERT_TRUE(run_main_loop_until([&] { return gtk_window_is_active(window); })) << label;
  }

  // Lets the toolkit and the page take in what the display sent, for `time`.
  static void settle(std::chrono::milliseconds time = std::chrono::milliseconds(30)) {
    const auto until = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < until) {
      while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  void press(std::string_view chord) {
    input_.press(chord);
    settle();
  }

  void type(std::string_view text) {
    input_.type(text, [] { settle(); });
  }

  // Clicks the middle of the element that the script expression `element` finds in the page of
  // `label`, once it is shown and enabled, with `button` (3: the right one).
  void click(const std::string& element, const std::string& label = "main", unsigned button = 1) {
    std::pair<int, int> at;
    ASSERT_NO_FATAL_FAILURE(find_middle(element, label, at));
    input_.click(at.first, at.second, button);
    settle();
  }

  // Moves the pointer onto the middle of `element` (as for click()) and waits until the page has
  // taken the move.
  void hover(const std::string& element, const std::string& label = "main") {
    std::pair<int, int> at;
    ASSERT_NO_FATAL_FAILURE(find_middle(element, label, at));
    input_.move(at.first, at.second);
    ASSERT_TRUE(page_until("return " + element + ".matches(':hover')", label)) << element;
  }

  // Clicks `element` of the main window with the pointer come to rest on it first, as a hand does
  // before it clicks, so that the page has taken the move before the press comes.
  void click_at_rest(const std::string& element) {
    ASSERT_NO_FATAL_FAILURE(hover(element));
    click(element);
  }

  // The main page takes 300 ms over the next pointer event `type`. Over a "pointerdown": the web
  // view sends it the keys typed meanwhile at once and the release only once the press is done, so
  // the first keys typed after the click reach the page before the click. Over a "pointermove": a
  // press that follows the move waits in the web view until the page has taken the move, while
  // keys typed after the click are sent on at once.
  void slow_next(std::string_view type) {
    js(fmt::format(
        "const busy = () => {{ const until = performance.now() + 300; while "
        "(performance.now() < until); }};"
        "window.addEventListener('{}', busy, {{capture: true, once: true}}); return null",
        type));
  }

  // The screen point of the middle of `element`, once a user can click it there.
  void find_middle(const std::string& element, const std::string& label,
                   std::pair<int, int>& point) {
    // As a user can click it: shown, enabled, and on top at its centre (nothing covers it, such
    // as the launch splash over a window built under it). Checked and measured by one script: the
    // list may draw a row anew between two scripts.
    std::string found;
    ASSERT_TRUE(run_main_loop_until(
        [&] {
          found = js("const e = " + element +
                         "; if (!e || e.getClientRects().length === 0 || e.disabled) return null;"
                         "e.scrollIntoView({block: 'nearest'}); const r = e.getBoundingClientRect();"
                         "const x = r.left + r.width / 2, y = r.top + r.height / 2;"
                         "const top = document.elementFromPoint(x, y);"
                         "return !!top && e.contains(top) ? [Math.round(x), Math.round(y)] : null",
                     label);
          return found.starts_with('[');
        },
        30))
        << element << "\n" << page_text(label);
    const auto at = nlohmann::json::parse(found);
    point = on_screen(label, at[0].get<int>(), at[1].get<int>());
  }

  // The screen point of (x, y) of the page of `label`.
  std::pair<int, int> on_screen(const std::string& label, int x, int y) {
    auto [window, view] = window_of(label);
    EXPECT_NE(window, nullptr) << label;
    if (window == nullptr) return {x, y};
    int origin_x = 0, origin_y = 0, view_x = 0, view_y = 0;
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(window)), &origin_x, &origin_y);
    gtk_widget_translate_coordinates(view, GTK_WIDGET(window), 0, 0, &view_x, &view_y);
    return {origin_x + view_x + x, origin_y + view_y + y};
  }

  // Opens the conversation of the row with `subject` by clicking it.
  void open(const std::string& subject) {
    click("row(" + quoted(subject) + ")");
    ASSERT_TRUE(page_until("return document.querySelector('.reading h1.subject')?.textContent === " + quoted(subject)))
        << page_text();
  }

  // ---- The servers ----

  // The flags of the message with `subject` in `mailbox` on the server; nothing when the mailbox
  // holds no such message.
  std::optional<std::string> server_flags(const std::string& mailbox, const std::string& subject) {
    auto out = dovecot_->doveadm(
        {"-f", "flow", "fetch", "-u", std::string(kUser), "flags", "mailbox", mailbox, "subject", subject});
    if (!out || out->find("flags=") == std::string::npos) return std::nullopt;
    std::string flags = out->substr(out->find("flags=") + 6);
    while (!flags.empty() && (flags.back() == '\n' || flags.back() == ' ')) flags.pop_back();
    return flags;
  }

  // Runs the window until `done` holds for the servers, asking them at most ten times a second.
  bool server_until(const std::function<bool()>& done, int seconds = 30) {
    auto next = std::chrono::steady_clock::now();
    return run_main_loop_until(
        [&] {
          if (std::chrono::steady_clock::now() < next) return false;
          next = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
          return done();
        },
        seconds);
  }

  bool has_flag(const std::string& mailbox, const std::string& subject, std::string_view flag) {
    auto flags = server_flags(mailbox, subject);
    return flags && flags->find(flag) != std::string::npos;
  }

  // Where the message with `subject` is on the server, and its flags: "INBOX \Seen".
  std::string server_place(const std::string& subject) {
    for (const char* mailbox : {"INBOX", "Archive", "Trash", "Projects", "Holidays"}) {
      if (auto flags = server_flags(mailbox, subject)) return fmt::format("{} {}", mailbox, *flags);
    }
    return "nowhere";
  }

  // The pop-out compose window the page opened last.
  std::string compose_window() {
    std::string label;
    EXPECT_TRUE(run_main_loop_until([&] {
      auto labels = shell_->window_labels();
      for (const std::string& l : labels.value_or(std::vector<std::string>{})) {
        if (l.starts_with("compose-")) label = l;
      }
      return !label.empty();
    })) << "no compose window opened";
    EXPECT_TRUE(page_until("return !!document.querySelector('textarea.body')", label)) << page_text(label);
    return label;
  }

  // How many compose windows are open.
  std::size_t compose_labels() {
    auto labels = shell_->window_labels().value_or(std::vector<std::string>{});
    return std::ranges::count_if(labels,
                                 [](const std::string& l) { return l.starts_with("compose-"); });
  }

  // The window with a label starting with `prefix` ("compose-") that maps next, given the keyboard
  // the moment it maps, as a window manager gives it to a new window; its label. Keys sent after
  // this reach it.
  std::string window_as_it_maps(std::string_view prefix = "compose-") {
    std::string label;
    GtkWindow* window = nullptr;
    EXPECT_TRUE(run_main_loop_until([&] {
      for (const std::string& l : shell_->window_labels().value_or(std::vector<std::string>{})) {
        if (l.starts_with(prefix)) label = l;
      }
      window = label.empty() ? nullptr : window_of(label).first;
      return window != nullptr && gtk_widget_get_mapped(GTK_WIDGET(window));
    })) << "no "
        << prefix << " window mapped";
    if (window != nullptr)
      input_.focus_window(gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(window))));
    return label;
  }

  // Types `text` as a brisk typist does, a key every 40 ms, while the window goes on.
  void type_briskly(std::string_view text) {
    input_.type(text, [] { settle(std::chrono::milliseconds(40)); });
  }

  // Closes the pop-out window of `label` as its close button does.
  void close_window(const std::string& label) {
    js("window.__tavrin.invoke('shell:window_close', {}); return null", label);
    ASSERT_TRUE(run_main_loop_until([&] { return !shell_->window_exists(label); })) << label;
  }

  static std::string quoted(const std::string& text) { return nlohmann::json(text).dump(); }

  // Finders shared by the scripts: a thread-list row by its subject (after a star; none while the
  // launch splash still covers the list built under it), a button by its accessible name or
  // text, a form field by its label, an option of a list box by its last piece of text, a folder
  // of the sidebar by its name.
  inline static const std::string kHelpers =
      "const row = (s) => document.querySelector('section.splash') ? undefined : "
      "[...document.querySelectorAll('.row[data-key]')].find((r) => r.querySelector('.subject')?.textContent.includes(s));"
      "const button = (n) => [...document.querySelectorAll('button')].find((b) => b.getAttribute('aria-label') === n "
      "|| b.textContent.trim() === n);"
      "const field = (n) => [...document.querySelectorAll('input, textarea')].find((i) => "
      "i.getAttribute('aria-label') === n || i.closest('label')?.querySelector('span')?.textContent === n);"
      "const option = (n) => [...document.querySelectorAll('[role=option]')].find((o) => "
      "o.lastElementChild?.textContent.trim() === n);"
      "const folder = (n) => [...document.querySelectorAll('nav button')].find((b) => "
      "b.textContent.trim().startsWith(n));";

  // Stand-ins for commands of the program's table (set before SetUp).
  std::function<void(ipc::CommandTable&)> add_commands_;
  tavrin::testing::TempDir root_{"tavrin-window-actions"};
  tavrin::testing::XInput input_;
  std::unique_ptr<tavrin::testing::Dovecot> dovecot_;
  std::unique_ptr<tavrin::testing::SmtpServer> smtp_;
  std::unique_ptr<GtkShell> shell_;
  RecordingOpener* opener_ = nullptr;  // owned by the shell
};

TEST_F(WindowActionTest, MailboxActionsFromKeysToolbarPickerAndPaletteReachTheServer) {
  {
    SCOPED_TRACE("open a conversation: it is read");
    open("Lunch on Friday");
    EXPECT_TRUE(server_until([&] { return has_flag("INBOX", "Lunch on Friday", "\\Seen"); }))
        << server_place("Lunch on Friday");
  }
  {
    SCOPED_TRACE("S stars it");
    press("s");
    EXPECT_TRUE(server_until([&] { return has_flag("INBOX", "Lunch on Friday", "\\Flagged"); }))
        << server_place("Lunch on Friday");
  }
  {
    SCOPED_TRACE("the toolbar marks it unread");
    click("button('Mark unread')");
    // Still in the inbox (a message that left it has no flag there either), now without \Seen.
    EXPECT_TRUE(server_until([&] {
      auto flags = server_flags("INBOX", "Lunch on Friday");
      return flags && flags->find("\\Seen") == std::string::npos;
    }))
        << server_place("Lunch on Friday");
    EXPECT_TRUE(page_until("return !!row('Lunch on Friday')?.classList.contains('unread')")) << listed();
  }
  {
    SCOPED_TRACE("E archives it");
    press("e");
    EXPECT_TRUE(server_until([&] {
      const std::string place = server_place("Lunch on Friday");
      return place.starts_with("Archive ") && place.find("\\Flagged") != std::string::npos;
    }))
        << server_place("Lunch on Friday");
    EXPECT_EQ(js("return !row('Lunch on Friday')"), "true");
  }
  {
    SCOPED_TRACE("the toolbar deletes a conversation");
    open("Quarterly report");
    click("button('Delete')");
    EXPECT_TRUE(server_until([&] { return server_place("Quarterly report").starts_with("Trash "); }))
        << server_place("Quarterly report");
  }
  {
    SCOPED_TRACE("V moves a conversation to a folder chosen by typing in the picker");
    open("Travel plans");
    press("v");
    ASSERT_TRUE(page_until("return !!option('Projects')")) << page_text();
    type("Proj");
    ASSERT_TRUE(page_until("return document.querySelector('[role=listbox][aria-label=\"Move to folder\"] "
                           "[aria-selected=true]')?.textContent.trim() === 'Projects'"))
        << page_text();
    press("Return");
    EXPECT_TRUE(server_until([&] { return server_place("Travel plans").starts_with("Projects "); }))
        << server_place("Travel plans");
    EXPECT_EQ(js("return !row('Travel plans')"), "true");
  }
  {
    SCOPED_TRACE("the toolbar's folder button creates a folder and moves the conversation into it");
    open("Garden photos");
    click("button('Move to folder')");
    ASSERT_TRUE(page_until("return !!option('Projects')")) << page_text();
    type("Holidays");
    ASSERT_TRUE(page_until("return !!option('Create “Holidays” and move')")) << page_text();
    press("Return");
    EXPECT_TRUE(server_until([&] { return server_place("Garden photos").starts_with("Holidays "); }))
        << server_place("Garden photos") << "\n" << dovecot_->log().substr(0, 2000);
  }
  {
    SCOPED_TRACE("Ctrl+K searches, and Enter opens the message found");
    press("ctrl+k");
    ASSERT_TRUE(page_until("return document.activeElement?.placeholder === 'Search mail or type a command…'"))
        << page_text();
    type("tulips");
    ASSERT_TRUE(page_until("return document.querySelector('#palette-item-0')?.textContent.includes('Tulips')"))
        << page_text();
    press("Return");
    ASSERT_TRUE(page_until(
        "return document.querySelector('.reading h1.subject')?.textContent === 'Tulips for the border'"))
        << page_text();
    EXPECT_TRUE(server_until([&] { return has_flag("INBOX", "Tulips for the border", "\\Seen"); }))
        << server_place("Tulips for the border");
  }
  EXPECT_EQ(listed(), R"("Greetings|Tulips for the border")");
}

// Answers a page's request for a file with the file at the path `data` points to, as a user
// picking it in the file chooser would.
gboolean choose_file(WebKitWebView*, WebKitFileChooserRequest* request, gpointer data) {
  const gchar* files[] = {static_cast<const std::string*>(data)->c_str(), nullptr};
  webkit_file_chooser_request_select_files(request, files);
  return TRUE;
}

// The dialogs the page loads the code of only when the user first asks for one: each opens from
// its button or key showing its content, closes with Escape, and opens again from the code loaded.
TEST_F(WindowActionTest, DialogsLoadedOnRequestOpenWithTheirContentAndCloseAgain) {
  struct Case {
    const char* name;
    const char* click;  // the element clicked (a script expression), or nullptr to press `key`
    const char* key;
    const char* shows;  // text of the dialog once its code has loaded
  };
  const Case kCases[] = {
      {"? lists the shortcuts", nullptr, "shift+question", "Keyboard shortcuts"},
      {"the title bar's attachments", "button('Attachments')", nullptr, "Attachment library"},
      {"the title bar's ask", "button('Ask your mailbox')", nullptr, "Ask your mailbox"},
      {"the title bar's settings", "button('Tavrin settings')", nullptr, "Tavrin settings"},
      {"the sidebar's settings", "document.querySelector('button.item.settings')", nullptr,
       "Settings"},
  };
  const std::string no_dialog = "return document.querySelector('[role=dialog]') === null";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (int round = 1; round <= 2; ++round) {
      SCOPED_TRACE(round);
      if (c.click != nullptr) {
        click(c.click);
      } else {
        press(c.key);
      }
      EXPECT_TRUE(page_until("return document.querySelector('[role=dialog]')?.innerText.includes(" +
                             quoted(c.shows) + ") === true"))
          << page_text();
      press("Escape");
      EXPECT_TRUE(page_until(no_dialog)) << page_text();
    }
  }
}

// A draft opened in the Drafts folder shows in the reading area in its composer, whose code the
// page loads with the first draft opened; the mail of the other folders still opens as before.
TEST_F(WindowActionTest, DraftOpenedInTheDraftsFolderShowsInItsComposerInPlace) {
  ASSERT_TRUE(dovecot_->save(kUser, "Drafts", letter(9, "Plan for Monday", "First ideas")));
  click("button('Sync now')");
  click("folder('Drafts')");
  ASSERT_TRUE(page_until("return !!row('Plan for Monday')", "main", 60)) << listed() << "\n"
                                                                         << page_text();
  click("row('Plan for Monday')");
  EXPECT_TRUE(
      page_until("return field('Subject')?.value === 'Plan for Monday' && "
                 "!!document.querySelector('.reading textarea')?.value.includes('First ideas')"))
      << page_text();
  click("folder('Inbox')");
  ASSERT_TRUE(page_until("return !!row('Lunch on Friday')")) << listed();
  open("Lunch on Friday");
  EXPECT_EQ(js("return field('Subject') === undefined"), "true") << page_text();
}

// Received mail as the SMTP server took it, for failure messages.
std::string describe(const std::vector<tavrin::testing::ReceivedMail>& mails) {
  std::string out;
  for (const auto& m : mails) out += fmt::format("to {}:\n{}\n", fmt::join(m.rcpt_tos, ", "), m.raw.substr(0, 1500));
  return out.empty() ? "nothing received" : out;
}

TEST_F(WindowActionTest, ReplyAndNewMessageWithAnAttachmentAreSentFromTheirWindows) {
  {
    SCOPED_TRACE("R answers the open conversation in a compose window; its Send button sends the reply");
    open("Lunch on Friday");
    press("r");
    const std::string reply = compose_window();
    ASSERT_NO_FATAL_FAILURE(focus(reply));
    ASSERT_TRUE(page_until("return field('Subject')?.value === 'Re: Lunch on Friday'", reply)) << page_text(reply);
    click("document.querySelector('textarea.body')", reply);
    press("ctrl+Home");
    type("Noon suits me");
    ASSERT_TRUE(page_until("return document.querySelector('textarea.body').value.startsWith('Noon suits me')", reply))
        << page_text(reply);
    click("button('Send')", reply);
    ASSERT_TRUE(server_until([&] { return smtp_->received().size() == 1; })) << describe(smtp_->received());
    const auto mail = smtp_->received()[0];
    EXPECT_EQ(mail.rcpt_tos, std::vector<std::string>{"bob@example.org"});
    EXPECT_NE(mail.raw.find("Subject: Re: Lunch on Friday"), std::string::npos) << mail.raw;
    EXPECT_NE(mail.raw.find("In-Reply-To: <w1@example.org>"), std::string::npos) << mail.raw;
    EXPECT_NE(mail.raw.find("Noon suits me"), std::string::npos) << mail.raw;
    EXPECT_TRUE(server_until([&] { return server_flags("Sent", "Re: Lunch on Friday").has_value(); }));
    EXPECT_TRUE(run_main_loop_until([&] { return !shell_->window_exists(reply); })) << "the window stayed open";
  }
  {
    SCOPED_TRACE("Ctrl+N writes a new message; a file chosen with the attach button goes with it");
    const fs::path chart = fs::path(TAVRIN_TEST_DATA_DIR) / "compose" / "chart.png";
    ASSERT_NO_FATAL_FAILURE(focus("main"));
    press("ctrl+n");
    const std::string compose = compose_window();
    ASSERT_NO_FATAL_FAILURE(focus(compose));
    // The file chooser the attach button asks for picks the chart, as the user would in it.
    auto [window, view] = window_of(compose);
    ASSERT_NE(view, nullptr);
    std::string chosen = chart.string();
    g_signal_connect(view, "run-file-chooser", G_CALLBACK(&choose_file), &chosen);
    // WebKit hands keys to the page one at a time and a click at once, so on a loaded machine a
    // click can overtake keys typed before it: each field holds its text before the next is clicked.
    const std::pair<std::string, std::string> fields[] = {
        {"field('To')", "carol@example.org"},
        {"field('Subject')", "Figures"},
        {"document.querySelector('textarea.body')", "The chart is attached."},
    };
    for (const auto& [element, text] : fields) {
      click(element, compose);
      type(text);
      ASSERT_TRUE(page_until("return " + element + "?.value === " + nlohmann::json(text).dump(), compose))
          << page_text(compose);
    }
    click("button('Attach')", compose);
    ASSERT_TRUE(page_until("return document.querySelector('.chip-file .name')?.textContent === 'chart.png'", compose))
        << page_text(compose);
    g_signal_handlers_disconnect_by_data(view, &chosen);
    click("button('Send')", compose);
    ASSERT_TRUE(server_until([&] { return smtp_->received().size() == 2; })) << describe(smtp_->received());
    const auto mail = smtp_->received()[1];
    EXPECT_EQ(mail.rcpt_tos, std::vector<std::string>{"carol@example.org"});
    EXPECT_NE(mail.raw.find("Subject: Figures"), std::string::npos) << mail.raw;
    EXPECT_NE(mail.raw.find("The chart is attached."), std::string::npos) << mail.raw;
    EXPECT_NE(mail.raw.find("chart.png"), std::string::npos) << mail.raw;
    // The image's bytes, as the first line of their base64 form.
    const std::string bytes = tavrin::testing::read_file(chart);
    gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), 57);
    EXPECT_NE(mail.raw.find(encoded), std::string::npos) << mail.raw;
    g_free(encoded);
    EXPECT_TRUE(server_until([&] { return server_flags("Sent", "Figures").has_value(); }));
  }
}

// Each line of plain-text mail takes its direction from its own first letter, whatever the
// interface's language: the Arabic line keeps to the right edge, the English line to the left.
TEST_F(WindowActionTest, PlainTextMailTakesEachParagraphsOwnDirectionInEitherLanguage) {
  // Each text line of the open message's frame: its first word and the edge it keeps to.
  auto sides = [&] {
    return js(
        "const d = document.querySelector('.reading iframe')?.contentDocument; if (!d?.body) return null;"
        "const edge = d.body.getBoundingClientRect(); const out = [];"
        "const walk = d.createTreeWalker(d.body, NodeFilter.SHOW_TEXT);"
        "for (let n = walk.nextNode(); n; n = walk.nextNode()) {"
        "  if (!n.textContent.trim()) continue;"
        "  const range = d.createRange(); range.selectNodeContents(n); const r = range.getBoundingClientRect();"
        "  const side = Math.abs(r.left - edge.left) < 2 ? 'left' : Math.abs(edge.right - r.right) < 2 ? 'right' : '?';"
        "  out.push(n.textContent.trim().split(' ')[0] + ' ' + side);"
        "} return out;");
  };
  const std::string want = R"(["مرحبا، right","Hello, left"])";
  for (std::string_view language : {"en", "ar"}) {
    SCOPED_TRACE(language);
    if (language == "ar") {
      js("await window.__tavrin.invoke('set_setting', {key: 'locale', value: 'ar'}); location.reload(); return null");
      ASSERT_TRUE(page_until("return document.documentElement.lang.startsWith('ar') && !!row('Greetings')", "main", 60))
          << page_text();
    }
    open("Greetings");
    EXPECT_TRUE(run_main_loop_until([&] { return sides() == want; }))
        << sides() << "\n" << js("return document.querySelector('.reading iframe')?.contentDocument.body.innerHTML");
  }
}

// ---- Typing and clicking where the page is not ready yet or could move ----

// A user who asks for a message and types at once loses nothing: every key typed from the moment
// the message is asked for lands in order, in To for a new message and at the start of the body
// for a reply, however long the draft and its window take. Those typed before the compose window
// has the focus are no shortcuts of the mailbox (E would archive the open conversation, S star it),
// even when the mailbox is slow to take keys and they reach it well after the focus moved, or slow
// to take the press of a button, so that keys typed after the click reach it before the click.
TEST_F(WindowActionTest, TypedAtOnceLandsInToOrAtTheStartOfTheReply) {
  const std::string ahead = "yes, see you ";
  const std::string typed = "abcdefghijklmnopqrstuvwxyz0123456789";
  const std::string body = "document.querySelector('textarea.body')";
  const std::string reply_start =
      body + "?.value.slice(0, " + std::to_string(ahead.size() + typed.size()) + ")";
  const std::string to = "field('To')?.value";
  const auto click_compose = [&] {
    click_at_rest("document.querySelector('.sidebar button.compose')");
  };
  // On the conversation that the slow mailbox opened.
  const auto click_reply = [&] { click_at_rest("button('Reply R')"); };
  // Moved onto and pressed at once, as a quick hand does.
  const auto click_reply_at_once = [&] { click("button('Reply R')"); };
  const auto reply_to_lunch = [&] {
    open("Lunch on Friday");
    press("r");
  };
  // What of the mailbox is slow.
  enum class Slow { kNothing, kKeys, kPress, kMove };
  struct Case {
    const char* how;
    std::function<void()> ask;
    std::string lands;  // script expression: the text of the field the keys go to
    Slow slow = Slow::kNothing;
  };
  const Case kCases[] = {
      {"Ctrl+N", [&] { press("ctrl+n"); }, to},
      {"the Compose button", click_compose, to},
      {"the Compose button in a mailbox slow to take the press", click_compose, to, Slow::kPress},
      {"the Reply button in a mailbox slow to take the press", click_reply, reply_start,
       Slow::kPress},
      {"the Reply button moved to and pressed at once in a mailbox slow to take the move",
       click_reply_at_once, reply_start, Slow::kMove},
      {"R on an open conversation", reply_to_lunch, reply_start},
      {"R on an open conversation in a busy mailbox", reply_to_lunch, reply_start, Slow::kKeys},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.how);
    ASSERT_NO_FATAL_FAILURE(focus("main"));
    if (c.slow == Slow::kKeys) {
      // The page takes 150 ms over each key from here: the keys typed ahead are still on their way
      // to it when the compose window takes the focus.
      js("window.__busy = () => { const until = performance.now() + 150; while (performance.now() "
         "< until); };"
         "window.addEventListener('keydown', window.__busy, true); return null");
    } else if (c.slow == Slow::kPress || c.slow == Slow::kMove) {
      // The conversation stays open behind (E and S would act on it).
      ASSERT_NO_FATAL_FAILURE(open("Lunch on Friday"));
      slow_next(c.slow == Slow::kPress ? "pointerdown" : "pointermove");
    }
    ASSERT_NO_FATAL_FAILURE(c.ask());
    type_briskly(ahead);
    const std::string compose = window_as_it_maps();
    ASSERT_FALSE(compose.empty());
    if (c.slow == Slow::kKeys) {
      // The window's own process, slow as well, hands them on one at a time, 700 ms apart.
      for (int round = 0; round < 10; ++round) {
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
      }
      js("window.removeEventListener('keydown', window.__busy, true); return null");
    }
    type_briskly(typed);
    EXPECT_TRUE(page_until("return " + c.lands + " === " + quoted(ahead + typed), compose))
        << js("return [field('To')?.value, " + body + "?.value]", compose);
    ASSERT_NO_FATAL_FAILURE(close_window(compose));
    // Seconds after the keys typed ahead: an archive or a star would show by now, and so would a
    // second compose window (a late space on the focused Compose button).
    EXPECT_EQ(js("const r = row('Lunch on Friday'); return r ? !!r.querySelector('.star') : 'gone'"), "false")
        << page_text();
    EXPECT_EQ(compose_labels(), 0u);
  }
}

// Tab goes from To to Subject and from Subject to the body, typed at once as well: the Cc button
// beside To is no stop between them, so a space meant for the subject does not open Cc and Bcc;
// Ctrl+Shift+C opens them from the keyboard.
TEST_F(WindowActionTest, TypedAtOnceTabGoesFromToToSubjectToBodyPastTheCcButton) {
  press("ctrl+n");
  const std::string compose = window_as_it_maps();
  ASSERT_FALSE(compose.empty());
  type_briskly("carol@example.org");
  press("Tab");
  type_briskly("Lunch plans");
  press("Tab");
  type_briskly("See you at noon");
  const std::string fields =
      "return [field('To')?.value, field('Subject')?.value, "
      "document.querySelector('textarea.body')?.value, !!field('Cc'), !!field('Bcc')]";
  const std::string want = R"(["carol@example.org","Lunch plans","See you at noon",false,false])";
  EXPECT_TRUE(run_main_loop_until([&] { return js(fields, compose) == want; }))
      << js(fields, compose);

  press("ctrl+shift+c");
  ASSERT_TRUE(page_until(
      "return !!field('Cc') && document.activeElement === field('Cc') && !!field('Bcc')", compose))
      << js(fields, compose);
  type_briskly("dave@example.org");
  EXPECT_TRUE(page_until("return field('Cc').value === 'dave@example.org'", compose))
      << js(fields, compose);
}

// A display without a window manager (a kiosk session, some remote desktops): nobody but the
// program gives a new window the keyboard, and the focus stays where XSetInputFocus put it, here
// on the main window. Ctrl+N opens the composer, and what is typed at once lands in its fields: To,
// and after Tab, the Subject. Back in the main window, Ctrl+N opens another.
TEST_F(WindowActionTest, WithoutWindowManagerCtrlNOpensTheComposerAndTypedKeysLandInItsFields) {
  ASSERT_STREQ(gdk_x11_screen_get_window_manager_name(gdk_screen_get_default()), "unknown")
      << "the display runs a window manager";
  ASSERT_NO_FATAL_FAILURE(focus("main"));
  press("ctrl+n");
  type_briskly("carol@example.org");
  press("Tab");
  type_briskly("Lunch plans");
  std::string compose;
  ASSERT_TRUE(run_main_loop_until([&] {
    for (const std::string& l : shell_->window_labels().value_or(std::vector<std::string>{})) {
      if (l.starts_with("compose-")) compose = l;
    }
    return !compose.empty();
  })) << "Ctrl+N opened no compose window";
  const std::string fields = "return [field('To')?.value, field('Subject')?.value]";
  const std::string want = R"(["carol@example.org","Lunch plans"])";
  EXPECT_TRUE(run_main_loop_until([&] { return js(fields, compose) == want; })) << js(fields, compose);
  EXPECT_TRUE(gtk_window_is_active(window_of(compose).first)) << "the composer has not the keyboard";

  ASSERT_NO_FATAL_FAILURE(focus("main"));
  press("ctrl+n");
  EXPECT_TRUE(run_main_loop_until([&] { return compose_labels() == 2; })) << "no second compose window";
}

// Keys typed at once after asking for the command palette or the move picker land in its search
// field, in order, and none is taken as a shortcut of the mailbox behind it: the palette is there
// from the start, and the picker shows as it is asked for, before it knows which messages it moves.
TEST_F(WindowActionTest, TypedAtOnceLandsInThePaletteOrMovePickersSearch) {
  const std::string palette = "document.querySelector('.palette input')";
  const std::string picker = "document.querySelector('input[aria-label=\"Move to folder\"]')";
  struct Case {
    const char* how;
    std::function<void()> ask;
    std::string field;
  };
  const Case kCases[] = {
      {"Ctrl+K", [&] { input_.press("ctrl+k"); }, palette},
      {"V on an open conversation",
       [&] {
         open("Lunch on Friday");
         input_.press("v");
       },
       picker},
      // Typed once the press has reached the page: the engine may hand the page keys before mouse
      // events sent earlier, which no page can undo.
      {"the toolbar's folder button",
       [&] {
         open("Lunch on Friday");
         js("window.__pressed = false; const once = {capture: true, once: true};"
            "addEventListener('mousedown', () => (window.__pressed = true), once); return null");
         click("button('Move to folder')");
         ASSERT_TRUE(page_until("return window.__pressed"));
       },
       picker},
      {"V on ticked rows",
       [&] {
         click("row('Lunch on Friday').querySelector('input.tick')");
         input_.press("v");
       },
       picker},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.how);
    ASSERT_NO_FATAL_FAILURE(focus("main"));
    c.ask();
    // Each of r, j and a is a shortcut of the mailbox (reply, next conversation, reply to all).
    type_briskly("proj");
    EXPECT_TRUE(page_until("return " + c.field + "?.value === 'proj'")) << js(
        "return [" + c.field + "?.value ?? null, document.activeElement?.outerHTML.slice(0, 120)]");
    EXPECT_EQ(shell_->window_labels().value_or(std::vector<std::string>{}).size(), 1u);
    press("Escape");
    ASSERT_TRUE(
        page_until("return !" + c.field + " || " + c.field + ".getClientRects().length === 0"));
    const std::string untick =
        "document.querySelectorAll('.row.ticked input.tick').forEach((t) => t.click());";
    js(untick + "return null");
  }
}

// Rows stay where the user aims: ticking the first row keeps the header's height, so a click on
// where the second row's box was ticks that row instead of opening it; and a row is as tall before
// its snippet arrives as after.
TEST_F(WindowActionTest, ListStaysPutWhenARowIsTickedOrItsSnippetArrives) {
  // Each row's top and height in the page, and the centre of its tick box.
  const std::string rows =
      "return [...document.querySelectorAll('.row[data-key]')].map((r) => { const b = "
      "r.getBoundingClientRect();"
      "const t = r.querySelector('input.tick').getBoundingClientRect();"
      "return [Math.round(b.top), Math.round(b.height), Math.round(t.left + t.width / 2),"
      "Math.round(t.top + t.height / 2)]; })";
  const std::string state =
      "return [document.querySelectorAll('.row.ticked').length, "
      "document.querySelectorAll('.row.open').length, "
      "!!document.querySelector('.reading h1.subject')]";
  {
    SCOPED_TRACE("tick the first row, then the second where its box was");
    const auto before = nlohmann::json::parse(js(rows));
    ASSERT_GE(before.size(), 2u) << before.dump();
    for (int n : {0, 1}) {
      auto [x, y] = on_screen("main", before[n][2].get<int>(), before[n][3].get<int>());
      input_.move(x, y);
      settle();
      input_.click(x, y);
      settle();
    }
    EXPECT_TRUE(run_main_loop_until([&] { return js(state) == "[2,0,false]"; })) << js(state);
    EXPECT_EQ(js(rows), before.dump());
    click("button('Clear selection')");
    ASSERT_TRUE(page_until("return document.querySelectorAll('.row.ticked').length === 0"))
        << page_text();
  }
  {
    SCOPED_TRACE("a snippet arrives for a row that had none");
    // A letter without text has no snippet until one is stored for it, as a letter whose body is
    // fetched after its headers has none until then.
    const std::string subject = "Nothing but a subject";
    ASSERT_TRUE(dovecot_->save(kUser, "INBOX", letter(7, subject, "")));
    js("await window.__tavrin.invoke('sync_now', {accountId: null}); return null");
    const std::string snippet =
        "row(" + quoted(subject) + ")?.querySelector('.snippet')?.textContent";
    ASSERT_TRUE(page_until("return " + snippet + " === ''", "main", 60)) << listed();
    settle(std::chrono::milliseconds(500));
    const std::string without = js(rows);
    // The snippet arrives: stored, and the page told, as the engine does once a body is stored.
    const std::string text = "Moved to Thursday, same room";
    auto written = shell_->state()->db.with_conn([&](store::Connection& c) -> core::Result<void> {
      TV_TRY(c.execute("UPDATE messages SET snippet = ?2 WHERE subject = ?1", subject, text));
      TV_TRY(
          c.execute("UPDATE threads SET snippet = ?2 WHERE id IN (SELECT thread_id FROM messages "
                    "WHERE subject = ?1)",
                    subject, text));
      return core::ok();
    });
    ASSERT_TRUE(written.has_value()) << written.error().debug();
    shell_->emit_all("mail:updated", nlohmann::ordered_json::object());
    ASSERT_TRUE(page_until("return " + snippet + " === " + quoted(text))) << page_text();
    EXPECT_EQ(js(rows), without);
  }
}

// ---- Keys typed right after a click ----

// A click on a row, and 60 ms later the keys of one action sent as one burst, right after start,
// as a user acts on the message just clicked: the key acts on the clicked conversation, whose
// opening the click's release brings, and nothing typed for it opens or fills a compose window.
struct KeysAfterAClick {
  const char* name;
  std::string subject;  // of the row clicked
  std::string keys;     // typed at once after the click; "\n" stands for Enter
  // Where the key put the message on the server, and the flag it set there ("" for none).
  std::string mailbox;
  std::string flag;
  bool opens_compose = false;  // R: a reply to the clicked conversation, and nothing else
};

void PrintTo(const KeysAfterAClick& c, std::ostream* out) { *out << c.name; }

class WindowKeysAfterAClickTest : public WindowActionTest,
                                  public ::testing::WithParamInterface<KeysAfterAClick> {};

TEST_P(WindowKeysAfterAClickTest, KeysAfterAClickActOnTheClickedConversation) {
  const KeysAfterAClick& c = GetParam();
  std::pair<int, int> at;
  ASSERT_NO_FATAL_FAILURE(find_middle("row(" + quoted(c.subject) + ")", "main", at));
  // Right after start the page is busy with what the start brings in, at times over the press:
  // here always, so that the keys come while the press is still on the page.
  slow_next("pointerdown");
  input_.click(at.first, at.second);
  settle(std::chrono::milliseconds(60));
  const auto enter = c.keys.find('\n');
  input_.type(c.keys.substr(0, enter), [] {});
  if (enter != std::string::npos) input_.press("Return");

  if (c.opens_compose) {
    const std::string compose = compose_window();
    ASSERT_FALSE(compose.empty());
    EXPECT_TRUE(
        page_until("return field('Subject')?.value === " + quoted("Re: " + c.subject), compose))
        << js("return field('Subject')?.value", compose);
  } else {
    EXPECT_TRUE(server_until([&] {
      const std::string place = server_place(c.subject);
      return place.starts_with(c.mailbox + " ") && place.find(c.flag) != std::string::npos;
    })) << server_place(c.subject)
        << "\n"
        << page_text();
  }
  // The other rows stayed as they were: the key acted on the clicked row only.
  for (const char* other : {"Lunch on Friday", "Greetings"}) {
    EXPECT_EQ(server_place(other), "INBOX ") << other;
  }
  EXPECT_EQ(compose_labels(), c.opens_compose ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, WindowKeysAfterAClickTest,
    ::testing::Values(KeysAfterAClick{"V_moves_to_the_folder_named", "Travel plans", "vProjects\n",
                                      "Projects", ""},
                      KeysAfterAClick{"E_archives", "Quarterly report", "e", "Archive", ""},
                      KeysAfterAClick{"S_stars", "Garden photos", "s", "INBOX", "\\Flagged"},
                      KeysAfterAClick{"R_replies", "Tulips for the border", "r", "", "", true}),
    [](const ::testing::TestParamInfo<KeysAfterAClick>& param) {
      return std::string(param.param.name);
    });

// ---- Typing into a provider's field the moment it shows ----

// A user with no AI key yet, the key commands checking keys with a loopback service standing in for
// the Anthropic and OpenRouter APIs, and keys kept in gnome-keyring.
class WindowProviderFieldTest : public WindowActionTest {
 protected:
  void SetUp() override {
    // libsecret binds to the session bus once per process; CTest runs each test in its own.
    tavrin::testing::use_private_keyring();
    add_commands_ = keys_.commands(platform::system_secret_vault());
    ASSERT_NO_FATAL_FAILURE(WindowActionTest::SetUp());
  }

  ai::testing::KeyCheckingService keys_;
};

// A click on a provider's tab in Settings, then a key of 36 characters typed at 40 ms from the
// moment its field shows, and Save: the key stored is the one typed, from its first character on.
TEST_F(WindowProviderFieldTest, KeysAfterAClickOnAProviderTabAllReachItsStoredKey) {
  struct Case {
    const char* tab;
    const char* placeholder;  // of the tab's key field
    const char* credential;
    std::string key;
  };
  const Case kCases[] = {
      {"OpenRouter", "sk-or-…", "openrouter_api_key", "sk-or-v1-0123456789abcdefghijklmnopq"},
      {"Claude · Anthropic", "sk-ant-…", "anthropic_api_key",
       "sk-ant-0123456789abcdefghijklmnopqrs"},
  };
  const std::string key_field = "document.querySelector('[role=dialog] input[type=password]')";
  click("document.querySelector('button.item.settings')");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.tab);
    ASSERT_EQ(c.key.size(), 36u);
    click(
        "[...document.querySelectorAll('[role=dialog] [role=tab]')].find((t) => "
        "t.textContent.trim() "
        "=== " +
        quoted(c.tab) + ")");
    ASSERT_TRUE(page_until("return " + key_field + "?.placeholder === " + quoted(c.placeholder)))
        << page_text();
    type_briskly(c.key);
    // The web process may still be handling the last keys.
    EXPECT_TRUE(page_until("return " + key_field + ".value === " + quoted(c.key)))
        << js("return " + key_field + ".value");
    click("button('Save')");
    std::optional<std::string> stored;
    EXPECT_TRUE(run_main_loop_until([&] {
      auto read = platform::system_secret_vault().read(c.credential);
      stored = read ? read->value_or("") : "";
      return !stored->empty();
    })) << page_text();
    EXPECT_EQ(stored, c.key);
    // The tab shows its key as set before the next tab is chosen.
    ASSERT_TRUE(page_until("return !" + key_field)) << page_text();
  }
}

// ---- Keys at a held key's pace ----

// A folder of 10,000 conversations from the store, with no server behind it (no engine runs): the
// list shows its first page, and loads the next as the user reaches its end.
class WindowHeldKeyTest : public WindowActionTest {
 protected:
  static constexpr int kFolderSize = 10'000;

  void SetUp() override {
    ASSERT_TRUE(input_.ok()) << input_.problem();
    const fs::path data_dir = root_.path() / "data";
    {
      auto db = store::open_database(data_dir / "tavrin.db");
      ASSERT_TRUE(db.has_value()) << db.error().debug();
      ASSERT_TRUE(db->with_conn([&](store::Connection& c) -> core::Result<void> {
        TV_TRY(store::insert_account(c, store::testing::make_account("acct-1", std::string(kUser))));
        TV_TRY(store::write_setting(c, "locale", "en"));
        TV_TRY(c.execute_batch(
            "INSERT INTO folders (account_id, imap_name, role, display_name) VALUES ('acct-1', 'INBOX', 'inbox', "
            "'Inbox')"));
        const std::int64_t inbox = c.last_insert_rowid();
        auto tx = TV_TRY(store::Transaction::begin(c));
        for (int n = 1; n <= kFolderSize; ++n) {
          TV_TRY(store::store_message(
              c,
              store::testing::make_message("acct-1", inbox, static_cast<std::uint32_t>(n), fmt::format("m{}@x", n),
                                           fmt::format("subject{}", n), 1'700'000'000 + n),
              false));
        }
        return tx.commit();
      }));
    }
    ShellOptions options = test_shell_options(root_.path());
    options.data_dir = data_dir;
    options.engines = std::make_unique<NoSyncEngines>();
    options.opener = std::make_unique<RecordingOpener>();
    shell_ = std::make_unique<GtkShell>(std::move(options));
    auto ready = shell_->setup({"tavrin"});
    ASSERT_TRUE(ready.has_value()) << ready.error().debug();
    ASSERT_TRUE(page_until("return !!row('subject10000')", "main", 60)) << page_text();
    ASSERT_NO_FATAL_FAILURE(focus("main"));
  }

  // The subject of the open row, the n-th from the top being "subject<10,001 - n>".
  std::string open_row() { return js("return document.querySelector('.row.open .subject')?.textContent.trim() ?? null"); }
};

// J held down: 300 presses 10 ms apart, a keyboard's repeat, from no open row. Each is taken, in
// order, past the end of the first page loaded (100 rows) and of those after it: the open row goes
// on moving until it is the 300th, and stays there. A loaded machine may take its time over the
// presses; a list that stops moving for ten seconds has stopped.
TEST_F(WindowHeldKeyTest, HeldKeyJStepsThroughTheWholeFolderLoadingItsNextPages) {
  for (int n = 0; n < 300; ++n) {
    input_.press("j");
    settle(std::chrono::milliseconds(10));
  }
  const std::string row_300 = quoted(fmt::format("subject{}", kFolderSize + 1 - 300));
  std::string seen = open_row();
  auto moved = std::chrono::steady_clock::now();
  run_main_loop_until(
      [&] {
        settle(std::chrono::milliseconds(250));
        if (std::string now = open_row(); now != seen) {
          seen = std::move(now);
          moved = std::chrono::steady_clock::now();
        }
        return seen == row_300 || std::chrono::steady_clock::now() - moved > std::chrono::seconds(10);
      },
      280);
  EXPECT_EQ(seen, row_300) << js("return document.querySelectorAll('.row[data-key]').length") << " rows drawn";
  settle(std::chrono::milliseconds(1000));
  EXPECT_EQ(open_row(), row_300);
}

// A key of 36 characters typed at once into the provider's key field of a page slow to take each
// key, as on a loaded machine, and Save clicked right after the last: the web view hands the page
// the click at once and the keys one at a time, yet Save stores all 36.
TEST_F(WindowProviderFieldTest, HeldKeysTypedRightBeforeAClickOnSaveAllReachTheStoredKey) {
  const std::string key = "sk-or-v1-0123456789abcdefghijklmnopq";
  ASSERT_EQ(key.size(), 36u);
  const std::string key_field = "document.querySelector('[role=dialog] input[type=password]')";
  click("document.querySelector('button.item.settings')");
  click("[...document.querySelectorAll('[role=dialog] [role=tab]')].find((t) => t.textContent.trim() === "
        "'OpenRouter')");
  ASSERT_TRUE(page_until("return " + key_field + "?.placeholder === 'sk-or-…'")) << page_text();
  ASSERT_EQ(js("return document.activeElement === " + key_field), "true") << page_text();
  // Each key costs the page 30 ms: the last keys are still on their way when the click comes (the
  // page answers the click's search for Save between two keys).
  js("window.__slow = () => { const until = performance.now() + 30; while (performance.now() < until); };"
     "addEventListener('keydown', window.__slow, true); return null");
  input_.type(key, [] {});
  click("button('Save')");
  std::optional<std::string> stored;
  EXPECT_TRUE(run_main_loop_until([&] {
    auto read = platform::system_secret_vault().read("openrouter_api_key");
    stored = read ? read->value_or("") : "";
    return !stored->empty();
  })) << page_text();
  EXPECT_EQ(stored, key) << js("return " + key_field + "?.value ?? null");
  js("removeEventListener('keydown', window.__slow, true); return null");
}

// ---- Inside an open message ----
// The message's frame runs no script, and the web view runs no event listener in it either; its
// links, the pointer over them, the keys pressed in it and its context menu still behave as the
// window's own, and nothing a mail carries runs, reaches the bridge or loads unasked.

// An HTML letter from Bob.
std::string html_letter(int n, std::string_view subject, std::string_view html) {
  return fmt::format(
      "From: Bob Sender <bob@example.org>\r\nTo: {}\r\nSubject: {}\r\nMessage-ID: <h{}@example.org>\r\n"
      "Date: Tue, 3 Mar 2026 15:00:00 +0000\r\nMIME-Version: 1.0\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
      "{}\r\n",
      kUser, subject, n, html);
}

constexpr const char* kLinksMail = R"html(<p>Hello Ann,</p>
<p>The offer: <a href="https://shop.example/offer">Plain offer</a></p>
<p>Your account: <a href="https://evil.example/login">bank.example</a></p>
<p>Write to <a href="mailto:bob@example.org">Bob</a> any time.</p>
<p>Some words to click on, away from every link.</p>)html";

// Everything here would reach the web server (or the opener, through the bridge) if it ran or
// loaded; the one plain remote image may load once the user asks for it.
constexpr const char* kHostileMail = R"html(<html><head>
<meta http-equiv="refresh" content="0;url={web}/refresh"><base href="{web}/base/">
<link rel="stylesheet" href="{web}/stylesheet"><script>fetch('{web}/head-script')</script>
<style>body {{ background: url({web}/style-block) }}</style>
</head><body onload="fetch('{web}/body-onload')">
<p>Nothing in this letter runs.</p>
<img src="{web}/remote.png" alt="remote">
<img src="x" onerror="fetch('{web}/onerror')">
<svg onload="fetch('{web}/svg-onload')"><image href="{web}/svg-image"/><script>fetch('{web}/svg-script')</script></svg>
<p><a href="javascript:fetch('{web}/javascript-link')">A script link</a></p>
<p><a href=" JaVaScRiPt:parent.__tavrin.invoke('shell:open_url', {{url: '{web}/bridge-link'}})">A bridge link</a></p>
<iframe src="{web}/iframe"></iframe>
<iframe srcdoc="&lt;script&gt;parent.parent.__tavrin.invoke('shell:open_url', {{url: '{web}/srcdoc'}})&lt;/script&gt;"></iframe>
<object data="{web}/object"></object><embed src="{web}/embed"><video poster="{web}/poster" src="{web}/video"></video>
<img srcset="{web}/srcset 1x" src="data:image/gif;base64,R0lGODlhAQABAAAAACw=">
<div style="background-image:url({web}/inline-style)">Styled</div>
<form action="{web}/form"><button>Send the form</button></form>
<script>window.webkit.messageHandlers.tavrin.postMessage({{cmd: 'shell:open_url', args: {{url: '{web}/handler'}}}})</script>
<img src="y" onerror="window.webkit.messageHandlers.tavrin.postMessage({{cmd: 'shell:open_url', args: {{url: '{web}/handler-onerror'}}}})">
</body></html>)html";

// A newsletter whose images come from the web server, and a paragraph sized in viewport units,
// which grows with the frame.
constexpr int kNewsImages = 3;
constexpr const char* kNewsMail = R"html(<table width="600" align="center"><tr><td>
<h1>Weekly news</h1>
<img src="{web}/img/1.png"><p>The first story of the week.</p>
<img src="{web}/img/2.png"><p>The second story, a longer one about the garden and its tulips.</p>
<img src="{web}/img/3.png"><p>The third story.</p>
<p style="padding-bottom:100vh">Unsubscribe at any time.</p>
</td></tr></table>)html";

class WindowActionFrameTest : public WindowActionTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(WindowActionTest::SetUp());
    const std::string image = tavrin::testing::read_file(fs::path(TAVRIN_TEST_DATA_DIR) / "message" / "banner.png");
    web_.route("GET", "/remote.png", tavrin::testing::FakeReply::http(200, image, {{"Content-Type", "image/png"}}));
    for (int k = 1; k <= kNewsImages; ++k) {
      web_.route("GET", fmt::format("/img/{}.png", k), [this, k, image](const tavrin::testing::FakeRequest&) {
        std::unique_lock lock(images_mutex_);
        images_released_.wait(lock, [&] { return released_images_ >= k; });
        return tavrin::testing::FakeReply::http(200, image, {{"Content-Type", "image/png"}});
      });
    }
    // Each letter arrives in a second of its own, so the list (newest arrival first) shows them
    // in a fixed order above the inbox's letters: Links to follow, Hostile content, Weekly news.
    const std::string web = web_.base_url();
    const std::pair<std::string, std::string> letters[] = {
        {"Weekly news", fmt::format(fmt::runtime(kNewsMail), fmt::arg("web", web))},
        {"Hostile content", fmt::format(fmt::runtime(kHostileMail), fmt::arg("web", web))},
        {"Links to follow", kLinksMail},
    };
    int n = 0;
    for (const auto& [subject, html] : letters) {
      const std::time_t before = std::time(nullptr);
      ASSERT_TRUE(run_main_loop_until([&] { return std::time(nullptr) != before; }));
      ASSERT_TRUE(dovecot_->save(kUser, "INBOX", html_letter(++n, subject, html)));
    }
    js("await window.__tavrin.invoke('sync_now', {accountId: null}); return null");
    ASSERT_TRUE(page_until("return !!row('Links to follow') && !!row('Hostile content') && !!row('Weekly news')", "main",
                           60))
        << listed();
  }

  void TearDown() override {
    // A held image request would keep the web server from closing.
    release_images(kNewsImages);
    WindowActionTest::TearDown();
  }

  void release_images(int count) {
    {
      std::lock_guard lock(images_mutex_);
      released_images_ = std::max(released_images_, count);
    }
    images_released_.notify_all();
  }

  // The paths the web server was asked for, in order.
  std::vector<std::string> web_requests() {
    std::vector<std::string> paths;
    for (const auto& request : web_.requests()) paths.push_back(request.path());
    return paths;
  }

  // The script expression of the open message's frame element.
  inline static const std::string kFrame = "document.querySelector('.reading iframe.message-frame')";

  // The page point a little inside the start of the first text in the open message's frame that
  // starts with `text` (the middle of a short link; any text when `text` is empty); (0, 0) and a
  // failure when there is none.
  std::pair<int, int> in_frame(const std::string& text) {
    const std::string find =
        "const f = " + kFrame +
        "; const d = f?.contentDocument; let t = null; if (d?.body) { const w = d.createTreeWalker(d.body, "
        "NodeFilter.SHOW_TEXT); for (let n = w.nextNode(); n && !t; n = w.nextNode()) { const s = "
        "n.textContent.trim(); if (s !== '' && s.startsWith(" +
        quoted(text) + ")) t = n; } } const range = t && d.createRange(); range?.selectNodeContents(t);";
    if (!page_until(find + "return !!range && range.getClientRects().length > 0")) {
      ADD_FAILURE() << "no " << text << " in the message\n"
                    << js("return " + kFrame + "?.contentDocument.body.innerHTML ?? 'no frame'") << "\n"
                    << page_text();
      return {0, 0};
    }
    const auto at = nlohmann::json::parse(
        js(find + "t.parentElement.scrollIntoView({block: 'nearest'}); const r = range.getClientRects()[0]; const b = "
                  "f.getBoundingClientRect(); return [Math.round(b.left + r.left + Math.min(r.width / 2, 12)), "
                  "Math.round(b.top + r.top + r.height / 2)]"));
    return {at[0].get<int>(), at[1].get<int>()};
  }

  // Clicks the open message's text or link starting with `text` with `button` (3: the right one).
  void click_in_frame(const std::string& text, unsigned button = 1) {
    auto [x, y] = in_frame(text);
    auto [screen_x, screen_y] = on_screen("main", x, y);
    input_.click(screen_x, screen_y, button);
    settle();
  }

  // Clicks the open message's text starting with `text`, which takes the keyboard into its frame.
  void click_into_message(const std::string& text) {
    click_in_frame(text);
    ASSERT_TRUE(page_until("return document.activeElement === " + kFrame)) << text;
  }

  std::string open_subject() { return js("return document.querySelector('.reading h1.subject')?.textContent"); }

  tavrin::testing::HttpFake web_;
  std::mutex images_mutex_;
  std::condition_variable images_released_;
  int released_images_ = 0;  // guarded by images_mutex_
};

// The context menus the web view of `view` goes on to show, by whether they were for editable
// content; the shell's own handler runs first and holds back the ones it suppresses.
gboolean record_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult* hit, gpointer data) {
  static_cast<std::vector<bool>*>(data)->push_back(webkit_hit_test_result_context_is_editable(hit));
  return FALSE;
}

// Whether a context menu of the toolkit is on the screen.
bool context_menu_shown() {
  bool shown = false;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* l = toplevels; l != nullptr; l = l->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data));
    shown = shown || (child != nullptr && GTK_IS_MENU(child) && gtk_widget_get_visible(GTK_WIDGET(l->data)));
  }
  g_list_free(toplevels);
  return shown;
}

TEST_F(WindowActionFrameTest, LinkClickedOpensInTheBrowserOrAsksFirstWhenFlagged) {
  open("Links to follow");
  const std::string gate = "document.querySelector('[role=alertdialog]')";
  {
    SCOPED_TRACE("the pointer over a link shows its address, and nothing once it leaves");
    auto [x, y] = in_frame("Plain offer");
    auto [screen_x, screen_y] = on_screen("main", x, y);
    input_.move(screen_x, screen_y);
    EXPECT_TRUE(page_until("return document.querySelector('.status-bar')?.textContent === 'https://shop.example/offer'"))
        << page_text();
    auto [text_x, text_y] = in_frame("Some words");
    auto [away_x, away_y] = on_screen("main", text_x, text_y);
    input_.move(away_x, away_y);
    EXPECT_TRUE(page_until("return !document.querySelector('.status-bar')")) << page_text();
  }
  {
    SCOPED_TRACE("a plain link opens in the browser");
    click_in_frame("Plain offer");
    EXPECT_TRUE(run_main_loop_until([&] { return !opener_->opened().empty(); }));
    EXPECT_EQ(opener_->opened(), std::vector<std::string>{"https://shop.example/offer"});
  }
  {
    SCOPED_TRACE("a link whose text names another site asks first, where it was clicked");
    auto [x, y] = in_frame("bank.example");
    click_in_frame("bank.example");
    ASSERT_TRUE(page_until("return " + gate + "?.getAttribute('aria-label') === 'This link opens evil.example'"))
        << page_text();
    EXPECT_EQ(js("return " + gate + ".textContent.includes("
                 "'The link text shows bank.example, but it opens a different site')"),
              "true")
        << js("return " + gate + ".textContent");
    const auto box = nlohmann::json::parse(
        js("const r = " + gate + ".getBoundingClientRect(); return [Math.round(r.left), Math.round(r.top)]"));
    EXPECT_NEAR(box[0].get<int>(), x, 1);
    EXPECT_NEAR(box[1].get<int>(), y + 8, 1);
  }
  {
    SCOPED_TRACE("Escape closes the gate and keeps the conversation open; so does a click into the message");
    press("Escape");
    EXPECT_TRUE(page_until("return !" + gate)) << page_text();
    EXPECT_EQ(open_subject(), R"("Links to follow")");
    click_in_frame("bank.example");
    ASSERT_TRUE(page_until("return !!" + gate)) << page_text();
    click_in_frame("Some words");
    EXPECT_TRUE(page_until("return !" + gate)) << page_text();
  }
  {
    SCOPED_TRACE("Open anyway opens the flagged link");
    click_in_frame("bank.example");
    ASSERT_TRUE(page_until("return !!" + gate)) << page_text();
    click("button('Open anyway')");
    EXPECT_TRUE(run_main_loop_until([&] { return opener_->opened().size() == 2; }));
    EXPECT_TRUE(page_until("return !" + gate)) << page_text();
  }
  {
    SCOPED_TRACE("a mail link does nothing; the next web link opens after it; the frame never navigated");
    click_in_frame("Bob");
    click_in_frame("Plain offer");
    EXPECT_TRUE(run_main_loop_until([&] { return opener_->opened().size() >= 3; }));
    EXPECT_EQ(opener_->opened(), (std::vector<std::string>{"https://shop.example/offer", "https://evil.example/login",
                                                            "https://shop.example/offer"}));
    EXPECT_EQ(js("return " + kFrame + ".contentDocument.URL"), R"("about:srcdoc")");
  }
  {
    SCOPED_TRACE("no context menu in the message; a text field keeps its own");
    GtkWidget* view = window_of("main").second;
    ASSERT_NE(view, nullptr);
    std::vector<bool> menus;
    g_signal_connect(view, "context-menu", G_CALLBACK(&record_context_menu), &menus);
    click_in_frame("Some words", 3);
    // The web view takes a later click in the message only after it asked for that menu (and a
    // menu on the screen would take the click itself).
    click_in_frame("bank.example");
    EXPECT_TRUE(page_until("return !!" + gate)) << page_text();
    EXPECT_EQ(menus, std::vector<bool>{});
    press("Escape");
    ASSERT_TRUE(page_until("return !" + gate)) << page_text();
    press("ctrl+k");
    ASSERT_TRUE(page_until("return document.activeElement?.placeholder === 'Search mail or type a command…'"))
        << page_text();
    click("document.activeElement", "main", 3);
    EXPECT_TRUE(run_main_loop_until([&] { return !menus.empty() && context_menu_shown(); }));
    g_signal_handlers_disconnect_by_data(view, &menus);
    EXPECT_EQ(menus, std::vector<bool>{true});
    press("Escape");
    EXPECT_TRUE(run_main_loop_until([] { return !context_menu_shown(); }));
  }
}

TEST_F(WindowActionFrameTest, FocusInTheMessageKeepsTheWindowsKeysAndANewMessageTakesTypingAtOnce) {
  open("Links to follow");
  {
    SCOPED_TRACE("Ctrl+N pressed in the message writes a new message; typing at once goes to To");
    ASSERT_NO_FATAL_FAILURE(click_into_message("Some words"));
    press("ctrl+n");
    const std::string compose = compose_window();
    ASSERT_NO_FATAL_FAILURE(focus(compose));
    type("carol@example.org");
    EXPECT_TRUE(page_until("return field('To')?.value === 'carol@example.org'", compose)) << page_text(compose);
    ASSERT_NO_FATAL_FAILURE(close_window(compose));
    ASSERT_NO_FATAL_FAILURE(focus("main"));
  }
  {
    SCOPED_TRACE("J pressed in the message opens the next conversation");
    ASSERT_NO_FATAL_FAILURE(click_into_message("Some words"));
    press("j");
    EXPECT_TRUE(page_until("return document.querySelector('.reading h1.subject')?.textContent === 'Hostile content'"))
        << listed() << "\n" << page_text();
  }
  {
    SCOPED_TRACE("S pressed in the message stars it on the server");
    ASSERT_NO_FATAL_FAILURE(click_into_message("Nothing in this letter"));
    press("s");
    EXPECT_TRUE(server_until([&] { return has_flag("INBOX", "Hostile content", "\\Flagged"); }))
        << server_place("Hostile content");
  }
  {
    SCOPED_TRACE("R pressed in the message answers it; typing at once goes to the start of the body");
    ASSERT_NO_FATAL_FAILURE(click_into_message("Nothing in this letter"));
    press("r");
    const std::string reply = compose_window();
    ASSERT_NO_FATAL_FAILURE(focus(reply));
    ASSERT_TRUE(page_until("return field('Subject')?.value === 'Re: Hostile content'", reply)) << page_text(reply);
    type("Noon works");
    EXPECT_TRUE(page_until("return document.querySelector('textarea.body').value.startsWith('Noon works')", reply))
        << js("return document.querySelector('textarea.body').value", reply);
  }
}

TEST_F(WindowActionFrameTest, LinkAndScriptPayloadsOfAMailRunNothingReachNoBridgeAndLoadNothingUnasked) {
  open("Hostile content");
  const std::string loaded = "const d = " + kFrame +
                             "?.contentDocument; return d?.readyState === 'complete' && "
                             "d.body.textContent.includes('Nothing in this letter runs') && "
                             "[...d.images].every((i) => i.complete)";
  ASSERT_TRUE(page_until(loaded)) << page_text();
  click_in_frame("A script link");
  click_in_frame("A bridge link");
  // What the page sees of the frame: no handler and no bridge within reach, nothing that runs or
  // loads left in its document, no link but to the web or mail.
  EXPECT_EQ(js("const f = " + kFrame +
               "; const w = f.contentWindow; const d = f.contentDocument; return [f.getAttribute('sandbox'), "
               "typeof w.__tavrin, typeof w.webkit?.messageHandlers?.tavrin, d.querySelectorAll('script, svg, iframe, "
               "object, embed, video, form, base, link, meta[http-equiv=refresh], [onload], [onerror], "
               "[srcset]').length, [...d.querySelectorAll('a[href]')].map((a) => a.href), "
               "d.querySelector('meta[http-equiv=\"Content-Security-Policy\"]')?.content.startsWith(\"default-src "
               "'none'\")]"),
            R"(["allow-same-origin","undefined","undefined",0,[],true])");
  ASSERT_TRUE(page_until("return !!button('Show')")) << page_text();
  EXPECT_EQ(web_requests(), std::vector<std::string>{}) << "before the user asked for images";
  click("button('Show')");
  // The one image the user asked for arrives: anything the mail had made the page ask for before
  // would have reached the server by then, and nothing else may follow it.
  ASSERT_TRUE(server_until([&] { return !web_.requests().empty(); }));
  ASSERT_TRUE(page_until(loaded + " && [...d.images].some((i) => i.naturalWidth === 400)")) << page_text();
  click_in_frame("A script link");
  click_in_frame("Nothing in this letter");
  EXPECT_EQ(web_requests(), std::vector<std::string>{"/remote.png"});
  EXPECT_EQ(opener_->opened(), std::vector<std::string>{});
  EXPECT_EQ(open_subject(), R"("Hostile content")");
}

TEST_F(WindowActionFrameTest, FrameHeightSettlesOnceItsLastImageHasLoaded) {
  open("Weekly news");
  click("button('Show')");
  ASSERT_TRUE(server_until([&] { return web_.requests().size() == kNewsImages; }))
      << fmt::format("{}", fmt::join(web_requests(), " "));
  const std::string images = kFrame + "?.contentDocument.images";
  for (int k = 1; k <= kNewsImages; ++k) {
    SCOPED_TRACE(k);
    release_images(k);
    ASSERT_TRUE(page_until(fmt::format("return {}?.[{}]?.naturalWidth === 400", images, k - 1))) << page_text();
  }
  // Every height the frame takes from the last image's arrival on, by the animation frame (60 a
  // second) it shows first; then the frame's height and where its last image ends.
  const auto seen = nlohmann::json::parse(js(
      "const f = " + kFrame + "; const heights = [[0, f.style.height]];"
      "for (let n = 1; n <= 180; n++) {"
      "  await new Promise((done) => requestAnimationFrame(done));"
      "  if (f.style.height !== heights.at(-1)[1]) heights.push([n, f.style.height]);"
      "}"
      "const d = f.contentDocument; const last = d.images[" + std::to_string(kNewsImages - 1) + "];"
      "return { heights, frame: f.getBoundingClientRect().height,"
      "  lastImageBottom: Math.ceil(last.getBoundingClientRect().bottom) }"));
  for (const auto& change : seen["heights"]) EXPECT_LE(change[0].get<int>(), 60) << seen.dump();
  EXPECT_GE(seen["frame"].get<double>(), seen["lastImageBottom"].get<double>()) << seen.dump();
  // Growing with the viewport-sized paragraph, it would have run on to the cap of 20000 px.
  EXPECT_LT(seen["frame"].get<double>(), 20000) << seen.dump();
}

// The most answer text the page takes from one stream (kMaxAnswerChars of
// ui/src/lib/ipc/stream.ts).
constexpr int kPageAnswerBound = 1 << 18;

// An AI service (OpenAI-compatible, the user's own endpoint) that answers every request with one
// endless paragraph as a fast model sends it: deltas of a few words (20 characters), 200 of them
// every 60 ms (some 3,300 a second), 16 MiB in all: far more than the back end reads of an answer.
// A page that lays the answer out again for every delta falls behind it at once.
std::vector<std::string> endless_answer() {
  std::string words;
  while (words.size() < 20) words += "the answer goes on and on ";
  words.resize(20);
  const std::string event =
      "data: " + nlohmann::json{{"choices", {{{"delta", {{"content", words}}}}}}}.dump() + "\n\n";
  std::string batch;
  for (int i = 0; i < 200; ++i) batch += event;
  std::vector<std::string> parts = {
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n"};
  for (std::size_t sent = 0; sent <= (std::size_t{16} << 20); sent += batch.size())
    parts.push_back(batch);
  return parts;
}

// An answer of one piece, and the stream's end.
std::vector<std::string> short_answer(const std::string& text) {
  const std::string event =
      "data: " + nlohmann::json{{"choices", {{{"delta", {{"content", text}}}}}}}.dump() + "\n\n";
  return {"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n",
          event + "data: [DONE]\n\n"};
}

class WindowAskTest : public WindowActionTest {
 protected:
  explicit WindowAskTest(std::vector<std::string> answer = endless_answer())
      : model_(std::move(answer), std::chrono::milliseconds(60)) {}

  void SetUp() override {
    // The key store answers whether AI is set up; libsecret binds to the session bus once per
    // process, and CTest runs each test in a process of its own.
    tavrin::testing::use_private_keyring();
    // The user chose the service before this start.
    auto db = store::open_database(root_.path() / "data" / "tavrin.db");
    ASSERT_TRUE(db.has_value()) << db.error().debug();
    ASSERT_TRUE(db->with_conn([&](store::Connection& c) -> core::Result<void> {
      TV_TRY(store::write_setting(c, "ai_provider", "custom"));
      TV_TRY(store::write_setting(c, "custom_base_url", model_.base_url() + "/v1"));
      return store::write_setting(c, "custom_model", "endless");
    }));
    ASSERT_NO_FATAL_FAILURE(WindowActionTest::SetUp());
    ASSERT_TRUE(
        dovecot_->save(kUser, "Sent", letter(7, "Minutes of the meeting", "As discussed.")));
    js("await window.__tavrin.invoke('sync_now', {accountId: null}); return null");
    ASSERT_TRUE(page_until("return !!folder('Sent')", "main", 60)) << page_text();
  }

  // Clicks `element` and gives the time until the page shows what `shown` (a script) checks, in
  // milliseconds; stops waiting after ten seconds, or twice the limit when that is longer, so that
  // a time over the limit shows by how much. The time runs from before the click, whose finding of
  // the element on the screen waits for the page as a user's eye would.
  long long answer_time(const std::string& element, const std::string& shown) {
    const auto clicked = std::chrono::steady_clock::now();
    click(element);
    const auto elapsed = [&] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::steady_clock::now() - clicked)
          .count();
    };
    const long long give_up = std::max<long long>(10'000, 2 * limit_ms_);
    while (js(shown) != "true" && elapsed() < give_up) settle();
    return elapsed();
  }

  // The Sent folder's click, then the Inbox's: the time until each is answered.
  std::vector<long long> folder_round() {
    return {answer_time(folder_button("Sent"), "return listed() === 'Minutes of the meeting'"),
            answer_time(folder_button("Inbox"), "return !!row('Lunch on Friday')")};
  }

  // The folder round, then the conversation opened again.
  std::vector<long long> go_round() {
    std::vector<long long> times = folder_round();
    click("row('Lunch on Friday')");
    return times;
  }

  // A round in which each click must be answered within 1.5 seconds, or, on a machine so loaded
  // that the same clicks took longer before any answer streamed, within four times that (at most
  // five seconds: a page that falls behind the stream does not answer until it has ended); the
  // conversation comes back with its ask panel.
  void go_round_in_time(const std::string& when) {
    SCOPED_TRACE(when);
    for (long long ms : go_round()) EXPECT_LT(ms, limit_ms_) << listed();
    EXPECT_TRUE(page_until("return !!document.querySelector('.reading .ai-dock')")) << page_text();
  }
  // Two rounds before anything streams, the slower setting the limit: on a shared machine one
  // round alone can fall in a quiet moment. `warm_up` rounds before them count for nothing (the
  // first showing of a folder loads it). The limit is four times the slowest idle click, at least
  // `floor_ms` and at most `cap_ms` when given.
  void measure_idle_rounds(long long floor_ms = 1500, int warm_up = 0,
                           std::optional<long long> cap_ms = 5000) {
    for (int round = 0; round < warm_up; ++round) {
      go_round();
      ASSERT_TRUE(page_until("return !!document.querySelector('.reading button.ai')"))
          << page_text();
    }
    long long slowest = 0;
    for (int round = 0; round < 2; ++round) {
      for (long long ms : go_round()) slowest = std::max(slowest, ms);
      ASSERT_TRUE(page_until("return !!document.querySelector('.reading button.ai')"))
          << page_text();
    }
    limit_ms_ = std::max(4 * slowest, floor_ms);
    if (cap_ms) limit_ms_ = std::min(limit_ms_, *cap_ms);
  }
  long long limit_ms_ = 1500;

  // The ask panel's answer stopped at the page's bound: all of it up to there, then the too-long
  // text.
  void expect_stopped_at_the_bound() {
    const std::string too_long = "The answer is too long to show in full — it was stopped here.";
    ASSERT_TRUE(page_until(
        "return document.querySelector('.reading .ai-dock [role=alert]')?.textContent === " +
        quoted(too_long)))
        << page_text();
    EXPECT_EQ(js("return answer().length"), std::to_string(kPageAnswerBound));
  }

  static std::string folder_button(const std::string& name) {
    return "folder(" + quoted(name) + ")";
  }

  std::string js(const std::string& body) { return WindowActionTest::js(kAskHelpers + body); }
  bool page_until(const std::string& script, const std::string& label = "main", int seconds = 30) {
    return WindowActionTest::page_until(kAskHelpers + script, label, seconds);
  }
  // The subjects the list shows; the ask panel's answer text and whether it still streams.
  inline static const std::string kAskHelpers =
      "const listed = () => [...document.querySelectorAll('.row[data-key] .subject')].map((e) => "
      "e.textContent.trim()).sort().join('|');"
      "const answer = () => document.querySelector('.reading .ai-dock .md-body')?.textContent ?? "
      "'';"
      "const streaming = () => !!document.querySelector('.reading .ai-dock .answer.live');";

  tavrin::testing::PacedServer model_;
};

class WindowAskPopOutTest : public WindowAskTest {
 protected:
  WindowAskPopOutTest() : WindowAskTest(short_answer("Noon on Friday.")) {}
};

// ---- Typing a new message with an AI key set ----

// A user with an AI service set up, the composer showing its AI bar between To and Subject; were
// anything sent, the service would answer with a draft of its own.
class WindowComposeWithAiKeyTest : public WindowAskTest {
 protected:
  WindowComposeWithAiKeyTest() : WindowAskTest(short_answer("Subject: From the model\n\nIts text.")) {}
};

// Ctrl+N, then To, Tab, Subject, Tab and the body typed at once from the moment the window maps,
// 36 keys a field at 40 ms a key, as people type a new message: each field takes what was typed
// for it and the message reaches the server so; the AI bar is no stop on the way, no space meant
// for the body presses its button, and nothing typed goes to the AI service.
TEST_F(WindowComposeWithAiKeyTest, TypedWithAiKeyReachesTheServerAsTypedAndNothingTheAi) {
  const std::string to = "carol.whitfield-morgan@example.co.uk";
  const std::string subject = "Lunch on Friday at the corner bistro";
  const std::string body = "See you there at noon and bring maps";
  press("ctrl+n");
  const std::string compose = window_as_it_maps();
  ASSERT_FALSE(compose.empty());
  type_briskly(to);
  input_.press("Tab");
  settle(std::chrono::milliseconds(40));
  type_briskly(subject);
  input_.press("Tab");
  settle(std::chrono::milliseconds(40));
  type_briskly(body);

  const std::string fields =
      "return [field('To')?.value, field('Subject')?.value, document.querySelector('textarea.body')?.value, "
      "document.querySelector('.ai-bar textarea')?.value ?? 'no AI bar']";
  const std::string want = nlohmann::json({to, subject, body, ""}).dump();
  // (This fixture's js() speaks to the main window only.)
  const auto shown = [&] { return WindowActionTest::js(fields, compose); };
  EXPECT_TRUE(run_main_loop_until([&] { return shown() == want; })) << shown();
  click("button('Send')", compose);
  ASSERT_TRUE(server_until([&] { return smtp_->received().size() == 1; })) << describe(smtp_->received());
  const auto mail = smtp_->received()[0];
  EXPECT_EQ(mail.rcpt_tos, std::vector<std::string>{to});
  EXPECT_NE(mail.raw.find("\r\nSubject: " + subject + "\r\n"), std::string::npos) << mail.raw;
  const std::size_t head_end = mail.raw.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos) << mail.raw;
  std::string text = mail.raw.substr(head_end + 4);
  while (text.ends_with("\r\n")) text.resize(text.size() - 2);
  EXPECT_EQ(text, body) << mail.raw;
  EXPECT_EQ(model_.parts_sent(), 0u) << "the AI service was asked";
}

TEST_F(WindowAskTest, AskPanelStaysResponsiveWhileAnEndlessAnswerStreamsAndAfter) {
  open("Lunch on Friday");
  ASSERT_NO_FATAL_FAILURE(measure_idle_rounds());
  click("document.querySelector('.reading button.ai')");
  ASSERT_TRUE(page_until("return document.activeElement?.placeholder === 'Ask about this email…'"))
      << page_text();
  type("what is this");
  press("Return");
  // Rounds once the service has sent a few batches (some 36,000 characters), for as long as it
  // sends, which it does until the page has taken its bound and called the answer off. The
  // service is asked, not the page: a page that has fallen behind answers only late.
  ASSERT_TRUE(run_main_loop_until([&] { return model_.parts_sent() >= 10; }, 30));
  int rounds_while_streaming = 0;
  while (model_.replying() && rounds_while_streaming < 50) {
    go_round_in_time(fmt::format("round {} while the answer streams", ++rounds_while_streaming));
    if (HasFailure()) return;
  }
  EXPECT_GE(rounds_while_streaming, 1);

  ASSERT_NO_FATAL_FAILURE(expect_stopped_at_the_bound());
  go_round_in_time("after the answer stopped");

  // The question comes back into the ask box, which takes typing again.
  click("document.querySelector('.reading .ai-dock input')");
  press("End");
  type(" again");
  EXPECT_TRUE(page_until(
      "return document.querySelector('.reading .ai-dock input')?.value === 'what is this again'"))
      << js("return document.querySelector('.reading .ai-dock input')?.value ?? null");
}

// Keys typed at once after popping the conversation out into a window of its own make the
// window's next question, in order: those typed before the window has the keyboard are no
// shortcuts of the mailbox behind (A and R would answer the open conversation, E archive it, S
// star it), even when the main window is slow to take the press of the pop-out button; and those
// typed into the window before it shows its question are not lost, even when the main window is
// slow to hand it the conversation.
TEST_F(WindowAskPopOutTest, TypedAtOnceAfterPoppingOutMakesTheWindowsNextQuestion) {
  struct Case {
    const char* how;
    std::string subject;  // of the conversation asked about and popped out
    std::function<void()> pop_out;
    bool slow_press = false;
  };
  const Case kCases[] = {
      {"Ctrl+Shift+E", "Lunch on Friday", [&] { press("ctrl+shift+e"); }},
      {"the pop-out button in a main window slow to take the press", "Quarterly report",
       [&] { click_at_rest("button('Open in a new window')"); }, true},
  };
  // The main window's page (whose process the new window's page shares) takes 1.5 s over the new
  // window's request for the conversation: keys typed into the new window meanwhile have no field
  // to go to.
  js("const receive = window.__tavrinReceive;"
     "window.__tavrinReceive = (m) => { if (m.event === 'ai-chat:from-window') {"
     "  const until = performance.now() + 1500; while (performance.now() < until); }"
     "  receive(m); }; return null");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.how);
    ASSERT_NO_FATAL_FAILURE(focus("main"));
    ASSERT_NO_FATAL_FAILURE(open(c.subject));
    click("document.querySelector('.reading button.ai')");
    ASSERT_TRUE(
        page_until("return document.activeElement?.placeholder === 'Ask about this email…'"))
        << page_text();
    type("when");
    press("Return");
    ASSERT_TRUE(page_until("return answer() === 'Noon on Friday.' && !streaming()")) << page_text();
    if (c.slow_press) slow_next("pointerdown");
    ASSERT_NO_FATAL_FAILURE(c.pop_out());
    const std::string ahead = "are we set ";
    type_briskly(ahead);
    const std::string chat = window_as_it_maps("ai-chat-");
    ASSERT_FALSE(chat.empty());
    const std::string typed = "for noon";
    type_briskly(typed);
    EXPECT_TRUE(WindowActionTest::page_until(
        "return document.querySelector('.ask-form input')?.value === " + quoted(ahead + typed),
        chat))
        << WindowActionTest::js("return document.querySelector('.ask-form input')?.value ?? null",
                                chat);
    // Seconds after the keys typed ahead: an archive, a star or a reply would show by now.
    EXPECT_EQ(js("const r = row(" + quoted(c.subject) +
                 "); return r ? !!r.querySelector('.star') : 'gone'"),
              "false")
        << page_text();
    EXPECT_EQ(compose_labels(), 0u);
    ASSERT_NO_FATAL_FAILURE(close_window(chat));
  }
}

// ---- Answers sent as fast as the connection takes them ----

// The wire formats of the services reached with the user's own key.
enum class AiApi { kOpenAiCompatible, kAnthropic };

// One event carrying `text` of the answer, in the format of `api`.
std::string text_event(AiApi api, const std::string& text) {
  switch (api) {
    case AiApi::kOpenAiCompatible:
      return "data: " + nlohmann::json{{"choices", {{{"delta", {{"content", text}}}}}}}.dump() +
             "\n\n";
    case AiApi::kAnthropic:
      return "event: content_block_delta\ndata: " +
             nlohmann::json{{"type", "content_block_delta"},
                            {"index", 0},
                            {"delta", {{"type", "text_delta"}, {"text", text}}}}
                 .dump() +
             "\n\n";
  }
  return {};
}

// The characters of each event of a fast answer.
constexpr std::size_t kFastDeltaChars = 1000;

// A service that answers in events of 1,000 characters (`unit` repeated), sent without a pause as
// fast as the connection takes them, 8 MiB in all: many times what the page
// shows, so that an answer read on past the page's bound shows on the wire. The first part is the
// response head (and, for Anthropic, the start of the text block); every other part one event.
std::vector<std::string> fast_answer(AiApi api, const std::string& unit) {
  std::string text;
  while (text.size() < kFastDeltaChars) text += unit;
  text.resize(kFastDeltaChars);
  std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";
  if (api == AiApi::kAnthropic) {
    head += "event: content_block_start\ndata: " +
            nlohmann::json{{"type", "content_block_start"},
                           {"index", 0},
                           {"content_block", {{"type", "text"}, {"text", ""}}}}
                .dump() +
            "\n\n";
  }
  std::vector<std::string> parts = {head};
  const std::string event = text_event(api, text);
  for (std::size_t sent = 0; sent < (std::size_t{8} << 20); sent += event.size())
    parts.push_back(event);
  return parts;
}

// The bytes a fast answer takes on the wire up to the page's bound: the head and the events that
// carry the first kPageAnswerBound characters.
std::size_t bytes_to_the_page_bound(const std::vector<std::string>& parts) {
  const std::size_t events = (kPageAnswerBound + kFastDeltaChars - 1) / kFastDeltaChars;
  return parts[0].size() + events * parts[1].size();
}

// The ask panel while an answer arrives as fast as the connection takes it, from an
// OpenAI-compatible service (the user's own endpoint) and from one speaking the Anthropic API
// (ai_ask's stand-in reaches it on loopback); `unit` makes up the answer.
class WindowAskFloodTest : public WindowAskTest {
 protected:
  explicit WindowAskFloodTest(const std::string& unit)
      : WindowAskTest(short_answer("")),
        parts_{fast_answer(AiApi::kOpenAiCompatible, unit), fast_answer(AiApi::kAnthropic, unit)},
        openai_(parts_[0], std::chrono::milliseconds(0)),
        anthropic_(parts_[1], std::chrono::milliseconds(0)) {}

  void SetUp() override {
    tavrin::testing::use_private_keyring();
    ASSERT_TRUE(accounts::store_secret(platform::system_secret_vault(), "anthropic_api_key",
                                       "sk-ant-test"));
    add_commands_ = [base_url = anthropic_.base_url()](ipc::CommandTable& table) {
      table.remove("ai_ask");
      table.remove("ai_chat");
      assistant::AgentCommandServices services{.assistant =
                                                   assistant::default_assistant_services()};
      services.assistant.models.transport.anthropic_base_url = base_url + "/v1";
      assistant::add_ask_chat_commands(
          table, std::make_shared<const assistant::AgentCommandServices>(services));
    };
    ASSERT_NO_FATAL_FAILURE(WindowAskTest::SetUp());
    ASSERT_NO_FATAL_FAILURE(use_api(AiApi::kOpenAiCompatible));
  }

  // The service asked from now on (read afresh by each request).
  void use_api(AiApi api) {
    const bool openai = api == AiApi::kOpenAiCompatible;
    const std::string settings =
        nlohmann::json{
            {"ai_provider", openai ? "custom" : "anthropic"},
            {"custom_base_url", openai_.base_url() + "/v1"},
        }
            .dump();
    EXPECT_EQ(js("for (const [key, value] of Object.entries(" + settings +
                 ")) await window.__tavrin.invoke('set_setting', {key, value}); return null"),
              "null");
  }

  struct Ask {
    const char* name;
    AiApi api;
    std::string subject;  // of the conversation asked about
    std::string body;     // and its text
  };

  // Asks about the conversation, and answers the Sent and Inbox clicks made at once as the answer
  // comes: each within the limit. Then the answer stops at the page's bound with the too-long text,
  // and the service saw its connection closed within 1 MiB of that bound. Then another
  // conversation, and a click back on this one: it shows with its whole answer, and a folder click
  // made right after, within the limit. Then a second question while the page is held behind.
  void ask_while_the_answer_floods(const Ask& ask) {
    SCOPED_TRACE(ask.name);
    ASSERT_NO_FATAL_FAILURE(use_api(ask.api));
    tavrin::testing::PacedServer& service =
        ask.api == AiApi::kOpenAiCompatible ? openai_ : anthropic_;
    const std::vector<std::string>& parts = parts_[ask.api == AiApi::kOpenAiCompatible ? 0 : 1];
    // The conversation at rest first (its body shown, its reading stored on the server), so that
    // nothing else moves in the page while the question is typed.
    ASSERT_NO_FATAL_FAILURE(open(ask.subject));
    ASSERT_TRUE(page_until(
        "return !!document.querySelector('.reading iframe')?.contentDocument?.body?.innerText"
        ".includes(" +
        quoted(ask.body) + ")"))
        << page_text();
    ASSERT_TRUE(server_until([&] { return has_flag("INBOX", ask.subject, "\\Seen"); }))
        << server_place(ask.subject);
    settle(std::chrono::milliseconds(300));
    click("document.querySelector('.reading button.ai')");
    ASSERT_TRUE(
        page_until("return document.activeElement?.placeholder === 'Ask about this email…'"))
        << page_text();
    type("what is this");
    ASSERT_TRUE(page_until(
        "return document.querySelector('.reading .ai-dock input')?.value === 'what is this'"))
        << js("return document.querySelector('.reading .ai-dock input')?.value ?? null") << "\n"
        << page_text();
    press("Return");
    for (long long ms : folder_round()) EXPECT_LT(ms, limit_ms_) << "while the answer comes";

    ASSERT_NO_FATAL_FAILURE(open(ask.subject));
    ASSERT_NO_FATAL_FAILURE(expect_stopped_at_the_bound());
    ASSERT_TRUE(run_main_loop_until([&] { return !service.replying(); }, 30))
        << service.bytes_sent();
    EXPECT_LE(service.bytes_sent(), bytes_to_the_page_bound(parts) + (std::size_t{1} << 20))
        << "bytes the service wrote before it saw the connection closed";

    ASSERT_NO_FATAL_FAILURE(open("Greetings"));
    // Opening it again lays out the whole answer as well as the conversation: on a loaded machine
    // that takes more than the idle folder clicks the limit comes from (seen: 4.5 times the
    // slowest), so it has twice their limit. An answer laid out piece by piece takes many times
    // more.
    EXPECT_LT(answer_time("row(" + quoted(ask.subject) + ")",
                          "return document.querySelector('.reading h1.subject')?.textContent === " +
                              quoted(ask.subject) +
                              " && answer().length === " + std::to_string(kPageAnswerBound)),
              2 * limit_ms_)
        << "opening the conversation again";
    for (long long ms : folder_round()) EXPECT_LT(ms, limit_ms_) << "after opening it again";
    ASSERT_NO_FATAL_FAILURE(click(folder_button("Inbox")));
    ASSERT_NO_FATAL_FAILURE(ask_again_while_the_page_is_held(ask, service, parts));
  }

  // A second question about the conversation (its Summarize button), whose answer the page takes
  // late: the page is held busy for three seconds from the answer's first message, as a page that
  // has fallen far behind. Meanwhile only the back end's own bound stops the reading; the page's
  // stop comes after. The service has then written no more than it takes to the page's bound and
  // what the connection holds (a fraction of the 8 MiB it would write otherwise).
  void ask_again_while_the_page_is_held(const Ask& ask, const tavrin::testing::PacedServer& service,
                                        const std::vector<std::string>& parts) {
    // The Inbox click just made may still be drawing the list: the row is clicked again until its
    // conversation shows.
    bool shown = false;
    for (int tries = 0; tries < 3 && !shown; ++tries) {
      ASSERT_NO_FATAL_FAILURE(click("row(" + quoted(ask.subject) + ")"));
      shown = page_until("return document.querySelector('.reading h1.subject')?.textContent === " +
                             quoted(ask.subject),
                         "main", 10);
    }
    ASSERT_TRUE(shown) << page_text();
    const std::string summarize = "document.querySelector('.reading .ai-dock .quick button')";
    ASSERT_TRUE(page_until("return !!" + summarize + " && !" + summarize + ".disabled"))
        << page_text();
    EXPECT_EQ(js("window.__heldOnce = false; const receive = window.__tavrinReceive;"
                 "window.__tavrinReceive = (m) => {"
                 "  if (!window.__heldOnce && m && m.channel !== undefined) {"
                 "    window.__heldOnce = true;"
                 "    const end = Date.now() + 3000; while (Date.now() < end) {}"
                 "    window.__tavrinReceive = receive;"
                 "  }"
                 "  return receive(m);"
                 "}; return null"),
              "null");
    click(summarize);
    ASSERT_TRUE(page_until("return window.__heldOnce === true && !" + summarize + ".disabled"))
        << page_text();
    ASSERT_TRUE(run_main_loop_until([&] { return !service.replying(); }, 30))
        << service.bytes_sent();
    EXPECT_LE(service.bytes_sent(), bytes_to_the_page_bound(parts) + (std::size_t{1} << 20))
        << "bytes the service wrote while the page was held";
  }

  // The idle clicks set the limit; then a question on each API, each about a conversation of its
  // own. The limit has no cap: these answers end at the page's bound, a page that fell behind them
  // answers late rather than never, and on a loaded machine the idle clicks take seconds too.
  void ask_on_either_api() {
    ASSERT_NO_FATAL_FAILURE(open("Lunch on Friday"));
    ASSERT_NO_FATAL_FAILURE(measure_idle_rounds(1000, 1, std::nullopt));
    const Ask kAsks[] = {
        {"OpenAI-compatible", AiApi::kOpenAiCompatible, "Quarterly report", "The figures are in."},
        {"Anthropic", AiApi::kAnthropic, "Travel plans", "Tickets are booked."},
    };
    for (const Ask& ask : kAsks) ASSERT_NO_FATAL_FAILURE(ask_while_the_answer_floods(ask));
  }

  const std::vector<std::string> parts_[2];
  tavrin::testing::PacedServer openai_;
  tavrin::testing::PacedServer anthropic_;
};

class WindowAskFastTest : public WindowAskFloodTest {
 protected:
  WindowAskFastTest() : WindowAskFloodTest("the answer goes on ") {}
};

class WindowAskUnbrokenTest : public WindowAskFloodTest {
 protected:
  WindowAskUnbrokenTest() : WindowAskFloodTest("z") {}
};

// Words of an answer sent faster than any page could show them: the window answers clicks as they
// come, the page takes what it shows and the service is read no further.
TEST_F(WindowAskFastTest,
       FastAnswerOnEitherApiLeavesClicksAnsweredAndIsReadNoFurtherThanThePageShows) {
  ask_on_either_api();
}

// One unbroken word of a quarter of a million characters, as fast: laid out without work that
// grows with its length, while it comes and whenever its conversation is opened again.
TEST_F(WindowAskUnbrokenTest,
       UnbrokenAnswerOnEitherApiIsLaidOutAtOnceAndReopensAsFastAsAnyConversation) {
  ask_on_either_api();
}

// ---- An answer made of tiny deltas ----

// Asks are answered by a stand-in for ai_ask that hands the page's channel the deltas the test set,
// as fast as the channel takes them, and ends. So the page meets an answer as finely cut as a
// service may send it, before any joining, or of what characters the test chooses.
class WindowAskDeltaSizeTest : public WindowAskTest {
 protected:
  WindowAskDeltaSizeTest() : WindowAskTest(short_answer("")) {}

  // What the stand-in answers next: `piece`, `count` times. The test's thread sets it before it
  // asks; the command's thread reads it.
  struct Reply {
    std::mutex mutex;
    std::string piece;
    std::size_t count = 0;
  };

  void SetUp() override {
    add_commands_ = [reply = reply_](ipc::CommandTable& table) {
      table.remove("ai_ask");
      table.add("ai_ask", ipc::Placement::Pooled, {"requestId", "message", "turns", "channel"},
                [reply](ipc::CommandContext&, std::string, nlohmann::json, nlohmann::json,
                        ipc::ChannelPtr channel) -> core::Result<void> {
                  std::unique_lock lock(reply->mutex);
                  const std::string piece = reply->piece;
                  const std::size_t count = reply->count;
                  lock.unlock();
                  for (std::size_t sent = 0; sent < count; ++sent) channel->send({{"type", "delta"}, {"text", piece}});
                  channel->send({{"type", "done"}, {"citations", nlohmann::json::array()}});
                  channel->end();
                  return core::ok();
                });
    };
    ASSERT_NO_FATAL_FAILURE(WindowAskTest::SetUp());
    // Counts the channel messages the page is handed.
    ASSERT_EQ(js("const receive = window.__tavrinReceive; window.__channelMessages = 0;"
                 "window.__tavrinReceive = (m) => {"
                 "  if (m && m.channel !== undefined) window.__channelMessages++;"
                 "  return receive(m);"
                 "}; return null"),
              "null");
  }

  // Asks about the conversation, answered by `piece` `count` times; false when the ask box did not
  // take the question or the answer did not start.
  bool ask(const std::string& subject, const std::string& piece, std::size_t count) {
    {
      std::lock_guard lock(reply_->mutex);
      reply_->piece = piece;
      reply_->count = count;
    }
    open(subject);
    click("document.querySelector('.reading button.ai')");
    if (!page_until("return document.activeElement?.placeholder === 'Ask about this email…'")) return false;
    type("what is this");
    if (!page_until("return document.querySelector('.reading .ai-dock input')?.value === 'what is this'"))
      return false;
    press("Return");
    return page_until("return streaming() || answer().length > 0");
  }

  // Whether the open conversation comes to show an answer of `units` UTF-16 units that no longer
  // streams.
  bool answer_shown(std::size_t units) {
    return page_until("return answer().length === " + std::to_string(units) + " && !streaming()", "main", 120);
  }

  // Asks about the conversation with an answer of kPageAnswerBound characters in deltas of
  // `delta_chars`, and waits for the whole answer; the channel messages it took, or none when it
  // did not come.
  std::optional<long long> ask_whole_answer(const std::string& subject, std::size_t delta_chars) {
    const long long before = std::stoll(js("return window.__channelMessages"));
    if (!ask(subject, std::string(delta_chars, 'z'), (kPageAnswerBound + delta_chars - 1) / delta_chars) ||
        !answer_shown(kPageAnswerBound))
      return std::nullopt;
    return std::stoll(js("return window.__channelMessages")) - before;
  }

  // Opens another conversation, then this one again: the time until it shows with its answer of
  // `units` units.
  long long reopen(const std::string& subject, std::size_t units = kPageAnswerBound) {
    open("Greetings");
    return answer_time("row(" + quoted(subject) + ")",
                       "return document.querySelector('.reading h1.subject')?.textContent === " + quoted(subject) +
                           " && answer().length === " + std::to_string(units));
  }

  static long long median(std::vector<long long> times) {
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
  }

  std::shared_ptr<Reply> reply_ = std::make_shared<Reply>();
};

// A quarter of a million characters in one-character deltas reach the page joined (a message per
// batch the page takes, not one per delta), leave it answering clicks within the run's idle limit,
// and the conversation reopens as fast as one whose answer came in 1,000-character deltas: two
// conversations a side, asked in turn, each reopened twice in turn; the one-character side's median
// within twice the other's.
TEST_F(WindowAskDeltaSizeTest, AnswerOfOneCharacterDeltasReachesThePageJoinedAndReopensAsFast) {
  ASSERT_NO_FATAL_FAILURE(open("Lunch on Friday"));
  ASSERT_NO_FATAL_FAILURE(measure_idle_rounds(1000, 1, std::nullopt));
  struct Side {
    std::size_t delta_chars;
    std::vector<std::string> subjects;
    std::vector<long long> reopens;
  };
  Side large{1000, {"Quarterly report", "Garden photos"}, {}};
  Side tiny{1, {"Travel plans", "Tulips for the border"}, {}};
  for (std::size_t i = 0; i < 2; ++i) {
    for (Side* side : {&large, &tiny}) {
      SCOPED_TRACE(side->subjects[i]);
      const auto messages = ask_whole_answer(side->subjects[i], side->delta_chars);
      ASSERT_TRUE(messages) << js("return answer().length") << "\n" << page_text();
      if (side == &tiny) {
        EXPECT_LE(*messages * 100, kPageAnswerBound) << *messages << " channel messages";
      }
      for (long long ms : go_round()) EXPECT_LT(ms, limit_ms_) << "once the answer came";
    }
  }
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < 2; ++i) {
      for (Side* side : {&large, &tiny}) side->reopens.push_back(reopen(side->subjects[i]));
    }
  }
  EXPECT_LE(median(tiny.reopens), 2 * median(large.reopens))
      << "reopened in ms: one-character deltas " << ::testing::PrintToString(tiny.reopens)
      << ", 1,000-character deltas " << ::testing::PrintToString(large.reopens);
}

// An answer of 250,000 units of flags without a space, in deltas of 250 flags, beside one of as many
// units of a letter: the Sent and Inbox clicks made at once as it comes, and those once it has
// come, are answered within the run's idle limit; it shows its whole text with a break every 64
// units; the conversation reopens with it within twice that limit.
TEST_F(WindowAskDeltaSizeTest, LongAnswerOfFlagsShowsItsBreaksAndLeavesClicksAnsweredAsOneOfLetters) {
  ASSERT_NO_FATAL_FAILURE(open("Lunch on Friday"));
  ASSERT_NO_FATAL_FAILURE(measure_idle_rounds(1000, 1, std::nullopt));
  constexpr std::size_t kUnits = 250'000;
  constexpr std::size_t kPieceUnits = 1'000;
  std::string flags;
  for (std::size_t units = 0; units < kPieceUnits; units += 4) flags += "🇩🇪";
  struct Side {
    const char* name;
    std::string piece;  // of kPieceUnits units
    std::string subject;
  };
  const Side kSides[] = {
      {"flags", flags, "Travel plans"},
      {"letters", std::string(kPieceUnits, 'y'), "Quarterly report"},
  };
  for (const Side& side : kSides) {
    SCOPED_TRACE(side.name);
    ASSERT_TRUE(ask(side.subject, side.piece, kUnits / kPieceUnits)) << page_text();
    for (long long ms : folder_round()) EXPECT_LT(ms, limit_ms_) << "while the answer comes";
    ASSERT_NO_FATAL_FAILURE(open(side.subject));
    ASSERT_TRUE(answer_shown(kUnits)) << js("return answer().length") << "\n" << page_text();
    EXPECT_EQ(js("return document.querySelectorAll('.reading .ai-dock .md-body wbr').length"),
              std::to_string(kUnits / 64));
    for (long long ms : go_round()) EXPECT_LT(ms, limit_ms_) << "once the answer came";
    EXPECT_LT(reopen(side.subject, kUnits), 2 * limit_ms_) << "opening the conversation again";
  }
}

}  // namespace
}  // namespace tavrin::shell
