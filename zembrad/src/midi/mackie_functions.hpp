// What a button does in the Mackie Control mode, and the table of the names that
// [logic.buttons] and [logic.shift_buttons] accept.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zembrad::mackie {

// Mackie Control notes that the function table shares with the button actions and
// the LED feedback.
inline constexpr std::uint8_t CHANNEL_LEFT = 0x30;
inline constexpr std::uint8_t CHANNEL_RIGHT = 0x31;
inline constexpr std::uint8_t UNDO = 0x51;
inline constexpr std::uint8_t STOP = 0x5D;
inline constexpr std::uint8_t PLAY = 0x5E;
inline constexpr std::uint8_t RECORD = 0x5F;

struct Function {
    enum class Kind : std::uint8_t {
        Note,
        PlayStop,
        Restart,
        RecordToggle,
        TrackMute,
        TrackSolo,
        TrackArm,
        TrackPrev,
        TrackNext,
        Redo,
    };
    Kind kind;
    std::uint8_t note = 0;  // only for Kind::Note

    bool operator==(const Function&) const = default;
};

inline constexpr std::size_t FUNCTION_COUNT = 43;

// The first function of the table whose name equals `name` byte for byte.
std::optional<Function> function_from_name(std::string_view name);
// The note whose LED the button of this function shows, if any.
std::optional<std::uint8_t> led_note(Function function);
// The 43 names in table order.
const std::array<std::string_view, FUNCTION_COUNT>& function_names();

}  // namespace zembrad::mackie
