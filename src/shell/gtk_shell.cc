#include "shell/gtk_shell.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <type_traits>
#include <utility>

#include <gtk/gtk.h>
#include <openssl/ssl.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "archive/archive_worker.h"
#include "archive/restore.h"
#include "core/json.h"
#include "core/log.h"
#include "core/oneshot.h"
#include "core/private_files.h"
#include "ipc/dispatcher.h"
#include "ipc/table/command_table.h"
#include "platform/linux/libnotify_notifier.h"
#include "platform/linux/xdg_desktop.h"
#include "shell/badge.h"
#include "shell/boot_answers.h"
#include "shell/bridge.h"
#include "shell/bridge_dispatch.h"
#include "shell/data_folder_lock.h"
#include "shell/links/deep_link.h"
#include "shell/desktop_services.h"
#include "shell/frame_input.h"
#include "shell/icon.h"
#include "shell/key_hold.h"
#include "shell/labels.h"
#include "shell/launch_splash.h"
#include "shell/page_channel.h"
#include "shell/page_events.h"
#include "shell/page_scripts.h"
#include "shell/post_idle.h"
#include "shell/scheme_handlers.h"
#include "shell/schemes.h"
#include "shell/tray.h"
#include "shell/window_background.h"
#include "shell/window_focus.h"
#include "shell/window_keeper.h"
#include "shell/window_state.h"
#include "store/db.h"
#include "store/settings.h"
#include "triage/worker.h"

namespace tavrin::shell {

namespace fs = std::filesystem;

namespace {

constexpr int kTrayIconSize = 64;
// How far each cascade step moves a new window down and right, in logical pixels.
constexpr int kCascadeStep = 28;
constexpr const char* kMainLabel = "main";
// Compose windows ("compose-<draft id>") start with the caret in a text field, where the user
// often types the moment the window shows; so do AI conversations popped out into a window.
constexpr std::string_view kComposeLabelPrefix = "compose-";

GdkPixbuf* to_pixbuf(const RgbaImage& image) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  for (int y = 0; y < image.height; ++y) {
    std::copy_n(image.pixels.data() + static_cast<std::size_t>(y) * image.width * 4, image.width * 4,
                pixels + static_cast<std::size_t>(y) * stride);
  }
  return pixbuf;
}

core::Result<void> save_png(const RgbaImage& image, const fs::path& path) {
  GdkPixbuf* pixbuf = to_pixbuf(image);
  GError* error = nullptr;
  fs::path temporary = path;
  temporary += ".tmp";
  gboolean saved = gdk_pixbuf_save(pixbuf, temporary.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    std::string text = error != nullptr ? error->message : "cannot save image";
    if (error != nullptr) g_error_free(error);
    return core::AppError::io(fmt::format("{}: {}", path.string(), text));
  }
  std::error_code ec;
  fs::rename(temporary, path, ec);
  if (ec) return core::AppError::io(fmt::format("{}: {}", path.string(), ec.message()), ec.value());
  return core::ok();
}

std::string encode_png(const RgbaImage& image) {
  GdkPixbuf* pixbuf = to_pixbuf(image);
  gchar* buffer = nullptr;
  gsize size = 0;
  std::string bytes;
  if (gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr)) bytes.assign(buffer, size);
  g_free(buffer);
  g_object_unref(pixbuf);
  return bytes;
}

