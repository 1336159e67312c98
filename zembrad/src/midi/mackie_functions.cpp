// The names that [logic.buttons] and [logic.shift_buttons] accept, with the Mackie Control
// note each one stands for.
#include "mackie_functions.hpp"

#include <algorithm>

namespace zembrad::mackie {

namespace {

using Kind = Function::Kind;

struct Entry {
    std::string_view name;
    Function function;
};

constexpr Function note(std::uint8_t n) { return Function{Kind::Note, n}; }

// The order here is the order function_names() reports. FUNCTION_COUNT must change with the rows:
// an extra row fails to compile, but a missing one leaves a last entry with an empty name and note
// 0.
constexpr std::array<Entry, FUNCTION_COUNT> TABLE = {{
    {"play_stop", {Kind::PlayStop}},
    {"restart", {Kind::Restart}},
    {"record_toggle", {Kind::RecordToggle}},
    {"track_mute", {Kind::TrackMute}},
    {"track_solo", {Kind::TrackSolo}},
    {"track_arm", {Kind::TrackArm}},
    {"track_prev", {Kind::TrackPrev}},
    {"track_next", {Kind::TrackNext}},
    {"redo", {Kind::Redo}},
    {"f1", note(0x36)},
    {"f2", note(0x37)},
    {"f3", note(0x38)},
    {"f4", note(0x39)},
    {"f5", note(0x3A)},
    {"f6", note(0x3B)},
    {"f7", note(0x3C)},
    {"f8", note(0x3D)},
    {"play", note(PLAY)},
    {"stop", note(STOP)},
    {"record", note(RECORD)},
    {"rewind", note(0x5B)},
    {"forward", note(0x5C)},
    {"cycle", note(0x56)},
    {"click", note(0x59)},
    {"solo", note(0x5A)},
    {"marker", note(0x54)},
    {"nudge", note(0x55)},
    {"drop", note(0x57)},
    {"replace", note(0x58)},
    {"save", note(0x50)},
    {"undo", note(UNDO)},
    {"cancel", note(0x52)},
    {"enter", note(0x53)},
    {"cursor_up", note(0x60)},
    {"cursor_down", note(0x61)},
    {"cursor_left", note(0x62)},
    {"cursor_right", note(0x63)},
    {"zoom", note(0x64)},
    {"scrub", note(0x65)},
    {"bank_left", note(0x2E)},
    {"bank_right", note(0x2F)},
    {"channel_left", note(CHANNEL_LEFT)},
    {"channel_right", note(CHANNEL_RIGHT)},
}};

// Derived from TABLE at compile time, so the two lists cannot drift apart. The views point at
// string literals and stay valid for the whole run.
constexpr std::array<std::string_view, FUNCTION_COUNT> NAMES = [] {
    std::array<std::string_view, FUNCTION_COUNT> names{};
    for (std::size_t i = 0; i < TABLE.size(); ++i) {
        names[i] = TABLE[i].name;
    }
    return names;
}();

}  // namespace

// A linear search that compares case too: "play" yields note 0x5E, "Play" yields nothing.
std::optional<Function> function_from_name(std::string_view name) {
    const auto entry = std::ranges::find(TABLE, name, &Entry::name);
    if (entry == TABLE.end()) {
        return std::nullopt;
    }
    return entry->function;
}

// Several functions can share one light: "play" and "play_stop" both answer PLAY. For the latter
// the note must be named here, because its own note field is left at 0.
std::optional<std::uint8_t> led_note(Function function) {
    switch (function.kind) {
        case Kind::Note:
            return function.note;
        case Kind::PlayStop:
            return PLAY;
        case Kind::RecordToggle:
            return RECORD;
        // The strip functions follow whichever strip is selected; the rest have no light of their own.
        case Kind::Restart:
        case Kind::TrackMute:
        case Kind::TrackSolo:
        case Kind::TrackArm:
        case Kind::TrackPrev:
        case Kind::TrackNext:
        case Kind::Redo:
            return std::nullopt;
    }
    // Reached only by a value outside the enumeration. With no default case, a compiler that
    // checks switches can warn when a new kind is not handled above.
    return std::nullopt;
}

// The reference is to a constant with static lifetime, so callers may keep it.
const std::array<std::string_view, FUNCTION_COUNT>& function_names() { return NAMES; }

}  // namespace zembrad::mackie
