// The screen's one font: 5 x 7 dot glyphs in a 6-dot cell, capitals only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace controller::font {

inline constexpr std::size_t GLYPH_COLUMNS = 5;
inline constexpr std::size_t GLYPH_ROWS = 7;
inline constexpr std::size_t CELL_WIDTH = 6;

// Column bytes, left column first; bit r is the dot in row r (row 0 on top).
using Glyph = std::array<std::uint8_t, GLYPH_COLUMNS>;

// Lower-case ASCII letters use the capitals; anything without a glyph is blank.
Glyph glyph(char32_t c);

// Width in pixels of `text` drawn at `scale`: (6 * characters - 1) * scale, 0 when empty.
std::size_t text_width(std::string_view text, std::size_t scale);

// Decodes the next Unicode scalar value of UTF-8 text, advancing `pos`. Invalid
// sequences decode as U+FFFD one byte at a time, so nothing is skipped silently.
char32_t next_char(std::string_view text, std::size_t& pos);

}  // namespace controller::font
