/*
 * Checks the three parts that text drawing is built from: the glyph table, the width of a text and
 * the UTF-8 decoder. A glyph is five column bytes from left to right, with bit 0 as the top row.
 * Characters without a drawing and bytes that don't decode are not errors: they give a blank glyph
 * or a replacement character, and still take up a cell.
 */
#include "controller/font.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace controller::font {
namespace {

// Every entry of the glyph table from '#' to 'Z', written out on its own rather than copied
// from the font: 43 glyphs with dots, and 13 signs that the screen never shows, left blank.
TEST(Font, KnownGlyphs) {
    // Read the bytes as columns: T is 0x01, 0x01, 0x7F, 0x01, 0x01, a bar along the top row with a
    // stem of seven dots in the middle.
    const std::map<char32_t, Glyph> drawn = {
        {U'#', {0x14, 0x7F, 0x14, 0x7F, 0x14}}, {U'%', {0x23, 0x13, 0x08, 0x64, 0x62}},
        {U'+', {0x08, 0x08, 0x3E, 0x08, 0x08}}, {U'-', {0x08, 0x08, 0x08, 0x08, 0x08}},
        {U'.', {0x00, 0x60, 0x60, 0x00, 0x00}}, {U'/', {0x20, 0x10, 0x08, 0x04, 0x02}},
        {U'0', {0x3E, 0x51, 0x49, 0x45, 0x3E}}, {U'1', {0x00, 0x42, 0x7F, 0x40, 0x00}},
        {U'2', {0x42, 0x61, 0x51, 0x49, 0x46}}, {U'3', {0x21, 0x41, 0x45, 0x4B, 0x31}},
        {U'4', {0x18, 0x14, 0x12, 0x7F, 0x10}}, {U'5', {0x27, 0x45, 0x45, 0x45, 0x39}},
        {U'6', {0x3C, 0x4A, 0x49, 0x49, 0x30}}, {U'7', {0x01, 0x71, 0x09, 0x05, 0x03}},
        {U'8', {0x36, 0x49, 0x49, 0x49, 0x36}}, {U'9', {0x06, 0x49, 0x49, 0x29, 0x1E}},
        {U':', {0x00, 0x36, 0x36, 0x00, 0x00}}, {U'A', {0x7E, 0x11, 0x11, 0x11, 0x7E}},
        {U'B', {0x7F, 0x49, 0x49, 0x49, 0x36}}, {U'C', {0x3E, 0x41, 0x41, 0x41, 0x22}},
        {U'D', {0x7F, 0x41, 0x41, 0x22, 0x1C}}, {U'E', {0x7F, 0x49, 0x49, 0x49, 0x41}},
        {U'F', {0x7F, 0x09, 0x09, 0x09, 0x01}}, {U'G', {0x3E, 0x41, 0x49, 0x49, 0x7A}},
        {U'H', {0x7F, 0x08, 0x08, 0x08, 0x7F}}, {U'I', {0x00, 0x41, 0x7F, 0x41, 0x00}},
        {U'J', {0x20, 0x40, 0x41, 0x3F, 0x01}}, {U'K', {0x7F, 0x08, 0x14, 0x22, 0x41}},
        {U'L', {0x7F, 0x40, 0x40, 0x40, 0x40}}, {U'M', {0x7F, 0x02, 0x0C, 0x02, 0x7F}},
        {U'N', {0x7F, 0x04, 0x08, 0x10, 0x7F}}, {U'O', {0x3E, 0x41, 0x41, 0x41, 0x3E}},
        {U'P', {0x7F, 0x09, 0x09, 0x09, 0x06}}, {U'Q', {0x3E, 0x41, 0x51, 0x21, 0x5E}},
        {U'R', {0x7F, 0x09, 0x19, 0x29, 0x46}}, {U'S', {0x46, 0x49, 0x49, 0x49, 0x31}},
        {U'T', {0x01, 0x01, 0x7F, 0x01, 0x01}}, {U'U', {0x3F, 0x40, 0x40, 0x40, 0x3F}},
        {U'V', {0x1F, 0x20, 0x40, 0x20, 0x1F}}, {U'W', {0x3F, 0x40, 0x38, 0x40, 0x3F}},
        {U'X', {0x63, 0x14, 0x08, 0x14, 0x63}}, {U'Y', {0x07, 0x08, 0x70, 0x08, 0x07}},
        {U'Z', {0x61, 0x51, 0x49, 0x45, 0x43}},
    };
    const std::u32string blank = U"$&'()*,;<=>?@";
    // A character listed twice would collapse into one map entry, so the sizes are checked before
    // the table is relied on.
    ASSERT_EQ(drawn.size(), 43u);
    ASSERT_EQ(blank.size(), 13u);

    std::size_t checked = 0;
    for (char32_t c = U'#'; c <= U'Z'; ++c, ++checked) {
        SCOPED_TRACE(testing::Message() << '\'' << static_cast<char>(c) << '\'');
        if (const auto found = drawn.find(c); found != drawn.end()) {
            EXPECT_EQ(glyph(c), found->second);
        } else {
            // A character missing from the map must be on the blank list, so a forgotten entry
            // fails here instead of passing as blank.
            ASSERT_NE(blank.find(c), std::u32string::npos);
            EXPECT_EQ(glyph(c), Glyph{});
        }
    }
    // From 0x23 to 0x5A there are 56 characters, which matches 43 + 13.
    EXPECT_EQ(checked, 56u);
}

TEST(Font, LowerCaseUsesCapitals) {
    // In ASCII a small letter lies 0x20 above its capital, for example 0x61 and 0x41.
    for (char32_t c = U'a'; c <= U'z'; ++c) EXPECT_EQ(glyph(c), glyph(c - 0x20)) << static_cast<char>(c);
}

// Tests both directions: a listed character must have dots, and any other in the range must have
// none. That includes the space and the characters below '#'.
TEST(Font, ExactlyTheDocumentedCharactersHaveDots) {
    const std::u32string drawn = U"#%+-./0123456789:ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    for (char32_t c = 0; c < 0x300; ++c) {
        const bool blank = glyph(c) == Glyph{};
        EXPECT_EQ(blank, drawn.find(c) == std::u32string::npos) << static_cast<unsigned>(c);
    }
    // glyph accepts any 32-bit value. Values past the last Unicode code point, 0x10FFFF, must also
    // give a blank.
    for (const char32_t c :
         {U'ó', U'Ñ', U'\uFFFD', U'\U0001F600', char32_t{0x110000}, char32_t{0xFFFFFFFF}}) {
        EXPECT_EQ(glyph(c), Glyph{}) << static_cast<unsigned>(c);
    }
}

