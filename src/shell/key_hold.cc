#include "shell/key_hold.h"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "core/log.h"
#include "shell/page_scripts.h"

namespace tavrin::shell {

namespace {

// Should the page never see a press (one that WebKit keeps to itself), the keys go on once the
// page has been free for this long.
constexpr std::chrono::milliseconds kPressWait{400};
// How long a press waits for the keys typed before it. The page looks free between two keys
// however far behind it is, so this is no measure of a busy page but a bound for a mark that never
// comes back (a key the engine keeps to itself).
constexpr std::chrono::milliseconds kKeysWait{3'000};
// How long a page may take to put the caret into a field before the keys go to it anyway (a page
// that could not load its draft never does; the keys then have nowhere to go in any case).
constexpr std::chrono::milliseconds kTextFieldWait{30'000};

}  // namespace

struct KeyHold::State {
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  // False once the window is destroyed.
  bool alive = true;
  bool waiting_for_field = false;
  // Presses and releases of pointer buttons the page has not seen yet.
  int pointer_steps_unseen = 0;
  // Keys went on to the page since it last said it had every key before.
  bool keys_unconfirmed = false;
  // A press waits until the page has every key typed before it.
  bool waiting_for_keys = false;
  // The keys held back, in the order typed.
  std::vector<GdkEvent*> held_keys;
  // The pointer button events held back while a press waits for the keys, in order.
  std::vector<GdkEvent*> held_pointer;

  ~State() {
    for (GdkEvent* event : held_keys) gdk_event_free(event);
    for (GdkEvent* event : held_pointer) gdk_event_free(event);
  }

  bool holding_keys() const { return waiting_for_field || pointer_steps_unseen > 0 || waiting_for_keys; }

  // Passes the held keys on as the display delivered them, once nothing holds them any more.
  void release_keys() {
    if (holding_keys()) return;
    std::vector<GdkEvent*> held = std::move(held_keys);
    held_keys.clear();
    if (!held.empty()) keys_unconfirmed = true;
    hand_on(held);
  }

  // The page has every key typed before the press that waited: the press and what followed it go
  // on (the press then holds the keys typed after it, as any press does).
  void release_pointer() {
    waiting_for_keys = false;
    keys_unconfirmed = false;
    std::vector<GdkEvent*> held = std::move(held_pointer);
    held_pointer.clear();
    hand_on(held);
    release_keys();
  }

  static void hand_on(const std::vector<GdkEvent*>& events) {
    for (GdkEvent* event : events) {
      gtk_main_do_event(event);
      gdk_event_free(event);
    }
  }
};

namespace {

using Weak = std::weak_ptr<KeyHold::State>;

// Connects `handler` to `signal` of `instance` with the hold's state as its data.
void connect(gpointer instance, const char* signal, GCallback handler, const std::shared_ptr<KeyHold::State>& state) {
  g_signal_connect_data(instance, signal, handler, new Weak(state),
                        [](gpointer data, GClosure*) { delete static_cast<Weak*>(data); }, GConnectFlags{});
}

// The window's own handlers run before it passes a key to the web view.
gboolean on_key_to_hold(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto state = static_cast<Weak*>(data)->lock();
  if (!state) return FALSE;
  if (!state->holding_keys()) {
    // (A mark the page left unhandled comes back here on its way up; it is no key typed.)
    if (event->keyval != KeyHold::kKeyboardLeftKeyval) state->keys_unconfirmed = true;
    return FALSE;
  }
  state->held_keys.push_back(gdk_event_copy(reinterpret_cast<GdkEvent*>(event)));
  return TRUE;
}

// Sends the view a press and a release (or only the release) of `kKeyboardLeftKeyval`, as if typed
// now: behind the keys typed before, which the view hands its page one at a time. The window's own
// handlers do not see them.
void send_mark(WebKitWebView* view, bool press_too) {
  GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(view));
  if (window == nullptr) return;
  GdkDisplay* display = gdk_window_get_display(window);
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    if (type == GDK_KEY_PRESS && !press_too) continue;
    GdkEvent* event = gdk_event_new(type);
    event->key.window = GDK_WINDOW(g_object_ref(window));
    event->key.send_event = TRUE;
    event->key.time = GDK_CURRENT_TIME;
    event->key.keyval = KeyHold::kKeyboardLeftKeyval;
    gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
    gtk_widget_event(GTK_WIDGET(view), event);
    gdk_event_free(event);
  }
}

// The web view hands the page keys one at a time, the next once the page is done with the one
// before, but a press at once: on a busy page a click right after typing (Save, Enable AI) would act
// before the last keys reach their field. A press that follows keys waits in the window, with what
// comes after it, until the page says it has them all: behind them goes the release of a key that
// no keyboard has, and the page answers once that reaches it. Such a release is no press of a key:
// nothing of the page takes it for typing or for the mark of a window that lost the keyboard.
// True when the event waits.
bool wait_for_keys(const std::shared_ptr<KeyHold::State>& state, GdkEventButton* event) {
  if (!state->waiting_for_keys && !(event->type == GDK_BUTTON_PRESS && state->keys_unconfirmed)) return false;
  state->held_pointer.push_back(gdk_event_copy(reinterpret_cast<GdkEvent*>(event)));
  if (state->waiting_for_keys) return true;
  state->waiting_for_keys = true;
  when_keys_in(state->view, kKeysWait, [weak = Weak(state)](bool) {
    auto held = weak.lock();
    if (!held || !held->alive) return;
    held->release_pointer();
  });
  send_mark(state->view, false);
  return true;
}

// Keys wait from a press until the page has seen it, and again from its release: the web view
// sends the release only once the page is done with the press, and what a click does (open a row,
// choose a tab) happens on the release. Keys typed while the button is held down go on. A press or
// release on a message frame goes to the frame's document, which runs no script, and keys need not
// wait for it: they are the frame's or the page's shortcuts either way (the page script answers at
// once for it).
void watch_pointer(const std::shared_ptr<KeyHold::State>& state, PointerStep step, double x,
                   double y) {
  ++state->pointer_steps_unseen;
  // Where the press is: the view's pixels are the page's (the page is never zoomed).
  when_press_seen(state->view, step, x, y, kPressWait, [weak = Weak(state)](bool) {
    auto held = weak.lock();
    if (!held || !held->alive) return;
    --held->pointer_steps_unseen;
    held->release_keys();
  });
}

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto state = static_cast<Weak*>(data)->lock();
  if (!state) return FALSE;
  if (wait_for_keys(state, event)) return TRUE;
  // A double click's own event follows the press that made it.
  if (event->type == GDK_BUTTON_PRESS) watch_pointer(state, PointerStep::press, event->x, event->y);
  return FALSE;
}

gboolean on_button_release(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto state = static_cast<Weak*>(data)->lock();
  if (!state) return FALSE;
  if (wait_for_keys(state, event)) return TRUE;
  watch_pointer(state, PointerStep::release, event->x, event->y);
  return FALSE;
}

void on_window_destroy(GtkWidget*, gpointer data) {
  if (auto state = static_cast<Weak*>(data)->lock()) state->alive = false;
}

}  // namespace

