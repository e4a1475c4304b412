// The launch splash on a private X display: the window shows it as soon as the server has mapped
// the window, even while the main loop is kept from the frame clock's paints.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdint>
#include <optional>

#include "shell/launch_splash.h"
#include "shell/shell_test_support.h"
#include "support/display.h"

namespace tavrin::shell {
namespace {

constexpr int kWidth = 400;
constexpr int kHeight = 300;

// After the window maps, the start goes on with work on the main loop (the store's set-up):
// here a source that is always ready, below the window system's events and above the frame
// clock's paints, which it keeps from ever running. The splash must be on the screen, its
// colour and its mark, when it says it was first shown.
TEST(LaunchSplashTest, IsOnTheScreenOnceTheWindowMapsWhileTheMainLoopIsBusy) {
  tavrin::testing::use_private_desktop();
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);
  int shown = 0;
  std::optional<std::uint32_t> corner, mark;
  GtkWidget* splash = launch_splash_new([&] {
    ++shown;
    corner = shown_colour(window, 5, 5);
    // Inside the mark's rounded square, above and left of its envelope.
    mark = shown_colour(window, kWidth / 2 - 30, kHeight / 2 - 30);
  });
  gtk_container_add(GTK_CONTAINER(window), splash);
  const guint busy = g_idle_add_full(
      G_PRIORITY_HIGH_IDLE, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr,
      nullptr);
  gtk_widget_show_all(window);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (shown == 0 && std::chrono::steady_clock::now() < deadline)
    g_main_context_iteration(nullptr, FALSE);
  g_source_remove(busy);

  EXPECT_EQ(shown, 1) << "the splash was not shown while the frame clock could not paint";
  EXPECT_EQ(corner, std::optional<std::uint32_t>{0x14283d});
  EXPECT_EQ(mark, std::optional<std::uint32_t>{0x2463cd});
  // Its later frames do not report it again.
  const auto settled = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  while (std::chrono::steady_clock::now() < settled) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(shown, 1);
  gtk_widget_destroy(window);
}

}  // namespace
}  // namespace tavrin::shell
