#include "controller/font.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace controller::font {
namespace {

TEST(Font, KnownGlyphs) {
    EXPECT_EQ(glyph(U'0'), (Glyph{0x3E, 0x51, 0x49, 0x45, 0x3E}));
    EXPECT_EQ(glyph(U'.'), (Glyph{0x00, 0x60, 0x60, 0x00, 0x00}));
    EXPECT_EQ(glyph(U'#'), (Glyph{0x14, 0x7F, 0x14, 0x7F, 0x14}));
    EXPECT_EQ(glyph(U'Z'), (Glyph{0x61, 0x51, 0x49, 0x45, 0x43}));
    EXPECT_EQ(glyph(U'M'), (Glyph{0x7F, 0x02, 0x0C, 0x02, 0x7F}));
}

TEST(Font, LowerCaseUsesCapitals) {
    for (char32_t c = U'a'; c <= U'z'; ++c) EXPECT_EQ(glyph(c), glyph(c - 0x20)) << static_cast<char>(c);
}

TEST(Font, ExactlyTheDocumentedCharactersHaveDots) {
    const std::u32string drawn = U"#%+-./0123456789:ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    for (char32_t c = 0; c < 0x300; ++c) {
        const bool blank = glyph(c) == Glyph{};
        EXPECT_EQ(blank, drawn.find(c) == std::u32string::npos) << static_cast<unsigned>(c);
    }
    for (const char32_t c :
         {U'ó', U'Ñ', U'\uFFFD', U'\U0001F600', char32_t{0x110000}, char32_t{0xFFFFFFFF}}) {
        EXPECT_EQ(glyph(c), Glyph{}) << static_cast<unsigned>(c);
    }
}

TEST(Font, NoDotInTheEighthRow) {
    for (char32_t c = 0x23; c <= 0x5A; ++c) {
        for (const std::uint8_t column : glyph(c)) EXPECT_EQ(column & 0x80, 0) << static_cast<unsigned>(c);
    }
}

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

std::u32string decode(std::string_view text) {
    std::u32string out;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t before = pos;
        out += next_char(text, pos);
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

TEST(Font, NextCharAtEndDoesNotMove) {
    std::size_t pos = 3;
    EXPECT_EQ(next_char("abc", pos), U'\uFFFD');
    EXPECT_EQ(pos, 3u);
}

}  // namespace
}  // namespace controller::font
