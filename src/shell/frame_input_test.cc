/*
 * Checks the translation of key presses into DOM names, first through the two lookups with a table
 * of presses and then through the whole payload as text. No window or keyboard is involved: each
 * press is built by hand from a keysym, a character and a key code.
 */
#include "shell/frame_input.h"

#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>

namespace tavrin::shell {
namespace {

// The window's shortcuts match letters by `code` and everything else by `key`, so each case is a
// key press the shortcuts (or the composer and dialogs behind them) must recognise.
TEST(FrameInputTest, KeyPressesBecomeTheDomKeyAndCodeTheWindowShortcutsMatch) {
  struct Case {
    const char* name;
    KeyPress press;
    const char* key;
    const char* code;
  };
  // The presses are filled by position: keysym, character, key code, then shift, ctrl, alt, meta
  // and repeat, with those left out staying false. The flags do not affect the lookups; Shift+3
  // gives "#" because the keysym already has Shift applied.
  const Case kCases[] = {
      {"J", {GDK_KEY_j, U'j', 44}, "j", "KeyJ"},
      {"the J key in an Arabic layout", {GDK_KEY_Arabic_teh, U'\u062A', 44}, "\u062A", "KeyJ"},
      {"Shift+3 as #", {GDK_KEY_numbersign, U'#', 12, true}, "#", "Digit3"},
      {"Ctrl+K", {GDK_KEY_k, U'k', 45, false, true}, "k", "KeyK"},
      {"Escape, whose character is a control", {GDK_KEY_Escape, U'\x1b', 9}, "Escape", "Escape"},
      {"Delete", {GDK_KEY_Delete, U'\x7f', 119}, "Delete", "Delete"},
      {"Return", {GDK_KEY_Return, U'\r', 36}, "Enter", "Enter"},
      {"Shift+Tab", {GDK_KEY_ISO_Left_Tab, 0, 23, true}, "Tab", "Tab"},
      {"space", {GDK_KEY_space, U' ', 65}, " ", "Space"},
      {"a question mark", {GDK_KEY_question, U'?', 61, true}, "?", "Slash"},
      {"the right Control key", {GDK_KEY_Control_R, 0, 105}, "Control", "ControlRight"},
      {"a key of no name and no character",
       {GDK_KEY_VoidSymbol, 0, 248},
       "Unidentified",
       "Unidentified"},
      {"the mark sent after the keyboard left",
       {GDK_KEY_VoidSymbol, 0, 0},
       "Unidentified",
       "Unidentified"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dom_key(c.press.keyval, c.press.character), c.key);
    EXPECT_EQ(dom_code(c.press.hardware_keycode), c.code);
  }
}

TEST(FrameInputTest, KeyPayloadCarriesTheKeyboardEventFields) {
  // Shift, Alt and repeat are set, Ctrl and Meta are not. As Alt and Meta differ, swapping the two
  // in the payload would fail the comparison.
  KeyPress press{GDK_KEY_S, U'S', 39, true, false, true, false, true};
  EXPECT_EQ(key_payload(press).dump(),
            R"({"key":"S","code":"KeyS","shiftKey":true,"ctrlKey":false,"metaKey":false,"altKey":true,"repeat":true})");
}

}  // namespace
}  // namespace tavrin::shell