// The number of an "ai-chat-<n>" label: one or more digits with an optional leading "+",
// within 64 bits.
std::optional<std::uint64_t> ai_chat_number(std::string_view label) {
  constexpr std::string_view kPrefix = "ai-chat-";
  if (!label.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = label.substr(kPrefix.size());
  if (rest.starts_with('+')) rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Whether WebKit draws without its DMA-BUF renderer, as this program has it (see
// turn_off_unused_gl); WebKit reads any value but "0" as "off". With that renderer on, a second
// page in the same web process brought the process down (WebKitGTK 2.50 on X without a GPU).
bool dmabuf_renderer_off() {
  const char* value = g_getenv("WEBKIT_DISABLE_DMABUF_RENDERER");
  return value != nullptr && std::string_view(value) != "0";
}

}  // namespace

struct GtkShell::Impl {
  struct WindowRecord final : BridgeWindow {
    Impl* impl = nullptr;
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    gulong bridge_handler = 0;
    // The window's background colour before its page paints.
    GtkCssProvider* background = nullptr;
    // Moves on with every page load; channels opened by an earlier page are then gone.
    std::atomic<std::uint64_t> generation{0};
    // Events on their way to the page, kept while it does not listen (UI thread only).
    PageEvents events;
    // The link under the pointer as last told to the page, and the key last pressed and not yet
    // released (UI thread only).
    std::optional<std::string> hovered_link;
    guint16 held_key = 0;
    // The keys held back from the page until it is ready for them.
    std::unique_ptr<KeyHold> keys;
    // The main window's own launch splash over its web view until the page has painted (UI thread
    // only).
    GtkWidget* splash = nullptr;
    // What only the window's first page is told at its start (when the splash first showed, the
    // answers to its first calls): taken out once that page has committed, so that a page loaded
    // again starts afresh (UI thread only).
    std::vector<WebKitUserScript*> first_page_scripts;
    // The route whose load waits for the splash's first frame (starting it takes the UI thread
    // for tens of milliseconds, launching the web process).
    std::optional<std::string> pending_route;
    std::atomic<bool> alive{true};

    WindowRecord() = default;
    WindowRecord(const WindowRecord&) = delete;
    WindowRecord& operator=(const WindowRecord&) = delete;
    ~WindowRecord() {
      if (background != nullptr) g_object_unref(background);
      for (WebKitUserScript* script : first_page_scripts) webkit_user_script_unref(script);
    }

    bool shows_page(std::uint64_t page_generation) const override {
      return alive && generation == page_generation;
    }
    WebKitWebView* web_view() const override { return view; }
    const std::string& window_label() const override { return label; }
    std::uint64_t page_generation() const override { return generation; }
    GtkWindow* gtk_window() const override { return GTK_WINDOW(window); }
    void page_listens() override {
      for (const auto& message : events.start_listening()) impl->evaluate_in(this, receive_script(message));
    }
    void close() override { impl->close_window(this); }
  };

  GtkShell* self = nullptr;
  ShellOptions options;
  Alive alive = std::make_shared<std::atomic<bool>>(true);
  SchemeHandlers schemes{alive};
  std::thread::id ui_thread = std::this_thread::get_id();

  fs::path temp_dir;
  fs::path runtime_dir;
  fs::path executable;
  std::unique_ptr<platform::Autostart> autostart;
  // Held from set-up until the shell is gone.
  std::optional<DataFolderLock> folder_lock;

  std::unique_ptr<state::AppState> state;
  state::UpdateState update;
  std::unique_ptr<core::CommandPool> pool;
  std::unique_ptr<ipc::Dispatcher> dispatcher;
  std::unique_ptr<AppCore> core;
  std::unique_ptr<BridgeDispatch> bridge;
  std::jthread archive_worker;
  std::unique_ptr<triage::TriageWorker> triage_worker;

  WebKitWebContext* context = nullptr;
  std::map<std::string, std::shared_ptr<WindowRecord>, std::less<>> windows;
  std::unique_ptr<WindowKeeper> keeper;

  std::unique_ptr<Tray> tray;
  RgbaImage base_icon;
  std::optional<std::int64_t> shown_count;
  std::optional<fs::path> tray_image;
  int tray_serial = 0;

  std::atomic<bool> main_focused{false};
  int exit_status = 0;
  // --quit-after-start: the program quits once set-up is done and the main window's page painted.
  bool quit_after_start = false;
  bool set_up_done = false;
  bool main_painted = false;
  bool start_checked = false;  // the check has ended the program
  // The stored `theme` setting (nothing before the store is open, or when never set).
  std::optional<std::string> theme;

  bool on_ui_thread() const { return std::this_thread::get_id() == ui_thread; }

  // Runs `work` on a thread of its own and the default main context on this one until it is done;
  // answers its result. Sources of the main loop may run meanwhile (page loads, its messages).
  template <class Work>
  std::invoke_result_t<Work> beside_main_loop(Work&& work) {
    std::optional<std::invoke_result_t<Work>> result;
    std::atomic<bool> done{false};
    std::jthread worker([&] {
      result.emplace(work());
      done.store(true);
      g_main_context_wakeup(nullptr);
    });
    while (!done.load()) g_main_context_iteration(nullptr, TRUE);
    return std::move(*result);
  }
  void post(std::move_only_function<void()> fn) { post_idle(alive, std::move(fn)); }

  WindowRecord* find_window(std::string_view label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }

  // ---- web context and schemes ----

  void build_context() {
    // Nothing of the web views goes to disk: the pages are the program's own, served from memory,
    // and keep nothing in web storage, while a cache or an HSTS list of the remote images in mail
    // would tell anyone who can read the user's cache folder which mail was opened, and WebKit
    // writes its files readable by all.
    context = webkit_web_context_new_ephemeral();
    // One page application served from memory: no page or resource caches to keep warm.
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_set_sandbox_enabled(context, TRUE);
    schemes.register_on(context);
  }

  // ---- windows ----

  // A window with its web view; its page starts loading at once unless `load` is false, when it
  // waits for start_load.
  WindowRecord* create_window(const std::string& label, const std::string& route,
                              const std::string& title, int width, int height, bool load = true) {
    auto record = std::make_shared<WindowRecord>();
    record->impl = this;
    record->label = label;
    record->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(record->window), title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(record->window), width, height);
    g_object_set_data_full(G_OBJECT(record->window), "tavrin-window", new std::shared_ptr<WindowRecord>(record),
                           [](gpointer p) { delete static_cast<std::shared_ptr<WindowRecord>*>(p); });

    record->content = webkit_user_content_manager_new();
    // The handler lives in a script world of its own: the page's world, where the scripts of
    // every frame run, has no handler, and a frame cannot post to the bridge even if the
    // sanitiser and the frame's sandbox let a script through.
    const std::string world(kBridgeWorldName);
    webkit_user_content_manager_register_script_message_handler_with_reply(
        record->content, std::string(kBridgeHandlerName).c_str(), world.c_str());
    record->bridge_handler = bridge->connect(record->content, record);
    std::string script(bridge_script());
    // The same script, in the bridge's world (the relay) and in the page's (window.__tavrin).
    for (WebKitUserScript* user_script :
         {webkit_user_script_new_for_world(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(), nullptr, nullptr),
          webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr)}) {
      webkit_user_content_manager_add_script(record->content, user_script);
      webkit_user_script_unref(user_script);
    }

    // A pop-out window's page runs in the main window's web process (the related view, which also
    // brings the context). A process of its own would have to start first (sandbox, engine,
    // fonts), which kept the window blank for a second or more; the pages are all the program's
    // own and already share one context.
    WindowRecord* main = label == kMainLabel || !dmabuf_renderer_off() ? nullptr : find_window(kMainLabel);
    record->view = main != nullptr
                       ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", main->view,
                                                      "user-content-manager", record->content, nullptr))
                       : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                      "user-content-manager", record->content, nullptr));
    g_object_unref(record->content);
    WebKitSettings* settings = webkit_web_view_get_settings(record->view);
    // The pages are plain documents: compositing them on the GPU (software GL where there is none)
    // costs a second of processor time before the first frame and tens of MiB for nothing.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    g_signal_connect(record->view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), record.get());
    g_signal_connect(record->view, "mouse-target-changed", G_CALLBACK(&Impl::on_mouse_target_changed), record.get());
    g_signal_connect(record->view, "context-menu", G_CALLBACK(&Impl::on_context_menu), nullptr);
    // After the web view's own handler: a press reaches this handler only once the page (or the
    // frame holding the focus) has left it unhandled and the view passes it on.
    g_signal_connect_after(record->view, "key-press-event", G_CALLBACK(&Impl::on_unhandled_key), record.get());
    g_signal_connect(record->view, "key-release-event", G_CALLBACK(&Impl::on_key_release), record.get());
    record->keys = std::make_unique<KeyHold>(label, GTK_WINDOW(record->window), record->view);
    g_signal_connect(record->view, "load-changed", G_CALLBACK(&Impl::on_load_changed), record.get());
    g_signal_connect(record->view, "close", G_CALLBACK(&Impl::on_view_close), record.get());
    g_signal_connect(record->view, "web-process-terminated", G_CALLBACK(&Impl::on_web_process_terminated),
                     record.get());
    if (label == kMainLabel) {
      // The main window shows its launch splash from its first frame, over the web view, whose
      // process and page take most of a second more to start.
      GtkWidget* overlay = gtk_overlay_new();
      gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(record->view));
      record->splash =
          launch_splash_new([record = record.get()] { record->impl->splash_shown(record); });
      gtk_overlay_add_overlay(GTK_OVERLAY(overlay), record->splash);
      gtk_container_add(GTK_CONTAINER(record->window), overlay);
      gtk_widget_show_all(overlay);
    } else {
      // Shown once its page has committed (show_view).
      gtk_container_add(GTK_CONTAINER(record->window), GTK_WIDGET(record->view));
    }

    g_signal_connect(record->window, "delete-event", G_CALLBACK(&Impl::on_delete), record.get());
    g_signal_connect(record->window, "destroy", G_CALLBACK(&Impl::on_destroy), record.get());
    g_signal_connect(record->window, "focus-in-event", G_CALLBACK(&Impl::on_focus_in), record.get());
    g_signal_connect(record->window, "focus-out-event", G_CALLBACK(&Impl::on_focus_out), record.get());

    paint_background(record.get());
    if (keeper) keeper->track(GTK_WINDOW(record->window), label);
    core::logger("vund_lib::shell")->debug("window {}: created, loading {}", label, route);
    record->pending_route = route;
    if (load) start_load(record.get());
    windows[label] = record;
    return record.get();
  }

  static void start_load(WindowRecord* record) {
    if (!record->pending_route) return;
    const std::string route = *std::exchange(record->pending_route, std::nullopt);
    webkit_web_view_load_uri(record->view, fmt::format("{}/{}", kAppOrigin, route).c_str());
  }

  // Shows a pop-out window's web view, the first time its page has committed (or its load has
  // ended without, or its web process has ended): the window itself shows at once, with the
  // page's background colour. The page runs in the main window's web process, which has it only
  // once the load is under way. A view given its size before asks that process for a frame at that
  // size that never comes, and, more often than not, the view's first drawing then waits for it on
  // the UI thread for WebKit's half second, with the page's load (its files are served on this
  // thread) held up behind it.
  static void show_view(WindowRecord* record) {
    GtkWidget* view = GTK_WIDGET(record->view);
    if (gtk_widget_get_visible(view)) return;
    gtk_widget_show(view);
    // The window had nothing to give the keyboard to; keys typed meanwhile wait in its key hold.
    gtk_widget_grab_focus(view);
  }

  // Whether the desktop asks programs for dark colours, as the web views read it for the pages'
  // "system" themes.
  static bool desktop_prefers_dark() {
    GtkSettings* settings = gtk_settings_get_default();
    if (settings == nullptr) return false;
    gboolean prefer_dark = FALSE;
    gchar* theme_name = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme_name, nullptr);
    bool dark = prefer_dark || (theme_name != nullptr && std::string_view(theme_name).ends_with("-dark"));
    g_free(theme_name);
    return dark;
  }

  // The window and its web view take the theme's page background, which shows until the page
  // paints (white otherwise, glaring in a dark theme).
  void paint_background(WindowRecord* record) {
    Rgb c = window_background(theme, desktop_prefers_dark());
    GdkRGBA rgba{c.red / 255.0, c.green / 255.0, c.blue / 255.0, 1.0};
    webkit_web_view_set_background_color(record->view, &rgba);
    GtkStyleContext* style = gtk_widget_get_style_context(record->window);
    if (record->background != nullptr) gtk_style_context_remove_provider(style, GTK_STYLE_PROVIDER(record->background));
    g_clear_object(&record->background);
    record->background = gtk_css_provider_new();
    std::string css = fmt::format("window {{ background-color: #{:02x}{:02x}{:02x}; }}", c.red, c.green, c.blue);
    gtk_css_provider_load_from_data(record->background, css.c_str(), -1, nullptr);
    gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(record->background), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }

  // Brings an existing window forward, or builds and shows a new one; answers whether it built one.
  bool open_window(const ipc::WindowSpec& spec) {
    if (WindowRecord* existing = find_window(spec.label)) {
      gtk_window_deiconify(GTK_WINDOW(existing->window));
      gtk_window_present(GTK_WINDOW(existing->window));
      return false;
    }
    WindowRecord* record = create_window(spec.label, spec.page, spec.title, spec.width, spec.height);
    GdkGeometry geometry{};
    geometry.min_width = spec.min_width;
    geometry.min_height = spec.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(record->window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    gtk_window_set_decorated(GTK_WINDOW(record->window), spec.decorations ? TRUE : FALSE);
    if (spec.label.starts_with(kComposeLabelPrefix) || ai_chat_number(spec.label))
      record->keys->wait_for_field();
    place_over_main_window(GTK_WINDOW(record->window));
    // The user asked for the window to type into it: it gets the keyboard, from the window manager
    // or, where none runs, from itself.
    take_keyboard_once_mapped(GTK_WINDOW(record->window));
    gtk_widget_show(record->window);
    if (spec.cascade_steps > 0) {
      int x = 0;
      int y = 0;
      gtk_window_get_position(GTK_WINDOW(record->window), &x, &y);
      const int offset = kCascadeStep * spec.cascade_steps;
      gtk_window_move(GTK_WINDOW(record->window), x + offset, y + offset);
    }
    return true;
  }

  // A pop-out window opens centred on the main window, or on the screen while the main window is
  // hidden, and always within the monitor's work area.
  void place_over_main_window(GtkWindow* window) {
    WindowRecord* main = find_window(kMainLabel);
    if (main == nullptr || !gtk_widget_get_visible(main->window)) {
      gtk_window_set_position(window, GTK_WIN_POS_CENTER);
      return;
    }
    GtkWindow* parent = GTK_WINDOW(main->window);
    Rect around;
    gtk_window_get_position(parent, &around.x, &around.y);
    gtk_window_get_size(parent, &around.width, &around.height);
    GdkDisplay* display = gtk_widget_get_display(main->window);
    GdkWindow* parent_surface = gtk_widget_get_window(main->window);
    GdkMonitor* monitor = parent_surface != nullptr ? gdk_display_get_monitor_at_window(display, parent_surface)
                                                    : gdk_display_get_primary_monitor(display);
    if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
    Rect area{around.x, around.y, around.width, around.height};
    if (monitor != nullptr) {
      GdkRectangle work{};
      gdk_monitor_get_workarea(monitor, &work);
      area = {work.x, work.y, work.width, work.height};
    }
    int width = 0;
    int height = 0;
    gtk_window_get_default_size(window, &width, &height);
    auto [x, y] = centred_over(around, width, height, area);
    gtk_window_move(window, x, y);
  }

  void show_start_failure(const StartFailureText& text) {
    // A start check has nobody to close the window: its start ends with the error at once.
    if (quit_after_start) return;
    if (options.show_start_failure) {
      options.show_start_failure(text);
      return;
    }
    WindowRecord* main = find_window(kMainLabel);
    GtkWindow* parent = main != nullptr ? GTK_WINDOW(main->window) : nullptr;
    GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s",
                                               text.primary.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.secondary.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), "Tavrin");
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
  }

  // The main window, shown at once with its launch splash unless `show` is false. Its page starts
  // loading once the splash is on screen, or after a short wait for it at the most.
  void create_main_window(bool show) {
    static constexpr std::chrono::milliseconds kSplashWait{100};
    WindowRecord* main = create_window(kMainLabel, "", "Tavrin", 1340, 850, /*load=*/!show);
    GdkGeometry geometry{};
    geometry.min_width = 900;
    geometry.min_height = 600;
    gtk_window_set_geometry_hints(GTK_WINDOW(main->window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    if (!show) return;
    gtk_widget_show(main->window);
    gtk_window_present(GTK_WINDOW(main->window));
    post_idle(
        alive,
        [this] {
          if (WindowRecord* record = find_window(kMainLabel)) start_load(record);
        },
        kSplashWait);
  }

  void close_window(WindowRecord* record) {
    if (record->label == kMainLabel) {
      gtk_widget_hide(record->window);
      return;
    }
    // Lets the page run its unload handlers (they cancel its AI streams); "close" follows.
    webkit_web_view_try_close(record->view);
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* record = static_cast<WindowRecord*>(data);
    record->impl->close_window(record);
    return TRUE;
  }

  static void on_view_close(WebKitWebView*, gpointer data) {
    auto* record = static_cast<WindowRecord*>(data);
    if (record->label != kMainLabel && record->alive) gtk_widget_destroy(record->window);
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* record = static_cast<WindowRecord*>(data);
    Impl* impl = record->impl;
    record->alive = false;
    g_signal_handler_disconnect(record->content, record->bridge_handler);
    g_signal_handlers_disconnect_by_data(record->view, record);
    std::string label = record->label;
    impl->windows.erase(label);
    if (!impl->alive->load()) return;
    if (auto n = ai_chat_number(label)) {
      nlohmann::ordered_json payload = nlohmann::ordered_json::object();
      payload["id"] = *n;
      impl->self->emit_all(ipc::AiChatClosed::kName, payload);
      impl->self->show_main_window();
    }
  }

  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    auto* record = static_cast<WindowRecord*>(data);
    if (record->label == kMainLabel) {
      record->impl->main_focused = true;
      if (record->impl->core) {
        AppCore* core = record->impl->core.get();
        record->impl->pool->submit([core] { core->warm_up_body_workers(); });
      }
    }
    return FALSE;
  }

  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    auto* record = static_cast<WindowRecord*>(data);
    if (record->label == kMainLabel) {
      record->impl->main_focused = false;
      // The main page takes the keys typed ahead to a window that is opening, until this mark.
      record->keys->mark_keyboard_left();
    }
    return FALSE;
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* record = static_cast<WindowRecord*>(data);
    switch (event) {
      case WEBKIT_LOAD_STARTED:
        core::logger("vund_lib::shell")->debug("window {}: load started", record->label);
        break;
      case WEBKIT_LOAD_REDIRECTED:
        break;
      case WEBKIT_LOAD_COMMITTED:
        core::logger("vund_lib::shell")->debug("window {}: load committed", record->label);
        break;
      case WEBKIT_LOAD_FINISHED:
        core::logger("vund_lib::shell")->debug("window {}: load finished", record->label);
        break;
    }
    // From the start of a load until the new page listens, events wait for it.
    if (event == WEBKIT_LOAD_STARTED) record->events.stop_listening();
    if (event == WEBKIT_LOAD_COMMITTED) {
      show_view(record);
      ++record->generation;
      record->hovered_link.reset();
      for (WebKitUserScript* script : std::exchange(record->first_page_scripts, {})) {
        webkit_user_content_manager_remove_script(record->content, script);
        webkit_user_script_unref(script);
      }
    }
    if (event == WEBKIT_LOAD_FINISHED) {
      show_view(record);
      record->impl->watch_first_paint(record);
      record->keys->page_loaded();
    }
  }

  // The page of this window (and of every window sharing its web process) is gone; the window stays
  // as it is, and the log tells why it went blank.
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* record = static_cast<WindowRecord*>(data);
    record->events.stop_listening();
    core::logger("vund_lib::shell")
        ->warn("window {}: web process ended ({})", record->label,
               reason == WEBKIT_WEB_PROCESS_CRASHED             ? "crashed"
               : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit"
                                                                    : "ended by the program");
    drop_splash(record);
    show_view(record);
    if (record->label == kMainLabel) record->impl->main_page_painted(false);
  }

  // The window's first frame shows the launch splash. The page counts the splash's minimum time
  // from this moment: it learns it (wall-clock milliseconds) when its document starts, unless the
  // page began loading before the window was shown.
  void splash_shown(WindowRecord* record) {
    core::logger("vund_lib::shell")->debug("window {}: launch splash painted", record->label);
    start_load(record);
    add_first_page_script(record, fmt::format("window.__tavrinSplashShownAt = {};", g_get_real_time() / 1000));
  }

  // Runs `script` at the start of the window's first page, unless that page has committed already
  // (the page began loading before the window was shown, or before the answers were ready).
  static void add_first_page_script(WindowRecord* record, const std::string& script) {
    if (record->generation.load() > 0) return;
    WebKitUserScript* user_script = webkit_user_script_new(
        script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(record->content, user_script);
    record->first_page_scripts.push_back(user_script);
  }

  // Works out the answers to the main window's first calls on the pool, beside the web process's
  // start, and hands them to its first page (boot_answers.h).
  void hand_boot_answers() {
    if (find_window(kMainLabel) == nullptr) return;
    pool->submit([impl = this, alive = alive, dispatcher = dispatcher.get()] {
      if (!alive->load()) return;
      auto answers = boot_answers([dispatcher](std::string_view name, const nlohmann::json& args) {
        return dispatcher->run_here(name, args, std::string(kMainLabel));
      });
      post_idle(alive, [impl, script = boot_answers_script(answers)] {
        if (WindowRecord* main = impl->find_window(kMainLabel)) add_first_page_script(main, script);
      });
    });
  }

  // The page has painted (its own splash, or an error page): the window's splash goes.
  static void drop_splash(WindowRecord* record) {
    if (record->splash != nullptr) gtk_widget_destroy(std::exchange(record->splash, nullptr));
  }

  // With debug logging of the shell on, logs once the page just loaded has painted its content,
  // and for the main window also once its thread list's first rows have painted (what the start
  // benchmark times); the start check (--quit-after-start) waits for the first of the main window.
  void watch_first_paint(WindowRecord* record) {
    const bool log = core::logger("vund_lib::shell")->should_log(spdlog::level::debug);
    const bool main = record->label == kMainLabel;
    const bool check = main && quit_after_start;
    if (!log && !check && record->splash == nullptr) return;
    when_painted(record->view, kContentSelector, Coverage::any,
                 [alive = alive, impl = this, label = record->label, log, check](bool app_page) {
                   if (!alive->load()) return;
                   if (log) core::logger("vund_lib::shell")->debug("window {}: page loaded and painted", label);
                   if (WindowRecord* painted = impl->find_window(label)) drop_splash(painted);
                   if (check) impl->main_page_painted(app_page);
                 });
    if (log && main) {
      when_painted(record->view, kThreadRowSelector, Coverage::on_top, [alive = alive](bool app_page) {
        if (alive->load() && app_page) core::logger("vund_lib::shell")->debug("window main: first rows painted");
      });
    }
  }

  // The first element of the view mounted in the page's root (the main window's splash, a
  // composer, a conversation), and a row of the main window's thread list.
  static constexpr const char* kContentSelector = ":scope > * > *";
  static constexpr const char* kThreadRowSelector = "[role=listbox] > [role=option]";

  // ---- start check (--quit-after-start) ----

  // The main window's page painted (`app_page`) or failed to: the check ends with status 1 at a
  // failure, and with status 0 once set-up is done as well.
  void main_page_painted(bool app_page) {
    if (!quit_after_start || start_checked) return;
    if (!app_page) {
      start_checked = true;
      core::logger("vund_lib")->error("start check failed: the main window's page did not paint the program's view");
      self->exit_app(1);
      return;
    }
    main_painted = true;
    finish_start_check();
  }

  void finish_start_check() {
    if (!quit_after_start || start_checked || !set_up_done || !main_painted) return;
    start_checked = true;
    core::logger("vund_lib")->info("start checked: set-up done, main window painted; quitting");
    self->exit_app(0);
  }

  // ---- input inside message frames (shell/frame_input.h) ----

  // Handed to the page at once, never kept: a page that is not listening has no frame it concerns.
  void tell_page(WindowRecord* record, std::string_view event, const nlohmann::ordered_json& payload) {
    evaluate_in(record, receive_script(event_message(event, payload)));
  }

  // Where the pointer is in the view, in the page's pixels.
  static nlohmann::ordered_json pointer_input(WebKitWebView* view, nlohmann::ordered_json href) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(view));
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    int x = 0;
    int y = 0;
    if (GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(view))) {
      gdk_window_get_device_position(window, pointer, &x, &y, nullptr);
    }
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    payload["href"] = std::move(href);
    payload["x"] = x;
    payload["y"] = y;
    return payload;
  }

  static void on_mouse_target_changed(WebKitWebView* view, WebKitHitTestResult* hit, guint, gpointer data) {
    auto* record = static_cast<WindowRecord*>(data);
    const char* uri = webkit_hit_test_result_context_is_link(hit) ? webkit_hit_test_result_get_link_uri(hit) : nullptr;
    std::optional<std::string> link = uri != nullptr ? std::optional<std::string>(uri) : std::nullopt;
    if (link == record->hovered_link) return;
    record->hovered_link = link;
    record->impl->tell_page(record, kFrameHoverEvent,
                            pointer_input(view, link ? nlohmann::ordered_json(*link) : nlohmann::ordered_json()));
  }

  // The page cancels the DOM event everywhere but in text fields and editable content; a frame's
  // document cannot, so the menu is held back here wherever nothing is editable.
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult* hit, gpointer) {
    return webkit_hit_test_result_context_is_editable(hit) ? FALSE : TRUE;
  }

  static gboolean on_unhandled_key(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto* record = static_cast<WindowRecord*>(data);
    const auto state = event->state;
    KeyPress press;
    press.keyval = event->keyval;
    press.character = gdk_keyval_to_unicode(event->keyval);
    press.hardware_keycode = event->hardware_keycode;
    press.shift = (state & GDK_SHIFT_MASK) != 0;
    press.ctrl = (state & GDK_CONTROL_MASK) != 0;
    press.alt = (state & GDK_MOD1_MASK) != 0;
    press.meta = (state & (GDK_META_MASK | GDK_SUPER_MASK | GDK_MOD4_MASK)) != 0;
    press.repeat = record->held_key == event->hardware_keycode;
    record->held_key = event->hardware_keycode;
    record->impl->tell_page(record, kFrameKeyEvent, key_payload(press));
    return FALSE;
  }

  static gboolean on_key_release(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto* record = static_cast<WindowRecord*>(data);
    if (record->held_key == event->hardware_keycode) record->held_key = 0;
    return FALSE;
  }

  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* record = static_cast<WindowRecord*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string uri = raw != nullptr ? raw : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && navigation_allowed(uri)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    core::logger("vund_lib::shell")->info("refused navigation to {}", uri);
    // A followed link in a frame of the page (the page's own pages hold no such links): the page
    // opens it, after its link warning when the message's security report flags it.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) {
      if (is_browser_link(uri)) record->impl->tell_page(record, kFrameLinkEvent, pointer_input(view, uri));
      return TRUE;
    }
    if (is_browser_link(uri)) {
      if (auto opened = record->impl->options.opener->open_url(uri); !opened) {
        core::logger("vund_lib::shell")->warn("cannot open link in the browser error={}", opened.error().display());
      }
    }
    return TRUE;
  }

  void evaluate_in(WindowRecord* record, const std::string& script) {
    webkit_web_view_evaluate_javascript(record->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  // ---- tray ----

  core::Result<void> build_tray(std::string_view locale) {
    std::error_code ec;
    fs::create_directories(runtime_dir, ec);
    if (ec) return core::AppError::io(fmt::format("{}: {}", runtime_dir.string(), ec.message()), ec.value());
    fs::permissions(runtime_dir, fs::perms::owner_all, ec);
    base_icon = app_icon(kTrayIconSize);
    TV_TRY(write_tray_image(base_icon));
    Tray::Callbacks callbacks;
    callbacks.on_activate = [this] { self->show_main_window(); };
    callbacks.on_menu_item = [this](std::string_view id) {
      if (id == "open") self->show_main_window();
      if (id == "quit" && options.on_quit) options.on_quit();
    };
    tray = TV_TRY(Tray::create(core::kAppIdentifier, "Tavrin", tray_items(locale), std::move(callbacks),
                               *tray_image, base_icon));
    return core::ok();
  }

  // The tray menu's two items in the words of `locale`.
  static std::vector<TrayMenuItem> tray_items(std::string_view locale) {
    TrayLabels labels = tray_labels(locale);
    return {{"open", std::string(labels.open)}, {"quit", std::string(labels.quit)}};
  }

  // A new file name each time, so a panel that loads the icon by its name reloads it.
  core::Result<void> write_tray_image(const RgbaImage& image) {
    fs::path path = runtime_dir / fmt::format("tavrin-tray-{}.png", tray_serial++ % 2);
    TV_TRY(save_png(image, path));
    tray_image = path;
    return core::ok();
  }
};

GtkShell::GtkShell(ShellOptions options) : impl_(std::make_unique<Impl>()) {
  Impl& d = *impl_;
  d.self = this;
  d.options = std::move(options);
  if (!d.options.engines) d.options.engines = std::make_unique<NoSyncEngines>();
  if (!d.options.opener) d.options.opener = std::make_unique<platform::GioOpener>();
  if (!d.options.notifier) {
    d.options.notifier = std::make_unique<platform::LibnotifyNotifier>([this](std::string link) {
      if (impl_->core) impl_->core->handle_deep_link(link, true);
    });
  }
  d.temp_dir = d.options.temp_dir.value_or(fs::temp_directory_path());
  std::error_code ec;
  d.executable = d.options.executable.value_or(fs::read_symlink("/proc/self/exe", ec));
  auto runtime = d.options.runtime_dir ? d.options.runtime_dir : platform::absolute_env_path("XDG_RUNTIME_DIR");
  d.runtime_dir = runtime ? *runtime / std::string(core::kAppIdentifier)
                          : d.temp_dir / fmt::format("{}-{}", core::kAppIdentifier, getuid());
  auto config = d.options.config_home ? d.options.config_home : platform::xdg_config_home();
  d.autostart = std::make_unique<platform::XdgAutostart>(config.value_or(d.temp_dir), d.executable);
  GdkPixbuf* icon = to_pixbuf(app_icon(128));
  gtk_window_set_default_icon(icon);
  g_object_unref(icon);
  d.bridge = std::make_unique<BridgeDispatch>(
      d.alive, BridgeServices{*d.autostart, *d.options.opener, *this});
  d.build_context();
}

GtkShell::~GtkShell() {
  Impl& d = *impl_;
  d.alive->store(false);
  d.archive_worker = std::jthread();  // it works on the managed state
  d.triage_worker.reset();  // it emits through this shell
  // AI streams work on the managed state and the engines; their events reach no page any more.
  if (d.state) d.state->stop_ai_tasks();
  remove_desktop_services();
  if (d.keeper) d.keeper->save_now();
  std::vector<GtkWidget*> open;
  for (auto& [label, record] : d.windows) open.push_back(record->window);
  for (GtkWidget* w : open) gtk_widget_destroy(w);
  // Jobs still running may post to the UI thread; `alive` makes those posts no-ops.
  d.dispatcher.reset();
  d.pool.reset();
  d.core.reset();
  d.tray.reset();
  if (d.context != nullptr) g_object_unref(d.context);
}

core::Result<void> GtkShell::setup(const std::vector<std::string>& args) {
  Impl& d = *impl_;
  d.quit_after_start = std::ranges::find(args, "--quit-after-start") != args.end();
  auto dir = d.options.data_dir ? d.options.data_dir : core::resolve_data_dir();
  if (!dir) return core::AppError::other("setup", "no data folder: neither XDG_DATA_HOME nor HOME is set");
  // Mail stays private to its user, also in a folder that an earlier version or a restore left
  // readable by others. A folder private already keeps everything in it from others, so only a
  // folder that was not is walked (a large data folder would hold the start up on every run).
  const bool was_private = core::is_private_folder(*dir);
  if (auto ec = core::create_private_folder(*dir)) {
    return core::AppError::io(fmt::format("{}: {}", dir->string(), ec.message()), ec.value());
  }
  // One program per data folder, whatever session bus it runs on: a second one ends here, before
  // it reads or writes anything in the folder. Only a folder whose file system takes no locks is
  // used without the lock, as before; a lock file that cannot be opened stops the start, since
  // going on would let two programs send the same queued mail.
  if (auto lock = DataFolderLock::take(*dir)) {
    d.folder_lock = std::move(*lock);
  } else if (lock.error().is_other(kDataFolderCannotLock)) {
    core::logger("vund_lib")->warn("cannot lock the data folder error={}", lock.error().display());
  } else {
    d.show_start_failure(lock.error().is_other(kDataFolderInUse) ? folder_in_use_text(*dir)
                                                                 : folder_lock_failure_text(*dir, lock.error()));
    return std::move(lock).error();
  }
  if (auto ec = was_private ? std::error_code() : core::tighten_private_folder(*dir)) {
    core::logger("vund_lib")->warn("cannot make the data folder private error={}", ec.message());
  }
  // The main window is built and shown first, so that its launch splash is up and the web process
  // starts and loads the page while the store opens; the page's requests and messages are served
  // once set-up has returned.
  d.keeper = std::make_unique<WindowKeeper>(*dir);
  const bool minimized = std::ranges::find(args, "--minimized") != args.end();
  d.create_main_window(!minimized || d.quit_after_start);

  auto data_home = d.options.data_home ? d.options.data_home : platform::xdg_data_home();
  if (data_home) (void)platform::register_desktop_entry(*data_home, d.executable, encode_png(app_icon(128)));

  // A restore staged by the last run replaces the database before anything opens it; a failure
  // keeps the staged copy for the next start and this start carries on with the current one.
  if (auto applied = archive::apply_staged_restore(*dir); !applied) {
    core::logger("vund_lib")->error("Cannot restore the staged Tavrin backup error={}", applied.error().display());
  }
  const fs::path db_path = *dir / store::kDatabaseFileName;
  store::DbOptions db_options;
  // Damage found after the store opened (by the check of its pages, a command or a round) is told as
  // at start, where the file is and what to do, and the program then ends. Called on any thread,
  // also while the shell is being destroyed: nothing here touches the shell unless it is alive.
  db_options.on_damage = [alive = d.alive, impl = &d, db_path](const core::AppError& error) {
    core::logger("vund_lib")->error("the mail database is damaged error={}", error.display());
    post_idle(alive, [impl, text = database_failure_text(db_path, error)] {
      impl->show_start_failure(text);
      impl->self->exit_app(1);
    });
  };
  // The store opens on a thread of its own while this thread goes on running the main loop: the
  // web process that the main window started is set up and loads the page through that loop.
  auto opened = d.beside_main_loop([&] { return store::open_database(db_path, std::move(db_options)); });
  if (!opened) {
    // The file is never replaced: the user is told in a window where it is and what to do.
    d.show_start_failure(database_failure_text(db_path, opened.error()));
    return std::move(opened).error();
  }
  auto db = std::move(*opened);
  d.state = state::new_app_state(std::move(db), *dir);
  d.pool = std::make_unique<core::CommandPool>();
  d.schemes.serve_images(*d.state, *d.pool);
  d.core = std::make_unique<AppCore>(*d.state, *this, *d.options.engines, *d.pool, *this, *d.options.notifier);
  ipc::CommandTable table = ipc::build_command_table();
  if (d.options.add_commands) d.options.add_commands(table);
  install_desktop_services(*d.options.opener);
  d.dispatcher = std::make_unique<ipc::Dispatcher>(std::move(table),
                                                   ipc::Services{*d.state, d.update, *this, *this}, *d.pool);
  d.bridge->start(*d.dispatcher);
  d.hand_boot_answers();
  d.archive_worker = archive::start_archive_worker(*d.state, std::make_shared<const archive::ArchiveServices>());
  d.triage_worker = triage::start_triage_worker(*d.state, *this);

  // On the reader: the writer is held by the check of the store's pages for a moment after it opens.
  auto read_setting = [&](std::string_view key) -> std::optional<std::string> {
    auto value =
        d.state->db.with_read_conn("startup", [&](store::Connection& conn) { return store::read_setting(conn, key); });
    return value ? *value : std::nullopt;
  };
  std::string locale = read_setting("locale").value_or("ar");
  TV_TRY(d.build_tray(locale));
  // The main window was built before the store was open: it takes the theme's background now
  // (it shows under the launch splash, and wherever the page has not painted yet).
  d.theme = read_setting("theme");
  for (const auto& [label, record] : d.windows) d.paint_background(record.get());
  reconcile_autostart(*d.autostart, read_setting("autostart"));
  for (const auto& arg : args) {
    if (arg.starts_with(kLinkScheme)) {
      d.core->handle_deep_link(arg, false);
      break;
    }
  }
  AppCore* core_ptr = d.core.get();
  d.pool->submit([core_ptr] { core_ptr->start_all_account_syncs(); });
  d.pool->submit([temp = d.temp_dir] { remove_updater_temp_files(temp); });
  core::logger("vund_lib")->info("set-up done, data folder {}", dir->string());
  d.set_up_done = true;
  d.finish_start_check();
  return core::ok();
}

void GtkShell::on_second_instance(const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    if (arg.starts_with(kLinkScheme)) {
      if (impl_->core) impl_->core->handle_deep_link(arg, true);
      return;
    }
  }
  show_main_window();
}

