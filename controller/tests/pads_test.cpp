/*
 * Feeds scans of raw pad pressure to a PadTracker and checks the events it appends. A slot starts
 * Idle; reaching on_threshold opens an attack window, and its end either gives a Hit from the peak
 * pressure or drops the strike. A struck slot is Held and sends Pressure until it falls below
 * off_threshold, which gives the Release. This state lasts between updates, so the order and
 * number of scans decide the results.
 */
#include "controller/pads.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

namespace controller {
namespace {

using Kind = PadEvent::Kind;

}  // namespace

// Readable failure messages.
void PrintTo(const PadEvent& e, std::ostream* os) {
    // GoogleTest finds PrintTo through the namespace of PadEvent, so it has to stand outside the
    // unnamed namespace. The names are indexed by the value of Kind and must keep its order. int{}
    // makes the value print as a number and not as a character.
    static constexpr const char* KINDS[] = {"Hit", "Pressure", "Release"};
    *os << KINDS[static_cast<int>(e.kind)] << '(' << e.slot << ", " << int{e.value} << ')';
}

namespace {

// These helpers take the slot first, whereas PadEvent stores kind, value and slot in that order. A
// release carries the value 0.
PadEvent hit(std::size_t slot, std::uint8_t velocity) { return {Kind::Hit, velocity, slot}; }
PadEvent pressure(std::size_t slot, std::uint8_t value) { return {Kind::Pressure, value, slot}; }
PadEvent release(std::size_t slot) { return {Kind::Release, 0, slot}; }

// Slots that are not listed stay at 0, which means not pressed. Slot numbers are not checked here
// and must lie inside the frame.
Frame frame_with(std::initializer_list<std::pair<std::size_t, std::uint16_t>> values) {
    Frame frame{};
    for (const auto& [slot, raw] : values) frame[slot] = raw;
    return frame;
}

// Feeds one slot a sequence of scans and collects every event.
class PadTrackerTest : public ::testing::Test {
protected:
    // One value is one update, with all other slots at 0. The tracker lives on between calls, so a
    // later scan() continues the same strike, but the returned list holds only the events of this
    // call.
    std::vector<PadEvent> scan(std::initializer_list<std::uint16_t> values, std::size_t slot = 5) {
        std::vector<PadEvent> events;
        for (const std::uint16_t v : values) tracker.update(frame_with({{slot, v}}), events);
        return events;
    }

    std::vector<PadEvent> scan_frame(const Frame& frame) {
        std::vector<PadEvent> events;
        tracker.update(frame, events);
        return events;
    }

