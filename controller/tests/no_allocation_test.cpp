// The input path and drawing run for every report and every redraw: they must not allocate.
// This executable counts every global allocation to prove it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "controller/buttons.hpp"
#include "controller/controller.hpp"
#include "controller/display.hpp"
#include "controller/font.hpp"
#include "controller/leds.hpp"
#include "controller/pads.hpp"
#include "counting_new.hpp"

namespace controller {
namespace {

using zembrad::counting_new::allocations_during;

// Builds a report of 0x20 followed by two equal frames of 32 bytes. A slot is a 16-bit word, low
// byte first, with the slot number in the top 4 bits and the pressure in the lower 12. Slot 5 at
// 3000 gives 0x5BB8, stored as 0xB8, 0x5B at bytes 11 and 12, and again at 43 and 44. A pressure
// above 4095 would spill into the slot number.
std::array<std::uint8_t, 65> two_frame_report(std::uint16_t pressure) {
    std::array<std::uint8_t, 65> report{};
    report[0] = 0x20;
    for (std::size_t k = 0; k < 2; ++k) {
        for (unsigned slot = 0; slot < 16; ++slot) {
            const unsigned word = (slot << 12) | pressure;
            report[1 + 32 * k + 2 * slot] = static_cast<std::uint8_t>(word & 0xFF);
            report[2 + 32 * k + 2 * slot] = static_cast<std::uint8_t>(word >> 8);
        }
    }
    return report;
}

TEST(NoAllocation, InputPath) {
    PadTracker pads{PadSettings{}};
    ButtonTracker buttons;
    std::vector<PadEvent> pad_events;
    std::vector<ButtonEvent> button_events;
    // The vectors get their room before counting starts. clear() keeps the capacity, so adding
    // events later needs no new memory while they stay within 64.
    pad_events.reserve(64);
    button_events.reserve(64);
    const std::array<std::uint16_t, 4> pressures = {0, 3000, 1500, 50};
    const std::array<std::uint8_t, 6> button_report = {0x01, 0xFF, 0x07, 0x00, 0x80, 0x03};

    // All that runs in this lambda is counted, including parsing, both trackers and the final
    // release.
    const std::size_t count = allocations_during([&] {
        for (int round = 0; round < 20; ++round) {
            for (const std::uint16_t pressure : pressures) {
                pad_events.clear();
                const auto parsed = parse_input(two_frame_report(pressure));
                for (const Frame& frame : std::get<PadFrames>(parsed).as_slice())
                    pads.update(frame, pad_events);
            }
            button_events.clear();
            const auto state = std::get<ButtonState>(parse_input(button_report));
            // Odd rounds pass the parsed bits and even rounds pass none, so buttons keep going
            // down and up. The second argument also changes each round.
            buttons.update(round % 2 ? state.bits : 0, static_cast<std::uint8_t>(round), button_events);
        }
        pad_events.clear();
        button_events.clear();
        pads.release_all(pad_events);
        buttons.release_all(button_events);
    });
    // Checked after the counted part, so the check can't add to the count.
    EXPECT_EQ(count, 0u);
}

// Follows one redraw from start to end: draw on frame, copy to live, take the reports. The three
// objects are built before counting, so only their use is measured.
TEST(NoAllocation, LightsAndDrawing) {
    Leds leds;
    Display live;
    Display frame;
    const std::size_t count = allocations_during([&] {
        leds.set_button(Button::Play, 127);
        leds.set_pad_rgb(4, 1, 2, 3);
        // A passing check allocates nothing, which is why it may stand in the counted part. A
        // failing one builds a message and would also raise the count.
        EXPECT_EQ(leds.take_report()[19], 127);
        frame.rect(0, 0, 128, 12, true);
        frame.rounded_rect(4, 20, 30, 14, true);
        frame.rounded_frame(40, 20, 30, 14, true);
        // Switches dots off inside the lit bar above. The two-byte character takes the text
        // through the multi-byte path of the decoder.
        frame.text(2, 2, "VEL 127 \xC3\xB3 C#3", 1, false);
        frame.text(0, 40, "PLAY", 2, true);
        live.copy_from(frame);
        // The reports are returned inside the counted part, so they must carry their bytes without
        // heap memory.
        const DisplayReports reports = live.take_reports();
        EXPECT_TRUE(reports[0].has_value());
        EXPECT_FALSE(live.is_dirty());
        // HOLA is 23 columns wide, doubled to 46.
        EXPECT_EQ(font::text_width("HOLA", 2), 46u);
    });
    EXPECT_EQ(count, 0u);
}

}  // namespace
}  // namespace controller
