// Button edge tracking: successive button words and encoder positions in, edge events out.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "controller/controller.hpp"

namespace controller {

struct Pressed {
    Button button;
    bool operator==(const Pressed&) const = default;
};
struct Released {
    Button button;
    bool operator==(const Released&) const = default;
};
struct EncoderTurn {
    std::int8_t delta;  // -7..+8, never 0; positive when the position grew
    bool operator==(const EncoderTurn&) const = default;
};
struct UnknownBit {
    std::uint8_t bit;  // 8, 9 or 10
    bool pressed;
    bool operator==(const UnknownBit&) const = default;
};

using ButtonEvent = std::variant<Pressed, Released, EncoderTurn, UnknownBit>;

class ButtonTracker {
public:
    // Appends the events of one report: buttons in ascending bit order, then the encoder.
    void update(std::uint32_t bits, std::uint8_t encoder, std::vector<ButtonEvent>& events);
    // Appends Released for every held button, then forgets the word and the encoder baseline.
    void release_all(std::vector<ButtonEvent>& events);

    std::uint32_t last_bits() const { return last_bits_; }

private:
    std::uint32_t last_bits_ = 0;
    std::optional<std::uint8_t> baseline_;
};

}  // namespace controller
