// The main window's launch splash as the window itself draws it, over its web view: the page's
// splash colour with the program's mark where the page's splash puts it (centred). The web
// process and the page take most of a second to start; the window shows this from its first
// frame, and the page's own splash (the same colour and mark, then the name and the status line)
// takes over once it has painted.
#pragma once

#include <gtk/gtk.h>

#include <functional>

namespace tavrin::shell {

// A widget that draws the splash; `first_shown` runs once, after its first frame was drawn into
// the window.
GtkWidget* launch_splash_new(std::function<void()> first_shown);

}  // namespace tavrin::shell
