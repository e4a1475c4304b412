/*
 * Starts sync engines by two routes, with the attached event sink or with one a command passes in;
 * both meet in start(). It names this object as the engines' host, so running engines call back
 * here for notifications, the badge and window visibility. Those callbacks and attach() share the
 * attached pointers under one reader-writer lock.
 */
#include "app/desktop_engines.h"

#include <mutex>
#include <utility>

namespace tavrin::app {

DesktopEngines::DesktopEngines(std::function<void(sync::EngineServices&)> adjust) : adjust_(std::move(adjust)) {}

std::shared_ptr<sync::EngineHandle> DesktopEngines::start_sync_engine(state::AppState& state,
                                                                      const store::Account& account) {
  ipc::EventSink* events = nullptr;
  {
    // Held only to copy the pointer, so starting an engine neither blocks attach() nor runs under
    // the lock.
    std::shared_lock lock(attached_mutex_);
    events = events_;
  }
  if (events == nullptr) return nullptr;
  return start(state, *events, account);
}

std::shared_ptr<sync::EngineHandle> DesktopEngines::start(state::AppState& state, ipc::EventSink& events,
                                                          const store::Account& account) {
  sync::EngineServices services{.db = state.db, .events = &events, .host = this, .data_dir = state.data_dir};
  // Runs after the defaults are filled in, so it can replace any of them.
  if (adjust_) adjust_(services);
  return sync::start_sync_engine(std::move(services), account);
}

void DesktopEngines::request_warm_up(sync::EngineHandle& engine) { sync::request_warm_up(engine); }

void DesktopEngines::request_ops_replay(sync::EngineHandle& engine) { sync::request_ops_replay(engine); }

void DesktopEngines::attach(shell::AppCore* core, shell::DesktopUi* ui, ipc::EventSink* events) {
  // Waits for callbacks already inside the core or window; once this returns, no callback still
  // uses the old pointers.
  std::unique_lock lock(attached_mutex_);
  core_ = core;
  ui_ = ui;
  events_ = events;
}

accounts::EngineStarter DesktopEngines::starter() {
  // Captures a bare this: the starter must not be called after this object is gone.
  return [this](state::AppState& state, ipc::EventSink& events, const store::Account& account) {
    return start(state, events, account);
  };
}

void DesktopEngines::notify_new_mail(const std::vector<std::int64_t>& message_ids) {
  std::shared_lock lock(attached_mutex_);
  if (core_ != nullptr) core_->notify_new_mail(message_ids);
}

void DesktopEngines::refresh_unread_badge() {
  std::shared_lock lock(attached_mutex_);
  if (core_ != nullptr) core_->refresh_unread_badge();
}

bool DesktopEngines::main_window_visible() {
  std::shared_lock lock(attached_mutex_);
  return ui_ != nullptr && ui_->main_window_focused();
}

accounts::AccountServices desktop_account_services(DesktopEngines& engines) {
  accounts::AccountServices services = accounts::default_account_services();
  services.start_engine = engines.starter();
  return services;
}

}  // namespace tavrin::app
