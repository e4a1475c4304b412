// For tests of the shell in this process: options that keep everything the shell writes inside a
// test's folder, and running a script in a window's page. Test code only.
//
// Thread contract: the UI thread (the one that runs the default main context).
#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fake/fake_desktop.h"
#include "shell/gtk_shell.h"
#include "support/display.h"
#include "support/main_loop.h"

namespace tavrin::shell {

// The data folder <root>/data, left-over installers looked for in <root>/tmp, the XDG folders
// <root>/config, <root>/share and <root>/run, a made-up path of the executable for the desktop
// entries, and notifications that only record.
inline ShellOptions test_shell_options(const std::filesystem::path& root) {
  ShellOptions options;
  options.data_dir = root / "data";
  options.temp_dir = root / "tmp";
  options.config_home = root / "config";
  options.data_home = root / "share";
  options.runtime_dir = root / "run";
  options.executable = "/opt/tavrin/bin/tavrin";
  options.notifier = std::make_unique<platform::FakeNotifier>();
  return options;
}

// What the X server shows at (x, y) of `window`, as 0xRRGGBB; nullopt while it is not on the
// screen.
inline std::optional<std::uint32_t> shown_colour(GtkWidget* window, int x, int y) {
  GdkWindow* gdk = window != nullptr ? gtk_widget_get_window(window) : nullptr;
  if (gdk == nullptr || !gdk_window_is_viewable(gdk)) return std::nullopt;
  GdkPixbuf* pixel = gdk_pixbuf_get_from_window(gdk, x, y, 1, 1);
  if (pixel == nullptr) return std::nullopt;
  const guchar* p = gdk_pixbuf_get_pixels(pixel);
  const std::uint32_t colour = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
  g_object_unref(pixel);
  return colour;
}

// The web view that a window of the shell shows (the main window's lies under the overlay of its
// launch splash); null when the window holds none.
inline WebKitWebView* window_web_view(GtkWindow* window) {
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
  if (child != nullptr && GTK_IS_OVERLAY(child)) child = gtk_bin_get_child(GTK_BIN(child));
  return child != nullptr && WEBKIT_IS_WEB_VIEW(child) ? WEBKIT_WEB_VIEW(child) : nullptr;
}

// The JSON text of what the async function `body` returns in the window's page, "<error …>" when
// it threw, "<none>" (and a test failure) when it did not finish within 30 s.
inline std::string page_json(GtkShell& shell, const std::string& body, std::string_view label = "main") {
  std::optional<core::Result<std::string>> result;
  shell.run_javascript(label, body, [&](core::Result<std::string> r) { result = std::move(r); });
  EXPECT_TRUE(tavrin::testing::run_main_loop_until([&] { return result.has_value(); }))
      << "script did not finish: " << body;
  if (!result) return "<none>";
  return *result ? **result : "<error " + result->error().message() + ">";
}

// A web view of the test's own in an offscreen window on the private X display, made before each
// test with no page loaded and destroyed after it.
class OffscreenViewTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tavrin::testing::use_private_desktop();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }

  void SetUp() override {
    window_ = gtk_offscreen_window_new();
    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new());
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(window_);
  }

  void TearDown() override { gtk_widget_destroy(window_); }

  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

// What the script `script` evaluates to in `view`'s page, as a string (JSON.stringify it for a
// value); nullopt when it threw or did not finish within `seconds`.
inline std::optional<std::string> view_string(WebKitWebView* view, const std::string& script, int seconds = 30) {
  struct Wait {
    std::optional<std::string> text;
    bool done = false;
  };
  auto wait = std::make_shared<Wait>();
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* w = static_cast<std::shared_ptr<Wait>*>(data);
        JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        if (v != nullptr) {
          char* text = jsc_value_to_string(v);
          (*w)->text = text;
          g_free(text);
          g_object_unref(v);
        }
        (*w)->done = true;
        delete w;
      },
      new std::shared_ptr<Wait>(wait));
  if (!tavrin::testing::run_main_loop_until([&] { return wait->done; }, seconds)) return std::nullopt;
  return wait->text;
}

}  // namespace tavrin::shell