void GtkShell::emit_all(std::string_view event, const nlohmann::ordered_json& payload) {
  impl_->post([impl = impl_.get(), event = std::string(event), payload,
               script = receive_script(event_message(event, payload))] {
    for (auto& [label, record] : impl->windows) {
      if (!record->events.hold(event, payload)) impl->evaluate_in(record.get(), script);
    }
  });
}

void GtkShell::emit_to(std::string_view window_label, std::string_view event, const nlohmann::ordered_json& payload) {
  impl_->post([impl = impl_.get(), label = std::string(window_label), event = std::string(event), payload,
               script = receive_script(event_message(event, payload))] {
    Impl::WindowRecord* record = impl->find_window(label);
    if (record != nullptr && !record->events.hold(event, payload)) impl->evaluate_in(record, script);
  });
}

void GtkShell::show_main_window() {
  Impl& d = *impl_;
  if (!d.on_ui_thread()) {
    d.post([this] { show_main_window(); });
    return;
  }
  if (Impl::WindowRecord* main = d.find_window(kMainLabel)) {
    gtk_widget_show(main->window);
    gtk_window_deiconify(GTK_WINDOW(main->window));
    gtk_window_present(GTK_WINDOW(main->window));
    ipc::emit(*this, ipc::WindowShown{});
  }
  if (d.core) {
    post_idle(
        d.alive, [core = d.core.get(), pool = d.pool.get()] { pool->submit([core] { core->refresh_unread_badge(); }); },
        std::chrono::milliseconds(300));
  }
}

