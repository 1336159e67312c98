/*
 * Turns successive button words and encoder readings into events by comparing each report with the
 * one before it. Button changes are appended first, in ascending bit order, and the encoder's turn
 * comes last. The remembered word and position carry over between calls until release_all forgets
 * both.
 */
#include "controller/buttons.hpp"

#include <bit>

namespace controller {

void ButtonTracker::update(std::uint32_t bits, std::uint8_t encoder, std::vector<ButtonEvent>& events) {
    std::uint32_t changed = last_bits_ ^ bits;
    while (changed != 0) {
        const auto bit = static_cast<unsigned>(std::countr_zero(changed));
        // Clears the lowest set bit, so the loop runs once per changed bit: 0b1001 becomes 0b1000,
        // then 0.
        changed &= changed - 1;
        const bool down = (bits >> bit) & 1u;
        if (const auto button = Button::from_bit(bit)) {
            if (down) {
                events.emplace_back(Pressed{*button});
            } else {
                events.emplace_back(Released{*button});
            }
        } else {
            events.emplace_back(UnknownBit{static_cast<std::uint8_t>(bit), down});
        }
    }
    last_bits_ = bits;

    const auto position = static_cast<std::uint8_t>(encoder & 0x0F);
    if (baseline_) {
        // The encoder is absolute and wraps at 16; the shorter way round wins, half a turn counts forward.
        const int d = (position - *baseline_) & 0x0F;
        // From 14 to 2, d is 4 and stays; from 2 to 14, d is 12 and becomes -4.
        const int delta = d <= 8 ? d : d - 16;
        if (delta != 0) events.emplace_back(EncoderTurn{static_cast<std::int8_t>(delta)});
    }
    baseline_ = position;
}

void ButtonTracker::release_all(std::vector<ButtonEvent>& events) {
    for (const Button button : ALL_BUTTONS) {
        if ((last_bits_ >> button.bit()) & 1u) events.emplace_back(Released{button});
    }
    last_bits_ = 0;
    baseline_.reset();
}

}  // namespace controller