KeyHold::KeyHold(std::string label, GtkWindow* window, WebKitWebView* view) : state_(std::make_shared<State>()) {
  state_->label = std::move(label);
  state_->window = window;
  state_->view = view;
  connect(view, "button-press-event", G_CALLBACK(&on_button_press), state_);
  connect(view, "button-release-event", G_CALLBACK(&on_button_release), state_);
  connect(window, "key-press-event", G_CALLBACK(&on_key_to_hold), state_);
  connect(window, "key-release-event", G_CALLBACK(&on_key_to_hold), state_);
  connect(window, "destroy", G_CALLBACK(&on_window_destroy), state_);
}

KeyHold::~KeyHold() = default;

void KeyHold::wait_for_field() { state_->waiting_for_field = true; }

void KeyHold::page_loaded() {
  if (!state_->waiting_for_field) return;
  when_caret_in_field(state_->view, kTextFieldWait, [weak = Weak(state_)](bool in_field) {
    auto held = weak.lock();
    if (!held || !held->alive) return;
    if (!in_field) core::logger("vund_lib::shell")->debug("window {}: no text field took the caret", held->label);
    held->waiting_for_field = false;
    held->release_keys();
  });
}

void KeyHold::mark_keyboard_left() {
  auto* weak = new Weak(state_);
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) -> gboolean {
        auto left = static_cast<Weak*>(data)->lock();
        if (!left || !left->alive || gtk_window_is_active(left->window)) return G_SOURCE_REMOVE;
        send_mark(left->view, true);
        return G_SOURCE_REMOVE;
      },
      weak, [](gpointer data) { delete static_cast<Weak*>(data); });
}

}  // namespace tavrin::shell
