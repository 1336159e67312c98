// A small configuration text shared by the configuration tests.
#pragma once

#include <string_view>

namespace zembrad::fixtures {

// A small valid file with every table and every kind of value. Short enough that
// edits and mutations of it reach the schema and the checks, unlike the long,
// comment-heavy built-in text.
inline constexpr std::string_view SMALL_CONFIG = R"([midi]
port_name = "Main"
channel = 1

[pads]
base_note = 36
aftertouch = "poly"
on_threshold = 200
off_threshold = 120
attack_scans = 8
full_scale = 3300
velocity_curve = 2.5
idle_color = [10, 4, 0]
pressed_color = [127, 60, 0]

[encoder]
cc = 14

[buttons]
play = 24
rec = 25

[logic]
enabled = true
port_name = "Control"
encoder_jog = false

[logic.buttons]
play = "play_stop"

[logic.shift_buttons]
rec = "redo"
)";

}  // namespace zembrad::fixtures
