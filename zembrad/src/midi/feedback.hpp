// One LED change requested by the DAW: made by the mapper and the Mackie Control
// mode, applied to the surface by drain_feedback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <variant>

#include "controller/controller.hpp"

namespace zembrad::mapping {

struct Feedback {
    struct Button {
        controller::Button button;
        std::uint8_t value;  // 0..127
        bool operator==(const Button&) const = default;
    };
    struct Pad {
        std::size_t slot;       // 0..15
        std::uint8_t velocity;  // the DAW's level for the pad, 0..127; 0 = none
        bool operator==(const Pad&) const = default;
    };
    std::variant<Button, Pad> item;
    bool operator==(const Feedback&) const = default;
};

}  // namespace zembrad::mapping
