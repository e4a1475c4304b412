// Who gives a window the keyboard. A window manager gives it to each new window; on a display
// without one (a kiosk session, some remote desktops) nobody does, and the keyboard stays where it
// was: the main window's page would go on taking the keys typed for the new window.
//
// Thread contract: the UI thread.
#pragma once

#include <gtk/gtk.h>

namespace tavrin::shell {

// `window`, not shown yet, takes the keyboard once it is on the screen when no window manager
// runs to give it (on X11: none that supports _NET_ACTIVE_WINDOW, as every current one does).
// With a window manager, the window manager decides, as for any program's window.
void take_keyboard_once_mapped(GtkWindow* window);

}  // namespace tavrin::shell
