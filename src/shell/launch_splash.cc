#include "shell/launch_splash.h"

#include <gdk/gdkx.h>

#include <numbers>
#include <utility>

namespace tavrin::shell {

namespace {

// The page's splash (LaunchSplash.svelte, Logo.svelte): background #14283d, the mark 88 px wide
// with its corners rounded at 20 px, drawn from its 128-unit design: a #2463cd square and an
// #eaf3ff envelope of 8-unit strokes.
constexpr double kMarkSize = 88.0;
constexpr double kDesign = 128.0;
constexpr double kCornerRadius = 20.0 * kDesign / kMarkSize;

void set_rgb(cairo_t* cr, unsigned rgb) {
  cairo_set_source_rgb(cr, ((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0,
                       (rgb & 0xff) / 255.0);
}

void rounded_square(cairo_t* cr, double size, double radius) {
  constexpr double kQuarter = std::numbers::pi / 2;
  cairo_new_sub_path(cr);
  cairo_arc(cr, size - radius, radius, radius, -kQuarter, 0);
  cairo_arc(cr, size - radius, size - radius, radius, 0, kQuarter);
  cairo_arc(cr, radius, size - radius, radius, kQuarter, 2 * kQuarter);
  cairo_arc(cr, radius, radius, radius, 2 * kQuarter, 3 * kQuarter);
  cairo_close_path(cr);
}

gboolean on_draw(GtkWidget* widget, cairo_t* cr, gpointer) {
  set_rgb(cr, 0x14283d);
  cairo_paint(cr);
  const double width = gtk_widget_get_allocated_width(widget);
  const double height = gtk_widget_get_allocated_height(widget);
  cairo_save(cr);
  cairo_translate(cr, (width - kMarkSize) / 2, (height - kMarkSize) / 2);
  cairo_scale(cr, kMarkSize / kDesign, kMarkSize / kDesign);
  rounded_square(cr, kDesign, kCornerRadius);
  set_rgb(cr, 0x2463cd);
  cairo_fill(cr);
  set_rgb(cr, 0xeaf3ff);
  cairo_set_line_width(cr, 8);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_rectangle(cr, 28, 40, 72, 48);
  cairo_move_to(cr, 28, 42);
  cairo_line_to(cr, 64, 70);
  cairo_line_to(cr, 100, 42);
  cairo_stroke(cr);
  cairo_restore(cr);
  return FALSE;
}

void on_after_paint(GdkFrameClock* clock, gpointer data);

constexpr const char* kFirstShownKey = "tavrin-first-shown";

struct FirstShown {
  std::function<void()> call;
  gulong draw_handler = 0;
  GdkFrameClock* clock = nullptr;  // held while its next "after-paint" is awaited

  void stop_waiting() {
    if (clock == nullptr) return;
    g_signal_handlers_disconnect_by_func(clock, reinterpret_cast<gpointer>(&on_after_paint), this);
    g_clear_object(&clock);
  }
  ~FirstShown() { stop_waiting(); }
};

// The frame's drawing is in the window once the frame clock has painted it.
void on_after_paint(GdkFrameClock*, gpointer data) {
  auto* first = static_cast<FirstShown*>(data);
  first->stop_waiting();
  if (first->call) std::exchange(first->call, nullptr)();
}

gboolean on_first_draw(GtkWidget* widget, cairo_t*, gpointer data) {
  auto* first = static_cast<FirstShown*>(data);
  g_signal_handler_disconnect(widget, std::exchange(first->draw_handler, 0));
  if (GdkFrameClock* clock = gtk_widget_get_frame_clock(widget)) {
    first->clock = GDK_FRAME_CLOCK(g_object_ref(clock));
    g_signal_connect(clock, "after-paint", G_CALLBACK(&on_after_paint), first);
  } else if (first->call) {
    std::exchange(first->call, nullptr)();
  }
  return FALSE;
}

// On X11 the window's first frame is drawn as soon as the server has mapped the window, not on
// the frame clock's next paint: that paint waits for the main loop, which the rest of the start
// keeps busy for up to a tenth of a second after the map, and the page starts loading only once
// the splash is up. (Elsewhere the frame clock's first paint is the first frame.)
gboolean on_window_mapped(GtkWidget* window, GdkEvent*, gpointer area) {
  g_signal_handlers_disconnect_by_func(window, reinterpret_cast<gpointer>(&on_window_mapped), area);
  auto* first = static_cast<FirstShown*>(g_object_get_data(G_OBJECT(area), kFirstShownKey));
  if (first == nullptr || !first->call) return FALSE;
  GdkWindow* target = gtk_widget_get_window(window);
  cairo_region_t* region = gdk_window_get_visible_region(target);
  GdkDrawingContext* context = gdk_window_begin_draw_frame(target, region);
  gtk_widget_draw(window, gdk_drawing_context_get_cairo_context(context));
  gdk_window_end_draw_frame(target, context);
  cairo_region_destroy(region);
  gdk_display_flush(gtk_widget_get_display(window));
  first->stop_waiting();
  std::exchange(first->call, nullptr)();
  return FALSE;
}

void on_splash_mapped(GtkWidget* area, gpointer) {
  g_signal_handlers_disconnect_by_func(area, reinterpret_cast<gpointer>(&on_splash_mapped),
                                       nullptr);
  GtkWidget* window = gtk_widget_get_toplevel(area);
  if (!gtk_widget_is_toplevel(window) || !GDK_IS_X11_DISPLAY(gtk_widget_get_display(window)))
    return;
  // Gone with the splash, should it go before the window is on the screen.
  g_signal_connect_object(window, "map-event", G_CALLBACK(&on_window_mapped), area,
                          G_CONNECT_AFTER);
}

}  // namespace

GtkWidget* launch_splash_new(std::function<void()> first_shown) {
  GtkWidget* area = gtk_drawing_area_new();
  gtk_widget_set_hexpand(area, TRUE);
  gtk_widget_set_vexpand(area, TRUE);
  g_signal_connect(area, "draw", G_CALLBACK(&on_draw), nullptr);
  auto* first = new FirstShown{std::move(first_shown)};
  first->draw_handler = g_signal_connect(area, "draw", G_CALLBACK(&on_first_draw), first);
  g_object_set_data_full(G_OBJECT(area), kFirstShownKey, first,
                         [](gpointer p) { delete static_cast<FirstShown*>(p); });
  g_signal_connect(area, "map", G_CALLBACK(&on_splash_mapped), nullptr);
  return area;
}

}  // namespace tavrin::shell
