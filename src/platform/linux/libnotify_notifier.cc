/*
 * Shows desktop notifications through libnotify and passes the link of a clicked one to a
 * callback, and opens web and mail links with the desktop's default application. The callbacks
 * receive the raw address of the heap-allocated Impl, which stays the same for the notifier's
 * lifetime. A notification that was shown is kept in `live` with one reference until the server
 * reports it closed or the notifier is destroyed.
 */
#include "platform/linux/libnotify_notifier.h"

#include <set>

#include <gio/gio.h>
#include <glib.h>
#include <libnotify/notify.h>

#include <fmt/format.h>

#include "core/log.h"

namespace tavrin::platform {

namespace {

constexpr const char* kAppName = "Tavrin";
// The notification specification reserves this identifier for a click on the notification itself;
// the other one belongs to the button.
constexpr const char* kDefaultAction = "default";
constexpr const char* kButtonAction = "mark-read";

// Servers may read the body as markup, so a text such as "AT&T" has to be sent as "AT&amp;T" to
// appear unchanged. The title is plain text and is not escaped.
std::string escape_markup(const std::string& text) {
  gchar* escaped = g_markup_escape_text(text.c_str(), static_cast<gssize>(text.size()));
  std::string result(escaped);
  g_free(escaped);
  return result;
}

}  // namespace

struct LibnotifyNotifier::Impl {
  std::function<void(std::string)> on_link;
  // Notifications on screen, each with its two links; released when the server closes them.
  std::set<NotifyNotification*> live;

  struct Links {
    Impl* impl;
    std::string default_link;
    std::string action_link;
  };

  static void on_action(NotifyNotification*, char* action, gpointer data) {
    auto* links = static_cast<Links*>(data);
    // Any identifier other than the button's yields the default link; an empty link makes the
    // click do nothing.
    std::string link = g_strcmp0(action, kButtonAction) == 0 ? links->action_link : links->default_link;
    if (!link.empty() && links->impl->on_link) links->impl->on_link(link);
  }

  static void on_closed(NotifyNotification* notification, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    // The reference is dropped only if the set still held the notification, so a repeated signal
    // cannot release it twice.
    if (impl->live.erase(notification) > 0) g_object_unref(notification);
  }
};

LibnotifyNotifier::LibnotifyNotifier(std::function<void(std::string link)> on_link)
    : impl_(std::make_unique<Impl>()) {
  impl_->on_link = std::move(on_link);
  if (!notify_is_initted()) notify_init(kAppName);
}

LibnotifyNotifier::~LibnotifyNotifier() {
  for (auto* n : impl_->live) {
    // Disconnected before the release so that a later closed signal cannot reach an Impl that is
    // gone.
    g_signal_handlers_disconnect_by_data(n, impl_.get());
    g_object_unref(n);
  }
}

core::Result<void> LibnotifyNotifier::show(const Notification& notification) {
  std::string body = escape_markup(notification.body);
  NotifyNotification* n = notify_notification_new(notification.title.c_str(), body.c_str(), nullptr);
  notify_notification_set_app_name(n, kAppName);
  notify_notification_set_hint_string(n, "desktop-entry", "com.tavrin.mail");
  auto* links = new Impl::Links{impl_.get(), notification.default_link, notification.action_link};
  auto free_links = [](gpointer p) { delete static_cast<Impl::Links*>(p); };
  // Each action owns a reference to the links; the second one shares them through a copy.
  notify_notification_add_action(n, kDefaultAction, "Open", &Impl::on_action, links, free_links);
  notify_notification_add_action(n, kButtonAction, notification.action_label.c_str(), &Impl::on_action,
                                 new Impl::Links(*links), free_links);
  g_signal_connect(n, "closed", G_CALLBACK(&Impl::on_closed), impl_.get());
  GError* error = nullptr;
  if (!notify_notification_show(n, &error)) {
    std::string text = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    g_signal_handlers_disconnect_by_data(n, impl_.get());
    g_object_unref(n);
    return core::AppError::other("notify", text);
  }
  // From here the set owns the reference made by the constructor call; the failure branch above
  // drops it itself.
  impl_->live.insert(n);
  return core::ok();
}

core::Result<void> GioOpener::open_url(std::string_view url) {
  std::string text(url);
  gchar* scheme = g_uri_parse_scheme(text.c_str());
  std::string lower = scheme != nullptr ? scheme : "";
  g_free(scheme);
  // Schemes are case-insensitive, so "HTTPS" must pass like "https". A file link is refused by
  // name, and text without a scheme is reported as "unknown".
  for (auto& c : lower) c = static_cast<char>(g_ascii_tolower(c));
  if (lower != "http" && lower != "https" && lower != "mailto") {
    return core::AppError::other("opener", fmt::format("refused to open {} links", lower.empty() ? "unknown" : lower));
  }
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error)) {
    std::string message = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    return core::AppError::other("opener", message);
  }
  return core::ok();
}

}  // namespace tavrin::platform
