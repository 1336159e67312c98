#include "midi.hpp"

namespace zembrad::midi {

namespace {

// Program change and channel pressure carry one data byte; every other channel message two.
constexpr std::size_t data_length(std::uint8_t kind) { return kind == 0xC0 || kind == 0xD0 ? 1 : 2; }

}  // namespace

std::optional<Message> Parser::push(std::uint8_t byte) {
    if (byte >= 0xF8) {
        // Real-time bytes may sit inside a message; they must not disturb it.
        return std::nullopt;
    }
    if (byte >= 0xF0) {
        // System exclusive and system common end any running status: their data bytes are not ours.
        reset();
        return std::nullopt;
    }
    if (byte >= 0x80) {
        status_ = byte;
        data_ = {};
        count_ = 0;
        return std::nullopt;
    }
    if (status_ == 0) {
        return std::nullopt;
    }

    data_[count_] = byte;
    ++count_;
    const auto kind = static_cast<std::uint8_t>(status_ & 0xF0);
    const std::size_t needed = data_length(kind);
    if (count_ < needed) {
        return std::nullopt;
    }
    // Running status: the status stays, so further data bytes start the next message of this kind.
    count_ = 0;
    return Message{
        .kind = kind,
        .channel = static_cast<std::uint8_t>(status_ & 0x0F),
        .data1 = data_[0],
        .data2 = needed == 2 ? data_[1] : std::uint8_t{0},
    };
}

}  // namespace zembrad::midi