    // settings must be declared before tracker, because members are initialised in that order and
    // the tracker is built from it. A new fixture per test means that all slots start Idle.
    PadSettings settings;
    PadTracker tracker{settings};
};

// With t = (raw - 200) / 3100, limited to 0 to 1, the velocity is 1 + 126 * t^2.5, rounded. For
// 1750, t is 0.5 and the result 23.3 gives 23; for 2500, 60.7 gives 61. Below the threshold it
// stays at 1, because a note-on of 0 would mean off in MIDI.
TEST_F(PadTrackerTest, VelocityCurve) {
    struct Case {
        std::uint16_t raw;
        std::uint8_t velocity;
    };
    for (const Case c : {Case{0, 1}, Case{199, 1}, Case{200, 1}, Case{1750, 23}, Case{2500, 61},
                         Case{3000, 99}, Case{3300, 127}, Case{4095, 127}}) {
        EXPECT_EQ(tracker.velocity(c.raw), c.velocity) << c.raw;
    }
}

// Uses the same range without the curve: 1750 is halfway and gives 1 + 63 = 64.
TEST_F(PadTrackerTest, PressureIsLinear) {
    struct Case {
        std::uint16_t raw;
        std::uint8_t value;
    };
    for (const Case c :
         {Case{100, 1}, Case{200, 1}, Case{1750, 64}, Case{2500, 94}, Case{3300, 127}, Case{4095, 127}}) {
        EXPECT_EQ(tracker.pressure_value(c.raw), c.value) << c.raw;
    }
}

TEST(PadTrackerSettings, DegenerateSettingsStayInRange) {
    // full_scale at or below on_threshold: the divisor is kept at one raw step.
    PadTracker flat(PadSettings{.velocity_curve = 2.5f,
                                .on_threshold = 500,
                                .off_threshold = 100,
                                .full_scale = 100,
                                .attack_scans = 8,
                                .aftertouch_step = 2});
    // The divisor is 1, so 500 is the bottom of the range and 501 already the top.
    EXPECT_EQ(flat.velocity(500), 1);
    EXPECT_EQ(flat.velocity(501), 127);
    EXPECT_EQ(flat.pressure_value(4095), 127);

    // With on_threshold at the 16-bit maximum, no larger raw value exists. The span must still not
    // become zero or negative.
    PadTracker top(PadSettings{.velocity_curve = 1.0f,
                               .on_threshold = 65535,
                               .off_threshold = 0,
                               .full_scale = 0,
                               .attack_scans = 0,
                               .aftertouch_step = 2});
    EXPECT_EQ(top.velocity(65535), 1);
}

// 250 opens a window and 100, below the off threshold of 120, cancels it. No Hit was sent, so no
// Release may follow.
TEST_F(PadTrackerTest, BounceProducesNothing) {
    EXPECT_TRUE(scan({0, 250, 100}).empty());
    // Idle again: the next crossing starts a fresh window rather than completing the old one.
    EXPECT_TRUE(scan({250, 250, 250, 250, 250, 250, 250, 250}).empty());
    // This is the ninth scan of the new window. If the cancelled window had kept its count, the
    // Hit would have come earlier.
    EXPECT_EQ(scan({250}), std::vector{hit(5, tracker.velocity(250))});
}

TEST_F(PadTrackerTest, StrikeDecidedOnEighthScanThenAftertouch) {
    // The crossing scan and seven more make eight values, one short of the decision.
    EXPECT_TRUE(scan({250, 2500, 2500, 2500, 2500, 2500, 2500, 2500}).empty());
    EXPECT_EQ(scan({2500}), std::vector{hit(5, 61)});
    // The Hit itself sends no pressure. The next scan does, as 94 is far from the starting value
    // of 0, and a repeated 94 is then silent.
    EXPECT_EQ(scan({2500}), std::vector{pressure(5, 94)});
    EXPECT_TRUE(scan({2500}).empty());
}

TEST_F(PadTrackerTest, VelocityUsesPeakOfWindow) {
    // The window is the crossing scan and the eight after it; the last of them decides.
    struct Case {
        const char* peak_at;
        std::vector<std::uint16_t> scans;
    };
    const Case cases[] = {
        {"second scan", {250, 3300, 1750, 1750, 1750, 1750, 1750, 1750, 1750}},
        {"crossing scan", {3300, 1750, 1750, 1750, 1750, 1750, 1750, 1750, 1750}},
        {"deciding scan", {250, 1750, 1750, 1750, 1750, 1750, 1750, 1750, 3300}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.peak_at);
        // A tracker of its own per case, since the one before is still Held after its Hit.
        PadTracker fresh{settings};
        std::vector<PadEvent> events;
        // Feeds all scans but the last, so the check below proves that nothing is sent early.
        for (std::size_t i = 0; i + 1 < c.scans.size(); ++i)
            fresh.update(frame_with({{5, c.scans[i]}}), events);
        EXPECT_TRUE(events.empty());
        fresh.update(frame_with({{5, c.scans.back()}}), events);
        EXPECT_EQ(events, std::vector{hit(5, 127)});  // 1750 alone would give 23
    }
}

// 150 lies between the thresholds: too high for a bounce, but too low to strike when the window
// ends.
TEST_F(PadTrackerTest, WindowEndingBelowOnDropsStrike) {
    EXPECT_TRUE(scan({250, 2500, 2500, 2500, 2500, 2500, 2500, 2500, 150}).empty());
    // The slot is Idle: 150 does not start a window and 200 does.
    EXPECT_TRUE(scan({150, 200, 200, 200, 200, 200, 200, 200, 200}).empty());
    // The velocity of 1 also shows that the peak of 2500 from the dropped window was forgotten; it
    // would have given 61.
    EXPECT_EQ(scan({200}), std::vector{hit(5, 1)});
}

TEST_F(PadTrackerTest, ThresholdsAreInclusiveAsDocumented) {
    // Exactly on_threshold strikes; exactly off_threshold keeps the note sounding.
    EXPECT_EQ(scan({200, 200, 200, 200, 200, 200, 200, 200, 200}), std::vector{hit(5, 1)});
    // 120 has the pressure value 1, only one away from the 0 kept since the Hit, so no Pressure is
    // sent either.
    EXPECT_TRUE(scan({120}).empty());
    EXPECT_EQ(scan({119}), std::vector{release(5)});
}

// 119 cancels the first window and the next 3000 opens another, which is only two scans old when
// the test ends.
TEST_F(PadTrackerTest, ReleaseDuringAttackIsABounce) {
    EXPECT_TRUE(scan({3000, 3000, 3000, 119, 3000, 3000}).empty());
}

TEST_F(PadTrackerTest, DipIntoTheBandMidWindow) {
    // Between the thresholds the window runs on; only falling below off_threshold is a bounce.
    struct Case {
        std::uint16_t dip;
        std::vector<PadEvent> on_deciding_scan;
    };
    // At 150 and 120 the window keeps counting, and the ninth scan decides with the peak 2500. At
    // 119 it starts again with the 2500 after the dip and has only five scans by then.
    for (const Case& c : {Case{150, {hit(5, 61)}}, Case{120, {hit(5, 61)}}, Case{119, {}}}) {
        SCOPED_TRACE(c.dip);
        PadTracker fresh{settings};
        std::vector<PadEvent> events;
        const std::uint16_t window[] = {250, 2500, 2500, c.dip, 2500, 2500, 2500, 2500};
        for (const std::uint16_t v : window) fresh.update(frame_with({{5, v}}), events);
        EXPECT_TRUE(events.empty());
        fresh.update(frame_with({{5, 2500}}), events);
        EXPECT_EQ(events, c.on_deciding_scan);
    }
}

// attack_scans counts the scans after the crossing. With 0 the crossing scan decides at once; with
// 1 the following scan does.
TEST(PadTrackerAttack, AttackScansZeroAndOne) {
    PadSettings immediate;
    immediate.attack_scans = 0;
    PadTracker zero(immediate);
    std::vector<PadEvent> events;
    zero.update(frame_with({{0, 3300}}), events);
    EXPECT_EQ(events, std::vector{hit(0, 127)});

    PadSettings one_scan;
    one_scan.attack_scans = 1;
    PadTracker one(one_scan);
    events.clear();
    one.update(frame_with({{0, 3300}}), events);
    EXPECT_TRUE(events.empty());
    one.update(frame_with({{0, 3300}}), events);
    EXPECT_EQ(events, std::vector{hit(0, 127)});
}

// A value is compared with the last one sent, not with the last one scanned. 65 is skipped after
// 64, so 66 still counts as two steps away. The cases share one tracker and depend on their order.
TEST_F(PadTrackerTest, AftertouchStep) {
    scan({3300, 3300, 3300, 3300, 3300, 3300, 3300, 3300, 3300});  // struck on the ninth scan
    ASSERT_EQ(scan({1750}), std::vector{pressure(5, 64)});
    struct Case {
        std::uint16_t raw;
        std::vector<PadEvent> events;
    };
    // One pressure step is 3100 / 126 raw units, about 24.6.
    for (const Case& c : {Case{1775, {}},                  // 65: one step, nothing
                          Case{1800, {pressure(5, 66)}},   // 66: two steps from 64
                          Case{1776, {}},                  // 65
                          Case{1750, {pressure(5, 64)}},   // 64: two steps down
                          Case{120, {pressure(5, 1)}}}) {  // still held at off_threshold
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(scan({c.raw}), c.events);
    }
}

TEST_F(PadTrackerTest, FirstPressureAfterHitNeedsOnlyTheStep) {
    PadSettings immediate;
    immediate.attack_scans = 0;
    PadTracker t(immediate);
    std::vector<PadEvent> events;
    t.update(frame_with({{3, 200}}), events);  // Hit; pressure value 1 not reported (|1 - 0| < 2)
    t.update(frame_with({{3, 200}}), events);
    // 230 gives 1 + 126 * 30 / 3100, about 2.2, so the value is 2. The comparison starts from 0
    // and not from the Hit's velocity, and 2 just reaches the step.
    t.update(frame_with({{3, 230}}), events);  // pressure value 2
    EXPECT_EQ(events, (std::vector{hit(3, 1), pressure(3, 2)}));
}

TEST_F(PadTrackerTest, ReleaseYieldsNothingElseThatScan) {
    // The ninth scan gives the Hit and the tenth the first Pressure, so the slot is sounding with
    // 127 as its last value.
    scan({3300, 3300, 3300, 3300, 3300, 3300, 3300, 3300, 3300, 3300});
    // The pressure also falls from 127 to 1 here, but a Pressure must not go out together with the
    // Release.
    EXPECT_EQ(scan({0}), std::vector{release(5)});
    EXPECT_TRUE(scan({0}).empty());
}

TEST(PadTrackerFrames, EventsInSlotOrderAndLastRaw) {
    PadSettings immediate;
    immediate.attack_scans = 0;
    PadTracker tracker(immediate);
    std::vector<PadEvent> events = {release(99)};  // update appends, never clears
    // The slots are listed out of order on purpose, as events must follow slot order. Slot 8 at
    // 100 is under the threshold and gives no event, yet last_raw must still return its value.
    const Frame frame = frame_with({{15, 3300}, {0, 3300}, {7, 1750}, {8, 100}});
    tracker.update(frame, events);
    EXPECT_EQ(events, (std::vector{release(99), hit(0, 127), hit(7, 23), hit(15, 127)}));
    EXPECT_EQ(tracker.last_raw(), frame);
}

TEST(PadTrackerFrames, ReleaseAll) {
    PadTracker tracker{PadSettings{}};
    std::vector<PadEvent> events;
    // Slots 2 and 9 reach Held, slot 5 is still in its attack window.
    for (int i = 0; i < 9; ++i) tracker.update(frame_with({{2, 3000}, {9, 3000}}), events);
    // The tenth scan brings the first Pressure for slots 2 and 9, while slot 5 only crosses the
    // threshold.
    tracker.update(frame_with({{2, 3000}, {9, 3000}, {5, 3000}}), events);
    ASSERT_EQ(events.size(), 4u);  // two hits, two pressures
    events.clear();

    tracker.release_all(events);
    // Slot 5 is dropped silently, because its strike was never announced.
    EXPECT_EQ(events, (std::vector{release(2), release(9)}));
    EXPECT_EQ(tracker.last_raw(), Frame{});

    // Everything is Idle: a new crossing needs a whole window again, and nothing releases twice.
    events.clear();
    tracker.release_all(events);
    EXPECT_TRUE(events.empty());
    // If slot 2 were still Held, this scan could send a Pressure; if its old window had survived,
    // it could send a Hit.
    tracker.update(frame_with({{2, 3000}}), events);
    EXPECT_TRUE(events.empty());
}

// Whatever the input, a slot's events must form pairs: a Hit, any number of Pressures, then one
// Release. A missing Release would leave a note sounding.
TEST(PadTrackerFrames, EveryHitGetsExactlyOneRelease) {
    PadTracker tracker{PadSettings{}};
    std::vector<PadEvent> events;
    // A pseudo-random pressure walk on every slot.
    std::uint32_t state = 12345;
    for (int scan = 0; scan < 5000; ++scan) {
        Frame frame{};
        for (auto& v : frame) {
            // Unsigned arithmetic wraps by definition, and the fixed start value gives the same
            // walk on every run. The shift keeps the top 12 bits, so values run from 0 to 4095.
            state = state * 1664525u + 1013904223u;
            v = static_cast<std::uint16_t>((state >> 20) & 0x0FFF);
        }
        tracker.update(frame, events);
    }
    // Slots may still be held after the last frame. Without this call their Hits would have no
    // Release.
    tracker.release_all(events);

    std::array<bool, PAD_COUNT> sounding{};
    int hits = 0;
    for (const PadEvent& e : events) {
        ASSERT_LT(e.slot, PAD_COUNT);
        switch (e.kind) {
            case Kind::Hit:
                // A second Hit before the Release would start the same note twice.
                ASSERT_FALSE(sounding[e.slot]);
                ASSERT_GE(e.value, 1);
                ASSERT_LE(e.value, 127);
                sounding[e.slot] = true;
                ++hits;
                break;
            case Kind::Pressure:
                ASSERT_TRUE(sounding[e.slot]);
                ASSERT_GE(e.value, 1);
                ASSERT_LE(e.value, 127);
                break;
            case Kind::Release:
                ASSERT_TRUE(sounding[e.slot]);
                sounding[e.slot] = false;
                break;
        }
    }
    // Guards against an empty pass, since the loop would accept a tracker that sends no events.
    EXPECT_GT(hits, 0);
    EXPECT_EQ(sounding, (std::array<bool, PAD_COUNT>{}));
}

}  // namespace
}  // namespace controller
