/*
 * Checks the tracker's events for content, order and the state kept between reports. The fixture
 * holds one tracker for the length of a test, so each update is judged against the word and
 * encoder position left by the call before it. Expected lists are compared whole, so an extra,
 * missing or misplaced event fails the test.
 */
#include "controller/buttons.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace controller {
namespace {

using Events = std::vector<ButtonEvent>;

class ButtonTrackerTest : public ::testing::Test {
protected:
    // Starts with an empty list on every call, so the result holds this report's events alone.
    Events update(std::uint32_t bits, std::uint8_t encoder) {
        Events events;
        tracker.update(bits, encoder, events);
        return events;
    }

    ButtonTracker tracker;
};

TEST_F(ButtonTrackerTest, FirstReportPressesInBitOrderAndOnlyLearnsEncoder) {
    // 0x09 sets bits 0 and 3. Encoder position 11 gives no turn because there is no baseline to
    // measure from yet.
    EXPECT_EQ(update(0x00000009, 11), (Events{Pressed{Button::Shift}, Pressed{Button::Play}}));
    EXPECT_EQ(tracker.last_bits(), 0x00000009u);
}

TEST_F(ButtonTrackerTest, ReleaseBeforePressWhenLowerBit) {
    update(0x00000001, 0);
    // Bit 0 clears and bit 3 sets in the same report: the bit number decides the order, not the
    // kind of change.
    EXPECT_EQ(update(0x00000008, 0), (Events{Released{Button::Shift}, Pressed{Button::Play}}));
}

TEST_F(ButtonTrackerTest, HighBitsAndEncoderComeLast) {
    update(0, 4);
    // Bits 23 and 31 change together with the encoder; bit 31 also covers the top end of the word.
    EXPECT_EQ(update(0x80800000, 5), (Events{Pressed{Button::F1}, Pressed{Button::Scene}, EncoderTurn{1}}));
    EXPECT_EQ(update(0x00000000, 5), (Events{Released{Button::F1}, Released{Button::Scene}}));
}

TEST_F(ButtonTrackerTest, EncoderWrapsRound) {
    struct Case {
        std::uint8_t from;
        std::uint8_t to;
        int delta;  // 0: no event
    };
    // 0 to 8 and 8 to 0 are both half turns and both count as +8. In the last case the high
    // nibbles must drop out: 0x1F and 0x21 become 15 and 1, a turn of 2.
    for (const Case c : {Case{15, 0, 1}, Case{0, 15, -1}, Case{0, 8, 8}, Case{0, 9, -7}, Case{8, 0, 8},
                         Case{3, 3, 0}, Case{14, 2, 4}, Case{2, 14, -4}, Case{0x1F, 0x21, 2}}) {
        SCOPED_TRACE(testing::Message() << int{c.from} << " -> " << int{c.to});
        // The fixture's tracker would carry the previous case's position over, so each case gets
        // its own.
        ButtonTracker fresh;
        Events events;
        fresh.update(0, c.from, events);
        ASSERT_TRUE(events.empty());
        fresh.update(0, c.to, events);
        if (c.delta == 0) {
            EXPECT_TRUE(events.empty());
        } else {
            EXPECT_EQ(events, (Events{EncoderTurn{static_cast<std::int8_t>(c.delta)}}));
        }
    }
}

TEST_F(ButtonTrackerTest, UnchangedReportYieldsNothing) {
    update(0x00001004, 6);
    EXPECT_TRUE(update(0x00001004, 6).empty());
    EXPECT_EQ(update(0x00001004, 7), (Events{EncoderTurn{1}}));
}

TEST_F(ButtonTrackerTest, BitsWithoutButtonReportedAsUnknown) {
    EXPECT_EQ(update(0x00000200, 0), (Events{UnknownBit{9, true}}));
    // The word now has bits 8 to 11 set. Bit 9 was set before, so it is not reported again.
    EXPECT_EQ(update(0x00000700 | 0x800, 0),
              (Events{UnknownBit{8, true}, UnknownBit{10, true}, Pressed{Button::EncoderPush}}));
    EXPECT_EQ(update(0x00000200, 0),
              (Events{UnknownBit{8, false}, UnknownBit{10, false}, Released{Button::EncoderPush}}));
    Events released;
    tracker.release_all(released);
    // Bit 9 is still set in the remembered word, but release_all goes through ALL_BUTTONS, so a
    // bit without a button yields no event.
    EXPECT_TRUE(released.empty());
}

TEST_F(ButtonTrackerTest, ReleaseAllThenSameWordPressesAgain) {
    const std::uint32_t rec_and_f1 = (1u << Button::Rec) | (1u << Button::F1);
    update(rec_and_f1, 3);
    Events events = {EncoderTurn{2}};  // release_all appends, never clears
    tracker.release_all(events);
    EXPECT_EQ(events, (Events{EncoderTurn{2}, Released{Button::Rec}, Released{Button::F1}}));
    EXPECT_EQ(tracker.last_bits(), 0u);

    // The encoder baseline is forgotten too: a new position is learnt, not turned to.
    EXPECT_EQ(update(rec_and_f1, 9), (Events{Pressed{Button::Rec}, Pressed{Button::F1}}));
    EXPECT_EQ(update(rec_and_f1, 10), (Events{EncoderTurn{1}}));
}

TEST_F(ButtonTrackerTest, EveryButtonPressAndRelease) {
    for (const Button button : ALL_BUTTONS) {
        SCOPED_TRACE(button.name());
        // The encoder stays at 0 throughout, so no turn can mix with the button events.
        EXPECT_EQ(update(1u << button.bit(), 0), (Events{Pressed{button}}));
        EXPECT_EQ(update(0, 0), (Events{Released{button}}));
    }
}

}  // namespace
}  // namespace controller
