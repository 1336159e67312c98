// MIDI's status bytes, and the incoming byte-stream parser with running status;
// shared by both ports.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace zembrad::midi {

// Channel messages by kind: the status byte with its channel nibble cleared.
inline constexpr std::uint8_t NOTE_OFF = 0x80;
inline constexpr std::uint8_t NOTE_ON = 0x90;
inline constexpr std::uint8_t POLY_PRESSURE = 0xA0;
inline constexpr std::uint8_t CONTROL_CHANGE = 0xB0;
inline constexpr std::uint8_t PROGRAM_CHANGE = 0xC0;
inline constexpr std::uint8_t CHANNEL_PRESSURE = 0xD0;
// System exclusive opens with 0xF0 and closes with 0xF7; 0xF8 and above are real time.
inline constexpr std::uint8_t SYSEX_START = 0xF0;
inline constexpr std::uint8_t SYSEX_END = 0xF7;
inline constexpr std::uint8_t REAL_TIME = 0xF8;

// The kind of a channel status byte.
constexpr std::uint8_t kind_of(std::uint8_t status) { return status & 0xF0; }

// Data bytes of a channel message: one for program change and channel pressure, two
// for every other kind.
constexpr std::size_t data_length(std::uint8_t status) {
    const std::uint8_t kind = kind_of(status);
    return kind == PROGRAM_CHANGE || kind == CHANNEL_PRESSURE ? 1 : 2;
}

struct Message {
    std::uint8_t kind;     // status with the channel cleared: 0x80 .. 0xE0
    std::uint8_t channel;  // 0..15
    std::uint8_t data1;
    std::uint8_t data2;  // 0 for program change and channel pressure
    bool operator==(const Message&) const = default;
};

class Parser {
public:
    // One byte in; a complete channel message out when this byte completes one.
    std::optional<Message> push(std::uint8_t byte);
    void reset() { *this = Parser{}; }

    std::uint8_t status() const { return status_; }

private:
    std::uint8_t status_ = 0;
    std::array<std::uint8_t, 2> data_{};
    std::size_t count_ = 0;
};

}  // namespace zembrad::midi
