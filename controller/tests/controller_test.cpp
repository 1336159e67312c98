/*
 * Exercises report parsing, button lookup and pad numbering with hand-built input. append_frame
 * encodes pad entries in the layout parse_input decodes, and expected_frame gives the values that
 * should come back, so most pad tests build with the one and compare with the other. Where a
 * report has two frames, they get different bases, which shows which of them survived.
 */
#include "controller/controller.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace controller {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Appends one pad frame whose entries name `slots` in the given order, each with
// pressure 100 * slot + `base`.
void append_frame(Bytes& report, const std::array<unsigned, 16>& slots, unsigned base) {
    for (const unsigned slot : slots) {
        // Slot 3 with base 1 gives 0x3000 | 301 = 0x312D, stored as 0x2D 0x31. The largest
        // pressure built here is 100 * 15 + 7 = 1507, which fits the twelve bits.
        const unsigned word = (slot << 12) | ((100 * slot + base) & 0x0FFF);
        report.push_back(static_cast<std::uint8_t>(word & 0xFF));
        report.push_back(static_cast<std::uint8_t>(word >> 8));
    }
}

constexpr std::array<unsigned, 16> IN_ORDER = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
constexpr std::array<unsigned, 16> REVERSED = {15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
// The second 3 stands where 4 should be, so the frame has its full sixteen entries yet leaves slot
// 4 unnamed.
constexpr std::array<unsigned, 16> SLOT_3_TWICE = {0, 1, 2, 3, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

Frame expected_frame(unsigned base) {
    Frame frame{};
    // Indexed by slot and not by place in the report, so the same result serves IN_ORDER and
    // REVERSED.
    for (unsigned slot = 0; slot < 16; ++slot) frame[slot] = static_cast<std::uint16_t>(100 * slot + base);
    return frame;
}

// A pad report of `length` bytes: frames with bases 1 and 2 as far as they fit, zero padding after.
Bytes pad_report(std::size_t length) {
    Bytes report{0x20};
    append_frame(report, IN_ORDER, 1);
    append_frame(report, IN_ORDER, 2);
    // The id and two frames make 1 + 2 * 32 = 65 bytes; a smaller length cuts frames off, a larger
    // one adds zeros.
    report.resize(length, 0);
    return report;
}

TEST(ParseInput, EmptyReadIsEmptyReport) {
    // There is no id byte to read here, so this case has to be settled before the report's kind is
    // looked at.
    EXPECT_TRUE(std::holds_alternative<EmptyReport>(parse_input({})));
}

TEST(ParseInput, ButtonReport) {
    // Two bytes longer than the minimum: the trailing 0xFF bytes must not affect the result.
    const Bytes report = {0x01, 0x09, 0x08, 0x80, 0xA5, 0xF7, 0xFF, 0xFF};
    const auto parsed = parse_input(report);
    // An assertion, not an expectation, because std::get throws when the variant holds another
    // alternative.
    ASSERT_TRUE(std::holds_alternative<ButtonState>(parsed));
    const auto state = std::get<ButtonState>(parsed);
    EXPECT_EQ(state.bits, 0xA5800809u);  // little-endian
    EXPECT_EQ(state.encoder, 7);         // high nibble ignored
}

TEST(ParseInput, ShortButtonReportIsUnknown) {
    // One byte below the minimum. The right id alone does not make a button report, and the real
    // length must be passed on.
    const Bytes five = {0x01, 0, 0, 0, 0};
    const auto parsed = parse_input(five);
    ASSERT_TRUE(std::holds_alternative<UnknownReport>(parsed));
    EXPECT_EQ(std::get<UnknownReport>(parsed).report_id, 0x01);
    EXPECT_EQ(std::get<UnknownReport>(parsed).length, 5u);

    // Exactly the minimum length, so a limit set one too high would fail here.
    const Bytes six = {0x01, 0, 0, 0, 0, 3};
    EXPECT_TRUE(std::holds_alternative<ButtonState>(parse_input(six)));
}

TEST(ParseInput, OtherIdsAreUnknown) {
    // The round brackets in the last entry matter: they make 64 bytes of 0xFF, where braces would
    // make a list of two bytes.
    for (const Bytes& report : {Bytes{0x00}, Bytes{0x02, 1, 2, 3, 4, 5, 6}, Bytes(64, 0xFF)}) {
        const auto parsed = parse_input(report);
        ASSERT_TRUE(std::holds_alternative<UnknownReport>(parsed));
        EXPECT_EQ(std::get<UnknownReport>(parsed).report_id, report[0]);
        EXPECT_EQ(std::get<UnknownReport>(parsed).length, report.size());
    }
}

TEST(ParseInput, PadReportLengthDecidesFrameCount) {
    struct Case {
        std::size_t length;
        int frames;  // -1: not a pad report
    };
    // The lengths sit on both sides of each limit: 32 is one short of the id and a frame, 64 is
    // one short of a second frame. Beyond 65 the count stays at two, however much padding follows.
    for (const Case c : {Case{1, -1}, Case{32, -1}, Case{33, 1}, Case{64, 1}, Case{65, 2}, Case{200, 2},
                         Case{MAX_REPORT_SIZE, 2}}) {
        SCOPED_TRACE(c.length);
        const auto parsed = parse_input(pad_report(c.length));
        if (c.frames < 0) {
            ASSERT_TRUE(std::holds_alternative<UnknownReport>(parsed));
            EXPECT_EQ(std::get<UnknownReport>(parsed).report_id, 0x20);
            EXPECT_EQ(std::get<UnknownReport>(parsed).length, c.length);
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<PadFrames>(parsed));
        const auto frames = std::get<PadFrames>(parsed).as_slice();
        ASSERT_EQ(frames.size(), static_cast<std::size_t>(c.frames));
        EXPECT_EQ(frames[0], expected_frame(1));
        if (c.frames == 2) {
            EXPECT_EQ(frames[1], expected_frame(2));
        }
    }
}

TEST(ParseInput, FrameWithDuplicateSlotIsDroppedAndTheOtherKept) {
    Bytes report{0x20};
    append_frame(report, SLOT_3_TWICE, 1);
    append_frame(report, IN_ORDER, 2);
    // Copied out by value, since the variant returned by parse_input is gone after this statement.
    const auto frames = std::get<PadFrames>(parse_input(report));
    ASSERT_EQ(frames.count, 1);
    ASSERT_EQ(frames.as_slice().size(), 1u);
    // Base 2 at index 0 shows that the second frame moved up into the place of the rejected one.
    EXPECT_EQ(frames.as_slice()[0], expected_frame(2));
}

TEST(ParseInput, SecondFrameDroppedKeepsFirst) {
    Bytes report{0x20};
    append_frame(report, IN_ORDER, 1);
    append_frame(report, SLOT_3_TWICE, 2);
    const auto frames = std::get<PadFrames>(parse_input(report));
    ASSERT_EQ(frames.count, 1);
    // The second frame is rejected only after all its entries are decoded, which must leave the
    // first one intact.
    EXPECT_EQ(frames.as_slice()[0], expected_frame(1));
}

TEST(ParseInput, AllFramesDroppedStillPadFrames) {
    Bytes report{0x20};
    append_frame(report, SLOT_3_TWICE, 1);
    append_frame(report, SLOT_3_TWICE, 2);
    const auto parsed = parse_input(report);
    // Id and length are right, so this remains a pad report with no usable frame and does not turn
    // into an unknown one.
    ASSERT_TRUE(std::holds_alternative<PadFrames>(parsed));
    EXPECT_TRUE(std::get<PadFrames>(parsed).as_slice().empty());
}

TEST(ParseInput, ReverseOrderFrameIsStoredBySlot) {
    Bytes report{0x20};
    // Slot 15 comes first in the bytes, so storing entries by position would put its pressure at
    // index 0 and fail.
    append_frame(report, REVERSED, 7);
    const auto frames = std::get<PadFrames>(parse_input(report));
    ASSERT_EQ(frames.count, 1);
    EXPECT_EQ(frames.as_slice()[0], expected_frame(7));
}

TEST(ParseInput, PressureKeepsTwelveBits) {
    Bytes report{0x20};
    for (unsigned slot = 0; slot < 16; ++slot) {
        // For slot 15 the word is 0xFFFF; if the slot bits leaked into the pressure, the value
        // would exceed 4095.
        const unsigned word = (slot << 12) | 0x0FFF;
        report.push_back(static_cast<std::uint8_t>(word & 0xFF));
        report.push_back(static_cast<std::uint8_t>(word >> 8));
    }
    const auto frames = std::get<PadFrames>(parse_input(report));
    ASSERT_EQ(frames.count, 1);
    EXPECT_THAT(frames.as_slice()[0], ::testing::Each(4095));
}

TEST(ButtonSet, NamesMatchBitsAndRoundTrip) {
    struct Case {
        std::string_view name;
        unsigned bit;
    };
    // restart and encoder_push lie on either side of bits 8 to 10, which carry no button, so a
    // name table that slips at that gap fails here.
    for (const Case c : {Case{"shift", 0}, Case{"step_left", 6}, Case{"restart", 7}, Case{"encoder_push", 11},
                         Case{"group", 15}, Case{"main", 16}, Case{"f1", 23}, Case{"mute", 24},
                         Case{"pad_mode", 29}, Case{"scene", 31}}) {
        SCOPED_TRACE(c.name);
        const auto button = Button::from_name(c.name);
        ASSERT_TRUE(button.has_value());
        EXPECT_EQ(button->bit(), c.bit);
        EXPECT_EQ(button->name(), c.name);
    }
    // This loop covers every button but only shows that the lookups agree with each other; the
    // fixed pairs above tie names to bit numbers.
    for (const Button button : ALL_BUTTONS) {
        EXPECT_EQ(Button::from_name(button.name()), button);
        EXPECT_EQ(Button::from_bit(button.bit()), button);
    }
}

TEST(ButtonSet, FromNameIsExact) {
    for (const std::string_view text : {"Step_left", "STEP_LEFT", "step_left ", " step_left", "", "step"}) {
        EXPECT_FALSE(Button::from_name(text).has_value()) << '"' << text << '"';
    }
    // The explicit length keeps the zero byte in the text: nine characters and the zero make 10.
    // Built without it, the view would end at the zero and the name would match.
    EXPECT_FALSE(Button::from_name(std::string_view("step_left\0", 10)).has_value());
}

TEST(ButtonSet, BitsWithoutButton) {
    // 8 to 10 are the gap inside the word. 32 and 255 lie beyond it and must be refused, since the
    // name table has 32 entries.
    for (const unsigned bit : {8u, 9u, 10u, 32u, 255u})
        EXPECT_FALSE(Button::from_bit(bit).has_value()) << bit;
}

TEST(ButtonSet, AllButtonsInBitOrder) {
    // Strictly rising also rules out duplicates. release_all walks this list, so its releases come
    // out in the same order.
    for (std::size_t i = 1; i < ALL_BUTTONS.size(); ++i)
        EXPECT_LT(ALL_BUTTONS[i - 1].bit(), ALL_BUTTONS[i].bit());
}

TEST(PadNumbering, KnownPairs) {
    struct Case {
        std::uint8_t pad;
        std::uint8_t slot;
    };
    // By the formula, pad 5 gives 4 ^ 12 = 8 and pad 16 gives 15 ^ 12 = 3. Literal pairs are
    // needed because a wrong mapping could still be its own inverse.
    for (const Case c : {Case{1, 12}, Case{4, 15}, Case{5, 8}, Case{13, 0}, Case{16, 3}}) {
        EXPECT_EQ(pad_number_to_slot(c.pad), c.slot) << int{c.pad};
        EXPECT_EQ(slot_to_pad_number(c.slot), c.pad) << int{c.slot};
    }
}

TEST(PadNumbering, ConversionsAreInverse) {
    for (std::uint8_t pad = 1; pad <= 16; ++pad) {
        const std::uint8_t slot = pad_number_to_slot(pad);
        EXPECT_LT(slot, 16);
        EXPECT_EQ(slot_to_pad_number(slot), pad);
    }
    // Starting from the slots as well shows that each slot is reached by a pad number.
    for (std::size_t slot = 0; slot < 16; ++slot)
        EXPECT_EQ(pad_number_to_slot(slot_to_pad_number(slot)), slot);
}

TEST(PadNumberingDeathTest, PadOutOfRangeStops) {
    // 0 and 17 are the nearest values outside 1..16. The anchors require the message and its line
    // feed to be the whole error output.
    EXPECT_DEATH(pad_number_to_slot(0), "^pad fuera de rango: 0\n$");
    EXPECT_DEATH(pad_number_to_slot(17), "^pad fuera de rango: 17\n$");
}

TEST(PadNumberingDeathTest, SlotOutOfRangeStops) {
    // Slots count from 0, so 16, a valid pad number, is already the first bad slot.
    EXPECT_DEATH(slot_to_pad_number(16), "^slot fuera de rango: 16\n$");
}

}  // namespace
}  // namespace controller
