#include "shell/badge.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrin::shell {
namespace {

bool is_white(const RgbaImage& image, int x, int y) {
  const auto* p = &image.pixels[(static_cast<std::size_t>(y) * image.width + x) * 4];
  return p[0] == 255 && p[1] == 255 && p[2] == 255 && p[3] == 255;
}

// The bounding box of the fully white pixels: left, top, width, height.
struct Box {
  int left = -1, top = -1, width = 0, height = 0;
  bool operator==(const Box&) const = default;
};

Box white_box(const RgbaImage& image) {
  int min_x = image.width, min_y = image.height, max_x = -1, max_y = -1;
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      if (!is_white(image, x, y)) continue;
      min_x = std::min(min_x, x);
      min_y = std::min(min_y, y);
      max_x = std::max(max_x, x);
      max_y = std::max(max_y, y);
    }
  }
  if (max_x < 0) return {};
  return {min_x, min_y, max_x - min_x + 1, max_y - min_y + 1};
}

TEST(BadgeText, CountsAbove99ShowNinetyNinePlus) {
  struct Case {
    std::int64_t count;
    const char* text;
  } const kCases[] = {{1, "1"}, {7, "7"}, {42, "42"}, {99, "99"}, {100, "99+"}, {5000, "99+"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.count);
    EXPECT_EQ(badge_text(c.count), c.text);
  }
}

TEST(BadgeOverlay, TextBoxIsCentredAtTheExpectedScale) {
  // Glyph boxes of the digits: "7" fills its 5 columns (rows 0..6), "4" and "2" their full 5 × 7
  // cells, "99+" from the first 9's left column to the plus sign's right arm.
  struct Case {
    std::int64_t count;
    Box box;
  } const kCases[] = {
      {7, {11, 9, 10, 14}},   // one glyph at scale 2
      {42, {5, 9, 22, 14}},   // two glyphs at scale 2
      {100, {7, 12, 17, 7}},  // "99+" at scale 1
      {5000, {7, 12, 17, 7}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.count);
    RgbaImage image = badge_overlay_image(c.count);
    ASSERT_EQ(image.width, 32);
    ASSERT_EQ(image.height, 32);
    Box box = white_box(image);
    EXPECT_EQ(box.left, c.box.left);
    EXPECT_EQ(box.top, c.box.top);
    EXPECT_EQ(box.width, c.box.width);
    EXPECT_EQ(box.height, c.box.height);
  }
}

TEST(BadgeOverlay, SevenIsTheScaledGlyph) {
  // Rows of "7": 1f 01 02 04 08 08 08, each bit a 2 × 2 block from (11, 9).
  const std::uint8_t rows[7] = {0x1f, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08};
  RgbaImage image = badge_overlay_image(7);
  for (int i = 0; i < 7; ++i) {
    for (int j = 0; j < 5; ++j) {
      bool set = (rows[i] & (0x10 >> j)) != 0;
      for (int b = 0; b < 4; ++b) {
        int x = 11 + j * 2 + b % 2, y = 9 + i * 2 + b / 2;
        SCOPED_TRACE(::testing::Message() << "pixel " << x << "," << y);
        EXPECT_EQ(is_white(image, x, y), set);
      }
    }
  }
  // The disc: solid badge colour near the centre, transparent in the corners.
  const auto* centre = &image.pixels[(16 * 32 + 4) * 4];
  EXPECT_EQ(centre[0], 229);
  EXPECT_EQ(centre[1], 72);
  EXPECT_EQ(centre[2], 77);
  EXPECT_EQ(centre[3], 255);
  EXPECT_EQ(image.pixels[3], 0);
  EXPECT_EQ(image.pixels[(31 * 32 + 31) * 4 + 3], 0);
}

RgbaImage filled(int width, int height, std::uint8_t value) {
  return RgbaImage{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4, value)};
}

TEST(TrayBadge, SmallIconIsClippedNotWrapped) {
  // 16 × 16: side 9 from (7, 7); "99+" is 17 pixels wide from column 3, so the plus sign's right
  // part lies beyond the image. Those pixels must be dropped, not drawn at the start of the next
  // rows (column 0 onwards).
  RgbaImage icon = filled(16, 16, 10);
  RgbaImage out = tray_icon_with_badge(icon, 100);
  Box box = white_box(out);
  EXPECT_EQ(box.left, 3);
  EXPECT_EQ(box.top, 8);  // text top 7 + (9 − 7) / 2
  EXPECT_EQ(box.left + box.width, 16);
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 3; ++x) {
      SCOPED_TRACE(::testing::Message() << "pixel " << x << "," << y);
      EXPECT_FALSE(is_white(out, x, y));
    }
  }
  // Above the badge square nothing changed.
  for (std::size_t i = 0; i < 7 * 16 * 4; ++i) ASSERT_EQ(out.pixels[i], 10) << "byte " << i;
}

TEST(TrayBadge, OnePixelIconStaysOnePixel) {
  RgbaImage icon = filled(1, 1, 0);
  RgbaImage out = tray_icon_with_badge(icon, 7);
  ASSERT_EQ(out.pixels.size(), 4u);
  EXPECT_EQ(out.width, 1);
  EXPECT_EQ(out.height, 1);
}

TEST(BlendPixel, OutsideTheImageDoesNothing) {
  RgbaImage image = filled(2, 2, 0);
  for (auto [x, y] : {std::pair{-1, 0}, std::pair{2, 0}, std::pair{0, -1}, std::pair{0, 2}}) {
    blend_pixel(image, x, y, kBadgeDigitColour, 1.0);
  }
  EXPECT_EQ(image, filled(2, 2, 0));
  blend_pixel(image, 1, 1, Rgb{200, 100, 0}, 0.5);
  const auto* p = &image.pixels[12];
  EXPECT_EQ(p[0], 100);
  EXPECT_EQ(p[1], 50);
  EXPECT_EQ(p[2], 0);
  EXPECT_EQ(p[3], 128);
}

}  // namespace
}  // namespace tavrin::shell
