/*
 * Turns pad, button and encoder events into MIDI bytes appended to the caller's vector, and turns
 * DAW messages back into light changes. The constructor fills two tables from the configuration,
 * button to CC for sending and CC to button for receiving, and neither changes afterwards. What
 * does change is the pressure held for each pad and the last channel pressure sent, which
 * pad_event updates through channel_pressure. The colour functions hold no state and work out a
 * pad's light from its press state and the DAW's level.
 */
#include "mapping.hpp"

#include <algorithm>
#include <cstdlib>
#include <type_traits>

namespace zembrad::mapping {

namespace {

using midi::CHANNEL_PRESSURE;
using midi::CONTROL_CHANGE;
using midi::NOTE_OFF;
using midi::NOTE_ON;
using midi::POLY_PRESSURE;

// In seven-bit two's complement these are +1 and -1.
constexpr std::uint8_t ENCODER_RIGHT = 0x01;
constexpr std::uint8_t ENCODER_LEFT = 0x7F;

void append(std::vector<std::uint8_t>& out, std::uint8_t status, std::uint8_t data1, std::uint8_t data2) {
    out.push_back(status);
    out.push_back(data1);
    out.push_back(data2);
}

// Velocity 0 would read as a Note Off, and anything above 127 is not a data byte.
constexpr std::uint8_t clamp_velocity(std::uint8_t velocity) {
    return velocity == 0 ? 1 : std::min<std::uint8_t>(velocity, 127);
}

}  // namespace

controller::PadSettings pad_settings(const config::Pads& pads) {
    return controller::PadSettings{
        .velocity_curve = pads.velocity_curve,
        .on_threshold = pads.on_threshold,
        .off_threshold = pads.off_threshold,
        .full_scale = pads.full_scale,
        .attack_scans = pads.attack_scans,
        .aftertouch_step = controller::AFTERTOUCH_STEP,
    };
}

Color scale(Color color, std::uint8_t level) {
    Color scaled{};
    for (std::size_t i = 0; i < color.size(); ++i) {
        // A component of 200 at level 64 gives 12800 / 127, so 100. The level must not exceed 127:
        // 255 at level 128 would give 257, which the cast wraps to 1.
        scaled[i] = static_cast<std::uint8_t>(unsigned{color[i]} * level / 127);
    }
    return scaled;
}

Color pad_color(bool pressed, std::uint8_t pad_feedback, Color idle_color, Color pressed_color) {
    if (pressed) {
        return pressed_color;
    }
    // A nonzero level can still come out dark, since scaling rounds down: a component of 100 at
    // level 1 becomes 0.
    if (pad_feedback != 0) {
        return scale(pressed_color, pad_feedback);
    }
    return idle_color;
}

// The configured channel counts from 1 and the wire from 0, so 1 becomes 0 and 16 becomes 15. The
// mask keeps it inside the low nibble, where it is ORed with a message kind.
Mapper::Mapper(const config::Config& config)
    : channel_(static_cast<std::uint8_t>((config.midi.channel - 1) & 0x0F)),
      base_note_(config.pads.base_note),
      aftertouch_(config.pads.aftertouch),
      encoder_cc_(config.encoder.cc) {
    // std::map visits its keys in ascending byte order.
    for (const auto& [name, cc] : config.buttons) {
        const auto button = controller::Button::from_name(name);
        // The lines below dereference the button and index by the CC, so they rely on
        // validated_fault not returning.
        if (!button || cc >= cc_button_.size()) {
            config::validated_fault();
        }
        button_cc_[button->bit()] = cc;
        // When two buttons share a CC, both send it, but the name visited last overwrites this
        // entry and alone receives the DAW's value.
        cc_button_[cc] = *button;
    }
}

std::uint8_t Mapper::note_of_slot(std::size_t slot) const {
    // Pad numbers start at 1, so with a base note of 36 pad 1 plays 36 and pad 16 plays 51.
    // feedback() undoes this sum and must change with it.
    return static_cast<std::uint8_t>(base_note_ + controller::slot_to_pad_number(slot) - 1);
}

void Mapper::pad_event(const controller::PadEvent& event, std::vector<std::uint8_t>& out) {
    using Kind = controller::PadEvent::Kind;
    const std::uint8_t note = note_of_slot(event.slot);
    switch (event.kind) {
        case Kind::Hit:
            append(out, NOTE_ON | channel_, note, clamp_velocity(event.value));
            break;
        case Kind::Pressure:
            switch (aftertouch_) {
                case config::Aftertouch::Poly:
                    append(out, POLY_PRESSURE | channel_, note, event.value & 0x7F);
                    break;
                case config::Aftertouch::Channel:
                    channel_pressure(event.slot, event.value, out);
                    break;
                case config::Aftertouch::Off:
                    break;
            }
            break;
        case Kind::Release:
            append(out, NOTE_OFF | channel_, note, 0x00);
            // Without this the pad's last pressure would stay in the table and keep the channel
            // value up after release.
            if (aftertouch_ == config::Aftertouch::Channel) {
                channel_pressure(event.slot, 0, out);
            }
            break;
    }
}

// The channel pressure follows the hardest-pressed pad, so letting go of one pad
// falls back to the next one instead of dropping to zero.
void Mapper::channel_pressure(std::size_t slot, std::uint8_t value, std::vector<std::uint8_t>& out) {
    pressure_[slot] = value & 0x7F;
    const std::uint8_t strongest = *std::ranges::max_element(pressure_);
    // With pads at 90 and 60, releasing the softer one sends nothing, while releasing the harder
    // one sends 60.
    if (strongest == channel_pressure_) {
        return;
    }
    channel_pressure_ = strongest;
    out.push_back(CHANNEL_PRESSURE | channel_);
    out.push_back(strongest);
}

void Mapper::button_event(const controller::ButtonEvent& event, std::vector<std::uint8_t>& out) {
    std::visit(
        [&](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, controller::Pressed> || std::is_same_v<T, controller::Released>) {
                const auto cc = button_cc_[e.button.bit()];
                // A button without a configured CC sends nothing.
                if (cc) {
                    const std::uint8_t value = std::is_same_v<T, controller::Pressed> ? 0x7F : 0x00;
                    append(out, CONTROL_CHANGE | channel_, *cc, value);
                }
            } else if constexpr (std::is_same_v<T, controller::EncoderTurn>) {
                // One message per step: relative controllers in DAWs read each as one click.
                const std::uint8_t value = e.delta > 0 ? ENCODER_RIGHT : ENCODER_LEFT;
                // A delta of -3 sends three messages with 0x7F; a delta of 0 sends none.
                for (int step = std::abs(int{e.delta}); step > 0; --step) {
                    append(out, CONTROL_CHANGE | channel_, encoder_cc_, value);
                }
            }
        },
        event);
}

void Mapper::feedback(std::span<const std::uint8_t> message, std::vector<Feedback>& items) {
    const auto channel = midi::channel_message(message);
    if (!channel) {
        return;
    }
    switch (channel->kind) {
        case NOTE_ON:
        case NOTE_OFF: {
            const unsigned note = channel->data1;
            // This range check keeps the subtraction below from going negative and the pad number
            // within 1 to 16.
            if (note < base_note_ || note > base_note_ + 15u) {
                break;
            }
            const auto pad = static_cast<std::uint8_t>(note - base_note_ + 1);
            // A Note Off may carry a release velocity of its own; it is replaced by 0, which means
            // no level for the pad.
            const std::uint8_t velocity = channel->kind == NOTE_ON ? channel->data2 : 0;
            items.push_back({Feedback::Pad{controller::pad_number_to_slot(pad), velocity}});
            break;
        }
        case CONTROL_CHANGE:
            // channel_message rejects data bytes above 127, so the index stays inside the table.
            if (const auto button = cc_button_[channel->data1]) {
                items.push_back({Feedback::Button{*button, channel->data2}});
            }
            break;
        default:
            break;
    }
}

}  // namespace zembrad::mapping
