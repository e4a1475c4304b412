#include "shell/app_core.h"

#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/log.h"
#include "shell/links/deep_link.h"
#include "shell/labels.h"
#include "store/accounts.h"
#include "store/db.h"
#include "store/mail_state.h"
#include "store/queries.h"
#include "store/settings.h"

namespace tavrin::shell {

namespace fs = std::filesystem;

core::Result<std::optional<ToastMessage>> load_toast_message(store::Connection& conn,
                                                             const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return std::optional<ToastMessage>();
  std::string placeholders;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    placeholders += fmt::format("{}?{}", i == 0 ? "" : ",", i + 1);
  }
  auto stmt = TV_TRY(conn.prepare(fmt::format(
      "SELECT m.id, m.from_name, m.from_addr, m.subject, m.folder_id, m.thread_id, "
      "CASE WHEN (SELECT COUNT(*) FROM accounts) > 1 THEN a.email END "
      "FROM messages m LEFT JOIN accounts a ON a.id = m.account_id "
      "WHERE m.id IN ({}) ORDER BY m.date DESC, m.id DESC LIMIT 1",
      placeholders)));
  for (std::size_t i = 0; i < ids.size(); ++i) stmt.bind(static_cast<int>(i + 1), ids[i]);
  return stmt.query_row([](const store::Row& row) -> core::Result<ToastMessage> {
    ToastMessage m;
    m.id = TV_TRY(row.int64(0));
    m.from_name = TV_TRY(row.opt_text(1));
    m.from_addr = TV_TRY(row.opt_text(2));
    m.subject = TV_TRY(row.opt_text(3));
    m.folder_id = TV_TRY(row.int64(4));
    m.thread_id = TV_TRY(row.opt_int64(5));
    m.account_email = TV_TRY(row.opt_text(6));
    return m;
  });
}

platform::Notification build_toast(const ToastMessage& newest, const std::vector<std::int64_t>& ids,
                                   std::string_view locale) {
  platform::Notification n;
  if (newest.from_name && !newest.from_name->empty()) {
    n.title = *newest.from_name;
  } else if (newest.from_addr) {
    n.title = *newest.from_addr;
  } else {
    n.title = "Tavrin";
  }
  n.body = newest.subject.value_or("");
  if (ids.size() > 1) n.body += fmt::format("  (+{})", ids.size() - 1);
  if (newest.account_email) n.body += "\n" + *newest.account_email;
  n.default_link = newest.thread_id ? fmt::format("tavrin://open?folder={}&thread={}&message={}",
                                                  newest.folder_id, *newest.thread_id, newest.id)
                                    : std::string("tavrin://open");
  n.action_label = std::string(mark_read_label(locale));
  n.action_link = fmt::format("tavrin://read?ids={}", fmt::join(ids, ","));
  return n;
}

AppCore::AppCore(state::AppState& state, ipc::EventSink& events, SyncEngines& engines, core::CommandPool& pool,
                 DesktopUi& ui, platform::Notifier& notifier)
    : state_(state), events_(events), engines_(engines), pool_(pool), ui_(ui), notifier_(notifier) {
  engines_.attach(this, &ui_, &events_);
}

AppCore::~AppCore() { engines_.attach(nullptr, nullptr, nullptr); }

void AppCore::handle_deep_link(std::string_view link, bool from_running_instance) {
  DeepLink parsed = parse_deep_link(link);
  switch (parsed.kind) {
    case DeepLink::Kind::Ignored:
      return;
    case DeepLink::Kind::Open:
      if (from_running_instance) {
        ui_.show_main_window();
        if (parsed.location) pool_.submit([this, at = *parsed.location] { open_linked_message(at); });
      } else if (parsed.location) {
        state_.set_pending_open(*parsed.location);
      }
      return;
    case DeepLink::Kind::Read:
      pool_.submit([this, ids = std::move(parsed.ids)] { mark_read_from_notification(ids); });
      return;
  }
}

