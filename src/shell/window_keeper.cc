/*
 * Restores saved geometry to GTK windows and records later changes from their signals. track looks
 * up the window's entry in states_, applies it and connects handlers that carry a Tracked record
 * as their data. The configure and state handlers update the entry and call changed, which marks
 * the map dirty and starts a timer. The timer, unmap and destroy all lead to save_now, which
 * writes the whole map. Windows with the same key share one entry, so the last change wins.
 */
#include "shell/window_keeper.h"


#include <spdlog/spdlog.h>

#include "core/log.h"

namespace tavrin::shell {

namespace {

// Changes arrive in bursts while a window is dragged or resized; the file is written once the
// burst is over.
constexpr guint kSaveDelayMs = 500;

std::vector<Rect> monitors_of(GtkWindow* window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  std::vector<Rect> monitors;
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkRectangle area;
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &area);
    monitors.push_back({area.x, area.y, area.width, area.height});
  }
  return monitors;
}

// Maximised, full-screen and tiled windows have a size the window manager chose; the size kept is
// the one the window returns to.
bool placed_by_window_manager(GtkWidget* widget) {
  GdkWindow* gdk_window = gtk_widget_get_window(widget);
  // A window not yet realised has no GdkWindow, and so no state to read.
  if (gdk_window == nullptr) return false;
  constexpr int kManaged = GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_TILED;
  return (gdk_window_get_state(gdk_window) & kManaged) != 0;
}

}  // namespace

// One per followed window and the data of its signal handlers. tracked_ holds it through a
// unique_ptr, so its address survives growth of the vector.
struct WindowKeeper::Tracked {
  WindowKeeper* keeper;
  GtkWindow* window;
  std::string key;

  // The window's entry, made from where it is now when it has none yet.
  WindowGeometry& entry() {
    auto it = keeper->states_.find(key);
    if (it != keeper->states_.end()) return it->second;
    WindowGeometry g;
    gtk_window_get_size(window, &g.width, &g.height);
    gtk_window_get_position(window, &g.x, &g.y);
    g.decorated = gtk_window_get_decorated(window);
    return keeper->states_.emplace(key, g).first->second;
  }
};

// states_ is loaded from data_dir_, not from the moved-from parameter; this relies on data_dir_
// being declared first.
WindowKeeper::WindowKeeper(std::filesystem::path data_dir)
    : data_dir_(std::move(data_dir)), states_(load_window_states(data_dir_)) {}

// Does not save: a change still waiting for the timer is lost unless save_now ran before.
WindowKeeper::~WindowKeeper() {
  if (save_source_ != 0) g_source_remove(save_source_);
  for (const auto& t : tracked_) g_signal_handlers_disconnect_by_data(t->window, t.get());
}

void WindowKeeper::track(GtkWindow* window, const std::string& label) {
  auto tracked = std::make_unique<Tracked>(Tracked{this, window, window_state_key(label)});
  if (auto it = states_.find(tracked->key); it != states_.end()) {
    const WindowGeometry& g = it->second;
    // Set for a maximised window too, so that it has its earlier size to return to.
    gtk_window_set_default_size(window, g.width, g.height);
    // Where the last pop-out of its kind was left says nothing of where the main window is now:
    // put back there, it could open away from it, or half off the screen.
    if (!is_pop_out_window(label) && position_on_screen(g, monitors_of(window))) gtk_window_move(window, g.x, g.y);
    gtk_window_set_decorated(window, g.decorated);
    if (g.maximized) gtk_window_maximize(window);
    if (g.fullscreen) gtk_window_fullscreen(window);
  }
  GtkWidget* widget = GTK_WIDGET(window);
  g_signal_connect(widget, "configure-event", G_CALLBACK(&WindowKeeper::on_configure), tracked.get());
  g_signal_connect(widget, "window-state-event", G_CALLBACK(&WindowKeeper::on_window_state), tracked.get());
  g_signal_connect(widget, "unmap", G_CALLBACK(&WindowKeeper::on_unmap), tracked.get());
  g_signal_connect(widget, "destroy", G_CALLBACK(&WindowKeeper::on_destroy), tracked.get());
  tracked_.push_back(std::move(tracked));
}

gboolean WindowKeeper::on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
  auto* t = static_cast<Tracked*>(data);
  // Keeps the normal size: a window of 1000x700 maximised to 1920x1080 stays 1000x700 in its
  // entry.
  if (placed_by_window_manager(widget)) return FALSE;
  WindowGeometry& g = t->entry();
  WindowGeometry now = g;
  gtk_window_get_size(t->window, &now.width, &now.height);
  gtk_window_get_position(t->window, &now.x, &now.y);
  // An entry made just now already equals the current geometry, so making it does not by itself
  // cause a write.
  if (now != g) {
    g = now;
    t->keeper->changed();
  }
  return FALSE;
}

gboolean WindowKeeper::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* t = static_cast<Tracked*>(data);
  WindowGeometry& g = t->entry();
  WindowGeometry now = g;
  // Updates the flags only; size and position are left to on_configure.
  now.maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  now.fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  now.decorated = gtk_window_get_decorated(t->window);
  if (now != g) {
    g = now;
    t->keeper->changed();
  }
  return FALSE;
}

void WindowKeeper::on_unmap(GtkWidget*, gpointer data) { static_cast<Tracked*>(data)->keeper->save_now(); }

void WindowKeeper::on_destroy(GtkWidget*, gpointer data) {
  auto* t = static_cast<Tracked*>(data);
  WindowKeeper* keeper = t->keeper;
  keeper->save_now();
  // The handlers must go before the erase below, which frees the record they point to. The keeper
  // was copied out because t is gone after it.
  g_signal_handlers_disconnect_by_data(t->window, t);
  std::erase_if(keeper->tracked_, [t](const std::unique_ptr<Tracked>& p) { return p.get() == t; });
}

void WindowKeeper::changed() {
  dirty_ = true;
  // A running timer is not restarted: changes at 0, 200 and 400 ms share the write at 500 ms, and
  // one at 600 ms starts a timer for 1100 ms.
  if (save_source_ != 0) return;
  save_source_ = g_timeout_add(kSaveDelayMs,
                               [](gpointer data) -> gboolean {
                                 auto* keeper = static_cast<WindowKeeper*>(data);
                                 // Cleared first, so that save_now does not remove the source that
                                 // is running; G_SOURCE_REMOVE ends it.
                                 keeper->save_source_ = 0;
                                 keeper->save_now();
                                 return G_SOURCE_REMOVE;
                               },
                               this);
}

void WindowKeeper::save_now() {
  if (save_source_ != 0) {
    g_source_remove(save_source_);
    save_source_ = 0;
  }
  if (!dirty_) return;
  dirty_ = false;
  if (auto saved = save_window_states(data_dir_, states_); !saved) {
    core::logger("vund_lib::shell")->warn("cannot save the window places error={}", saved.error().display());
  }
}

}  // namespace tavrin::shell
