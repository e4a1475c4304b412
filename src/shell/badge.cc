#include "shell/badge.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace tavrin::shell {

namespace {

struct Glyph {
  char c;
  std::array<std::uint8_t, 7> rows;
};

constexpr std::array<Glyph, 11> kGlyphs{{
    {'0', {0x0e, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0e}},
    {'1', {0x04, 0x0c, 0x04, 0x04, 0x04, 0x04, 0x0e}},
    {'2', {0x0e, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1f}},
    {'3', {0x1f, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0e}},
    {'4', {0x02, 0x06, 0x0a, 0x12, 0x1f, 0x02, 0x02}},
    {'5', {0x1f, 0x10, 0x1e, 0x01, 0x01, 0x11, 0x0e}},
    {'6', {0x06, 0x08, 0x10, 0x1e, 0x11, 0x11, 0x0e}},
    {'7', {0x1f, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0e, 0x11, 0x11, 0x0e, 0x11, 0x11, 0x0e}},
    {'9', {0x0e, 0x11, 0x11, 0x0f, 0x01, 0x02, 0x0c}},
    {'+', {0x00, 0x04, 0x04, 0x1f, 0x04, 0x04, 0x00}},
}};

const Glyph* glyph_for(char c) {
  for (const auto& g : kGlyphs) {
    if (g.c == c) return &g;
  }
  return nullptr;
}

std::uint8_t to_byte(double value) {
  return static_cast<std::uint8_t>(std::clamp(std::round(value), 0.0, 255.0));
}

}  // namespace

std::string badge_text(std::int64_t count) {
  return count < 100 ? std::to_string(count) : std::string("99+");
}

RgbaImage badge_overlay_image(std::int64_t count) {
  RgbaImage image{32, 32, std::vector<std::uint8_t>(32 * 32 * 4, 0)};
  draw_badge(image, 0, 0, 32, badge_text(count));
  return image;
}

RgbaImage tray_icon_with_badge(const RgbaImage& icon, std::int64_t count) {
  RgbaImage image = icon;
  int side = std::min(icon.width, icon.height) * 60 / 100;
  if (side < 1) side = 1;
  draw_badge(image, icon.width - side, icon.height - side, side, badge_text(count));
  return image;
}

void draw_badge(RgbaImage& image, int left, int top, int side, std::string_view text) {
  const double r = side / 2.0;
  for (int y = std::max(top, 0); y < std::min(top + side, image.height); ++y) {
    for (int x = std::max(left, 0); x < std::min(left + side, image.width); ++x) {
      double dx = x + 0.5 - (left + r);
      double dy = y + 0.5 - (top + r);
      double coverage = std::clamp(r - std::sqrt(dx * dx + dy * dy), 0.0, 1.0);
      if (coverage > 0) blend_pixel(image, x, y, kBadgeColour, coverage);
    }
  }

  std::vector<const Glyph*> glyphs;
  for (char c : text) {
    if (const Glyph* g = glyph_for(c)) glyphs.push_back(g);
  }
  if (glyphs.empty()) return;
  const int n = static_cast<int>(glyphs.size());
  const int a = static_cast<int>(std::floor(side * 0.78)) / (6 * n - 1);
  const int b = static_cast<int>(std::floor(side * 0.6)) / 7;
  int scale = std::min(a, b);
  if (scale == 0) scale = 1;
  const int text_width = (6 * n - 1) * scale;
  const int text_top = top + (side - 7 * scale) / 2;
  const int text_left = left + (side - text_width) / 2;
  for (int k = 0; k < n; ++k) {
    const int glyph_left = text_left + 6 * scale * k;
    for (int i = 0; i < 7; ++i) {
      for (int j = 0; j < 5; ++j) {
        if ((glyphs[k]->rows[i] & (0x10 >> j)) == 0) continue;
        for (int by = 0; by < scale; ++by) {
          for (int bx = 0; bx < scale; ++bx) {
            blend_pixel(image, glyph_left + j * scale + bx, text_top + i * scale + by,
                        kBadgeDigitColour, 1.0);
          }
        }
      }
    }
  }
}

void blend_pixel(RgbaImage& image, int x, int y, Rgb colour, double coverage) {
  // Clipping by position (not only by buffer length) keeps pixels left or right of the image
  // from landing in a neighbouring row.
  if (x < 0 || y < 0 || x >= image.width || y >= image.height) return;
  std::size_t offset = (static_cast<std::size_t>(x) + static_cast<std::size_t>(image.width) * y) * 4;
  if (offset + 3 >= image.pixels.size()) return;
  const double a = std::clamp(coverage, 0.0, 1.0);
  auto* p = &image.pixels[offset];
  p[0] = to_byte(p[0] * (1 - a) + colour.red * a);
  p[1] = to_byte(p[1] * (1 - a) + colour.green * a);
  p[2] = to_byte(p[2] * (1 - a) + colour.blue * a);
  p[3] = to_byte((a + (1 - a) * p[3] / 255.0) * 255.0);
}

}  // namespace tavrin::shell
