// The wanted state of every light, and the 79-byte LED output report that sets them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "controller/controller.hpp"

namespace controller {

inline constexpr std::size_t LED_REPORT_SIZE = 79;
inline constexpr std::uint8_t LED_REPORT_ID = 0x80;
using LedReport = std::array<std::uint8_t, LED_REPORT_SIZE>;

class Leds {
public:
    // Values are limited to 127. `group` sets its three bytes; `encoder_push` has no light.
    void set_button(Button button, std::uint8_t value);
    // Stops the process with "assertion failed: slot < 16" for a larger slot.
    void set_pad_rgb(std::size_t slot, std::uint8_t red, std::uint8_t green, std::uint8_t blue);

    // The whole report; clears the dirty flag.
    LedReport take_report();

    bool dirty() const { return dirty_; }
    // Forces the next report to be sent even though nothing changed.
    void mark_dirty() { dirty_ = true; }

private:
    std::array<std::uint8_t, LED_REPORT_SIZE - 1> values_{};
    bool dirty_ = true;
};

}  // namespace controller
