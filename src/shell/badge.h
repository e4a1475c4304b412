// The unread badge: a red disc with the unread count in a built-in 5 × 7 digit font, drawn pixel
// by pixel into RGBA buffers (no font or image file needed). Shown as the tray icon's image.
//
// Pure functions; thread-safe. Buffers are RGBA, 4 bytes per pixel, rows from the top, no padding.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::shell {

struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // width × height × 4 bytes

  bool operator==(const RgbaImage&) const = default;
};

struct Rgb {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;

  bool operator==(const Rgb&) const = default;
};

inline constexpr Rgb kBadgeColour{229, 72, 77};
inline constexpr Rgb kBadgeDigitColour{255, 255, 255};

// The count in decimal below 100, otherwise "99+". `count` is at least 1.
std::string badge_text(std::int64_t count);

// A 32 × 32 transparent image with the badge filling it.
RgbaImage badge_overlay_image(std::int64_t count);

// A copy of `icon` with the badge in its bottom-right corner, its side 60 % of the icon's smaller
// dimension (at least 1 pixel).
RgbaImage tray_icon_with_badge(const RgbaImage& icon, std::int64_t count);

// Draws the anti-aliased disc filling the square (left, top, side) and the text's digits and "+"
// signs centred in it; other characters are dropped. Everything outside the image is clipped:
// text wider than a small badge is cut at the image's edges, never wrapped into other rows.
void draw_badge(RgbaImage& image, int left, int top, int side, std::string_view text);

// Blends `colour` over the pixel (x, y) with `coverage` (clamped to 0..1). A position outside
// the image does nothing.
void blend_pixel(RgbaImage& image, int x, int y, Rgb colour, double coverage);

}  // namespace tavrin::shell
