// What the controller's screen shows, drawn from a small state record.
#pragma once

#include <array>
#include <controller/controller.hpp>
#include <controller/display.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zembrad::ui {

struct UiState {
    std::string status;
    std::array<bool, controller::PAD_COUNT> pad_pressed{};            // by slot: sounding from Hit to Release
    std::array<std::uint16_t, controller::PAD_COUNT> pad_pressure{};  // by slot: raw 0..4095
    std::array<std::uint8_t, controller::PAD_COUNT> pad_feedback{};   // by slot: the DAW's level, 0 = none
    std::optional<std::uint8_t> last_note;
    std::uint8_t channel;  // 1..16

    // "READY", nothing pressed, no note.
    explicit UiState(std::uint8_t channel);

    bool operator==(const UiState&) const = default;
};

// A complete fresh screen for `state`.
controller::Display render(const UiState& state);

// The labelled screens that preview-ui prints, in order.
std::vector<std::pair<std::string, UiState>> demo_states();

// "C-2" for 0, "C#1" for 37, "G8" for 127.
std::string note_name(std::uint8_t note);

// Status texts. They are written into the existing string, so a status that
// keeps its capacity costs no allocation on the run loop.
// The button's configuration name in capitals, '_' shown as a space.
void set_button_status(UiState& state, controller::Button button);
// "ENC +1", "ENC -3".
void set_encoder_status(UiState& state, int delta);
// "VEL 103".
void set_velocity_status(UiState& state, unsigned velocity);

}  // namespace zembrad::ui
