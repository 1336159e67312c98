// MIDI's status bytes, the one splitter that cuts an incoming byte stream into
// whole messages, and the reading of one whole channel message; shared by both
// ports.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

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

// What is kept of a system-exclusive message before its 0xF7: the 0xF0 and 127 data
// bytes, more than any message the readers answer. The rest of its data is dropped,
// so a whole message is at most SYSEX_LIMIT + 1 bytes.
inline constexpr std::size_t SYSEX_LIMIT = 128;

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

// One whole channel message, as Parser hands it out: a status byte and exactly its
// data bytes. Nothing for a system-exclusive message or for bytes that are not one
// channel message.
std::optional<Message> channel_message(std::span<const std::uint8_t> bytes);

// Cuts a byte stream into whole messages, with running status written out:
// - real-time bytes (0xF8..0xFF) are dropped wherever they stand, even inside a message;
// - a channel message comes out with its status byte, 2 or 3 bytes;
// - a system-exclusive message comes out from its 0xF0 to its 0xF7, its data kept to
//   the first 127 bytes; a status byte other than 0xF7 abandons it unreported;
// - system common bytes and a lone 0xF7 end the running status; data bytes without
//   a status are dropped.
// State carries over between calls, so a message split across deliveries is
// completed by a later one. Allocation-free.
class Parser {
public:
    // One byte in; when it completes a message, that whole message out (valid until
    // the next call), else nothing (empty).
    std::span<const std::uint8_t> push(std::uint8_t byte);
    void reset() { *this = Parser{}; }

    // The running status, 0 when there is none.
    std::uint8_t status() const { return status_; }
    // Bytes of the system-exclusive message under way, 0 when there is none; at most
    // SYSEX_LIMIT.
    std::size_t sysex_size() const { return in_sysex_ ? size_ : 0; }

private:
    std::uint8_t status_ = 0;
    bool in_sysex_ = false;
    // The message under way: a channel message from its status byte, or a
    // system-exclusive message from its 0xF0, with room for the closing 0xF7.
    std::array<std::uint8_t, SYSEX_LIMIT + 1> message_{};
    std::size_t size_ = 0;
};

}  // namespace zembrad::midi
