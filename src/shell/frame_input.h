// What the shell tells a page about input inside the page's message frames. Those frames run no
// script, and the web view runs no event listener in them either, not even one that the page adds
// from outside; so the shell watches the web view and hands the page what it needs to act as if
// the frame had reported it (contract in ui/BRIDGE.md):
//   frame:link  {href, x, y}   a link was followed (and the navigation refused)
//   frame:hover {href, x, y}   the link under the pointer changed (href null: none)
//   frame:key   {key, code, shiftKey, ctrlKey, metaKey, altKey, repeat}
//                              a key press that the focused frame or element left unhandled
// x and y are the pointer's place in the web view, in the page's pixels.
//
// Thread contract: pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavrin::shell {

inline constexpr std::string_view kFrameLinkEvent = "frame:link";
inline constexpr std::string_view kFrameHoverEvent = "frame:hover";
inline constexpr std::string_view kFrameKeyEvent = "frame:key";

// One key press as the toolkit reports it.
struct KeyPress {
  std::uint32_t keyval = 0;            // the X keysym of the press (layout and Shift applied)
  char32_t character = 0;              // the keysym's Unicode character, 0 when it has none
  std::uint16_t hardware_keycode = 0;  // the X key code (evdev code + 8)
  bool shift = false;
  bool ctrl = false;
  bool alt = false;
  bool meta = false;
  bool repeat = false;  // the key was held down
};

// The DOM `key` of a press: its character when it prints, else the DOM name of a named key
// ("Escape", "ArrowDown", "Control" …), else "Unidentified".
std::string dom_key(std::uint32_t keyval, char32_t character);

// The DOM `code` of a physical key on a PC keyboard ("KeyJ", "Digit3", "Escape" …), the same in
// every layout; "Unidentified" for a key this table does not know, as the web view has it.
std::string_view dom_code(std::uint16_t hardware_keycode);

// The payload of frame:key.
nlohmann::ordered_json key_payload(const KeyPress& press);

}  // namespace tavrin::shell
