/*
 * Draws into a row-major buffer of three bytes per pixel. Fills, outlines and text all end in Set,
 * which drops pixels outside the picture, so callers may pass shapes that hang over an edge.
 * Reading outside gives black, and shading reads each pixel back before writing it halved.
 */
#include "tools/pelorin-sim/frame.h"

#include "tools/pelorin-sim/bitmap_font.h"

namespace pelorin_sim {

Frame::Frame(int width, int height)
    : width_(width), height_(height), pixels_(static_cast<std::size_t>(width * height * 3), 0) {}

void Frame::Set(int x, int y, Rgb color) {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
  // In a picture 10 wide, pixel (2, 1) starts at byte (1 * 10 + 2) * 3 = 36.
  const auto at = static_cast<std::size_t>((y * width_ + x) * 3);
  pixels_[at] = color.r;
  pixels_[at + 1] = color.g;
  pixels_[at + 2] = color.b;
}

Rgb Frame::At(int x, int y) const {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return {};
  const auto at = static_cast<std::size_t>((y * width_ + x) * 3);
  return {pixels_[at], pixels_[at + 1], pixels_[at + 2]};
}

void Frame::FillRect(int x, int y, int width, int height, Rgb color) {
  for (int j = y; j < y + height; ++j) {
    for (int i = x; i < x + width; ++i) Set(i, j, color);
  }
}

void Frame::ShadeRect(int x, int y, int width, int height) {
  for (int j = y; j < y + height; ++j) {
    for (int i = x; i < x + width; ++i) {
      if (i < 0 || j < 0 || i >= width_ || j >= height_) continue;
      const Rgb c = At(i, j);
      Set(i, j,
          {static_cast<std::uint8_t>(c.r / 2), static_cast<std::uint8_t>(c.g / 2),
           static_cast<std::uint8_t>(c.b / 2)});
    }
  }
}

void Frame::StrokeRect(int x, int y, int width, int height, int thickness, Rgb color) {
  FillRect(x, y, width, thickness, color);
  FillRect(x, y + height - thickness, width, thickness, color);
  FillRect(x, y, thickness, height, color);
  FillRect(x + width - thickness, y, thickness, height, color);
}

void Frame::DrawText(int x, int y, std::string_view text, int scale, Rgb color) {
  for (char c : text) {
    const Glyph& glyph = GlyphFor(c);
    for (int row = 0; row < kGlyphHeight; ++row) {
      for (int col = 0; col < kGlyphWidth; ++col) {
        // Bit 4 is the leftmost column, so the mask moves right as col grows: col 2 tests 0x04.
        if (glyph[static_cast<std::size_t>(row)] & (0x10 >> col)) {
          FillRect(x + col * scale, y + row * scale, scale, scale, color);
        }
      }
    }
    x += kGlyphAdvance * scale;
  }
}

int Frame::TextWidth(std::string_view text, int scale) {
  // The formula below takes one font pixel off the last character's advance, so empty text would
  // come out as -scale without this check.
  if (text.empty()) return 0;
  return (static_cast<int>(text.size()) * kGlyphAdvance - 1) * scale;
}

int Frame::TextHeight(int scale) { return kGlyphHeight * scale; }

}  // namespace pelorin_sim
