// Key presses and pointer clicks sent through the X server's XTest extension, as a keyboard and a
// mouse send them: keys reach whatever window has the input focus on the display named by
// DISPLAY, clicks the window under the pointer, through the same path as a user's. The connection
// is this object's own, apart from the toolkit's.
// Not thread-safe; one test thread drives it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

struct _XDisplay;  // Xlib's Display, kept out of this header with its macros

namespace tavrin::testing {

class XInput {
 public:
  // Opens a connection to DISPLAY; ok() tells whether it and the XTest extension are there.
  XInput();
  ~XInput();
  XInput(const XInput&) = delete;
  XInput& operator=(const XInput&) = delete;

  bool ok() const { return display_ != nullptr; }
  // What went wrong when !ok().
  const std::string& problem() const { return problem_; }

  // Gives the input focus to the viewable top-level window titled `title` (as a window manager
  // would on a click); false when there is none.
  bool focus_window(std::string_view title);
  // The same for the top-level window with the X id `window` (of two windows with one title).
  void focus_window(unsigned long window);

  // Presses and releases each character's key (with Shift where the keymap puts the character on
  // the shifted level), then calls `after_each`, which paces the typing. Characters: ASCII letters,
  // digits, space and the punctuation of addresses ("@", ".", "-", "_", ":", "/").
  void type(std::string_view text, const std::function<void()>& after_each);

  // One key with modifiers, written as "ctrl+a", "shift+Tab" or "Tab" (X keysym names).
  void press(std::string_view chord);

  // Moves the pointer to (x, y) of the screen.
  void move(int x, int y);

  // Moves the pointer to (x, y) of the screen and presses and releases a button there (1 the
  // left one, 3 the right one).
  void click(int x, int y, unsigned button = 1);

 private:
  void send_keysym(unsigned long keysym, bool shift, bool ctrl);

  ::_XDisplay* display_ = nullptr;
  std::string problem_;
};

}  // namespace tavrin::testing