// Glyphs are seven rows high, which leaves bit 7 free. Display text relies on this for the empty
// row under a line placed on a page.
TEST(Font, NoDotInTheEighthRow) {
    for (char32_t c = 0x23; c <= 0x5A; ++c) {
        for (const std::uint8_t column : glyph(c)) EXPECT_EQ(column & 0x80, 0) << static_cast<unsigned>(c);
    }
}

// For n characters the width is (6 * n - 1) * scale, as the gap after the last one is not counted:
// HOLA gives 23, and AB at scale 3 gives 33. An empty text must give 0 and not wrap below it.
// Characters are counted after decoding, so four bytes of one emoji give 5, while two invalid
// bytes give 11.
TEST(Font, TextWidth) {
    struct Case {
        std::string_view text;
        std::size_t scale;
        std::size_t width;
    };
    for (const Case c :
         {Case{"", 1, 0}, Case{"", 3, 0}, Case{"HOLA", 1, 23}, Case{"NOTAS", 1, 29}, Case{"\xC3\xB3", 1, 5},
          Case{"AB", 3, 33}, Case{"A", 0, 0}, Case{"\xF0\x9F\x98\x80", 1, 5}, Case{"\xFF\xFE", 1, 11}}) {
        EXPECT_EQ(text_width(c.text, c.scale), c.width) << '"' << c.text << "\" x" << c.scale;
    }
}

// Decodes a whole text the way a caller would, with next_char moving pos forward by reference.
std::u32string decode(std::string_view text) {
    std::u32string out;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t before = pos;
        out += next_char(text, pos);
        // A decoder that stood still would loop here forever, and one that ran past the end would
        // skip the loop's own check. ADD_FAILURE is used because the ASSERT macros can't return
        // from a function with a result.
        if (pos <= before || pos > text.size()) {
            ADD_FAILURE() << "no progress at " << before;
            break;
        }
    }
    return out;
}

TEST(Font, NextCharDecodesUtf8) {
    struct Case {
        std::string_view bytes;
        std::u32string chars;
    };
    // After an invalid byte, decoding resumes at the very next byte, so the A after a truncated
    // sequence survives. A properly encoded U+FFFD uses up three bytes and gives one character,
    // not three. The last case passes its length because a plain literal would end at the zero
    // byte.
    const Case cases[] = {
        {"A\xC3\xB3"
         "B",
         U"AóB"},
        {"\xE2\x82\xAC", U"€"},
        {"\xF0\x9F\x98\x80", U"\U0001F600"},
        {"\xEF\xBF\xBD", U"\uFFFD"},
        // Each invalid byte becomes one replacement character.
        {"\x80", U"\uFFFD"},
        {"\xC3", U"\uFFFD"},  // truncated at the end
        {"\xE2\x82"
         "A",
         U"\uFFFD\uFFFDA"},                                 // truncated before ASCII
        {"\xC0\xAF", U"\uFFFD\uFFFD"},                      // overlong
        {"\xE0\x80\xAF", U"\uFFFD\uFFFD\uFFFD"},            // overlong
        {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},            // surrogate
        {"\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
        {"\xF8\x88\x80\x80\x80", std::u32string(5, U'\uFFFD')},
        {std::string_view("\0A", 2), std::u32string(U"\0A", 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
        EXPECT_EQ(decode(c.bytes), c.chars);
    }
}

// At the end the result looks the same as for an invalid byte, so a caller must compare pos with
// the size to know when to stop.
TEST(Font, NextCharAtEndDoesNotMove) {
    std::size_t pos = 3;
    EXPECT_EQ(next_char("abc", pos), U'\uFFFD');
    EXPECT_EQ(pos, 3u);
}

}  // namespace
}  // namespace controller::font
