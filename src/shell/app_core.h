// The shell's logic that does not touch GTK: deep links, new-mail notifications and their
// mark-read action, the unread badge's count, the engines' start and warm-up, start at login, and
// the clean-up of left-over update installers. The GTK side (shell/gtk_shell.h) implements
// DesktopUi and calls in here; tests drive it with stand-ins.
//
// Thread contract: each function names the thread it runs on. AppCore holds references only; the
// shell owns everything it refers to and keeps it alive for the life of the process.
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
#include "core/pool.h"
#include "ipc/events.h"
#include "platform/desktop.h"
#include "state/app_state.h"
#include "store/records.h"
#include "store/sqlite.h"

namespace tavrin::shell {

class AppCore;
class DesktopUi;

// Starting and signalling the synchronisation engine of an account; implemented by the engine.
// Thread contract: thread-safe; no call waits for an engine's answer.
class SyncEngines {
 public:
  virtual ~SyncEngines() = default;
  // Starts the engine of `account`. nullptr when no engine can run for it.
  virtual std::shared_ptr<sync::EngineHandle> start_sync_engine(state::AppState& state,
                                                                 const store::Account& account) = 0;
  // Asks the body worker to sign its session in ahead of the first body fetch; never waits.
  virtual void request_warm_up(sync::EngineHandle& engine) = 0;
  // Asks the sync worker to replay the account's pending operations now; never waits.
  virtual void request_ops_replay(sync::EngineHandle& engine) = 0;
  // The AppCore that uses these engines, its desktop and event sink: called by AppCore's
  // constructor with all three, and by its destructor with null pointers, so that engines still
  // running never reach a destroyed AppCore. May block until a call into the old AppCore ends.
  virtual void attach(AppCore* /*core*/, DesktopUi* /*ui*/, ipc::EventSink* /*events*/) {}
};

// Until the engine exists: starts nothing.
class NoSyncEngines final : public SyncEngines {
 public:
  std::shared_ptr<sync::EngineHandle> start_sync_engine(state::AppState&, const store::Account&) override {
    return nullptr;
  }
  void request_warm_up(sync::EngineHandle&) override {}
  void request_ops_replay(sync::EngineHandle&) override {}
};

// What the windowing side does for the shell's logic.
class DesktopUi {
 public:
  virtual ~DesktopUi() = default;
  // Runs `fn` on the UI thread soon. Thread-safe; never waits.
  virtual void post_to_ui(std::move_only_function<void()> fn) = 0;
  // UI thread: shows, un-minimises and focuses the main window, emits window:shown, and refreshes
  // the badge shortly after.
  virtual void show_main_window() = 0;
  // Thread-safe: whether the main window has the keyboard focus (the user is looking at it).
  virtual bool main_window_focused() const = 0;
  // UI thread: shows the unread count (0: none) on the tray icon.
  virtual void show_unread_count(std::int64_t count) = 0;
};

// The newest message of a batch of new mail, as its notification shows it.
struct ToastMessage {
  std::int64_t id = 0;
  std::optional<std::string> from_name;
  std::optional<std::string> from_addr;
  std::optional<std::string> subject;
  std::int64_t folder_id = 0;
  std::optional<std::int64_t> thread_id;
  // The address of the message's account, only when the store holds more than one account.
  std::optional<std::string> account_email;
};

// Among the messages of `ids`, the one with the greatest date (ids bound as parameters); nothing
// when none of them is stored. Failure: Db.
core::Result<std::optional<ToastMessage>> load_toast_message(store::Connection& conn,
                                                             const std::vector<std::int64_t>& ids);

// The notification for a batch of new mail whose newest message is `newest`:
//   title   the sender's name, else the sender's address, else "Tavrin"
//   body    the subject, then "  (+n)" for n further messages, then on a line of its own the
//           account's address when there are several accounts
//   click   tavrin://open?folder=F&thread=T&message=M ("tavrin://open" without a conversation)
//   button  the mark-read label of `locale`, following tavrin://read?ids=<every id of the batch>
platform::Notification build_toast(const ToastMessage& newest, const std::vector<std::int64_t>& ids,
                                   std::string_view locale);

class AppCore {
 public:
  AppCore(state::AppState& state, ipc::EventSink& events, SyncEngines& engines, core::CommandPool& pool,
          DesktopUi& ui, platform::Notifier& notifier);
  ~AppCore();
  AppCore(const AppCore&) = delete;
  AppCore& operator=(const AppCore&) = delete;

  // UI thread. A link of the program's scheme: an open link shows the main window when
  // `from_running_instance` (a second start, a notification) and then emits mail:open-thread from
  // a pool task (open_linked_message), and is held for take_pending_open otherwise (the command
  // line at start-up); a read link marks its messages read in a pool task. Anything else is
  // ignored silently.
  void handle_deep_link(std::string_view link, bool from_running_instance);

  // Pool thread. Emits mail:open-thread for the message `at` names while it is still stored in
  // `at`'s folder, with the conversation that holds it now; nothing for a message that is gone (a
  // link may be clicked hours after it was made) or when the store cannot be read.
  void open_linked_message(const state::OpenLocation& at);

  // A synchronisation task, after it stored new mail (blocks for two reads). Shows one
  // notification for the batch unless the `notifications` setting is exactly "off" or the main
  // window has the focus. A failure to show is logged ("failed to show toast") and dropped.
  void notify_new_mail(const std::vector<std::int64_t>& ids);

  // Pool thread. Marks the messages read locally, queues one set_flag operation per folder, asks
  // those accounts' engines to replay now, emits mail:updated {} and refreshes the badge. A
  // failure of the store is silent (nothing is emitted).
  void mark_read_from_notification(const std::vector<std::int64_t>& ids);

  // Any thread but the UI thread (reads the store). Shows the unread count of all inboxes (0 when
  // the read fails) on the tray icon.
  void refresh_unread_badge();

  // Pool thread. Asks every running engine's body worker to warm up, holding the engines lock
  // only while it sends.
  void warm_up_body_workers();

  // Pool thread. Starts one engine per stored account under the engines lock; a failed account
  // list is logged ("cannot list accounts on startup") and starts nothing.
  void start_all_account_syncs();

  core::CommandPool& pool() { return pool_; }

 private:
  state::AppState& state_;
  ipc::EventSink& events_;
  SyncEngines& engines_;
  core::CommandPool& pool_;
  DesktopUi& ui_;
  platform::Notifier& notifier_;
};

// Brings start at login into line with the `autostart` setting (wanted only when it is exactly
// "1"): enabled when wanted and not enabled, disabled when enabled and not wanted; when the
// question fails, enabled if wanted. Results of enable and disable are ignored.
void reconcile_autostart(platform::Autostart& autostart, const std::optional<std::string>& setting);

// Deletes every file directly in `temp_dir` whose name begins with "tavrin-updater-". Folders of
// that name and every failure are left alone.
void remove_updater_temp_files(const std::filesystem::path& temp_dir);

}  // namespace tavrin::shell
