// Configurations built in code for the mapping and Mackie Control tests, so that those
// tests do not depend on the TOML reader.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"
#include "midi.hpp"

namespace zembrad::fixtures {

// The values of the built-in configuration text.
inline config::Config default_config() {
    config::Config config;
    config.midi = {.port_name = "Mikro MK2 (zembrad)", .channel = 1};
    config.pads = {
        .base_note = 36,
        .aftertouch = config::Aftertouch::Poly,
        .on_threshold = 200,
        .off_threshold = 120,
        .attack_scans = 8,
        .full_scale = 3300,
        .velocity_curve = 2.5f,
        .idle_color = {10, 4, 0},
        .pressed_color = {127, 60, 0},
    };
    config.encoder = {.cc = 14};
    config.buttons = {
        {"restart", 20},    {"step_left", 21},   {"step_right", 22},    {"grid", 23},      {"play", 24},
        {"rec", 25},        {"erase", 26},       {"shift", 27},         {"group", 28},     {"browse", 29},
        {"sampling", 30},   {"note_repeat", 31}, {"encoder_push", 102}, {"f1", 103},       {"f2", 104},
        {"f3", 105},        {"control", 106},    {"nav", 107},          {"nav_left", 108}, {"nav_right", 109},
        {"main", 110},      {"scene", 111},      {"pattern", 112},      {"pad_mode", 113}, {"view", 114},
        {"duplicate", 115}, {"select", 116},     {"solo", 117},         {"mute", 118},
    };
    config.logic = {
        .enabled = true,
        .port_name = "Mikro MK2 (zembrad) Control",
        .encoder_jog = true,
        .buttons =
            {
                {"play", "play_stop"},
                {"rec", "record_toggle"},
                {"restart", "restart"},
                {"step_left", "rewind"},
                {"step_right", "forward"},
                {"erase", "undo"},
                {"grid", "click"},
                {"mute", "track_mute"},
                {"solo", "track_solo"},
                {"sampling", "track_arm"},
                {"nav_left", "track_prev"},
                {"nav_right", "track_next"},
                {"f1", "f1"},
                {"f2", "f2"},
                {"f3", "f3"},
            },
        .shift_buttons = {{"restart", "cycle"}, {"erase", "redo"}},
    };
    return config;
}

using Bytes = std::vector<std::uint8_t>;

inline Bytes concat(std::initializer_list<std::span<const std::uint8_t>> parts) {
    Bytes all;
    for (const auto part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// Hands `take` each whole message of `bytes`, cut by `parser` as the feedback queue
// cuts what the DAW sends; the parser keeps a message split across calls.
template <typename Take>
void each_message(midi::Parser& parser, std::span<const std::uint8_t> bytes, Take&& take) {
    for (const std::uint8_t byte : bytes) {
        if (const auto message = parser.push(byte); !message.empty()) take(message);
    }
}

}  // namespace zembrad::fixtures
