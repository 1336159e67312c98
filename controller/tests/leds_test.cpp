/*
 * Checks how button and pad lights map to the bytes of one LED report, and when that report needs
 * sending. Setters limit a value to 127, store it, and mark the report dirty only if a stored byte
 * changed; take_report returns the bytes and clears the mark. Tests that look for a new mark
 * therefore take a report first, since a new Leds starts dirty.
 */
#include "controller/leds.hpp"

#include <gtest/gtest.h>

namespace controller {
namespace {

// The report byte of each button's light.
struct Light {
    Button button;
    std::size_t byte;
};
// Bytes 9 to 11 are left out because Group uses all three. Group and EncoderPush have tests of
// their own.
constexpr Light LIGHTS[] = {
    {Button::F1, 1},        {Button::F2, 2},         {Button::F3, 3},          {Button::Control, 4},
    {Button::Nav, 5},       {Button::NavLeft, 6},    {Button::NavRight, 7},    {Button::Main, 8},
    {Button::Browse, 12},   {Button::Sampling, 13},  {Button::NoteRepeat, 14}, {Button::Restart, 15},
    {Button::StepLeft, 16}, {Button::StepRight, 17}, {Button::Grid, 18},       {Button::Play, 19},
    {Button::Rec, 20},      {Button::Erase, 21},     {Button::Shift, 22},      {Button::Scene, 23},
    {Button::Pattern, 24},  {Button::PadMode, 25},   {Button::View, 26},       {Button::Duplicate, 27},
    {Button::Select, 28},   {Button::Solo, 29},      {Button::Mute, 30},
};

// Starting dirty makes the first report go out even though all lights are off. Byte 0 is 0x80 in
// all the reports compared here.
TEST(Leds, NewReportIsDarkAndDirty) {
    Leds leds;
    EXPECT_TRUE(leds.dirty());
    LedReport expected{};
    expected[0] = 0x80;
    EXPECT_EQ(leds.take_report(), expected);
    EXPECT_FALSE(leds.dirty());
}

TEST(Leds, EachButtonWritesItsByte) {
    for (const Light light : LIGHTS) {
        SCOPED_TRACE(light.button.name());
        Leds leds;
        // Clears the initial mark, so the dirty state below can only come from set_button.
        leds.take_report();
        leds.set_button(light.button, 77);
        EXPECT_TRUE(leds.dirty());
        LedReport expected{};
        expected[0] = 0x80;
        // 77 is under the limit and arrives unchanged. Comparing the whole report also shows that
        // no neighbouring byte was touched.
        expected[light.byte] = 77;
        EXPECT_EQ(leds.take_report(), expected);
    }
}

// The limit is applied before the comparison with the stored value. Otherwise a repeated 200 would
// differ from the stored 127 on every call and send the same report again and again.
TEST(Leds, ValuesLimitedAndOnlyChangesMarkDirty) {
    Leds leds;
    leds.set_button(Button::Play, 200);
    EXPECT_TRUE(leds.dirty());
    EXPECT_EQ(leds.take_report()[19], 127);
    leds.set_button(Button::Play, 200);  // limited to the 127 already there
    EXPECT_FALSE(leds.dirty());
    leds.set_button(Button::Play, 127);
    EXPECT_FALSE(leds.dirty());
    leds.set_button(Button::Play, 0);
    EXPECT_TRUE(leds.dirty());
}

TEST(Leds, GroupWritesThreeBytes) {
    Leds leds;
    leds.take_report();
    leds.set_button(Button::Group, 64);
    const LedReport report = leds.take_report();
    // Bytes 8 and 12 belong to Main and Browse and must stay dark, which catches a write that is
    // one byte off.
    EXPECT_EQ(report[8], 0);
    EXPECT_EQ(report[9], 64);
    EXPECT_EQ(report[10], 64);
    EXPECT_EQ(report[11], 64);
    EXPECT_EQ(report[12], 0);

    // The same value again changes none of the three bytes.
    leds.set_button(Button::Group, 64);
    EXPECT_FALSE(leds.dirty());
    leds.set_button(Button::Group, 200);
    EXPECT_TRUE(leds.dirty());
    EXPECT_EQ(leds.take_report()[10], 127);
    leds.set_button(Button::Group, 127);
    EXPECT_FALSE(leds.dirty());
}

TEST(Leds, EncoderPushHasNoLight) {
    Leds leds;
    leds.take_report();
    // This button is accepted but has no byte, so the call must change nothing and leave the
    // report clean.
    leds.set_button(Button::EncoderPush, 127);
    EXPECT_FALSE(leds.dirty());
    LedReport expected{};
    expected[0] = 0x80;
    EXPECT_EQ(leds.take_report(), expected);
}

// A pad takes three bytes from 31 + 3 * slot, in the order the channels are passed: slot 12 starts
// at 31 + 36 = 67. The 200 shows that channels are limited to 127 as well.
TEST(Leds, PadBytesBySlot) {
    struct Case {
        std::size_t slot;
        std::size_t first_byte;
    };
    for (const Case c : {Case{0, 31}, Case{12, 67}, Case{15, 76}}) {
        SCOPED_TRACE(c.slot);
        Leds leds;
        leds.take_report();
        leds.set_pad_rgb(c.slot, 10, 4, 200);
        EXPECT_TRUE(leds.dirty());
        LedReport expected{};
        expected[0] = 0x80;
        expected[c.first_byte] = 10;
        expected[c.first_byte + 1] = 4;
        expected[c.first_byte + 2] = 127;
        EXPECT_EQ(leds.take_report(), expected);
    }
}

TEST(Leds, PadDirtyOnlyWhenAChannelChanges) {
    Leds leds;
    leds.set_pad_rgb(3, 10, 20, 30);
    leds.take_report();
    leds.set_pad_rgb(3, 10, 20, 30);
    EXPECT_FALSE(leds.dirty());
    // Only the last channel differs, by one step, and that must be enough.
    leds.set_pad_rgb(3, 10, 20, 31);
    EXPECT_TRUE(leds.dirty());
}

// Lets a caller send the current lights again when no value has changed.
TEST(Leds, MarkDirtyForcesAReport) {
    Leds leds;
    leds.take_report();
    leds.mark_dirty();
    EXPECT_TRUE(leds.dirty());
}

TEST(LedsDeathTest, SlotOutOfRangeStops) {
    Leds leds;
    // 16 is the first slot out of range. The statement runs in a child process, and the anchors
    // require the message to be all that it writes to standard error.
    EXPECT_DEATH(leds.set_pad_rgb(16, 1, 2, 3), "^assertion failed: slot < 16\n$");
}

}  // namespace
}  // namespace controller
