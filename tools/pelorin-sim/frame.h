// An RGB picture in memory with the few drawing operations snapshots need.
// Drawing outside the picture is clipped.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace pelorin_sim {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
};

class Frame {
 public:
  Frame(int width, int height);

  int width() const { return width_; }
  int height() const { return height_; }
  // Three bytes (R, G, B) per pixel, rows top to bottom.
  const std::vector<std::uint8_t>& pixels() const { return pixels_; }

  void Set(int x, int y, Rgb color);
  Rgb At(int x, int y) const;
  void FillRect(int x, int y, int width, int height, Rgb color);
  // Darkens a rectangle by mixing it half and half with black.
  void ShadeRect(int x, int y, int width, int height);
  // The outline of a rectangle, `thickness` pixels wide, inside its bounds.
  void StrokeRect(int x, int y, int width, int height, int thickness, Rgb color);
  // Text in the built-in font, each font pixel drawn as scale x scale.
  void DrawText(int x, int y, std::string_view text, int scale, Rgb color);

  static int TextWidth(std::string_view text, int scale);
  static int TextHeight(int scale);

 private:
  int width_;
  int height_;
  std::vector<std::uint8_t> pixels_;
};

}  // namespace pelorin_sim
