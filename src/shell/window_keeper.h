// Remembers where the shell's windows were between starts (window_state.h gives the file and its
// rules): a tracked window takes the state its kind was last left in (size, maximised, full
// screen, decorations, and for the main window its position when that is on a monitor; never
// shown or hidden by this), and every later
// change is written back shortly after it happens, when the window is hidden or destroyed, and
// by save_now (the shell calls it at exit).
//
// Thread contract: UI thread only. Windows may outlive the keeper: its destructor disconnects from
// the windows still open.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "shell/window_state.h"

namespace tavrin::shell {

class WindowKeeper {
 public:
  // Reads the state file of `data_dir` (a missing or corrupt file gives default placements).
  explicit WindowKeeper(std::filesystem::path data_dir);
  ~WindowKeeper();
  WindowKeeper(const WindowKeeper&) = delete;
  WindowKeeper& operator=(const WindowKeeper&) = delete;

  // Applies the saved state of the label's kind to `window` (before it is first shown; the
  // window's own minimum size still holds), then follows its changes. A pop-out window's saved
  // position is not applied: the shell opens it over the main window.
  void track(GtkWindow* window, const std::string& label);

  // Writes the file now when anything changed since it was last written.
  void save_now();

 private:
  struct Tracked;
  static gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer data);
  static gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer data);
  static void on_unmap(GtkWidget* widget, gpointer data);
  static void on_destroy(GtkWidget* widget, gpointer data);
  void changed();

  std::filesystem::path data_dir_;
  WindowStates states_;
  std::vector<std::unique_ptr<Tracked>> tracked_;
  bool dirty_ = false;
  guint save_source_ = 0;
};

}  // namespace tavrin::shell
