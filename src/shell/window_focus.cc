#include "shell/window_focus.h"

// Last: Xlib's macros (None, Bool, Status, …) break every header included after it. The file also
// stays out of unity batches (CMakeLists.txt), so that they reach no other file either.
#include <gdk/gdkx.h>

namespace tavrin::shell {

namespace {

// Whether a window manager runs on `window`'s display to give new windows the keyboard.
bool window_manager_gives_keyboard(GtkWidget* window) {
  GdkScreen* screen = gtk_widget_get_screen(window);
  if (!GDK_IS_X11_SCREEN(screen)) return true;  // a Wayland compositor always does
  return gdk_x11_screen_supports_net_wm_hint(screen, gdk_atom_intern_static_string("_NET_ACTIVE_WINDOW"));
}

gboolean on_mapped(GtkWidget* window, GdkEvent*, gpointer) {
  g_signal_handlers_disconnect_by_func(window, reinterpret_cast<gpointer>(&on_mapped), nullptr);
  // Without a window manager this sets the X input focus on the window itself (a window not yet
  // viewable could not take it, hence the map).
  if (!window_manager_gives_keyboard(window)) gdk_window_focus(gtk_widget_get_window(window), GDK_CURRENT_TIME);
  return FALSE;
}

}  // namespace

void take_keyboard_once_mapped(GtkWindow* window) {
  g_signal_connect(window, "map-event", G_CALLBACK(&on_mapped), nullptr);
}

}  // namespace tavrin::shell
