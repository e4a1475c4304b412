// The keys a window holds back from its page until the page is ready for them, the clicks it holds
// back until the page has the keys typed before them, and the mark sent behind the keys typed
// before a window lost the keyboard.
//
// Keys reach a window before its page is ready for them in two ways:
// - A compose window or a popped-out AI window maps, and the user types at once, while its page
//   loads and then puts the caret into its first field: until then a key has nowhere to go and is
//   lost. Such a window holds keys until the caret is in a text field, or the page shows a view
//   that takes keys without one (wait_for_field, page_loaded).
// - The web view sends the page a press of a pointer button only once the page has taken the
//   pointer's last move, and the release only once the page is done with the press, but sends keys
//   at once: on a busy page, a key typed right after a click would reach it before the click, where
//   it runs as a shortcut of what the click leaves behind (V moving no row, as the row clicked is
//   not open yet). Every window holds keys from a press until its page has seen the press and its
//   release, and so the click (the click watch).
// - The other way round, the web view sends a press at once while keys typed before it still wait
//   their turn: on a busy page a click on Save right after typing a key would store the key
//   without its last characters. A press that follows keys waits, with the pointer's and the
//   keyboard's events after it, until the page has handled every key typed before it.
// Held keys are handed on in the order typed, once nothing holds them any more; keys typed later
// follow them.
//
// Thread contract: the UI thread.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>

namespace tavrin::shell {

class KeyHold {
 public:
  // Watches the keys that `window` passes to `view`, and the presses and releases of pointer
  // buttons on `view`; `label` names the window in the log. The hold ends when the window is
  // destroyed: nothing is handed on after.
  KeyHold(std::string label, GtkWindow* window, WebKitWebView* view);
  ~KeyHold();
  KeyHold(const KeyHold&) = delete;
  KeyHold& operator=(const KeyHold&) = delete;

  // Keys wait from now on until the page has the caret in a text field (a window whose page
  // starts with the caret in a field, where the user often types the moment the window shows).
  void wait_for_field();

  // The window's page has loaded: while keys wait for a field, the page is asked when it has one.
  void page_loaded();

  // The window has lost the keyboard. The web view hands the page one key at a time, the next
  // once the page is done with the one before, so keys typed just before can reach the page well
  // after it heard so; the main page takes such keys to a window that is opening and must know
  // when the last of them has come. Behind them, the window sends its page a press of a key that
  // no keyboard has (`kKeyboardLeftKeyval`): once the display's events of the moment are taken
  // in, and only if the window is still without the keyboard then (the focus leaves and comes
  // straight back at times, a window manager's grab, and keys typed after that are the window's
  // own).
  void mark_keyboard_left();

  // The keysym of no key, on no key code (the page sees `key` and `code` "Unidentified").
  static constexpr guint kKeyboardLeftKeyval = GDK_KEY_VoidSymbol;

  // What the hold keeps, shared with the signal handlers and the page's answers (key_hold.cc).
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tavrin::shell
