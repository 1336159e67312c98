// Pads and buttons to notes and CCs on the main port, and DAW messages back to lights.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "config.hpp"
#include "controller/buttons.hpp"
#include "controller/pads.hpp"
#include "feedback.hpp"
#include "midi.hpp"

namespace zembrad::mapping {

using config::Color;

// The pad tracker's settings from [pads]; pressure changes below
// controller::AFTERTOUCH_STEP are never reported.
controller::PadSettings pad_settings(const config::Pads& pads);

// Each component times level / 127, rounded down.
Color scale(Color color, std::uint8_t level);

// The pad colour rule: pressed, else the pressed colour scaled by the DAW's level
// for the pad (`pad_feedback`, 0 = none), else idle.
Color pad_color(bool pressed, std::uint8_t pad_feedback, Color idle_color, Color pressed_color);

class Mapper {
public:
    // From a validated configuration; an unknown button name stops the program.
    explicit Mapper(const config::Config& config);

    // Appends 0, 2, 3 or 5 bytes.
    void pad_event(const controller::PadEvent& event, std::vector<std::uint8_t>& out);
    // Appends complete 3-byte messages.
    void button_event(const controller::ButtonEvent& event, std::vector<std::uint8_t>& out);
    // One whole message from the main port, as midi::Parser cuts it (the feedback
    // queue does): appends an item when the message is understood.
    void feedback(std::span<const std::uint8_t> message, std::vector<Feedback>& items);

    std::uint8_t channel() const { return channel_; }
    std::uint8_t note_of_slot(std::size_t slot) const;

private:
    void channel_pressure(std::size_t slot, std::uint8_t value, std::vector<std::uint8_t>& out);

    std::uint8_t channel_;
    std::uint8_t base_note_;
    config::Aftertouch aftertouch_;
    std::uint8_t encoder_cc_;
    // Indexed by button bit: a perfect hash of the 29 buttons.
    std::array<std::optional<std::uint8_t>, 32> button_cc_{};
    // Indexed by CC number 0..127.
    std::array<std::optional<controller::Button>, 128> cc_button_{};
    std::array<std::uint8_t, controller::PAD_COUNT> pressure_{};
    std::uint8_t channel_pressure_ = 0;
};

}  // namespace zembrad::mapping