void GtkShell::refresh_unread_badge() {
  Impl& d = *impl_;
  if (!d.core) return;
  // The count is a store read, which the UI thread never waits for.
  if (d.on_ui_thread()) {
    d.pool->submit([core = d.core.get()] { core->refresh_unread_badge(); });
    return;
  }
  d.core->refresh_unread_badge();
}

void GtkShell::post_to_ui(std::move_only_function<void()> fn) { impl_->post(std::move(fn)); }

bool GtkShell::main_window_focused() const { return impl_->main_focused.load(); }

void GtkShell::show_unread_count(std::int64_t count) {
  Impl& d = *impl_;
  d.shown_count = count;
  if (!d.tray) return;
  RgbaImage image = count < 1 ? d.base_icon : tray_icon_with_badge(d.base_icon, count);
  if (d.write_tray_image(image)) {
    std::string description = count < 1 ? "Tavrin" : fmt::format("Tavrin ({})", badge_text(count));
    d.tray->set_icon(*d.tray_image, image, description);
  }
}

std::expected<bool, std::string> GtkShell::open_window(const ipc::WindowSpec& spec) {
  Impl& d = *impl_;
  if (d.on_ui_thread()) return d.open_window(spec);
  auto [sender, receiver] = core::make_oneshot<bool>();
  d.post([&d, spec, sender = std::move(sender)]() mutable { sender.send(d.open_window(spec)); });
  // Bounded: while the shell shuts down the UI thread may be waiting for this command's pool.
  auto built = receiver.wait_for(std::chrono::seconds(10));
  if (!built) return std::unexpected(std::string("the shell did not open the window"));
  return *built;
}

