// The desktop shell on GTK 3 and WebKitGTK 4.1: the set-up step, the windows (main, compose-<id>,
// ai-chat-<n>) sharing one web context, the tray, the two URI schemes, the page ↔ native bridge
// with its channels and events, notifications and the unread badge on the tray icon.
//
// Thread contract: construct, call and destroy on the UI thread (the thread that runs the GTK
// main loop), except where a function says otherwise: post_to_ui, main_window_focused and the
// ipc::EventSink functions are thread-safe; ipc::Windows::show_main_window and
// refresh_unread_badge may be called from any thread (they post to the UI thread, or hand the
// store read to the command pool, when needed). Other threads never touch GTK.
// Ownership: the shell owns the managed state, the command pool, the dispatcher and every
// window; the pool is drained before the state is destroyed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "ipc/command.h"
#include "ipc/events.h"
#include "platform/desktop.h"
#include "shell/app_core.h"
#include "shell/start_failure.h"
#include "state/app_state.h"

namespace tavrin::shell {

struct ShellOptions {
  // The data folder; by default core::resolve_data_dir().
  std::optional<std::filesystem::path> data_dir;
  // Folder searched for left-over update installers; by default the system temporary folder.
  std::optional<std::filesystem::path> temp_dir;
  // XDG folders for the autostart and application entries and the tray image; by default from
  // the environment.
  std::optional<std::filesystem::path> config_home;
  std::optional<std::filesystem::path> data_home;
  std::optional<std::filesystem::path> runtime_dir;
  // The program the desktop entries start; by default /proc/self/exe.
  std::optional<std::filesystem::path> executable;
  // Seams; defaults: no engine, the desktop's browser, libnotify.
  std::unique_ptr<SyncEngines> engines;
  std::unique_ptr<platform::Opener> opener;
  std::unique_ptr<platform::Notifier> notifier;
  // Called when the tray's quit item is chosen; the application then ends with status 0.
  std::function<void()> on_quit;
  // Tests: commands added to the program's table (such as a stream that exercises channels).
  std::function<void(ipc::CommandTable&)> add_commands;
  // Tells the user why the start cannot go on; by default a modal GTK message dialog over the
  // main window, which returns once the user closed it.
  std::function<void(const StartFailureText&)> show_start_failure;
};

class GtkShell final : public ipc::EventSink, public ipc::Windows, public DesktopUi {
 public:
  explicit GtkShell(ShellOptions options);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // The set-up step, once, with the process's arguments (program path first): data folder,
  // desktop entry, database, managed state, tray (labelled by `locale`), start at login (by
  // `autostart`), the main window (shown unless an argument is --minimized), a tavrin:// link
  // (held or applied), then the engines' start and the installer clean-up in the background.
  // With the argument --quit-after-start the main window is shown in any case, and the program
  // quits once set-up is done and the window's page has painted the program's view (status 0),
  // or once that page failed (status 1): a check that a build starts. A failing set-up then shows
  // no window and ends the start at once.
  // Failure (no data folder, folder not creatable, database not openable, tray not buildable):
  // the error; the caller ends the process.
  core::Result<void> setup(const std::vector<std::string>& args);

  // A second start handed its arguments over: the first tavrin:// link goes to the deep-link
  // handler as from a running instance; without one the main window is shown.
  void on_second_instance(const std::vector<std::string>& args);

  // ---- ipc::EventSink (thread-safe) ----
  // A window whose page does not listen yet keeps the event until it does (shell/page_events.h).
  void emit_all(std::string_view event, const nlohmann::ordered_json& payload) override;
  void emit_to(std::string_view window_label, std::string_view event,
               const nlohmann::ordered_json& payload) override;

  // ---- ipc::Windows and DesktopUi ----
  void show_main_window() override;
  void refresh_unread_badge() override;
  void post_to_ui(std::move_only_function<void()> fn) override;
  bool main_window_focused() const override;
  void show_unread_count(std::int64_t count) override;

  // Any thread; from another thread it waits (at most 10 s) for the UI thread to do it.
  std::expected<bool, std::string> open_window(const ipc::WindowSpec& spec) override;
  // Any thread; from another thread it waits (at most 10 s) for the UI thread to list them.
  std::expected<std::vector<std::string>, std::string> window_labels() override;
  // Any thread: the tray's quit item's orderly exit, run on the UI thread; run() then answers
  // `status`.
  void exit_app(int status) override;
  // Any thread: relabels the tray menu (locale) or changes the background of windows opened
  // later (theme), on the UI thread.
  void setting_changed(std::string_view key, std::string_view value) override;

  // ---- For tests and the start-up code (UI thread) ----
  state::AppState* state();
  AppCore* core();
  bool main_window_visible() const;
  bool window_exists(std::string_view label) const;
  // The status exit_app asked for; 0 until then.
  int exit_status() const;
  // The labels of the tray menu's items, in order.
  std::vector<std::string> tray_menu_labels() const;
  // The unread count last shown on the tray icon, and the image file showing it.
  std::optional<std::int64_t> shown_unread_count() const;
  std::optional<std::filesystem::path> tray_image_path() const;
  // The address the window's page shows now.
  std::string page_uri(std::string_view label) const;
  // Runs `function_body` in the window's page as an async function and hands over its result
  // as JSON text (or the JavaScript error's text). UI thread; `done` runs on the UI thread.
  void run_javascript(std::string_view label, const std::string& function_body,
                      std::function<void(core::Result<std::string>)> done);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process entry: logging, the panic hook, the TLS library, then the single-instance
// application (identifier com.tavrin.mail) whose first start runs set-up and whose later starts
// hand their arguments to the first. `configure`, when given, fills the shell's options before the
// first start's set-up (the executable installs its engines there). Returns the exit status.
int run(int argc, char** argv, std::function<void(ShellOptions&)> configure = {});

}  // namespace tavrin::shell
