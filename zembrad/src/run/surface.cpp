/*
 * Keeps the pad lights in step with the flags and levels stored in `ui`: each setter stores its
 * value first, then recomputes that one pad's colour from both.
 */
#include "surface.hpp"

#include "mapping.hpp"

namespace zembrad {

SurfaceState::SurfaceState(const config::Config& config)
    : ui(config.midi.channel), idle_color(config.pads.idle_color), pressed_color(config.pads.pressed_color) {
    // The pad arrays already start zeroed; this call is for its repaint, which gives every light
    // its idle colour.
    release_pads();
    leds.mark_dirty();
}

void SurfaceState::set_pad_pressed(std::size_t slot, bool pressed) {
    ui.pad_pressed[slot] = pressed;
    apply_pad_color(slot);
}

void SurfaceState::set_pad_feedback(std::size_t slot, std::uint8_t level) {
    ui.pad_feedback[slot] = level;
    apply_pad_color(slot);
}

void SurfaceState::release_pads() {
    ui.pad_pressed.fill(false);
    for (std::size_t slot = 0; slot < controller::PAD_COUNT; ++slot) apply_pad_color(slot);
}

void SurfaceState::apply_pad_color(std::size_t slot) {
    const auto color =
        mapping::pad_color(ui.pad_pressed[slot], ui.pad_feedback[slot], idle_color, pressed_color);
    leds.set_pad_rgb(slot, color[0], color[1], color[2]);
}

}  // namespace zembrad
