// Pad pressure tracking: raw scans in, strikes with velocity, aftertouch and releases out.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "controller/controller.hpp"

namespace controller {

// The smallest change of a held pad's pressure value (0..127) that is reported: a
// change of 1 never is.
inline constexpr std::uint8_t AFTERTOUCH_STEP = 2;

// The defaults are those of the driver's built-in configuration text, which is their
// source; a test of the driver checks them against it.
struct PadSettings {
    float velocity_curve = 2.5f;
    std::uint16_t on_threshold = 200;
    std::uint16_t off_threshold = 120;
    std::uint16_t full_scale = 3300;
    std::uint8_t attack_scans = 8;
    std::uint8_t aftertouch_step = AFTERTOUCH_STEP;
};

struct PadEvent {
    enum class Kind : std::uint8_t { Hit, Pressure, Release };
    Kind kind;
    std::uint8_t value;  // Hit: velocity 1..127; Pressure: 1..127; Release: unused
    std::size_t slot;    // 0..15

    bool operator==(const PadEvent&) const = default;
};

class PadTracker {
public:
    explicit PadTracker(const PadSettings& settings);

    // Appends 0..16 events for one scan; never clears `events`.
    void update(const Frame& frame, std::vector<PadEvent>& events);
    // Appends a Release for every sounding pad and resets the tracker.
    void release_all(std::vector<PadEvent>& events);

    const std::array<std::uint16_t, PAD_COUNT>& last_raw() const { return last_raw_; }

    // Exposed for the rest of the driver and for tests.
    std::uint8_t velocity(std::uint16_t raw) const;
    std::uint8_t pressure_value(std::uint16_t raw) const;

private:
    enum class State : std::uint8_t { Idle, Attack, Held };
    struct Slot {
        State state = State::Idle;
        std::uint8_t remaining = 0;  // Attack
        std::uint16_t peak = 0;      // Attack
        std::uint8_t last = 0;       // Held
    };

    float normalised(std::uint16_t raw) const;

    PadSettings settings_;
    std::array<Slot, PAD_COUNT> slots_{};
    std::array<std::uint16_t, PAD_COUNT> last_raw_{};
};

}  // namespace controller
