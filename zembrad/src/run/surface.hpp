// What the controller surface should show: the screen's state, the display and the
// lights. One for the whole run, kept across connections.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "config.hpp"
#include "controller/controller.hpp"
#include "controller/display.hpp"
#include "controller/leds.hpp"
#include "ui.hpp"

namespace zembrad {

struct SurfaceState {
    using PadFlags = std::array<bool, controller::PAD_COUNT>;
    using PadLevels = std::array<std::uint8_t, controller::PAD_COUNT>;

    explicit SurfaceState(const config::Config& config);

    // By slot: the pad is held (from its Hit to its Release), and the level that the
    // DAW last sent for it (0 = none). Both live in `ui`, which the screen is drawn
    // from; each change here repaints the pad by the pad colour rule.
    const PadFlags& pad_pressed() const { return ui.pad_pressed; }
    const PadLevels& pad_feedback() const { return ui.pad_feedback; }
    void set_pad_pressed(std::size_t slot, bool pressed);
    void set_pad_feedback(std::size_t slot, std::uint8_t level);
    // A new connection: no pad is held any more, and every pad is painted again.
    void release_pads();

    ui::UiState ui;
    controller::Display display;
    controller::Leds leds;
    config::Color idle_color;
    config::Color pressed_color;

private:
    // The pad colour rule for one slot, written to `leds`.
    void apply_pad_color(std::size_t slot);
};

}  // namespace zembrad