std::expected<std::vector<std::string>, std::string> GtkShell::window_labels() {
  Impl& d = *impl_;
  auto list = [&d] {
    std::vector<std::string> labels;
    for (const auto& [label, record] : d.windows) labels.push_back(label);
    return labels;
  };
  if (d.on_ui_thread()) return list();
  auto [sender, receiver] = core::make_oneshot<std::vector<std::string>>();
  d.post([list, sender = std::move(sender)]() mutable { sender.send(list()); });
  auto labels = receiver.wait_for(std::chrono::seconds(10));
  if (!labels) return std::unexpected(std::string("the shell did not list its windows"));
  return std::move(*labels);
}

void GtkShell::exit_app(int status) {
  Impl& d = *impl_;
  d.post([&d, status] {
    d.exit_status = status;
    if (d.options.on_quit) d.options.on_quit();
  });
}

void GtkShell::setting_changed(std::string_view key, std::string_view value) {
  Impl& d = *impl_;
  if (key == "locale") {
    d.post([&d, locale = std::string(value)] {
      if (d.tray) d.tray->set_menu_labels(d.tray_items(locale));
    });
  } else if (key == "theme") {
    // Windows opened from now on; those open already show their pages.
    d.post([&d, theme = std::string(value)] { d.theme = theme; });
  }
}

