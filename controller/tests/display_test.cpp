/*
 * Draws on a Display and compares the result with pixel sets worked out by hand or built from the
 * font. A test usually starts from a display whose band marks have been cleared, draws, and then
 * reads back both the lit pixels and the marks, because a drawing call has to get both right.
 * Marks build up until take_reports turns the marked bands into reports and clears them. The last
 * tests check the report bytes, the copy from one display to another, and the text rendering.
 */
#include "controller/display.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <utility>
#include <vector>

#include "controller/font.hpp"

namespace controller {
namespace {

using Pixels = std::set<std::pair<std::size_t, std::size_t>>;  // (x, y)

// Reads the screen back through pixel() rather than the framebuffer, so tests that compare shapes
// don't depend on the byte layout.
Pixels lit(const Display& display) {
    Pixels pixels;
    for (std::size_t y = 0; y < DISPLAY_HEIGHT; ++y) {
        for (std::size_t x = 0; x < DISPLAY_WIDTH; ++x) {
            if (display.pixel(x, y)) pixels.emplace(x, y);
        }
    }
    return pixels;
}

// The corners are inclusive, so block(5, 7, 6, 9) is 2 wide and 3 high. A first corner past the
// second gives an empty set. The second corner must stay below the largest size_t, or the <= loops
// would not end.
Pixels block(std::size_t x0, std::size_t y0, std::size_t x1, std::size_t y1) {  // inclusive corners
    Pixels pixels;
    for (std::size_t y = y0; y <= y1; ++y) {
        for (std::size_t x = x0; x <= x1; ++x) pixels.emplace(x, y);
    }
    return pixels;
}

// The bands that have a report, in order.
std::vector<std::size_t> filled(const DisplayReports& reports) {
    std::vector<std::size_t> bands;
    for (std::size_t b = 0; b < reports.size(); ++b)
        if (reports[b]) bands.push_back(b);
    return bands;
}

// A display with no band marked.
Display clean_display() {
    // take_reports is called only for its side effect of clearing the four marks a new display
    // starts with. The pixels stay dark.
    Display display;
    display.take_reports();
    return display;
}

// Gathers the marks into one array so that a single comparison also catches a band marked by
// mistake.
std::array<bool, DISPLAY_BANDS> bands(const Display& display) {
    std::array<bool, DISPLAY_BANDS> marks{};
    for (std::size_t b = 0; b < DISPLAY_BANDS; ++b) marks[b] = display.band_dirty(b);
    return marks;
}

// The full set of marks makes the first take_reports send all four bands, so a screen with unknown
// contents gets overwritten even if nothing was drawn.
TEST(Display, NewDisplayIsDarkAndFullyDirty) {
    Display display;
    EXPECT_TRUE(display.is_dirty());
    EXPECT_EQ(bands(display), (std::array{true, true, true, true}));
    EXPECT_THAT(display.framebuffer(), ::testing::Each(0));
}

// A framebuffer byte holds eight rows of one column, with bit 0 at the top, at index x + 128 * (y
// / 8). Nine rows therefore fill the first 128 bytes with 0xFF and put row 8 into bit 0 of the
// next 128. Both pages lie in band 0, which covers rows 0 to 15.
TEST(Display, RectUsesPageLayoutAndMarksItsBand) {
    Display display = clean_display();
    display.rect(0, 0, 128, 9, true);
    const auto& fb = display.framebuffer();
    for (std::size_t i = 0; i < 128; ++i) {
        ASSERT_EQ(fb[i], 0xFF) << i;
        ASSERT_EQ(fb[128 + i], 0x01) << i;
    }
    EXPECT_TRUE(std::all_of(fb.begin() + 256, fb.end(), [](std::uint8_t b) { return b == 0; }));
    EXPECT_EQ(bands(display), (std::array{true, false, false, false}));
}

// Clipping has to work without computing x + w first. For x = 126 and the largest size_t as width
// the sum wraps to 125, left of the start, and the rectangle would vanish instead of filling the
// corner.
TEST(Display, RectClipsAtTheEdges) {
    struct Case {
        std::size_t x, y, w, h;
        Pixels expected;
    };
    constexpr std::size_t HUGE_SIZE = std::numeric_limits<std::size_t>::max();
    const Case cases[] = {
        {120, 60, 20, 20, block(120, 60, 127, 63)},
        {126, 62, HUGE_SIZE, HUGE_SIZE, block(126, 62, 127, 63)},
        {5, 7, 2, 3, block(5, 7, 6, 9)},      // straddles a page boundary
        {9, 14, 3, 4, block(9, 14, 11, 17)},  // straddles a band boundary
        {0, 0, 1, 64, block(0, 0, 0, 63)},    // every band
        {128, 0, 5, 5, {}},
        {0, 64, 5, 5, {}},
        {HUGE_SIZE, HUGE_SIZE, 5, 5, {}},
        {3, 3, 0, 5, {}},
        {3, 3, 5, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << ',' << c.y << ' ' << c.w << 'x' << c.h);
        Display display = clean_display();
        display.rect(c.x, c.y, c.w, c.h, true);
        EXPECT_EQ(lit(display), c.expected);
        // The display started clean, so it may be dirty only if at least one pixel was really lit.
        // A rectangle wholly off screen or with a zero side must leave no mark.
        EXPECT_EQ(display.is_dirty(), !c.expected.empty());
        // Every band that got a lit pixel is marked, and no other.
        std::array<bool, DISPLAY_BANDS> touched{};
        // A band is 16 rows high, so rows 14 to 17 of the fourth case touch bands 0 and 1.
        for (const auto& [x, y] : c.expected) touched[y / 16] = true;
        EXPECT_EQ(bands(display), touched);
    }
}

// The cleared square covers columns and rows 2 to 4, so 9 of the 100 lit pixels go dark. They
// share bytes with pixels that must stay lit, which means clearing has to mask bits and not
// overwrite whole bytes.
TEST(Display, RectOffClearsOnlyItsPixels) {
    Display display = clean_display();
    display.rect(0, 0, 10, 10, true);
    display.rect(2, 2, 3, 3, false);
    Pixels expected = block(0, 0, 9, 9);
    for (const auto& p : block(2, 2, 4, 4)) expected.erase(p);
    EXPECT_EQ(lit(display), expected);
}

// A mark means that a byte changed, not that a drawing call was made. Redrawing the same
// rectangle, or switching off pixels that are already dark, must not cause a report.
TEST(Display, DrawingWhatIsThereMarksNothing) {
    Display display;
    display.rect(10, 20, 30, 30, true);
    // Clears both the initial marks and those of the first rectangle, so any mark seen later comes
    // from the three calls below.
    display.take_reports();
    display.rect(10, 20, 30, 30, true);
    display.rect(100, 0, 5, 64, false);
    display.text(60, 0, "HOLA 12", 1, false);
    EXPECT_FALSE(display.is_dirty());
    EXPECT_TRUE(filled(display.take_reports()).empty());
}

TEST(Display, BandOfEachRow) {
    for (std::size_t y = 0; y < DISPLAY_HEIGHT; ++y) {
        // A new display for each row keeps marks from piling up. Rows 15 and 16 are the telling
        // pair: they must mark band 0 and band 1.
        Display display = clean_display();
        display.rect(0, y, 1, 1, true);
        std::array<bool, DISPLAY_BANDS> expected{};
        expected[y / 16] = true;
        ASSERT_EQ(bands(display), expected) << y;
    }
}

// Corners are cut only when both sides are at least 3. At 2 wide or 2 high the shape stays a full
// block, and its frame equals its filled form because the border leaves no interior. In the 5x4
// frame the corners (10, 10), (14, 10), (10, 13) and (14, 13) are absent, which leaves 10 pixels.
TEST(Display, RoundedShapes) {
    struct Case {
        const char* what;
        bool frame;
        std::size_t x, y, w, h;
        Pixels expected;
    };
    const Case cases[] = {
        {"plus", false, 0, 0, 3, 3, {{1, 0}, {0, 1}, {1, 1}, {2, 1}, {1, 2}}},
        {"ring", true, 0, 0, 3, 3, {{1, 0}, {0, 1}, {2, 1}, {1, 2}}},
        {"thin rect", false, 4, 4, 2, 5, block(4, 4, 5, 8)},
        {"thin frame", true, 4, 4, 2, 5, block(4, 4, 5, 8)},
        {"flat frame", true, 4, 4, 6, 2, block(4, 4, 9, 5)},
        {"frame 5x4",
         true,
         10,
         10,
         5,
         4,
         {{11, 10},
          {12, 10},
          {13, 10},
          {11, 13},
          {12, 13},
          {13, 13},
          {10, 11},
          {10, 12},
          {14, 11},
          {14, 12}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Display display = clean_display();
        if (c.frame) {
            display.rounded_frame(c.x, c.y, c.w, c.h, true);
        } else {
            display.rounded_rect(c.x, c.y, c.w, c.h, true);
        }
        EXPECT_EQ(lit(display), c.expected);
    }
}

// Exactly one pixel goes at each corner, so 56 of the 60 remain.
TEST(Display, RoundedRectCutsCornersOnly) {
    Display display = clean_display();
    display.rounded_rect(20, 30, 10, 6, true);
    Pixels expected = block(20, 30, 29, 35);
    for (const auto& corner : Pixels{{20, 30}, {29, 30}, {20, 35}, {29, 35}}) expected.erase(corner);
    EXPECT_EQ(lit(display), expected);
}

TEST(Display, RoundedShapesClipSafely) {
    constexpr std::size_t HUGE_SIZE = std::numeric_limits<std::size_t>::max();
    Display display = clean_display();
    // Starts far off screen, so it must draw nothing even though position plus size overflows.
    display.rounded_frame(HUGE_SIZE, HUGE_SIZE, HUGE_SIZE, HUGE_SIZE, true);
    // Here x + w wraps to 8, so a wrong sum would show up as pixels near the left edge.
    display.rounded_rect(HUGE_SIZE - 1, 3, 10, 10, true);
    // The corner (126, 62) is cut and the right and bottom edges lie off screen. What is left is
    // one pixel of the top edge and one of the left edge, while (127, 63) is interior and stays
    // dark.
    display.rounded_frame(126, 62, HUGE_SIZE, HUGE_SIZE, true);
    EXPECT_EQ(lit(display), (Pixels{{127, 62}, {126, 63}}));
}

// Builds the expected pixels from the font's own columns, where bit r of column i is the dot in
// row r. A dot becomes a square of scale by scale pixels: with x = 2, scale 3 and i = 1 it covers
// columns 5 to 7. The scale must be at least 1, because the inclusive end subtracts 1.
Pixels glyph_pixels(char32_t c, std::size_t x, std::size_t y, std::size_t scale) {
    Pixels pixels;
    const auto glyph = font::glyph(c);
    for (std::size_t i = 0; i < 5; ++i) {
        for (std::size_t r = 0; r < 7; ++r) {
            if ((glyph[i] >> r) & 1) {
                for (const auto& p : block(x + scale * i, y + scale * r, x + scale * i + scale - 1,
                                           y + scale * r + scale - 1)) {
                    pixels.insert(p);
                }
            }
        }
    }
    return pixels;
}

TEST(Display, TextDrawsGlyphDots) {
    Display display = clean_display();
    display.text(0, 0, "A", 1, true);
    const Pixels a = lit(display);
    // A: columns 7E 11 11 11 7E.
    EXPECT_EQ(a.size(), 6u + 2u + 2u + 2u + 6u);
    // These two checks are done by hand, since glyph_pixels relies on the same font table as the
    // drawing code. 0x7E has bits 1 to 6 set, so the top-left pixel is dark, and 0x11 has bits 0
    // and 4.
    EXPECT_TRUE(a.contains({0, 1}) && a.contains({0, 6}) && !a.contains({0, 0}));
    EXPECT_TRUE(a.contains({2, 0}) && a.contains({2, 4}) && !a.contains({2, 1}));
    EXPECT_EQ(a, glyph_pixels(U'A', 0, 0, 1));

    Display lower = clean_display();
    lower.text(0, 0, "a", 1, true);
    EXPECT_EQ(lit(lower), a);
}

// A character cell is 6 columns wide, five for the glyph and one for the gap. At scale 3 the
// second character starts 18 pixels further on, at x = 20.
TEST(Display, TextScaleAndAdvance) {
    Display display = clean_display();
    display.text(2, 5, "A1", 3, true);
    Pixels expected = glyph_pixels(U'A', 2, 5, 3);
    for (const auto& p : glyph_pixels(U'1', 2 + 18, 5, 3)) expected.insert(p);
    EXPECT_EQ(lit(display), expected);
}

TEST(Display, BlankCharactersStillAdvance) {
    // The literals are split because B is a hex digit and would be read as part of the escape
    // before it. The two bytes of the accented letter count as one character, so B lands at 13;
    // counting bytes would put it at 25.
    for (const std::string_view text : {" B",
                                        "\xC3\xB3"
                                        "B",
                                        "$B",
                                        "\xFF"
                                        "B"}) {
        SCOPED_TRACE(text);
        Display display = clean_display();
        display.text(1, 1, text, 2, true);
        EXPECT_EQ(lit(display), glyph_pixels(U'B', 1 + 12, 1, 2));
    }
}

TEST(Display, TextLeavesTheGapsAlone) {
    Display display = clean_display();
    display.rect(0, 0, 30, 9, true);
    display.text(0, 1, "I", 1, false);
    Pixels expected = block(0, 0, 29, 8);
    for (const auto& p : glyph_pixels(U'I', 0, 1, 1)) expected.erase(p);
    EXPECT_EQ(lit(display), expected);
}

TEST(Display, TextZeroScaleAndOffScreen) {
    constexpr std::size_t HUGE_SIZE = std::numeric_limits<std::size_t>::max();
    Display display = clean_display();
    display.text(0, 0, "HOLA", 0, true);
    display.text(128, 0, "HOLA", 1, true);
    // The second cell would start 12 columns further on, which wraps to x = 8 if the sum is not
    // guarded.
    display.text(HUGE_SIZE - 3, 0, "HOLA", 2, true);  // cells must not wrap round to the left edge
    display.text(0, 64, "HOLA", 1, true);
    EXPECT_FALSE(display.is_dirty());
    EXPECT_TRUE(lit(display).empty());

    // A HUGE_SIZE scale: H's top-left dot covers the screen from its corner, nothing wraps.
    display.text(0, 0, "HOLA", HUGE_SIZE, true);
    EXPECT_EQ(lit(display).size(), DISPLAY_WIDTH * DISPLAY_HEIGHT);
    // Clears from (1, 1) to the far corner with the same dot of H, so row 0 and column 0 stay lit.
    // A later dot whose position wrapped round could darken (0, 0), which the last check looks
    // for.
    display.text(1, 1, "HOLA", HUGE_SIZE / 2, false);
    EXPECT_FALSE(display.pixel(1, 1));
    EXPECT_TRUE(display.pixel(0, 0));
}

// Clipping works by pixel and not by character: the second H starts at 126 and still shows its
// first two columns, and both letters show only their top four rows.
TEST(Display, TextClipsAtTheRightEdge) {
    Display display = clean_display();
    display.text(120, 60, "HH", 1, true);
    Pixels expected;
    for (const std::size_t x : {120, 126}) {
        for (const auto& p : glyph_pixels(U'H', x, 60, 1)) {
            if (p.first < 128 && p.second < 64) expected.insert(p);
        }
    }
    EXPECT_EQ(lit(display), expected);
}

// copy_from compares pixel bytes and marks the bands that differ. The marks of the source play no
// part.
TEST(Display, CopyFromMarksOnlyDifferingBands) {
    Display live = clean_display();
    Display frame;  // its own marks are all set and must not matter
    // The comma operator runs the copy first and then yields the dirty state. Both screens are
    // dark, so nothing may be marked although the source has all four marks set.
    EXPECT_FALSE((live.copy_from(frame), live.is_dirty()));

    frame.rect(5, 40, 1, 1, true);
    live.copy_from(frame);
    EXPECT_EQ(bands(live), (std::array{false, false, true, false}));
    EXPECT_EQ(live.framebuffer(), frame.framebuffer());
    const auto reports = live.take_reports();
    ASSERT_EQ(filled(reports), std::vector<std::size_t>{2});
    // Byte 3 of a report is twice the band number, which is the band's first 8-row page: 40 / 16
    // gives band 2, which starts at page 4.
    EXPECT_EQ((*reports[2])[3], 4);

    live.copy_from(frame);
    EXPECT_FALSE(live.is_dirty());
}

// Band 0 is the same on both displays, but its change has not been reported yet. Replacing the
// marks instead of adding to them would lose that update.
TEST(Display, CopyFromKeepsExistingMarks) {
    Display live = clean_display();
    live.rect(0, 0, 1, 1, true);  // band 0 dirty
    Display frame = clean_display();
    frame.rect(0, 0, 1, 1, true);
    frame.rect(0, 63, 1, 1, true);
    live.copy_from(frame);
    EXPECT_EQ(bands(live), (std::array{true, false, false, true}));
}

TEST(Display, TakeReportsLayoutAndOrder) {
    Display display = clean_display();
    // Band 3 is drawn before band 0 to show that reports are placed by band number, not in drawing
    // order.
    display.rect(0, 63, 128, 1, true);
    display.rect(7, 0, 1, 1, true);
    const auto reports = display.take_reports();
    ASSERT_EQ(filled(reports), (std::vector<std::size_t>{0, 3}));
    EXPECT_FALSE(display.is_dirty());
    EXPECT_TRUE(filled(display.take_reports()).empty());
    const DisplayReport& band0 = *reports[0];
    const DisplayReport& band3 = *reports[3];

    // Nine header bytes come before the pixels, and the two headers differ only in byte 3.
    const std::array<std::uint8_t, 9> header0 = {0xE0, 0, 0, 0, 0, 0x80, 0, 0x02, 0};
    const std::array<std::uint8_t, 9> header3 = {0xE0, 0, 0, 6, 0, 0x80, 0, 0x02, 0};
    EXPECT_TRUE(std::equal(header0.begin(), header0.end(), band0.begin()));
    EXPECT_TRUE(std::equal(header3.begin(), header3.end(), band3.begin()));
    EXPECT_TRUE(std::equal(band0.begin() + 9, band0.end(), display.framebuffer().begin()));
    // A band holds 256 framebuffer bytes, so band 3 starts at 3 * 256 = 768.
    EXPECT_TRUE(std::equal(band3.begin() + 9, band3.end(), display.framebuffer().begin() + 768));
    EXPECT_EQ(band0[9 + 7], 0x01);
    // Row 63 is the last row of the band's second page, hence the extra 128 bytes and bit 7.
    // Column 50 stands in for the whole lit row.
    EXPECT_EQ(band3[9 + 128 + 50], 0x80);
}

TEST(Display, NewDisplayReportsAllFourBands) {
    Display display;
    const auto reports = display.take_reports();
    ASSERT_EQ(filled(reports), (std::vector<std::size_t>{0, 1, 2, 3}));
    for (std::size_t b = 0; b < 4; ++b) EXPECT_EQ((*reports[b])[3], 2 * b);
}

// One text line shows two pixel rows, so 64 rows give 32 lines of 128 characters, and the last
// line also ends in a newline.
TEST(Display, AsciiOfNewDisplay) {
    std::string line(128, ' ');
    line += '\n';
    std::string expected;
    for (int i = 0; i < 32; ++i) expected += line;
    EXPECT_EQ(Display{}.to_ascii(), expected);
}

TEST(Display, AsciiHalfBlocks) {
    Display display;
    display.rect(0, 0, 1, 1, true);  // top only
    display.rect(1, 1, 1, 1, true);  // bottom only
    display.rect(2, 0, 1, 2, true);  // both
    display.rect(127, 63, 1, 1, true);
    const std::string ascii = display.to_ascii();
    // The three block characters take three bytes each in UTF-8, so this line is 135 bytes long.
    // The comparisons below go by the size of the expected string, not by column count.
    const std::string first = "\u2580\u2584\u2588" + std::string(125, ' ') + "\n";
    EXPECT_EQ(ascii.substr(0, first.size()), first);
    const std::string last = std::string(127, ' ') + "\u2584\n";
    // Stops here if the output is too short, because the subtraction below would wrap and substr
    // would throw.
    ASSERT_GE(ascii.size(), last.size());
    EXPECT_EQ(ascii.substr(ascii.size() - last.size()), last);
    EXPECT_EQ(std::count(ascii.begin(), ascii.end(), '\n'), 32);
}

}  // namespace
}  // namespace controller
