// The synchronisation engines of the desktop program: shell::SyncEngines over sync/engine.h, with
// an EngineHost that hands the engines' new mail and badge refreshes to the shell's AppCore.
//
// Thread contract: every function is thread-safe. attach is called by AppCore (see
// shell::SyncEngines); until an AppCore is attached, and after it detached, engines are still
// started but their new mail raises nothing and the badge is not refreshed.
// Ownership: the engines started here refer to this object as their host and event source, so it
// must outlive every engine it started (the shell keeps it in its options, which outlive the
// managed state holding the engines).
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>

#include "accounts/commands/account_commands.h"
#include "shell/app_core.h"
#include "sync/engine.h"

namespace tavrin::app {

class DesktopEngines final : public shell::SyncEngines, private sync::EngineHost {
 public:
  // `adjust` runs on the services of every engine before it starts (tests shrink time-outs and
  // hand in the test CA and credentials there); empty: the production defaults.
  explicit DesktopEngines(std::function<void(sync::EngineServices&)> adjust = {});

  // ---- shell::SyncEngines ----
  // Uses the attached event sink; nullptr when no AppCore is attached.
  std::shared_ptr<sync::EngineHandle> start_sync_engine(state::AppState& state,
                                                        const store::Account& account) override;
  void request_warm_up(sync::EngineHandle& engine) override;
  void request_ops_replay(sync::EngineHandle& engine) override;
  void attach(shell::AppCore* core, shell::DesktopUi* ui, ipc::EventSink* events) override;

  // The same starter for the account commands (a registered or reconnected account), using the
  // command's event sink.
  accounts::EngineStarter starter();

 private:
  std::shared_ptr<sync::EngineHandle> start(state::AppState& state, ipc::EventSink& events,
                                            const store::Account& account);
  // ---- sync::EngineHost (engine threads) ----
  void notify_new_mail(const std::vector<std::int64_t>& message_ids) override;
  void refresh_unread_badge() override;
  // The main window counts as visible while it has the focus; a window shown without the focus
  // warms the body workers when it gains it (AppCore::warm_up_body_workers).
  bool main_window_visible() override;

  std::function<void(sync::EngineServices&)> adjust_;
  // Shared while an engine thread calls into the AppCore; exclusive while it is swapped.
  mutable std::shared_mutex attached_mutex_;
  shell::AppCore* core_ = nullptr;
  shell::DesktopUi* ui_ = nullptr;
  ipc::EventSink* events_ = nullptr;
};

// The account commands' services for the desktop: default_account_services() with `engines`'
// starter. `engines` must outlive every command call.
accounts::AccountServices desktop_account_services(DesktopEngines& engines);

}  // namespace tavrin::app