int GtkShell::exit_status() const { return impl_->exit_status; }

state::AppState* GtkShell::state() { return impl_->state.get(); }
AppCore* GtkShell::core() { return impl_->core.get(); }

bool GtkShell::main_window_visible() const {
  auto it = impl_->windows.find(kMainLabel);
  return it != impl_->windows.end() && gtk_widget_get_visible(it->second->window);
}

bool GtkShell::window_exists(std::string_view label) const { return impl_->windows.contains(label); }

std::vector<std::string> GtkShell::tray_menu_labels() const {
  return impl_->tray ? impl_->tray->menu_labels() : std::vector<std::string>{};
}

std::optional<std::int64_t> GtkShell::shown_unread_count() const { return impl_->shown_count; }
std::optional<fs::path> GtkShell::tray_image_path() const { return impl_->tray_image; }

std::string GtkShell::page_uri(std::string_view label) const {
  auto it = impl_->windows.find(label);
  if (it == impl_->windows.end()) return {};
  const char* uri = webkit_web_view_get_uri(it->second->view);
  return uri != nullptr ? uri : "";
}

void GtkShell::run_javascript(std::string_view label, const std::string& function_body,
                              std::function<void(core::Result<std::string>)> done) {
  Impl::WindowRecord* record = impl_->find_window(label);
  if (record == nullptr) {
    done(core::AppError::other("shell", "no such window"));
    return;
  }
  auto* callback = new std::function<void(core::Result<std::string>)>(std::move(done));
  webkit_web_view_call_async_javascript_function(
      record->view, function_body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(core::Result<std::string>)>> cb(
            static_cast<std::function<void(core::Result<std::string>)>*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value == nullptr) {
          std::string text = error != nullptr ? error->message : "javascript failed";
          if (error != nullptr) g_error_free(error);
          (*cb)(core::AppError::other("javascript", text));
          return;
        }
        gchar* json = jsc_value_to_json(value, 0);
        std::string out = json != nullptr ? json : "null";
        g_free(json);
        g_object_unref(value);
        (*cb)(out);
      },
      callback);
}

