// A tiny built-in 5x7 bitmap font for the text drawn on snapshots: digits,
// upper-case letters (lower-case letters are drawn as upper-case) and a few
// punctuation marks; anything else is drawn as "?".
#pragma once

#include <array>
#include <cstdint>

namespace pelorin_sim {

inline constexpr int kGlyphWidth = 5;
inline constexpr int kGlyphHeight = 7;
inline constexpr int kGlyphAdvance = 6;  // glyph width plus one column of space

// Seven rows, top first; bit 4 of a row is its leftmost pixel.
using Glyph = std::array<std::uint8_t, kGlyphHeight>;

const Glyph& GlyphFor(char c);

}  // namespace pelorin_sim
