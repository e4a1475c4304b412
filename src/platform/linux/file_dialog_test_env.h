// For tests of the GTK file dialog: GTK on a private X display with plain (non-portal) dialogs,
// the dialog a pool thread asked for, and the pool thread's answer, both awaited while the test
// runs the UI loop.
#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <future>

#include "support/display.h"
#include "support/main_loop.h"

namespace tavrin::platform::testing {

// For SetUpTestSuite.
inline void use_gtk_with_plain_dialogs() {
  setenv("GTK_USE_PORTAL", "0", 1);
  tavrin::testing::use_private_desktop();
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  // The dialog talks to the session bus; the private bus stops before this process exits, and
  // the shared connection would then raise SIGTERM on the finished test.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  g_dbus_connection_set_exit_on_close(bus, FALSE);
}

// The shown file dialog; null when none appeared in time.
inline GtkFileChooserDialog* wait_for_file_dialog() {
  GtkFileChooserDialog* found = nullptr;
  tavrin::testing::run_main_loop_until([&] {
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w != nullptr; w = w->next) {
      if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) {
        found = GTK_FILE_CHOOSER_DIALOG(w->data);
      }
    }
    g_list_free(windows);
    return found != nullptr;
  });
  return found;
}

template <typename T>
T answer_of(std::future<T>& asked) {
  EXPECT_TRUE(tavrin::testing::run_main_loop_until(
      [&] { return asked.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  return asked.get();
}

}  // namespace tavrin::platform::testing