void AppCore::open_linked_message(const state::OpenLocation& at) {
  auto thread = state_.db.with_conn([&](store::Connection& conn) -> core::Result<std::optional<std::int64_t>> {
    auto stmt = TV_TRY(conn.prepare_cached("SELECT thread_id FROM messages WHERE id = ?1 AND folder_id = ?2"));
    stmt.bind_all(at.message_id, at.folder_id);
    auto row = TV_TRY(stmt.query_row([](const store::Row& r) { return r.opt_int64(0); }));
    return row.value_or(std::nullopt);
  });
  if (!thread || !*thread) return;
  ipc::emit(events_, ipc::MailOpenThread::at({at.folder_id, **thread, at.message_id}));
}

void AppCore::notify_new_mail(const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return;
  std::optional<std::string> notifications;
  std::string locale = "en";
  auto settings = state_.db.with_conn([&](store::Connection& conn) -> core::Result<void> {
    notifications = TV_TRY(store::read_setting(conn, "notifications"));
    if (auto value = TV_TRY(store::read_setting(conn, "locale"))) locale = *value;
    return core::ok();
  });
  if (!settings) {
    notifications.reset();
    locale = "en";
  }
  if (notifications == "off") return;
  if (ui_.main_window_focused()) return;
  auto newest = state_.db.with_conn([&](store::Connection& conn) { return load_toast_message(conn, ids); });
  if (!newest || !*newest) return;
  platform::Notification toast = build_toast(**newest, ids, locale);
  ui_.post_to_ui([this, toast = std::move(toast)] {
    if (auto shown = notifier_.show(toast); !shown) {
      core::logger("vund_lib::notify")->warn("failed to show toast error={}", shown.error().display());
    }
  });
}

void AppCore::mark_read_from_notification(const std::vector<std::int64_t>& ids) {
  auto accounts = store::apply_flag_change(state_.db, ids, store::FlagChange{"seen", true});
  if (!accounts) {
    core::logger("vund_lib::notify")->warn("mark read failed error={}", accounts.error().display());
    return;
  }
  {
    std::lock_guard lock(state_.engines_mutex);
    for (const auto& account_id : *accounts) {
      if (auto it = state_.engines.find(account_id); it != state_.engines.end() && it->second) {
        engines_.request_ops_replay(*it->second);
      }
    }
  }
  ipc::emit(events_, ipc::MailUpdated::any());
  refresh_unread_badge();
}

void AppCore::refresh_unread_badge() {
  auto count = state_.db.with_conn([](store::Connection& conn) { return store::total_inbox_unread(conn); });
  std::int64_t shown = count ? *count : 0;
  ui_.post_to_ui([this, shown] { ui_.show_unread_count(shown); });
}

void AppCore::warm_up_body_workers() {
  std::lock_guard lock(state_.engines_mutex);
  for (auto& [id, engine] : state_.engines) {
    if (engine) engines_.request_warm_up(*engine);
  }
}

void AppCore::start_all_account_syncs() {
  auto accounts = state_.db.with_conn([](store::Connection& conn) { return store::load_accounts(conn); });
  if (!accounts) {
    core::logger("vund_lib")->error("cannot list accounts on startup error={}", accounts.error().display());
    return;
  }
  std::lock_guard lock(state_.engines_mutex);
  for (const auto& account : *accounts) {
    auto engine = engines_.start_sync_engine(state_, account);
    if (engine) {
      state_.engines[account.id] = std::move(engine);
    } else {
      state_.engines.erase(account.id);
    }
  }
}

void reconcile_autostart(platform::Autostart& autostart, const std::optional<std::string>& setting) {
  const bool wanted = setting == "1";
  auto enabled = autostart.is_enabled();
  if (!enabled) {
    if (wanted) (void)autostart.enable();
    return;
  }
  if (wanted && !*enabled) (void)autostart.enable();
  if (!wanted && *enabled) (void)autostart.disable();
}

void remove_updater_temp_files(const fs::path& temp_dir) {
  std::error_code ec;
  fs::directory_iterator it(temp_dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::path& path = it->path();
    if (!path.filename().string().starts_with("tavrin-updater-")) continue;
    // Only files: a folder (or a link to one) of that name is left alone.
    std::error_code type_ec;
    if (fs::is_directory(fs::symlink_status(path, type_ec))) continue;
    std::error_code remove_ec;
    fs::remove(path, remove_ec);
  }
}

}  // namespace tavrin::shell
