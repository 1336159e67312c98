#include "controller/leds.hpp"

#include <algorithm>

#include "fatal.hpp"

namespace controller {

namespace {

constexpr std::uint8_t MAX_VALUE = 127;
constexpr std::size_t NO_LIGHT = 0;
constexpr std::size_t FIRST_PAD_BYTE = 31;

// Report byte of each button's light, indexed by bit; NO_LIGHT for encoder_push and the
// bits without a button. Group's first of three bytes.
// clang-format off
constexpr std::array<std::size_t, 32> LIGHT_BYTE = {
    22, 21, 20, 19, 18, 17, 16, 15,  // shift erase rec play grid step_right step_left restart
    NO_LIGHT, NO_LIGHT, NO_LIGHT,    // no button
    NO_LIGHT, 14, 13, 12, 9,         // encoder_push note_repeat sampling browse group
    8, 7, 6, 5, 4, 3, 2, 1,          // main nav_right nav_left nav control f3 f2 f1
    30, 29, 28, 27, 26, 25, 24, 23,  // mute solo select duplicate view pad_mode pattern scene
};
// clang-format on

}  // namespace

void Leds::set_button(Button button, std::uint8_t value) {
    const std::size_t byte = LIGHT_BYTE[button.bit()];
    if (byte == NO_LIGHT) return;
    const std::size_t count = button == Button::Group ? 3 : 1;
    const std::uint8_t limited = std::min(value, MAX_VALUE);
    for (std::size_t i = 0; i < count; ++i) {
        std::uint8_t& stored = values_[byte - 1 + i];
        if (stored != limited) {
            stored = limited;
            dirty_ = true;
        }
    }
}

void Leds::set_pad_rgb(std::size_t slot, std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
    if (slot >= PAD_COUNT) detail::fatal("assertion failed: slot < 16");
    const std::array<std::uint8_t, 3> channels = {red, green, blue};
    const std::size_t first = FIRST_PAD_BYTE + 3 * slot - 1;
    for (std::size_t i = 0; i < channels.size(); ++i) {
        const std::uint8_t limited = std::min(channels[i], MAX_VALUE);
        if (values_[first + i] != limited) {
            values_[first + i] = limited;
            dirty_ = true;
        }
    }
}

LedReport Leds::take_report() {
    LedReport report;
    report[0] = LED_REPORT_ID;
    std::copy(values_.begin(), values_.end(), report.begin() + 1);
    dirty_ = false;
    return report;
}

}  // namespace controller
