/*
 * Draws the whole screen from a state record and words its status line. `render` starts from a new
 * display each time and reads nothing but the record, so equal states give equal screens. The
 * note, the pressure meter and the status go on the left, the pad map on the right. The status
 * setters change only `status`, so their text shows at the next `render`.
 */
#include "ui.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <controller/font.hpp>
#include <iterator>
#include <string_view>

namespace zembrad::ui {

namespace {

constexpr std::array<std::string_view, 12> NOTE_NAMES = {"C",  "C#", "D",  "D#", "E",  "F",
                                                         "F#", "G",  "G#", "A",  "A#", "B"};
constexpr std::uint32_t MAX_PRESSURE = 4095;

constexpr std::size_t METER_X = 3;
constexpr std::size_t METER_Y = 47;
constexpr std::size_t METER_INNER = 68;
constexpr std::size_t MAP_X = 81;
constexpr std::size_t MAP_Y = 14;
constexpr std::size_t MAP_PITCH = 12;
constexpr std::size_t PAD_SIZE = 10;
constexpr std::size_t PAD_INNER = 8;

// Short texts are formatted on the stack: a redraw allocates nothing.
class SmallText {
public:
    template <typename... Args>
    explicit SmallText(fmt::format_string<Args...> format, Args&&... args) {
        // `format_to_n` reports the length the full text would have had, not what it stored, so
        // the size is capped to keep `view` inside the buffer.
        const auto result = fmt::format_to_n(buf_.data(), buf_.size(), format, std::forward<Args>(args)...);
        size_ = std::min(result.size, buf_.size());
    }
    std::string_view view() const { return {buf_.data(), size_}; }

private:
    std::array<char, 16> buf_{};
    std::size_t size_ = 0;
};

// Note 37 gives 37 % 12 = 1, "C#", and 37 / 12 - 2 = 1, so "C#1". The note is promoted to int,
// which lets the lowest octaves come out negative.
SmallText note_text(std::uint8_t note) { return SmallText("{}{}", NOTE_NAMES[note % 12], note / 12 - 2); }

// Slots run four to a row from the top left: slot 13 is column 1, row 3, at x = 93, y = 50. A
// pressed pad is one solid block, so its level and pressure are not drawn.
void draw_pad(controller::Display& display, std::size_t slot, const UiState& state) {
    const std::size_t x = MAP_X + MAP_PITCH * (slot % 4);
    const std::size_t y = MAP_Y + MAP_PITCH * (slot / 4);
    if (state.pad_pressed[slot]) {
        display.rounded_rect(x, y, PAD_SIZE, PAD_SIZE, true);
        return;
    }
    display.rounded_frame(x, y, PAD_SIZE, PAD_SIZE, true);
    if (state.pad_feedback[slot] != 0) display.rect(x + 4, y + 4, 2, 2, true);
    // Pressure 1800 gives 8 * 1800 / 4095 = 3 rows, growing up from y + 8. The cap keeps the bar
    // inside the frame should a reading exceed the maximum.
    const std::size_t h =
        std::min<std::size_t>(PAD_INNER * std::uint32_t{state.pad_pressure[slot]} / MAX_PRESSURE, PAD_INNER);
    display.rect(x + 1, y + 9 - h, PAD_INNER, h, true);
}

}  // namespace

UiState::UiState(std::uint8_t channel) : status("READY"), channel(channel) {}

std::string note_name(std::uint8_t note) { return std::string(note_text(note).view()); }

controller::Display render(const UiState& state) {
    controller::Display display;

    display.rect(0, 0, 128, 9, true);
    display.text(3, 1, "MIKRO MK2", 1, false);
    const SmallText channel("CH {}", state.channel);
    // The width is measured so that the text ends at x = 125 with one digit or two.
    display.text(125 - controller::font::text_width(channel.view(), 1), 1, channel.view(), 1, false);

    display.text(3, 13, "NOTE", 1, true);
    // Note 0 is a real note, so only an empty optional means that none was played.
    if (state.last_note) {
        display.text(3, 23, note_text(*state.last_note).view(), 3, true);
    } else {
        display.text(3, 23, "--", 3, true);
    }

    display.rounded_frame(METER_X, METER_Y, METER_INNER + 4, 6, true);
    const std::uint32_t strongest = *std::max_element(state.pad_pressure.begin(), state.pad_pressure.end());
    // The strongest pad sets the length: 3050 gives 68 * 3050 / 4095 = 50 pixels of 68.
    const std::size_t meter = std::min<std::size_t>(METER_INNER * strongest / MAX_PRESSURE, METER_INNER);
    display.rect(METER_X + 2, METER_Y + 2, meter, 2, true);

    display.text(3, 56, state.status, 1, true);

    for (std::size_t slot = 0; slot < state.pad_pressed.size(); ++slot) draw_pad(display, slot, state);
    return display;
}

std::vector<std::pair<std::string, UiState>> demo_states() {
    std::vector<std::pair<std::string, UiState>> states;

    states.emplace_back("En reposo", UiState(1));

    UiState playing(1);
    playing.status = "VEL 103";
    playing.pad_pressed[13] = true;
    playing.pad_pressure[13] = 3050;
    playing.pad_feedback[0] = 100;
    playing.pad_feedback[5] = 100;
    playing.last_note = 37;
    states.emplace_back("Tocando un pad", std::move(playing));

    UiState after_button(10);
    after_button.status = "NOTE REPEAT";
    after_button.pad_pressure[6] = 1800;
    after_button.last_note = 51;
    states.emplace_back("Tras pulsar un botón", std::move(after_button));

    return states;
}

void set_button_status(UiState& state, controller::Button button) {
    state.status.clear();
    // Only a to z are raised; digits and other characters pass through unchanged.
    for (const char c : button.name()) {
        if (c == '_') {
            state.status += ' ';
        } else if (c >= 'a' && c <= 'z') {
            state.status += static_cast<char>(c - 'a' + 'A');
        } else {
            state.status += c;
        }
    }
}

void set_encoder_status(UiState& state, int delta) {
    state.status.clear();
    fmt::format_to(std::back_inserter(state.status), "ENC {:+}", delta);
}

void set_velocity_status(UiState& state, unsigned velocity) {
    state.status.clear();
    fmt::format_to(std::back_inserter(state.status), "VEL {}", velocity);
}

}  // namespace zembrad::ui
