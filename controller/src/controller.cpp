/*
 * Decodes raw input reports into typed values and converts between pad numbers and slots.
 * parse_input picks the decoder by the first byte and a minimum length; a non-empty report that
 * fits neither kind comes back with its id and length instead of raising an error. Numbers outside
 * the pad range end the process through detail::fatal.
 */
#include "controller/controller.hpp"

#include <algorithm>

#include "fatal.hpp"

namespace controller {

namespace {

constexpr std::uint8_t BUTTON_REPORT_ID = 0x01;
// The id, four bytes of button bits and one encoder byte.
constexpr std::size_t BUTTON_REPORT_MIN = 6;
constexpr std::uint8_t PAD_REPORT_ID = 0x20;
constexpr std::size_t PAD_FRAME_BYTES = 32;
constexpr std::size_t PAD_REPORT_MIN = 1 + PAD_FRAME_BYTES;

// Names indexed by bit; empty where the bit carries no button.
constexpr std::array<std::string_view, 32> BUTTON_NAMES = {
    "shift", "erase",     "rec",      "play",         "grid",        "step_right", "step_left", "restart",
    "",      "",          "",         "encoder_push", "note_repeat", "sampling",   "browse",    "group",
    "main",  "nav_right", "nav_left", "nav",          "control",     "f3",         "f2",        "f1",
    "mute",  "solo",      "select",   "duplicate",    "view",        "pad_mode",   "pattern",   "scene",
};

constexpr bool is_button_bit(unsigned bit) { return bit < 32 && (bit < 8 || bit > 10); }

// Decodes frame `index` of a pad report; false when it does not name every slot exactly once.
bool decode_frame(std::span<const std::uint8_t> bytes, std::size_t index, Frame& frame) {
    const std::size_t start = 1 + PAD_FRAME_BYTES * index;
    frame.fill(0);
    std::uint16_t seen = 0;
    for (std::size_t j = 0; j < PAD_COUNT; ++j) {
        // Low byte first: the top four bits name the slot, the low twelve hold the pressure. Bytes
        // 0x64 0x30 give 0x3064, slot 3 with pressure 100.
        const auto word = static_cast<std::uint16_t>(bytes[start + 2 * j] | (bytes[start + 2 * j + 1] << 8));
        const unsigned slot = word >> 12;
        frame[slot] = word & 0x0FFF;
        seen = static_cast<std::uint16_t>(seen | (1u << slot));
    }
    // Sixteen entries can set all sixteen bits only if none repeats, so this one test catches
    // duplicates and gaps alike.
    return seen == 0xFFFF;
}

}  // namespace

std::optional<Button> Button::from_name(std::string_view text) {
    for (const Button button : ALL_BUTTONS) {
        if (button.name() == text) return button;
    }
    return std::nullopt;
}

std::optional<Button> Button::from_bit(unsigned bit) {
    if (!is_button_bit(bit)) return std::nullopt;
    return Button(static_cast<Value>(bit));
}

std::string_view Button::name() const { return BUTTON_NAMES[value_]; }

InputReport parse_input(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return EmptyReport{};

    if (bytes[0] == BUTTON_REPORT_ID && bytes.size() >= BUTTON_REPORT_MIN) {
        const std::uint32_t bits = std::uint32_t{bytes[1]} | (std::uint32_t{bytes[2]} << 8) |
                                   (std::uint32_t{bytes[3]} << 16) | (std::uint32_t{bytes[4]} << 24);
        return ButtonState{bits, static_cast<std::uint8_t>(bytes[5] & 0x0F)};
    }

    if (bytes[0] == PAD_REPORT_ID && bytes.size() >= PAD_REPORT_MIN) {
        PadFrames result;
        // Bytes short of a whole frame are ignored: a length of 64 gives one frame, 65 gives two.
        const std::size_t frames = std::min<std::size_t>((bytes.size() - 1) / PAD_FRAME_BYTES, 2);
        for (std::size_t k = 0; k < frames; ++k) {
            // The count advances only on success, so the second frame overwrites a rejected first
            // one and the kept frames start at index 0.
            if (decode_frame(bytes, k, result.frames[result.count])) ++result.count;
        }
        // A dropped second frame may have left its partial data behind; keep unused frames clear.
        for (std::size_t k = result.count; k < result.frames.size(); ++k) result.frames[k].fill(0);
        return result;
    }

    return UnknownReport{bytes[0], bytes.size()};
}

std::uint8_t pad_number_to_slot(std::uint8_t pad) {
    if (pad < 1 || pad > PAD_COUNT) detail::fatal("pad fuera de rango: {}", pad);
    // XOR with 12 reverses the order of the groups of four but keeps the place within a group: pad
    // 1 gives 0 ^ 12 = 12, pad 5 gives 4 ^ 12 = 8. The same XOR undoes it.
    return static_cast<std::uint8_t>((pad - 1) ^ 12);
}

std::uint8_t slot_to_pad_number(std::size_t slot) {
    if (slot >= PAD_COUNT) detail::fatal("slot fuera de rango: {}", slot);
    return static_cast<std::uint8_t>((slot ^ 12) + 1);
}

}  // namespace controller
