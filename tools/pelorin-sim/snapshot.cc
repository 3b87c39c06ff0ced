/*
 * Draws a made-up camera picture for a detection and encodes it as JPEG. The box is derived from
 * the camera and id, the colour from the label, and the captions from the detection's other
 * fields. Painting runs from back to front: scene, box, label tag, then the shaded bands with
 * their text, so later steps cover earlier ones.
 */
#include "tools/pelorin-sim/snapshot.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <functional>
#include <random>

#include "tools/pelorin-sim/jpeg_encoder.h"

namespace pelorin_sim {
namespace {

constexpr int kQuality = 85;
// The row where the sky ends and the field begins.
constexpr int kHorizon = 150;

// t must lie between 0 and 1, which keeps the result between a and b and so inside a byte. Mix(34,
// 128, 0.5) gives 81.
std::uint8_t Mix(int a, int b, double t) {
  return static_cast<std::uint8_t>(std::lround(a + (b - a) * t));
}

Rgb Blend(Rgb a, Rgb b, double t) { return {Mix(a.r, b.r, t), Mix(a.g, b.g, t), Mix(a.b, b.b, t)}; }

// A sky over a field, lighter towards the middle of the picture.
void PaintScene(Frame& f) {
  const Rgb sky_top{34, 52, 98}, sky_low{128, 160, 200};
  const Rgb ground_high{74, 96, 58}, ground_low{30, 42, 26};
  for (int y = 0; y < f.height(); ++y) {
    // Each part has its own fade from 0 towards 1: row 75 is halfway through the sky. The second
    // division cannot be by zero, because a row at or below the horizon exists only when the frame
    // is higher than kHorizon.
    const Rgb row = y < kHorizon
                        ? Blend(sky_top, sky_low, static_cast<double>(y) / kHorizon)
                        : Blend(ground_high, ground_low,
                                static_cast<double>(y - kHorizon) / (f.height() - kHorizon));
    for (int x = 0; x < f.width(); ++x) {
      // centre is 1 in the middle column and 0.5 at the left edge, so the blend from black keeps
      // full brightness in the middle and 0.875 of it at the edge.
      const double centre = 1 - std::abs(x - f.width() / 2.0) / f.width();
      f.Set(x, y, Blend({0, 0, 0}, row, 0.75 + 0.25 * centre));
    }
  }
}

// "2026-12-15 14:02:11.532 UTC"
std::string UtcText(std::int64_t time_ms) {
  const std::time_t seconds = static_cast<std::time_t>(time_ms / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc);
  char ms[8];
  std::snprintf(ms, sizeof ms, ".%03d", static_cast<int>(((time_ms % 1000) + 1000) % 1000));
  return std::string(text) + ms + " UTC";
}

}  // namespace

// Seeded from the camera and id alone, so within one run the same detection gets the same box each
// time. The id is made unsigned first, so the multiplication wraps instead of overflowing.
Box BoxOf(const testing_support::HostDetection& d) {
  std::mt19937_64 rng(std::hash<std::string>{}(d.camera) ^
                      (static_cast<std::uint64_t>(d.id) * 0x9e3779b97f4a7c15ULL));
  std::uniform_real_distribution<double> unit(0, 1);
  Box box;
  // Size is drawn before position because the position's range depends on it. Both sides are 50 to
  // 159; with a width of 100, x is 10 to 209, and the right edge stays below 310. In the same way
  // the bottom edge stays below 220.
  box.width = 50 + static_cast<int>(unit(rng) * 110);
  box.height = 50 + static_cast<int>(unit(rng) * 110);
  box.x = 10 + static_cast<int>(unit(rng) * (300 - box.width));
  box.y = 30 + static_cast<int>(unit(rng) * (190 - box.height));
  return box;
}

// The label's hash picks one of six colours, so a label keeps its colour during a run, but two
// labels can share one.
Rgb LabelColor(std::string_view label) {
  static constexpr Rgb kPalette[] = {{255, 214, 0},  {0, 230, 118},  {255, 82, 82},
                                     {64, 196, 255}, {224, 64, 251}, {255, 145, 0}};
  return kPalette[std::hash<std::string_view>{}(label) % std::size(kPalette)];
}

Frame RenderSnapshotFrame(const testing_support::HostDetection& d, const Box& box) {
  Frame f(kSnapshotWidth, kSnapshotHeight);
  PaintScene(f);

  const Rgb white{255, 255, 255}, black{0, 0, 0};
  const Rgb color = LabelColor(d.label);
  f.StrokeRect(box.x, box.y, box.width, box.height, 2, color);

  // The tag sits on top of the box, or inside it when there is no room above.
  const int percent = static_cast<int>(std::lround(d.confidence * 100));
  const std::string tag = d.label + " " + std::to_string(percent) + "%";
  // The 6 is a margin of 3 on each side, matching the offset of 3 at which the text is drawn.
  const int tag_w = Frame::TextWidth(tag, 2) + 6;
  const int tag_h = Frame::TextHeight(2) + 6;
  // The inner max keeps the upper bound from going below 0 when the tag is wider than the frame,
  // as std::clamp needs ordered bounds.
  const int tag_x = std::clamp(box.x, 0, std::max(0, f.width() - tag_w));
  // 18 is the 16-pixel top band plus a gap of 2. For a tag 20 high, a box at y 50 puts it above,
  // at 30; a box at y 30 would put it at 10, so it goes inside, at 32.
  const int tag_y = box.y - tag_h >= 18 ? box.y - tag_h : box.y + 2;
  f.FillRect(tag_x, tag_y, tag_w, tag_h, color);
  f.DrawText(tag_x + 3, tag_y + 3, tag, 2, black);

  f.ShadeRect(0, 0, f.width(), 16);
  f.DrawText(4, 4, d.camera + "  CH" + std::to_string(d.channel) + "  " + d.source, 1, white);
  std::string id = "#";
  id += std::to_string(d.id);
  // Set from the right edge by the text's own width, so longer ids grow to the left.
  f.DrawText(f.width() - 4 - Frame::TextWidth(id, 1), 4, id, 1, white);

  f.ShadeRect(0, f.height() - 16, f.width(), 16);
  f.DrawText(4, f.height() - 12, UtcText(d.time_ms), 1, white);
  return f;
}

base::Result<std::string> RenderSnapshot(const testing_support::HostDetection& d, const Box& box) {
  return EncodeJpeg(RenderSnapshotFrame(d, box), kQuality);
}

// Uses BoxOf, so the picture shows the same box a caller gets from BoxOf for this detection.
base::Result<std::string> RenderSnapshot(const testing_support::HostDetection& d) {
  return RenderSnapshot(d, BoxOf(d));
}

}  // namespace pelorin_sim
