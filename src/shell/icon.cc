/*
 * Rasterises the icon pixel by pixel, with smooth edges taken from distances instead of
 * supersampling. For each pixel centre, app_icon blends in the blue square by its coverage, then
 * the white envelope by the distance to its nearest segment. Pixels outside the square are skipped
 * and stay zero.
 */
#include "shell/icon.h"

#include <algorithm>
#include <cmath>

namespace tavrin::shell {

namespace {

// Coverage of the rounded square (inset `inset`, corner radius `radius`) at a pixel centre.
double rounded_square_coverage(double x, double y, double size, double inset, double radius) {
  // Distance is measured from the inner square on which the corner arcs are centred: at size 64,
  // inset 2.56 and radius 12.8, the point (2.5, 32.5) gives dx 12.86 and coverage 0.44.
  double lo = inset + radius;
  double hi = size - inset - radius;
  double dx = std::max({lo - x, 0.0, x - hi});
  double dy = std::max({lo - y, 0.0, y - hi});
  return std::clamp(radius - std::sqrt(dx * dx + dy * dy) + 0.5, 0.0, 1.0);
}

double distance_to_segment(double px, double py, double ax, double ay, double bx, double by) {
  double vx = bx - ax;
  double vy = by - ay;
  // The clamp keeps the nearest point between the ends, which must differ, or this divides by
  // zero.
  double t = std::clamp(((px - ax) * vx + (py - ay) * vy) / (vx * vx + vy * vy), 0.0, 1.0);
  double cx = ax + t * vx - px;
  double cy = ay + t * vy - py;
  return std::sqrt(cx * cx + cy * cy);
}

}  // namespace

RgbaImage app_icon(int size) {
  size = std::max(size, 1);
  RgbaImage image{size, size, std::vector<std::uint8_t>(static_cast<std::size_t>(size) * size * 4, 0)};
  const double s = size;
  const double stroke = std::max(1.0, s / 18.0);
  // The envelope: its outline and the flap's two diagonals.
  const double left = s * 0.22, right = s * 0.78, top = s * 0.32, bottom = s * 0.70, mid = s * 0.53;
  const double segments[][4] = {{left, top, right, top},     {right, top, right, bottom},
                                {right, bottom, left, bottom}, {left, bottom, left, top},
                                {left, top, s / 2, mid},       {s / 2, mid, right, top}};
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      double px = x + 0.5, py = y + 0.5;
      double base = rounded_square_coverage(px, py, s, s * 0.04, s * 0.2);
      if (base <= 0) continue;
      blend_pixel(image, x, y, Rgb{37, 99, 235}, base);
      double nearest = 1e9;
      // One minimum over all segments, so a joint is blended once, not once per stroke.
      for (const auto& seg : segments) nearest = std::min(nearest, distance_to_segment(px, py, seg[0], seg[1], seg[2], seg[3]));
      double line = std::clamp(stroke / 2 - nearest + 0.5, 0.0, 1.0) * base;
      if (line > 0) blend_pixel(image, x, y, Rgb{255, 255, 255}, line);
    }
  }
  return image;
}

}  // namespace tavrin::shell
