/*
 * Turns text, chords and pointer positions into XTest events on its own display connection. Typing
 * and chords both resolve names to keysyms and meet in send_keysym, which works out the keycode
 * and modifiers. Each action ends with XSync, so the server has processed the events on return.
 * Check ok() first, since the other methods use the display without testing it.
 */
#include "support/x_input.h"

#include <cstdlib>
#include <map>

// Last: Xlib's macros (None, Bool, Status, …) break every header included after it. The file also
// stays out of unity batches (CMakeLists.txt), so that they reach no other file either.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace tavrin::testing {
namespace {

// Letters and digits are their own keysym names, while punctuation needs the spelled-out name. A
// character with no known name gives NoSymbol.
KeySym keysym_of(char c) {
  static const std::map<char, const char*> kNamed = {
      {'@', "at"},         {'.', "period"}, {',', "comma"}, {'-', "minus"},
      {'_', "underscore"}, {':', "colon"},  {'/', "slash"}, {' ', "space"}};
  if (auto it = kNamed.find(c); it != kNamed.end()) return XStringToKeysym(it->second);
  const char name[2] = {c, '\0'};
  return XStringToKeysym(name);
}

}  // namespace

XInput::XInput() {
  const char* name = std::getenv("DISPLAY");
  display_ = XOpenDisplay(name);
  if (display_ == nullptr) {
    problem_ = std::string("cannot open display ") + (name != nullptr ? name : "(DISPLAY unset)");
    return;
  }
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display_, &event_base, &error_base, &major, &minor)) {
    problem_ = "the display has no XTest extension";
    // Clearing display_ makes ok() false and keeps the destructor from closing the connection
    // twice.
    XCloseDisplay(display_);
    display_ = nullptr;
  }
}

XInput::~XInput() {
  if (display_ != nullptr) XCloseDisplay(display_);
}

bool XInput::focus_window(std::string_view title) {
  Window root = DefaultRootWindow(display_);
  Window root_back = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  // Lists only direct children of the root, in stacking order from the bottom, so the lowest
  // window wins when titles repeat.
  if (!XQueryTree(display_, root, &root_back, &parent, &children, &count)) return false;
  Window found = 0;
  for (unsigned int i = 0; i < count && found == 0; ++i) {
    XWindowAttributes attributes;
    // The server refuses focus for a window that is not viewable with a BadMatch error, so such
    // windows are passed over.
    if (!XGetWindowAttributes(display_, children[i], &attributes) || attributes.map_state != IsViewable) continue;
    char* name = nullptr;
    if (XFetchName(display_, children[i], &name) && name != nullptr) {
      // The title must match in full; name belongs to Xlib and is freed either way.
      if (title == name) found = children[i];
      XFree(name);
    }
  }
  if (children != nullptr) XFree(children);
  if (found == 0) return false;
  focus_window(found);
  return true;
}

void XInput::focus_window(unsigned long window) {
  XSetInputFocus(display_, window, RevertToParent, CurrentTime);
  XSync(display_, False);
}

// For '@' on a US layout the keycode is that of the 2 key, whose unshifted keysym is "2"; the
// mismatch turns Shift on. Capital letters work the same way. Modifiers go down before the key and
// come up after it in reverse order, leaving nothing held for the next call.
void XInput::send_keysym(unsigned long keysym, bool shift, bool ctrl) {
  KeyCode code = XKeysymToKeycode(display_, keysym);
  // A character on the key's second level needs Shift held.
  bool shifted = shift || XkbKeycodeToKeysym(display_, code, 0, 0) != keysym;
  KeyCode shift_code = XKeysymToKeycode(display_, XK_Shift_L);
  KeyCode ctrl_code = XKeysymToKeycode(display_, XK_Control_L);
  if (ctrl) XTestFakeKeyEvent(display_, ctrl_code, True, CurrentTime);
  if (shifted) XTestFakeKeyEvent(display_, shift_code, True, CurrentTime);
  XTestFakeKeyEvent(display_, code, True, CurrentTime);
  XTestFakeKeyEvent(display_, code, False, CurrentTime);
  if (shifted) XTestFakeKeyEvent(display_, shift_code, False, CurrentTime);
  if (ctrl) XTestFakeKeyEvent(display_, ctrl_code, False, CurrentTime);
  XSync(display_, False);
}

void XInput::type(std::string_view text, const std::function<void()>& after_each) {
  for (char c : text) {
    send_keysym(keysym_of(c), false, false);
    // Runs after the key's events have reached the server, so it can let the application handle
    // them before the next character.
    if (after_each) after_each();
  }
}

void XInput::press(std::string_view chord) {
  bool shift = false, ctrl = false;
  std::string_view rest = chord;
  // Strips prefixes in any order: "ctrl+shift+Tab" sets ctrl, then shift, and leaves "Tab" as the
  // keysym name.
  for (;;) {
    if (rest.starts_with("ctrl+")) {
      ctrl = true;
      rest.remove_prefix(5);
    } else if (rest.starts_with("shift+")) {
      shift = true;
      rest.remove_prefix(6);
    } else {
      break;
    }
  }
  send_keysym(XStringToKeysym(std::string(rest).c_str()), shift, ctrl);
}

void XInput::move(int x, int y) {
  // Screen -1 means the one the pointer is on.
  XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
  XSync(display_, False);
}

void XInput::click(int x, int y, unsigned button) {
  // The motion comes first because a button event lands wherever the pointer is.
  XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
  XTestFakeButtonEvent(display_, button, True, CurrentTime);
  XTestFakeButtonEvent(display_, button, False, CurrentTime);
  XSync(display_, False);
}

}  // namespace tavrin::testing
