// The incoming MIDI byte-stream parser, with running status; shared by both ports.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace zembrad::midi {

struct Message {
    std::uint8_t kind;     // status with the channel cleared: 0x80 .. 0xE0
    std::uint8_t channel;  // 0..15
    std::uint8_t data1;
    std::uint8_t data2;    // 0 for program change and channel pressure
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
