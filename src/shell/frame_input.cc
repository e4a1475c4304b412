/*
 * Turns a key press, as X keysym, character and key code, into the JSON fields of a DOM keyboard
 * event. The keysym and character decide `key`, while the hardware key code alone decides `code`.
 * The two lookups are independent, so one can answer "Unidentified" while the other knows the key.
 * `key_payload` joins both answers with the modifier and repeat flags; the tables are constant and
 * nothing is kept between calls.
 */
#include "shell/frame_input.h"

#include <gdk/gdkkeysyms.h>

#include <utility>

#include "core/unicode.h"

namespace tavrin::shell {
namespace {

using namespace std::string_view_literals;

// Keys without a character, by keysym; the DOM gives each a name.
constexpr std::pair<std::uint32_t, std::string_view> kNamedKeys[] = {
    {GDK_KEY_Escape, "Escape"sv},       {GDK_KEY_Return, "Enter"sv},        {GDK_KEY_KP_Enter, "Enter"sv},
    {GDK_KEY_ISO_Enter, "Enter"sv},     {GDK_KEY_Tab, "Tab"sv},             {GDK_KEY_ISO_Left_Tab, "Tab"sv},
    {GDK_KEY_BackSpace, "Backspace"sv}, {GDK_KEY_Delete, "Delete"sv},       {GDK_KEY_KP_Delete, "Delete"sv},
    {GDK_KEY_Insert, "Insert"sv},       {GDK_KEY_Home, "Home"sv},           {GDK_KEY_End, "End"sv},
    {GDK_KEY_Page_Up, "PageUp"sv},      {GDK_KEY_Page_Down, "PageDown"sv},  {GDK_KEY_Up, "ArrowUp"sv},
    {GDK_KEY_Down, "ArrowDown"sv},      {GDK_KEY_Left, "ArrowLeft"sv},      {GDK_KEY_Right, "ArrowRight"sv},
    {GDK_KEY_Shift_L, "Shift"sv},       {GDK_KEY_Shift_R, "Shift"sv},       {GDK_KEY_Control_L, "Control"sv},
    {GDK_KEY_Control_R, "Control"sv},   {GDK_KEY_Alt_L, "Alt"sv},           {GDK_KEY_Alt_R, "Alt"sv},
    {GDK_KEY_ISO_Level3_Shift, "AltGraph"sv}, {GDK_KEY_Meta_L, "Meta"sv},   {GDK_KEY_Meta_R, "Meta"sv},
    {GDK_KEY_Super_L, "Meta"sv},        {GDK_KEY_Super_R, "Meta"sv},        {GDK_KEY_Caps_Lock, "CapsLock"sv},
    {GDK_KEY_Menu, "ContextMenu"sv},    {GDK_KEY_F1, "F1"sv},               {GDK_KEY_F2, "F2"sv},
    {GDK_KEY_F3, "F3"sv},               {GDK_KEY_F4, "F4"sv},               {GDK_KEY_F5, "F5"sv},
    {GDK_KEY_F6, "F6"sv},               {GDK_KEY_F7, "F7"sv},               {GDK_KEY_F8, "F8"sv},
    {GDK_KEY_F9, "F9"sv},               {GDK_KEY_F10, "F10"sv},             {GDK_KEY_F11, "F11"sv},
    {GDK_KEY_F12, "F12"sv},
};

// Physical keys by X key code, which is the kernel's (evdev) key code plus 8.
constexpr std::pair<std::uint16_t, std::string_view> kCodes[] = {
    {9, "Escape"sv},        {10, "Digit1"sv},      {11, "Digit2"sv},       {12, "Digit3"sv},
    {13, "Digit4"sv},       {14, "Digit5"sv},      {15, "Digit6"sv},       {16, "Digit7"sv},
    {17, "Digit8"sv},       {18, "Digit9"sv},      {19, "Digit0"sv},       {20, "Minus"sv},
    {21, "Equal"sv},        {22, "Backspace"sv},   {23, "Tab"sv},          {24, "KeyQ"sv},
    {25, "KeyW"sv},         {26, "KeyE"sv},        {27, "KeyR"sv},         {28, "KeyT"sv},
    {29, "KeyY"sv},         {30, "KeyU"sv},        {31, "KeyI"sv},         {32, "KeyO"sv},
    {33, "KeyP"sv},         {34, "BracketLeft"sv}, {35, "BracketRight"sv}, {36, "Enter"sv},
    {37, "ControlLeft"sv},  {38, "KeyA"sv},        {39, "KeyS"sv},         {40, "KeyD"sv},
    {41, "KeyF"sv},         {42, "KeyG"sv},        {43, "KeyH"sv},         {44, "KeyJ"sv},
    {45, "KeyK"sv},         {46, "KeyL"sv},        {47, "Semicolon"sv},    {48, "Quote"sv},
    {49, "Backquote"sv},    {50, "ShiftLeft"sv},   {51, "Backslash"sv},    {52, "KeyZ"sv},
    {53, "KeyX"sv},         {54, "KeyC"sv},        {55, "KeyV"sv},         {56, "KeyB"sv},
    {57, "KeyN"sv},         {58, "KeyM"sv},        {59, "Comma"sv},        {60, "Period"sv},
    {61, "Slash"sv},        {62, "ShiftRight"sv},  {64, "AltLeft"sv},      {65, "Space"sv},
    {66, "CapsLock"sv},     {67, "F1"sv},          {68, "F2"sv},           {69, "F3"sv},
    {70, "F4"sv},           {71, "F5"sv},          {72, "F6"sv},           {73, "F7"sv},
    {74, "F8"sv},           {75, "F9"sv},          {76, "F10"sv},          {94, "IntlBackslash"sv},
    {95, "F11"sv},          {96, "F12"sv},         {105, "ControlRight"sv}, {108, "AltRight"sv},
    {110, "Home"sv},        {111, "ArrowUp"sv},    {112, "PageUp"sv},      {113, "ArrowLeft"sv},
    {114, "ArrowRight"sv},  {115, "End"sv},        {116, "ArrowDown"sv},   {117, "PageDown"sv},
    {118, "Insert"sv},      {119, "Delete"sv},     {133, "MetaLeft"sv},    {134, "MetaRight"sv},
    {135, "ContextMenu"sv},
};

}  // namespace

// The named keys are tried before the character, because some of them carry one: Escape comes with
// U+001B and Delete with U+007F, and both must be reported by name. Both Shift keys give "Shift";
// telling left from right is left to `dom_code`.
std::string dom_key(std::uint32_t keyval, char32_t character) {
  for (const auto& [sym, name] : kNamedKeys) {
    if (sym == keyval) return std::string(name);
  }
  // Control characters (Tab, Return and Escape have them too) are never a printed key.
  const bool prints = character >= 0x20 && character != 0x7F && !(character >= 0x80 && character < 0xA0) &&
                      character <= 0x10FFFF && !(character >= 0xD800 && character < 0xE000);
  // Character 0, meaning none, ends here, as do the control ranges below U+0020 and from U+007F to
  // U+009F. Surrogates and values above U+10FFFF are turned away as well: they have no valid UTF-8
  // form, and the JSON library's dump throws by default on a string that is not valid UTF-8.
  // Space, U+0020, is the lowest character that passes, so its key is " ".
  if (!prints) return "Unidentified";
  std::string out;
  // One character can take several bytes: U+062A becomes the two bytes D8 AA.
  core::append_utf8(out, character);
  return out;
}

// Looks at the key's position only, so key code 44 is "KeyJ" whether the layout types j or an
// Arabic letter. The view returned points at a string literal and stays valid for the whole run.
std::string_view dom_code(std::uint16_t hardware_keycode) {
  for (const auto& [code, name] : kCodes) {
    if (code == hardware_keycode) return name;
  }
  // The table has gaps, for example 63 and 77 to 93, so a search by value is used instead of
  // indexing; a code in a gap, or 0, ends here.
  return "Unidentified";
}

// The ordered JSON type keeps fields in the order they are assigned, so moving a line here changes
// the serialised text, which a test compares whole. Every field is present in each payload, with
// false for a modifier that is not held.
nlohmann::ordered_json key_payload(const KeyPress& press) {
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["key"] = dom_key(press.keyval, press.character);
  payload["code"] = std::string(dom_code(press.hardware_keycode));
  payload["shiftKey"] = press.shift;
  payload["ctrlKey"] = press.ctrl;
  // Meta comes before Alt here, but after it in `KeyPress`; the fields are matched by name, not by
  // position.
  payload["metaKey"] = press.meta;
  payload["altKey"] = press.alt;
  payload["repeat"] = press.repeat;
  return payload;
}

}  // namespace tavrin::shell