namespace {

struct RunState {
  GtkApplication* app = nullptr;
  std::function<void(ShellOptions&)> configure;
  std::unique_ptr<GtkShell> shell;
  bool gdk_gl_set = false;  // Tavrin put GDK_GL into the environment and takes it out again
  bool setup_refused = false;  // set-up ended the start without a fault (another Tavrin has the folder)
};

std::vector<std::string> command_line_arguments(GApplicationCommandLine* command_line) {
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  g_strfreev(argv);
  return args;
}

int on_command_line(GApplication* app, GApplicationCommandLine* command_line, gpointer data) {
  auto* run_state = static_cast<RunState*>(data);
  auto args = command_line_arguments(command_line);
  if (run_state->shell) {
    run_state->shell->on_second_instance(args);
    return 0;
  }
  ShellOptions options;
  options.on_quit = [app] {
    g_application_release(app);
    g_application_quit(app);
  };
  if (run_state->configure) run_state->configure(options);
  run_state->shell = std::make_unique<GtkShell>(std::move(options));
  g_application_hold(app);
  if (auto ready = run_state->shell->setup(args); !ready) {
    // Another Tavrin on the folder is no fault of this program: it has told the user and ends.
    if (ready.error().is_other(kDataFolderInUse)) {
      core::logger("vund_lib")->info("{}", ready.error().display());
      run_state->setup_refused = true;
      g_application_release(app);
      return 1;
    }
    core::fatal(fmt::format("Failed to setup app: {}", ready.error().display()));
  }
  return 0;
}

// The pages are drawn without GPU compositing (see the web view settings), so neither GTK's GL
// support nor WebKit's DMA-BUF renderer has anything to do here. Left on, each loads the GL driver
// on the main thread before the first page can start: on a machine without a GPU that is Mesa's
// software rasteriser with LLVM, about a sixth of the time to the first painted window. Without
// that renderer the web process has no use for a GPU device either, yet WebKit looks one up for it
// through EGL in this process when it starts the web process, which loads the same driver here
// and keeps it mapped (tens of MiB of LLVM); naming /dev/null as the device skips that look-up.
// A value the user set wins. Called before any other thread exists, as it changes the environment.
bool turn_off_unused_gl() {
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  if (dmabuf_renderer_off()) g_setenv("WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/null", FALSE);
  if (g_getenv("GDK_GL") != nullptr) return false;
  g_setenv("GDK_GL", "disable", TRUE);
  return true;
}

// GTK reads GDK_GL once while it starts; the variable then leaves the environment, so that the
// programs Tavrin opens (a browser, an attachment's viewer) keep their GL.
void on_startup(GApplication*, gpointer data) {
  if (static_cast<RunState*>(data)->gdk_gl_set) g_unsetenv("GDK_GL");
}

}  // namespace

int run(int argc, char** argv, std::function<void(ShellOptions&)> configure) {
  const bool gdk_gl_set = turn_off_unused_gl();
  core::init_logging();
  core::install_panic_hook();
  OPENSSL_init_ssl(0, nullptr);
  RunState run_state;
  run_state.configure = std::move(configure);
  run_state.gdk_gl_set = gdk_gl_set;
  run_state.app = gtk_application_new(std::string(core::kAppIdentifier).c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  // Runs after GtkApplication's own startup handler, which starts GTK.
  g_signal_connect(run_state.app, "startup", G_CALLBACK(&on_startup), &run_state);
  g_signal_connect(run_state.app, "command-line", G_CALLBACK(&on_command_line), &run_state);
  int status = g_application_run(G_APPLICATION(run_state.app), argc, argv);
  if (run_state.setup_refused) status = 1;
  if (status == 0 && run_state.shell) status = run_state.shell->exit_status();
  run_state.shell.reset();
  g_object_unref(run_state.app);
  return status;
}

}  // namespace tavrin::shell
