/*
 * Renders UI states into a monochrome display and checks the result pixel by pixel. Small helpers
 * turn a frame into numbers, such as lit pixels in a rectangle, rows in a pad's bar or the width
 * of the meter, and the rendering tests compare these with exact layout coordinates. Text is
 * checked by drawing the same string alone on a fresh display and comparing regions. Some tests
 * start from the shared demo states, others build a state and change the fields that matter. The
 * last tests cover note names, the initial state and status strings without rendering.
 */
#include "ui.hpp"

#include <gtest/gtest.h>

#include <controller/display.hpp>
#include <controller/font.hpp>
#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

namespace zembrad::ui {
namespace {

using controller::Display;

// Top left corner of slot 0. Four columns of 10-pixel pads at a pitch of 12 leave two dark pixels
// between neighbours and end at x = 126.
constexpr std::size_t MAP_X = 81;
constexpr std::size_t MAP_Y = 14;

// Slots run left to right, then top to bottom: slot 6 is column 2, row 1, so its corner is (81 +
// 24, 14 + 12) = (105, 26).
std::size_t pad_x(std::size_t slot) { return MAP_X + 12 * (slot % 4); }
std::size_t pad_y(std::size_t slot) { return MAP_Y + 12 * (slot / 4); }

// The far edges x0 + w and y0 + h are exclusive, so a count equal to w * h means a solid block and
// 0 means an empty one.
std::size_t lit_in(const Display& d, std::size_t x0, std::size_t y0, std::size_t w, std::size_t h) {
    std::size_t count = 0;
    for (std::size_t y = y0; y < y0 + h; ++y) {
        for (std::size_t x = x0; x < x0 + w; ++x) count += d.pixel(x, y) ? 1 : 0;
    }
    return count;
}

// Dark pixels count as much as lit ones, so comparing with a text-only display also proves that
// nothing else was drawn in the region.
bool same_region(const Display& a, const Display& b, std::size_t x0, std::size_t y0, std::size_t w,
                 std::size_t h) {
    for (std::size_t y = y0; y < y0 + h; ++y) {
        for (std::size_t x = x0; x < x0 + w; ++x) {
            if (a.pixel(x, y) != b.pixel(x, y)) return false;
        }
    }
    return true;
}

// The text as Display::text would draw it alone at that place.
Display text_alone(std::size_t x, std::size_t y, std::string_view text, std::size_t scale) {
    Display d;
    d.text(x, y, text, scale, true);
    return d;
}

// The ring of a 10 x 10 pad without its corners is lit; the corners are dark.
void expect_pad_frame(const Display& d, std::size_t slot) {
    const std::size_t x = pad_x(slot), y = pad_y(slot);
    // Running from 1 to 8 leaves out both ends of each side, which are the corners checked
    // separately below.
    for (std::size_t i = 1; i < 9; ++i) {
        EXPECT_TRUE(d.pixel(x + i, y)) << "slot " << slot << " top " << i;
        EXPECT_TRUE(d.pixel(x + i, y + 9)) << "slot " << slot << " bottom " << i;
        EXPECT_TRUE(d.pixel(x, y + i)) << "slot " << slot << " left " << i;
        EXPECT_TRUE(d.pixel(x + 9, y + i)) << "slot " << slot << " right " << i;
    }
    EXPECT_FALSE(d.pixel(x, y) || d.pixel(x + 9, y) || d.pixel(x, y + 9) || d.pixel(x + 9, y + 9))
        << "slot " << slot << " corners";
}

// Rows lit inside a pad frame, counted from the inner bottom edge, after checking
// that they form one full-width bar.
std::size_t pad_bar_rows(const Display& d, std::size_t slot) {
    // The checks here are EXPECT because ASSERT returns without a value and would not compile in a
    // function that returns a count.
    const std::size_t x = pad_x(slot), y = pad_y(slot);
    std::size_t rows = 0;
    for (std::size_t row = y + 8; row > y; --row) {
        const std::size_t lit = lit_in(d, x + 1, row, 8, 1);
        // The first empty row ends the bar. Anything lit higher up is not counted in rows, and the
        // total below then disagrees.
        if (lit == 0) break;
        EXPECT_EQ(lit, 8u) << "slot " << slot << " row " << row;
        ++rows;
    }
    EXPECT_EQ(lit_in(d, x + 1, y + 1, 8, 8), rows * 8) << "slot " << slot << ": stray pixels above the bar";
    return rows;
}

// The leftmost and rightmost dark columns of the title bar's letters from x0 on.
std::pair<std::size_t, std::size_t> dark_span_in_title(const Display& d, std::size_t x0) {
    // Start values outside the searched range: with no dark pixel the result is {128, 0}, which no
    // real span can equal.
    std::size_t first = 128, last = 0;
    for (std::size_t x = x0; x < 128; ++x) {
        for (std::size_t y = 0; y < 9; ++y) {
            if (!d.pixel(x, y)) {
                first = std::min(first, x);
                last = std::max(last, x);
            }
        }
    }
    return {first, last};
}

// Measures the bar from x = 5 to the right, on rows 49 and 50. The inner area checked afterwards
// is one pixel larger on every side, so a bar that touched the frame or grew thicker would break
// the 2 * width total.
std::size_t meter_width(const Display& d) {
    std::size_t width = 0;
    while (width < 70 && d.pixel(5 + width, 49) && d.pixel(5 + width, 50)) ++width;
    EXPECT_EQ(lit_in(d, 4, 48, 70, 4), 2 * width) << "meter interior holds only the bar";
    return width;
}

const std::vector<std::pair<std::string, UiState>>& demos() {
    // Built once on the first call and then shared read-only, so the tests can run in any order.
    static const auto states = demo_states();
    return states;
}

TEST(UiDemoStates, AreTheThreeLabelledScreens) {
    // ASSERT stops this test before the indexing below could read past the end of a shorter list.
    ASSERT_EQ(demos().size(), 3u);
    EXPECT_EQ(demos()[0].first, "En reposo");
    EXPECT_EQ(demos()[1].first, "Tocando un pad");
    EXPECT_EQ(demos()[2].first, "Tras pulsar un botón");
}

TEST(UiRender, IdleScreen) {
    const Display d = render(demos()[0].second);

    // Title bar: full-width rows 0 and 8, lit margins, dark letters between; nothing below it until the note
    // label.
    EXPECT_EQ(lit_in(d, 0, 0, 128, 1), 128u);
    EXPECT_EQ(lit_in(d, 0, 8, 128, 1), 128u);
    // Three columns by nine rows at each end of the bar.
    EXPECT_EQ(lit_in(d, 0, 0, 3, 9), 27u);
    EXPECT_EQ(lit_in(d, 125, 0, 3, 9), 27u);
    EXPECT_EQ(lit_in(d, 0, 9, 128, 4), 0u);
    EXPECT_EQ(dark_span_in_title(d, 0).first, 3u);  // "MIKRO MK2"
    // "CH 1": the cell starts at x = 102; the glyph of "1" leaves its last column empty.
    EXPECT_EQ(dark_span_in_title(d, 60), (std::pair<std::size_t, std::size_t>{102, 123}));
    EXPECT_EQ(lit_in(d, 57, 0, 45, 9), 45u * 9);

    EXPECT_TRUE(same_region(d, text_alone(3, 13, "NOTE", 1), 0, 10, 80, 10));
    EXPECT_TRUE(same_region(d, text_alone(3, 23, "--", 3), 0, 20, 80, 24));
    // Guards the comparison above, which would also pass if both displays were blank.
    EXPECT_GT(lit_in(d, 0, 20, 80, 24), 0u);

    // Empty meter frame: the outline without corners.
    EXPECT_EQ(meter_width(d), 0u);
    // The top and bottom edges have 70 pixels each, the two sides 4 each.
    EXPECT_EQ(lit_in(d, 4, 47, 70, 1) + lit_in(d, 4, 52, 70, 1), 140u);
    EXPECT_EQ(lit_in(d, 3, 48, 1, 4) + lit_in(d, 74, 48, 1, 4), 8u);
    EXPECT_FALSE(d.pixel(3, 47) || d.pixel(74, 47) || d.pixel(3, 52) || d.pixel(74, 52));

    EXPECT_TRUE(same_region(d, text_alone(3, 56, "READY", 1), 0, 54, 80, 10));

    for (std::size_t slot = 0; slot < 16; ++slot) {
        expect_pad_frame(d, slot);
        EXPECT_EQ(lit_in(d, pad_x(slot) + 1, pad_y(slot) + 1, 8, 8), 0u) << "slot " << slot;
    }
    // Each empty frame has 4 sides of 8 pixels, so 16 * 32 leaves no room for stray pixels between
    // or around the pads.
    EXPECT_EQ(lit_in(d, 80, 10, 48, 54), 16u * 32);
}

TEST(UiRender, PlayingAPad) {
    const Display d = render(demos()[1].second);

    EXPECT_EQ(dark_span_in_title(d, 60), (std::pair<std::size_t, std::size_t>{102, 123}));
    EXPECT_TRUE(same_region(d, text_alone(3, 23, "C#1", 3), 0, 20, 80, 24));
    EXPECT_EQ(meter_width(d), 50u);  // 68 * 3050 / 4095
    EXPECT_TRUE(same_region(d, text_alone(3, 56, "VEL 103", 1), 0, 54, 80, 10));

    // Slot 13, second from the left in the bottom row: a filled square without corners.
    EXPECT_EQ(pad_x(13), 93u);
    EXPECT_EQ(pad_y(13), 50u);
    // 10 * 10 pixels less the four corners.
    EXPECT_EQ(lit_in(d, 93, 50, 10, 10), 96u);
    EXPECT_FALSE(d.pixel(93, 50) || d.pixel(102, 59));

    for (std::size_t slot = 0; slot < 16; ++slot) {
        if (slot == 13) continue;
        expect_pad_frame(d, slot);
        const bool dot = slot == 0 || slot == 5;
        const std::size_t x = pad_x(slot), y = pad_y(slot);
        // Four lit pixels in the whole interior and four in its central 2 x 2 block together mean
        // that the dot is there and nowhere else.
        EXPECT_EQ(lit_in(d, x + 1, y + 1, 8, 8), dot ? 4u : 0u) << "slot " << slot;
        EXPECT_EQ(lit_in(d, x + 4, y + 4, 2, 2), dot ? 4u : 0u) << "slot " << slot;
    }
}

TEST(UiRender, AfterAButton) {
    const Display d = render(demos()[2].second);

    // "CH 10" is one character wider and starts at x = 96, its "0" ending at x = 124.
    EXPECT_EQ(dark_span_in_title(d, 60), (std::pair<std::size_t, std::size_t>{96, 124}));
    EXPECT_TRUE(same_region(d, text_alone(3, 23, "D#2", 3), 0, 20, 80, 24));
    EXPECT_EQ(meter_width(d), 29u);  // 68 * 1800 / 4095
    EXPECT_TRUE(same_region(d, text_alone(3, 56, "NOTE REPEAT", 1), 0, 54, 80, 10));

    for (std::size_t slot = 0; slot < 16; ++slot) {
        expect_pad_frame(d, slot);
        // Slot 6 has a bar over the bottom three interior rows; the other pads must be empty
        // inside.
        EXPECT_EQ(pad_bar_rows(d, slot), slot == 6 ? 3u : 0u) << "slot " << slot;
    }
}

// One pressure with the expected bar height, 0 to 8 rows, and meter width, 0 to 68 pixels.
struct LevelCase {
    std::uint16_t pressure;
    std::size_t bar_rows;
    std::size_t meter;
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// LevelCase; without it a failure would print the struct's raw bytes.
void PrintTo(const LevelCase& c, std::ostream* os) { *os << "pressure " << c.pressure; }

class UiPressureLevels : public testing::TestWithParam<LevelCase> {};

TEST_P(UiPressureLevels, DrawBarAndMeter) {
    const auto& c = GetParam();
    UiState state(1);
    state.pad_pressure[9] = c.pressure;
    state.pad_pressure[2] = c.pressure / 2;  // the meter follows the strongest pad
    const Display d = render(state);
    EXPECT_EQ(pad_bar_rows(d, 9), c.bar_rows);
    EXPECT_EQ(meter_width(d), c.meter);
    expect_pad_frame(d, 9);
}

// The values sit on both sides of rounding steps, as results round down: 68 * 60 / 4095 is just
// under 1 and 68 * 61 / 4095 just over, while 8 * 511 / 4095 and 8 * 512 / 4095 do the same for
// the first bar row. Each pressure becomes part of a test name, so it may appear only once.
INSTANTIATE_TEST_SUITE_P(ui, UiPressureLevels,
                         testing::Values(LevelCase{0, 0, 0}, LevelCase{60, 0, 0}, LevelCase{61, 0, 1},
                                         LevelCase{511, 0, 8}, LevelCase{512, 1, 8}, LevelCase{2048, 4, 34},
                                         LevelCase{4094, 7, 67}, LevelCase{4095, 8, 68},
                                         // Values above the sensor's range stay inside their frames.
                                         LevelCase{5000, 8, 68}, LevelCase{65535, 8, 68}),
                         [](const auto& info) { return "pressure_" + std::to_string(info.param.pressure); });

TEST(UiRender, PressedPadHidesDotAndBar) {
    UiState state(1);
    // All three indications are set on one pad, so the plain filled square shows that pressed wins
    // over the others.
    state.pad_pressed[6] = true;
    state.pad_feedback[6] = 127;
    state.pad_pressure[6] = 4095;
    const Display d = render(state);
    const std::size_t x = pad_x(6), y = pad_y(6);
    EXPECT_EQ(lit_in(d, x, y, 10, 10), 96u);
    EXPECT_FALSE(d.pixel(x, y) || d.pixel(x + 9, y) || d.pixel(x, y + 9) || d.pixel(x + 9, y + 9));

    // Released, the same pad shows its feedback dot again.
    state.pad_pressed[6] = false;
    // The pressure has to go as well: a released pad shows its bar, which would light more than
    // the four pixels of the dot.
    state.pad_pressure[6] = 0;
    const Display released = render(state);
    EXPECT_EQ(lit_in(released, x + 1, y + 1, 8, 8), 4u);
    EXPECT_EQ(lit_in(released, x + 4, y + 4, 2, 2), 4u);
}

TEST(UiRender, LongStatusIsDrawnOverThePadMap) {
    UiState state(1);
    // Characters advance 6 pixels from x = 3, so the 22nd would start at x = 129, wholly off the
    // 128-pixel screen.
    state.status = std::string(22, 'H');
    const Display d = render(state);
    // The 14th character starts at x = 81, over slot 12 (81, 50): its right column
    // falls inside the frame and its rows run on below it.
    EXPECT_TRUE(d.pixel(85, 57));
    // Slot 12's frame ends at y = 59, so a lit pixel here can only come from the text.
    EXPECT_TRUE(d.pixel(81, 61));
    // Clipped only at the screen edge: the 21st character's right column is x = 127.
    EXPECT_TRUE(d.pixel(127, 56));
    EXPECT_TRUE(d.pixel(127, 62));
}

TEST(UiRender, NothingDrawnStaysOutsideTheLayout) {
    // Row 9..12 and the gap between the left column and the pad map stay dark.
    UiState state(16);
    // The highest note, full pressure and feedback on every pad, and a two-digit channel fill the
    // layout as far as possible.
    state.last_note = 127;
    state.pad_pressure.fill(4095);
    state.pad_feedback.fill(1);
    const Display d = render(state);
    EXPECT_EQ(lit_in(d, 0, 9, 128, 4), 0u);
    // Columns 75 to 80 lie between the meter's right edge and the pads. The check stops at row 53
    // because a long status line may cross the gap below.
    EXPECT_EQ(lit_in(d, 75, 9, 6, 45), 0u);
    EXPECT_EQ(dark_span_in_title(d, 60).first, 96u);  // "CH 16"
}

TEST(UiNoteName, OctavesFromMinusTwo) {
    // The octave is note / 12 - 2 and the name comes from note % 12: 37 gives 3 - 2 = 1 and
    // remainder 1, hence C#1. The pair 11 and 12 checks the step between octaves.
    const std::vector<std::pair<std::uint8_t, std::string>> cases = {
        {0, "C-2"},  {11, "B-2"}, {12, "C-1"}, {24, "C0"},  {36, "C1"},
        {37, "C#1"}, {51, "D#2"}, {70, "A#3"}, {127, "G8"},
    };
    for (const auto& [note, name] : cases) EXPECT_EQ(note_name(note), name) << int(note);
}

TEST(UiStateNew, StartsReady) {
    const UiState state(7);
    EXPECT_EQ(state.status, "READY");
    EXPECT_EQ(state.channel, 7);
    EXPECT_FALSE(state.last_note);
    for (std::size_t slot = 0; slot < 16; ++slot) {
        EXPECT_FALSE(state.pad_pressed[slot]);
        EXPECT_EQ(state.pad_pressure[slot], 0);
        EXPECT_EQ(state.pad_feedback[slot], 0);
    }
}

TEST(UiStatusText, ButtonsEncoderAndVelocity) {
    // One state is used throughout, so each call must replace the previous text completely, even
    // when the new one is shorter, as "F1" after "NOTE REPEAT".
    UiState state(1);
    set_button_status(state, controller::Button::NoteRepeat);
    EXPECT_EQ(state.status, "NOTE REPEAT");
    set_button_status(state, controller::Button::F1);
    EXPECT_EQ(state.status, "F1");
    set_button_status(state, controller::Button::EncoderPush);
    EXPECT_EQ(state.status, "ENCODER PUSH");
    set_encoder_status(state, 1);
    EXPECT_EQ(state.status, "ENC +1");
    set_encoder_status(state, -3);
    EXPECT_EQ(state.status, "ENC -3");
    // Zero takes a plus sign, like positive steps.
    set_encoder_status(state, 0);
    EXPECT_EQ(state.status, "ENC +0");
    set_velocity_status(state, 103);
    EXPECT_EQ(state.status, "VEL 103");
}

TEST(UiStatusText, ReusesTheStringsStorage) {
    UiState state(1);
    // Room for 64 characters is set aside before the pointer is taken, as reserving afterwards
    // could move the buffer. The pointer then stays the same only if no status text, including the
    // longest button name, makes the string reallocate.
    state.status.reserve(64);
    const char* storage = state.status.data();
    for (const auto button : controller::ALL_BUTTONS) {
        set_button_status(state, button);
        set_encoder_status(state, -8);
        set_velocity_status(state, 127);
    }
    EXPECT_EQ(state.status.data(), storage);
}

}  // namespace
}  // namespace zembrad::ui
