// The controller's input reports, its button set and its two pad numberings.
// Everything here is pure: no I/O, no allocation, callable from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

namespace controller {

// The controller's USB vendor and product numbers: Native Instruments, Maschine Mikro MK2.
inline constexpr unsigned short VENDOR_ID = 0x17CC;
inline constexpr unsigned short PRODUCT_ID = 0x1200;

// The controller's 29 buttons. Each value is the button's bit in the button
// word of input report 0x01; bits 8, 9 and 10 carry no button.
class Button {
public:
    enum Value : std::uint8_t {
        Shift = 0,
        Erase = 1,
        Rec = 2,
        Play = 3,
        Grid = 4,
        StepRight = 5,
        StepLeft = 6,
        Restart = 7,
        EncoderPush = 11,
        NoteRepeat = 12,
        Sampling = 13,
        Browse = 14,
        Group = 15,
        Main = 16,
        NavRight = 17,
        NavLeft = 18,
        Nav = 19,
        Control = 20,
        F3 = 21,
        F2 = 22,
        F1 = 23,
        Mute = 24,
        Solo = 25,
        Select = 26,
        Duplicate = 27,
        View = 28,
        PadMode = 29,
        Pattern = 30,
        Scene = 31,
    };

    constexpr Button(Value value) : value_(value) {}
    constexpr operator Value() const { return value_; }
    constexpr std::uint8_t bit() const { return value_; }

    // The button whose configuration name is exactly `text` (case-sensitive, no trimming).
    static std::optional<Button> from_name(std::string_view text);
    // A button from its bit number; none for 8, 9, 10 and anything above 31.
    static std::optional<Button> from_bit(unsigned bit);
    // The configuration name ("shift", "step_left", "encoder_push" …).
    std::string_view name() const;

private:
    Value value_;
};

// Every button, in bit order. Walks over all buttons go in this order.
inline constexpr std::array<Button, 29> ALL_BUTTONS = {
    Button::Shift,     Button::Erase,    Button::Rec,     Button::Play,        Button::Grid,
    Button::StepRight, Button::StepLeft, Button::Restart, Button::EncoderPush, Button::NoteRepeat,
    Button::Sampling,  Button::Browse,   Button::Group,   Button::Main,        Button::NavRight,
    Button::NavLeft,   Button::Nav,      Button::Control, Button::F3,          Button::F2,
    Button::F1,        Button::Mute,     Button::Solo,    Button::Select,      Button::Duplicate,
    Button::View,      Button::PadMode,  Button::Pattern, Button::Scene,
};

inline constexpr std::size_t PAD_COUNT = 16;
inline constexpr std::size_t MAX_REPORT_SIZE = 512;

// One pad scan: 16 raw pressures 0..4095, indexed by slot.
using Frame = std::array<std::uint16_t, PAD_COUNT>;

struct ButtonState {
    std::uint32_t bits;
    std::uint8_t encoder;  // 0..15
};

struct PadFrames {
    std::array<Frame, 2> frames{};
    std::uint8_t count = 0;  // accepted frames, 0..2, in report order

    std::span<const Frame> as_slice() const { return {frames.data(), count}; }
};

struct UnknownReport {
    std::uint8_t report_id;
    std::size_t length;
};

struct EmptyReport {};

using InputReport = std::variant<ButtonState, PadFrames, UnknownReport, EmptyReport>;

// Decodes the bytes of one read, report id first. Never fails: anything not
// understood becomes UnknownReport, a zero-length read EmptyReport.
InputReport parse_input(std::span<const std::uint8_t> bytes);

// Pad numbers (1..16) count from the bottom-left pad upwards; slots (0..15)
// count from the top-left pad downwards. Out-of-range values are programming
// errors and stop the process with a fixed diagnostic.
std::uint8_t pad_number_to_slot(std::uint8_t pad);
std::uint8_t slot_to_pad_number(std::size_t slot);

}  // namespace controller

template <>
struct std::hash<controller::Button> {
    std::size_t operator()(controller::Button b) const noexcept { return b.bit(); }
};
