/*
 * Runs a small state machine per pad over successive pressure scans. An idle pad that reaches the
 * on-threshold normally opens an attack window, whose peak sets the velocity of the strike; once
 * held, it reports pressure changes until it drops below the off-threshold. Velocity and pressure
 * both start from normalised, which maps a raw reading to 0..1.
 */
#include "controller/pads.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace controller {

namespace {

// Rounds half away from zero and stores the result in 8 bits, saturating; NaN becomes 0.
std::uint8_t round_to_byte(float value) {
    const float rounded = std::round(value);
    // Negated on purpose: comparisons with NaN are false, so NaN is caught here before the cast,
    // which would be undefined for it.
    if (!(rounded >= 0.0f)) return 0;
    if (rounded >= 255.0f) return 255;
    return static_cast<std::uint8_t>(rounded);
}

}  // namespace

PadTracker::PadTracker(const PadSettings& settings) : settings_(settings) {}

float PadTracker::normalised(std::uint16_t raw) const {
    const std::uint32_t on = settings_.on_threshold;
    // At least one raw step above the on-threshold, so the divisor never reaches zero.
    const std::uint32_t top = std::max<std::uint32_t>(settings_.full_scale, on + 1);
    // With the default settings, raw 1750 gives (1750 - 200) / (3300 - 200) = 0.5.
    const float n = (static_cast<float>(raw) - static_cast<float>(on)) /
                    (static_cast<float>(top) - static_cast<float>(on));
    return std::clamp(n, 0.0f, 1.0f);
}

std::uint8_t PadTracker::velocity(std::uint16_t raw) const {
    // A normalised 0.5 with the default curve of 2.5 gives about 23, where pressure_value gives
    // 64.
    return round_to_byte(1.0f + 126.0f * std::pow(normalised(raw), settings_.velocity_curve));
}

std::uint8_t PadTracker::pressure_value(std::uint16_t raw) const {
    return round_to_byte(1.0f + 126.0f * normalised(raw));
}

void PadTracker::update(const Frame& frame, std::vector<PadEvent>& events) {
    const std::uint16_t on = settings_.on_threshold;
    const std::uint16_t off = settings_.off_threshold;

    for (std::size_t s = 0; s < PAD_COUNT; ++s) {
        const std::uint16_t v = frame[s];
        last_raw_[s] = v;
        Slot& slot = slots_[s];

        switch (slot.state) {
            case State::Idle:
                if (v < on) break;
                if (settings_.attack_scans > 0) {
                    // The crossing scan is not counted: with 8 attack scans the Hit comes on the
                    // eighth scan after it.
                    slot = Slot{State::Attack, settings_.attack_scans, v, 0};
                } else {
                    events.push_back({PadEvent::Kind::Hit, velocity(v), s});
                    slot = Slot{State::Held, 0, 0, 0};
                }
                break;

            case State::Attack:
                if (v < off) {
                    slot = Slot{};  // a bounce
                } else if (slot.remaining > 1) {
                    --slot.remaining;
                    slot.peak = std::max(slot.peak, v);
                } else if (v < on) {
                    // The last scan must itself reach the on-threshold; a high earlier peak does
                    // not save the strike.
                    slot = Slot{};  // the window closed below the on-threshold
                } else {
                    events.push_back({PadEvent::Kind::Hit, velocity(std::max(slot.peak, v)), s});
                    // last starts at 0, so with the default step the first held scan reports its
                    // pressure unless that value is 1.
                    slot = Slot{State::Held, 0, 0, 0};
                }
                break;

            case State::Held: {
                if (v < off) {
                    events.push_back({PadEvent::Kind::Release, 0, s});
                    slot = Slot{};
                    break;
                }
                const std::uint8_t p = pressure_value(v);
                if (std::abs(int{p} - int{slot.last}) >= int{settings_.aftertouch_step}) {
                    events.push_back({PadEvent::Kind::Pressure, p, s});
                    // Stored only when reported, so a slow drift adds up until it reaches the
                    // step.
                    slot.last = p;
                }
                break;
            }
        }
    }
}

void PadTracker::release_all(std::vector<PadEvent>& events) {
    for (std::size_t s = 0; s < PAD_COUNT; ++s) {
        // A pad still in its attack window has sent no Hit, so it gets no Release.
        if (slots_[s].state == State::Held) events.push_back({PadEvent::Kind::Release, 0, s});
    }
    slots_.fill(Slot{});
    last_raw_.fill(0);
}

}  // namespace controller
